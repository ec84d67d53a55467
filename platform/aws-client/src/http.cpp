/*
 * Compares strings without regard to ASCII case, independent of the locale, and uses that to look
 * up response headers.
 */
#include "halvion/awsc/http.hpp"

namespace halvion::awsc {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first matching header wins. An absent header and an empty one both give an empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

}  // namespace halvion::awsc
