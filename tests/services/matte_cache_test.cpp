#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "manual_time.h"
#include "run.h"
#include "services/json_document.h"
#include "services/matte_cache.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

using platform::Promise;
using testing::ManualTime;
using testing::start;
using testing::TempFolder;
using testing::writeText;

// A build the test releases; it writes the destination like the plugin does, or fails.
struct Builds {
  ManualTime time;
  platform::Scope scope{time};
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> calls;
  std::vector<Promise<void>> gates;
  bool fail = false;

  MatteCache::Build build() {
    return
        [this](std::filesystem::path source, std::filesystem::path destination) -> QCoro::Task<> {
          calls.emplace_back(source, destination);
          Promise<void> gate(scope);
          gates.push_back(gate);
          co_await gate.future();
          writeText(destination,
                    std::string("MOXMAT1\0", 8) + "matte of " + source.filename().string());
          if (fail) throw std::runtime_error("prepare_failed");
        };
  }
  void releaseAll() {
    for (auto& gate : std::exchange(gates, {})) gate.resolve();
    time.runPending();
  }
};

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MatteCache, KeysByContentAndSharesOneBuild) {
  TempFolder dir;
  Builds builds;
  const auto root = dir / "matte-cache" / "v1";
  MatteCache cache(builds.scope, root, builds.build());
  writeText(dir / "a" / "stand.mp4", "the same clip");
  writeText(dir / "b" / "stand.mp4", "the same clip");
  writeText(dir / "c" / "walk.mp4", "another clip");

  const auto key = MatteCache::keyOf(dir / "a" / "stand.mp4");
  ASSERT_EQ(key.size(), 35u);
  EXPECT_EQ(key.substr(32), "-p3");
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 32u);

  // Two requests for one content before the build ends: one build, one file for both.
  auto first = start(builds.scope, cache.ensure(dir / "a" / "stand.mp4"));
  auto second = start(builds.scope, cache.ensure(dir / "b" / "stand.mp4"));
  ASSERT_EQ(builds.calls.size(), 1u);
  EXPECT_EQ(builds.calls[0].second,
            root / ".staging" / (key + "." + std::to_string(::getpid()) + ".tmp"));
  builds.releaseAll();
  EXPECT_EQ(first.result(), root / (key + ".moxmat"));
  EXPECT_EQ(second.result(), root / (key + ".moxmat"));
  EXPECT_TRUE(namesIn(root / ".staging").empty());

  // Cached: no build at all.
  auto again = start(builds.scope, cache.ensure(dir / "b" / "stand.mp4"));
  builds.time.runPending();
  EXPECT_EQ(again.result(), root / (key + ".moxmat"));
  EXPECT_TRUE(cache.isCached(dir / "a" / "stand.mp4"));
  EXPECT_FALSE(cache.isCached(dir / "c" / "walk.mp4"));
  EXPECT_EQ(builds.calls.size(), 1u);
}

TEST(MatteCache, AFailedBuildLeavesNothingAndTheNextRequestTriesAgain) {
  TempFolder dir;
  Builds builds;
  const auto root = dir / "cache";
  MatteCache cache(builds.scope, root, builds.build());
  writeText(dir / "feed.mp4", "clip");
  builds.fail = true;
  auto failing = start(builds.scope, cache.ensure(dir / "feed.mp4"));
  auto sharing = start(builds.scope, cache.ensure(dir / "feed.mp4"));
  builds.releaseAll();
  EXPECT_THROW(failing.result(), std::runtime_error);
  EXPECT_THROW(sharing.result(), std::runtime_error);
  EXPECT_TRUE(namesIn(root / ".staging").empty());
  EXPECT_EQ(namesIn(root), std::vector<std::string>{".staging"});

  builds.fail = false;
  auto retry = start(builds.scope, cache.ensure(dir / "feed.mp4"));
  EXPECT_EQ(builds.calls.size(), 2u);
  builds.releaseAll();
  EXPECT_TRUE(std::filesystem::exists(retry.result()));
}

