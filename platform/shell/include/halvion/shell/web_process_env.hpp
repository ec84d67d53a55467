#pragma once
// Variables the program sets for its web view's processes (they inherit its environment).
// Programs it starts for the user, such as a URL's handler, do not get them.

#include <string>
#include <vector>

namespace halvion::shell {

// The page is text, lists and small charts: painted on the CPU it starts as fast, and its web
// process keeps half the memory that Skia's GPU painting holds in shader and glyph caches (with
// software GL most of all). Layers are still composited on the GPU. A value the user set
// stands. Call once, before any thread or web view exists (setenv is not thread-safe).
void set_web_process_defaults();

// The names set_web_process_defaults set, for a started program's environment to drop.
const std::vector<std::string>& web_process_only_variables();

}  // namespace halvion::shell
