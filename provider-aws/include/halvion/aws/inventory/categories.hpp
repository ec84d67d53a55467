#pragma once
// The category word of an AWS resource type, in either form the inventory sources report:
// "ec2:instance" (Resource Explorer) or "AWS::EC2::Instance" (AWS Config).

#include <string_view>

namespace halvion::aws {

// One of "compute", "container", "storage", "database", "network", "messaging", "monitoring",
// "identity", "secret-store", "other". Decided by the service name, except for EC2 and SSM,
// where the type inside the service decides.
[[nodiscard]] std::string_view category_for_type(std::string_view resource_type);

}  // namespace halvion::aws
