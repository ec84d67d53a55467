/*
 * Checks how folders are chosen from environment variables and which command line argument counts
 * as a deep link. ScopedEnv changes a variable and puts it back when the scope ends, so cases do
 * not affect each other. The environment is shared by the process, so these tests must not run in
 * parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "halvion/shell/paths.hpp"

namespace halvion::shell {
namespace {

// Sets (or clears) one variable for the test's lifetime.
class ScopedEnv {
 public:
  // The old value is copied because the pointer from getenv may stop being valid after setenv. A
  // null value means the variable is removed, which differs from setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was absent before is removed again, not left empty.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDataDir, Table) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {"relative/dir", "/home/u", "/home/u/.local/share"},  // a relative XDG value is ignored
      {"", "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set for every row, so the machine's own values cannot leak in; they are
    // restored at the end of each pass.
    ScopedEnv a("XDG_DATA_HOME", c.xdg), b("HOME", c.home);
    auto dir = user_data_dir();
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << (c.xdg ? c.xdg : "-");
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), "unknown path");
    }
  }
}

TEST(AppDataDir, JoinsIdentifier) {
  // HOME is left alone, since an absolute XDG_DATA_HOME is used before it is read.
  ScopedEnv a("XDG_DATA_HOME", "/d");
  EXPECT_EQ(app_data_dir("dev.halviondesk.app")->string(), "/d/dev.halviondesk.app");
}

TEST(InstanceDir, RuntimeFolderElseDataFolder) {
  ScopedEnv a("XDG_DATA_HOME", "/d");
  {
    // /tmp stands in because the runtime folder must exist to be chosen.
    ScopedEnv r("XDG_RUNTIME_DIR", "/tmp");
    EXPECT_EQ(instance_dir("app.id")->string(), "/tmp/app.id");
  }
  {
    // An absolute path that does not exist falls back just like an unset variable in the next
    // block.
    ScopedEnv r("XDG_RUNTIME_DIR", "/no/such/runtime/dir");
    EXPECT_EQ(instance_dir("app.id")->string(), "/d/app.id/instance");
  }
  {
    ScopedEnv r("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(instance_dir("app.id")->string(), "/d/app.id/instance");
  }
}

TEST(DeepLinkFromArgs, Table) {
  const std::vector<std::string> schemes{"halviondesk"};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  // The link is returned as typed, so HalvionDesk keeps its capitals and %2F stays encoded. "not a
  // url" and the bare halviondesk fail to parse for want of a scheme, and halviondeskx fails
  // because the whole scheme is compared, not its start.
  const Case cases[] = {
      {{"/bin/app", "halviondesk://trace/0af7651916cd43dd8448eb211c80319c"},
       "halviondesk://trace/0af7651916cd43dd8448eb211c80319c"},
      {{"/bin/app", "halviondesk://resource?id=%2Fsubscriptions%2Fx"}, "halviondesk://resource?id=%2Fsubscriptions%2Fx"},
      {{"/bin/app", "HalvionDesk://trace/abc"}, "HalvionDesk://trace/abc"},  // schemes ignore case
      {{"/bin/app"}, std::nullopt},
      {{}, std::nullopt},
      {{"/bin/app", "https://example.com"}, std::nullopt},
      {{"/bin/app", "not a url"}, std::nullopt},
      {{"/bin/app", "halviondesk"}, std::nullopt},
      {{"/bin/app", "--flag", "halviondesk://trace/abc"}, std::nullopt},  // only the first argument counts
      {{"/bin/app", "halviondeskx://trace/abc"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = deep_link_from_args(c.args, schemes);
    // Rows with fewer than two arguments have no args[1] to print.
    EXPECT_EQ(got, c.link) << (c.args.size() > 1 ? c.args[1] : "<none>");
  }
}

}  // namespace
}  // namespace halvion::shell
