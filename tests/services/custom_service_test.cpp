// Made-to-order requests against peers on 127.0.0.1: the form upload checked byte for byte, and
// the request service's refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "domain/custom_form.h"
#include "http_peer.h"
#include "log_capture.h"
#include "moxie/platform/time.h"
#include "services/custom_service.h"

namespace moxie::services {
namespace {

using testing::Peer;
using testing::run;
using Fields = std::vector<std::pair<std::string, std::string>>;

// An object store's form upload on a plain socket, so the test sees the request's bytes exactly as
// they came; answers the status it is told, with a body it expects to be dropped.
struct UploadStore {
  int listener = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Guards the status to answer and the recorded head, body and count, which the serving thread
  // and the test both use.
  std::mutex lock;
  int status = 204;
  std::string head, body;
  int uploads = 0;

  UploadStore() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Started last, since the thread uses the listener and the port as soon as a connection
    // arrives.
    thread = std::thread([this] { serve(); });
  }
  ~UploadStore() {
    // Set before the listener is shut down, which makes a blocked accept fail so the loop ends.
    // The join then keeps the members alive until the thread has finished with them.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  void answer(int code) {
    std::lock_guard guard(lock);
    status = code;
  }
  // Takes one connection at a time: reads a whole request, records it, answers, then waits for the
  // client to close.
  void serve() {
    while (!stopping) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) return;
      std::string received;
      char buffer[65536];
      size_t headEnd = std::string::npos;
      // Stays 0 when no Content-Length is found, so such a request counts as complete at the end
      // of its head.
      size_t expected = 0;
      while (true) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, size_t(got));
        if (headEnd == std::string::npos &&
            (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
          std::smatch length;
          // A named copy, because the match object points into the string it searched.
          const std::string headers = received.substr(0, headEnd);
          if (std::regex_search(headers, length,
                                std::regex("Content-Length: ([0-9]+)", std::regex::icase)))
            expected = std::stoul(length[1]);
        }
        // The 4 is the blank line's \r\n\r\n. A head of 200 bytes announcing 1000 is complete at
        // 1204 bytes received.
        if (headEnd != std::string::npos && received.size() >= headEnd + 4 + expected) break;
      }
      // The request is recorded before the reply goes out, so a test that has its answer also
      // finds the finished record. The status is copied so that the lock is not held while
      // sending.
      int code;
      {
        std::lock_guard guard(lock);
        head = headEnd == std::string::npos ? received : received.substr(0, headEnd);
        body = headEnd == std::string::npos ? "" : received.substr(headEnd + 4);
        ++uploads;
        code = status;
      }
      const std::string text = "<Error>whatever the store says</Error>";
      // A store that hands out cookies: the next upload must not carry them.
      std::string reply = "HTTP/1.1 " + std::to_string(code) +
                          " X\r\nConnection: close\r\nSet-Cookie: session=s3cret; Path=/\r\n";
      // The target is this same store, so a client that followed it would show up as one more
      // upload.
      if (code == 302) reply += "Location: " + base() + "/elsewhere\r\n";
      // A 204 has no body by definition, so it gets neither a length nor the text.
      if (code == 204)
        reply += "\r\n";
      else
        reply += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      // Reads until the client closes, because closing a socket with unread input can reset the
      // connection and lose the reply on its way.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    }
  }
  // Looks the name up at the start of a line, in any case, and returns the value up to the line's
  // end; a missing header gives an empty string. It takes no lock itself: callers already hold it,
  // and the mutex cannot be locked twice by one thread.
  std::string header(const std::string& name) {
    std::smatch value;
    if (!std::regex_search(head, value,
                           std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase)))
      return "";
    return value[1];
  }
};

// The store comes first and so goes last, after the scope has closed and the transport is gone.
// The rule decides which addresses the transport may reach, and both time limits are 2 seconds.
struct UploadRig {
  UploadStore store;
  std::unique_ptr<platform::Scheduler> scheduler = platform::makeQtScheduler();
  platform::Scope scope{*scheduler};
  IoMultipartTransport transport;
  OssUploader uploader{transport};
  explicit UploadRig(AddressRule rule = AddressRule::anyHttp())
      : transport(scope, rule, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)) {}
  ~UploadRig() { scope.close(); }

  // -1 for success, else the failure's status.
  int upload(const std::string& url, const Fields& fields, const std::string& jpeg) {
    try {
      run(scope, uploader.upload({.key = "k", .url = url, .fields = fields}, jpeg));
      // Success is -2 because -1 is already a failure status, the one for an upload that got no
      // usable answer.
      return -2;
    } catch (const OssUploadFailed& failure) {
      return failure.status();
    }
  }
};

