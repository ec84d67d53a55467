/*
 * Turns a path asked for by the window into bytes and a content type. A lookup tries up to four
 * keys against the hash index, unpacks the first asset that matches and takes the type from that
 * asset's own path. No unpacked bytes are kept between calls, so each request decompresses its
 * asset again. A missing asset and a damaged one both come back as error text.
 */
#include "halvion/desk/assets.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "halvion/desk/asset_hash.hpp"
#include "halvion/utf8/utf8.hpp"

namespace halvion::desk {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  if (slots.empty() || assets.empty()) return nullptr;
  // The mask replaces a modulo and needs the power-of-two slot count: with 8 slots it is 7, so a
  // hash ending in binary 101 picks slot 5.
  const std::uint32_t index = slots[asset_hash(seed, path) & (slots.size() - 1)];
  if (index == 0 || index > assets.size()) return nullptr;
  const EmbeddedAsset& asset = assets[index - 1];
  // A path that was never stored still hashes to some slot, perhaps another asset's, so the full
  // comparison decides.
  return asset.path == path ? &asset : nullptr;
}

namespace {

// The result keeps its dot: "/a/x.min.js" gives ".js", and a name without a dot gives an empty
// view.
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Lowers ASCII letters in text alone, so the prefix must be passed in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Text: valid UTF-8 without a NUL byte.
bool plain_text(std::string_view s) { return s.find('\0') == std::string_view::npos && utf8::is_valid(s); }

}  // namespace

std::string content_type_for(std::string_view path, std::string_view bytes) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  const auto ext = extension_of(path);
  // The size test turns the prefix match into equality; without it ".json" would stop at ".js" and
  // be served as a script.
  for (const auto& [e, type] : kByExtension)
    if (iequals_prefix(ext, e) && ext.size() == e.size()) return std::string(type);

  // No telling name: look at the first bytes.
  auto head = bytes;
  while (!head.empty() && (head.front() == ' ' || head.front() == '\n' || head.front() == '\r' || head.front() == '\t'))
    head.remove_prefix(1);
  if (iequals_prefix(head, "<!doctype html") || iequals_prefix(head, "<html")) return "text/html";
  if (iequals_prefix(head, "<svg") || (iequals_prefix(head, "<?xml") && head.find("<svg") != std::string_view::npos))
    return "image/svg+xml";
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("wOF2")) return "font/woff2";
  if (bytes.starts_with("wOFF")) return "font/woff";
  if (plain_text(bytes)) return "text/plain";
  return "application/octet-stream";
}

std::expected<std::string, std::string> unpack(const EmbeddedAsset& asset) {
  // The buffer has exactly the recorded size: a longer stream fails in the decoder, a shorter one
  // at the size comparison.
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return std::unexpected(fmt::format("asset {} is damaged", asset.path));
  return out;
}

std::expected<shell::Asset, std::string> lookup_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* asset = table.find(path);
  // For "/" the keys are "/", "/.html", "//index.html" and at last "/index.html".
  if (!asset) asset = table.find(fmt::format("{}.html", path));
  if (!asset) asset = table.find(fmt::format("{}/index.html", path));
  if (!asset) asset = table.find("/index.html");
  if (!asset) return std::unexpected(fmt::format("asset not found: {}", path));
  auto bytes = unpack(*asset);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::string type = content_type_for(asset->path, *bytes);
  return shell::Asset{std::move(*bytes), std::move(type)};
}

}  // namespace halvion::desk
