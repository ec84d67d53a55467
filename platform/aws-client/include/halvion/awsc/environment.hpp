#pragma once
// Where the client layer reads environment variables from. The process environment by
// default; tests hand in a fixed table so they never depend on the real user's variables.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvion::awsc {

class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  // The real process environment.
  static Environment process();
  // Exactly these variables and no others.
  static Environment fixed(std::map<std::string, std::string> vars);

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const { return lookup_(name); }
  // Set to a non-empty value.
  [[nodiscard]] std::optional<std::string> get_nonempty(std::string_view name) const {
    auto v = get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  }

  // The user profile folder: USERPROFILE if set, else HOME.
  [[nodiscard]] std::optional<std::filesystem::path> user_profile() const;

 private:
  explicit Environment(Lookup l) : lookup_(std::move(l)) {}
  Lookup lookup_;
};

}  // namespace halvion::awsc
