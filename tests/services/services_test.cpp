#include <gtest/gtest.h>

#include "log_capture.h"
#include "services/app_data.h"
#include "services/first_run.h"
#include "services/json_document.h"
#include "services/log.h"
#include "services/settings_store.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

using testing::LogCapture;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

struct AppDataCase {
  std::map<std::string, std::string> environment;
  std::string expected;  // empty: throws
};

TEST(AppDataRoot, FollowsTheEnvironmentInOrder) {
  const std::vector<AppDataCase> cases = {
      {{{"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/a/com.moxie/moxie"},
      {{{"APPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/com.moxie/moxie"},
      {{{"HOME", "/h"}}, "/h/.local/share/com.moxie/moxie"},
      {{{"APPDATA", ""}, {"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto lookup = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    if (c.expected.empty()) {
      try {
        appDataRoot(lookup);
        ADD_FAILURE() << "no error";
      } catch (const StateError& error) {
        EXPECT_STREQ(error.what(), "APPDATA is not set");
      }
    } else {
      EXPECT_EQ(appDataRoot(lookup), fs::path(c.expected));
    }
  }
}

TEST(AppDataRoot, PetRootsAndCache) {
  EXPECT_EQ(customPetsRoot("/d"), fs::path("/d/pets"));
  EXPECT_EQ(matteCacheRoot("/d"), fs::path("/d/matte-cache/v1"));
  EXPECT_EQ(builtinPetsRoot("/opt/moxie"), fs::path("/opt/moxie/data/app/assets/pets"));
}

TEST(WriteJsonAtomic, WritesCompactJsonAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const auto file = dir / "deep" / "er" / "doc.json";
  writeJsonAtomic(file, Json{{"b", 1}, {"a", {true, nullptr, "文"}}});
  EXPECT_EQ(readText(file), R"({"b":1,"a":[true,null,"文"]})");
  writeJsonAtomic(file, Json{{"x", 2}});
  EXPECT_EQ(readText(file), R"({"x":2})");
  EXPECT_FALSE(fs::exists(dir / "deep" / "er" / "doc.json.tmp"));
}

TEST(WriteJsonAtomic, FailureThrowsAndKeepsThePreviousDocument) {
  TempFolder dir;
  // The target is a folder with content, so the final rename must fail.
  const auto target = dir / "doc.json";
  writeText(target / "inside", "keep");
  EXPECT_THROW(writeJsonAtomic(target, Json{{"x", 1}}), std::runtime_error);
  EXPECT_EQ(readText(target / "inside"), "keep");
  EXPECT_FALSE(fs::exists(dir / "doc.json.tmp"));

  // A parent that is a file cannot be created.
  writeText(dir / "plain", "x");
  EXPECT_THROW(writeJsonAtomic(dir / "plain" / "doc.json", Json{{"x", 1}}), std::runtime_error);
}

TEST(Quarantine, ReplacesAnOlderBadCopyAndLogs) {
  TempFolder dir;
  LogCapture logs;
  writeText(dir / "stats.json", "new garbage");
  writeText(dir / "stats.json.bad", "old garbage");
  quarantine(dir / "stats.json", log::stats(), "boom");
  EXPECT_FALSE(fs::exists(dir / "stats.json"));
  EXPECT_EQ(readText(dir / "stats.json.bad"), "new garbage");
  EXPECT_EQ(logs.on("moxie.stats"),
            std::vector<std::string>{"stats.json unreadable (boom); quarantined as .bad"});
}

TEST(Quarantine, FailureIsLoggedNotThrown) {
  TempFolder dir;
  LogCapture logs;
  quarantine(dir / "gone.json", log::device(), "boom");
  auto lines = logs.on("moxie.device");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("quarantine failed (", 0), 0u) << lines[1];
}

struct SettingsCase {
  const char* name;
  std::string text;
  domain::LibraryState expected;
  std::string quarantinedWith;  // empty: the document stays
};

TEST(SettingsStore, LoadsOrQuarantines) {
  using domain::LibraryState;
  const std::vector<SettingsCase> cases = {
      {"valid", R"({"schema":1,"currentPetId":"a","adoptedPetIds":["b","a"]})",
       LibraryState("a", {"b", "a"}), ""},
      {"current appended", R"({"schema":1,"currentPetId":"c","adoptedPetIds":["b"]})",
       LibraryState("c", {"b", "c"}), ""},
      {"null current", R"({"schema":1,"currentPetId":null,"adoptedPetIds":[]})", LibraryState(),
       ""},
      {"absent current", R"({"schema":1,"adoptedPetIds":["x"]})", LibraryState({}, {"x"}), ""},
      {"number in list", R"({"schema":1,"currentPetId":null,"adoptedPetIds":["a",3]})",
       LibraryState(), "bad adoptedPetIds"},
      {"absent list", R"({"schema":1,"currentPetId":null})", LibraryState(), "bad adoptedPetIds"},
      {"schema 2", R"({"schema":2,"currentPetId":null,"adoptedPetIds":[]})", LibraryState(),
       "bad schema"},
      {"schema 1.0", R"({"schema":1.0,"currentPetId":null,"adoptedPetIds":[]})", LibraryState(),
       "bad schema"},
      {"array", R"([1,2])", LibraryState(), "bad schema"},
      {"current number", R"({"schema":1,"currentPetId":7,"adoptedPetIds":[]})", LibraryState(),
       "bad currentPetId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    LogCapture logs;
    writeText(dir / "settings.json", c.text);
    writeText(dir / "settings.json.bad", "older");
    EXPECT_EQ(SettingsStore(dir.path()).load(), c.expected);
    if (c.quarantinedWith.empty()) {
      EXPECT_TRUE(logs.lines().empty());
      EXPECT_EQ(readText(dir / "settings.json"), c.text);
    } else {
      EXPECT_EQ(logs.on("moxie.settings"),
                std::vector<std::string>{"settings.json unreadable (" + c.quarantinedWith +
                                         "); quarantined as .bad"});
      EXPECT_FALSE(fs::exists(dir / "settings.json"));
      EXPECT_EQ(readText(dir / "settings.json.bad"), c.text);
    }
  }
}

TEST(SettingsStore, NotJsonIsQuarantinedWithTheDecoderMessage) {
  TempFolder dir;
  LogCapture logs;
  writeText(dir / "settings.json", "{oops");
  EXPECT_EQ(SettingsStore(dir.path()).load(), domain::LibraryState());
  auto lines = logs.on("moxie.settings");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("parse error"), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::exists(dir / "settings.json.bad"));
}

TEST(SettingsStore, MissingFileGivesEmptyStateAndCreatesNothing) {
  TempFolder dir;
  SettingsStore store(dir / "not-yet");
  EXPECT_EQ(store.load(), domain::LibraryState());
  EXPECT_FALSE(fs::exists(dir / "not-yet"));
}

TEST(SettingsStore, SavesTheDiskFormWithoutThePreparingPet) {
  TempFolder dir;
  SettingsStore store(dir / "app");
  store.save(domain::LibraryState("a", {"b", "a"}, "c"));
  EXPECT_EQ(readText(store.file()), R"({"schema":1,"currentPetId":"a","adoptedPetIds":["b","a"]})");
  EXPECT_FALSE(fs::exists(dir / "app" / "settings.json.tmp"));
  EXPECT_EQ(store.load(), domain::LibraryState("a", {"b", "a"}));
  store.save(domain::LibraryState());
  EXPECT_EQ(readText(store.file()), R"({"schema":1,"currentPetId":null,"adoptedPetIds":[]})");
}

TEST(FirstRunMark, TakenOnceAndDeleted) {
  TempFolder dir;
  EXPECT_FALSE(takeFirstRunMark(dir.path()));
  writeText(dir / "first-run", "");
  EXPECT_TRUE(takeFirstRunMark(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "first-run"));
  EXPECT_FALSE(takeFirstRunMark(dir.path()));
}

TEST(FirstRunMark, UndeletableMarkStillCountsAndIsLogged) {
  TempFolder dir;
  LogCapture logs;
  // A non-empty folder under that name cannot be removed.
  writeText(dir / "first-run" / "x", "");
  EXPECT_TRUE(takeFirstRunMark(dir.path()));
  auto lines = logs.on("moxie.first_run");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("could not delete the first-run mark: ", 0), 0u) << lines[0];
}

TEST(Log, OneLinePerMessageOnTheAreaCategory) {
  LogCapture logs;
  log::line(log::petWindow(), std::string("settings save failed: a\nb\r\nc"));
  EXPECT_EQ(logs.on("moxie.pet_window"), std::vector<std::string>{"settings save failed: a b c"});
}

}  // namespace
}  // namespace moxie::services
