#pragma once
// Everything the AWS provider takes from outside: the client library's HTTP client, the
// environment, the clock and the way it runs credential_process. The defaults are the real
// machine; tests pass a loopback client, a fixed environment and a fake runner.

#include <memory>

#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/environment.hpp"
#include "halvion/awsc/http.hpp"
#include "halvion/awsc/timing.hpp"

namespace halvion::aws {

struct AwsSettings {
  // The client library's HTTP client for every request of every session; none: a new one.
  std::shared_ptr<awsc::HttpClient> http;
  awsc::Environment env = awsc::Environment::process();
  std::shared_ptr<const awsc::Timing> timing = awsc::Timing::real();
  awsc::ProcessRunner run_process;  // for credential_process; none: the tree's runner
};

}  // namespace halvion::aws