// A clip's key is read once while the file stays the same; a clip put in its place (a new version
// of the pet, installed by renaming) is read again, however quickly it came.
TEST(MatteCache, AClipReplacedInPlaceGetsItsOwnMatte) {
  TempFolder dir;
  Builds builds;
  MatteCache cache(builds.scope, dir / "cache", builds.build());
  writeText(dir / "feed.mp4", "clip one");
  auto first = start(builds.scope, cache.ensure(dir / "feed.mp4"));
  builds.releaseAll();
  writeText(dir / "new.mp4", "clip two");
  std::filesystem::rename(dir / "new.mp4", dir / "feed.mp4");
  auto second = start(builds.scope, cache.ensure(dir / "feed.mp4"));
  builds.releaseAll();
  EXPECT_EQ(builds.calls.size(), 2u);
  EXPECT_NE(first.result(), second.result());
  EXPECT_EQ(second.result().filename().string(), MatteCache::keyOf(dir / "feed.mp4") + ".moxmat");
}

// The window goes while a build runs (the app quits while a clip is being prepared): the
// plugin still finishes writing the temporary file, and nothing may be left behind for good.
TEST(MatteCache, ABuildCutShortByTheWindowLeavesNoTemporaryFile) {
  TempFolder dir;
  const auto root = dir / "cache";
  writeText(dir / "feed.mp4", "clip");
  {
    Builds builds;
    MatteCache cache(builds.scope, root, builds.build());
    auto pending = start(builds.scope, cache.ensure(dir / "feed.mp4"));
    ASSERT_EQ(builds.calls.size(), 1u);
    writeText(builds.calls[0].second, "half a matte");  // the plugin's worker at work
    builds.scope.close();
    builds.time.runPending();
  }
  // What a process that no longer runs left goes too; a running one's (pid 1) stays.
  writeText(root / ".staging" / "k.999999999.tmp", "left by a crash");
  writeText(root / ".staging" / "k.1.tmp", "being written");
  Builds builds;
  MatteCache cache(builds.scope, root, builds.build());
  EXPECT_EQ(namesIn(root / ".staging"), std::vector<std::string>{"k.1.tmp"});
}

// A cached file that is not a matte file (cut short by a crash before it reached the disk) is
// built again instead of being handed out for ever.
TEST(MatteCache, ACachedFileThatIsNotAMatteIsBuiltAgain) {
  TempFolder dir;
  Builds builds;
  const auto root = dir / "cache";
  MatteCache cache(builds.scope, root, builds.build());
  writeText(dir / "feed.mp4", "clip");
  writeText(cache.cachedFileOf(MatteCache::keyOf(dir / "feed.mp4")), "");
  auto again = start(builds.scope, cache.ensure(dir / "feed.mp4"));
  builds.time.runPending();
  EXPECT_EQ(builds.calls.size(), 1u);
}

// Something that is not a regular file in a cached file's place (here a FIFO nobody writes) is
// never opened for reading: asking whether the clip is cached must not wait for a writer.
TEST(MatteCache, ACachedPlaceThatIsNotARegularFileIsNotOpened) {
  TempFolder dir;
  Builds builds;
  const auto root = dir / "cache";
  MatteCache cache(builds.scope, root, builds.build());
  writeText(dir / "feed.mp4", "clip");
  const auto cached = cache.cachedFileOf(MatteCache::keyOf(dir / "feed.mp4"));
  std::filesystem::create_directories(cached.parent_path());
  ASSERT_EQ(::mkfifo(cached.c_str(), 0600), 0);
  // A writer end opens without blocking only while a reader waits on the FIFO; opening it also
  // lets such a reader go on, so the test cannot hang.
  std::atomic<bool> done = false, readerWaited = false;
  std::thread writer([&] {
    while (!done) {
      const int fd = ::open(cached.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        readerWaited = true;
        ::close(fd);
      }
      std::this_thread::yield();
    }
  });
  EXPECT_FALSE(cache.isCached(dir / "feed.mp4"));
  done = true;
  writer.join();
  EXPECT_FALSE(readerWaited);
}

