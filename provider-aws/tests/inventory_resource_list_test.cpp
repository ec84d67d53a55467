#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/aws/inventory/resource_list.hpp"
#include "halvion/core/json_writer.hpp"

using namespace halvion;
using namespace halvion::aws;

namespace {

core::Resource record(std::string id, std::string native_type, std::optional<std::string> region,
                      std::optional<std::string> group = std::nullopt, std::string account = "dev") {
  core::Resource r;
  r.provider = core::ProviderKind::Aws;
  r.id = std::move(id);
  r.name = "name of " + r.id;
  r.native_type = std::move(native_type);
  r.category = r.native_type.empty() ? "other" : "compute";
  r.account_id = std::move(account);
  r.group = std::move(group);
  r.region = std::move(region);
  r.tags = {{"Name", r.name}, {"env", "prod"}};
  r.raw = core::JsonText::from_compact(R"({"arn":")" + r.id + R"("})");
  return r;
}

std::vector<std::string> json_forms(const std::vector<core::Resource>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(core::to_json(r));
  return out;
}

}  // namespace

TEST(ResourceList, RecordsComeOutAsTheyWentIn) {
  // Kinds that differ in one text only, none against the empty text, and long texts.
  std::vector<core::Resource> records = {
      record("a", "ec2:instance", "eu-west-1"),
      record("b", "ec2:instance", std::nullopt),
      record("c", "ec2:instance", ""),
      record("d", "ec2:instance", "eu-west-1", ""),
      record("e", "ec2:instance", "eu-west-1", "rg"),
      record("f", "elasticloadbalancing:loadbalancer/app", "ap-southeast-2", std::nullopt, "a-profile-name-past-sso"),
      record("", "", std::nullopt),
      record("arn:aws:ec2:eu-west-1:123456789012:instance/i-0123456789abcdef0", "ec2:instance", "eu-west-1"),
  };
  records[1].provider = core::ProviderKind::Azure;
  records[2].tags.clear();
  for (int i = 0; i < 600; ++i) records.push_back(record("r" + std::to_string(i), "t" + std::to_string(i % 7), "eu-west-1"));
  const auto want = json_forms(records);

  ResourceList list(records);
  EXPECT_EQ(list.size(), records.size());
  EXPECT_EQ(json_forms(list.take_records()), want);
  EXPECT_TRUE(list.empty());

  // The same records from their texts in place, a page at a time.
  ResourceList from_fields;
  for (std::size_t at = 0; at < records.size(); at += 100) {
    from_fields.reserve_more(std::min<std::size_t>(100, records.size() - at));
    for (std::size_t i = at; i < std::min(records.size(), at + 100); ++i) {
      const auto& r = records[i];
      std::vector<std::pair<std::string_view, std::string_view>> tags(r.tags.begin(), r.tags.end());
      ResourceFields f{r.provider, r.id, r.name, r.native_type, r.category, r.account_id, std::nullopt, std::nullopt, tags};
      if (r.group) f.group = *r.group;
      if (r.region) f.region = *r.region;
      from_fields.add(f, r.raw);
    }
  }
  std::vector<core::Resource> out;
  out.reserve(from_fields.size() + 1);
  out.push_back(record("before", "x", std::nullopt));
  from_fields.move_into(out);
  ASSERT_EQ(out.size(), records.size() + 1);
  EXPECT_EQ(core::to_json(out.front()), core::to_json(record("before", "x", std::nullopt)));
  EXPECT_EQ(json_forms({out.begin() + 1, out.end()}), want);
}

TEST(ResourceList, KeepLastOfEachIdAcrossPiecesAndLists) {
  // Ids short enough to live inside the string object and long ones, over several pieces.
  ResourceList list;
  std::map<std::string, std::string> last_raw;
  for (int round = 0; round < 3; ++round) {
    ResourceList part;
    for (int i = 0; i < 700; ++i) {
      auto id = i % 2 ? std::to_string(i % 300) : "arn:aws:ec2:eu-west-1:123456789012:instance/i-" + std::to_string(i % 400);
      auto r = record(id, "ec2:instance", "eu-west-1");
      r.raw = core::JsonText::from_compact(std::to_string(round * 1000 + i));
      last_raw[id] = r.raw.text();
      part.add(std::move(r));
    }
    list.append(std::move(part));
  }
  EXPECT_EQ(list.size(), 2100u);
  list.keep_last_of_each_id();
  EXPECT_EQ(list.size(), last_raw.size());
  std::map<std::string, std::string> got;
  for (const auto& r : list.take_records()) EXPECT_TRUE(got.emplace(r.id, r.raw.text()).second) << r.id;
  EXPECT_EQ(got, last_raw);
}
