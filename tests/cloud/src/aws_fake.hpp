#pragma once
// The seeded AWS: Secrets Manager, SSM Parameter Store, Resource Explorer 2, AWS Config, STS
// AssumeRole and the SSO portal, on the client layer's loopback fake. Each profile's requests are
// told apart by the access key they are signed with; its data lives in its home region only.

#include <nlohmann/json.hpp>

#include "request_log.hpp"
#include "support/fake_aws.hpp"

namespace halvion::cloud {

void serve_aws(awsc::testing::FakeAws& aws, const nlohmann::json& seed, RequestLog& log);

}  // namespace halvion::cloud
