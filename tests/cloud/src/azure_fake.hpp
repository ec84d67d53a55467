#pragma once
// The seeded Azure: Resource Graph, Key Vault (every vault under one origin, by path), the log
// query service (Log Analytics and Application Insights), Cost Management and resource actions.
// Every request must carry a bearer token that the fake `az` handed out.

#include <string>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "request_log.hpp"

namespace halvion::cloud {

azure::testing::Scripted answer_azure(const azure::testing::Recorded& request, const nlohmann::json& seed,
                                      const std::string& origin);

// The ARM id of a seeded resource: /subscriptions/{sub}/resourceGroups/{group}/providers/{type}/{name}.
std::string azure_resource_id(const nlohmann::json& seed, const nlohmann::json& resource);

}  // namespace halvion::cloud
