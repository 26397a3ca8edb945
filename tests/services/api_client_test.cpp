// The API client over real HTTP: a scripted server on 127.0.0.1 answers each case as a faulty or
// hostile server would, and every outcome folds into ok, error or offline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <httplib.h>

#include "http_peer.h"
#include "log_capture.h"
#include "moxie/platform/async.h"
#include "moxie/platform/scope.h"
#include "moxie/platform/time.h"
#include "services/address_rule.h"
#include "services/api_client.h"

namespace moxie::services {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::run;

// The members are built top down and destroyed bottom up: the scope needs the scheduler, the
// transport needs the scope and the client needs the transport, so their order cannot change.
struct Client {
  std::unique_ptr<platform::Scheduler> scheduler = platform::makeQtScheduler();
  platform::Scope scope{*scheduler};
  QtHttpTransport transport;
  // The token callback reads this field, so a test can sign in between two calls by assigning it.
  std::optional<std::string> token;
  int unauthorized = 0;
  ApiClient api;

  // The base gets three extra slashes on purpose: the handlers are registered under paths such as
  // /html, so a case matches only if the client trims them before joining. The callbacks hold
  // this, so a Client must stay where it was built.
  explicit Client(const std::string& base, platform::Millis limit = 10s)
      : transport(scope, limit, limit),
        api(
            transport, base + "///", [this] { return token; },
            [this](const std::string&) { ++unauthorized; }) {}
  // The destructor's body runs before any member goes, so the scope closes while the transport and
  // the client still exist.
  ~Client() { scope.close(); }
  ApiResult call(const std::string& method, const std::string& path,
                 std::optional<ApiJson> body = std::nullopt) {
    return run(scope, api.call(method, path, std::move(body)));
  }
};

TEST(ApiClient, EveryAnswerFoldsIntoOkErrorOrOffline) {
  Peer peer;
  auto& s = peer.server();
  // Status 200 with a body that is not the JSON envelope: the good status alone must not make it
  // ok.
  s.Get("/html", [](const auto&, auto& res) { res.set_content("<html></html>", "text/html"); });
  s.Get("/bare",
        [](const auto&, auto& res) { res.set_content(R"({"code": 0})", "application/json"); });
  // An empty message makes the client supply its own text with the envelope's code in it, here
  // 4001.
  s.Get("/refused", [](const auto&, auto& res) {
    res.status = 400;
    res.set_content(R"({"code": 4001, "message": ""})", "application/json");
  });
  s.Get("/told", [](const auto&, auto& res) {
    res.status = 400;
    res.set_content(R"({"code": 4002, "message": "验证码错误", "data": {"field": "code"}})",
                    "application/json");
  });
  // The envelope claims success with code 0, yet the 429 status wins and becomes the error's code.
  s.Get("/busy", [](const auto&, auto& res) {
    res.status = 429;
    res.set_content(R"({"code": 0})", "application/json");
  });
  s.Get("/later", [](const auto&, auto& res) {
    res.status = 429;
    res.set_content(R"({"code": 4294, "message": "", "data": {"retry_after": 42}})",
                    "application/json");
  });
  // A readable envelope with code 0 does not rescue a 503; the case still ends as offline.
  s.Get("/down", [](const auto&, auto& res) {
    res.status = 503;
    res.set_content(R"({"code": 0, "data": 1})", "application/json");
  });
  // The byte E9 followed by a quote is not valid UTF-8, so the body is unreadable as JSON. It
  // folds into offline with the connection message, not the server message that /html gets.
  s.Get("/latin1", [](const auto&, auto& res) {
    res.set_content(std::string("{\"code\": 0, \"data\": \"caf\xe9\"}"), "application/json");
  });
  // Here the envelope outranks the status: code 0 under a 404 is still ok, and its data is kept.
  s.Get("/missing", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content(R"({"code": 0, "data": "here"})", "application/json");
  });

