#pragma once
// Test support for the inventory: Resource Explorer and AWS Config answers for the loopback fake
// AWS endpoint, paged the way the services page.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_aws.hpp"

namespace halvion::aws::testing {

inline constexpr const char* kListIndexes = "POST /ListIndexes";
inline constexpr const char* kListResources = "POST /ListResources";
inline constexpr const char* kDescribeAggregators = "StarlingDoveService.DescribeConfigurationAggregators";
inline constexpr const char* kSelectResourceConfig = "StarlingDoveService.SelectResourceConfig";
inline constexpr const char* kSelectAggregate = "StarlingDoveService.SelectAggregateResourceConfig";

// Resource Explorer speaks restJson1: the error code travels in a header.
inline awsc::testing::Reply rest_json(const nlohmann::json& body) {
  return awsc::testing::Reply{200, body.dump(), {}, "application/json"};
}
inline awsc::testing::Reply rest_error(int status, const std::string& code, const std::string& message) {
  return awsc::testing::Reply{status, nlohmann::json{{"message", message}}.dump(), {{"x-amzn-ErrorType", code}},
                              "application/json"};
}

// {"Indexes":[{"Region":..,"Type":..}, ...]}; an empty type leaves the member out.
inline nlohmann::json indexes(const std::vector<std::pair<std::string, std::string>>& region_and_type) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [region, type] : region_and_type) {
    nlohmann::json index = {{"Arn", "arn:aws:resource-explorer-2:" + region + ":123456789012:index/x"},
                            {"Region", region}};
    if (!type.empty()) index["Type"] = type;
    list.push_back(std::move(index));
  }
  return {{"Indexes", std::move(list)}};
}

// A Resource Explorer item of an EC2 instance in the region.
inline nlohmann::json explorer_item(const std::string& region, const std::string& id) {
  return {{"Arn", "arn:aws:ec2:" + region + ":123456789012:instance/" + id},
          {"ResourceType", "ec2:instance"},
          {"Region", region},
          {"Service", "ec2"},
          {"OwningAccountId", "123456789012"}};
}

inline nlohmann::json explorer_items(const std::string& region, int n) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < n; ++i) items.push_back(explorer_item(region, "i-" + std::to_string(i)));
  return items;
}

// One ListResources page of `items`. The token is the offset of the next page. MaxResults must
// lie in 1..1000 (absent: 100); asked for 1000, the service answers the first 1000 items and no
// NextToken, whatever follows them.
inline awsc::testing::Reply explorer_page(const awsc::testing::Recorded& r, const nlohmann::json& items) {
  auto in = nlohmann::json::parse(r.body, nullptr, false);
  if (!in.is_object()) return rest_error(400, "ValidationException", "not JSON");
  int size = in.value("MaxResults", 100);
  if (size < 1 || size > 1000) return rest_error(400, "ValidationException", "MaxResults out of range");
  std::size_t from = in.contains("NextToken") ? std::stoul(in["NextToken"].get<std::string>()) : 0;
  std::size_t to = std::min(items.size(), from + static_cast<std::size_t>(size));
  nlohmann::json page = {{"Resources", nlohmann::json::array()}};
  for (std::size_t i = from; i < to; ++i) page["Resources"].push_back(items[i]);
  if (to < items.size() && size < 1000) page["NextToken"] = std::to_string(to);
  return rest_json(page);
}

// One AWS Config query page of `rows` (each a JSON text), Limit rows long (at most 100).
inline awsc::testing::Reply config_page(const awsc::testing::Recorded& r, const std::vector<std::string>& rows) {
  auto in = nlohmann::json::parse(r.body, nullptr, false);
  int limit = in.is_object() ? in.value("Limit", 0) : 0;
  if (limit < 1 || limit > 100) return awsc::testing::FakeAws::error(400, "InvalidLimitException", "bad limit");
  std::size_t from = in.contains("NextToken") ? std::stoul(in["NextToken"].get<std::string>()) : 0;
  std::size_t to = std::min(rows.size(), from + static_cast<std::size_t>(limit));
  nlohmann::json page = {{"Results", std::vector<std::string>(rows.begin() + from, rows.begin() + to)}};
  if (to < rows.size()) page["NextToken"] = std::to_string(to);
  return awsc::testing::Reply{200, page.dump()};
}

// A Config row of an S3 bucket, as AWS Config writes it.
inline std::string config_row(const std::string& region, const std::string& bucket) {
  return nlohmann::json{{"resourceId", bucket},
                        {"resourceName", bucket},
                        {"resourceType", "AWS::S3::Bucket"},
                        {"awsRegion", region},
                        {"accountId", "123456789012"},
                        {"arn", "arn:aws:s3:::" + bucket}}
      .dump();
}

inline awsc::testing::Reply no_aggregators() {
  return awsc::testing::Reply{200, R"({"ConfigurationAggregators":[]})"};
}
inline awsc::testing::Reply no_rows() { return awsc::testing::Reply{200, R"({"Results":[]})"}; }

}  // namespace halvion::aws::testing
