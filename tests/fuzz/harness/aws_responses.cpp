// The JSON answers of the AWS services the program reads, through the real clients over a
// canned transport: the first byte picks the operation, the second the HTTP status, and the rest
// is the body. Pages that read are handed on to the provider's own record builders, and the
// inventory's records are merged as a sweep merges them, and the inventory's answers are read by
// both of their readers, which must agree. Two more picks hand the body straight to the reader
// of one AWS Config row and to the tag reader.

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver.hpp"
#include "halvion/aws/errors.hpp"
#include "halvion/aws/inventory/categories.hpp"
#include "halvion/aws/inventory/config_inventory.hpp"
#include "halvion/aws/inventory/config_page.hpp"
#include "halvion/aws/inventory/explorer.hpp"
#include "halvion/aws/inventory/explorer_page.hpp"
#include "halvion/aws/inventory/merging.hpp"
#include "halvion/aws/secrets/listing.hpp"
#include "halvion/aws/secrets/values.hpp"
#include "halvion/aws/secrets/versions.hpp"
#include "halvion/awsc/services.hpp"
#include "halvion/core/json_reader.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/utf8/utf8.hpp"
#include "support/canned_http.hpp"

// Drives the response-reading code with one fuzz input per call and keeps nothing between calls,
// so the setup hook has no work. Each call builds a fresh transport holding a single response,
// wraps it in a client config, and runs the chosen operation to its end. What comes back passes
// first through the error wording, then through the record builders. Results that are cast to void
// are run only for crashes and sanitizer reports, while the properties that must hold are checked
// explicitly and end in fuzz::violated.
void halvion_fuzz_setup() {}

