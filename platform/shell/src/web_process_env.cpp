/*
 * Sets a WebKit rendering variable unless the user already has, and records the name only when set
 * here, so a user's own variable never enters the list.
 */
#include "halvion/shell/web_process_env.hpp"

#include <cstdlib>

namespace halvion::shell {

namespace {
std::vector<std::string>& set_by_us() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void set_web_process_defaults() {
  static constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  if (std::getenv(kCpuPainting) == nullptr && ::setenv(kCpuPainting, "1", 0) == 0)
    set_by_us().emplace_back(kCpuPainting);
}

const std::vector<std::string>& web_process_only_variables() { return set_by_us(); }

}  // namespace halvion::shell
