/*
 * Reads JSON answers with simdjson and turns their members into string views, sorted tag lists and
 * records. A page is opened first, which passes on its token and yields its items; a document
 * inside an item goes through a second parser. Both parsers and the inner text buffer belong to
 * the thread and are reused, so whatever came from one parse must be used up before the same
 * parser runs again on that thread.
 */
#include "answer_reading.hpp"

#include <algorithm>

#include "halvion/aws/inventory/categories.hpp"
#include "halvion/core/simdjson_text.hpp"

namespace halvion::aws::answers {

namespace {

using simdjson::dom::object;

// Parsers of the inventory's own, apart from core's: a request started while an answer is being
// read runs on the same thread until it waits, and must find nothing of ours to overwrite.
simdjson::dom::parser& answer_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}
// Parsing a row with answer_parser would invalidate the page whose items are still being walked,
// hence a parser of its own.
simdjson::dom::parser& inner_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The caller must have reserved SIMDJSON_PADDING bytes beyond the text's size, since the false
// below stops simdjson from making a padded copy. Broken JSON and a top level that is no object
// give none, like a text left to the reference.
std::optional<object> parse_object(simdjson::dom::parser& parser, const std::string& padded) {
  if (core::needs_reference_json_reader(padded)) return std::nullopt;
  object doc;
  // The text's own capacity holds simdjson's padding, so it reads the text in place.
  if (parser.parse(padded.data(), padded.size(), false).get_object().get(doc) != simdjson::SUCCESS) return std::nullopt;
  return doc;
}

}  // namespace

std::optional<object> read_object(std::string& body) {
  // Growing the capacity can move the text, so views into the body taken before this call may
  // dangle. Its size and content stay the same.
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  return parse_object(answer_parser(), body);
}

std::optional<OpenedPage> open_page(std::string& body, std::string_view list, const awsc::AskNextPage& ask_next) {
  auto page = read_object(body);
  if (!page) return std::nullopt;
  std::optional<element> token, items;
  for (auto field : *page) {
    if (field.key == "NextToken") token = field.value;
    else if (field.key == list) items = field.value;
  }
  auto next = text(token);
  // Called before the items are looked at, so the next request need not wait for this page to be
  // read. A body refused above returns before this point, which leaves the call to the fallback
  // reader and keeps it to one per page. A token that is null or no string is passed on as none.
  ask_next(next ? std::optional<std::string>(*next) : std::nullopt);
  OpenedPage opened;
  simdjson::dom::array array;
  if (items && items->get_array().get(array) == simdjson::SUCCESS) opened.items = array;
  return opened;
}

// The buffer is reused by the thread's next call. Reserving first gives the copy its room and the
// padding in one allocation.
std::optional<object> read_inner_object(std::string_view text) {
  thread_local std::string padded;
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(text);
  return parse_object(inner_parser(), padded);
}

std::optional<std::string_view> text(const std::optional<element>& value) {
  std::string_view s;
  if (!value || value->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

// Takes both shapes of tags: {"env":"prod"} and [{"Key":"env","Value":"prod"}] each give the pair
// env, prod. A value that is no string becomes empty text, and tags that are neither object nor
// list leave the result empty.
void read_tags(element tags, TagViews& out) {
  out.clear();
  object members;
  simdjson::dom::array list;
  if (tags.get_object().get(members) == simdjson::SUCCESS) {
    for (auto field : members) out.emplace_back(field.key, text(field.value).value_or(""));
  } else if (tags.get_array().get(list) == simdjson::SUCCESS) {
    for (auto tag : list) {
      object pair;
      if (tag.get_object().get(pair) != simdjson::SUCCESS) continue;
      std::optional<element> upper_key, lower_key, upper_value, lower_value;
      for (auto field : pair) {
        if (field.key == "Key") upper_key = field.value;
        else if (field.key == "key") lower_key = field.value;
        else if (field.key == "Value") upper_value = field.value;
        else if (field.key == "value") lower_value = field.value;
      }
      // "key" counts only without a "Key"; a "Key" that is no string does not fall back.
      auto key = text(upper_key ? upper_key : lower_key);
      if (!key) continue;
      out.emplace_back(*key, text(upper_value ? upper_value : lower_value).value_or(""));
    }
  }
  // A repeated name: the later tag replaces the earlier one.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // `kept` is one past the last pair retained. With a=1, a=2, b=3, the second a overwrites the
  // first and b moves up, leaving a=2, b=3. The later tag wins only because the sort is stable.
  auto kept = out.begin();
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (kept != out.begin() && std::prev(kept)->first == it->first)
      *std::prev(kept) = *it;
    else
      *kept++ = *it;
  }
  out.erase(kept, out.end());
}

// A binary search, so the list must be in the order read_tags leaves it in.
std::optional<std::string_view> tag_value(const TagViews& tags, std::string_view name) {
  auto it = std::lower_bound(tags.begin(), tags.end(), name, [](const auto& tag, std::string_view n) { return tag.first < n; });
  if (it == tags.end() || it->first != name) return std::nullopt;
  return it->second;
}

// The profile's name is stored as the account id, also for rows that carry an account number of
// their own.
void add_record(ResourceList& out, std::string_view profile, std::string_view id, std::string_view name,
                std::string_view native_type, std::optional<std::string_view> region, const TagViews& tags,
                const std::string& raw) {
  ResourceFields fields;
  fields.provider = core::ProviderKind::Aws;
  fields.id = id;
  fields.name = name;
  fields.native_type = native_type;
  fields.category = category_for_type(native_type);
  fields.account_id = profile;
  fields.region = region;
  fields.tags = tags;
  out.add(fields, core::JsonText::from_compact(raw));
}

}  // namespace halvion::aws::answers
