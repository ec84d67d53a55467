// The SSO token cache file, read as a sign-in reads it, and the refresh answer that may follow:
// the input is the file, a NUL byte, a byte picking the refresh answer's status, and its body.
// The first byte of the file part picks a sign-in with an sso-session (refreshable) or a start
// URL alone. The clock is fixed, so the file's times decide whether a refresh is asked for.

#include <memory>
#include <string>

#include "driver.hpp"
#include "halvion/awsc/sso_token.hpp"
#include "support/canned_http.hpp"
#include "support/scratch_dir.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  if (size == 0) return;
  const bool session = data[0] & 1;
  const auto [file_text, answer] = fuzz::split_at_nul(fuzz::as_text(data + 1, size - 1));
  auto http = fuzz::canned_answer(answer);

  awsc::SsoTokenOptions o;
  o.profile = "fuzz";
  o.session_name = session ? "my-sso" : "";
  o.start_url = "https://example.awsapps.com/start";
  o.region = "us-east-1";
  o.cache_dir = fuzz::scratch_dir();
  o.transport = fuzz::canned_config(http);
  auto timing = std::make_shared<awsc::Timing>(*awsc::Timing::real());
  timing->wall_now = [] { return awsc::DateTime::from_secs(1'704'067'200); };  // 2024-01-01T00:00:00Z
  o.transport.timing = timing;

  fuzz::write_file(awsc::sso_token_file(o.cache_dir, session ? o.session_name : o.start_url), file_text);
  auto token = fuzz::run_to_end([&] { return awsc::sso_access_token(o); });
  if (!token) fuzz::violated("the token read never finished");
}
