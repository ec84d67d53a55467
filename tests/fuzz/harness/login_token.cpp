// The console sign-in's cache file, read as a sign-in reads it, and the sign-in service's answer
// to the refresh that may follow: the input is the file, a NUL byte, a byte picking the answer's
// status, and its body. The clock is fixed, so the file's expiry decides whether a refresh is
// asked for. Checked on every input:
//   - no message carries a key, a token or a refresh token of the file or of the answer;
//   - a failure leaves the file as it was;
//   - a rewritten file has mode 0600, parses, and keeps every member of the input, in order,
//     with the values of those it did not refresh.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "halvion/awsc/login_token.hpp"
#include "support/canned_http.hpp"
#include "support/scratch_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;

const std::string kSession = "arn:aws:iam::123456789012:user/fuzz";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const Json* member(const Json& doc, const char* name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void add_text(std::vector<std::string>& out, const Json* v) {
  if (v && v->is_string()) out.push_back(v->get<std::string>());
}

// The secrets a document holds where a cache file or an answer keeps them.
void add_secrets(std::vector<std::string>& out, const Json& doc, bool cache_file) {
  if (const Json* access = member(doc, "accessToken"))
    for (const char* name : {"accessKeyId", "secretAccessKey", "sessionToken"}) add_text(out, member(*access, name));
  add_text(out, member(doc, "refreshToken"));
  if (cache_file) {
    add_text(out, member(doc, "idToken"));
    add_text(out, member(doc, "dpopKey"));
  }
}

// Texts a message may quote without leaking anything: what an error answer says of itself, the
// file's path, and the member names the messages use.
std::string quotable(const Json& answer, const std::filesystem::path& file) {
  std::string out = file.string() + " accessKeyId secretAccessKey sessionToken expiresAt accountId CreateOAuth2Token";
  for (const char* name : {"__type", "code", "Code", "message", "Message", "errorMessage", "error"})
    if (const Json* v = member(answer, name); v && v->is_string()) out += " " + v->get<std::string>();
  return out;
}

}  // namespace

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  const auto [file_text, answer] = fuzz::split_at_nul(fuzz::as_text(data, size));
  auto http = fuzz::canned_answer(answer);

  const auto dir = fuzz::scratch_dir();
  awsc::LoginOptions o;
  o.profile = "fuzz";
  o.login_session = kSession;
  o.region = "us-east-1";
  o.transport = fuzz::canned_config(http);
  o.transport.env = awsc::Environment::fixed({{"AWS_LOGIN_CACHE_DIRECTORY", dir.string()}});
  auto timing = std::make_shared<awsc::Timing>(*awsc::Timing::real());
  timing->wall_now = [] { return awsc::DateTime::from_secs(1'704'067'200); };  // 2024-01-01T00:00:00Z
  o.transport.timing = timing;

  const auto file = awsc::login_token_file(dir, kSession);
  fuzz::write_file(file, file_text);
  ::chmod(file.c_str(), 0644);  // so that a rewrite shows in the mode
  auto out = fuzz::run_to_end([&] { return awsc::login_credentials(o); });
  if (!out) fuzz::violated("the sign-in read never finished");

  // Nesting is bounded before anything below walks the input.
  const auto input = Json::parse(file_text, nullptr, false);
  const auto answer_doc = Json::parse(http->response.body, nullptr, false);
  const auto after = slurp(file);

  if (!*out) {
    const auto& message = out->error();
    std::vector<std::string> secrets;
    add_secrets(secrets, input, true);
    add_secrets(secrets, answer_doc, false);
    const auto allowed = quotable(answer_doc, file);
    for (const auto& s : secrets) {
      // Short texts turn up in any message by chance.
      if (s.size() >= 12 && s.find(' ') == std::string::npos && message.find(s) != std::string::npos &&
          allowed.find(s) == std::string::npos)
        fuzz::violated("a message carries a secret of the input");
    }
    if (after != file_text) fuzz::violated("a failed sign-in changed the cache file");
    return;
  }
  if (after == file_text) return;

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) fuzz::violated("the rewritten file is not 0600");
  const auto written = Json::parse(after, nullptr, false);
  if (!written.is_object() || !input.is_object()) fuzz::violated("the rewritten file does not parse as an object");
  // Same members in the same order; those that were not refreshed keep their values.
  auto same_members = [](const Json& was, const Json& now, std::initializer_list<const char*> refreshed) {
    if (!now.is_object() || was.size() != now.size()) return false;
    auto a = was.begin();
    for (auto b = now.begin(); b != now.end(); ++a, ++b) {
      if (a.key() != b.key()) return false;
      bool renewed = false;
      for (const char* r : refreshed) renewed = renewed || a.key() == r;
      if (!renewed && dump(a.value()) != dump(b.value())) return false;
    }
    return true;
  };
  const Json* access_was = member(input, "accessToken");
  const Json* access_now = member(written, "accessToken");
  if (!access_was || !access_now || !same_members(input, written, {"accessToken", "refreshToken"}) ||
      !same_members(*access_was, *access_now, {"accessKeyId", "secretAccessKey", "sessionToken", "expiresAt"}))
    fuzz::violated("the rewritten file lost or changed a member of the input");
}
