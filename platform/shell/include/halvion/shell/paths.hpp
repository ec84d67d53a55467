#pragma once
// Folders the shell resolves for the program, and the deep link among a start's arguments.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvion::shell {

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// "unknown path" when neither can be found.
std::expected<std::filesystem::path, std::string> user_data_dir();
// user_data_dir() joined with the application identifier.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// Where the single-instance lock and socket live: $XDG_RUNTIME_DIR/<identifier> when the runtime
// folder exists, else <app data dir>/instance.
std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier);

// The deep link of a start: the entry after the program path, when it parses as an absolute URL
// whose scheme is one of `schemes` (compared without regard to case). Later entries are ignored.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

}  // namespace halvion::shell
