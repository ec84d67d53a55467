// What `az` hands back, read as the provider reads it: the first byte picks the reader (the
// profile file, `az account list`, `az account get-access-token`, a failed run's standard
// error) and whether a UTF-8 byte order mark goes before the rest, as az puts before every file.

#include <string>

#include "driver.hpp"
#include "halvion/azure/auth.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/utf8/utf8.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  if (size == 0) return;
  const unsigned pick = data[0] & 3;
  std::string body = (data[0] & 4) ? "\xEF\xBB\xBF" : "";
  body.append(fuzz::as_text(data + 1, size - 1));

  if (pick == 3) {
    auto e = azure::az_failure(body);
    if (!utf8::is_valid(e.display())) fuzz::violated("an az failure message that is not valid UTF-8");
    return;
  }
  std::string_view text = body;
  if (pick == 0 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // the profile file
  const std::string decoded = utf8::replace_invalid(text);
  auto doc = azure::parse_response_json(decoded);
  if (!doc) return;
  if (pick == 0) {
    (void)azure::read_profile(*doc);
  } else if (pick == 1) {
    (void)azure::read_subscription_list(*doc);
  } else {
    (void)azure::read_token(*doc);
  }
}
