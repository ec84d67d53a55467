#pragma once
// The pure rules around `az`: reading its outputs and its profile file, and judging a failed run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/error.hpp"

namespace halvion::azure {

struct Subscription {
  std::string id, name, tenant_id;
  bool is_default = false;
  std::optional<std::string> state;
};

struct AzToken {
  std::string access_token;
  std::optional<std::int64_t> expires_on;
};

// `az account list` output: an array of subscriptions.
[[nodiscard]] std::expected<std::vector<Subscription>, std::string> read_subscription_list(const nlohmann::json& v);
// The profile file: an object whose "subscriptions" (absent: none) is that array.
[[nodiscard]] std::expected<std::vector<Subscription>, std::string> read_profile(const nlohmann::json& v);
// `az account get-access-token` output.
[[nodiscard]] std::expected<AzToken, std::string> read_token(const nlohmann::json& v);

// AZURE_CONFIG_DIR when set, else the user profile folder + ".azure" (USERPROFILE, else HOME);
// none when neither is set.
[[nodiscard]] std::optional<std::filesystem::path> profile_path(
    const std::function<std::optional<std::string>(std::string_view)>& getenv);

// The error of an `az` run that did not exit 0, from its standard error.
[[nodiscard]] core::CoreError az_failure(std::string_view stderr_bytes);

}  // namespace halvion::azure
