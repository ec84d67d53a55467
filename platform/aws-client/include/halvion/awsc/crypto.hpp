#pragma once
// The few digests the client layer needs, over OpenSSL.

#include <string>
#include <string_view>

namespace halvion::awsc {

[[nodiscard]] std::string sha256(std::string_view data);  // raw 32 bytes
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
[[nodiscard]] std::string sha1_hex(std::string_view data);
[[nodiscard]] std::string hex(std::string_view bytes);  // lower case
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Standard alphabet with "=" padding; whitespace ignored. False on any other character.
[[nodiscard]] bool base64_decode(std::string_view text, std::string& out);

}  // namespace halvion::awsc
