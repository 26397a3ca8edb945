/*
 * Runs the pet library, the pet file lookups and the pet size store against real files in a
 * TempFolder. writePet lays down a valid definition, and each scan test surrounds such pets with
 * entries that break one rule, so a pet's absence from the result points at that rule. Where
 * logging matters, a LogCapture is created before the call and its lines are compared in order,
 * which fixes the order in which folders are visited as well as the wording. The size store
 * follows the same pattern, falling back to large and leaving the bad document on disk.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "services/pet_library.h"
#include "services/pet_size_store.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

using domain::Pet;
using domain::PetSize;
using testing::LogCapture;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

// The id is separate from the folder name, so tests can give two folders the same id or sort
// folders differently from ids. Only the definition is written: the cover and the clips for the
// two actions do not exist until a test adds them.
void writePet(const fs::path& folder, const std::string& id, const std::string& origin,
              const std::string& name = "小可") {
  nlohmann::ordered_json pet = {{"schema", 1},
                                {"id", id},
                                {"name", name},
                                {"species", "dog"},
                                {"origin", origin},
                                {"cover", "cover.png"},
                                {"actions", {"stand", "walk"}},
                                {"voices", {{{"id", "warm"}, {"name", "暖"}}}}};
  writeText(folder / "pet.json", pet.dump());
}

// Joining id and name lets one comparison check the order, the selection and which of two pets
// with the same id was kept.
std::vector<std::string> idsAndNames(const std::vector<Pet>& pets) {
  std::vector<std::string> result;
  for (const auto& pet : pets) result.push_back(pet.id + "/" + pet.name);
  return result;
}

// Folders are visited in byte order of their names, the built-in root first. Under the user root
// that is bad, dir, four, one, three, two, x1, x2, which yields mine, bought and twice, in that
// order, after the two built-in pets.
TEST(PetLibrary, ScansBuiltinThenUserPetsWithTheRulesOfEachRoot) {
  TempFolder dir;
  const auto builtin = dir / "builtin";
  const auto user = dir / "user";
  writePet(builtin / "a", "lower", "builtin");
  writePet(builtin / "B", "upper", "builtin");  // sorts before "a"
  writePet(builtin / ".hidden", "hidden", "builtin");
  // An origin that does not fit the root is logged, unlike the hidden folder, the plain file and
  // the empty folder, which leave no line.
  writePet(builtin / "c", "stray", "custom");
  writeText(builtin / "notes.txt", "not a folder");
  std::filesystem::create_directories(builtin / "empty");  // no pet.json: silently skipped
  writePet(user / "one", "mine", "custom");
  // The user root takes both custom and paid pets; builtin is the origin it refuses, as "four"
  // shows.
  writePet(user / "two", "bought", "paid");
  writePet(user / "three", "upper", "custom", "冒充");  // same id as a built-in pet
  writePet(user / "four", "wrong", "builtin");
  // x1 is visited before x2, so "first" is kept and the later pet with the same id is dropped.
  writePet(user / "x1", "twice", "paid", "first");
  writePet(user / "x2", "twice", "paid", "second");
  writeText(user / "bad" / "pet.json", "{nope");
  std::filesystem::create_directories(user / "dir" / "pet.json");  // unreadable definition

  LogCapture logs;
  const auto pets = PetLibrary(builtin, user).scan();
  // "upper" keeps the name from the built-in root: had the user's copy won, the entry would end in
  // 冒充.
  EXPECT_EQ(idsAndNames(pets), (std::vector<std::string>{"upper/小可", "lower/小可", "mine/小可",
                                                         "bought/小可", "twice/first"}));
  EXPECT_EQ(pets[0].folder, builtin / "B");
  EXPECT_EQ(pets[0].origin, domain::PetOrigin::builtin);

  const auto lines = logs.on("moxie.library");
  // Asserted, not just expected, because the lines are indexed below. The four are c, bad, dir and
  // four; the two dropped duplicates, three and x2, log nothing.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "skipping " + (builtin / "c").string() + ": origin custom under the builtin root");
  // rfind with position 0 is a starts-with test. The rest of the line is the parser's own wording,
  // which the test leaves open.
  EXPECT_EQ(lines[1].rfind("skipping " + (user / "bad").string() + ": pet.json is not JSON: ", 0),
            0u);
  EXPECT_EQ(lines[2].rfind("skipping " + (user / "dir").string() + ": ", 0), 0u);
  EXPECT_EQ(lines[3],
            "skipping " + (user / "four").string() + ": origin builtin under the custom root");
}

TEST(PetLibrary, MissingRootIsSilentAndAnUnlistableRootIsLogged) {
  TempFolder dir;
  writeText(dir / "file-root", "x");
  LogCapture logs;
  // The first root does not exist and adds no line; the second exists but is a file, so listing it
  // fails and is reported. Neither case throws.
  EXPECT_TRUE(PetLibrary(dir / "nowhere", dir / "file-root").scan().empty());
  const auto lines = logs.on("moxie.library");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("cannot list " + (dir / "file-root").string() + ": ", 0), 0u);
}

TEST(PetLibrary, InvalidUtf8IsSkipped) {
  TempFolder dir;
  // The byte 0xff cannot occur in UTF-8. The definition is also short of most fields, but the
  // encoding is what gets reported.
  writeText(dir / "u" / "p" / "pet.json", "{\"name\": \"\xff\"}");
  LogCapture logs;
  EXPECT_TRUE(PetLibrary(dir / "b", dir / "u").scan().empty());
  EXPECT_EQ(logs.on("moxie.library"),
            std::vector<std::string>{"skipping " + (dir / "u" / "p").string() +
                                     ": pet.json is not valid UTF-8"});
}

// A pipe named pet.json once blocked the GUI thread for ever, and a link to /dev/zero or a huge
// file exhausted memory; each is now an invalid pet, skipped at once.
TEST(PetLibrary, HostileDefinitionsAreSkippedAtOnce) {
  TempFolder dir;
  const auto user = dir / "u";
  fs::create_directories(user / "fifo");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a scan that
  // did so would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((user / "fifo" / "pet.json").c_str(), 0600), 0);
  fs::create_directories(user / "zero");
  // The link is followed before the file type is judged: its target is a character device, whose
  // data has no end.
  fs::create_symlink("/dev/zero", user / "zero" / "pet.json");
  // One byte over the limit. Spaces alone are not JSON either, so the expected message shows that
  // size is judged before content.
  writeText(user / "huge" / "pet.json", std::string(kMaxPetDefinitionBytes + 1, ' '));
  // About 400 kB, well below the 1 MiB limit, so this definition passes the size check and is
  // stopped by the nesting limit.
  writeText(user / "deep" / "pet.json", R"({"schema": 1, "voices": )" + std::string(200'000, '[') +
                                            std::string(200'000, ']') + "}");
  // A valid pet among the bad ones shows that a skipped folder does not end the scan.
  writePet(user / "fine", "fine", "custom");
  LogCapture logs;
  EXPECT_EQ(idsAndNames(PetLibrary(dir / "b", user).scan()), std::vector<std::string>{"fine/小可"});
  EXPECT_EQ(logs.on("moxie.library"),
            (std::vector<std::string>{
                "skipping " + (user / "deep").string() +
                    ": pet.json is not JSON: nested more than 100 levels deep",
                "skipping " + (user / "fifo").string() + ": pet.json is not a regular file",
                "skipping " + (user / "huge").string() + ": pet.json is larger than 1 MiB",
                "skipping " + (user / "zero").string() + ": pet.json is not a regular file"}));
}

TEST(PetFiles, CompletenessAsksTheDiskEachTime) {
  TempFolder dir;
  writePet(dir / "p", "p", "custom");
  // The pet is read once and stays const; the answers below change only because the files do.
  const Pet pet = readPet(dir / "p");
  EXPECT_FALSE(isComplete(pet));
  // Clips come first, in the order of the definition's actions, and the cover last.
  EXPECT_EQ(missingFiles(pet), (std::vector<std::string>{"stand.mp4", "walk.mp4", "cover.png"}));
  // Empty files are enough: presence counts here, not content.
  writeText(dir / "p" / "stand.mp4", "");
  writeText(dir / "p" / "walk.mp4", "");
  writeText(dir / "p" / "cover.png", "");
  EXPECT_TRUE(isComplete(pet));
  std::filesystem::remove(dir / "p" / "walk.mp4");
  EXPECT_EQ(missingFiles(pet), std::vector<std::string>{"walk.mp4"});
}

TEST(PetFiles, VoiceLinesMatchLiterallyAndSort) {
  TempFolder dir;
  writePet(dir / "p", "p", "custom");
  const auto voice = dir / "p" / "voices" / "warm";
  for (const char* name : {"act_cute-2.wav", "act_cute-1.wav", "act_cute-2.WAV", "act_cute-x.wav",
                           "act_cute-3.wav.bak", "act_cute-.wav", "act_cute-10.wav", "feed-1.wav",
                           "a.b-1.wav", "axb-1.wav", "Act_cute-4.wav"})
    writeText(voice / name, "RIFF");
  std::filesystem::create_directories(voice / "act_cute-5.wav");  // a folder, not a recording
  writeText(voice / "deeper" / "act_cute-6.wav", "RIFF");
  const Pet pet = readPet(dir / "p");

  const auto names = [](const std::vector<fs::path>& files) {
    std::vector<std::string> result;
    for (const auto& file : files) result.push_back(file.filename().string());
    return result;
  };
  // Names sort as text, not by number: "10" comes before "2" because '1' is less than '2'.
  EXPECT_EQ(names(voiceLines(pet, "warm", "act_cute")),
            (std::vector<std::string>{"act_cute-1.wav", "act_cute-10.wav", "act_cute-2.wav"}));
  // As a regular expression "a.b" would also match axb-1.wav; here the dot stands for itself.
  EXPECT_EQ(names(voiceLines(pet, "warm", "a.b")), std::vector<std::string>{"a.b-1.wav"});
  // A voice without a folder and an empty action key both give an empty list, not an error.
  EXPECT_TRUE(voiceLines(pet, "none", "feed").empty());
  EXPECT_TRUE(voiceLines(pet, "warm", "").empty());
}

TEST(PetFiles, VoiceLineNamesMatchTheActionKeyLiterally) {
  // Several keys are valid regular expressions, paired with a file the pattern would accept and
  // the literal text does not: "a+" would match aa-7.wav, yet only a+-7.wav counts.
  const struct {
    std::string key;
    std::string file;
    bool matches;
  } cases[] = {
      {"act_cute", "act_cute-1.wav", true},
      {"act_cute", "act_cute-2.WAV", false},      // the extension is case-sensitive
      {"act_cute", "act_cute-x.wav", false},      // digits required
      {"act_cute", "act_cute-3.wav.bak", false},  // exact extension
      {"act_cute", "ACT_CUTE-1.wav", false},
      {"act_cute", "act_cute-1.wav ", false},
      {"act_cute", "xact_cute-1.wav", false},
      {"act_cute", "act_cute--1.wav", false},
      {"act_cute", "act_cute-1-2.wav", false},
      {"act_cute", "act_cute-١.wav", false},  // only ASCII digits
      {"a.b", "a.b-1.wav", true},
      {"a.b", "axb-1.wav", false},
      {"a+", "a+-7.wav", true},
      {"a+", "aa-7.wav", false},
      {"(x|y)", "(x|y)-1.wav", true},
      {"(x|y)", "x-1.wav", false},
      {"[ab]*", "[ab]*-1.wav", true},
      {"[ab]*", "ab-1.wav", false},
      {".*", "anything-1.wav", false},
      {"^\\d$", "^\\d$-1.wav", true},
  };
  for (const auto& c : cases) {
    // A new folder per case holds a single recording, so the result is either one line or none.
    TempFolder dir;
    writePet(dir / "p", "p", "custom");
    writeText(dir / "p" / "voices" / "warm" / c.file, "RIFF");
    const auto lines = voiceLines(readPet(dir / "p"), "warm", c.key);
    EXPECT_EQ(lines.size(), c.matches ? 1u : 0u) << c.key << " " << c.file;
  }
}

TEST(PetSizeStore, LoadsSavesAndFallsBackToLarge) {
  struct Case {
    std::string text;
    PetSize expected;
    std::string logged;  // empty: nothing
  };
  // Unknown extra members are tolerated. An unknown name, a number and a document that is not an
  // object all end in the same message and in large.
  const std::vector<Case> cases = {
      {R"({"size":"small"})", PetSize::small, ""},
      {R"({"size":"medium","extra":1})", PetSize::medium, ""},
      {R"({"size":"huge"})", PetSize::large, "pet_size.json unreadable (bad size); using large"},
      {R"({"size":3})", PetSize::large, "pet_size.json unreadable (bad size); using large"},
      {R"(["small"])", PetSize::large, "pet_size.json unreadable (bad size); using large"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    LogCapture logs;
    writeText(dir / "pet_size.json", c.text);
    EXPECT_EQ(PetSizeStore(dir.path()).load(), c.expected) << c.text;
    EXPECT_EQ(logs.on("moxie.settings"),
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    EXPECT_EQ(readText(dir / "pet_size.json"), c.text);  // left in place
  }

  TempFolder dir;
  // The app folder does not exist yet: load answers large, and save has to create the folder.
  PetSizeStore store(dir / "app");
  EXPECT_EQ(store.load(), PetSize::large);
  store.save(PetSize::medium);
  EXPECT_EQ(readText(dir / "app" / "pet_size.json"), R"({"size":"medium"})");
  EXPECT_EQ(store.load(), PetSize::medium);

  LogCapture logs;
  writeText(dir / "blocked", "file");
  // The store's folder is a plain file, so saving must fail. The failure is logged and does not
  // reach the caller as an exception.
  PetSizeStore(dir / "blocked").save(PetSize::small);
  const auto lines = logs.on("moxie.settings");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("saving pet_size.json failed: ", 0), 0u);
}

}  // namespace
}  // namespace moxie::services
