/*
 * Reads one page of AWS Config query results into the resource list. The page is opened with
 * simdjson; each usable item of its "Results" is a string holding a JSON document of its own,
 * which a second parser reads. What simdjson cannot take goes to nlohmann, either the whole page
 * or just one row, and both ways are meant to give the same records. The row buffers are
 * thread-local scratch, refilled for each row and used up before the next.
 */
#include "halvion/aws/inventory/config_page.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "answer_reading.hpp"
#include "halvion/aws/inventory/config_inventory.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/simdjson_text.hpp"

namespace halvion::aws {

namespace {

using answers::element;
using simdjson::dom::object;

using Member = std::pair<std::string_view, element>;

// The member as a non-empty string, else none.
std::optional<std::string_view> non_empty(const std::optional<element>& value) {
  auto text = answers::text(value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The row's object with "source" set to "config": members in byte order of their names, the
// last of a repeated name kept.
void write_raw(std::string& out, object row) {
  // Holds elements of the row being written; those of the row before are stale by now, hence the
  // clear.
  thread_local std::vector<Member> members;
  members.clear();
  for (auto field : row)
    if (field.key != "source") members.emplace_back(field.key, field.value);
  // nlohmann's default object keeps its names in this order too, so the raw text has the same
  // member order from either reader.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  // unique keeps the first of equal neighbours, so it runs backwards to keep the last. Sorted a=1,
  // a=2, b=3 packs a=2 and b=3 at the end, and the erase drops the leftover in front of them.
  auto last = std::unique(members.rbegin(), members.rend(), [](const Member& a, const Member& b) { return a.first == b.first; });
  members.erase(members.begin(), last.base());

  constexpr std::string_view kSource = "source";
  // The row's own "source" was left out above, so this is the place for the single new one.
  auto source_at = std::lower_bound(members.begin(), members.end(), kSource,
                                    [](const Member& m, std::string_view name) { return m.first < name; });
  out.push_back('{');
  bool comma = false;
  // A null value stands for the fixed text "config". The exchange gives false only for the first
  // member, which therefore gets no comma.
  auto member = [&](std::string_view name, const element* value) {
    if (std::exchange(comma, true)) out.push_back(',');
    core::append_json_string(out, name);
    out.push_back(':');
    if (value)
      core::append_json_text(out, *value);
    else
      out += R"("config")";
  };
  // {"tags":{},"arn":"x"} comes out as {"arn":"x","source":"config","tags":{}}.
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it == source_at) member(kSource, nullptr);
    member(it->first, &it->second);
  }
  // When each name sorts before "source", or there are no members, the loop never meets source_at
  // and the member is added here.
  if (source_at == members.end()) member(kSource, nullptr);
  out.push_back('}');
}

// One row, as resource_from_config_row builds it; the reference reads the rows this cannot.
void read_row(std::string_view row_text, std::string_view profile, ResourceList& out) {
  // row_text points into the page's document, which stays valid because this parse uses the
  // thread's other parser.
  auto row = answers::read_inner_object(row_text);
  if (!row) {
    if (auto r = resource_from_config_row(profile, row_text)) out.add(std::move(*r));
    return;
  }
  std::optional<element> type_value, id_value, region_value, arn_value, account_value, name_value, tags_value;
  for (auto field : *row) {
    const std::string_view key = field.key;
    if (key == "resourceType") type_value = field.value;
    else if (key == "resourceId") id_value = field.value;
    else if (key == "awsRegion") region_value = field.value;
    else if (key == "arn") arn_value = field.value;
    else if (key == "accountId") account_value = field.value;
    else if (key == "resourceName") name_value = field.value;
    else if (key == "tags") tags_value = field.value;
  }
  const auto type = non_empty(type_value);
  const auto resource_id = non_empty(id_value);
  if (!type || !resource_id) return;

  std::optional<std::string_view> region = non_empty(region_value);
  if (region == "global") region.reset();
  // read_tags runs only when the row has tags, so without the clear a row lacking them would take
  // over those of the row before.
  thread_local answers::TagViews tags;
  tags.clear();
  if (tags_value) answers::read_tags(*tags_value, tags);

  // The id format and the fallbacks for id and name must match resource_from_config_row, since
  // either reader may get the same row.
  thread_local std::string id;
  id.clear();
  if (auto arn = non_empty(arn_value))
    id.assign(*arn);
  else
    fmt::format_to(std::back_inserter(id), "aws:{}:{}:{}:{}", non_empty(account_value).value_or(""),
                   region.value_or("global"), *type, *resource_id);

  thread_local std::string raw;
  raw.clear();
  write_raw(raw, *row);

  auto name = answers::tag_value(tags, "Name").value_or(non_empty(name_value).value_or(*resource_id));
  answers::add_record(out, profile, id, name, *type, region, tags, raw);
}

}  // namespace

awsc::Outcome<void> read_config_page(awsc::JsonAnswer& answer, std::string_view profile, ResourceList& out,
                                     const awsc::AskNextPage& ask_next) {
  // The body may be regrown here to make room for simdjson's padding, which is why the answer is
  // not const.
  auto page = answers::open_page(answer.body, "Results", ask_next);
  // Starting over is possible because a refused page has neither called ask_next nor added a
  // record.
  if (!page) return read_config_page_reference(answer, profile, out, ask_next);
  // A page without a list is an empty page, not an error; its token has already been passed on.
  if (!page->items) return {};
  out.reserve_more(page->items->size());
  // Items that are not strings are skipped, and so are rows without a type or resource id.
  for (auto row : *page->items)
    if (auto text = answers::text(row)) read_row(*text, profile, out);
  return {};
}

awsc::Outcome<void> read_config_page_reference(const awsc::JsonAnswer& answer, std::string_view profile,
                                               ResourceList& out, const awsc::AskNextPage& ask_next) {
  auto body = awsc::read_json_object(answer);
  // A body that cannot be read as an object ends here with its error, before ask_next is called.
  if (!body) return std::unexpected(std::move(body.error()));
  auto page = awsc::config_service::read_select_output(*body);
  // As in open_page, the token is passed on before the rows are read.
  ask_next(page.next_token);
  if (!page.results) return {};
  out.reserve_more(page.results->size());
  for (const auto& row : *page.results)
    if (auto r = resource_from_config_row(profile, row)) out.add(std::move(*r));
  return {};
}

}  // namespace halvion::aws