TEST(OssUploader, SendsExactlyTheFormAndTheStatusDecides) {
  UploadRig rig;
  const Fields fields{{"key", "uploads/1/ab.jpg"}, {"expires", "99"}, {"signature", "签"}};
  std::string jpeg("\xff\xd8\xff\xe0", 4);
  // Zero bytes, a line that resembles a boundary and a size above the store's 64 KB read buffer:
  // the photo must arrive as raw bytes, neither cut at a zero nor split at the false boundary.
  jpeg += std::string(300'000, '\0') + "\r\n--moxie\r\n" + std::string("\xff\xd9", 2);

  struct Case {
    int status;
    int outcome;  // -2: success
  };
  for (const Case c :
       {Case{204, -2}, Case{200, -2}, Case{403, 403}, Case{302, 302}, Case{500, 500}}) {
    SCOPED_TRACE(c.status);
    // Set before the upload, since the store reads it as soon as the request is complete.
    rig.store.answer(c.status);
    EXPECT_EQ(rig.upload(rig.store.base() + "/upload", fields, jpeg), c.outcome);
    // Held for this round's checks only; it is released before the next round's answer(), which
    // takes the same lock.
    std::lock_guard guard(rig.store.lock);
    EXPECT_TRUE(rig.store.head.starts_with("POST /upload HTTP/1.1\r\n")) << rig.store.head;
    const std::string type = rig.store.header("Content-Type");
    std::smatch parts;
    ASSERT_TRUE(
        std::regex_match(type, parts, std::regex("^multipart/form-data; boundary=(moxie[0-9]+)$")))
        << type;
    // The boundary is taken from the request's own header and the expected body rebuilt with it,
    // so the comparison covers every byte without fixing the number.
    EXPECT_EQ(rig.store.body, domain::multipartBody(parts[1], fields, jpeg));
    EXPECT_EQ(rig.store.header("Content-Length"), std::to_string(rig.store.body.size()));
    EXPECT_EQ(rig.store.header("Authorization"), "")
        << "the store never sees the app's credentials";
    // Each reply sets a cookie, so from the second round on there is one that could have been sent
    // back.
    EXPECT_EQ(rig.store.header("Cookie"), "");
  }
  std::lock_guard guard(rig.store.lock);
  // Five rounds, five requests: following the 302 would have made a sixth.
  EXPECT_EQ(rig.store.uploads, 5) << "a redirect is not followed";
}

TEST(OssUploader, AnUploadThatCannotCompleteIsMinusOne) {
  UploadRig rig;
  // The peer lives only inside the lambda, which leaves a port number where nothing listens any
  // more.
  const int closed = [] {
    Peer gone;
    return gone.port();
  }();
  EXPECT_EQ(rig.upload("http://127.0.0.1:" + std::to_string(closed) + "/upload", {}, "x"), -1);
  EXPECT_EQ(rig.upload("file:///etc/passwd", {}, "x"), -1);
  EXPECT_EQ(rig.upload("not a url", {}, "x"), -1);
  // A store that takes the connection and never answers: the exchange's limit ends it.
  Peer silent;
  silent.server().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Three seconds outlast the rig's limits of two, so the client gives up before the 204 is
    // sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    res.status = 204;
  });
  EXPECT_EQ(rig.upload(silent.base() + "/slow", {}, "x"), -1);
}

