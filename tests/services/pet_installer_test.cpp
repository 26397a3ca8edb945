// The pet installer against a file server on 127.0.0.1 that behaves and misbehaves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include <QCryptographicHash>

#include "http_peer.h"
#include "log_capture.h"
#include "moxie/platform/time.h"
#include "services/account_pets.h"
#include "services/catalog.h"
#include "services/pet_installer.h"
#include "services/pet_library.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

namespace fs = std::filesystem;
using testing::Peer;
using testing::run;
using testing::TempFolder;

std::string sha256(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::string petJson(const std::string& id, const std::string& version,
                    const std::string& origin = "paid") {
  return R"({"schema": 1, "id": ")" + id + R"(", "name": "雪团", "species": "other", "origin": ")" +
         origin + R"(",
      "blurb": ")" +
         version + R"(", "cover": "cover.png", "actions": ["stand"],
      "walkFacing": "right"})";
}

// Serves a pet's files and counts every fetch; each path can be told to misbehave.
struct FileServer {
  std::mutex lock;
  std::map<std::string, std::string> files;
  std::map<std::string, int> fetched;
  std::map<std::string, std::function<void(httplib::Response&)>> faults;
  Peer peer;  // last, so it stops its handlers before what they read is gone

  FileServer() {
    peer.server().Get(R"(/files/(.+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        const std::string path = req.matches[1];
                        std::function<void(httplib::Response&)> fault;
                        std::string body;
                        {
                          std::lock_guard guard(lock);
                          ++fetched[path];
                          if (auto it = faults.find(path); it != faults.end()) fault = it->second;
                          body = files[path];
                        }
                        if (fault) return fault(res);
                        res.set_content(body, "application/octet-stream");
                      });
  }
  domain::CustomAssets assets(const std::string& petId) {
    domain::CustomAssets delivery{.petId = petId};
    std::lock_guard guard(lock);
    for (const auto& [path, body] : files)
      delivery.files.push_back(
          {path, int64_t(body.size()), sha256(body), peer.base() + "/files/" + path});
    return delivery;
  }
  int count(const std::string& path) {
    std::lock_guard guard(lock);
    return fetched[path];
  }
};

struct Rig {
  FileServer server;
  TempFolder dir;
  std::unique_ptr<platform::Scheduler> scheduler = platform::makeQtScheduler();
  platform::Scope scope{*scheduler};
  QtDownloadTransport transport;
  std::function<void(const fs::path&, const fs::path&)> rename;
  std::function<bool(const fs::path&, const fs::path&)> exchange;
  PetInstaller installer{dir.path(), transport,
                         [this](const fs::path& from, const fs::path& to) {
                           if (rename) return rename(from, to);
                           fs::rename(from, to);
                         },
                         [this](const fs::path& a, const fs::path& b) {
                           if (exchange) return exchange(a, b);
                           return PetInstaller::exchangeFolders(a, b);
                         }};
  ~Rig() { scope.close(); }
  std::vector<std::pair<int, int>> progress;

