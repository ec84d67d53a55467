// The data folder and cache.db the start-up hook prepares.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace halvion::app {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits alone, without the file type. A path that cannot be read gives 0,
// which matches neither of the modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Setup, CreatesTheFolderAndCacheForTheUserAlone) {
  testing::TempDir tmp;
  // The umask belongs to the whole process, so it is put back before the first assertion can end
  // the test. With 0002, a default file mode of 0666 would become 0664, not the 0600 expected
  // here.
  const auto old_umask = ::umask(0002);  // a permissive umask must not widen them
  // Neither "share" nor the last folder exists yet, so the setup has to create both levels.
  const fs::path dir = tmp.path() / "share" / "dev.halviondesk.app";
  auto state = setup_state(dir, [] {
    ProviderRegistry r;
    r[core::ProviderKind::Aws] = std::make_shared<testing::FakeProvider>(core::ProviderKind::Aws, testing::aws_capabilities());
    return r;
  });
  ::umask(old_umask);
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "cache.db"), 0600u);
  EXPECT_EQ((*state)->providers.size(), 1u);
  // The schema is there and empty; WAL is on, so reads have a connection of their own.
  testing::CacheFile file(dir / "cache.db");
  // Counts the tables and indexes by name, so one that is missing gives a number below 8.
  EXPECT_EQ(file.rows("SELECT count(*) FROM sqlite_master WHERE type IN ('table','index') AND name IN "
                      "('resources','resources_account','resources_fts','secret_stores','secrets','secrets_fts',"
                      "'audit','audit_at')"),
            "8");
  // Read through a connection of its own: the journal mode is stored in the file and holds for
  // later connections too.
  EXPECT_EQ(file.rows("PRAGMA journal_mode"), "wal");
  EXPECT_TRUE((*state)->cache.reads_apart());
}

TEST(Setup, KeepsAnExistingFolderAndItsRows) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  {
    // The inner block ends the first state before the second is made, as a restart would.
    auto first = setup_state(dir, [] { return ProviderRegistry{}; });
    ASSERT_TRUE(first);
    // The row goes in through a separate connection, and has to be there when the second setup
    // opens the same file.
    testing::CacheFile(dir / "cache.db").exec("INSERT INTO secret_stores VALUES ('/v/1','azure','n','e','a',NULL)");
  }
  auto again = setup_state(dir, [] { return ProviderRegistry{}; });
  ASSERT_TRUE(again);
  auto stores = (*again)->cache.list_stores();
  ASSERT_TRUE(stores) << stores.error().display();
  EXPECT_EQ(stores->size(), 1u);
}

TEST(Setup, AFileThatIsNoDatabaseFailsBeforeAnyProviderIsMade) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  // The folder is made by itself first, so that the bad file can be in place before setup_state
  // opens it.
  ASSERT_TRUE(prepare_data_dir(dir));
  { std::ofstream(dir / "cache.db") << std::string(4096, 'x'); }
  // Set by the factory, so the last check can tell that opening the cache failed before any
  // provider was built.
  bool made = false;
  auto r = setup_state(dir, [&] {
    made = true;
    return ProviderRegistry{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "cache");
  EXPECT_THAT(r.error().display(), ::testing::StartsWith("cache error: "));
  EXPECT_FALSE(made);
}

TEST(Setup, AFolderThatCannotBeMadeIsAnError) {
  testing::TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  // The parent is a regular file, so no folder can be created below it, whatever the user's
  // rights.
  auto r = prepare_data_dir(tmp.path() / "file" / "app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "other");
}

TEST(Setup, DataDirFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the pointers from getenv may become invalid when the variables are
  // changed below.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(default_data_dir().value_or("?"), fs::path("/x/data/dev.halviondesk.app"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_data_dir().value_or("?"), fs::path("/home/u/.local/share/dev.halviondesk.app"));
  ::unsetenv("HOME");
  // With neither variable set there is no folder to fall back to, and the answer is an error
  // rather than a relative path.
  ASSERT_FALSE(default_data_dir());
  EXPECT_EQ(default_data_dir().error().display(), "unknown path");
  // A variable that was not set to begin with needs no work, since both have been unset by now.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace halvion::app
