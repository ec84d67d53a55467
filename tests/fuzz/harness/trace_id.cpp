// parse_trace_id over whatever the user may paste: it either finds an id that is safe to quote
// into a query, or says that there is none.

#include "driver.hpp"
#include "halvion/core/trace/trace_id.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  auto id = core::parse_trace_id(fuzz::as_text(data, size));
  if (!id) {
    if (id.error().text != core::kNoTraceIdMessage) fuzz::violated("an error other than the no-id message");
    return;
  }
  if (id->empty()) fuzz::violated("an empty trace id");
  for (char c : *id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) fuzz::violated("a trace id character that a query would need escaped");
  }
}