  explicit Rig(AddressRule rule = AddressRule::anyHttp(),
               platform::Millis limit = std::chrono::milliseconds(1500))
      : transport(scope, rule, limit, std::chrono::seconds(5)) {
    version("一");
  }
  void version(const std::string& v) {
    server.files = {{"pet.json", petJson("paid-snow", v)},
                    {"cover.png", "cover-" + v},
                    {"stand.mp4", std::string(200'000, 'x') + v}};
  }
  bool install(std::function<bool()> wanted = [] { return true; }) {
    progress.clear();
    return run(scope, installer.install(
                          server.assets("paid-snow"), wanted, domain::PetOrigin::paid,
                          [this](int done, int total) { progress.emplace_back(done, total); }))
        .installed;
  }
  std::string installedBlurb() { return readPet(dir / "paid-snow").blurb; }
  std::vector<std::string> rootEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(PetInstaller, InstallsVerifiedFilesAndReusesThemNextTime) {
  Rig rig;
  ASSERT_TRUE(rig.install());
  EXPECT_EQ(rig.progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(rig.installedBlurb(), "一");
  EXPECT_EQ(rig.rootEntries(), (std::vector<std::string>{".downloading", "paid-snow"}));

  // A staging folder holding a correct copy installs without a download.
  fs::copy(rig.dir / "paid-snow", rig.dir / ".downloading" / "paid-snow");
  ASSERT_TRUE(rig.install());
  EXPECT_EQ(rig.progress.size(), 3u);
  for (const char* path : {"pet.json", "cover.png", "stand.mp4"})
    EXPECT_EQ(rig.server.count(path), 1);

  // A new version leaves one folder and nothing aside.
  rig.version("二");
  ASSERT_TRUE(rig.install());
  EXPECT_EQ(rig.installedBlurb(), "二");
  EXPECT_EQ(rig.rootEntries(), (std::vector<std::string>{".downloading", "paid-snow"}));
}

TEST(PetInstaller, HostileOrBrokenDeliveriesInstallNothing) {
  using Fault = std::function<void(httplib::Response&)>;
  const std::pair<const char*, Fault> faults[] = {
      {"404", [](httplib::Response& res) { res.status = 404; }},
      {"redirect", [](httplib::Response& res) { res.set_redirect("http://127.0.0.1:1/x"); }},
      {"other bytes",
       [](httplib::Response& res) { res.set_content(std::string(200'001, 'y'), "x"); }},
      {"far too long",
       [](httplib::Response& res) { res.set_content(std::string(4'000'000, 'z'), "x"); }},
      {"cut short",
       [](httplib::Response& res) {
         res.set_content_provider(200'001, "x", [](size_t offset, size_t, httplib::DataSink& sink) {
           if (offset > 0) return false;
           sink.write("short", 5);
           return true;
         });
       }},
      {"stalls mid-body",
       [](httplib::Response& res) {
         res.set_content_provider(200'001, "x", [](size_t offset, size_t, httplib::DataSink& sink) {
           if (offset == 0) {
             sink.write("slow", 4);
             return true;
           }
           std::this_thread::sleep_for(std::chrono::seconds(3));
           return false;
         });
       }},
      // Declares far more than the list says; refused at its head, before a byte is written.
      {"declares 287 MB",
       [](httplib::Response& res) {
         res.set_content_provider(
             287'000'000, "x", [](size_t offset, size_t, httplib::DataSink& sink) {
               const std::string piece(64 * 1024, 'z');
               return offset < 1'000'000 && sink.write(piece.data(), piece.size());
             });
       }},
  };
  for (const auto& [what, fault] : faults) {
    SCOPED_TRACE(what);
    Rig rig;
    rig.server.faults["stand.mp4"] = fault;
    testing::LogCapture log;
    EXPECT_FALSE(rig.install());
    EXPECT_FALSE(fs::exists(rig.dir / "paid-snow"));
    EXPECT_FALSE(fs::exists(rig.dir / ".downloading" / "paid-snow" / "stand.mp4"));
    // Whatever came of the failed file goes with it.
    EXPECT_FALSE(fs::exists(rig.dir / ".downloading" / "paid-snow" / "stand.mp4.part"));
    // The files that came are kept for the next attempt, which fetches only what is missing.
    EXPECT_EQ(rig.progress.size(), 2u);
    rig.server.faults.clear();
    ASSERT_TRUE(rig.install());
    EXPECT_EQ(rig.server.count("pet.json"), 1);
    const auto lines = log.on("moxie.install");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("stand.mp4: ") && line.ends_with("; next time");
    }));
  }
}

// A list claiming 287 MB for a file had the client write all of it into the staging folder and
// keep it there when the host broke off.
TEST(PetInstaller, AListClaimingMoreThanAPetHoldsFetchesNothing) {
  constexpr int64_t kFile = PetInstaller::kMaxFileBytes;
  const struct {
    const char* what;
    std::vector<int64_t> extra;  // more files the list claims, beside the three served
    int64_t standClaims;
    std::optional<domain::DeliveryRefusal> refused;
    const char* line;
  } cases[] = {
      {"a file at the ceiling",
       {},
       kFile,
       std::nullopt,
       "stand.mp4: size or sha256 does not match; next time"},
      {"a file past it",
       {},
       kFile + 1,
       domain::DeliveryRefusal::tooLarge,
       "paid-snow: stand.mp4 claims 67108865 bytes, over 67108864 a file; nothing fetched"},
      {"a host that lied",
       {},
       287'000'000,
       domain::DeliveryRefusal::tooLarge,
       "paid-snow: stand.mp4 claims 287000000 bytes, over 67108864 a file; nothing fetched"},
      // The line names the total, which comes below.
      {"files under it making a pet past its own",
       {kFile, kFile, kFile},
       kFile,
       domain::DeliveryRefusal::tooLarge,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto assets = rig.server.assets("paid-snow");
    for (size_t i = 0; i < c.extra.size(); ++i)
      assets.files.push_back({"voices/" + std::to_string(i) + ".wav", c.extra[i], sha256(""),
                              rig.server.peer.base() + "/files/x.wav"});
    int64_t total = 0;
    for (auto& file : assets.files) {
      if (file.path == "stand.mp4") file.bytes = c.standClaims;
      total += file.bytes;
    }
    const std::string line = c.line ? std::string(c.line)
                                    : "paid-snow: the files claim " + std::to_string(total) +
                                          " bytes, over 268435456 a pet; nothing fetched";
    testing::LogCapture log;
    const auto result = run(rig.scope, rig.installer.install(
                                           assets, [] { return true; }, domain::PetOrigin::paid));
    EXPECT_FALSE(result.installed);
    EXPECT_EQ(result.refused, c.refused);
    const auto lines = log.on("moxie.install");
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << lines.size();
    EXPECT_EQ(rig.server.count("stand.mp4"), c.refused ? 0 : 1);
    EXPECT_FALSE(fs::exists(rig.dir / ".downloading" / "paid-snow" / "stand.mp4.part"));
  }
}

// A host sending a byte now and then never tripped the limit between pieces, so a download took
// as long as the body was long, and every file of the pet after it did the same.
TEST(PetInstaller, AHostThatCrawlsIsCutOffAndTheRestWaitsForTheNextAttempt) {
  Rig rig;
  rig.server.files["cover.png"] = std::string(100'000, 'c');
  rig.server.faults["cover.png"] = [](httplib::Response& res) {
    // At most 200 bytes, a byte every 100 ms, well within the limit between pieces: the code
    // before the minimum rate got a short body after 20 s instead of hanging the test.
    res.set_content_provider(100'000, "x", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 200) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write("c", 1);
    });
  };
  testing::LogCapture log;
  EXPECT_FALSE(rig.install());
  const auto lines = log.on("moxie.install");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "cover.png: too slow; next time"), lines.end());
  EXPECT_FALSE(fs::exists(rig.dir / ".downloading" / "paid-snow" / "cover.png.part"));
  EXPECT_EQ(rig.server.count("pet.json"), 0);
  EXPECT_EQ(rig.server.count("stand.mp4"), 0);

  rig.server.faults.clear();
  ASSERT_TRUE(rig.install());
  EXPECT_EQ(rig.server.count("pet.json"), 1);
}

TEST(PetInstaller, LinksAndStaleFilesInStagingAreRemovedNeverFollowed) {
  Rig rig;
  TempFolder outside;
  testing::writeText(outside / "precious.txt", "mine");
  const auto staging = rig.dir / ".downloading" / "paid-snow";
  fs::create_directories(staging / "old");
  testing::writeText(staging / "old" / "stale.png", "stale");
  testing::writeText(staging / "leftover.mp4", "stale");
  fs::create_symlink(outside.path(), staging / "linked-folder");
  fs::create_symlink(outside / "precious.txt", staging / "cover.png");  // where a file will go
  fs::create_symlink(outside / "precious.txt", staging / "stand.mp4.part");
  fs::create_symlink("loop", staging / "loop");        // resolving it fails: it must go unresolved
  testing::writeText(staging / "Cover.png", "stale");  // not the delivered cover.png
  ASSERT_TRUE(rig.install());
  EXPECT_EQ(testing::readText(outside / "precious.txt"), "mine");
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  std::vector<std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(rig.dir / "paid-snow"))
    installed.push_back(fs::relative(entry.path(), rig.dir / "paid-snow").string());
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, (std::vector<std::string>{"cover.png", "pet.json", "stand.mp4"}));
  EXPECT_FALSE(fs::is_symlink(rig.dir / "paid-snow" / "cover.png"));
}

// A refusal with a body that never ends held the download, and every later one of the pet, for
// good; a folder of an older delivery where a file now goes failed every attempt.
TEST(PetInstaller, EndlessRefusalsAndStaleFoldersDoNotStopInstalls) {
  std::atomic<bool> over{false};  // outlives the server, whose writer may still be asking
  Rig rig;
  rig.server.faults["stand.mp4"] = [&over](httplib::Response& res) {
    res.status = 404;
    res.set_chunked_content_provider("text/plain", [&over](size_t, httplib::DataSink& sink) {
      if (over) return false;
      sink.write("no ", 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return true;
    });
  };
  testing::LogCapture log;
  EXPECT_FALSE(rig.install());
  over = true;
  const auto lines = log.on("moxie.install");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stand.mp4: HTTP 404; next time"), lines.end());

  rig.server.faults.clear();
  fs::create_directories(rig.dir / ".downloading" / "paid-snow" / "stand.mp4" / "old");
  ASSERT_TRUE(rig.install());
  EXPECT_TRUE(fs::is_regular_file(rig.dir / "paid-snow" / "stand.mp4"));
}

TEST(PetInstaller, AFailedSwitchKeepsTheOldVersionAndNotWantedStopsEverything) {
  Rig rig;
  ASSERT_TRUE(rig.install());
  rig.version("二");
  // The exchange fails: nothing moved.
  rig.exchange = [](const fs::path& a, const fs::path& b) -> bool {
    throw fs::filesystem_error("injected", a, b, std::make_error_code(std::errc::io_error));
  };
  EXPECT_FALSE(rig.install());
  EXPECT_EQ(rig.installedBlurb(), "一");
  // A file system that cannot exchange, and the second rename fails: the old version comes back.
  rig.exchange = [](const fs::path&, const fs::path&) { return false; };
  rig.rename = [](const fs::path& from, const fs::path& to) {
    if (from.parent_path().filename() == ".downloading")
      throw fs::filesystem_error("injected", from, to, std::make_error_code(std::errc::io_error));
    fs::rename(from, to);
  };
  EXPECT_FALSE(rig.install());
  EXPECT_EQ(rig.installedBlurb(), "一");
  EXPECT_FALSE(fs::exists(rig.dir / ".old-paid-snow"));
  rig.rename = {};
  rig.exchange = {};

  // A switch cut short between its renames left the old version aside only: the next attempt
  // brings it back before anything else, and installs.
  fs::rename(rig.dir / "paid-snow", rig.dir / ".old-paid-snow");
  ASSERT_TRUE(rig.install());
  EXPECT_EQ(rig.installedBlurb(), "二");
  EXPECT_EQ(rig.rootEntries(), (std::vector<std::string>{".downloading", "paid-snow"}));

  // Turning unwanted after the last file: nothing is switched in.
  rig.version("三");
  int asked = 0;
  EXPECT_FALSE(rig.install([&] { return ++asked <= 3; }));
  EXPECT_EQ(rig.installedBlurb(), "二");
  EXPECT_TRUE(PetInstaller::isComplete(rig.dir / ".downloading" / "paid-snow", "paid-snow",
                                       domain::PetOrigin::paid));
  EXPECT_FALSE(PetInstaller::isComplete(rig.dir / ".downloading" / "paid-snow", "paid-other",
                                        domain::PetOrigin::paid));
  EXPECT_FALSE(PetInstaller::isComplete(rig.dir / ".downloading" / "paid-snow", "paid-snow",
                                        domain::PetOrigin::custom));
  // A folder named like a clip plays nothing.
  fs::remove(rig.dir / ".downloading" / "paid-snow" / "stand.mp4");
  fs::create_directory(rig.dir / ".downloading" / "paid-snow" / "stand.mp4");
  EXPECT_FALSE(PetInstaller::isComplete(rig.dir / ".downloading" / "paid-snow", "paid-snow",
                                        domain::PetOrigin::paid));
}

// A transport that fails at once, before anything could be waited for.
class RefusingTransport final : public HttpTransport {
 public:
  int sends = 0;
  QCoro::Task<HttpReply> send(std::string, std::string, std::optional<std::string>,
                              std::map<std::string, std::string>) override {
    ++sends;
    throw TransportError("no network");
    co_return {};
  }
};

// A download that ended without waiting stayed registered as running: every later request for the
// character got its old answer without asking the server again.
TEST(CatalogDownloader, ADownloadThatEndsAtOnceDoesNotAnswerForTheNextOne) {
  TempFolder dir;
  auto scheduler = platform::makeQtScheduler();
  platform::Scope scope(*scheduler);
  RefusingTransport network;
  ApiClient api(network, "http://127.0.0.1:1", [] { return std::optional<std::string>(); });
  CharacterService characters(api);
  QtDownloadTransport files(scope, AddressRule::anyHttp(), std::chrono::seconds(5),
                            std::chrono::seconds(5));
  PetInstaller installer(dir.path(), files);
  CatalogDownloader downloads({.scope = scope, .characters = characters, .installer = installer});
  EXPECT_FALSE(run(scope, downloads.download("snow")).installed);
  EXPECT_FALSE(run(scope, downloads.download("snow")).installed);
  EXPECT_EQ(network.sends, 2);
  scope.close();
}

// The catalog's downloads and cards against the same file server, with the assets endpoint.
struct CatalogRig {
  Rig files;
  std::atomic<int> assetCalls{0};
  std::string deliveredId = "paid-snow";
  QtHttpTransport api{files.scope, std::chrono::seconds(5), std::chrono::seconds(5)};
  ApiClient client{api, files.server.peer.base(), [] { return std::optional<std::string>(); }};
  CharacterService characters{client};
  std::vector<std::tuple<std::string, int, int>> progress;
  std::vector<std::string> installed;
  CatalogDownloader downloads{
      {.scope = files.scope,
       .characters = characters,
       .installer = files.installer,
       .onProgress = [this](const std::string& code, int done,
                            int total) { progress.emplace_back(code, done, total); },
       .onInstalled = [this](const std::string& code) -> QCoro::Task<> {
         installed.push_back(code);
         co_return;
       }}};

  ~CatalogRig() { files.scope.close(); }
  explicit CatalogRig(AddressRule rule = AddressRule::anyHttp()) : files(rule) {
    files.server.peer.server().Get(
        "/api/moxie/characters/snow/assets",
        [this](const httplib::Request&, httplib::Response& res) {
          ++assetCalls;
          auto assets = files.server.assets(deliveredId);
          ApiJson list = ApiJson::array();
          for (const auto& f : assets.files)
            list.push_back(
                {{"path", f.path}, {"bytes", f.bytes}, {"sha256", f.sha256}, {"url", f.url}});
          res.set_content(
              ApiJson{{"code", 0}, {"data", {{"pet_id", assets.petId}, {"files", list}}}}.dump(),
              "application/json");
        });
  }
};

TEST(CatalogDownloader, TwoRequestsTogetherShareOneDownloadAndAForeignPetIsRefused) {
  CatalogRig rig;
  auto first = platform::toFuture(rig.files.scope, rig.downloads.download("snow"));
  auto second = platform::toFuture(rig.files.scope, rig.downloads.download("snow"));
  EXPECT_TRUE(run(rig.files.scope, rig.downloads.download("snow")).installed);
  while (!first.isSettled() || !second.isSettled())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(first.result().installed);
  EXPECT_TRUE(second.result().installed);
  EXPECT_EQ(rig.assetCalls, 1);
  EXPECT_EQ(rig.files.server.count("stand.mp4"), 1);
  EXPECT_EQ(rig.installed, std::vector<std::string>{"snow"});
  EXPECT_EQ(rig.progress.back(), std::make_tuple(std::string("snow"), 3, 3));

  // The server names another pet for the character: nothing is installed.
  rig.deliveredId = "paid-other";
  testing::LogCapture log;
  EXPECT_EQ(run(rig.files.scope, rig.downloads.download("snow")), domain::CharacterDownload{});
  EXPECT_FALSE(fs::exists(rig.files.dir / "paid-other"));
  EXPECT_EQ(log.on("moxie.catalog"),
            std::vector<std::string>{"snow: the server delivered paid-other"});
}

TEST(CatalogStore, CardsAreFetchedOnceAndAnEmptyOneAgain) {
  Rig rig;
  rig.server.files["card.jpg"] = "card";
  TempFolder data;
  CatalogStore store(data.path());
  domain::CatalogCharacter snow{
      .code = "snow", .name = "雪团", .cardUrl = rig.server.peer.base() + "/files/card.jpg"};
  run(rig.scope, store.cacheCard(snow, rig.transport));
  run(rig.scope, store.cacheCard(snow, rig.transport));
  EXPECT_EQ(rig.server.count("card.jpg"), 1);
  EXPECT_EQ(testing::readText(store.cardFile("snow")), "card");
  testing::writeText(store.cardFile("snow"), "");
  run(rig.scope, store.cacheCard(snow, rig.transport));
  EXPECT_EQ(rig.server.count("card.jpg"), 2);
  EXPECT_EQ(testing::readText(store.cardFile("snow")), "card");

  rig.server.faults["missing.jpg"] = [](httplib::Response& res) { res.status = 404; };
  snow.code = "gone";
  snow.cardUrl = rig.server.peer.base() + "/files/missing.jpg";
  testing::LogCapture log;
  run(rig.scope, store.cacheCard(snow, rig.transport));
  EXPECT_EQ(log.on("moxie.catalog"),
            std::vector<std::string>{"card gone not cached (DownloadFailed(HTTP 404))"});
  snow.cardUrl.reset();
  run(rig.scope, store.cacheCard(snow, rig.transport));  // no card: nothing to do

  store.save({snow});
  EXPECT_EQ(store.load(), std::optional(std::vector<domain::CatalogCharacter>{snow}));
}

// Under an https API base the client still fetched pet files and card pictures from the plain
// http addresses the server handed out, where anyone on the way could read or replace them.
TEST(CatalogDownloader, UnderAnHttpsBasePlainHttpFilesAndCardsAreNotFetched) {
  CatalogRig rig(AddressRule::under("https://api.example.com"));
  testing::LogCapture log;
  EXPECT_EQ(
      run(rig.files.scope, rig.downloads.download("snow")),
      (domain::CharacterDownload{.installed = false, .notice = "下载地址不安全，已停止下载"}));
  // One file over https does not make the rest acceptable: the list is refused whole.
  auto mixed = rig.files.server.assets("paid-snow");
  mixed.files.front().url = "https://127.0.0.1:1/files/cover.png";
  const auto result =
      run(rig.files.scope, rig.files.installer.install(
                               mixed, [] { return true; }, domain::PetOrigin::paid));
  EXPECT_FALSE(result.installed);
  EXPECT_EQ(result.refused, domain::DeliveryRefusal::insecureAddress);
  TempFolder data;
  CatalogStore store(data.path());
  rig.files.server.files["card.jpg"] = "card";
  run(rig.files.scope,
      store.cacheCard({.code = "snow",
                       .name = "雪团",
                       .cardUrl = rig.files.server.peer.base() + "/files/card.jpg"},
                      rig.files.transport));
  for (const char* path : {"pet.json", "cover.png", "stand.mp4", "card.jpg"})
    EXPECT_EQ(rig.files.server.count(path), 0) << path;
  EXPECT_FALSE(fs::exists(rig.files.dir / ".downloading"));
  EXPECT_FALSE(fs::exists(store.cardFile("snow")));
  EXPECT_EQ(log.on("moxie.install"),
            (std::vector<std::string>{"paid-snow: cover.png is offered at an address that is not "
                                      "https under an https API base; nothing fetched",
                                      "paid-snow: pet.json is offered at an address that is not "
                                      "https under an https API base; nothing fetched"}));
  EXPECT_EQ(log.on("moxie.catalog"),
            std::vector<std::string>{
                "card snow not cached (DownloadFailed(not https under an https API base))"});

  // Under an http base (local use) the same addresses serve as before.
  CatalogRig local(AddressRule::under("http://127.0.0.1:8788"));
  EXPECT_TRUE(run(local.files.scope, local.downloads.download("snow")).installed);
}

// The account's pets against two file servers, one for a catalog character and one for a
// made-to-order pet, with the endpoints that list and describe them.
struct AccountRig {
  // First, so that it stops after the transports that keep connections to it open.
  FileServer customFiles;
  // Downloads get a generous limit: some tests hold a file on purpose.
  Rig files{AddressRule::anyHttp(), std::chrono::seconds(20)};
  std::atomic<int> catalogCalls{0}, characterAssetCalls{0}, deliveryCalls{0}, customAssetCalls{0};
  std::atomic<bool> signedIn{true};
  std::optional<std::string> wanted;
  std::vector<std::string> adopted, seen;
  bool catalogDown = false;
  // What the library heard, in order.
  std::vector<std::string> events;
  std::vector<std::string> progress;
  QtHttpTransport api{files.scope, std::chrono::seconds(5), std::chrono::seconds(5)};
  ApiClient client{api, files.server.peer.base(), [] { return std::optional<std::string>("t"); }};
  CharacterService characters{client};
  CatalogDownloader catalog{{.scope = files.scope,
                             .characters = characters,
                             .installer = files.installer,
                             .onInstalled = [this](const std::string& code) -> QCoro::Task<> {
                               events.push_back("installed paid-" + code);
                               co_return;
                             }}};
  AccountPets pets{{.scope = files.scope,
                    .api = client,
                    .characters = characters,
                    .catalog = catalog,
                    .installer = files.installer,
                    .signedIn = [this] { return signedIn.load(); },
                    .installed =
                        [this](const std::string& id) {
                          const auto origin = id.starts_with("paid-") ? domain::PetOrigin::paid
                                                                      : domain::PetOrigin::custom;
                          return PetInstaller::isComplete(files.dir / id, id, origin);
                        },
                    .adopted = [this] { return adopted; },
                    .wantedCurrent = [this] { return wanted; },
                    .seen = [this] { return seen; },
                    .onProgress =
                        [this](const std::string& petId, int done, int total, bool ended) {
                          progress.push_back(petId + " " + std::to_string(done) + "/" +
                                             std::to_string(total) + (ended ? " ended" : ""));
                        },
                    .onDelivered = [this](domain::CustomDelivery delivery) -> QCoro::Task<> {
                      events.push_back("installed " + delivery.petId);
                      co_return;
                    },
                    .settle = [this]() -> QCoro::Task<> {
                      events.push_back("settle");
                      co_return;
                    },
                    .announce = [this](std::vector<domain::CustomDelivery> ready) -> QCoro::Task<> {
                      for (const auto& pet : ready) events.push_back("announce " + pet.petId);
                      co_return;
                    }}};

  static void answer(httplib::Response& res, const ApiJson& data) {
    res.set_content(ApiJson{{"code", 0}, {"data", data}}.dump(), "application/json");
  }
  static ApiJson listOf(const domain::CustomAssets& assets) {
    ApiJson list = ApiJson::array();
    for (const auto& f : assets.files)
      list.push_back({{"path", f.path}, {"bytes", f.bytes}, {"sha256", f.sha256}, {"url", f.url}});
    return {{"pet_id", assets.petId}, {"files", list}};
  }

  AccountRig() {
    customFiles.files = {{"pet.json", petJson("custom-7-ab", "一", "custom")},
                         {"cover.png", "团子的封面"},
                         {"stand.mp4", std::string(100'000, 'y')}};
    auto& server = files.server.peer.server();
    server.Get("/api/moxie/characters", [this](const auto&, httplib::Response& res) {
      ++catalogCalls;
      if (catalogDown) return void(res.status = 502);
      answer(res, ApiJson::parse(R"([{"code": "snow", "name": "雪团", "species": "other"}])"));
    });
    server.Get("/api/moxie/characters/snow/assets", [this](const auto&, httplib::Response& res) {
      ++characterAssetCalls;
      answer(res, listOf(files.server.assets("paid-snow")));
    });
    server.Get("/api/moxie/custom/deliveries", [this](const auto&, httplib::Response& res) {
      ++deliveryCalls;
      answer(res, ApiJson::parse(R"([{"id": 7, "pet_id": "custom-7-ab", "name": "团子"}])"));
    });
    server.Get("/api/moxie/custom/requests/7/assets", [this](const auto&, httplib::Response& res) {
      ++customAssetCalls;
      answer(res, listOf(customFiles.assets("custom-7-ab")));
    });
  }
  ~AccountRig() { files.scope.close(); }

  void pass() { run(files.scope, pets.run()); }
  bool has(const std::string& id) { return fs::exists(files.dir / id / "pet.json"); }
  // Holds one file of the catalog character until released.
  std::atomic<bool> held{false}, release{false};
  void hold(const std::string& path) {
    const std::string body = files.server.files[path];
    files.server.faults[path] = [this, body](httplib::Response& res) {
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.set_content(body, "application/octet-stream");
    };
  }
  void waitUntilHeld() {
    while (!held) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
};

// A new computer: the account's companion (made to order here) comes first and is taken up as
// soon as it is in, the adopted catalog character after it; a pet the account has adopted is not
// announced as made.
TEST(AccountPets, TheCompanionComesFirstAndIsTakenUpAtOnce) {
  AccountRig rig;
  rig.wanted = "custom-7-ab";
  rig.adopted = {"paid-snow", "custom-7-ab"};
  rig.pass();
  EXPECT_EQ(rig.events, (std::vector<std::string>{"installed custom-7-ab", "settle",
                                                  "installed paid-snow", "settle"}));
  EXPECT_TRUE(rig.has("custom-7-ab") && rig.has("paid-snow"));
  EXPECT_EQ(rig.progress,
            (std::vector<std::string>{"custom-7-ab 0/0", "custom-7-ab 1/3", "custom-7-ab 2/3",
                                      "custom-7-ab 3/3", "custom-7-ab 0/0 ended"}));

  // Everything in: each later pass asks for the list of deliveries and nothing else.
  rig.events.clear();
  rig.wanted.reset();
  rig.pass();
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.deliveryCalls, 2);
  EXPECT_EQ(rig.catalogCalls, 1);
  EXPECT_EQ(rig.characterAssetCalls, 1);
  EXPECT_EQ(rig.customAssetCalls, 1);
  for (const char* path : {"pet.json", "cover.png", "stand.mp4"}) {
    EXPECT_EQ(rig.files.server.count(path), 1) << path;
    EXPECT_EQ(rig.customFiles.count(path), 1) << path;
  }
}

TEST(AccountPets, OnlyNoticesNeitherAdoptedNorSeenAreAnnouncedAndRequestsFoldIntoOneMorePass) {
  AccountRig rig;
  rig.seen = {"custom-9-zz"};
  // Three requests during the first pass make exactly one more.
  std::vector<platform::Future<void>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(platform::toFuture(rig.files.scope, rig.pets.run()));
  while (!std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.isSettled(); }))
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_EQ(rig.deliveryCalls, 2);
  EXPECT_EQ(rig.customAssetCalls, 1) << "the second pass finds the pet complete";
  EXPECT_EQ(rig.events,
            (std::vector<std::string>{"installed custom-7-ab", "announce custom-7-ab"}));

  // Seen on another computer: installed, never announced.
  fs::remove_all(rig.files.dir / "custom-7-ab");
  rig.events.clear();
  rig.seen = {"custom-7-ab"};
  rig.pass();
  EXPECT_EQ(rig.events, std::vector<std::string>{"installed custom-7-ab"});
}

TEST(AccountPets, WhatIsNotOfferedOrCannotBeFetchedIsLoggedAndTriedAgainNextPass) {
  AccountRig rig;
  testing::LogCapture log;
  rig.signedIn = false;
  rig.pass();
  EXPECT_EQ(rig.deliveryCalls, 0) << "signed out: no traffic";

  rig.signedIn = true;
  rig.adopted = {"paid-gone", "paid-snow", "custom-5-zz"};
  rig.catalogDown = true;
  rig.pass();
  EXPECT_FALSE(rig.has("paid-snow"));
  rig.catalogDown = false;
  rig.pass();
  rig.pass();
  EXPECT_TRUE(rig.has("paid-snow"));
  std::vector<std::string> skipped;
  for (const auto& line : log.on("moxie.install"))
    if (line.find("offered") != std::string::npos) skipped.push_back(line);
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "custom-5-zz: adopted on this account but no longer offered; skipped",
                         "paid-gone: adopted on this account but no longer offered; skipped"}))
      << "once per run of the app";
  EXPECT_EQ(
      log.on("moxie.catalog"),
      std::vector<std::string>{"catalog not fetched (CustomFailure(null, null, "
                               "服务器暂时出错，请稍后再试)); adopted characters wait for the "
                               "next sync"});
}

