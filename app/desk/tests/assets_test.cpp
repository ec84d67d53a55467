/*
 * Compares the table compiled into the test with the fixture folder it mirrors on disk, then tries
 * the lookup, unpacking and type rules one by one. The real table serves for the normal paths,
 * while small hand-made tables and altered copies of an asset produce the failures. The embedded
 * table must come from the same fixture folder, since file contents and counts are compared
 * directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "halvion/desk/asset_hash.hpp"
#include "halvion/desk/assets.hpp"

namespace halvion::desk {
namespace {

namespace fs = std::filesystem;

const fs::path kSite = fs::path(HALVION_SOURCE_DIR) / "app/desk/tests/fixtures/site";

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EmbeddedTable, HoldsEveryFileOfTheFolderByteForByte) {
  const AssetTable table = embedded_assets();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSite)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Builds the key as the table stores it: docs/index.html below the folder becomes
    // "/docs/index.html".
    const std::string key = "/" + fs::relative(entry.path(), kSite).generic_string();
    const EmbeddedAsset* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = unpack(*asset);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read(entry.path())) << key;
  }
  // Every file was found above, so equal counts also rule out table entries that have no file.
  EXPECT_EQ(table.assets.size(), files);
  // The index is a power of two with room to spare, and every stored path has its own slot.
  EXPECT_EQ(table.slots.size() & (table.slots.size() - 1), 0u);
  // At most half the slots are taken: nine files need at least 18 slots, which as a power of two
  // means 32.
  EXPECT_GE(table.slots.size(), 2 * files);
}

TEST(EmbeddedTable, FindIsExact) {
  const AssetTable table = embedded_assets();
  // Each entry is a near miss in case, slash, ending or trailing space. The fallbacks belong to
  // lookup_asset, so find must refuse even "/".
  for (const char* miss : {"", "/", "index.html", "/INDEX.HTML", "/index.html ", "/index.htm", "/assets/", "/logo.svg/"})
    EXPECT_EQ(table.find(miss), nullptr) << miss;
}

TEST(LookupAsset, FallbacksAndTypes) {
  const AssetTable table = embedded_assets();
  struct Case {
    const char* request;
    const char* served_from;
    const char* type;
  };
  // "/docs/" does not reach the docs page: its fallbacks are "/docs/.html" and
  // "/docs//index.html", neither of which is stored, so the root page answers.
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/about", "about.html", "text/html"},  // path + ".html"
      {"/docs", "docs/index.html", "text/html"},  // path + "/index.html"
      {"/resources/abc", "index.html", "text/html"},  // an in-page route
      {"/docs/", "index.html", "text/html"},
      {"/logo.svg", "logo.svg", "image/svg+xml"},
      {"/assets/index-Ab12_-9z.js", "assets/index-Ab12_-9z.js", "text/javascript"},
      {"/assets/index-Zz.css", "assets/index-Zz.css", "text/css"},
      {"/assets/font-latin-400-normal-Q1w2E3r4.woff2", "assets/font-latin-400-normal-Q1w2E3r4.woff2", "font/woff2"},
      {"/README", "README", "text/plain"},  // no extension: told by its bytes
      {"/blob", "blob", "image/png"},
  };
  for (const auto& c : cases) {
    auto asset = lookup_asset(table, c.request);
    ASSERT_TRUE(asset.has_value()) << c.request;
    EXPECT_EQ(asset->bytes, read(kSite / c.served_from)) << c.request;
    EXPECT_EQ(asset->content_type, c.type) << c.request;
  }
}

TEST(LookupAsset, WithoutIndexPageFails) {
  const EmbeddedAsset only[] = {{"/logo.svg", "", 0}};
  std::uint32_t slots[2] = {0, 0};
  // Two slots make the mask 1, and the seed must be the 7 given to the table below. The stored 1
  // means asset 0.
  slots[asset_hash(7, "/logo.svg") & 1] = 1;
  AssetTable table{only, slots, 7};
  auto r = lookup_asset(table, "/missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "asset not found: /missing");
  // A default table has no slots, so find returns before it computes a mask from an empty index.
  EXPECT_FALSE(lookup_asset(AssetTable{}, "/").has_value());
}

TEST(Unpack, DamagedStreamFails) {
  const AssetTable table = embedded_assets();
  const EmbeddedAsset* real = table.find("/index.html");
  ASSERT_NE(real, nullptr);
  EmbeddedAsset wrong_size = *real;
  // The stream itself is intact and unpacks, but to one byte less than recorded, so the size
  // comparison is what fails.
  wrong_size.size += 1;
  EXPECT_FALSE(unpack(wrong_size).has_value());
  EmbeddedAsset cut = *real;
  // Shortens the view alone; the embedded bytes stay untouched. The decoder runs out of input
  // before the stream ends.
  cut.compressed = cut.compressed.substr(0, cut.compressed.size() / 2);
  EXPECT_FALSE(unpack(cut).has_value());
  EmbeddedAsset garbage{"/x", "not brotli at all", 10};
  auto r = unpack(garbage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "asset /x is damaged");
}

TEST(ContentType, Table) {
  struct Case {
    const char* path;
    const char* bytes;
    const char* type;
  };
  // Rows with empty bytes show that a known extension decides without a look at the content. The
  // "/noext" rows have to be told by their bytes.
  const Case cases[] = {
      {"/index.html", "", "text/html"},
      {"/A.HTML", "", "text/html"},
      {"/assets/x.js", "", "text/javascript"},
      {"/assets/x.css", "", "text/css"},
      {"/assets/ibm-plex-mono-latin-400-normal-VQZwGNOI.woff", "", "font/woff"},
      {"/assets/ibm-plex-sans-latin-wght-normal-IvpUvPa2.woff2", "", "font/woff2"},
      {"/data.json", "", "application/json"},
      {"/noext", "  <!DOCTYPE html><html>", "text/html"},
      {"/noext", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"/noext", "<?xml version='1.0'?><svg/>", "image/svg+xml"},
      {"/noext", "wOF2....", "font/woff2"},
      {"/noext", "plain words, ünïcode", "text/plain"},
      {"/noext", "\xff\xfe\x00\x01", "application/octet-stream"},
      {"/noext", "cut \xc3", "application/octet-stream"},
      {"/noext", "over\xc0\xaflong", "application/octet-stream"},  // an overlong form is no UTF-8
      {"/dir.d/noext", "text", "text/plain"},  // a dot in a folder name is no extension
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path << " " << c.bytes;
  // The length is given explicitly because a plain C string would end at the NUL and leave just
  // "a", which counts as text.
  EXPECT_EQ(content_type_for("/noext", std::string_view("a\0b", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace halvion::desk
