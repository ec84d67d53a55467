#pragma once
// Tag name to tag value, ascending by name (byte order), one value per name. The tags sit in one
// sorted vector rather than a tree: a record's few tags take one allocation instead of one per
// tag, which counts when records are held by the hundred thousand. The interface is the part of
// std::map's that records use, with the same meaning.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvion::core {

class Tags {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Tags() = default;
  // As a map is built from a list: the first of a repeated name is kept.
  Tags(std::initializer_list<value_type> tags) {
    items_.reserve(tags.size());
    for (const auto& [name, value] : tags) emplace(name, value);
  }

  [[nodiscard]] iterator begin() { return items_.begin(); }
  [[nodiscard]] iterator end() { return items_.end(); }
  [[nodiscard]] const_iterator begin() const { return items_.begin(); }
  [[nodiscard]] const_iterator end() const { return items_.end(); }
  [[nodiscard]] size_type size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  // Room for `n` tags, so that tags counted beforehand take exactly their space.
  void reserve(size_type n) { items_.reserve(n); }

  [[nodiscard]] iterator find(std::string_view name) {
    auto it = lower_bound(name);
    return it != items_.end() && it->first == name ? it : items_.end();
  }
  [[nodiscard]] const_iterator find(std::string_view name) const {
    auto it = lower_bound(name);
    return it != items_.end() && it->first == name ? it : items_.end();
  }
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != end(); }
  [[nodiscard]] size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }
  [[nodiscard]] const std::string& at(std::string_view name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("no such tag");
    return it->second;
  }

  // Adds the tag unless its name is there already; answers where the name's tag is and whether
  // it was added.
  template <class Name, class Value>
  std::pair<iterator, bool> emplace(Name&& name, Value&& value) {
    std::string_view key(name);
    // Tags read in order (a stored text, a sorted answer) go to the end at no cost.
    if (items_.empty() || items_.back().first < key) {
      items_.emplace_back(std::string(std::forward<Name>(name)), std::string(std::forward<Value>(value)));
      return {items_.end() - 1, true};
    }
    auto it = lower_bound(key);
    if (it != items_.end() && it->first == key) return {it, false};
    it = items_.emplace(it, std::string(std::forward<Name>(name)), std::string(std::forward<Value>(value)));
    return {it, true};
  }
  // Adds the tag or replaces the value of the name's tag.
  template <class Name, class Value>
  std::pair<iterator, bool> insert_or_assign(Name&& name, Value&& value) {
    auto [it, added] = emplace(std::forward<Name>(name), std::string());
    it->second = std::string(std::forward<Value>(value));
    return {it, added};
  }
  template <class Name>
  std::string& operator[](Name&& name) {
    return emplace(std::forward<Name>(name), std::string()).first->second;
  }

  friend bool operator==(const Tags&, const Tags&) = default;

 private:
  [[nodiscard]] iterator lower_bound(std::string_view name) {
    return std::lower_bound(items_.begin(), items_.end(), name,
                            [](const value_type& tag, std::string_view n) { return std::string_view(tag.first) < n; });
  }
  [[nodiscard]] const_iterator lower_bound(std::string_view name) const {
    return std::lower_bound(items_.begin(), items_.end(), name,
                            [](const value_type& tag, std::string_view n) { return std::string_view(tag.first) < n; });
  }

  std::vector<value_type> items_;
};

}  // namespace halvion::core
