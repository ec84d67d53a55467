// diff_stores: two stores' cached secret metadata compared by name, from one committed state.

#include "halvion/app/commands.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::app::commands {

namespace {

// Only these three fields make two secrets of one name differ.
bool same_secret(const core::Secret& a, const core::Secret& b) {
  return a.enabled == b.enabled && a.content_type == b.content_type && a.expires == b.expires;
}

void write_names(core::JsonWriter& w, const std::vector<const std::string*>& names) {
  w.begin_array();
  for (const auto* n : names) w.string(*n);
  w.end_array();
}

}  // namespace

Json diff_stores(AppState& state, std::string left, std::string right) {
  auto both = state.cache.secrets_by_name(left, right);
  if (!both) return std::unexpected(std::move(both).error());
  const auto& lmap = both->left;
  const auto& rmap = both->right;

  // std::map orders by std::string's operator<, which is byte order.
  std::vector<const std::string*> only_left, only_right, changed;
  std::int64_t same = 0;
  for (const auto& [name, secret] : lmap) {
    auto it = rmap.find(name);
    if (it == rmap.end())
      only_left.push_back(&name);
    else if (same_secret(secret, it->second))
      ++same;
    else
      changed.push_back(&name);
  }
  for (const auto& [name, secret] : rmap)
    if (!lmap.contains(name)) only_right.push_back(&name);

  core::JsonWriter w;
  w.begin_object();
  w.key("onlyLeft");
  write_names(w, only_left);
  w.key("onlyRight");
  write_names(w, only_right);
  w.key("changed");
  write_names(w, changed);
  w.key("same").integer(same);
  w.end_object();
  return w.take();
}

}  // namespace halvion::app::commands
