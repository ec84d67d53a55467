/*
 * Lays out a throwaway home folder from the seed and returns the environment that makes a program
 * use it. write_home drives the work: write_aws turns each seeded profile into config text, with a
 * cached token for SSO profiles, and az_profile renders the Azure CLI's state signed in or signed
 * out. The generated files pass through write, which keeps them private to their owner. The URLs
 * of both fakes go into the result, so they must be known before the call.
 */
#include "home.hpp"

#include <chrono>
#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <sys/stat.h>

#include "halvion/awsc/sso_token.hpp"

namespace halvion::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The stream is a temporary, closed and flushed at the end of its statement, before the mode is
// set. Truncating lets a reused root start from fresh content. The default mode is owner-only
// because some files hold tokens.
void write(const fs::path& file, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(file, mode);
}

// Takes any duration that converts to seconds: hours(8) arrives as 28800. The result is UTC, as
// the Z says.
std::string iso_in(std::chrono::seconds from_now) {
  std::time_t t = std::time(nullptr) + from_now.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void write_aws(const fs::path& aws, const json& seed) {
  std::string config;
  for (const auto& p : seed["/aws/profiles"_json_pointer]) {
    const std::string name = p["name"];
    config += fmt::format("[profile {}]\nregion = {}\n", name, p["region"].get<std::string>());
    // Any kind other than sso is written as a role profile, which needs roleArn and sourceProfile
    // in the seed.
    if (p["kind"] == "sso") {
      const std::string session = p["ssoSession"];
      config += fmt::format("sso_session = {}\nsso_account_id = {}\nsso_role_name = {}\n\n", session,
                            p["account"].get<std::string>(), p["ssoRole"].get<std::string>());
      config += fmt::format("[sso-session {}]\nsso_start_url = {}\nsso_region = {}\nsso_registration_scopes = "
                            "sso:account:access\n\n",
                            session, p["ssoStartUrl"].get<std::string>(), p["region"].get<std::string>());
      // A sign-in of this morning, good for the rest of the day, as `aws sso login` leaves it.
      json token = {{"startUrl", p["ssoStartUrl"]},
                    {"region", p["region"]},
                    {"accessToken", p["ssoToken"]},
                    {"expiresAt", iso_in(std::chrono::hours(8))},
                    {"clientId", "fake-client-id"},
                    {"clientSecret", "fake-client-secret"},
                    {"registrationExpiresAt", iso_in(std::chrono::hours(24 * 60))},
                    {"refreshToken", "fake-refresh-token"}};
      // The file's name comes from the client layer's own function, so the token lies where that
      // layer computes it to be.
      write(awsc::sso_token_file(aws / "sso" / "cache", session), token.dump(2));
    } else {
      // A role profile gets no token of its own; it borrows the credentials of the profile that
      // source_profile names.
      config += fmt::format("role_arn = {}\nsource_profile = {}\n\n", p["roleArn"].get<std::string>(),
                            p["sourceProfile"].get<std::string>());
    }
  }
  write(aws / "config", config);
  // Left empty on purpose: AWS_SHARED_CREDENTIALS_FILE points here, so the user's real keys are
  // not picked up.
  write(aws / "credentials", "");
}

// The profile az keeps in its folder: every JSON file az writes starts with a byte-order mark.
std::string az_profile(const json& seed, bool signed_in) {
  // Stays an empty array when signed out, so both states have the same shape and differ only in
  // this list.
  json subs = json::array();
  if (signed_in)
    for (const auto& s : seed["azure"]["subscriptions"])
      subs.push_back({{"id", s["id"]},
                      {"name", s["name"]},
                      {"state", "Enabled"},
                      {"user", {{"name", s["user"]}, {"type", "user"}}},
                      {"isDefault", s["isDefault"]},
                      {"tenantId", s["tenantId"]},
                      {"homeTenantId", s["tenantId"]},
                      {"environmentName", "AzureCloud"},
                      {"managedByTenants", json::array()}});
  return "\xEF\xBB\xBF" + json{{"installationId", "00000000-0000-4000-8000-00000000fa4e"}, {"subscriptions", subs}}.dump(2);
}

}  // namespace

std::map<std::string, std::string> write_home(const fs::path& root, const json& seed, const fs::path& fake_az,
                                              const std::string& aws_url, const std::string& azure_url) {
  const fs::path home = root / "home", bin = root / "bin", azure = home / ".azure";
  fs::create_directories(home);
  // Must follow the line above, which also creates root if it is missing. Closing root to others
  // covers everything beneath it.
  fs::permissions(root, fs::perms::owner_all);
  write_aws(home / ".aws", seed);
  write(azure / "azureProfile.json", az_profile(seed, true));
  // What the fake `az login` signs in to again after an `az logout`.
  write(azure / "halvion-fake-login.json", az_profile(seed, true));
  write(azure / "halvion-fake-logout.json", az_profile(seed, false));
  fs::create_directories(bin);
  // Stored as "az" whatever the source is called, since it is found by that name; overwriting
  // allows a root to be used again.
  fs::copy_file(fake_az, bin / "az", fs::copy_options::overwrite_existing);
  fs::permissions(bin / "az", fs::perms::owner_all);

  // PATH may be unset, and a string cannot be built from null, hence the fallback below. bin goes
  // first so that the fake az hides an installed one.
  const char* path = std::getenv("PATH");
  // The XDG folders are set outright because inherited values would win over HOME. The Azure
  // services share one URL, as the fake tells them apart by path. Both spellings of no_proxy are
  // given since programs differ in which they read.
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"AWS_CONFIG_FILE", (home / ".aws" / "config").string()},
      {"AWS_SHARED_CREDENTIALS_FILE", (home / ".aws" / "credentials").string()},
      {"AWS_ENDPOINT_URL", aws_url},
      {"AZURE_CONFIG_DIR", azure.string()},
      {"AZURE_CORE_COLLECT_TELEMETRY", "false"},
      {"HALVION_DESK_AUTOMATION", "1"},
      {"HALVION_AZURE_RESOURCE_MANAGER_URL", azure_url},
      {"HALVION_AZURE_LOG_ANALYTICS_URL", azure_url},
      {"HALVION_AZURE_APP_INSIGHTS_URL", azure_url},
      {"HALVION_AZURE_KEY_VAULT_URL", azure_url},
      {"no_proxy", "127.0.0.1,localhost"},
      {"NO_PROXY", "127.0.0.1,localhost"},
  };
}

}  // namespace halvion::cloud
