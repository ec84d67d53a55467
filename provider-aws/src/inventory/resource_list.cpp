/*
 * Stores a long list of resources in pieces, so that adding records does not move those already
 * held. Each piece has its records and a table of kinds, the fields many records share, to which a
 * record refers by index. Lists are filled with add, joined with append, thinned with
 * keep_last_of_each_id and finally emptied by move_into, which builds the full records. size_
 * counts the records that are not dropped.
 */
#include "halvion/aws/inventory/resource_list.hpp"

#include <functional>

namespace halvion::aws {

namespace {

// Equal when both hold the same text or neither holds one; empty text is not the same as none.
bool same(const std::optional<std::string>& held, std::optional<std::string_view> given) {
  return held ? given && *held == *given : !given;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

ResourceList::ResourceList(std::vector<core::Resource> records) {
  reserve_more(records.size());
  for (auto& r : records) add(std::move(r));
}

// Opens a new piece unless the last one has room for n more. Free slots in a piece that is no
// longer last stay unused.
void ResourceList::reserve_more(std::size_t n) {
  if (n == 0) return;
  if (!pieces_.empty() && pieces_.back().records.capacity() - pieces_.back().records.size() >= n) return;
  pieces_.emplace_back().records.reserve(n);
}

ResourceList::Piece& ResourceList::piece_with_room() {
  // Without a reservation, pieces of a fixed size: growing one would move what it holds.
  constexpr std::size_t kPiece = 256;
  if (pieces_.empty() || pieces_.back().records.size() == pieces_.back().records.capacity()) reserve_more(kPiece);
  // Counted before the record exists, so a caller must push exactly one record into the piece it
  // gets.
  ++size_;
  return pieces_.back();
}

// Returns the index of the matching kind, adding it if needed. The index holds only within this
// piece. The last kind used is tried first, as records in a row often share theirs.
std::uint32_t ResourceList::kind_of(Piece& piece, core::ProviderKind provider, std::string_view native_type,
                                    std::string_view category, std::string_view account_id,
                                    std::optional<std::string_view> group, std::optional<std::string_view> region) {
  auto matches = [&](const Kind& k) {
    return k.provider == provider && k.native_type == native_type && k.category == category &&
           k.account_id == account_id && same(k.group, group) && same(k.region, region);
  };
  if (piece.last_kind < piece.kinds.size() && matches(piece.kinds[piece.last_kind])) return piece.last_kind;
  for (std::uint32_t i = 0; i < piece.kinds.size(); ++i)
    if (matches(piece.kinds[i])) return piece.last_kind = i;
  piece.kinds.push_back({provider, std::string(native_type), std::string(category), std::string(account_id),
                         owned(group), owned(region)});
  return piece.last_kind = static_cast<std::uint32_t>(piece.kinds.size() - 1);
}

void ResourceList::add(const ResourceFields& f, core::JsonText raw) {
  auto& piece = piece_with_room();
  Waiting w{std::move(raw), std::string(f.id), std::string(f.name), {}, 0, false};
  w.tags.reserve(f.tags.size());
  for (const auto& [name, value] : f.tags) w.tags.emplace(name, value);  // in order: each goes to the end
  w.kind = kind_of(piece, f.provider, f.native_type, f.category, f.account_id, f.group, f.region);
  piece.records.push_back(std::move(w));
}

// The shared fields go through the kind table, so their text is stored once per piece; the
// record's own fields are moved.
void ResourceList::add(core::Resource r) {
  auto& piece = piece_with_room();
  auto kind = kind_of(piece, r.provider, r.native_type, r.category, r.account_id, viewed(r.group), viewed(r.region));
  piece.records.push_back({std::move(r.raw), std::move(r.id), std::move(r.name), std::move(r.tags), kind, false});
}

// Pieces move whole, each with its own kind table, so the indexes in their records stay right.
void ResourceList::append(ResourceList other) {
  for (auto& piece : other.pieces_) pieces_.push_back(std::move(piece));
  size_ += other.size_;
}

void ResourceList::keep_last_of_each_id() {
  // The ids met so far, in one table with room to spare (open addressing, probed in turn): the
  // sweep of a large profile meets ids by the ten thousand.
  std::size_t slots = 16;
  while (slots < 2 * size_) slots *= 2;
  // A power of two lets a mask do the work of a modulo, and at least half the slots stay free, so
  // a probe always ends. 100 records need 200 slots and get 256.
  std::vector<const std::string*> met(slots, nullptr);
  auto first_meeting = [&](const std::string& id) {
    for (auto at = std::hash<std::string_view>{}(id) & (slots - 1);; at = (at + 1) & (slots - 1)) {
      if (!met[at]) {
        met[at] = &id;
        return true;
      }
      if (*met[at] == id) return false;
    }
  };
  // From the end backwards: the first of an id met is the one that stays, and the ids the table
  // points at are never dropped.
  for (auto piece = pieces_.rbegin(); piece != pieces_.rend(); ++piece) {
    for (auto r = piece->records.rbegin(); r != piece->records.rend(); ++r) {
      if (r->dropped || first_meeting(r->id)) continue;
      *r = Waiting{};
      // Set after the reset, which overwrites the whole record, this flag included. The slot
      // itself stays.
      r->dropped = true;
      --size_;
    }
  }
}

// Appends to whatever `out` already holds, in list order, and leaves this list empty for reuse.
void ResourceList::move_into(std::vector<core::Resource>& out) {
  for (auto& piece : pieces_) {
    for (auto& w : piece.records) {
      if (w.dropped) continue;
      // The kind's fields are copied below, not moved, because later records of the piece may need
      // them.
      const Kind& k = piece.kinds[w.kind];
      auto& r = out.emplace_back();
      r.provider = k.provider;
      r.id = std::move(w.id);
      r.name = std::move(w.name);
      r.native_type = k.native_type;
      r.category = k.category;
      r.account_id = k.account_id;
      r.group = k.group;
      r.region = k.region;
      r.tags = std::move(w.tags);
      r.raw = std::move(w.raw);
    }
    // Swapping with an empty vector frees the piece's memory at once, where clear() would keep it
    // while `out` goes on growing.
    std::vector<Waiting>().swap(piece.records);
  }
  pieces_.clear();
  size_ = 0;
}

std::vector<core::Resource> ResourceList::take_records() {
  std::vector<core::Resource> out;
  out.reserve(size_);
  move_into(out);
  return out;
}

}  // namespace halvion::aws
