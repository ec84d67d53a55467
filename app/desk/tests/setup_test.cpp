/*
 * Runs the start-up steps without a window: the data folder and cache, the hand-over of a later
 * start, the automation switch and the Azure endpoints. Most of these steps read environment
 * variables, so the tests set them through a guard that puts the old values back. Folder tests
 * work under a fresh temporary root. A step that would end the process is run as a death test in a
 * child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <sqlite3.h>
#include <sys/stat.h>

#include "halvion/desk/startup.hpp"
#include "halvion/azure/provider.hpp"

namespace halvion::desk {
namespace {

namespace fs = std::filesystem;

// Changes one environment variable for the length of a scope. The environment belongs to the whole
// process, so without the restore one test's values would leak into the next.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, which differs from setting it to an empty string.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the guard; the
  // tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

class SetupAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/halvion-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::set<std::string> tables(const fs::path& db_path) {
    sqlite3* db = nullptr;
    std::set<std::string> names;
    // Opening read-only means that a missing database is not created by the check itself; the
    // result is then an empty set.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      // There is no filter on the type, so the names of indexes are collected along with those of
      // tables.
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    }
    // Also runs after a failed open, because SQLite may hand out a handle even then.
    sqlite3_close(db);
    return names;
  }

  fs::path root_;
};

TEST_F(SetupAppTest, FirstStartCreatesFolderAndCache) {
  // The temporary path may go after this line, as setenv copies the value.
  ScopedEnv e("XDG_DATA_HOME", (root_ / "data").c_str());
  auto state = setup_app("dev.halviondesk.app");
  ASSERT_TRUE(state.has_value()) << state.error();
  const fs::path dir = root_ / "data" / "dev.halviondesk.app";
  ASSERT_TRUE(fs::is_regular_file(dir / "cache.db"));
  auto names = tables(dir / "cache.db");
  for (const char* t : {"resources", "resources_fts", "secret_stores", "secrets", "secrets_fts", "audit",
                        "resources_account", "audit_at"})
    EXPECT_TRUE(names.count(t)) << t;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits. This test does not call restrict_file_modes, so the
  // owner-only mode has to hold without it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SetupAppTest, FailuresAndTheirTexts) {
  // A data folder that is a file: the folder cannot be created.
  std::ofstream(root_ / "file") << "x";
  {
    // The data root is a regular file, so creating a folder below it fails with the system's "Not
    // a directory".
    ScopedEnv e("XDG_DATA_HOME", (root_ / "file").c_str());
    auto state = setup_app("dev.halviondesk.app");
    ASSERT_FALSE(state.has_value());
    EXPECT_TRUE(state.error().starts_with("cannot create ")) << state.error();
    EXPECT_NE(state.error().find("Not a directory"), std::string::npos) << state.error();
  }
  // No folder can be found at all.
  {
    // Both variables have to go, since HOME is the usual fallback when XDG_DATA_HOME is not set.
    ScopedEnv e("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
    auto state = setup_app("dev.halviondesk.app");
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), "unknown path");
  }
  // A cache.db that is no database: a cache error, and the file is left as it was.
  {
    const fs::path dir = root_ / "data2" / "dev.halviondesk.app";
    fs::create_directories(dir);
    // 4096 bytes of "z" lack the header that SQLite expects at the start of a database.
    std::ofstream(dir / "cache.db") << std::string(4096, 'z');
    ScopedEnv e("XDG_DATA_HOME", (root_ / "data2").c_str());
    auto state = setup_app("dev.halviondesk.app");
    ASSERT_FALSE(state.has_value());
    EXPECT_TRUE(state.error().starts_with("cache error: ")) << state.error();
    std::ifstream in(dir / "cache.db", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // Comparing the whole content shows that the failed start neither replaced nor repaired the
    // file.
    EXPECT_EQ(content, std::string(4096, 'z'));
  }
}

TEST(OnSecondInstance, RestoresThenFocusesMain) {
  // Stands in for the shell and records the calls in order, so the test can tell
  // restore-then-focus from the reverse.
  struct FakeApp : shell::AppHandle {
    bool window = true;
    std::vector<std::string> calls;
    bool has_window(std::string_view label) const override { return window && label == "main"; }
    void unminimize(std::string_view label) override { calls.push_back("unminimize " + std::string(label)); }
    void set_focus(std::string_view label) override { calls.push_back("focus " + std::string(label)); }
    void emit(std::string_view, std::string_view) override { calls.push_back("emit"); }
  };
  FakeApp app;
  // The deep link among the arguments leaves no "emit" in the record: forwarding it is not this
  // function's work.
  on_second_instance(app, {"/bin/halvion-desk", "halviondesk://trace/abc"}, "/");
  EXPECT_EQ(app.calls, (std::vector<std::string>{"unminimize main", "focus main"}));
  FakeApp none;
  none.window = false;
  on_second_instance(none, {"/bin/halvion-desk"}, "/");
  EXPECT_TRUE(none.calls.empty());
}

TEST(Automation, OnlyWithTheTestsVariable) {
  {
    ScopedEnv e("HALVION_DESK_AUTOMATION", nullptr);
    EXPECT_FALSE(automation_requested());
  }
  // The value must be exactly "1"; an empty or otherwise affirmative value does not count.
  for (const char* v : {"0", "", "true", "yes"}) {
    ScopedEnv e("HALVION_DESK_AUTOMATION", v);
    EXPECT_FALSE(automation_requested()) << v;
  }
  ScopedEnv e("HALVION_DESK_AUTOMATION", "1");
  EXPECT_TRUE(automation_requested());
}

// The endpoint variables count only for a run under test automation.
TEST(AzureEndpoints, LoopbackOnlyUnderAutomation) {
  // The three variables stay set for both blocks below, so the automation switch is the one thing
  // that differs between them.
  ScopedEnv rm("HALVION_AZURE_RESOURCE_MANAGER_URL", "http://127.0.0.1:9/");
  ScopedEnv la("HALVION_AZURE_LOG_ANALYTICS_URL", "http://localhost:9");
  ScopedEnv kv("HALVION_AZURE_KEY_VAULT_URL", "http://127.0.0.1:10");
  // Builds the real providers and returns a copy of the settings, which stays valid after the
  // registry is gone.
  auto azure_settings = [] {
    auto registry = make_providers();
    auto azure = std::dynamic_pointer_cast<azure::AzureProvider>(registry.at(core::ProviderKind::Azure));
    return azure->settings();
  };
  {
    ScopedEnv e("HALVION_DESK_AUTOMATION", nullptr);
    auto s = azure_settings();
    EXPECT_EQ(s.resource_manager_endpoint, "https://management.azure.com");
    EXPECT_EQ(s.log_analytics_endpoint, "https://api.loganalytics.io");
    EXPECT_EQ(s.key_vault_loopback, std::nullopt);
  }
  {
    ScopedEnv e("HALVION_DESK_AUTOMATION", "1");
    auto s = azure_settings();
    // The trailing slash of the variable's value is gone from the stored endpoint.
    EXPECT_EQ(s.resource_manager_endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(s.log_analytics_endpoint, "http://localhost:9");
    // No variable is set for this service, so it keeps its public address even under automation.
    EXPECT_EQ(s.app_insights_endpoint, "https://api.applicationinsights.io");
    EXPECT_EQ(s.key_vault_loopback, std::optional<std::string>("http://127.0.0.1:10"));
    // The audience keeps naming the public service although the endpoint now points at the
    // loopback address.
    EXPECT_EQ(s.resource_manager_audience, "https://management.azure.com/");
  }
}

TEST(AzureEndpointsDeathTest, AnAddressOffTheMachineEndsTheStart) {
  // This style starts the test program afresh for the child and runs this test again there, so the
  // variables below are set in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv e("HALVION_DESK_AUTOMATION", "1");
  ScopedEnv rm("HALVION_AZURE_RESOURCE_MANAGER_URL", "https://management.azure.com");
  // make_providers ends the process with status 1 here, so it must run in the child. The expected
  // text is matched as a pattern against stderr.
  EXPECT_EXIT(make_providers(), ::testing::ExitedWithCode(1),
              "azure endpoints: HALVION_AZURE_RESOURCE_MANAGER_URL must be an http address on 127.0.0.1");
}

}  // namespace
}  // namespace halvion::desk
