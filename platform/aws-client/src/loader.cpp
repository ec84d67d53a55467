/*
 * Copies the caller's settings into a ClientConfig, adds a fresh retry quota and picks the
 * credentials source, either the one supplied or the default chain.
 */
#include "halvion/awsc/loader.hpp"

namespace halvion::awsc {

SharedConfig load_shared_config(SharedConfigSettings s) {
  ClientConfig c;
  c.region = s.region;
  c.http = s.http;
  c.retry = s.retry;
  c.timeouts = s.timeouts;
  c.env = s.env;
  c.timing = s.timing ? s.timing : Timing::real();
  c.retry_quota = std::make_shared<RetryQuota>();
  if (s.credentials) {
    c.credentials = std::move(s.credentials);
  } else {
    // profile is copied here because the return below still moves it out.
    ProfileCredentialsOptions o{s.profile, s.region, s.http, s.env, c.timing, s.run_process, s.retry, s.timeouts};
    c.credentials = default_credentials_chain(std::move(o));
  }
  return SharedConfig(std::move(c), std::move(s.profile));
}

}  // namespace halvion::awsc
