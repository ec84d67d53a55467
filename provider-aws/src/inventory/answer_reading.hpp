#pragma once
// What the readers of the inventory's answers share. An answer is read by simdjson straight into
// the records; the typed reading through nlohmann stays the reference, and takes every answer
// that simdjson refuses or that holds a form the two could read apart (see
// core::needs_reference_json_reader). Where a name repeats in an object, the last member counts,
// as nlohmann keeps it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "halvion/aws/inventory/resource_list.hpp"
#include "halvion/awsc/paginator.hpp"

namespace halvion::aws::answers {

using simdjson::dom::element;

// `body` as one JSON object by simdjson, with the calling thread's answer parser; none when the
// reference must read it. The result lives until the thread's next answer: read it to its end
// before the thread is given up.
[[nodiscard]] std::optional<simdjson::dom::object> read_object(std::string& body);

// An answer opened by simdjson, its NextToken already handed to ask_next.
struct OpenedPage {
  // The items of the answer's list member; none when it has none or it is no list.
  std::optional<simdjson::dom::array> items;
};

// `body` as an answer object with the list member `list` and a NextToken, read_object's terms;
// none when the reference must read it.
[[nodiscard]] std::optional<OpenedPage> open_page(std::string& body, std::string_view list,
                                                  const awsc::AskNextPage& ask_next);

// A thread's second parser, for a document inside an answer (an AWS Config row) while the answer
// is being read. The same terms.
[[nodiscard]] std::optional<simdjson::dom::object> read_inner_object(std::string_view text);

// A member's value as the typed reading takes it: a string, else none (null and absent included).
[[nodiscard]] std::optional<std::string_view> text(const std::optional<element>& value);

// Tags as views into the answer, ascending by name, one per name.
using TagViews = std::vector<std::pair<std::string_view, std::string_view>>;

// tags_to_map of a value being read, into `out` (emptied first).
void read_tags(element tags, TagViews& out);

// The value of the tag of that name, if there is one.
[[nodiscard]] std::optional<std::string_view> tag_value(const TagViews& tags, std::string_view name);

// Adds an AWS record of the profile: its category from its type, its raw text copied from the
// reader's buffer to a string of its own size.
void add_record(ResourceList& out, std::string_view profile, std::string_view id, std::string_view name,
                std::string_view native_type, std::optional<std::string_view> region, const TagViews& tags,
                const std::string& raw);

}  // namespace halvion::aws::answers
