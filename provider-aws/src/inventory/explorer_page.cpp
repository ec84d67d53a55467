/*
 * Turns one page of a ListResources answer into records, reading the JSON through simdjson views
 * instead of typed objects. read_explorer_page opens the body and passes each item to read_item,
 * which writes the raw JSON text itself and adds the record to the list. If the body cannot be
 * opened that way, read_explorer_page_reference reads it through the typed output and
 * resource_from_explorer_item. Both ways are meant to give the same record, so a change to one
 * needs its match in the other. Either way ask_next is passed along so that the next page can be
 * requested.
 */
#include "halvion/aws/inventory/explorer_page.hpp"

#include <algorithm>
#include <cstdint>

#include "answer_reading.hpp"
#include "halvion/aws/inventory/explorer.hpp"
#include "halvion/awsc/datetime.hpp"
#include "halvion/awsc/http.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/simdjson_text.hpp"

namespace halvion::aws {

namespace {

using answers::element;
using simdjson::dom::array;
using simdjson::dom::object;

// The name and data point into the parsed page and are valid only as long as it is. Unset data is
// written as null.
struct Property {
  std::string_view name;
  std::optional<element> data;
};

// LastReportedAt as the typed reading takes it: epoch seconds or an RFC 3339 text.
std::optional<awsc::DateTime> time_of(const std::optional<element>& value) {
  if (!value) return std::nullopt;
  switch (value->type()) {
    case simdjson::dom::element_type::INT64: return awsc::DateTime::from_secs(std::int64_t(*value));
    // Read as a signed count, as the typed reading does.
    case simdjson::dom::element_type::UINT64: return awsc::DateTime::from_secs(static_cast<std::int64_t>(std::uint64_t(*value)));
    case simdjson::dom::element_type::DOUBLE: return awsc::DateTime::from_fractional_secs(double(*value));
    case simdjson::dom::element_type::STRING: return awsc::DateTime::parse_rfc3339(std::string_view(*value));
    // Null, booleans, arrays and objects count as no time.
    default: return std::nullopt;
  }
}

void append_text_or_null(std::string& out, const std::optional<std::string_view>& text) {
  if (text)
    core::append_json_string(out, *text);
  else
    out += "null";
}

// One item, as resource_from_explorer_item builds it from the typed item.
void read_item(object item, std::string_view profile, ResourceList& out) {
  // One pass collects the fields in whatever order they come; a repeated key leaves its last
  // value.
  std::optional<element> arn_value, type_value, region_value, service_value, owner_value, reported_value, properties_value;
  for (auto field : item) {
    const std::string_view key = field.key;
    if (key == "Arn") arn_value = field.value;
    else if (key == "ResourceType") type_value = field.value;
    else if (key == "Region") region_value = field.value;
    else if (key == "Service") service_value = field.value;
    else if (key == "OwningAccountId") owner_value = field.value;
    else if (key == "LastReportedAt") reported_value = field.value;
    else if (key == "Properties") properties_value = field.value;
  }
  const auto arn = answers::text(arn_value);
  if (!arn) return;

  // The properties that have a name, in byte order of their names, the last of a repeated name kept.
  thread_local std::vector<Property> properties;
  // The vector outlives the call to reuse its memory, so it must be emptied first: its old views
  // may point into a page that is gone. Sharing it per thread works because read_item never
  // suspends halfway.
  properties.clear();
  array list;
  if (properties_value && properties_value->get_array().get(list) == simdjson::SUCCESS) {
    for (auto entry : list) {
      object p;
      if (entry.get_object().get(p) != simdjson::SUCCESS) continue;
      std::optional<element> name_value, data;
      for (auto field : p) {
        if (field.key == "Name") name_value = field.value;
        else if (field.key == "Data") data = field.value;
      }
      auto name = answers::text(name_value);
      if (!name) continue;
      // From here on a null and a missing Data are the same thing: both are written as null and
      // give no tags.
      if (data && data->is_null()) data.reset();
      properties.push_back({*name, data});
    }
  }
  // The sort must be stable: equal names keep their page order, which the next step needs to find
  // the last one.
  std::stable_sort(properties.begin(), properties.end(), [](const Property& a, const Property& b) { return a.name < b.name; });
  // Walking backwards, unique keeps the later of two equal names and packs the kept ones at the
  // end. With a=1, a=2, b=3 it keeps b=3 and a=2; last.base() then points at a=2, and the erase
  // drops the slot before it.
  auto last = std::unique(properties.rbegin(), properties.rend(),
                          [](const Property& a, const Property& b) { return a.name == b.name; });
  properties.erase(properties.begin(), last.base());

  thread_local answers::TagViews tags;
  tags.clear();
  // "Tags" comes before "tags" in byte order: the first that matches gives the tags.
  for (const auto& p : properties) {
    if (!awsc::iequals(p.name, "tags")) continue;
    if (p.data) answers::read_tags(*p.data, tags);
    // Stops even when this member has no data, so a later "tags" does not fill in for an empty
    // "Tags".
    break;
  }

  // A missing type becomes empty text, in the record as well as in the raw JSON.
  const auto native_type = answers::text(type_value).value_or("");
  const auto region = answers::text(region_value);
  const auto service = answers::text(service_value);
  const auto owner = answers::text(owner_value);
  const auto reported = time_of(reported_value);

  thread_local std::string raw;
  raw.clear();
  // The members are written in byte order of their names, the order in which nlohmann::json keeps
  // them, so a new member has to go in at its sorted place.
  raw += R"({"arn":)";
  core::append_json_string(raw, *arn);
  // The service's answer carries no CloudFormation type; the member stays for a stable shape.
  raw += R"(,"cfnResourceType":null,"lastReportedAt":)";
  // Digits and separators only: nothing to escape.
  raw.push_back('"');
  // The opening quote is already in place. Without a time, or when the append reports failure,
  // null replaces the last byte, which must then still be that quote.
  if (reported && reported->append_rfc3339(raw))
    raw.push_back('"');
  else
    raw.replace(raw.size() - 1, 1, "null");
  raw += R"(,"owningAccountId":)";
  append_text_or_null(raw, owner);
  raw += R"(,"properties":{)";
  bool comma = false;
  for (const auto& p : properties) {
    // exchange returns the old value: false for the first property, true from the second on, so
    // commas stand only between members.
    if (std::exchange(comma, true)) raw.push_back(',');
    core::append_json_string(raw, p.name);
    raw.push_back(':');
    if (p.data)
      core::append_json_text(raw, *p.data);
    else
      raw += "null";
  }
  raw += R"(},"region":)";
  append_text_or_null(raw, region);
  raw += R"(,"resourceType":)";
  core::append_json_string(raw, native_type);
  raw += R"(,"service":)";
  append_text_or_null(raw, service);
  raw += R"(,"source":"resource-explorer"})";

  std::optional<std::string_view> kept_region;
  if (region && !region->empty() && *region != "global") kept_region = region;
  auto name = answers::tag_value(tags, "Name").value_or(name_view_from_arn(*arn));
  // The arguments are views into the page and into buffers the next item overwrites, so nothing
  // kept in `out` may refer to them.
  answers::add_record(out, profile, *arn, name, native_type, kept_region, tags, raw);
}

}  // namespace

awsc::Outcome<void> read_explorer_page(awsc::JsonAnswer& answer, std::string_view profile, ResourceList& out,
                                       const awsc::AskNextPage& ask_next) {
  auto page = answers::open_page(answer.body, "Resources", ask_next);
  // Nothing has been added to `out` yet, so the second reading cannot record an item twice.
  if (!page) return read_explorer_page_reference(answer, profile, out, ask_next);
  if (!page->items) return {};
  out.reserve_more(page->items->size());
  for (auto item : *page->items) {
    object fields;
    // An element that is not an object is skipped and the rest of the page still counts.
    if (item.get_object().get(fields) == simdjson::SUCCESS) read_item(fields, profile, out);
  }
  return {};
}

awsc::Outcome<void> read_explorer_page_reference(const awsc::JsonAnswer& answer, std::string_view profile,
                                                 ResourceList& out, const awsc::AskNextPage& ask_next) {
  auto page = [&]() -> awsc::Outcome<awsc::resource_explorer::ListResourcesOutput> {
    auto body = awsc::read_json_object(answer);
    if (!body) return std::unexpected(std::move(body.error()));
    return awsc::resource_explorer::read_list_resources(*body);
  }();
  if (!page) return std::unexpected(std::move(page.error()));
  // Comes before the early return below, so that a page without resources still leads to the next
  // one.
  ask_next(page->next_token);
  if (!page->resources) return {};
  out.reserve_more(page->resources->size());
  for (auto& item : *page->resources)
    if (auto r = resource_from_explorer_item(std::move(item), profile)) out.add(std::move(*r));
  return {};
}

}  // namespace halvion::aws
