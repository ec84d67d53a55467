#pragma once
// The page's files compiled into the program, each one Brotli stream, with a perfect-hash index
// built at build time: a lookup is one hash and one comparison.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "halvion/shell/shell.hpp"

namespace halvion::desk {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html", "/assets/index-abc.js"
  std::string_view compressed;  // one Brotli stream
  std::size_t size;             // bytes once unpacked
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // slot -> index + 1 into assets, 0 for an empty slot; the size is a power of two.
  std::span<const std::uint32_t> slots;
  std::uint64_t seed = 0;

  // The asset stored under exactly this path, or nullptr.
  const EmbeddedAsset* find(std::string_view path) const;
};

// The table the build generated from the page's output folder.
AssetTable embedded_assets();

// The content type for a file, by its name, else by its first bytes.
std::string content_type_for(std::string_view path, std::string_view bytes);

// The unpacked bytes of one asset; a stream that does not unpack to its recorded size fails.
std::expected<std::string, std::string> unpack(const EmbeddedAsset& asset);

// What the window's asset scheme answers for `path`: the path itself, else the path + ".html",
// else the path + "/index.html", else "/index.html" (so in-page routes load the page); when even
// that is missing, "asset not found: {path}".
std::expected<shell::Asset, std::string> lookup_asset(const AssetTable& table, std::string_view path);

}  // namespace halvion::desk
