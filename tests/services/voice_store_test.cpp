// voice.json: the chosen voice per pet.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "services/voice_store.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

using testing::LogCapture;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

// Each row starts from a fresh folder and pins three things: the choices read, what is logged, and
// that the file itself is unchanged. Entries whose value is not text are dropped one by one
// without a log line, so in the third row only "cat" survives. A document that is not an object
// yields no choices and exactly one log line.
TEST(VoiceStore, ReadsTheTextEntries) {
  const struct {
    const char* text;  // nullptr: no file
    VoiceChoices choices;
    const char* logged;  // nullptr: nothing; "*": the decoder's message
  } cases[] = {
      {nullptr, {}, nullptr},
      {R"({"cat":"warm","dog":"off"})", {{"cat", "warm"}, {"dog", "off"}}, nullptr},
      {R"({"cat":"warm","dog":5,"girl":null,"boy":["x"]})", {{"cat", "warm"}}, nullptr},
      {R"({})", {}, nullptr},
      {R"(["cat","warm"])", {}, "voice.json unreadable (not an object); starting over"},
      {R"("warm")", {}, "voice.json unreadable (not an object); starting over"},
      {R"({"cat":)", {}, "*"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    if (c.text) writeText(dir / "voice.json", c.text);
    LogCapture logs;
    VoiceStore store(dir.path());
    const std::string scenario = c.text ? c.text : "no file";
    EXPECT_EQ(store.all(), c.choices) << scenario;
    const auto lines = logs.on("moxie.voice");
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << scenario;
    } else {
      // Stops the test here on a mismatch, because lines[0] is read next and would be out of range
      // on an empty list.
      ASSERT_EQ(lines.size(), 1u) << scenario;
      // The parser's own wording is not pinned: only the store's text around it and the words
      // "parse error" are checked.
      if (std::string(c.logged) == "*") {
        EXPECT_TRUE(lines[0].starts_with("voice.json unreadable (")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("); starting over")) << lines[0];
        EXPECT_NE(lines[0].find("parse error"), std::string::npos) << lines[0];
      } else {
        EXPECT_EQ(lines[0], c.logged);
      }
    }
    if (c.text) EXPECT_EQ(readText(dir / "voice.json"), c.text);  // left in place
  }
}

TEST(VoiceStore, ChoosesAndReplacesWithASaveEachTime) {
  TempFolder dir;
  VoiceStore store(dir / "app");
  EXPECT_EQ(store.choice("cat"), std::nullopt);
  // Constructing the store and asking for a choice leave the folder uncreated; the first save
  // creates it.
  EXPECT_FALSE(std::filesystem::exists(dir / "app"));
  store.choose("cat", "warm");
  store.choose("dog", std::string(kVoiceOff));
  EXPECT_EQ(store.choice("cat"), "warm");
  EXPECT_EQ(store.choice("dog"), "off");
  EXPECT_EQ(readText(store.file()), R"({"cat":"warm","dog":"off"})");
  // Replacing does not merge: "cat" and "dog" are gone from memory and from the file.
  store.replaceAll({{"girl", "soft"}});
  EXPECT_EQ(store.choice("cat"), std::nullopt);
  EXPECT_EQ(readText(store.file()), R"({"girl":"soft"})");
  EXPECT_EQ(VoiceStore(dir / "app").all(), (VoiceChoices{{"girl", "soft"}}));
  std::vector<std::string> names;
  // The folder must hold nothing but voice.json, so a save that left a temporary file behind would
  // fail here.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "app"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"voice.json"});
}

TEST(VoiceStore, AFailedSaveThrowsAndKeepsTheChoiceInMemory) {
  TempFolder dir;
  writeText(dir / "file", "");
  // "file" is a regular file, so no folder can be created beneath it and the save must fail.
  VoiceStore store(dir / "file" / "app");
  EXPECT_THROW(store.choose("cat", "warm"), std::runtime_error);
  EXPECT_EQ(store.choice("cat"), "warm");
}

// An unusable voice.json was overwritten by the next choice; it now stays beside it.
TEST(VoiceStore, AnUnusableDocumentIsKeptAsideWhenReplaced) {
  TempFolder dir;
  const std::string text = R"(["cat","warm"])";
  writeText(dir / "voice.json", text);
  VoiceStore store(dir.path());
  // Installed after the store has loaded, so the "unreadable" line logged during loading is not
  // among the lines compared below.
  LogCapture logs;
  store.choose("cat", "warm");
  EXPECT_EQ(readText(dir / "voice.json.bad"), text);
  EXPECT_EQ(readText(dir / "voice.json"), R"({"cat":"warm"})");
  EXPECT_EQ(logs.on("moxie.voice"), std::vector<std::string>{"voice.json kept as voice.json.bad"});
  // A second save must not replace the kept copy with the good document written by the first.
  store.choose("cat", "off");
  EXPECT_EQ(readText(dir / "voice.json.bad"), text);
}

// A transient read error at start once cost every pet its voice with the next choice.
TEST(VoiceStore, AnIoErrorNeverLosesTheStoredChoices) {
  TempFolder dir;
  writeText(dir / "target.saved", R"({"cat":"warm","dog":"soft"})");
  std::filesystem::create_symlink("target", dir / "voice.json");
  // The link points at itself, so voice.json exists but cannot be opened, while the real content
  // waits in target.saved.
  std::filesystem::create_symlink("target", dir / "target");  // open fails with ELOOP
  LogCapture logs;
  VoiceStore store(dir.path());
  EXPECT_TRUE(store.all().empty());
  EXPECT_EQ(logs.on("moxie.voice"),
            std::vector<std::string>{"voice.json unreadable (cannot open " +
                                     (dir / "voice.json").string() +
                                     ": Too many levels of symbolic links); starting over"});
  // The save is refused while the stored choices cannot be read, yet "off" for "dog" stays in
  // memory and counts in the merge below.
  EXPECT_THROW(store.choose("dog", "off"), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "voice.json"));

  std::filesystem::remove(dir / "target");
  // voice.json now leads to a readable file, so the next choice can merge: the stored "soft" for
  // "dog" yields to "off", "cat" comes back from the file, and "girl" is added.
  std::filesystem::rename(dir / "target.saved", dir / "target");
  store.choose("girl", "bright");
  // What the user chose since wins; the rest comes back.
  const VoiceChoices expected{{"cat", "warm"}, {"dog", "off"}, {"girl", "bright"}};
  EXPECT_EQ(store.all(), expected);
  EXPECT_EQ(VoiceStore(dir.path()).all(), expected);
}

}  // namespace
}  // namespace moxie::services