  Client client(peer.base());
  struct Case {
    const char* path;
    // The numbers are the positions of ApiOk, ApiError and ApiOffline in ApiResult, compared with
    // index() below.
    int kind;  // 0 ok, 1 error, 2 offline
    // Compared for errors only; the other rows carry 0 as a filler.
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {"/html", 2, 0, "服务器暂时出错，请稍后再试"}, {"/bare", 0, 0, ""},
      {"/refused", 1, 4001, "请求失败（4001）"},     {"/told", 1, 4002, "验证码错误"},
      {"/busy", 1, 429, "操作太频繁，请稍后再试"},   {"/down", 2, 0, "服务器暂时出错，请稍后再试"},
      {"/latin1", 2, 0, "网络连接失败，请稍后再试"}, {"/missing", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = client.call("GET", c.path);
    // A wrong kind ends the whole test here, before std::get could throw on an alternative the
    // result does not hold.
    ASSERT_EQ(int(result.index()), c.kind);
    EXPECT_EQ(messageOf(result), c.message);
    if (c.kind == 1) EXPECT_EQ(std::get<ApiError>(result).code, c.code);
  }
  EXPECT_TRUE(std::get<ApiOk>(client.call("GET", "/bare")).data.is_null());
  EXPECT_EQ(std::get<ApiOk>(client.call("GET", "/missing")).data, "here");
  // The reason keeps the HTTP status even when it was a good one, which tells an unreadable 200
  // from a 503 though both show the user the same message.
  EXPECT_EQ(std::get<ApiOffline>(client.call("GET", "/html")).reason, "HTTP 200");
  EXPECT_EQ(std::get<ApiOffline>(client.call("GET", "/down")).reason, "HTTP 503");
  const auto told = std::get<ApiError>(client.call("GET", "/told"));
  EXPECT_EQ(told.data["field"], "code");
  EXPECT_EQ(told.status, 400);
  // A 429 keeps when to come back, whatever its envelope's code.
  const auto later = std::get<ApiError>(client.call("GET", "/later"));
  // The envelope said 4294; the status replaces it, while the data beside it survives.
  EXPECT_EQ(later.code, 429);
  EXPECT_EQ(later.status, 429);
  // The doubled braces make a one-pair object, and the outer parentheses keep the macro from
  // splitting its arguments at the comma.
  EXPECT_EQ(later.data, (ApiJson{{"retry_after", 42}}));
  EXPECT_TRUE(std::get<ApiError>(client.call("GET", "/busy")).data.is_null());
}

TEST(ApiClient, ARefusedTokenCallsOnUnauthorizedOnlyWhenOneWasSent) {
  // Declared before the peer so that it outlives the server whose handler writes to it.
  std::string authorization;
  Peer peer;
  peer.server().Post("/gone", [&](const auto& req, auto& res) {
    authorization = req.get_header_value("Authorization");
    // No body is sent, so the code 1003 expected below has to come from the 401 status itself.
    res.status = 401;
  });
  Client client(peer.base());
  auto result = client.call("POST", "/gone", ApiJson::object());
  EXPECT_EQ(std::get<ApiError>(result).code, 1003);
  // A 401 without a token says nothing about a session, so the result is the same error but the
  // callback stays silent.
  EXPECT_EQ(client.unauthorized, 0);
  EXPECT_EQ(authorization, "");
  client.token = "secret-token";
  result = client.call("POST", "/gone", ApiJson::object());
  EXPECT_EQ(std::get<ApiError>(result).code, 1003);
  EXPECT_EQ(messageOf(result), "登录已过期，请重新登录");
  // One refused request that carried a token gives exactly one callback; the earlier call added
  // none.
  EXPECT_EQ(client.unauthorized, 1);
  EXPECT_EQ(authorization, "Bearer secret-token");
}

TEST(ApiClient, SendsJsonWithItsHeadersToTheBaseOnly) {
  std::string method, contentType, accept, body;
  Peer peer;
  peer.server().Put("/api/moxie/sync", [&](const auto& req, auto& res) {
    method = req.method;
    contentType = req.get_header_value("Content-Type");
    accept = req.get_header_value("Accept");
    body = req.body;
    res.set_content(R"({"code": 0, "data": {"version": 2}})", "application/json");
  });
  Client client(peer.base());
  // The braces around the single pair make an object, so the data sent is one key with one value.
  const auto result = run(client.scope, client.api.putSync(1, ApiJson{{"名字", "团团"}}));
  EXPECT_EQ(std::get<ApiOk>(result).data["version"], 2);
  EXPECT_EQ(method, "PUT");
  EXPECT_EQ(contentType, "application/json; charset=utf-8");
  EXPECT_EQ(accept, "application/json");
  // The body is parsed before comparing, so key order and spacing do not matter, only that the
  // version and the data sit under their own keys.
  EXPECT_EQ(ApiJson::parse(body), (ApiJson{{"base_version", 1}, {"data", {{"名字", "团团"}}}}));
}

// A redirect elsewhere would carry the bearer token to another server: it is not followed.
TEST(ApiClient, RedirectsAreNotFollowed) {
  // Atomic because the other server's handler counts on a thread of its own while the test reads
  // here.
  std::atomic<int> reached{0};
  // Declared before the redirecting peer, whose handler asks it for its base and so must not
  // outlive it.
  Peer elsewhere;
  elsewhere.server().Get("/steal", [&](const auto&, auto& res) {
    ++reached;
    res.set_content(R"({"code": 0})", "application/json");
  });
  Peer peer;
  peer.server().Get("/api/moxie/characters",
                    [&](const auto&, auto& res) { res.set_redirect(elsewhere.base() + "/steal"); });
  Client client(peer.base());
  // With a token set, a followed redirect would have something to carry along.
  client.token = "secret-token";
  const auto result = run(client.scope, client.api.characters());
  // An unfollowed redirect is an answer without an envelope, so it ends as offline with its own
  // status as the reason.
  EXPECT_EQ(std::get<ApiOffline>(result).reason, "HTTP 302");
  EXPECT_EQ(reached, 0);
}

TEST(ApiClient, AServerThatStallsOrBreaksOffIsOffline) {
  std::atomic<bool> release{false};
  Peer peer;
  peer.server().Get("/stall", [&](const auto&, auto& res) {
    // The handler holds its reply for at most 100 times 50 ms, 5 seconds, far beyond the client's
    // 300 ms, and leaves early once released.
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
    res.set_content(R"({"code": 0})", "application/json");
  });
  peer.server().Get("/cut", [](const auto&, auto& res) {
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, auto& sink) {
      // The first call has offset 0 and writes the 10 bytes; the next has offset 10 and returns
      // false, which ends the reply 990 bytes short.
      if (offset > 0) return false;  // promised 1000 bytes, sends 10 and stops
      sink.write(R"({"code": 0)", 10);
      return true;
    });
  });
  Client client(peer.base(), 300ms);
  testing::LogCapture log;
  auto result = client.call("GET", "/stall");
  // Set before the first assertion, so that an early return does not leave the peer waiting out
  // the handler's full 5 seconds.
  release = true;
  ASSERT_EQ(result.index(), 2u);
  EXPECT_EQ(messageOf(result), "网络连接失败，请稍后再试");
  EXPECT_EQ(std::get<ApiOffline>(result).reason, "no reply within 300 ms");
  result = client.call("GET", "/cut");
  ASSERT_EQ(result.index(), 2u);
  EXPECT_EQ(messageOf(result), "网络连接失败，请稍后再试");
  const auto lines = log.on("moxie.api");
  ASSERT_FALSE(lines.empty());
  // The stalled call came first, so its line is at the front. It names the method, the path
  // without the base, and the reason.
  EXPECT_EQ(lines.front(), "GET /stall failed: no reply within 300 ms");

  // Nobody listening at all.
  Client nobody("http://127.0.0.1:1");
  EXPECT_EQ(nobody.call("GET", "/api/moxie/characters").index(), 2u);
}

