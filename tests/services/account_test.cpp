// Device identity, the stored account and the account keeper, against a scripted server on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "http_peer.h"
#include "log_capture.h"
#include "manual_time.h"
#include "moxie/platform/time.h"
#include "run.h"
#include "services/account.h"
#include "services/device_identity.h"
#include "services/json_document.h"
#include "temp_folder.h"

namespace moxie::services {
namespace {

using testing::Peer;
using testing::run;
using testing::TempFolder;

// Checks how a device id is made and stored, how the server is greeted until it answers, and how
// an account is signed in, kept on disk and signed out. The keeper tests send real HTTP requests
// to a scripted local server, while the greeting test uses scripted answers and a hand-driven
// clock. In the keeper tests the client asks the keeper for its token and reports refused tokens
// back to it, and the keeper writes through the store to a temporary folder. Most checks therefore
// look at both the keeper's state and the files left behind.
TEST(DeviceIdentity, IdsAreVersionFourFromTheirBytes) {
  // Only the version and variant bits are forced, the rest passes through. With every byte 0xff
  // the seventh becomes 4f and the ninth bf; with every byte zero they become 40 and 80.
  EXPECT_EQ(uuidV4([](std::array<uint8_t, 16>& bytes) { bytes.fill(0xff); }),
            "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuidV4([](std::array<uint8_t, 16>& bytes) { bytes.fill(0); }),
            "00000000-0000-4000-8000-000000000000");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto id = uuidV4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // The top two bits of this digit are fixed at 10, which leaves just 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(DeviceIdentity, StoredIdsAreReadOnceAndDamagedOnesReplaced) {
  TempFolder dir;
  const auto file = dir / "device.json";
  // The stored id has upper-case letters. It is lowered in memory only, so the file must stay byte
  // for byte as it was.
  testing::writeText(file, R"({"schema": 1, "deviceId": "4B1F3C1E-0000-4000-8000-00000000000A"})");
  const auto before = testing::readText(file);
  DeviceIdentity identity(dir.path());
  EXPECT_EQ(identity.id(), "4b1f3c1e-0000-4000-8000-00000000000a");
  EXPECT_EQ(testing::readText(file), before) << "read, not rewritten";
  std::filesystem::remove(file);
  EXPECT_EQ(identity.id(), "4b1f3c1e-0000-4000-8000-00000000000a") << "the file is read once";
  EXPECT_FALSE(std::filesystem::exists(file));

  // In turn: an unknown schema, a malformed id, JSON cut short, and valid JSON that is not an
  // object.
  for (const char* damaged :
       {R"({"schema": 2, "deviceId": "4b1f3c1e-0000-4000-8000-00000000000a"})",
        R"({"schema": 1, "deviceId": "not-an-id"})", "[1, 2", "[]"}) {
    SCOPED_TRACE(damaged);
    testing::writeText(file, damaged);
    DeviceIdentity fresh(dir.path());
    const auto id = fresh.id();
    EXPECT_EQ(id[14], '4');
    // The folder is shared by all the cases, so this also shows that an earlier .bad file is
    // replaced by the newest damaged text.
    EXPECT_EQ(testing::readText(dir / "device.json.bad"), damaged);
    EXPECT_EQ(Json::parse(testing::readText(file))["deviceId"], id);
  }
}

// A keeper over a scripted server, with the store in a temporary folder.
struct Keeper {
  // Members are destroyed in reverse order, so the client and the keeper go before the store,
  // transport, scope and server they work with. Keep that in mind when reordering.
  Peer peer;
  TempFolder dir;
  std::unique_ptr<platform::Scheduler> scheduler = platform::makeQtScheduler();
  platform::Scope scope{*scheduler};
  QtHttpTransport transport{scope, std::chrono::seconds(10), std::chrono::seconds(10)};
  AccountStore store{dir.path()};
  NoSync sync;
  std::vector<domain::AccountView> views;
  std::vector<std::string> tracked;
  std::optional<AccountKeeper> keeper;
  std::optional<ApiClient> api;
  // A destructor body runs before the members are destroyed, so the scope is closed while
  // everything its tasks may touch still exists.
  ~Keeper() { scope.close(); }

