// parse_row_time over any text: a finite time or nothing.

#include <cmath>

#include "driver.hpp"
#include "halvion/core/trace/item.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  auto t = core::parse_row_time(fuzz::as_text(data, size));
  if (t && !std::isfinite(*t)) fuzz::violated("a time that is not finite");
}
