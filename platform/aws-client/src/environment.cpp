/*
 * Gives one lookup interface over either the live process environment or a fixed map of variables,
 * and finds the user's home directory through it.
 */
#include "halvion/awsc/environment.hpp"

#include <cstdlib>
#include <memory>

namespace halvion::awsc {

Environment Environment::process() {
  return Environment([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise. The value is copied
    // out because a later change to the environment may invalidate the pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

Environment Environment::fixed(std::map<std::string, std::string> vars) {
  // Copies of the lambda share this one read-only table.
  auto table = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return Environment([table](std::string_view name) -> std::optional<std::string> {
    auto it = table->find(std::string(name));
    if (it == table->end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::filesystem::path> Environment::user_profile() const {
  // USERPROFILE takes precedence when both variables are set.
  if (auto v = get("USERPROFILE")) return std::filesystem::path(*v);
  if (auto v = get("HOME")) return std::filesystem::path(*v);
  return std::nullopt;
}

}  // namespace halvion::awsc