// Under an https API base a photo still went to a plain http ticket address the server handed
// out, readable by anyone on the way.
TEST(OssUploader, UnderAnHttpsBaseAPlainHttpTicketSendsNothing) {
  // The store's address is plain http in both rows; only the API base changes, and with it the
  // rule.
  const struct {
    const char* base;
    bool sent;
  } cases[] = {{"https://api.example.com", false}, {"http://127.0.0.1:8788", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    UploadRig rig(AddressRule::under(c.base));
    // A new capture for each row keeps one row's lines out of the other's check.
    testing::LogCapture log;
    const domain::UploadTicket ticket{.key = "k", .url = rig.store.base() + "/upload"};
    if (c.sent) {
      run(rig.scope, rig.uploader.upload(ticket, "jpeg"));
      EXPECT_TRUE(log.on("moxie.custom").empty());
    } else {
      // The refusal has its own exception type and is logged, so it can be told from an upload
      // that was tried and failed.
      EXPECT_THROW(run(rig.scope, rig.uploader.upload(ticket, "jpeg")), InsecureAddress);
      EXPECT_EQ(log.on("moxie.custom"),
                std::vector<std::string>{"upload not sent: the ticket's address is not https "
                                         "under an https API base"});
    }
    std::lock_guard guard(rig.store.lock);
    // Zero uploads shows that the refusal came before anything was sent, not after the store had
    // already received the photo.
    EXPECT_EQ(rig.store.uploads, c.sent ? 1 : 0);
  }
}

// The request service over a scripted API.
struct ServiceRig {
  // The peer is declared first because the client takes its base and because its handlers must
  // last until the calls are over. Below it, each member is built on ones above it.
  Peer peer;
  std::unique_ptr<platform::Scheduler> scheduler = platform::makeQtScheduler();
  platform::Scope scope{*scheduler};
  QtHttpTransport http{scope, std::chrono::seconds(5), std::chrono::seconds(5)};
  ApiClient api{http, peer.base(), [] { return std::optional<std::string>("t"); }};
  int expired = 0;
  CustomService service{api, [this] { ++expired; }};
  ~ServiceRig() { scope.close(); }
  void answer(const std::string& method, const std::string& path, std::string body) {
    // The body is captured by value, since the handler runs long after this function has returned.
    const auto handler = [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    };
    if (method == "GET")
      peer.server().Get(path, handler);
    else
      peer.server().Post(path, handler);
  }
  // Runs a task of any result type and turns its failure into "field:message". Without a field the
  // text starts with the colon, as in ":登录已过期"; a task that succeeds gives "no failure".
  template <typename T>
  std::string failureOf(QCoro::Task<T> task) {
    try {
      run(scope, std::move(task));
      return "no failure";
    } catch (const CustomFailure& failure) {
      return failure.field().value_or("") + ":" + failure.message();
    }
  }
};

TEST(CustomService, TooFewTicketsOrAnUnreadableRequestAreUnavailable) {
  ServiceRig rig;
  rig.answer("POST", "/api/moxie/custom/upload-tickets", R"({"code": 0, "data": [
    {"key": "a", "url": "http://s/upload", "fields": {}},
    {"key": "b", "url": "http://s/upload", "fields": {}}]})");
  // Two tickets for three photos is a failure as a whole, not a shorter list; the same reply
  // satisfies a request for two.
  EXPECT_EQ(rig.failureOf(rig.service.tickets(3)), ":服务暂时不可用，请稍后再试");
  EXPECT_EQ(run(rig.scope, rig.service.tickets(2)).size(), 2u);

  // The reply has code 0 but only an id, which is not enough to read a request from, so a success
  // code still ends as unavailable.
  rig.answer("POST", "/api/moxie/custom/requests", R"({"code": 0, "data": {"id": "1"}})");
  EXPECT_EQ(rig.failureOf(rig.service.create("团子", {"a"}, domain::Species::cat)),
            ":服务暂时不可用，请稍后再试");
  // An empty list of plans is a valid answer, unlike too few tickets.
  rig.answer("GET", "/api/moxie/custom/plans", R"({"code": 0, "data": {"plans": []}})");
  EXPECT_TRUE(run(rig.scope, rig.service.plans()).empty());
}

TEST(CustomService, ARefusalNamesItsFieldAndAnExpiredSignInIsReported) {
  ServiceRig rig;
  rig.peer.server().Post(
      "/api/moxie/custom/requests", [](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body);
        // The handler checks what was sent: the species as the word dog and the photo keys as an
        // array in order. Otherwise it answers 4000, whose message matches neither expectation
        // below.
        if (body["species"] != "dog" || body["photo_keys"] != nlohmann::json{"k1", "k2"})
          return res.set_content(R"({"code": 4000, "message": "请求有误"})", "application/json");
        // The name picks the answer, so one handler serves both the refusal and the expired
        // sign-in.
        if (body["name"] == "过期")
          return res.set_content(R"({"code": 1003, "message": "登录已过期"})", "application/json");
        res.set_content(R"({"code": 4001, "message": "名字不合适", "data": {"field": "name"}})",
                        "application/json");
      });
  EXPECT_EQ(rig.failureOf(rig.service.create("团子", {"k1", "k2"}, domain::Species::dog)),
            "name:名字不合适");
  // An ordinary refusal must not be reported as an expired sign-in.
  EXPECT_EQ(rig.expired, 0);
  EXPECT_EQ(rig.failureOf(rig.service.create("过期", {"k1", "k2"}, domain::Species::dog)),
            ":登录已过期");
  // The code 1003 in the envelope is enough, though the HTTP status was 200; the caller gets the
  // failure and the callback runs once.
  EXPECT_EQ(rig.expired, 1);
}

}  // namespace
}  // namespace moxie::services