// A reply nested deeply enough overflowed the stack while it was parsed or copied.
TEST(ApiClient, DeepNestingIsNoAnswerAndCostsNoStack) {
  Peer peer;
  peer.server().Get("/deep", [](const auto&, auto& res) {
    // The brackets balance, so this is well-formed JSON of about 400 KB; only its depth of 200,000
    // arrays can make it unacceptable.
    res.set_content(
        R"({"code": 0, "data": )" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
        "application/json");
  });
  Client client(peer.base());
  const auto result = client.call("GET", "/deep");
  EXPECT_EQ(std::get<ApiOffline>(result).reason, "HTTP 200");
}

// Qt keeps a reply's first error only: an error status followed by a body that broke off was
// taken as the server's complete answer.
TEST(ApiClient, AnErrorReplyCutShortIsNoAnswer) {
  Peer peer;
  peer.server().Get("/cut", [](const auto&, auto& res) {
    res.status = 400;
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, auto& sink) {
      if (offset > 0) return false;
      // These 30 bytes are a complete envelope, so parsing alone would yield error 4001. Only the
      // missing 970 of the promised 1000 bytes show that the reply was cut.
      const std::string part = R"({"code": 4001, "message": "x"})";
      sink.write(part.data(), part.size());
      return true;
    });
  });
  Client client(peer.base());
  EXPECT_EQ(client.call("GET", "/cut").index(), 2u);
}