  // The client and the keeper need each other, so the client comes first and its callbacks look
  // the keeper up when called. Until the keeper exists the token callback gives nullopt, but the
  // refusal callback has no such check, so no request may be refused before this returns.
  void start() {
    api.emplace(
        transport, peer.base(), [this] { return keeper ? keeper->token() : std::nullopt; },
        [this](const std::string& refused) { keeper->expired(refused); });
    keeper.emplace(AccountKeeper::Deps{
        .api = *api,
        .deviceId = "4b1f3c1e-0000-4000-8000-00000000000a",
        .deviceName = "desk",
        .store = store,
        .sync = sync,
        .track = [this](const std::string& name) { tracked.push_back(name); },
        .onView = [this](const domain::AccountView& view) { views.push_back(view); },
        .afterSync = [] {}});
  }
  void reply(const char* path, int status, std::string body) {
    // Status and body are captured by copy because the handler runs after this call has returned.
    peer.server().Post(path, [status, body](const auto&, auto& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
};

constexpr char kSignedIn[] =
    R"({"code": 0, "data": {"token": "tok-secret", "user": {"id": 7, "name": "用户", "phone_masked": "138****0000"}}})";

// Scenario: a start while the server was not yet listening (or down) never greeted it at all.
TEST(DeviceIdentity, AGreetingThatFoundNoServerIsSentAgainUntilOneAnswers) {
  const struct {
    const char* scenario;
    std::vector<ApiResult> answers;  // in turn; the last one repeats
    int sentBy3Minutes;
  } cases[] = {
      {"answered at once", {ApiOk{}}, 1},
      {"a refusal is an answer", {ApiError{400, "bad", {}}}, 1},
      {"unreachable, then up", {ApiOffline{"连接被拒绝"}, ApiOffline{"HTTP 502"}, ApiOk{}}, 3},
      {"never there", {ApiOffline{"连接被拒绝"}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    testing::ManualTime time;
    platform::Scope scope(time);
    int sent = 0;
    auto done = testing::start(scope, greetServer(scope, [&]() -> QCoro::Task<ApiResult> {
                                 // The index is clamped to the last answer. With three answers the
                                 // turns are 0, 1, 2 and then 2 again; with one answer the index
                                 // stays 0.
                                 const size_t turn = std::min<size_t>(sent++, c.answers.size() - 1);
                                 co_return c.answers[turn];
                               }));
    // The clock moves in 181 steps of one second, and events are processed after each so that a
    // woken greeting can send before time moves on.
    for (int second = 0; second <= 180; ++second) {
      time.advance(platform::Millis(1000));
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(sent, c.sentBy3Minutes);
    // Four sends doubles as the mark of the case that is still unanswered. A new case that gets
    // its answer on the fourth send would need another way to say so.
    EXPECT_EQ(done.isSettled(), c.sentBy3Minutes < 4);
    scope.close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(done.isSettled()) << "the greeting ends with its window";
  }
}
TEST(AccountKeeper, CodesComeWithTheWaitTheServerNamesOrSixtySeconds) {
  Keeper k;
  // Atomic because the handler runs on the server's side while the test is driving the event loop.
  std::atomic<int> calls{0};
  k.peer.server().Post("/api/moxie/sms/send", [&](const auto& req, auto& res) {
    // The first call gets a plain success that names no wait, so the keeper falls back to 60. The
    // second is refused with retry_after 42, and both that number and the server's message reach
    // the reply.
    const bool limited = ++calls > 1;
    res.status = limited ? 400 : 200;
    res.set_content(limited
                        ? R"({"code": 4290, "message": "发送太频繁", "data": {"retry_after": 42}})"
                        : R"({"code": 0, "data": {}})",
                    "application/json");
    EXPECT_EQ(Json::parse(req.body)["phone"], "13800000000");
  });
  k.start();
  auto reply = run(k.scope, k.keeper->request("sendSms", Json{{"phone", "13800000000"}}));
  EXPECT_EQ(reply, (AccountReply{true, "", 60}));
  reply = run(k.scope, k.keeper->request("sendSms", Json{{"phone", "13800000000"}}));
  EXPECT_EQ(reply, (AccountReply{false, "发送太频繁", 42}));
}

TEST(AccountKeeper, SignsInKeepsTheAccountAndSignsOutWithoutTheServer) {
  Keeper k;
  std::string device;
  k.peer.server().Post("/api/moxie/auth/login", [&](const auto& req, auto& res) {
    device = Json::parse(req.body)["device_id"];
    res.set_content(kSignedIn, "application/json");
  });
  k.start();
  // Capture starts before the sign-in, so the search at the end covers signing in, reloading and
  // signing out.
  testing::LogCapture log;
  const auto reply =
      run(k.scope, k.keeper->request("login", Json{{"phone", "13800000000"}, {"code", "123456"}}));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(device, "4b1f3c1e-0000-4000-8000-00000000000a");
  EXPECT_EQ(k.keeper->view().phoneMasked, "138****0000");
  ASSERT_FALSE(k.views.empty());
  EXPECT_TRUE(k.views.back().signedIn());
  EXPECT_EQ(k.tracked, std::vector<std::string>{"login"});
  const auto stored = Json::parse(testing::readText(k.dir / "account.json"));
  EXPECT_EQ(stored["schema"], 1);
  EXPECT_EQ(stored["token"], "tok-secret");
  // The mask keeps just the read, write and execute bits, which must come to 0600: the token is
  // readable by its owner alone.
  EXPECT_EQ(
      std::filesystem::status(k.dir / "account.json").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(k.store.readToken(), "tok-secret");

  // A new keeper on the same folder is signed in.
  AccountKeeper again({.api = *k.api, .store = k.store, .sync = k.sync});
  EXPECT_TRUE(again.signedIn());

  // The server is gone: signing out still happens at once.
  ApiClient nowhere(k.transport, "http://127.0.0.1:1", [] { return std::optional<std::string>(); });
  // This keeper starts signed in from the same stored file, so the logout has something to clear
  // even though its client cannot reach a server.
  AccountKeeper offline({.api = nowhere, .store = k.store, .sync = k.sync});
  run(k.scope, offline.logout());
  EXPECT_FALSE(offline.signedIn());
  EXPECT_FALSE(std::filesystem::exists(k.dir / "account.json"));
  EXPECT_EQ(k.store.readToken(), std::nullopt);
  for (const auto& [category, text] : log.lines()) {
    EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("123456"), std::string::npos) << text;
    EXPECT_EQ(text.find("13800000000"), std::string::npos) << text;
  }
}

TEST(AccountKeeper, ABadSignInReplyStoresNothing) {
  Keeper k;
  // Status 200 and code 0 are not enough: the data is checked before anything is stored, and the
  // message is the keeper's own since the body carries none.
  k.reply(
      "/api/moxie/auth/login", 200,
      R"({"code": 0, "data": {"token": "", "user": {"id": 7, "name": "a", "phone_masked": "b"}}})");
  k.start();
  const auto reply = run(k.scope, k.keeper->login("13800000000", "123456"));
  EXPECT_EQ(reply, (AccountReply{false, "登录失败，请稍后再试", std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(k.dir / "account.json"));
  EXPECT_FALSE(k.keeper->signedIn());
}

TEST(AccountKeeper, ARefusedTokenSignsOutAndSyncNeedsSignIn) {
  Keeper k;
  k.reply("/api/moxie/auth/login", 200, kSignedIn);
  std::atomic<int> traffic{0};
  // Counts requests to this route and answers each with a bare 401 that has no JSON body.
  k.peer.server().Get("/api/moxie/custom/requests", [&](const auto&, auto& res) {
    ++traffic;
    res.status = 401;
  });
  k.start();
  ASSERT_TRUE(run(k.scope, k.keeper->login("13800000000", "123456")).ok);
  const auto result = run(k.scope, k.api->customRequests());
  // The client turns the bare 401 into code 1003 and hands the refused token to the keeper. By the
  // time the call returns, the keeper has signed out, removed the file and published a signed-out
  // view.
  EXPECT_EQ(std::get<ApiError>(result).code, 1003);
  EXPECT_FALSE(k.keeper->signedIn());
  EXPECT_FALSE(std::filesystem::exists(k.dir / "account.json"));
  EXPECT_FALSE(k.views.back().signedIn());
  // Comparing the count before and after shows that syncNow gave up before asking this route for
  // anything.
  const int before = traffic;
  EXPECT_EQ(run(k.scope, k.keeper->syncNow()), (AccountReply{false, "请先登录", std::nullopt}));
  EXPECT_EQ(traffic, before);
}

// A refusal of an older sign-in's token (a request sent before signing out and in again) ended the
// newer sign-in.
TEST(AccountKeeper, OnlyTheCurrentTokenCanBeRefused) {
  Keeper k;
  k.reply("/api/moxie/auth/login", 200, kSignedIn);
  k.start();
  ASSERT_TRUE(run(k.scope, k.keeper->login("13800000000", "123456")).ok);
  // The refused token is compared with the current one, so a late refusal of another token changes
  // nothing.
  k.keeper->expired("an-older-token");
  EXPECT_TRUE(k.keeper->signedIn());
  EXPECT_TRUE(std::filesystem::exists(k.dir / "account.json"));
  k.keeper->expired("tok-secret");
  EXPECT_FALSE(k.keeper->signedIn());
}

// The parser's message quoted what it last read: a damaged account.json put its token in the log.
TEST(AccountStore, ADamagedFileKeepsItsTokenOutOfTheLog) {
  TempFolder dir;
  // The text stops inside the token string, so parsing fails right where the secret is.
  testing::writeText(dir / "account.json", R"({"schema": 1, "token": "tok-secret-0123456789)");
  testing::LogCapture log;
  EXPECT_EQ(AccountStore(dir.path()).load(), std::nullopt);
  // Without at least one captured line the loop below would pass while checking nothing.
  ASSERT_FALSE(log.lines().empty());
  for (const auto& [category, text] : log.lines())
    EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
}

TEST(AccountStore, AnUnusableFileIsSetAsideAndSignsNobodyIn) {
  TempFolder dir;
  AccountStore store(dir.path());
  EXPECT_EQ(store.readToken(), std::nullopt);
  testing::writeText(
      dir / "account.json",
      R"({"schema": 2, "token": "t", "user": {"id": 1, "name": "a", "phone_masked": "b"}})");
  // This has to come before load(), which rejects schema 2 and renames the file to
  // account.json.bad, leaving no token to read.
  EXPECT_EQ(store.readToken(), "t") << "the token is read without looking at the rest";
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "account.json.bad"));
  EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
}

}  // namespace
}  // namespace moxie::services
