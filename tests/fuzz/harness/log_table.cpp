// The Log Analytics answer, read as a log query reads it: the first table with its columns and
// rows, and the answer's error (if any) as the warning; the result is written out again.

#include <string>

#include "driver.hpp"
#include "halvion/azure/logs.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/core/json_reader.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/utf8/utf8.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  auto doc = azure::parse_response_json(utf8::replace_invalid(fuzz::as_text(data, size)));
  if (!doc) return;
  if (doc->is_object())
    if (auto e = doc->find("error"); e != doc->end()) {
      (void)azure::query_error_message(*e);
      (void)azure::query_warning(*e);
    }
  auto result = azure::read_log_result(std::move(*doc));
  if (!result) return;
  if (!core::parse_strict_json(core::to_json(*result), {.max_depth = 0})) fuzz::violated("a log result written as JSON that does not read back");
}