// The network access manager deletes its replies when it goes; a request still waiting then was
// aborted and disconnected through a freed reply when its window closed.
TEST(ApiClient, ATransportThatGoesBeforeItsWindowLeavesNothingBehind) {
  std::atomic<bool> release{false};
  Peer peer;
  peer.server().Get("/held", [&](const auto&, auto& res) {
    while (!release) std::this_thread::sleep_for(10ms);
    res.set_content(R"({"code": 0})", "application/json");
  });
  // The parts are built by hand because Client closes its scope first, while this case needs the
  // transport gone before the scope closes.
  auto scheduler = platform::makeQtScheduler();
  platform::Scope scope(*scheduler);
  auto transport = std::make_unique<QtHttpTransport>(scope, 10s, 10s);
  auto api = std::make_unique<ApiClient>(*transport, peer.base(),
                                         [] { return std::optional<std::string>(); });
  auto pending = platform::toFuture(scope, api->call("GET", "/held"));
  // Lets the event loop send the request, so that a reply is really outstanding when the transport
  // is destroyed.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // The client goes first because it was built on a reference to the transport.
  api.reset();
  transport.reset();
  // Closing the scope ends the waiting call after its transport has gone; this is the step under
  // test.
  scope.close();
  // The handler loops without a time limit, so it must be released before the peer is torn down at
  // the end of the test.
  release = true;
  // What this guards is caught by the sanitizer build: no freed reply is touched.
  EXPECT_ANY_THROW(pending.result()) << "ended with its window, unanswered";
}

TEST(AddressRule, AnHttpsBaseAllowsHttpsAddressesOnlyWhateverTheirHost) {
  // An https base refuses plain http even to its own host and allows https to a foreign one, while
  // an http base allows both. Schemes compare without regard to case, and an address without a
  // scheme is refused under https.
  const struct {
    const char* base;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com", "https://cdn.example.net/a.mp4", true},
      {"https://api.example.com", "HTTPS://api.example.com/a.mp4", true},
      {"https://api.example.com", "http://api.example.com/a.mp4", false},
      {"HTTPS://api.example.com", "http://cdn.example.net/a.mp4", false},
      {"https://api.example.com", "ftp://cdn.example.net/a.mp4", false},
      {"https://api.example.com", "//cdn.example.net/a.mp4", false},
      {"https://api.example.com", "not a url", false},
      {"http://127.0.0.1:8788", "http://127.0.0.1:8788/files/a.mp4", true},
      {"http://127.0.0.1:8788", "https://cdn.example.net/a.mp4", true},
      {"http://api.example.com", "http://cdn.example.net/a.mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.url);
    const auto rule = AddressRule::under(c.base);
    // The expectation is derived from the base's own spelling; both cases are tried because the
    // table holds one base in capitals.
    EXPECT_EQ(rule.requiresHttps(), std::string_view(c.base).starts_with("https") ||
                                        std::string_view(c.base).starts_with("HTTPS"));
    EXPECT_EQ(rule.allows(c.url), c.allowed);
  }
}

TEST(ApiClient, OnlyPlainHttpToAnotherMachineIsInsecure) {
  EXPECT_FALSE(isInsecureRemoteBase("http://127.0.0.1:8788"));
  EXPECT_FALSE(isInsecureRemoteBase("http://localhost:8788"));
  EXPECT_FALSE(isInsecureRemoteBase("http://[::1]:8788"));
  EXPECT_FALSE(isInsecureRemoteBase("https://api.example.com"));
  EXPECT_TRUE(isInsecureRemoteBase("http://api.example.com"));
  EXPECT_TRUE(isInsecureRemoteBase("http://10.1.2.3"));
}

}  // namespace
}  // namespace moxie::services
