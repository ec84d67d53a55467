// Fake AWS and Azure clouds on this machine, seeded from seed.json, with a temporary HOME that
// signs the program in to both, for trying the program and for the window journeys.
//
//   halvion-fake-clouds [--root DIR] [--env-file FILE]
//
// Prints the environment that points the program at the fakes as shell lines (also written to
// FILE), then serves until it gets SIGINT or SIGTERM. Without --root it makes a folder under
// /tmp and removes it at the end. Every request is logged, one line each, in DIR/requests.log.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "aws_fake.hpp"
#include "azure_fake.hpp"
#include "home.hpp"

namespace fs = std::filesystem;

namespace {

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int usage() {
  std::fputs("usage: halvion-fake-clouds [--root DIR] [--env-file FILE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root_arg, env_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--root" || a == "--env-file") && i + 1 < argc)
      (a == "--root" ? root_arg : env_file) = argv[++i];
    else
      return usage();
  }
  const fs::path source = HALVION_CLOUD_SOURCE_DIR;
  std::ifstream seed_file(source / "seed.json");
  auto seed = nlohmann::json::parse(seed_file, nullptr, false);
  if (seed.is_discarded()) {
    std::fputs("seed.json cannot be read\n", stderr);
    return 1;
  }

  const bool own_root = root_arg.empty();
  fs::path root = root_arg;
  if (own_root) {
    std::string tmpl = (fs::temp_directory_path() / "halvion-cloud-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    root = tmpl;
  }
  fs::create_directories(root);
  root = fs::canonical(root);

  // The servers' threads must not take the signals that end the program.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  halvion::cloud::RequestLog log(root / "requests.log");
  halvion::awsc::testing::FakeAws aws;
  halvion::cloud::serve_aws(aws, seed, log);
  halvion::azure::testing::FakeAzure azure(16);
  const std::string azure_url = azure.url("");
  azure.respond([&seed, &log, azure_url](const halvion::azure::testing::Recorded& r) {
    auto answer = halvion::cloud::answer_azure(r, seed, azure_url);
    log.add(fmt::format("azure {} {}{}", r.method, r.path,
                        answer.cut_after ? fmt::format(" ({} cut short)", answer.status) : std::string()));
    return answer;
  });

  auto env = halvion::cloud::write_home(root, seed, source / "az", aws.url(), azure_url);
  std::string text = fmt::format("# fake clouds in {}: AWS at {}, Azure at {}\n", root.string(), aws.url(), azure_url);
  text += "unset AWS_PROFILE AWS_DEFAULT_PROFILE AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_REGION "
          "AWS_DEFAULT_REGION\n";
  for (const auto& [name, value] : env) text += fmt::format("export {}={}\n", name, shell_quoted(value));
  if (!env_file.empty()) {
    const std::string tmp = env_file + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, env_file);
  }
  std::fputs(text.c_str(), stdout);
  std::fputs("# ready\n", stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  if (own_root) fs::remove_all(root);
  if (!env_file.empty()) fs::remove(env_file);
  return 0;
}
