/*
 * Creates DPoP proofs, which are small signed tokens that tie a request's method and URL to a
 * private key. A key is first loaded from PEM text, checked to be a consistent P-256 pair, and its
 * public coordinates are stored already encoded. Making a proof then joins a header, claims and an
 * ES256 signature in the compact JWT form, with a new random id each time. Failures travel up as
 * message strings in std::expected, and smart pointers release most of the OpenSSL objects.
 */
#include "halvion/awsc/dpop.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/crypto.hpp"

namespace halvion::awsc {

namespace {

constexpr int kCoordinateBytes = 32;  // P-256

// Pads with leading zeros to the fixed width, since a number with a zero top byte would otherwise
// come out shorter than JWK and ES256 require. An empty string means the number didn't fit.
std::string bignum_bytes(const BIGNUM* n) {
  std::string out(kCoordinateBytes, '\0');
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), kCoordinateBytes) != kCoordinateBytes) return {};
  return out;
}

std::string coordinate(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return {};
  auto bytes = bignum_bytes(n);
  BN_free(n);
  return bytes;
}

std::expected<std::string, std::string> random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::unexpected(std::string("no random bytes for the proof's id"));
  // Overwrites the fixed bits only and leaves the rest random: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  auto h = hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

// ES256 over `message`: the raw r || s of RFC 7518, not the DER that OpenSSL gives.
std::expected<std::string, std::string> es256(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected(std::string("the sign-in key cannot sign"));
  // The call without a buffer gave only an upper bound. The next call sets len to the real size,
  // which varies with the DER encoding, and the decoder must be given that one.
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected(std::string("the sign-in key cannot sign"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return std::unexpected(std::string("the sign-in key gave an unreadable signature"));
  auto r = bignum_bytes(ECDSA_SIG_get0_r(sig.get()));
  auto s = bignum_bytes(ECDSA_SIG_get0_s(sig.get()));
  if (r.empty() || s.empty()) return std::unexpected(std::string("the sign-in key gave an unreadable signature"));
  // Both halves are exactly 32 bytes, so the receiver can split the 64 bytes in the middle.
  return r + s;
}

// An encrypted key would make OpenSSL ask for its pass phrase on the terminal and wait for a line
// to be typed; the cache never holds one, so there is none to give.
int no_pass_phrase(char*, int, int, void*) { return -1; }

}  // namespace

// JWT parts use the URL-safe alphabet without padding, so the standard encoding is adapted: "+/=="
// would become "-_".
std::string base64url(std::string_view bytes) {
  auto text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::expected<DpopKey, std::string> DpopKey::from_pem(std::string_view pem) {
  std::string text(pem);
  // Turns a backslash followed by the letter n into a real line break, which PEM needs between its
  // lines. Each pass removes one backslash, so the loop ends.
  for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
  // The BIO reads text in place without copying it, so text must outlive it and stay unchanged.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr;
  const auto unreadable = [] { return std::unexpected(std::string("the cached sign-in key is not a readable private key")); };
  if (!raw) return unreadable();
  DpopKey key;
  // Ownership passes to the key at once, so the early returns below free it; raw is only borrowed
  // from here on.
  key.key_.reset(raw, EVP_PKEY_free);
  // A stored public point that is not the private number's would put one key in the proof and
  // sign it with another.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return unreadable();
  char group[64] = {};
  // ES256 is defined for this curve alone, and the 32-byte coordinate width depends on it.
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != SN_X9_62_prime256v1)
    return std::unexpected(std::string("the cached sign-in key is not a P-256 key"));
  auto x = coordinate(raw, OSSL_PKEY_PARAM_EC_PUB_X);
  auto y = coordinate(raw, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (x.empty() || y.empty()) return std::unexpected(std::string("the cached sign-in key has no public part"));
  key.x_ = base64url(x);
  key.y_ = base64url(y);
  return key;
}

// The caller supplies the issue time, so this function reads no clock. The method and URL go into
// the claims as given.
std::expected<std::string, std::string> DpopKey::proof(std::string_view method, std::string_view url,
                                                       std::int64_t issued_at) const {
  auto jti = random_uuid();
  if (!jti) return std::unexpected(jti.error());
  // The public coordinates travel in the header so that the receiver can verify the signature with
  // them; the private number isn't included.
  nlohmann::ordered_json header = {{"typ", "dpop+jwt"},
                                   {"alg", "ES256"},
                                   {"jwk", {{"kty", "EC"}, {"crv", "P-256"}, {"x", x_}, {"y", y_}}}};
  nlohmann::ordered_json claims = {{"jti", *jti}, {"htm", method}, {"htu", url}, {"iat", issued_at}};
  auto dump = [](const nlohmann::ordered_json& j) {
    // Writes compact JSON and replaces invalid UTF-8, for example in the URL, where the default
    // handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // The signature covers this encoded text, so the same string has to go out unchanged in front of
  // it.
  auto message = base64url(dump(header)) + "." + base64url(dump(claims));
  auto signature = es256(key_.get(), message);
  if (!signature) return std::unexpected(signature.error());
  return message + "." + base64url(*signature);
}

}  // namespace halvion::awsc