TEST(MatteCache, AClipThatCannotBeReadIsAnError) {
  TempFolder dir;
  Builds builds;
  MatteCache cache(builds.scope, dir / "cache", builds.build());
  auto missing = start(builds.scope, cache.ensure(dir / "none.mp4"));
  builds.time.runPending();
  EXPECT_THROW(missing.result(), ReadError);
  EXPECT_TRUE(builds.calls.empty());
}

}  // namespace
}  // namespace moxie::services

namespace moxie::services {
namespace {

// A cache folder that cannot be written (a read-only data folder; here a file stands where a
// folder must go, which stops even root) must not leave the pet without clips.
TEST(MatteCache, AnUnwritableCacheBuildsIntoAPrivateFolderForTheRun) {
  TempFolder dir;
  Builds builds;
  writeText(dir / "blocked", "a file where the cache folder should be");
  writeText(dir / "stand.mp4", "clip");
  std::filesystem::path built;
  {
    MatteCache cache(builds.scope, dir / "blocked" / "cache", builds.build());
    auto made = start(builds.scope, cache.ensure(dir / "stand.mp4"));
    builds.releaseAll();
    built = made.result();
    EXPECT_TRUE(std::filesystem::exists(built));
    EXPECT_EQ(built.parent_path().filename().string().rfind("moxie-mattes-", 0), 0u) << built;
    EXPECT_TRUE(cache.isCached(dir / "stand.mp4"));
    auto again = start(builds.scope, cache.ensure(dir / "stand.mp4"));
    builds.time.runPending();
    EXPECT_EQ(again.result(), built);
    EXPECT_EQ(builds.calls.size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(built.parent_path())) << "the run's folder goes with it";
}

// A run's folder outlives a copy that was killed: the next start removes those whose process is
// gone, and leaves a running copy's alone.
TEST(MatteCache, RunFoldersLeftByEndedCopiesAreRemoved) {
  const auto temporary = std::filesystem::temp_directory_path();
  const auto left = temporary / "moxie-mattes-999999999-test";  // no process has this id
  const auto mine = temporary / ("moxie-mattes-" + std::to_string(::getpid()) + "-test");
  for (const auto& folder : {left, mine}) {
    std::filesystem::create_directories(folder);
    writeText(folder / "a.moxmat", "built");
  }
  TempFolder dir;
  Builds builds;
  { MatteCache cache(builds.scope, dir / "cache", builds.build()); }
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(mine / "a.moxmat"));
  std::filesystem::remove_all(mine);
}

// A cache made on an earlier run that can no longer be written (a read-only remount, a chmod) is
// found out before a build fails in it. Root writes anywhere, so this runs for other users only.
TEST(MatteCache, ACacheThatExistsButCannotBeWrittenStillBuilds) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  struct Case {
    const char* what;
    bool stagingExists;
    mode_t rootMode, stagingMode;
  };
  for (const Case& c : {Case{"root read-only, no staging yet", false, 0500, 0},
                        Case{"root and staging read-only", true, 0500, 0500},
                        Case{"staging read-only", true, 0700, 0500}}) {
    TempFolder dir;
    Builds builds;
    const auto root = dir / "cache";
    std::filesystem::create_directories(c.stagingExists ? root / ".staging" : root);
    writeText(dir / "stand.mp4", "clip");
    if (c.stagingExists) ::chmod((root / ".staging").c_str(), c.stagingMode);
    ::chmod(root.c_str(), c.rootMode);
    {
      MatteCache cache(builds.scope, root, builds.build());
      auto made = start(builds.scope, cache.ensure(dir / "stand.mp4"));
      builds.releaseAll();
      std::filesystem::path built;
      EXPECT_NO_THROW(built = made.result()) << c.what;
      EXPECT_TRUE(!built.empty() && std::filesystem::exists(built)) << c.what;
    }
    ::chmod(root.c_str(), 0700);
    if (c.stagingExists) ::chmod((root / ".staging").c_str(), 0700);
  }
}

}  // namespace
}  // namespace moxie::services
