/*
 * Checks what the application's services return, log and leave on disk, using real temporary
 * folders, links, pipes and local sockets. The JSON document functions are tested directly, and
 * the store tests then fix how failures are treated: settings with unusable content move to a .bad
 * copy, while settings that could not be read stay where they are. Code that depends on
 * environment variables is given a lookup function, so those cases do not touch the real
 * environment. The single-instance tests build on one another: a lock is taken first, a server
 * needs that lock to listen, and a client then asks the server to open.
 */
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include "http_peer.h"
#include "log_capture.h"
#include "moxie/platform/time.h"
#include "services/api_base.h"
#include "services/app_data.h"
#include "services/autostart.h"
#include "services/first_run.h"
#include "services/json_document.h"
#include "services/log.h"
#include "services/pet_place_store.h"
#include "services/settings_store.h"
#include "services/single_instance.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

using testing::LogCapture;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

// An absent variable is a missing key and a variable set to nothing is an empty value; the cases
// use both, since both must lead on to the next variable.
struct AppDataCase {
  std::map<std::string, std::string> environment;
  std::string expected;  // empty: throws
};

// APPDATA comes first, then XDG_DATA_HOME, then HOME, which alone gets .local/share added. With
// APPDATA empty and XDG_DATA_HOME at /x, the result is under /x even though HOME is set.
TEST(AppDataRoot, FollowsTheEnvironmentInOrder) {
  const std::vector<AppDataCase> cases = {
      {{{"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/a/com.moxie/moxie"},
      {{{"APPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/com.moxie/moxie"},
      {{{"HOME", "/h"}}, "/h/.local/share/com.moxie/moxie"},
      {{{"APPDATA", ""}, {"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Returns nullopt for an absent name but an empty string for an empty one, so the code under
    // test has to handle the two itself.
    auto lookup = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    if (c.expected.empty()) {
      // The try block allows the message to be compared as well as the type. The text names
      // APPDATA even when none of the three variables is usable.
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

// Directory iteration has no defined order, so the names are sorted to make them comparable.
// Listing the whole folder is how the tests notice a temporary file left behind.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask keeps the read, write and execute bits and drops set-id and sticky bits, so a set-group
// bit inherited from a parent folder does not upset the comparison.
fs::perms permissionsOf(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

TEST(WriteJsonAtomic, WritesCompactJsonPrivatelyAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const auto file = dir / "deep" / "er" / "doc.json";
  // Members stay in the order given, b before a, and non-ASCII text is written as UTF-8, not as
  // escapes. Neither parent folder exists yet, so the call also has to create both.
  writeJsonAtomic(file, Json{{"b", 1}, {"a", {true, nullptr, "文"}}});
  EXPECT_EQ(readText(file), R"({"b":1,"a":[true,null,"文"]})");
  writeJsonAtomic(file, Json{{"x", 2}});
  EXPECT_EQ(readText(file), R"({"x":2})");
  EXPECT_EQ(namesIn(dir / "deep" / "er"), std::vector<std::string>{"doc.json"});
  // The sign-in token will live in these documents.
  EXPECT_EQ(permissionsOf(file), fs::perms::owner_read | fs::perms::owner_write);
  // Both new folders are checked: private access has to hold for every level created, not just the
  // innermost.
  EXPECT_EQ(permissionsOf(dir / "deep"), fs::perms::owner_all);
  EXPECT_EQ(permissionsOf(dir / "deep" / "er"), fs::perms::owner_all);
}

// The temporary name was once fixed: a link planted there made the write follow it.
TEST(WriteJsonAtomic, NeverWritesThroughALinkPlantedBesideTheDocument) {
  TempFolder dir;
  writeText(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "settings.json.tmp");
  // If the write went through the link, victim would hold the new JSON, and the rename would then
  // turn settings.json into a link. The next three checks rule out both.
  writeJsonAtomic(dir / "settings.json", Json{{"x", 1}});
  EXPECT_EQ(readText(dir / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(readText(dir / "settings.json"), R"({"x":1})");
}

// Two writers (two instances, two threads) once shared one temporary file and tore documents.
TEST(WriteJsonAtomic, ConcurrentWritersNeverTearADocument) {
  TempFolder dir;
  const auto file = dir / "stats.json";
  // The two documents differ in length and letter, so a mixture shows: a short write over a long
  // one, for example, would leave a tail of a's.
  const Json a{{"who", std::string(200'000, 'a')}};
  const Json b{{"who", std::string(100'000, 'b')}};
  std::atomic<bool> done = false;
  std::vector<std::string> seen;
  // The reader alone touches the list while it runs, so the list needs no lock; the flag is shared
  // between threads and is atomic for that reason.
  std::thread reader([&] {
    while (!done) {
      // The overload taking an error code does not throw on a file system error. An exception
      // leaving a thread function would end the whole test program.
      std::error_code error;
      if (fs::exists(file, error)) seen.push_back(readText(file));
    }
  });
  std::thread first([&] {
    for (int i = 0; i < 30; ++i) writeJsonAtomic(file, a);
  });
  std::thread second([&] {
    for (int i = 0; i < 30; ++i) writeJsonAtomic(file, b);
  });
  // The order matters: both writers finish before the flag is set, so reading covers all 60
  // writes, and the list is examined only after the reader has been joined.
  first.join();
  second.join();
  done = true;
  reader.join();
  // A reader may see either document, depending on timing, but it must be one of them in full.
  for (const auto& text : seen) EXPECT_TRUE(text == a.dump() || text == b.dump()) << text.size();
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"stats.json"});
}

TEST(WriteJsonAtomic, FailureThrowsAndKeepsThePreviousDocument) {
  TempFolder dir;
  // The target is a folder with content, so the final rename must fail.
  const auto target = dir / "doc.json";
  writeText(target / "inside", "keep");
  EXPECT_THROW(writeJsonAtomic(target, Json{{"x", 1}}), std::runtime_error);
  EXPECT_EQ(readText(target / "inside"), "keep");
  // The failed attempt must also clean up after itself: nothing but the target remains beside it.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"doc.json"});

  // A parent that is a file cannot be created.
  writeText(dir / "plain", "x");
  EXPECT_THROW(writeJsonAtomic(dir / "plain" / "doc.json", Json{{"x", 1}}), std::runtime_error);
}

// Hostile files where a document should be: each is refused quickly with a clear error, and
// nothing blocks, exhausts memory or overflows the stack.
TEST(ReadJsonDocument, RefusesWhatCannotBeADocument) {
  TempFolder dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  {
    std::ofstream huge(dir / "huge.json", std::ios::binary);
    // Seeking to the limit and writing one byte makes the file exactly one byte too large without
    // writing the 16 MiB before it.
    huge.seekp(kMaxDocumentBytes);
    huge.put('}');
  }
  // At 400,000 bytes this is far below the size limit, so the nesting limit is what refuses it.
  writeText(dir / "deep.json", std::string(200'000, '[') + std::string(200'000, ']'));
  fs::create_symlink(dir / "loop.json", dir / "loop.json");
  // A socket cannot even be opened (ENXIO), and is still no document.
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zero initialisation together with copying at most one byte less than the array keeps the path
  // terminated. The bind call creates the socket file, so no listening is needed.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (dir / "socket.json").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"fifo.json", "fifo.json is not a regular file"},
      {"zero.json", "zero.json is not a regular file"},
      {"socket.json", "socket.json is not a regular file"},
      {"huge.json", "huge.json is larger than 16 MiB"},
      {"deep.json", "nested more than 100 levels deep"},
  };
  // FormatError means the file was examined and cannot be a document. Another exception type would
  // leave the loop and fail the test, which keeps it apart from the ReadError below.
  for (const auto& c : cases) {
    try {
      readJsonDocument(dir / c.name);
      ADD_FAILURE() << c.name;
    } catch (const FormatError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // Could not be read at all: nothing is known about it.
  EXPECT_THROW(readJsonDocument(dir / "loop.json"), ReadError);
  // A missing file is an ordinary answer, not an error. A link to a path that does not exist
  // counts as missing too, unlike the link that loops.
  EXPECT_EQ(readJsonDocument(dir / "missing.json"), std::nullopt);
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  EXPECT_EQ(readJsonDocument(dir / "dangling.json"), std::nullopt);
  ::close(socket);
}

TEST(Quarantine, ReplacesAnOlderBadCopyAndLogs) {
  TempFolder dir;
  LogCapture logs;
  writeText(dir / "stats.json", "new garbage");
  writeText(dir / "stats.json.bad", "old garbage");
  // The caller picks the log category and the reason; the message uses the bare file name, not the
  // whole path. The older .bad copy is replaced, so one copy is kept at most.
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
  // The first line reports the unreadable document and the second the failed move, as there is no
  // file to rename.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("quarantine failed (", 0), 0u) << lines[1];
}

// The expected state is the fallback too: for the refused documents it is an empty LibraryState.
struct SettingsCase {
  const char* name;
  std::string text;
  domain::LibraryState expected;
  std::string quarantinedWith;  // empty: the document stays
};

// Loading is strict about types: schema 1.0 is refused because it is not an integer, though it
// equals 1. A current pet that is not in the list is appended, so "c" with ["b"] becomes b, c. An
// absent current pet counts as null, but an absent list is an error.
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
    // An older .bad copy is present in each case, so a quarantine has to overwrite it.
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
      // The copy holds the refused text unchanged, so its content can still be recovered.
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
  // Just a fragment is compared, because the rest of the message is the JSON parser's wording.
  EXPECT_NE(lines[0].find("parse error"), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::exists(dir / "settings.json.bad"));
}

// A transient read error once quarantined valid settings, and the next save lost the adopted pets.
// The document here is a link whose target turns into a loop for a while: open() then fails with
// ELOOP, as it would with EIO or EMFILE, whoever runs the test.
TEST(SettingsStore, AnIoErrorLeavesTheDocumentAndItsPetsAlone) {
  TempFolder dir;
  const std::string stored = R"({"schema":1,"currentPetId":"a","adoptedPetIds":["b","a"]})";
  writeText(dir / "data.json", stored);
  // The relative target is resolved from the link's own folder, so settings.json reads data.json
  // beside it.
  fs::create_symlink("data.json", dir / "settings.json");
  fs::rename(dir / "data.json", dir / "data.saved");
  // data.json now points to itself, and opening settings.json runs into that loop. The real
  // content waits in data.saved.
  fs::create_symlink("data.json", dir / "data.json");
  SettingsStore store(dir.path());
  LogCapture logs;
  // The caller still gets a usable empty state, but the document is not quarantined, since its
  // content may be fine.
  EXPECT_EQ(store.load(), domain::LibraryState());
  // Still unreadable when the user adopts a pet: the document is not replaced.
  EXPECT_THROW(store.save(domain::LibraryState("c", {"c"})), std::runtime_error);
  const auto lines = logs.on("moxie.settings");
  // The failed load and the refused save together log a single line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "settings.json unreadable (cannot open " + (dir / "settings.json").string() +
                          ": Too many levels of symbolic links); left as it is");
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));

  // Readable again: the earlier pets stay adopted, ahead of the new one.
  fs::remove(dir / "data.json");
  fs::rename(dir / "data.saved", dir / "data.json");
  // The stored list and the given one are joined: b and a, then c. The current pet is the one
  // being saved.
  store.save(domain::LibraryState("c", {"c"}));
  EXPECT_EQ(store.load(), domain::LibraryState("c", {"b", "a", "c"}));
  // Here a and c are dropped, so joining with the stored list is limited to recovery from a failed
  // read; otherwise a pet could not be removed.
  store.save(domain::LibraryState("b", {"b"}));
  EXPECT_EQ(store.load(), domain::LibraryState("b", {"b"}));  // read fine: saved as given
}

TEST(SettingsStore, MissingFileGivesEmptyStateAndCreatesNothing) {
  TempFolder dir;
  SettingsStore store(dir / "not-yet");
  // Loading must not create the folder; that is left to the first save.
  EXPECT_EQ(store.load(), domain::LibraryState());
  EXPECT_FALSE(fs::exists(dir / "not-yet"));
}

TEST(SettingsStore, SavesTheDiskFormWithoutThePreparingPet) {
  TempFolder dir;
  SettingsStore store(dir / "app");
  // The third argument is the pet still being prepared. It appears neither in the file nor in the
  // state loaded afterwards.
  store.save(domain::LibraryState("a", {"b", "a"}, "c"));
  EXPECT_EQ(readText(store.file()), R"({"schema":1,"currentPetId":"a","adoptedPetIds":["b","a"]})");
  EXPECT_EQ(namesIn(dir / "app"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(store.load(), domain::LibraryState("a", {"b", "a"}));
  // An empty state is written out with null and an empty list. The list cannot be left out,
  // because the loader treats its absence as an error.
  store.save(domain::LibraryState());
  EXPECT_EQ(readText(store.file()), R"({"schema":1,"currentPetId":null,"adoptedPetIds":[]})");
}

TEST(FirstRunMark, TakenOnceAndDeleted) {
  TempFolder dir;
  TempFolder data;
  EXPECT_FALSE(takeFirstRunMark(dir.path(), data.path()));
  writeText(dir / "first-run", "");
  // The first folder holds the mark and the second is the user's data folder. Taking the mark
  // deletes it, which is why the next call returns false.
  EXPECT_TRUE(takeFirstRunMark(dir.path(), data.path()));
  EXPECT_FALSE(fs::exists(dir / "first-run"));
  EXPECT_FALSE(takeFirstRunMark(dir.path(), data.path()));
  // As long as the mark can be deleted, nothing needs to be remembered in the data folder.
  EXPECT_TRUE(namesIn(data.path()).empty());
}

// In an install the user cannot write to, the mark can never be deleted; every start was a first
// run and the pet stayed hidden. Now each user takes that mark once.
TEST(FirstRunMark, AnUndeletableMarkCountsOncePerUser) {
  TempFolder dir;
  TempFolder alice;
  TempFolder bob;
  LogCapture logs;
  // A non-empty folder under that name cannot be removed.
  writeText(dir / "first-run" / "x", "");
  // With the mark still there, what was taken has to be remembered per data folder: alice's second
  // call is false, while bob's first is still true.
  EXPECT_TRUE(takeFirstRunMark(dir.path(), alice.path()));
  EXPECT_FALSE(takeFirstRunMark(dir.path(), alice.path()));
  EXPECT_TRUE(takeFirstRunMark(dir.path(), bob.path()));
  auto lines = logs.on("moxie.first_run");
  // One line each for alice's and bob's first call; alice's repeated call adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("could not delete the first-run mark: ", 0), 0u) << lines[0];
  // A new install leaves a new mark: a first run again.
  fs::last_write_time(dir / "first-run",
                      fs::last_write_time(dir / "first-run") + std::chrono::seconds(5));
  // The mark's modification time, moved by five seconds, is what makes it count as new. Setting it
  // explicitly keeps the test independent of the clock's resolution.
  EXPECT_TRUE(takeFirstRunMark(dir.path(), alice.path()));
  EXPECT_FALSE(takeFirstRunMark(dir.path(), alice.path()));
}

// Starting with the session: the stored choice, and the autostart entry that follows it.
TEST(Autostart, WantedOnlyForAStoredTrue) {
  TempFolder dir;
  // The arguments are the data folder, the program to start and the folder for the entry. Passing
  // the last one keeps the test away from the real session's autostart folder.
  Autostart autostart(dir / "data", "/opt/moxie/moxie", dir / "autostart");
  EXPECT_FALSE(autostart.wanted());  // no file
  // Only the JSON value true counts: the string "true" and the number 1 do not. A document that is
  // an array or not JSON at all means no, without an exception.
  for (const auto& [text, wanted] :
       std::vector<std::pair<std::string, bool>>{{R"({"enabled": true})", true},
                                                 {R"({"enabled": false})", false},
                                                 {R"({"enabled": "true"})", false},
                                                 {R"({"enabled": 1})", false},
                                                 {R"([true])", false},
                                                 {"{not json", false}}) {
    writeText(dir / "data" / "autostart.json", text);
    EXPECT_EQ(autostart.wanted(), wanted) << text;
  }
}

TEST(Autostart, ChoosingWritesAndRemovesTheEntryAndApplyFollowsAMovedProgram) {
  TempFolder dir;
  LogCapture logs;
  Autostart autostart(dir / "data", "/opt/moxie/moxie", dir / "autostart");
  autostart.choose(true);
  EXPECT_TRUE(autostart.wanted());
  // The newlines on both sides make this match a whole line, not part of a longer one.
  EXPECT_NE(readText(dir / "autostart" / "Moxie.desktop").find("\nExec=\"/opt/moxie/moxie\"\n"),
            std::string::npos);
  autostart.choose(false);
  EXPECT_FALSE(autostart.wanted());
  EXPECT_FALSE(fs::exists(dir / "autostart" / "Moxie.desktop"));
  autostart.choose(false);  // nothing to remove: no failure
  EXPECT_TRUE(logs.lines().empty());

  // Stored on, the program moved: applying registers the new path.
  writeText(dir / "data" / "autostart.json", R"({"enabled": true})");
  // A second object with another program path stands for the program after its move. It is never
  // told the choice, so apply has to read it from the data folder.
  Autostart moved(dir / "data", "/home/me/bin/moxie", dir / "autostart");
  moved.apply();
  EXPECT_NE(readText(dir / "autostart" / "Moxie.desktop").find("Exec=\"/home/me/bin/moxie\""),
            std::string::npos);

  // The choice cannot be saved: logged, and the entry still follows it.
  Autostart blocked(dir / "data" / "autostart.json", "/opt/moxie/moxie", dir / "other");
  // The data folder given here is the autostart.json file written above, so nothing can be stored
  // beneath it.
  blocked.choose(true);
  EXPECT_TRUE(fs::exists(dir / "other" / "Moxie.desktop"));
  const auto lines = logs.on("moxie.autostart");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("saving autostart.json failed: ", 0), 0u) << lines[0];
}

// Two layers of escaping apply. Quoting puts a backslash before a quote, dollar sign, backtick or
// backslash, and the entry's string format then doubles each backslash. A quote therefore gets two
// backslashes before it, and a single backslash becomes four. Among the refused paths, one with a
// newline would add a second Exec line, and a percent sign introduces a field code in that key.
TEST(Autostart, TheProgramPathIsQuotedAsTheEntryFormatAsks) {
  for (const auto& [path, exec] : std::vector<std::pair<std::string, std::string>>{
           {"/opt/my pets/moxie", R"(Exec="/opt/my pets/moxie")"},
           {R"(/opt/a"b$c`d/moxie)", R"(Exec="/opt/a\\"b\\$c\\`d/moxie")"},
           {R"(/opt/back\slash/moxie)", R"(Exec="/opt/back\\\\slash/moxie")"}}) {
    EXPECT_NE(autostartEntry(path).find("\n" + exec + "\n"), std::string::npos) << path;
  }
  // Paths no entry can be trusted to start.
  for (const std::string path :
       {"/opt/evil\nExec=rm -rf ~/moxie", "", "bin/moxie", "/opt/\xff/moxie", "/opt/100%/moxie"})
    EXPECT_THROW(autostartEntry(path), std::invalid_argument) << path;

  // Such a path is refused, logged, and no entry is written.
  TempFolder dir;
  LogCapture logs;
  Autostart autostart(dir / "data", "/opt/evil\nmoxie", dir / "autostart");
  // autostartEntry throws for such a path, but choose turns the failure into a log line, so the
  // caller sees no exception.
  autostart.choose(true);
  EXPECT_FALSE(fs::exists(dir / "autostart" / "Moxie.desktop"));
  const auto lines = logs.on("moxie.autostart");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("autostart on failed: ", 0), 0u) << lines[0];

  // Builds a lookup from a map. The inner function holds its own copy, since the map passed in is
  // gone when the call returns.
  const auto lookup = [](std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
      const auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // XDG_CONFIG_HOME wins over HOME and gets autostart appended directly; HOME gets .config in
  // between.
  EXPECT_EQ(autostartFolder(lookup({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})),
            fs::path("/x/autostart"));
  EXPECT_EQ(autostartFolder(lookup({{"HOME", "/h"}})), fs::path("/h/.config/autostart"));
  // Relative values are ignored.
  EXPECT_EQ(autostartFolder(lookup({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}})),
            fs::path("/h/.config/autostart"));
  // With no absolute folder to use, the result is an empty path, where appDataRoot throws.
  EXPECT_EQ(autostartFolder(lookup({{"HOME", "relative/home"}})), fs::path());
  EXPECT_EQ(autostartFolder(lookup({})), fs::path());
}

TEST(ApiBase, TheSettingUnlessTheEnvironmentNamesAnotherWithoutTrailingSlashes) {
  // Answers for one variable name only, so code that asked for any other would get the default and
  // fail the last check.
  const auto with = [](std::optional<std::string> value) {
    return apiBaseFrom([value](const char* name) -> std::optional<std::string> {
      return std::string(name) == "MOXIE_API_BASE" ? value : std::nullopt;
    });
  };
  EXPECT_EQ(defaultApiBase(), "http://127.0.0.1:8788");
  EXPECT_EQ(with(std::nullopt), "http://127.0.0.1:8788");
  // A value of nothing but white space counts as not set.
  EXPECT_EQ(with(" \t\n "), "http://127.0.0.1:8788");
  // The outer spaces have to go first: the slashes are not at the end of the text until the space
  // after them is removed. All three are then dropped.
  EXPECT_EQ(with("  https://api.example.test/v1/// "), "https://api.example.test/v1");
}

TEST(Log, OneLinePerMessageOnTheAreaCategory) {
  LogCapture logs;
  // A line feed and a carriage return with line feed each become one space, so a message with
  // several lines stays one log line.
  log::line(log::petWindow(), std::string("settings save failed: a\nb\r\nc"));
  EXPECT_EQ(logs.on("moxie.pet_window"), std::vector<std::string>{"settings save failed: a b c"});
}

}  // namespace
}  // namespace moxie::services

namespace moxie::services {
namespace {

TEST(InstanceLock, OneHolderPerDataFolderUntilItGoes) {
  testing::TempFolder dir;
  // A null result means that someone else holds the lock. Both attempts come from one process, so
  // the lock has to work between two holders there as well as between processes.
  auto first = InstanceLock::tryAcquire(dir / "data");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InstanceLock::tryAcquire(dir / "data"), nullptr);
  EXPECT_NE(InstanceLock::tryAcquire(dir / "other"), nullptr) << "another folder, another lock";
  // Destroying the holder releases the lock, and the next attempt succeeds without any file being
  // deleted.
  first.reset();
  EXPECT_NE(InstanceLock::tryAcquire(dir / "data"), nullptr);
  // The socket name is derived from the data folder, so copies with different folders do not reach
  // each other.
  EXPECT_NE(instanceSocketName(dir / "data"), instanceSocketName(dir / "other"));
}

// A data folder that cannot hold a lock file (here a file stands where it should be, which stops
// even root) still allows one copy only: the lock moves beside the socket.
TEST(InstanceLock, WhereTheDataFolderCannotHoldOneTheRuntimeFolderDoes) {
  testing::TempFolder dir;
  testing::writeText(dir / "data", "a file where the folder should be");
  auto first = InstanceLock::tryAcquire(dir / "data");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InstanceLock::tryAcquire(dir / "data"), nullptr) << "a second copy is kept out";
  first.reset();
  EXPECT_NE(InstanceLock::tryAcquire(dir / "data"), nullptr);
  // This lock file lies outside the temporary folder, which therefore does not remove it.
  std::filesystem::remove(instanceSocketName(dir / "data") + ".lock");
}

TEST(InstanceLock, AReadOnlyLockFileStillLocks) {
  // Permission bits do not stop root, so the read-only file would prove nothing there.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens anything";
  testing::TempFolder dir;
  createPrivateFolders(dir / "data");
  // The file is made beforehand and then set to mode 0400, so acquiring has to manage with a file
  // it may not open for writing.
  testing::writeText(dir / "data" / "instance.lock", "");
  ::chmod((dir / "data" / "instance.lock").c_str(), 0400);
  std::unique_ptr<InstanceLock> first;
  EXPECT_NO_THROW(first = InstanceLock::tryAcquire(dir / "data"));
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(InstanceLock::tryAcquire(dir / "data"), nullptr) << "a second copy is kept out";
}

// The running copy's answers: "ok" while it runs, "ending" while it quits (the one asking then
// waits for the lock instead of ending too); a copy without the lock never takes the socket; a
// client that says nothing is let go.
TEST(InstanceServer, AnswersWhileRunningAndLetsTheNextCopyInWhileEnding) {
  testing::TempFolder dir;
  auto scheduler = platform::makeQtScheduler();
  platform::Scope scope(*scheduler);
  const auto lock = InstanceLock::tryAcquire(dir / "data");
  ASSERT_NE(lock, nullptr);
  // The callback refers to both variables, so they are declared before the server and outlive it.
  bool quitting = false;
  int opened = 0;
  // The callback's result decides the reply: true is answered with "ok", false with "ending". It
  // counts openings only while the copy is running.
  InstanceServer server(dir / "data", lock.get(), [&] {
    if (quitting) return false;
    ++opened;
    return true;
  });
  ASSERT_TRUE(server.listening());
  // Without a lock the second server must not listen or disturb the first one's socket. The
  // request below still reaches the first server, which raises its count to 1.
  InstanceServer without(dir / "data", nullptr, [] { return true; });
  EXPECT_FALSE(without.listening());

  int asked = 0;
  // This function tells the asking side whether the running copy is gone. The comma expression
  // counts the call and returns false.
  const auto never = [&asked] { return ++asked, false; };
  EXPECT_TRUE(testing::run(scope, askRunningCopyToOpen(dir / "data", scope, never)));
  EXPECT_EQ(opened, 1) << "the socket was kept by its holder";
  quitting = true;
  int checks = 0;
  // False at the first check and true at the second, so the asking side has to wait and check
  // again before it goes on.
  const auto goneAtTheSecondCheck = [&checks] { return ++checks == 2; };
  // False means that no running copy took the request, so the asking copy can start. The count of
  // openings stays at 1, because a copy that is ending opens nothing.
  EXPECT_FALSE(
      testing::run(scope, askRunningCopyToOpen(dir / "data", scope, goneAtTheSecondCheck)));
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(opened, 1);

  // Connects but sends nothing, so the server has to end the connection by itself.
  QLocalSocket silent;
  silent.connectToServer(QString::fromStdString(instanceSocketName(dir / "data")));
  ASSERT_TRUE(silent.waitForConnected(5000));
  QElapsedTimer waited;
  waited.start();
  // The server lives on this thread, so its events have to be processed here for the connection to
  // be closed. The limit of 20 seconds turns a server that keeps waiting into a failed check
  // instead of a hang.
  while (silent.state() != QLocalSocket::UnconnectedState && waited.elapsed() < 20'000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  EXPECT_EQ(silent.state(), QLocalSocket::UnconnectedState);
  scope.close();
}

}  // namespace
}  // namespace moxie::services

namespace moxie::services {
namespace {

TEST(PetPlaceStore, KeepsThePlaceAndSetsAsideWhatIsNotOne) {
  testing::TempFolder dir;
  PetPlaceStore store(dir.path());
  // No file yet is not an error: there is simply no stored place.
  EXPECT_EQ(store.load(), std::nullopt);
  // The fraction in 12.5 has to survive saving and loading, and so does a display that does not
  // start at zero.
  const domain::PetPlace place{12.5, 700, domain::Rect::fromSize(1920, 0, 1280, 1024)};
  store.save(place);
  EXPECT_EQ(store.load(), place);
  // In turn: no display, text where a number belongs, a display with no width, and an array
  // instead of an object. Each is valid JSON, so it is the content that is refused.
  for (const char* bad : {R"({"left": 1, "top": 2})", R"({"left": "x", "top": 2,
       "display": [0, 0, 10, 10]})",
                          R"({"left": 1, "top": 2, "display": [0, 0, 0, 10]})", "[]"}) {
    SCOPED_TRACE(bad);
    testing::writeText(dir / "pet_place.json", bad);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(dir / "pet_place.json.bad"));
  }
}

}  // namespace
}  // namespace moxie::services
