// item_from_row over one answer table: the input is a JSON array whose first member holds the
// column names and whose other members are rows. Each row is read against the columns the
// names give and against the standard projection, and every item is written out again.

#include <array>
#include <string>
#include <vector>

#include "driver.hpp"
#include "halvion/core/json_reader.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/trace/item.hpp"

namespace {

halvion::core::TraceColumns standard_columns() {
  std::vector<std::string> names(halvion::core::kTraceRowColumns.begin(), halvion::core::kTraceRowColumns.end());
  return halvion::core::TraceColumns::from_names(names);
}

}  // namespace

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  auto doc = core::parse_strict_json(fuzz::as_text(data, size), {.name_members = false, .max_depth = 0});
  if (!doc || !doc->is_array() || doc->empty()) return;
  std::vector<std::string> names;
  if ((*doc)[0].is_array())
    for (const auto& n : (*doc)[0])
      names.push_back(n.is_string() ? n.get<std::string>() : std::string());
  static const core::TraceColumns standard = standard_columns();
  const core::TraceColumns given = core::TraceColumns::from_names(names);
  for (std::size_t i = 1; i < doc->size(); ++i) {
    for (const core::TraceColumns* columns : {&given, &standard}) {
      auto item = core::item_from_row((*doc)[i], *columns, "fuzz-source");
      if (!item) continue;
      core::JsonWriter w;
      w.begin_object();
      core::write_trace_item_fields(w, *item);
      w.end_object();
      std::string text = w.take();
      if (!core::parse_strict_json(text, {.max_depth = 0})) fuzz::violated("an item written as JSON that does not read back");
    }
  }
}
