// The shared config and credentials files, read as the credential chain reads them: the input is
// the config file, a NUL byte, and the credentials file. Every profile either file names is then
// laid out as a credential plan and asked for its region.

#include <set>
#include <string>

#include "driver.hpp"
#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "support/scratch_dir.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  std::string_view all = fuzz::as_text(data, size);
  std::string_view config = all, credentials;
  if (auto nul = all.find('\0'); nul != std::string_view::npos) {
    config = all.substr(0, nul);
    credentials = all.substr(nul + 1);
  }
  const auto dir = fuzz::scratch_dir();
  fuzz::write_file(dir / "config", config);
  fuzz::write_file(dir / "credentials", credentials);
  auto env = awsc::Environment::fixed({{"AWS_CONFIG_FILE", (dir / "config").string()},
                                       {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
                                       {"HOME", dir.string()}});
  const awsc::SharedFiles files = awsc::load_shared_files(env);

  std::set<std::string> names = {"default"};
  for (const auto& [name, _] : files.config.profiles) names.insert(name);
  for (const auto& [name, _] : files.credentials) names.insert(name);
  for (const auto& name : names) {
    (void)awsc::plan_credentials(files, name);
    (void)awsc::profile_region(files, name);
  }
}