namespace {

using namespace halvion;

// Builds the provider's error from a failed outcome and drops it, so the wording code sees
// whatever error the client made of the input. A successful outcome is left alone, which lets
// callers pass each outcome here before they look at its value.
template <class T>
void on_error(const awsc::Outcome<T>& out) {
  if (out) return;
  const auto& e = out.error();
  (void)aws::aws_request_error("fuzz", "sign in again", e);
}

// The request helpers fill in fixed identifiers and expressions: no byte of the input reaches a
// request, only the response varies.
awsc::secretsmanager::ListSecretVersionIdsRequest versions_request() {
  awsc::secretsmanager::ListSecretVersionIdsRequest r;
  r.secret_id = "s";
  return r;
}
awsc::secretsmanager::GetSecretValueRequest value_request() {
  awsc::secretsmanager::GetSecretValueRequest r;
  r.secret_id = "s";
  return r;
}
awsc::ssm::GetParameterHistoryRequest history_request() {
  awsc::ssm::GetParameterHistoryRequest r;
  r.name = "p";
  return r;
}
awsc::ssm::GetParameterRequest parameter_request() {
  awsc::ssm::GetParameterRequest r;
  r.name = "p";
  return r;
}
awsc::config_service::SelectResourceConfigRequest select_request() {
  awsc::config_service::SelectResourceConfigRequest r;
  r.expression = "SELECT resourceId";
  return r;
}
awsc::config_service::SelectAggregateResourceConfigRequest aggregate_request() {
  awsc::config_service::SelectAggregateResourceConfigRequest r;
  r.expression = "SELECT resourceId";
  r.configuration_aggregator_name = "a";
  return r;
}

// The closed set that check_inventory_record compares against. A category added to the record
// builders must be added here too, or the first record that carries it is reported as a violation.
constexpr std::string_view kCategories[] = {"compute", "container", "storage",  "database", "network",
                                           "messaging", "monitoring", "identity", "secret-store", "other"};

// A record of the inventory as the cache and the page will take it.
void check_inventory_record(const core::Resource& r) {
  const std::string_view category = r.category;
  if (std::find(std::begin(kCategories), std::end(kCategories), category) == std::end(kCategories))
    fuzz::violated("a category outside the fixed words");
  if (!core::parse_strict_json(core::to_json(r), {.max_depth = 0})) fuzz::violated("a resource that is not JSON");
}

// The records of one answer, merged twice over as the sweep merges the answers of two regions:
// one record per id must come out.
void merge_twice(const std::vector<core::Resource>& records) {
  // Both listings hold the same records, so each id arrives at least twice, and more often if the
  // answer itself repeats it. For ids a, b, a the merge gets six records and must return two.
  std::vector<core::Result<aws::ResourceList>> results;
  results.emplace_back(aws::ResourceList(records));
  results.emplace_back(aws::ResourceList(records));
  auto outcome = aws::dedupe_resources(std::move(results));
  auto* found = std::get_if<aws::SweepOutcome::Found>(&outcome.value);
  // This holds for an empty list as well: two successful listings without records must still come
  // out as Found. The lines below dereference the pointer, so they rely on violated not returning.
  if (!found) fuzz::violated("two successful listings merged into no records");
  std::set<std::string> ids;
  for (const auto& r : records) ids.insert(r.id);
  // Compares both the size the list reports and the number of records it hands over. The size is
  // read first, since the operands run left to right and take_records takes the records out.
  if (found->resources.size() != ids.size() || found->resources.take_records().size() != ids.size())
    fuzz::violated("merged records not one per id");
}

// An answer's body read by simdjson straight into records and by the typed reading: the same
// outcome, the same NextToken, the same records byte for byte.
template <class Fast, class Reference>
void read_both_ways(const std::string& body, Fast fast, Reference reference) {
  struct Reading {
    bool ok = false;
    std::vector<std::optional<std::string>> tokens;
    std::vector<std::string> records;
  };
  // Each reader starts with its own answer, list and token vector, so nothing the first one does
  // can leak into the second. The status is fixed at 200 here, whatever the input's second byte
  // says.
  auto read = [&](auto reader) {
    awsc::JsonAnswer answer{200, body};
    aws::ResourceList list;
    Reading out;
    // Every call of the token callback is kept, with or without a token, so the comparison also
    // catches a reader that reports a different number of times or in a different order.
    out.ok = reader(answer, "fuzz", list, [&](std::optional<std::string> t) { out.tokens.push_back(std::move(t)); })
                 .has_value();
    // Records are collected even when the reader failed, so the two must also agree on what a
    // refused answer leaves in the list.
    for (const auto& r : list.take_records()) out.records.push_back(core::to_json(r));
    return out;
  };
  auto got = read(fast), want = read(reference);
  if (got.ok != want.ok || got.tokens != want.tokens || got.records != want.records)
    fuzz::violated("the two readings of an answer differ");
}

}  // namespace

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  // Both selector bytes must be present. An input of exactly two bytes is accepted and gives an
  // empty body.
  if (size < 2) return;
  auto http = std::make_shared<fuzz::CannedHttp>();
  http->response.status = fuzz::status_from(data[1]);
  http->response.headers = {{"Content-Type", "application/x-amz-json-1.1"}};
  http->response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto config = fuzz::canned_config(http);
  const std::string store = "aws:secretsmanager:us-east-1:fuzz";

  // The remainder selects the case, so byte 17 runs case 6. Changing the divisor or renumbering
  // the cases gives saved inputs another meaning.
  switch (data[0] % 11) {
    case 0: {
      awsc::SecretsManagerClient c(config);
      auto out = fuzz::run_to_end([&] { return c.list_secrets({}); });
      // There are two layers to test: out is empty when the run gave no outcome, and *out is false
      // when the operation itself failed. Only after both may the response's optional fields be
      // read.
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->secret_list)
        for (const auto& entry : *(*out)->secret_list)
          if (auto s = aws::secret_from_entry(store, entry)) (void)core::to_json(*s);
      return;
    }
    case 1: {
      awsc::SecretsManagerClient c(config);
      auto out = fuzz::run_to_end([&] { return c.list_secret_version_ids(versions_request()); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->versions) {
        std::vector<aws::ListedVersion> listed;
        // Entries the builder declines are left out, so only accepted versions reach the sort.
        for (const auto& v : *(*out)->versions)
          if (auto l = aws::version_from_secret(v)) listed.push_back(std::move(*l));
        (void)aws::sort_secret_versions(std::move(listed));
      }
      return;
    }
    case 2: {
      awsc::SecretsManagerClient c(config);
      auto out = fuzz::run_to_end([&] { return c.get_secret_value(value_request()); });
      if (!out) return;
      on_error(*out);
      if (*out) (void)core::to_json(aws::value_from_secret("s", std::move(**out)));
      return;
    }
    case 3: {
      awsc::SsmClient c(config);
      auto out = fuzz::run_to_end([&] { return c.describe_parameters({}); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->parameters)
        for (const auto& p : *(*out)->parameters)
          if (auto s = aws::secret_from_parameter("aws:ssm:us-east-1:fuzz", p)) (void)core::to_json(*s);
      return;
    }
    case 4: {
      awsc::SsmClient c(config);
      auto out = fuzz::run_to_end([&] { return c.get_parameter_history(history_request()); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->parameters) {
        std::vector<core::SecretVersion> versions;
        for (const auto& h : *(*out)->parameters) versions.push_back(aws::version_from_history(h));
        (void)aws::sort_parameter_versions(std::move(versions));
      }
      return;
    }
    case 5: {
      awsc::SsmClient c(config);
      auto out = fuzz::run_to_end([&] { return c.get_parameter(parameter_request()); });
      if (!out) return;
      on_error(*out);
      if (*out && (*out)->parameter) (void)core::to_json(aws::value_from_parameter("p", std::move(*(*out)->parameter)));
      return;
    }
    case 6: {
      read_both_ways(http->response.body, aws::read_explorer_page, aws::read_explorer_page_reference);
      awsc::ResourceExplorerClient c(config);
      auto out = fuzz::run_to_end([&] { return c.list_indexes({}); });
      // No early return here: list_resources is exercised even when list_indexes fails or gives no
      // outcome.
      if (out) on_error(*out);
      auto res = fuzz::run_to_end([&] { return c.list_resources({}); });
      if (!res) return;
      on_error(*res);
      if (!*res || !(*res)->resources) return;
      std::vector<core::Resource> records;
      for (auto& item : *(*res)->resources) {
        // Must come before the next statement, which moves the item and its ARN away.
        if (item.arn) (void)aws::name_from_arn(*item.arn);
        if (auto r = aws::resource_from_explorer_item(std::move(item), "fuzz")) {
          check_inventory_record(*r);
          records.push_back(std::move(*r));
        }
      }
      // Also reached when every item was declined, which tests the merge on two empty listings.
      merge_twice(records);
      return;
    }
    case 7: {
      awsc::ConfigClient c(config);
      auto out = fuzz::run_to_end([&] { return c.describe_configuration_aggregators({}); });
      if (out) on_error(*out);
      return;
    }
    case 8: {
      read_both_ways(http->response.body, aws::read_config_page, aws::read_config_page_reference);
      awsc::ConfigClient c(config);
      auto out = fuzz::run_to_end([&] { return c.select_resource_config(select_request()); });
      // Only the error path of the plain query is used; the records below come from the aggregate
      // query.
      if (out) on_error(*out);
      auto agg = fuzz::run_to_end(
          [&] { return c.select_aggregate_resource_config(aggregate_request()); });
      if (!agg) return;
      on_error(*agg);
      if (!*agg || !(*agg)->results) return;
      std::vector<core::Resource> records;
      for (const auto& row : *(*agg)->results)
        if (auto r = aws::resource_from_config_row("fuzz", row)) {
          check_inventory_record(*r);
          records.push_back(std::move(*r));
        }
      merge_twice(records);
      return;
    }
    case 9: {  // one row of a Config answer, as the text the answer carries
      // Raw input bytes need not be valid UTF-8, so they are repaired before being used as a row's
      // text.
      const std::string row = utf8::replace_invalid(http->response.body);
      if (auto r = aws::resource_from_config_row("fuzz", row)) check_inventory_record(*r);
      return;
    }
    case 10: {  // a tag list in either shape, and a resource type
      const std::string text = utf8::replace_invalid(http->response.body);
      (void)aws::category_for_type(text);
      auto doc = core::parse_strict_json(text, {.name_members = false, .max_depth = 0});
      if (!doc) return;
      // The document may be any JSON value that parsed, not just a list or an object. Its text was
      // already valid UTF-8, so a bad key or value here was produced while parsing or reading the
      // tags.
      for (const auto& [key, value] : aws::tags_to_map(*doc))
        if (!utf8::is_valid(key) || !utf8::is_valid(value)) fuzz::violated("a tag that is not valid UTF-8");
      return;
    }
  }
}
