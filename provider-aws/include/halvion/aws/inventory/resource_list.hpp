#pragma once
// The resources of a sweep as it gathers them, until fetch_resources builds the records where
// they end up.
//
// A waiting record holds only what a built record keeps on the heap (raw text, id, name, tags),
// already in the strings the built record takes over, so building it allocates nothing; the
// short texts that many records share (type, category, account, region) are held once per kind.
// It takes well under half the bytes of a built record besides those heap texts, which is all
// that the one vector of built records costs on top of the records while it is being filled.
// The list grows page by page in pieces of their own: adding a page never moves what the list
// holds, and the pieces are freed one by one as their records are built.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvion/core/records.hpp"

namespace halvion::aws {

// The texts of one record where they lie, for example in an answer being read.
struct ResourceFields {
  core::ProviderKind provider = core::ProviderKind::Aws;
  std::string_view id, name, native_type, category, account_id;
  std::optional<std::string_view> group, region;
  // Ascending by name, one tag per name.
  std::span<const std::pair<std::string_view, std::string_view>> tags;
};

class ResourceList {
 public:
  ResourceList() = default;
  explicit ResourceList(std::vector<core::Resource> records);

  // Room for `n` more records in a piece of their own (a page's), unless the last piece has it.
  void reserve_more(std::size_t n);
  void add(const ResourceFields& fields, core::JsonText raw);
  void add(core::Resource record);
  // Takes over the other list's pieces as they are.
  void append(ResourceList other);

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  // One record per id: of records with the same id, the last one in the list stays.
  void keep_last_of_each_id();

  // Appends the records to `out` (reserve it first) and empties the list, freeing each piece as
  // soon as its records are built.
  void move_into(std::vector<core::Resource>& out);
  [[nodiscard]] std::vector<core::Resource> take_records();

 private:
  struct Kind {
    core::ProviderKind provider = core::ProviderKind::Aws;
    std::string native_type, category, account_id;
    std::optional<std::string> group, region;
  };
  struct Waiting {
    core::JsonText raw;
    std::string id, name;
    core::Tags tags;
    std::uint32_t kind = 0;
    bool dropped = false;
  };
  struct Piece {
    std::vector<Kind> kinds;
    std::vector<Waiting> records;
    std::uint32_t last_kind = 0;  // records in a row mostly share one
  };

  Piece& piece_with_room();
  [[nodiscard]] static std::uint32_t kind_of(Piece& piece, core::ProviderKind provider, std::string_view native_type,
                                             std::string_view category, std::string_view account_id,
                                             std::optional<std::string_view> group, std::optional<std::string_view> region);

  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace halvion::aws