// Signing out stops the account's downloads between files, keeping what was verified for the
// next time; a download the user asked for too is the same download, and goes on.
TEST(AccountPets, SigningOutStopsTheirDownloadsButNotOneTheUserAskedForToo) {
  AccountRig rig;
  rig.adopted = {"paid-snow"};
  rig.hold("stand.mp4");
  auto pass = platform::toFuture(rig.files.scope, rig.pets.run());
  rig.waitUntilHeld();
  rig.signedIn = false;
  rig.release = true;
  while (!pass.isSettled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_FALSE(rig.has("paid-snow"));
  EXPECT_TRUE(fs::exists(rig.files.dir / ".downloading" / "paid-snow" / "stand.mp4"))
      << "verified files wait for the next attempt";

  rig.signedIn = true;
  rig.files.server.files["stand.mp4"] += "二";  // a new version, so that it is fetched again
  rig.held = rig.release = false;
  rig.hold("stand.mp4");
  pass = platform::toFuture(rig.files.scope, rig.pets.run());
  rig.waitUntilHeld();
  auto user = platform::toFuture(rig.files.scope, rig.catalog.download("snow"));
  rig.signedIn = false;
  rig.release = true;
  while (!pass.isSettled() || !user.isSettled())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(user.result().installed);
  EXPECT_TRUE(rig.has("paid-snow"));
  EXPECT_EQ(rig.characterAssetCalls, 2) << "one download for the two who asked";
}

// Closing the pet window mid-download: nothing is switched in, no partial file stays, nothing
// of the pass runs afterwards.
TEST(AccountPets, ClosingTheWindowMidDownloadLeavesNothingHalfDone) {
  AccountRig rig;
  rig.wanted = "paid-snow";
  rig.adopted = {"paid-snow"};
  rig.hold("stand.mp4");
  auto pass = platform::toFuture(rig.files.scope, rig.pets.run());
  rig.waitUntilHeld();
  rig.files.scope.close();
  rig.release = true;
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(rig.has("paid-snow"));
  EXPECT_TRUE(rig.events.empty());
  for (const auto& entry : fs::recursive_directory_iterator(rig.files.dir.path()))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

}  // namespace
}  // namespace moxie::services
