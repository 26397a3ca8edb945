// The reference server over real HTTP on 127.0.0.1, time in the test's hands.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QImage>
#include <set>
#include <thread>
#include "domain/pet.h"
#include "server/api.h"
#include "server/http_server.h"
#include "server/server.h"
#include "temp_folder.h"
#include "video_probe.h"

namespace moxie::server {
namespace {

using Json = nlohmann::json;
using testing::TempFolder;

struct Reply {
  int status = 0;
  Json body;
};

// The storage every test here runs on: SQLite in the data folder, or with MOXIE_TEST_STORAGE set
// to "postgres" a database of its own on the PostgreSQL server at MOXIE_TEST_POSTGRES
// (postgresql://user@host:port, the password from PGPASSFILE), dropped afterwards.
class TestDatabase {
 public:
  TestDatabase() {
    const char* storage = std::getenv("MOXIE_TEST_STORAGE");
    if (!storage || std::string(storage) != "postgres") return;
    const char* server = std::getenv("MOXIE_TEST_POSTGRES");
    if (!server || !*server) {
      m_missing = true;
      return;
    }
    m_server = server;
    m_name = "moxie_test_" + randomHex(8);
    admin("CREATE DATABASE " + m_name);
    uri = m_server + "/" + m_name;
  }
  ~TestDatabase() {
    if (m_name.empty()) return;
    try {
      admin("DROP DATABASE " + m_name + " WITH (FORCE)");
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Empty for SQLite.
  std::string uri;
  // The PostgreSQL leg was asked for but no server was given.
  bool missing() const { return m_missing; }
  // Another handle on the same storage, as a second server would have.
  std::unique_ptr<Storage> open(const std::filesystem::path& data) const {
    return uri.empty() ? openSqliteStorage(data / "moxie.db") : openPostgresStorage(uri, 2);
  }
  // Ends every session on the test database, as a restart of PostgreSQL does, once they are gone.
  void endSessions() const {
    admin("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = '" +
          m_name + "'");
  }
  // Runs statements on the storage behind the servers' backs.
  void execute(const std::filesystem::path& data, const std::string& sql) const {
    if (!uri.empty()) {
      run(uri, sql);
      return;
    }
    sqlite3* db = nullptr;
    sqlite3_open((data / "moxie.db").c_str(), &db);
    char* error = nullptr;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    if (result != SQLITE_OK) throw std::runtime_error("test database: " + message);
  }
  // The one number a query on the storage answers, read behind the servers' backs.
  int64_t number(const std::filesystem::path& data, const std::string& sql) const {
    if (!uri.empty()) {
      const auto rows = run(uri, sql);
      if (PQntuples(rows.get()) != 1) throw std::runtime_error("test database: not one row");
      return std::stoll(PQgetvalue(rows.get(), 0, 0));
    }
    sqlite3* db = nullptr;
    sqlite3_open((data / "moxie.db").c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::optional<int64_t> value;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (!value) throw std::runtime_error("test database: no row for " + sql);
    return *value;
  }

 private:
  void admin(const std::string& sql) const { run(m_server + "/postgres", sql); }
  using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
  static Result run(const std::string& address, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> db(PQconnectdb(address.c_str()), &PQfinish);
    if (PQstatus(db.get()) != CONNECTION_OK)
      throw std::runtime_error(std::string("test database: ") + PQerrorMessage(db.get()));
    Result result(PQexec(db.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
        PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      throw std::runtime_error(std::string("test database: ") + PQerrorMessage(db.get()));
    return result;
  }
  bool m_missing = false;
  std::string m_server;
  std::string m_name;
};

// Skips a test of the PostgreSQL leg when no PostgreSQL was started for it.
#define SKIP_WITHOUT_DATABASE(database)                                                        \
  if ((database).missing())                                                                    \
  GTEST_SKIP() << "PostgreSQL is not available: MOXIE_TEST_POSTGRES is not set (scripts/test " \
                  "starts one when PostgreSQL can be installed)"

struct Rig {
  TempFolder dir;
  TestDatabase database;
  std::atomic<int64_t> now{1'800'000'000'000};
  // One server, or two sharing the data folder and the database after `startSecond`.
  std::unique_ptr<RunningServer> server;
  std::unique_ptr<RunningServer> second;

  Rig() {
    if (!database.missing()) start();
  }
  std::chrono::milliseconds pace{3'600'000};
  std::chrono::milliseconds lease{120'000};
  HttpLimits http;
  std::string publicUrl;
  Limits limits;
  std::unique_ptr<RunningServer> started() {
    return std::make_unique<RunningServer>(Settings{.data = dir / "data",
                                                    .database = database.uri,
                                                    .bind = "127.0.0.1",
                                                    .port = 0,
                                                    .catalog = dir / "catalog",
                                                    .pace = pace,
                                                    .lease = lease,
                                                    .http = http,
                                                    .publicUrl = publicUrl,
                                                    .limits = limits},
                                           [this] { return now.load(); });
  }
  void start() { server = started(); }
  void startSecond() { second = started(); }
  void restart() {
    second.reset();
    server.reset();
    start();
  }
  void wait(int64_t ms) { now += ms; }
  // The port of server 0 or 1.
  int port(int which = 0) const { return (which == 1 ? second : server)->port(); }

  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& token = {}, int which = 0) {
    httplib::Client client("127.0.0.1", port(which));
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto result = method == "GET" ? client.Get(path.c_str(), headers)
                                  : client.Post(path.c_str(), headers, body, "application/json");
    if (!result) return {};
    Reply reply{result->status, nullptr};
    try {
      reply.body = Json::parse(result->body);
    } catch (const Json::exception&) {
    }
    return reply;
  }
  Reply post(const std::string& path, const Json& body, const std::string& token = {},
             int which = 0) {
    return send("POST", path, body.dump(), token, which);
  }
  // A made-to-order request as the app places it: made, then confirmed with a plan. The reply
  // that refused it, or the confirmed request.
  Reply order(const std::string& token, const Json& request, int which = 0,
              const std::string& plan = "standard") {
    const auto created = post("/api/moxie/custom/requests", request, token, which);
    if (created.body["code"] != 0) return created;
    return post("/api/moxie/custom/requests/" + created.body["data"]["id"].dump() + "/confirm",
                {{"plan_code", plan}}, token, which);
  }
  Reply putSync(int64_t base, const Json& data, const std::string& token, int which = 0) {
    httplib::Client client("127.0.0.1", port(which));
    const auto result =
        client.Put("/api/moxie/sync", {{"Authorization", "Bearer " + token}},
                   Json{{"base_version", base}, {"data", data}}.dump(), "application/json");
    return result ? Reply{result->status, Json::parse(result->body)} : Reply{};
  }
  // The code last texted to the phone, from the outbox.
  std::string lastCode(const std::string& phone) {
    std::ifstream outbox(dir / "data" / "sms-outbox.txt");
    std::string line, code;
    while (std::getline(outbox, line))
      if (line.rfind(phone + "\t", 0) == 0) code = line.substr(phone.size() + 1);
    return code;
  }
  Reply login(const std::string& phone, const std::string& code, int which = 0) {
    return post("/api/moxie/auth/login",
                {{"phone", phone}, {"code", code}, {"device_id", "d1"}, {"device_name", "pc"}}, {},
                which);
  }
  std::string signIn(const std::string& phone) {
    EXPECT_EQ(post("/api/moxie/sms/send", {{"phone", phone}}).body["code"], 0);
    const auto reply = login(phone, lastCode(phone));
    EXPECT_EQ(reply.body["code"], 0) << reply.body.dump();
    return reply.body["data"]["token"].get<std::string>();
  }
  // Uploads a photo with a fresh ticket of the user's; its key.
  std::string upload(const std::string& token, const std::string& photo, int which = 0) {
    const Json ticket =
        post("/api/moxie/custom/upload-tickets", {{"count", 1}}, token, which).body["data"][0];
    httplib::Client client("127.0.0.1", port(which));
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : ticket["fields"].items())
      items.push_back({name, value.get<std::string>(), "", ""});
    items.push_back({"file", photo, "photo.jpg", "image/jpeg"});
    const auto result = client.Post("/upload", items);
    EXPECT_TRUE(result && result->status == 204);
    return ticket["key"].get<std::string>();
  }
  std::string adminSecret() {
    std::ifstream file(dir / "data" / "admin.secret");
    std::string secret;
    file >> secret;
    return secret;
  }
  // A device's stored events, as the admin reads them.
  Json events(const std::string& device) {
    httplib::Client client("127.0.0.1", port());
    const auto read = client.Get(("/api/moxie/events?device_id=" + device).c_str(),
                                 {{"X-Moxie-Admin", adminSecret()}});
    return read ? Json::parse(read->body)["data"] : Json();
  }
};

TEST(Server, SignInWithTheOutboxThenLogOutAndTheTokenIsRefused) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const auto sent = rig.post("/api/moxie/sms/send", {{"phone", "13812345678"}});
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, (Json{{"code", 0}, {"message", ""}, {"data", {{"retry_after", 60}}}}));
  const std::string code = rig.lastCode("13812345678");
  ASSERT_EQ(code.size(), 6u);

  const auto in = rig.login("13812345678", code);
  ASSERT_EQ(in.body["code"], 0) << in.body.dump();
  const std::string token = in.body["data"]["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(in.body["data"]["user"]["phone_masked"], "138****5678");
  EXPECT_TRUE(in.body["data"]["user"]["id"].is_number_integer());
  // The code is used up; the token is stored only as its hash.
  EXPECT_EQ(rig.login("13812345678", code).body["code"], 4003);
  std::ifstream database(rig.dir / "data" / "moxie.db", std::ios::binary);
  std::stringstream bytes;
  bytes << database.rdbuf();
  EXPECT_EQ(bytes.str().find(token), std::string::npos);

  EXPECT_EQ(rig.post("/api/moxie/auth/logout", Json::object(), token).body["code"], 0);
  for (const auto& refused : {token, std::string("not-a-token"), std::string()}) {
    const auto reply = rig.post("/api/moxie/auth/logout", Json::object(), refused);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body["code"], 1003);
  }
}

TEST(Server, CodesAreRateLimitedAndGuessingVoidsThem) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const Json phone{{"phone", "13900000001"}};
  EXPECT_EQ(rig.post("/api/moxie/sms/send", phone).body["code"], 0);
  rig.wait(20'000);
  const auto early = rig.post("/api/moxie/sms/send", phone);
  EXPECT_EQ(early.body["code"], 4002);
  EXPECT_EQ(early.body["data"]["retry_after"], 40);
  for (int i = 0; i < 4; ++i) {
    rig.wait(60'000);
    EXPECT_EQ(rig.post("/api/moxie/sms/send", phone).body["code"], 0) << i;
  }
  rig.wait(60'000);
  const auto sixth = rig.post("/api/moxie/sms/send", phone);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body["code"], 4290);
  rig.wait(3'600'000);
  EXPECT_EQ(rig.post("/api/moxie/sms/send", phone).body["code"], 0);

  // Five wrong guesses void the code; the right one no longer works.
  const std::string code = rig.lastCode("13900000001");
  const std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.login("13900000001", wrong).body["code"], 4004);
  const auto voided = rig.login("13900000001", wrong).body;
  EXPECT_EQ(voided["code"], 4005);
  EXPECT_EQ(rig.login("13900000001", code).body["code"], 4003);
  // A voided code is gone: a new one may be asked for at once, and the answer says so.
  EXPECT_EQ(voided["data"]["retry_after"], 0);
  EXPECT_EQ(rig.post("/api/moxie/sms/send", phone).body["code"], 0);

  // A code lives five minutes.
  rig.wait(60'000);
  EXPECT_EQ(rig.post("/api/moxie/sms/send", phone).body["code"], 0);
  rig.wait(5 * 60'000);
  EXPECT_EQ(rig.login("13900000001", rig.lastCode("13900000001")).body["code"], 4003);
}

TEST(Server, BadRequestsGetTheEnvelopeAndNothingElse) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  struct Case {
    std::string path, body;
    int status, code;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/moxie/sms/send", "{not json", 400, 4000},
           {"/api/moxie/sms/send", "[1, 2]", 400, 4000},
           {"/api/moxie/sms/send", R"({"phone": 13812345678})", 400, 4000},
           {"/api/moxie/sms/send", R"({"phone": "12345"})", 400, 4001},
           {"/api/moxie/sms/send", R"({"phone": "13812345678'; DROP TABLE users; --"})", 400, 4001},
           {"/api/moxie/auth/login", R"({"phone": "13812345678"})", 400, 4000},
           {"/api/moxie/device/hello", R"({"device_id": 5})", 400, 4000},
           {"/api/moxie/nowhere", "{}", 404, 4040},
           {"/api/moxie/sms/send", std::string(kMaxBody + 1, ' '), 413, 4130}}) {
    const auto reply = rig.send("POST", c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(reply.body["code"], c.code) << c.path << " " << c.body.substr(0, 40);
    EXPECT_TRUE(reply.body["message"].is_string());
  }
  EXPECT_EQ(
      rig.post("/api/moxie/device/hello", {{"device_id", "4b1f3c1e-0000-4000-8000-000000000000"},
                                           {"os", "Linux 6"},
                                           {"app_version", "1.0.7"}})
          .body["code"],
      0);
}

// A stop that comes right after the start is not lost (the server then never ended).
TEST(Server, AServerStoppedAtOnceStops) {
  TempFolder dir;
  for (int i = 0; i < 20; ++i)
    RunningServer(Settings{.data = dir / "data", .bind = "127.0.0.1", .port = 0});
}

// Bodies whose size is not declared, compressed bodies and deep nesting are refused before they
// can cost memory or stack; the server answers on.
TEST(Server, BodiesThatCouldExhaustTheServerAreRefused) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  httplib::Client client("127.0.0.1", rig.server->port());
  const std::string deep = R"({"device_id": "d", "events": [{"uid": "u", "name": "n", "x": )" +
                           std::string(100'000, '[') + std::string(100'000, ']') + "}]}";
  const auto nested = client.Post("/api/moxie/events", deep, "application/json");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 400);
  const auto chunked = client.Post(
      "/api/moxie/events",
      [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) sink.write("{}", 2);
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 411);
  const auto gzipped =
      client.Post("/api/moxie/events", {{"Content-Encoding", "gzip"}}, "{}", "application/json");
  ASSERT_TRUE(gzipped);
  EXPECT_EQ(gzipped->status, 411);
  EXPECT_EQ(rig.post("/api/moxie/events", {{"device_id", "d"}, {"events", Json::array()}}).status,
            200);
}

// A refusal sent while the client is still sending its body: closing at once made the client's
// system reset the connection, and the client, still writing, never read the answer.
TEST(Server, ARefusalReachesAClientStillSending) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  for (int round = 0; round < 3; ++round) {
    httplib::Client client("127.0.0.1", rig.server->port());
    const auto refused = client.Post(
        "/api/moxie/events",
        [](size_t offset, httplib::DataSink& sink) {
          // Each piece goes out after the server has had time to answer and close.
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          const std::string piece(8192, ' ');
          sink.write(piece.data(), piece.size());
          if (offset >= 4 * piece.size()) sink.done();
          return true;
        },
        "application/json");
    ASSERT_TRUE(refused) << httplib::to_string(refused.error());
    EXPECT_EQ(refused->status, 411);
    EXPECT_EQ(refused->get_header_value("Connection"), "close");
  }
  EXPECT_EQ(rig.post("/api/moxie/events", {{"device_id", "d"}, {"events", Json::array()}}).status,
            200);
}

// A raw connection to the server, for what no well-behaved client sends.
class RawConnection {
 public:
  // From `from`, another address of the loopback network when the test needs a second client.
  explicit RawConnection(int port, const char* from = "127.0.0.1")
      : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bound on every read, so that a server that never answers fails the test.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(m_fd); }
  bool connected() const { return m_connected; }
  bool send(const std::string& bytes) {
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  int fd() const { return m_fd; }
  // One answer: its head and the Content-Length bytes of its body (what came when it ends early).
  std::string readAnswer() {
    std::string all;
    char buffer[4096];
    while (true) {
      if (const auto end = all.find("\r\n\r\n"); end != std::string::npos) {
        const auto field = all.find("Content-Length: ");
        const size_t length = field < end ? std::stoul(all.substr(field + 16)) : 0;
        if (all.size() >= end + 4 + length) return all;
      }
      const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (got <= 0) return all;
      all.append(buffer, size_t(got));
    }
  }
  // Everything until the server closes (or the bound passes).
  std::string readToEnd() {
    std::string all;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, size_t(got));
    return all;
  }

 private:
  int m_fd;
  bool m_connected = false;
};

// A request line the server cannot read was answered 400 and the connection kept: its body was
// then served as requests of their own.
TEST(Server, WhatFollowsARequestItCannotReadIsNeverServed) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string smuggled = "GET /api/moxie/characters HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string cases[] = {
      "POST /api/moxie/device/hello HTTP/1.2\r\nContent-Length: " +
          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
      "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled,
  };
  for (const auto& request : cases) {
    RawConnection connection(rig.server->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(request));
    const std::string answer = connection.readToEnd();
    size_t replies = 0;
    for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
         at = answer.find("HTTP/1.1 ", at + 1))
      ++replies;
    EXPECT_EQ(replies, 1u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
}

// A client that sends a byte now and then kept its worker, and the server's stop waited for it.
TEST(Server, AStopEndsAClientThatSendsSlowly) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  RawConnection connection(rig.server->port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send("GET /api/moxie/char"));
  std::atomic<int> sent{0};
  std::thread trickle([&] {
    // Up to 20 s of one byte every 200 ms; it ends early once the server is gone.
    for (int i = 0; i < 100; ++i) {
      if (!connection.send("a")) return;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  while (sent < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rig.server->stop();
  rig.server->wait();
  const int sentWhileStopping = sent;
  const std::string answer = connection.readToEnd();
  trickle.join();
  EXPECT_EQ(answer, "") << "the half-sent request was not served";
  EXPECT_LT(sentWhileStopping, 50) << "the stop waited for the client to finish";
}

// A complete catalog character in `folder`, its clip 100,000 bytes long.
void writeCharacter(const std::filesystem::path& folder, const std::string& code);

// Scenario: one request of four million header lines took the server from 64 MB to 700 MB and
// was answered 200. A head too large or with too many lines is refused before it is kept.
TEST(Server, AHeadTooLargeOrTooLongIsRefusedAndTheServerAnswersOn) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  std::string manyLines, oneHuge = "X-Big: " + std::string(40'000, 'a') + "\r\n";
  for (int i = 0; i < 150; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  // Lines ending in a bare LF are no end of the head to the library, which reads on past them.
  const std::string bareFirst = "X-Bare: 1\n\n" + manyLines + "\r\n";
  for (const std::string& headers : {manyLines, oneHuge, bareFirst}) {
    RawConnection connection(rig.server->port());
    ASSERT_TRUE(connection.connected());
    connection.send("GET /api/moxie/custom/plans HTTP/1.1\r\nHost: x\r\n" + headers);
    // The flood goes on; the server has heard enough.
    for (int i = 0; i < 200 && connection.send(std::string(8192, 'h')); ++i) {
    }
    const std::string answer = connection.readToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
  }
  EXPECT_EQ(rig.send("GET", "/api/moxie/custom/plans", "").status, 200);
}

// Scenario: 2,700 ranges "bytes=0-,0-,..." of a 97 KB clip built a 263 MB answer in memory. Many
// ranges, or ranges that overlap, get the file once; a few distinct ones are still served.
TEST(Server, ManyOrOverlappingRangesGetTheWholeFile) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  writeCharacter(rig.dir / "catalog" / "bunny", "bunny");
  rig.restart();
  httplib::Client client("127.0.0.1", rig.server->port());
  const auto whole = client.Get("/files/catalog/bunny/stand.mp4");
  ASSERT_TRUE(whole && whole->status == 200);
  std::string bomb = "bytes=0-", escaped = "bytes=0-", wide = "bytes=0-";
  for (int i = 0; i < 2700; ++i) bomb += ",0-";
  // The library decodes escapes in header values, and takes the first of two Range headers.
  for (int i = 0; i < 100; ++i) escaped += "%2C0-";
  for (int i = 0; i < 100; ++i) wide += "%u002C0-";
  const std::vector<httplib::Headers> cases = {
      {{"Range", bomb}},
      {{"Range", "bytes=0-9,5-19"}},
      {{"Range", "bytes=0-1,3-4,6-7,9-10,12-13"}},
      {{"Range", escaped}},
      {{"Range", wide}},
      {{"Range", bomb}, {"Range", "bytes=0-1"}},
  };
  for (const auto& headers : cases) {
    const std::string label = headers.begin()->second.substr(0, 40);
    const auto got = client.Get("/files/catalog/bunny/stand.mp4", headers);
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(got->status, 200) << label;
    EXPECT_EQ(got->body.size(), whole->body.size()) << label;
    EXPECT_TRUE(got->body == whole->body) << label;
  }
  const auto two = client.Get("/files/catalog/bunny/stand.mp4", {{"Range", "bytes=0-1,10-11"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 206);
}

// Scenario: 70 connections each sending a header line every 3 s held every worker, and a normal
// request waited until it timed out. Slow clients now cost no worker: another client is served
// at once, and a head that does not arrive in time is answered 408.
TEST(Server, SlowClientsHoldNoWorkerAndTheirHeadsHaveADeadline) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<RawConnection>(rig.server->port(), "127.0.0.2"));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /api/moxie/custom/plans HTTP/1.1\r\nHost: x\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 40 && !done; ++round) {
      for (auto& connection : slow) connection->send("X-Slow: " + std::to_string(round) + "\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  httplib::Client client("127.0.0.1", rig.server->port());
  client.set_read_timeout(std::chrono::seconds(8));
  const auto served = client.Get("/api/moxie/custom/plans");
  done = true;
  trickle.join();
  ASSERT_TRUE(served) << "a client behind 80 slow ones was not served";
  EXPECT_EQ(served->status, 200);

  rig.http.headTime = std::chrono::milliseconds(1000);
  rig.restart();
  RawConnection late(rig.server->port());
  ASSERT_TRUE(late.connected());
  late.send("GET /api/moxie/custom/plans HTTP/1.1\r\n");
  std::thread dribble([&late] {
    for (int i = 0; i < 30 && late.send("X-Late: 1\r\n"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  const std::string answer = late.readToEnd();
  dribble.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer.substr(0, 200);
}

// One address holds at most so many connections; others are served meanwhile.
TEST(Server, ConnectionsFromOneAddressAreCapped) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.http.connectionsPerAddress = 3;
  rig.restart();
  // Each served once and kept open: the server has taken it in before the next one connects (its
  // accepted connections are handed over by two threads, in either order).
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(rig.server->port(), "127.0.0.3"));
    ASSERT_TRUE(held.back()->connected());
    held.back()->send("GET /api/moxie/custom/plans HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(held.back()->readAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  }
  RawConnection fourth(rig.server->port(), "127.0.0.3");
  ASSERT_TRUE(fourth.connected());
  const std::string refused = fourth.readToEnd();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused.substr(0, 200);
  EXPECT_EQ(rig.send("GET", "/api/moxie/custom/plans", "").status, 200);
  // One that closed makes room.
  held.pop_back();
  for (int attempt = 0; attempt < 50; ++attempt) {
    RawConnection again(rig.server->port(), "127.0.0.3");
    again.send("GET /api/moxie/custom/plans HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (again.readToEnd().rfind("HTTP/1.1 200 ", 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "a closed connection's room was not given to another";
}

// A client may end its sending once its requests are out (a half close): they are answered all
// the same, then the connection ends, also when the last of them asks for that itself.
TEST(Server, RequestsBeforeTheClientsEndOfSendingAreAnswered) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string request = "GET /api/moxie/custom/plans HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string closing =
      "GET /api/moxie/custom/plans HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::vector<std::pair<std::string, size_t>> cases = {
      {request, 1}, {request + request + request, 3}, {closing, 1}, {request + closing, 2}};
  for (const auto& [requests, count] : cases) {
    RawConnection connection(rig.server->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(requests));
    ::shutdown(connection.fd(), SHUT_WR);
    const std::string answer = connection.readToEnd();
    size_t answered = 0;
    for (size_t at = answer.find("HTTP/1.1 200 "); at != std::string::npos;
         at = answer.find("HTTP/1.1 200 ", at + 1))
      ++answered;
    EXPECT_EQ(answered, count) << answer.substr(0, 200);
  }
}

// Behind a trusted proxy the client is the last address the proxy added, also when the client
// sent an X-Forwarded-For of its own and the proxy added its line after it; from anyone else the
// header names nobody.
TEST(HttpServer, ATrustedProxyNamesTheClientAndNoOneElseDoes) {
  HttpLimits limits;
  limits.trustedProxies = {"127.0.0.1"};
  HttpServer http(limits);
  http.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr, "text/plain");
  });
  const int port = http.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listening([&http] {
    http.listen_after_bind();
    http.finish();
  });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct Case {
    const char* from;
    std::string headers;
    const char* client;
  };
  const Case cases[] = {
      {"127.0.0.1", "X-Forwarded-For: 10.0.0.7\r\n", "10.0.0.7"},
      {"127.0.0.1", "X-Forwarded-For: 6.6.6.6, 10.0.0.7\r\n", "10.0.0.7"},
      {"127.0.0.1", "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-For: 10.0.0.7\r\n", "10.0.0.7"},
      {"127.0.0.1", "X-Forwarded-For: nobody\r\n", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.4", "X-Forwarded-For: 10.0.0.7\r\n", "127.0.0.4"},
  };
  for (const auto& [from, headers, client] : cases) {
    RawConnection connection(port, from);
    ASSERT_TRUE(connection.connected());
    connection.send("GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n");
    const std::string answer = connection.readToEnd();
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(body + 4), client) << from << " " << headers;
  }
  http.stop();
  listening.join();
}

// A trusted proxy is known by its address however it is written: on a socket for both families
// its IPv4 address comes as one mapped into IPv6, and an address given in capitals or in full is
// still the same one.
TEST(HttpServer, ATrustedProxyIsKnownByItsAddressHoweverWritten) {
  struct Case {
    const char* bind;
    const char* proxy;
  };
  const Case cases[] = {
      {"::", "127.0.0.1"},
      {"127.0.0.1", "::ffff:127.0.0.1"},
      {"::", "::FFFF:7F00:1"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& [bind, proxy] : cases) {
    HttpLimits limits;
    limits.trustedProxies = {proxy};
    HttpServer http(limits);
    http.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr, "text/plain");
    });
    const int port = http.bind_to_any_port(bind);
    if (port <= 0) {
      ADD_FAILURE() << "cannot listen on " << bind;
      continue;
    }
    std::thread listening([&http] {
      http.listen_after_bind();
      http.finish();
    });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    connection.send(
        "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-For: 10.0.0.7\r\n\r\n");
    const std::string answer = connection.readToEnd();
    const size_t body = answer.find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos) << answer;
    if (body != std::string::npos)
      EXPECT_EQ(answer.substr(body + 4), "10.0.0.7") << bind << " trusting " << proxy;
    http.stop();
    listening.join();
  }
}

// An IPv6 client is given a whole /64, so its connections count together however many of its
// addresses it uses, as its requests do. The test runs again, as a new process, in a network of its
// own where it may add addresses; skipped where no such network can be made.
TEST(HttpServer, ConnectionsFromOneIpv6NetworkAreCappedTogether) {
  if (!std::getenv("MOXIE_TEST_OWN_NETWORK")) {
    if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only unshare and exec here: the parent's threads are not in the child.
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (uid == 0 ? ::unshare(CLONE_NEWNET) != 0 : ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        ::_exit(77);
      if (uid != 0) {
        const auto write = [](const char* file, const std::string& text) {
          std::ofstream(file) << text;
        };
        write("/proc/self/setgroups", "deny");
        write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
      }
      ::setenv("MOXIE_TEST_OWN_NETWORK", "1", 1);
      const std::string filter =
          "--gtest_filter=HttpServer.ConnectionsFromOneIpv6NetworkAreCappedTogether";
      ::execl("/proc/self/exe", "server_test", filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(77);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network of the test's own can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in a network of its own failed (see above)";
    return;
  }
  ASSERT_EQ(std::system("ip link set lo up && for n in 1 2 3; do "
                        "ip -6 addr add 2001:db8::$n/64 dev lo nodad || exit 1; done"),
            0);
  HttpLimits limits;
  limits.connectionsPerAddress = 2;
  HttpServer http(limits);
  // The first two stay open between requests for as long as the test takes.
  http.set_keep_alive_timeout(300);
  http.Get("/plans", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  const int port = http.bind_to_any_port("::1");
  ASSERT_GT(port, 0);
  std::thread listening([&http] {
    http.listen_after_bind();
    http.finish();
  });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<int> sockets;
  const auto connectFrom = [port, &sockets](const char* from) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockets.push_back(fd);
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from, &source.sin6_addr);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool connected =
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    EXPECT_TRUE(connected) << from;
    return fd;
  };
  // Each of the first two is answered once, so both are surely counted before the third comes.
  const std::string kept = "GET /plans HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* from : {"2001:db8::1", "2001:db8::2"}) {
    const int fd = connectFrom(from);
    ::send(fd, kept.data(), kept.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; answer.find("\r\n\r\n{}") == std::string::npos &&
                      (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, size_t(got));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << from << ": " << answer.substr(0, 200);
  }
  const int third = connectFrom("2001:db8::3");
  const std::string whole = "GET /plans HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(third, whole.data(), whole.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(third, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, size_t(got));
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer.substr(0, 200);
  for (const int fd : sockets) ::close(fd);
  http.stop();
  listening.join();
}

// A body or an answer that moves slower than the minimum rate ends its connection: a trickle
// could otherwise hold a worker for as long as it kept within the wait for each piece.
TEST(Server, ABodyOrAnAnswerTooSlowEndsItsConnection) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  writeCharacter(rig.dir / "catalog" / "bunny", "bunny");
  rig.http.minRate = 64 * 1024;
  rig.http.rateGrace = std::chrono::milliseconds(1000);
  rig.restart();
  // The rate holds for what came, whatever length was declared; a length beyond any body the
  // server takes is refused before anything is read.
  for (const char* length : {"100000", "8000000", "1000000000000000"}) {
    RawConnection upload(rig.server->port());
    ASSERT_TRUE(upload.connected());
    upload.send(
        "POST /api/moxie/events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json"
        "\r\nContent-Length: " +
        std::string(length) + "\r\n\r\n{");
    int pieces = 0;
    for (; pieces < 100 && upload.send(std::string(1024, ' ')); ++pieces)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(pieces, 100) << "a body of 10 KiB/s, " << length << " bytes declared, went on";
  }

  // A reader that takes nothing: once the socket buffers are full, the answer falls behind the
  // rate and the connection ends, far short of the hundred megabytes asked for.
  RawConnection reader(rig.server->port());
  ASSERT_TRUE(reader.connected());
  std::string requests;
  for (int i = 0; i < 1000; ++i)
    requests += "GET /files/catalog/bunny/stand.mp4 HTTP/1.1\r\nHost: x\r\n\r\n";
  reader.send(requests);
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  const std::string read = reader.readToEnd();
  EXPECT_LT(read.size(), 1000 * 90'000u / 2) << "the answers went on to a client that read none";
  EXPECT_EQ(rig.send("GET", "/api/moxie/custom/plans", "").status, 200);
}

// Scenario: "pet.json%00.html" was served as a page, a stored-HTML vector through a pet's name.
// A NUL in a path is refused, and no answer is to be sniffed for another type.
TEST(Server, ANulInAPathIsRefusedAndNothingIsSniffed) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  writeCharacter(rig.dir / "catalog" / "bunny", "bunny");
  rig.restart();
  httplib::Client client("127.0.0.1", rig.server->port());
  const auto nul = client.Get("/files/catalog/bunny/pet.json%00.html");
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->status, 400);
  for (const char* path :
       {"/files/catalog/bunny/pet.json", "/api/moxie/custom/plans", "/nothing"}) {
    const auto got = client.Get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
}

// However many arrive at once: one code per minute, five guesses per code.
TEST(Server, ConcurrentSendsAndGuessesKeepTheLimits) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const auto together = [](int count, auto call) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(call);
    for (auto& thread : threads) thread.join();
  };
  std::atomic<int> sent{0}, judged{0};
  together(16, [&] {
    if (rig.post("/api/moxie/sms/send", {{"phone", "13400000009"}}).body["code"] == 0) ++sent;
  });
  EXPECT_EQ(sent, 1);
  const std::string code = rig.lastCode("13400000009");
  const std::string wrong = code == "000000" ? "111111" : "000000";
  together(32, [&] {
    const auto reply = rig.login("13400000009", wrong).body["code"];
    if (reply == 4004 || reply == 4005) ++judged;
  });
  EXPECT_EQ(judged, 5);
  EXPECT_EQ(rig.login("13400000009", code).body["code"], 4003);
}

TEST(Server, UsersAndTokensSurviveARestart) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string token = rig.signIn("13700000002");
  const auto before = rig.login("13700000002", "000000");  // no code now
  EXPECT_EQ(before.body["code"], 4003);
  rig.restart();
  EXPECT_EQ(rig.post("/api/moxie/auth/logout", Json::object(), token).body["code"], 0);
  // Signing in again is the same user.
  const std::string again = rig.signIn("13700000002");
  EXPECT_NE(again, token);
}

constexpr int64_t kDayMs = 86'400'000;

// A token lived until its sign-out, however long it lay unused. Unused for the idle days (180) it
// is refused exactly as an unknown one. Its use is recorded once a day at most, not once a
// request, so the recorded use may be up to a day older than the last: a token lapses within the
// day after the idle days, never sooner.
TEST(Server, ATokenUnusedForHalfAYearIsRefusedAsAnUnknownOne) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const int64_t signedInAt = rig.now;
  const std::string used = rig.signIn("13700000011");
  struct Case {
    std::string token;
    int64_t unusedMs;
    int status;
  };
  Case cases[] = {{rig.signIn("13700000012"), 180 * kDayMs, 200},
                  {rig.signIn("13700000013"), 181 * kDayMs, 200},
                  {rig.signIn("13700000014"), 181 * kDayMs + 1, 401}};
  const auto ask = [&rig](const std::string& token) {
    return rig.send("GET", "/api/moxie/custom/requests", "", token);
  };
  const auto recordedUse = [&rig](const std::string& token) {
    return rig.database.number(
        rig.dir / "data", "SELECT last_used FROM tokens WHERE hash = '" + sha256Hex(token) + "'");
  };
  // Requests within a day of the recorded use write nothing; the first after it records it.
  rig.wait(kDayMs);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ask(used).status, 200);
  EXPECT_EQ(recordedUse(used), signedInAt);
  rig.wait(1);
  ASSERT_EQ(ask(used).status, 200);
  EXPECT_EQ(recordedUse(used), signedInAt + kDayMs + 1);
  ASSERT_EQ(ask(used).status, 200);
  EXPECT_EQ(recordedUse(used), signedInAt + kDayMs + 1);

  const Reply unknown = ask("not-a-token");
  EXPECT_EQ(unknown.status, 401);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unusedMs);
    rig.now = signedInAt + c.unusedMs;
    const Reply reply = ask(c.token);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) EXPECT_EQ(reply.body, unknown.body);
  }
  // The token used on the second day goes on; the lapsed one stays refused, for sign-out too.
  EXPECT_EQ(ask(used).status, 200);
  EXPECT_EQ(ask(cases[2].token).status, 401);
  EXPECT_EQ(rig.post("/api/moxie/auth/logout", Json::object(), cases[2].token).status, 401);
}

// The idle days are the server's option; 0 lets tokens live until their sign-out.
TEST(Server, TheIdleDaysOfATokenAreAnOption) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const struct {
    int64_t idleDays, unusedMs;
    int status;
  } cases[] = {{30, 31 * kDayMs, 200}, {30, 31 * kDayMs + 1, 401}, {0, 3650 * kDayMs, 200}};
  int phone = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.idleDays << " days, unused for " << c.unusedMs);
    rig.limits.tokenIdleDays = c.idleDays;
    rig.restart();
    const std::string token = rig.signIn("1370000002" + std::to_string(phone++));
    rig.wait(c.unusedMs);
    EXPECT_EQ(rig.send("GET", "/api/moxie/custom/requests", "", token).status, c.status);
  }
}

Json stats(double updatedAt, double intimacy) {
  return {{"intimacy", intimacy},    {"satiety", 50.0},     {"health", 100.0},
          {"companionStartedAt", 1}, {"interactionDay", 1}, {"todayInteractions", 0},
          {"updatedAt", updatedAt}};
}

TEST(Server, SyncStoresAtTheCurrentVersionAndMergesAStaleOne) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string token = rig.signIn("13600000003");
  const Json first{
      {"settings", {{"updatedAt", 100}, {"currentPetId", "a"}, {"adoptedPetIds", {"a"}}}},
      {"stats", {{"a", stats(100, 60)}, {"b", stats(100, 50)}}},
      {"voice", nullptr}};
  const auto one = rig.putSync(0, first, token);
  ASSERT_EQ(one.body["code"], 0) << one.body.dump();
  EXPECT_EQ(one.body["data"]["version"], 1);
  EXPECT_EQ(one.body["data"]["data"], first);

  // Another computer, behind: its older settings lose, its newer pet and voice win.
  const Json other{
      {"settings", {{"updatedAt", 50}, {"currentPetId", "b"}, {"adoptedPetIds", {"b"}}}},
      {"stats", {{"a", stats(90, 99)}, {"b", stats(200, 70)}, {"c", stats(10, 1)}}},
      {"voice", {{"updatedAt", 300}, {"choices", {{"a", "sweet"}}}}}};
  const auto two = rig.putSync(0, other, token);
  ASSERT_EQ(two.body["code"], 0) << two.body.dump();
  EXPECT_EQ(two.body["data"]["version"], 2);
  const Json merged = two.body["data"]["data"];
  EXPECT_EQ(merged["settings"], first["settings"]);
  EXPECT_EQ(merged["stats"]["a"], stats(100, 60));
  EXPECT_EQ(merged["stats"]["b"], stats(200, 70));
  EXPECT_EQ(merged["stats"]["c"], stats(10, 1));
  EXPECT_EQ(merged["voice"], other["voice"]);

  // Kept across a restart; another user has a document of their own.
  rig.restart();
  EXPECT_EQ(rig.putSync(2, merged, token).body["data"]["version"], 3);
  const std::string stranger = rig.signIn("13600000004");
  EXPECT_EQ(rig.putSync(0, Json::object(), stranger).body["data"]["version"], 1);

  // Refusals: no token, a malformed document.
  EXPECT_EQ(rig.putSync(0, first, "nobody").status, 401);
  for (const Json& bad : {Json::array(), Json{{"settings", {{"updatedAt", "late"}}}},
                          Json{{"stats", {{"Bad_Id", stats(1, 1)}}}}, Json{{"stats", {{"a", 1}}}}})
    EXPECT_EQ(rig.putSync(3, bad, token).body["code"], 4000) << bad.dump();
}

// The same pet on two computers: one fed it, the other's record only aged afterwards. The meal and
// its count are kept whichever arrives last.
TEST(Server, SyncKeepsAnInteractionThatANewerButOnlyAgedRecordLacks) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string token = rig.signIn("13600000005");
  const auto record = [](int64_t updatedAt, double intimacy, int64_t today) {
    return Json{{"intimacy", intimacy},       {"satiety", 80.0},     {"health", 100.0},
                {"companionStartedAt", 1000}, {"interactionDay", 0}, {"todayInteractions", today},
                {"updatedAt", updatedAt}};
  };
  ASSERT_EQ(rig.putSync(0, {{"stats", {{"a", record(1000, 61, 1)}}}}, token).body["code"], 0);
  const auto reply = rig.putSync(0, {{"stats", {{"a", record(61000, 60, 0)}}}}, token);
  const Json merged = reply.body["data"]["data"]["stats"]["a"];
  EXPECT_EQ(merged["intimacy"], 61.0);
  EXPECT_EQ(merged["todayInteractions"], 1);
  EXPECT_EQ(merged["updatedAt"], 61000);
}

TEST(Server, EventsAreKeptOncePerDeviceAndReadOnlyWithTheAdminSecret) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const Json batch{{"device_id", "dev-1"},
                   {"events",
                    {{{"uid", "u1"}, {"name", "app_start"}, {"ts", 1}},
                     {{"uid", "u2"}, {"name", "heartbeat"}, {"ts", 2}},
                     "not an event",
                     {{"name", "no uid"}}}}};
  EXPECT_EQ(rig.post("/api/moxie/events", batch).body["data"]["accepted"], 2);
  EXPECT_EQ(rig.post("/api/moxie/events", batch).body["data"]["accepted"], 0);  // sent again

  httplib::Client client("127.0.0.1", rig.server->port());
  EXPECT_EQ(client.Get("/api/moxie/events?device_id=dev-1")->status, 403);
  EXPECT_EQ(client.Get("/api/moxie/events?device_id=dev-1", {{"X-Moxie-Admin", "guess"}})->status,
            403);
  std::ifstream secretFile(rig.dir / "data" / "admin.secret");
  std::string secret;
  secretFile >> secret;
  const auto read = client.Get("/api/moxie/events?device_id=dev-1", {{"X-Moxie-Admin", secret}});
  ASSERT_TRUE(read);
  const Json events = Json::parse(read->body)["data"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "app_start");
  EXPECT_EQ(events[1]["uid"], "u2");
}

// Text reaches either storage as it came: a value cut to its limit is cut between characters, and
// an id holding a NUL (which PostgreSQL would silently end there) is refused, so it can never pass
// for another id and have that one's events taken as copies.
TEST(Server, TextIsKeptAsSentOrRefusedOnEitherStorage) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string wide = "设备";  // three bytes a character: the limits below fall inside one
  const auto hello =
      rig.post("/api/moxie/device/hello", {{"device_id", "d1"},
                                           {"os", std::string(199, 'o') + wide},
                                           {"app_version", std::string(39, 'v') + wide}});
  EXPECT_EQ(hello.body["code"], 0) << hello.body.dump();
  EXPECT_EQ(rig.post("/api/moxie/sms/send", {{"phone", "13900000031"}}).body["code"], 0);
  const auto login =
      rig.post("/api/moxie/auth/login", {{"phone", "13900000031"},
                                         {"code", rig.lastCode("13900000031")},
                                         {"device_id", std::string(63, 'd') + wide}});
  EXPECT_EQ(login.body["code"], 0) << login.body.dump();

  const std::string nul(1, '\0');
  for (const char* path : {"/api/moxie/device/hello", "/api/moxie/events"})
    EXPECT_EQ(rig.post(path, {{"device_id", "d2" + nul + "x"}, {"events", Json::array()}}).status,
              400)
        << path;
  const Json batch{
      {"device_id", "d3"},
      {"events",
       {{{"uid", "u" + nul + "junk"}, {"name", "junk"}}, {{"uid", "u"}, {"name", "app_start"}}}}};
  EXPECT_EQ(rig.post("/api/moxie/events", batch).body["data"]["accepted"], 1);
  std::ifstream secretFile(rig.dir / "data" / "admin.secret");
  std::string secret;
  secretFile >> secret;
  httplib::Client client("127.0.0.1", rig.server->port());
  const auto read = client.Get("/api/moxie/events?device_id=d3", {{"X-Moxie-Admin", secret}});
  ASSERT_TRUE(read);
  const Json events = Json::parse(read->body)["data"];
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["name"], "app_start");
}

// A catalog character as tools make them: a complete pet folder named by its code.
void writeCharacter(const std::filesystem::path& folder, const std::string& code) {
  testing::writeText(folder / "pet.json",
                     R"({"schema": 1, "id": "paid-)" + code +
                         R"(", "name": "兔兔", "species": "other", "origin": "paid",)"
                         R"( "cover": "cover.png", "card": "card.jpg", "actions": ["stand"],)"
                         R"( "voices": [{"id": "soft", "name": "软软"}], "tags": ["可爱"]})");
  testing::writeText(folder / "stand.mp4", std::string(100'000, 'v'));
  testing::writeText(folder / "cover.png", "cover");
  testing::writeText(folder / "card.jpg", "card");
  testing::writeText(folder / "voices" / "soft" / "stand-1.wav", "RIFF");
}

TEST(Server, CatalogListsCompleteCharactersAndServesTheirFilesWithRanges) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  writeCharacter(rig.dir / "catalog" / "bunny", "bunny");
  writeCharacter(rig.dir / "catalog" / "wrong", "other");  // its id is not paid-wrong
  testing::writeText(rig.dir / "catalog" / "junk" / "pet.json", "{");
  rig.restart();

  const auto list = rig.send("GET", "/api/moxie/characters", "");
  ASSERT_EQ(list.body["code"], 0);
  ASSERT_EQ(list.body["data"].size(), 1u) << list.body.dump();
  const Json bunny = list.body["data"][0];
  EXPECT_EQ(bunny["code"], "bunny");
  EXPECT_EQ(bunny["name"], "兔兔");
  EXPECT_EQ(bunny["species"], "other");
  EXPECT_EQ(bunny["voices"], (Json::array({{{"id", "soft"}, {"name", "软软"}}})));
  const std::string base = "http://127.0.0.1:" + std::to_string(rig.server->port());
  EXPECT_EQ(bunny["card_url"], base + "/files/catalog/bunny/card.jpg");

  const auto assets = rig.send("GET", "/api/moxie/characters/bunny/assets", "");
  ASSERT_EQ(assets.body["code"], 0);
  EXPECT_EQ(assets.body["data"]["pet_id"], "paid-bunny");
  const Json files = assets.body["data"]["files"];
  ASSERT_EQ(files.size(), 5u);
  httplib::Client client("127.0.0.1", rig.server->port());
  for (const auto& file : files) {
    const std::string url = file["url"];
    ASSERT_EQ(url.rfind(base, 0), 0u);
    const auto got = client.Get(url.substr(base.size()).c_str());
    ASSERT_TRUE(got && got->status == 200) << url;
    EXPECT_EQ(got->body.size(), file["bytes"].get<size_t>());
    EXPECT_EQ(sha256Hex(got->body), file["sha256"].get<std::string>()) << url;
    EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(got->body.size()));
  }
  const auto part = client.Get("/files/catalog/bunny/stand.mp4", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, std::string(10, 'v'));

  EXPECT_EQ(rig.send("GET", "/api/moxie/characters/nobody/assets", "").status, 404);
  // Nothing outside the catalog: not the database, not the secrets.
  for (const char* escape :
       {"/files/catalog/../data/moxie.db", "/files/catalog/%2e%2e/data/admin.secret",
        "/files/catalog/bunny/../../data/admin.secret"}) {
    const auto got = client.Get(escape);
    ASSERT_TRUE(got);
    EXPECT_NE(got->status, 200) << escape;
  }
}

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "photo" + std::string("\xFF\xD9", 2);

TEST(Server, UploadTicketsAreSignedOneTimeAndTakeOnlyJpegsWithinTheirLimits) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string token = rig.signIn("13500000005");
  const auto tickets = rig.post("/api/moxie/custom/upload-tickets", {{"count", 3}}, token);
  ASSERT_EQ(tickets.body["code"], 0) << tickets.body.dump();
  ASSERT_EQ(tickets.body["data"].size(), 3u);
  EXPECT_EQ(rig.post("/api/moxie/custom/upload-tickets", {{"count", 4}}, token).body["code"], 4000);
  EXPECT_EQ(rig.post("/api/moxie/custom/upload-tickets", {{"count", 1}}).status, 401);

  httplib::Client client("127.0.0.1", rig.server->port());
  // Posts a file with a ticket's fields, some of them changed.
  const auto upload = [&](const Json& ticket, const std::string& file, const Json& changed = {}) {
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : ticket["fields"].items()) {
      const auto it = changed.find(name);
      items.push_back({name, (it != changed.end() ? *it : value).get<std::string>(), "", ""});
    }
    items.push_back({"file", file, "photo.jpg", "image/jpeg"});
    const auto result = client.Post("/upload", items);
    return result ? result->status : 0;
  };
  const Json first = tickets.body["data"][0], second = tickets.body["data"][1];
  EXPECT_EQ(upload(first, kJpeg, {{"max_bytes", "99999999"}}), 403);  // tampered
  EXPECT_EQ(upload(first, "\x89PNG\r\n\x1a\n renamed", {}), 400);     // not a JPEG
  EXPECT_EQ(upload(first, kJpeg), 204);
  EXPECT_EQ(upload(first, kJpeg), 409);  // one time
  rig.wait(kTicketLifeMs + 1);
  EXPECT_EQ(upload(second, kJpeg), 403);  // expired

  // A photo that cannot be written leaves its ticket usable.
  const Json spare = tickets.body["data"][2];
  const auto userFolder =
      rig.dir / "data" / "uploads" /
      std::filesystem::path(spare["key"].get<std::string>()).parent_path().filename();
  std::filesystem::remove_all(userFolder);
  testing::writeText(userFolder, "in the way");
  rig.wait(-kTicketLifeMs - 1);
  EXPECT_EQ(upload(spare, kJpeg), 500);
  std::filesystem::remove(userFolder);
  EXPECT_EQ(upload(spare, kJpeg), 204);
  rig.wait(kTicketLifeMs + 1);

  const Json fresh =
      rig.post("/api/moxie/custom/upload-tickets", {{"count", 1}}, token).body["data"][0];
  EXPECT_EQ(upload(fresh, std::string(kJpeg.substr(0, 4)) + std::string(kMaxPhoto, 'x') +
                              std::string("\xFF\xD9", 2)),
            413);

  // A request names only photos its user uploaded.
  const std::string other = rig.signIn("13500000006");
  const Json request{{"name", " 团子 "}, {"species", "cat"}, {"photo_keys", {first["key"]}}};
  EXPECT_EQ(rig.post("/api/moxie/custom/requests", request, other).body["data"]["field"],
            "photo_keys");
  const auto created = rig.post("/api/moxie/custom/requests", request, token);
  ASSERT_EQ(created.body["code"], 0) << created.body.dump();
  EXPECT_EQ(created.body["data"]["name"], "团子");
  EXPECT_EQ(created.body["data"]["status"], "draft");
  EXPECT_TRUE(created.body["data"]["plan_code"].is_null());
  for (const auto& [key, value, field] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"name", "  ", "name"},
           {"species", "dragon", "species"},
           {"photo_keys", Json::array(), "photo_keys"}}) {
    Json bad = request;
    bad[key] = value;
    EXPECT_EQ(rig.post("/api/moxie/custom/requests", bad, token).body["data"]["field"], field);
  }
  const auto list = rig.send("GET", "/api/moxie/custom/requests", "", token);
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["id"], created.body["data"]["id"]);
  EXPECT_EQ(rig.send("GET", "/api/moxie/custom/requests", "", other).body["data"].size(), 0u);
  EXPECT_EQ(rig.send("GET", "/api/moxie/custom/plans", "").body["data"].size(), 2u);
}

// A real photo: a warm gradient, as a JPEG.
std::string photoJpeg() {
  QImage image(320, 240, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, qRgb(200 + x / 8, 120 + y / 4, 90));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 90);
  return bytes.toStdString();
}

TEST(Server, ARequestIsFollowedToDeliveryAndItsPetDownloadsComplete) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.pace = std::chrono::milliseconds(20);
  rig.restart();
  const std::string token = rig.signIn("13300000007");
  const Json ticket =
      rig.post("/api/moxie/custom/upload-tickets", {{"count", 1}}, token).body["data"][0];
  httplib::Client client("127.0.0.1", rig.server->port());
  httplib::MultipartFormDataItems items;
  for (const auto& [name, value] : ticket["fields"].items())
    items.push_back({name, value.get<std::string>(), "", ""});
  items.push_back({"file", photoJpeg(), "photo.jpg", "image/jpeg"});
  ASSERT_EQ(client.Post("/upload", items)->status, 204);
  const auto created =
      rig.order(token, {{"name", "团子"}, {"species", "cat"}, {"photo_keys", {ticket["key"]}}});
  ASSERT_EQ(created.body["code"], 0);
  const int64_t id = created.body["data"]["id"];

  // Followed through its stages until delivered (bounded, not timed: making the pet takes seconds).
  std::set<std::string> seen;
  Json record;
  for (int i = 0; i < 30000 && record["status"] != "delivered" && record["status"] != "failed";
       ++i) {
    record = rig.send("GET", "/api/moxie/custom/requests", "", token).body["data"][0];
    seen.insert(record["status"].get<std::string>() +
                (record["stage"].is_string() ? "/" + record["stage"].get<std::string>() : ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(record["status"], "delivered") << record.dump();
  EXPECT_TRUE(seen.contains("generating/refs"));
  EXPECT_TRUE(seen.contains("generating/video"));
  const std::string petId = record["pet_id"];
  EXPECT_EQ(petId.rfind("custom-" + std::to_string(id) + "-", 0), 0u);

  const auto deliveries = rig.send("GET", "/api/moxie/custom/deliveries", "", token).body["data"];
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0], (Json{{"id", id}, {"pet_id", petId}, {"name", "团子"}}));
  const std::string path = "/api/moxie/custom/requests/" + std::to_string(id) + "/assets";
  EXPECT_EQ(rig.send("GET", path, "", rig.signIn("13300000008")).status, 404);  // not theirs
  const auto assets = rig.send("GET", path, "", token).body["data"];
  ASSERT_EQ(assets["pet_id"], petId);
  const std::string base = "http://127.0.0.1:" + std::to_string(rig.server->port());
  const auto folder = rig.dir / "downloaded";
  for (const auto& file : assets["files"]) {
    const std::string url = file["url"];
    const auto got = client.Get(url.substr(base.size()).c_str());
    ASSERT_TRUE(got && got->status == 200) << url;
    EXPECT_EQ(sha256Hex(got->body), file["sha256"].get<std::string>());
    testing::writeText(folder / file["path"].get<std::string>(), got->body);
  }
  // A complete pet of its own: it reads, and every clip is H.264.
  const auto pet = domain::parsePet(testing::readText(folder / "pet.json"), folder);
  EXPECT_EQ(pet.id, petId);
  EXPECT_EQ(pet.origin, domain::PetOrigin::custom);
  EXPECT_EQ(pet.name, "团子");
  for (const auto& action : pet.actions) {
    const auto info = videokit::probeVideo(pet.actionFile(action));
    ASSERT_TRUE(info) << action;
    EXPECT_EQ(info->codec, "h264") << action;
  }
}

// Two servers on one storage and one files folder, as behind a load balancer: whatever holds on
// one holds across both.
TEST(TwoServers, SendsAndGuessesSpreadOverBothKeepTheLimits) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.startSecond();
  const auto together = [](int count, auto call) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(call, i);
    for (auto& thread : threads) thread.join();
  };
  std::atomic<int> sent{0}, judged{0};
  together(16, [&](int i) {
    if (rig.post("/api/moxie/sms/send", {{"phone", "13400000019"}}, {}, i % 2).body["code"] == 0)
      ++sent;
  });
  EXPECT_EQ(sent, 1);
  const std::string code = rig.lastCode("13400000019");
  const std::string wrong = code == "000000" ? "111111" : "000000";
  together(32, [&](int i) {
    const auto reply = rig.login("13400000019", wrong, i % 2).body["code"];
    if (reply == 4004 || reply == 4005) ++judged;
  });
  EXPECT_EQ(judged, 5);
  EXPECT_EQ(rig.login("13400000019", code, 1).body["code"], 4003);
  // A minute later one more code, from either server, and it signs in on the other.
  rig.wait(61'000);
  ASSERT_EQ(rig.post("/api/moxie/sms/send", {{"phone", "13400000019"}}, {}, 1).body["code"], 0);
  EXPECT_EQ(rig.login("13400000019", rig.lastCode("13400000019"), 0).body["code"], 0);
}

TEST(TwoServers, ATicketFromOneUploadsOnceAcrossBoth) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.startSecond();
  const std::string token = rig.signIn("13500000015");
  const Json ticket =
      rig.post("/api/moxie/custom/upload-tickets", {{"count", 1}}, token).body["data"][0];
  // Eight tries at once, each with bytes of its own, half on each server.
  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", rig.port(i % 2));
      httplib::MultipartFormDataItems items;
      for (const auto& [name, value] : ticket["fields"].items())
        items.push_back({name, value.get<std::string>(), "", ""});
      const std::string photo = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100'000, 'a' + i) +
                                std::string("\xFF\xD9", 2);
      items.push_back({"file", photo, "photo.jpg", "image/jpeg"});
      const auto result = client.Post("/upload", items);
      statuses[i] = result ? result->status : 0;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 204), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  // The file is one try's bytes whole, with nothing staged left beside it.
  const auto file = rig.dir / "data" / ticket["key"].get<std::string>();
  const std::string stored = testing::readText(file);
  ASSERT_EQ(stored.size(), 100'006u);
  EXPECT_EQ(stored.find_first_not_of(stored[4], 4), stored.size() - 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  // The request accepts the key on the other server.
  EXPECT_EQ(
      rig.order(token, {{"name", "团子"}, {"species", "cat"}, {"photo_keys", {ticket["key"]}}}, 1)
          .body["code"],
      0);
}

TEST(TwoServers, SyncsAtOneBaseVersionOnBothAreMergedAndNothingIsLost) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.startSecond();
  const std::string token = rig.signIn("13600000013");
  ASSERT_EQ(rig.putSync(0, {{"stats", {{"a", stats(100, 10)}}}}, token).body["data"]["version"], 1);
  // Rounds of two computers syncing at once from version 1 of their own view, one per server,
  // each with something newer of its own.
  for (int round = 0; round < 10; ++round) {
    Reply replies[2];
    std::thread a([&] {
      replies[0] = rig.putSync(
          1, {{"settings", {{"updatedAt", 1000 + round}, {"currentPetId", "a"}}}}, token, 0);
    });
    std::thread b([&] {
      replies[1] =
          rig.putSync(1, {{"stats", {{"b" + std::to_string(round), stats(200, round)}}}}, token, 1);
    });
    a.join();
    b.join();
    ASSERT_EQ(replies[0].body["code"], 0) << replies[0].body.dump();
    ASSERT_EQ(replies[1].body["code"], 0) << replies[1].body.dump();
    // One went first; the other was merged onto it and holds both.
    const int64_t versions[2] = {replies[0].body["data"]["version"],
                                 replies[1].body["data"]["version"]};
    EXPECT_EQ(std::abs(versions[0] - versions[1]), 1);
    const Json later = replies[versions[0] > versions[1] ? 0 : 1].body["data"]["data"];
    EXPECT_EQ(later.value("/settings/updatedAt"_json_pointer, 0), 1000 + round) << later.dump();
    EXPECT_TRUE(later.value("stats", Json::object()).contains("b" + std::to_string(round)))
        << later.dump();
  }
  Json all = rig.putSync(0, Json::object(), token).body["data"];
  EXPECT_EQ(all["version"], 22);
  EXPECT_EQ(all["data"]["stats"].size(), 11u);
  EXPECT_EQ(all["data"]["settings"]["updatedAt"], 1009);
}

// Production with both servers running: each step is made once, so one pet is delivered.
TEST(TwoServers, ARequestIsDeliveredOnceWithBothProducing) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.pace = std::chrono::milliseconds(20);
  rig.restart();
  rig.startSecond();
  const std::string token = rig.signIn("13300000017");
  // Several requests, so both servers have steps to claim at the same moments.
  std::vector<int64_t> ids;
  for (const char* name : {"一号", "二号", "三号"})
    ids.push_back(rig.order(token, {{"name", name},
                                    {"species", "cat"},
                                    {"photo_keys", {rig.upload(token, photoJpeg(), 1)}}})
                      .body["data"]["id"]);
  Json list;
  for (int i = 0; i < 40000; ++i) {
    list = rig.send("GET", "/api/moxie/custom/requests", "", token, i % 2).body["data"];
    if (std::all_of(list.begin(), list.end(),
                    [](const Json& r) { return r["status"] == "delivered"; }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::set<std::string> pets;
  for (const auto& request : list) {
    ASSERT_EQ(request["status"], "delivered") << list.dump();
    pets.insert(request["pet_id"].get<std::string>());
  }
  EXPECT_EQ(pets.size(), 3u);
  // No second pet was made for any request: the folder holds the three delivered, nothing else.
  std::set<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(rig.dir / "data" / "deliveries"))
    made.insert(entry.path().filename().string());
  EXPECT_EQ(made, pets);
}

// A step claimed by a server that died is taken over once its lease runs out, and the dead
// server's late answer is not stored.
TEST(TwoServers, AStepWhoseServerDiedIsTakenOverAfterItsLease) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.server.reset();
  auto storage = rig.database.open(rig.dir / "data");
  const int64_t userId = storage->userForPhone("13300000027", 1).id;
  CustomRequest asked;
  asked.userId = userId;
  asked.name = "小满";
  asked.species = "cat";
  asked.status = "paid";
  asked.planCode = "standard";
  asked.photoKeys = {"uploads/1/x.jpg"};
  ASSERT_TRUE(storage->putUpload("uploads/1/x.jpg", userId, 1, 1));
  const int64_t id = std::get<CustomRequest>(storage->putRequest(asked, 0)).id;
  const auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The dead server's claim: nobody else may take the request while its lease runs.
  auto dead = storage->claimRequest("dead", nowMs(), 600);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->id, id);
  EXPECT_FALSE(storage->claimRequest("other", nowMs(), 600));

  rig.pace = std::chrono::milliseconds(20);
  rig.start();
  std::optional<CustomRequest> now;
  for (int i = 0; i < 2000; ++i) {
    now = storage->request(id);
    if (now && now->status != "paid") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(now);
  EXPECT_NE(now->status, "paid");
  dead->status = "failed";
  EXPECT_FALSE(storage->finishRequest(*dead, "dead", nowMs()));
  EXPECT_NE(storage->request(id)->status, "failed");
}

// Every sync with the statistics of new pets grew the stored union: after 13 of them the document
// was 10.8 MB, a sync took 90 s, and past 16 MiB the app could not read it any more. A sync whose
// merged document would pass the cap is refused, and the stored one stays as it was.
TEST(Server, ASyncWhoseMergedDocumentPassesTheCapIsRefusedAndTheStoredOneKept) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string token = rig.signIn("13600000021");
  // About 700 KB each, both within the body limit, together past 1 MiB.
  const auto pets = [](int first) {
    Json all = Json::object();
    for (int i = first; i < first + 5000; ++i) all["pet-" + std::to_string(i)] = stats(100, 50);
    return all;
  };
  ASSERT_EQ(rig.putSync(0, {{"stats", pets(0)}}, token).body["data"]["version"], 1);
  auto refused = rig.putSync(1, {{"stats", pets(5000)}}, token);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body["code"], 4132);
  EXPECT_EQ(refused.body["message"], "同步数据已达上限（1024 KB），无法继续同步");
  // What does not grow the document still syncs, onto the version stored before.
  auto same = rig.putSync(1, {{"stats", {{"pet-7", stats(200, 60)}}}}, token);
  ASSERT_EQ(same.body["code"], 0) << same.body.dump().substr(0, 200);
  EXPECT_EQ(same.body["data"]["version"], 2);
  EXPECT_EQ(same.body["data"]["data"]["stats"].size(), 5000u);
}

// A batch of `count` heartbeats of a device, numbered from `first`.
Json heartbeats(const std::string& device, int first, int count) {
  Json events = Json::array();
  for (int i = first; i < first + count; ++i)
    events.push_back({{"uid", "u" + std::to_string(i)}, {"name", "heartbeat"}});
  return Json{{"device_id", device}, {"events", events}};
}

// Anyone could store events at any rate, 1,000 a request of any size: 20 requests and 2,000
// greetings grew the database from 0.1 to 25.8 MB. A request holds at most one of the app's
// batches (200), an event at most 4 KiB, and a device stores at most 10,000 events a day. Events
// already stored cost nothing when sent again, and each device keeps its own events, whatever ids
// another device uses.
TEST(Server, EventsAreCappedPerRequestAndPerDevicePerDay) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  auto tooMany = rig.post("/api/moxie/events", heartbeats("d1", 0, 201));
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.body["data"], (Json{{"field", "events"}, {"max_events", 200}}));
  // An event past 4 KiB is skipped; the rest of its batch is kept.
  Json large = heartbeats("d3", 0, 2);
  large["events"][0]["props"] = {{"text", std::string(4096, 'x')}};
  EXPECT_EQ(rig.post("/api/moxie/events", large).body["data"]["accepted"], 1);
  EXPECT_EQ(rig.events("d3").size(), 1u);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(
        rig.post("/api/moxie/events", heartbeats("d1", i * 200, 200)).body["data"]["accepted"], 200)
        << i;
  auto full = rig.post("/api/moxie/events", heartbeats("d1", 10'000, 1));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body["code"], 4294);
  // The rig's clock stands at 08:00 UTC: the device's day ends in 16 hours.
  EXPECT_EQ(full.body["data"]["retry_after"], 16 * 3600);
  EXPECT_EQ(rig.post("/api/moxie/events", heartbeats("d1", 0, 200)).body["data"]["accepted"], 0);
  EXPECT_EQ(rig.post("/api/moxie/events", heartbeats("d2", 0, 200)).body["data"]["accepted"], 200);
  EXPECT_EQ(rig.events("d2").size(), 200u);
  rig.wait(16 * 3'600'000);
  EXPECT_EQ(rig.post("/api/moxie/events", heartbeats("d1", 10'000, 1)).body["data"]["accepted"], 1);
  EXPECT_EQ(rig.events("d1").size(), 10'001u);
}

// A batch larger than an address may send in an hour, or a device in a day, was refused as too
// frequent however long its sender waited. It is refused as too many, and the refusal names the
// most a request may hold, so a client can send what it holds in smaller batches.
TEST(Server, ABatchNoLimitCouldEverTakeIsRefusedWithTheMostARequestMayHold) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const struct {
    int64_t perRequest, perAddressHour, perDeviceDay, most;
  } cases[] = {{200, 150, 10'000, 150}, {0, 0, 120, 120}, {50, 1000, 0, 50}};
  int device = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.most);
    rig.limits.eventsPerRequest = c.perRequest;
    rig.limits.eventsPerAddressHour = c.perAddressHour;
    rig.limits.eventsPerDeviceDay = c.perDeviceDay;
    rig.restart();
    const std::string name = "m" + std::to_string(device++);
    const auto refused =
        rig.post("/api/moxie/events", heartbeats(name, 0, static_cast<int>(c.most) + 1));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["data"], (Json{{"field", "events"}, {"max_events", c.most}}));
    EXPECT_EQ(rig.post("/api/moxie/events", heartbeats(name, 0, static_cast<int>(c.most)))
                  .body["data"]["accepted"],
              c.most);
  }
}

// Greetings came in at any rate, each new device id a row of its own, and so did events from
// devices made up on the spot. An address and a device draw from buckets that refill over the
// hour, and a refusal says when to come back.
TEST(Server, GreetingsAndEventsAreRateLimitedPerAddressAndPerDevice) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.limits.hellosPerAddressHour = 30;
  rig.limits.eventsPerAddressHour = 1000;
  rig.restart();
  const auto hello = [&rig](const std::string& device) {
    return rig.post("/api/moxie/device/hello", {{"device_id", device}, {"os", "Linux"}});
  };
  struct Refused {
    Reply reply;
    int code;
    int retryAfter;
  };
  // One device: ten greetings an hour, one every six minutes after them.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(hello("d0").status, 200) << i;
  Refused device{hello("d0"), 4294, 360};
  // The address: 30 an hour whatever the devices (the refused one counts), one every two minutes
  // after them.
  for (int i = 1; i < 20; ++i) ASSERT_EQ(hello("d" + std::to_string(i)).status, 200) << i;
  Refused address{hello("d99"), 4293, 120};
  // Events count one each: five batches of 200 from five devices, then the address waits for
  // 200 more to come back, twelve minutes at 1,000 an hour.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(rig.post("/api/moxie/events", heartbeats("e" + std::to_string(i), 0, 200)).status,
              200)
        << i;
  Refused events{rig.post("/api/moxie/events", heartbeats("e9", 0, 200)), 4293, 720};
  for (Refused refused : {device, address, events}) {
    EXPECT_EQ(refused.reply.status, 429) << refused.reply.body.dump();
    EXPECT_EQ(refused.reply.body["code"], refused.code);
    EXPECT_EQ(refused.reply.body["data"]["retry_after"], refused.retryAfter);
  }
  rig.wait(720'000);
  EXPECT_EQ(hello("d99").status, 200);
  EXPECT_EQ(rig.post("/api/moxie/events", heartbeats("e9", 0, 200)).body["data"]["accepted"], 200);
}

// Events were kept for ever. The periodic sweep deletes them 90 days after they came.
TEST(Server, EventsGoNinetyDaysAfterTheyCame) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  ASSERT_EQ(rig.post("/api/moxie/events", heartbeats("d1", 0, 2)).body["data"]["accepted"], 2);
  rig.wait(89 * 86'400'000LL);
  ASSERT_EQ(rig.post("/api/moxie/events", heartbeats("d1", 2, 1)).body["data"]["accepted"], 1);
  rig.server->sweep();
  EXPECT_EQ(rig.events("d1").size(), 3u);
  rig.wait(2 * 86'400'000LL);
  rig.server->sweep();
  EXPECT_EQ(rig.events("d1").size(), 1u);
}

// One client sent codes to 40 numbers: only the phone's own limits held. An address sends 50 an
// hour, and the whole deployment its own number, counted in the database, so servers sharing it
// share the count.
TEST(TwoServers, CodesAreLimitedPerAddressAndForTheWholeDeployment) {
  struct Case {
    int64_t perAddress, total;
    int allowed, code;
  };
  for (const auto& c :
       {Case{Limits{}.smsPerAddressHour, Limits{}.smsPerHour, 50, 4291}, Case{0, 8, 8, 4292}}) {
    Rig rig;
    SKIP_WITHOUT_DATABASE(rig.database);
    rig.limits.smsPerAddressHour = c.perAddress;
    rig.limits.smsPerHour = c.total;
    rig.restart();
    rig.startSecond();
    const auto send = [&rig](int phone) {
      return rig.post("/api/moxie/sms/send", {{"phone", "1370000" + std::to_string(1000 + phone)}},
                      {}, phone % 2);
    };
    for (int i = 0; i < c.allowed; ++i) ASSERT_EQ(send(i).body["code"], 0) << c.code << " " << i;
    rig.wait(600'000);
    auto refused = send(c.allowed);
    EXPECT_EQ(refused.status, 429) << c.code;
    EXPECT_EQ(refused.body["code"], c.code);
    EXPECT_EQ(refused.body["data"]["retry_after"], 3000)
        << "until the first of them is an hour old";
    rig.wait(3'000'000);
    EXPECT_EQ(send(c.allowed).body["code"], 0) << c.code;
  }
}

// Codes were kept as sha256(phone:code): from a copy of the database, trying all 10^6 codes gave
// the pending one. They are kept as an HMAC under a secret of the data folder.
TEST(Server, CodesAreKeptAsAnHmacUnderTheServersSecret) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string phone = "13900000041";
  ASSERT_EQ(rig.post("/api/moxie/sms/send", {{"phone", phone}}).body["code"], 0);
  const std::string code = rig.lastCode(phone);
  std::string stored;
  rig.database.open(rig.dir / "data")->decideSmsCode(phone, {}, [&](const SmsState& state) {
    if (state.code) stored = state.code->codeHash;
    return SmsChange{};
  });
  EXPECT_NE(stored, sha256Hex(phone + ":" + code));
  std::string secret;
  std::ifstream(rig.dir / "data" / "sms.secret") >> secret;
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(stored, hmacHex(secret, phone + ":" + code));
  EXPECT_EQ(rig.login(phone, code).body["code"], 0);
}

// Addresses in answers came from the Host header: "Host: evil.example" gave card_url
// http://evil.example/..., and behind an https proxy the upload ticket still said http://. Without
// a public address only this machine's names are taken from Host; with one, it is every address.
TEST(Server, AddressesInAnswersNameThisServerOrItsPublicAddress) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  writeCharacter(rig.dir / "catalog" / "bunny", "bunny");
  rig.restart();
  const std::string token = rig.signIn("13500000043");
  const auto bases = [&](const std::string& host) {
    httplib::Client client("127.0.0.1", rig.port());
    const httplib::Headers headers{{"Host", host}, {"Authorization", "Bearer " + token}};
    const auto list = client.Get("/api/moxie/characters", headers);
    const auto tickets = client.Post("/api/moxie/custom/upload-tickets", headers, R"({"count": 1})",
                                     "application/json");
    if (!list || !tickets) return std::pair<std::string, std::string>();
    const std::string card = Json::parse(list->body)["data"][0]["card_url"];
    const std::string upload = Json::parse(tickets->body)["data"][0]["url"];
    return std::pair(card.substr(0, card.find("/files/")),
                     upload.substr(0, upload.find("/upload")));
  };
  const std::string port = std::to_string(rig.port());
  const std::string own = "http://127.0.0.1:" + port;
  struct Case {
    std::string host, base;
  };
  for (const auto& [host, base] :
       std::vector<Case>{{"evil.example", own},
                         {"evil.example:" + port, own},
                         {"127.0.0.1.evil.example:" + port, own},
                         {"127.0.0.1:99999", own},
                         {"127.0.0.1@evil.example", own},
                         {"", own},
                         {"127.0.0.1:" + port, own},
                         {"localhost:" + port, "http://localhost:" + port},
                         {"127.0.0.2", "http://127.0.0.2"},
                         {"[::1]:" + port, "http://[::1]:" + port}})
    EXPECT_EQ(bases(host), std::pair(base, base)) << host;

  rig.publicUrl = "https://moxie.example.net";
  rig.restart();
  for (const auto& host : {"evil.example", "127.0.0.1", "localhost"})
    EXPECT_EQ(bases(host), std::pair(rig.publicUrl, rig.publicUrl)) << host;
}

// What --public-url takes: only an address every answer can start with. A query, a fragment or
// user info would end up inside every file address; a trailing "/" would double.
TEST(Limits, APublicAddressIsSchemeHostPortAndPathOnly) {
  struct Case {
    std::string given, kept;  // kept empty: refused
  };
  const Case cases[] = {
      {"https://moxie.example.net", "https://moxie.example.net"},
      {"HTTPS://moxie.example.net:8443/api/", "https://moxie.example.net:8443/api"},
      {"http://[2001:db8::1]:8788", "http://[2001:db8::1]:8788"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"ftp://moxie.example.net", ""},
      {"moxie.example.net", ""},
      {"https://user@moxie.example.net", ""},
      {"https://moxie.example.net/?a=b", ""},
      {"https://moxie.example.net/#top", ""},
      {"https://moxie.example.net:0", ""},
      {"https://moxie.example.net:65536", ""},
      {"https://[not:an:address]", ""},
      {"https://-moxie.example.net", ""},
      {"https://", ""},
  };
  for (const auto& [given, kept] : cases) {
    try {
      EXPECT_EQ(publicUrlOf(given), kept) << given;
    } catch (const std::invalid_argument&) {
      EXPECT_EQ(kept, "") << given;
    }
  }
}

// One machine on IPv6 is given a whole /64: counted by single addresses, it would have 2^64
// buckets. An IPv4 address mapped into IPv6 is the IPv4 client it is.
TEST(Limits, AnAddressIsLimitedAsTheClientItIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(addressKey(address), key) << address;
  EXPECT_NE(addressKey("2001:db8:1:2::1"), addressKey("2001:db8:1:3::1"));
}

// Memory stays bounded however many keys a client makes up, and what is forgotten first is what
// a forgotten key would start with again or nearest it: keys drained by heavy use are kept, so
// making up keys cannot wipe a drained one's count while fuller ones are there to go.
TEST(Limits, ABucketKeepsItsCountWhileKeysAreMadeUp) {
  RateLimiter limiter(10, 3'600'000);
  const int64_t now = 1'000'000;
  std::vector<std::string> drained;
  for (int i = 0; i < 100; ++i) {
    drained.push_back("drained-" + std::to_string(i));
    ASSERT_FALSE(limiter.take(drained.back(), 10, now));
  }
  for (size_t i = 0; i < 2 * RateLimiter::kMaxKeys; ++i)
    ASSERT_FALSE(limiter.take("made-up-" + std::to_string(i), 1, now));
  EXPECT_LE(limiter.keys(), RateLimiter::kMaxKeys);
  size_t forgotten = 0;
  for (const auto& key : drained) forgotten += limiter.take(key, 1, now) ? 0 : 1;
  EXPECT_EQ(forgotten, 0u) << "drained buckets were forgotten before fuller ones";
}

// Photos that never become a request cost disk all the same: tickets were given without end.
TEST(Server, AUserTakesSoManyUploadTicketsAnHour) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string token = rig.signIn("13500000048");
  int64_t given = 0;
  Reply last;
  for (int i = 0;
       i < 20 &&
       (last = rig.post("/api/moxie/custom/upload-tickets", {{"count", 3}}, token)).body["code"] ==
           0;
       ++i)
    given += 3;
  EXPECT_EQ(given, 30);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.body["code"], 4295);
  EXPECT_GT(last.body["data"]["retry_after"], 0);
  rig.wait(3'600'000);
  EXPECT_EQ(rig.post("/api/moxie/custom/upload-tickets", {{"count", 3}}, token).body["code"], 0);
}

// Scenario: picking 精致定制 stored 标准定制, since the request was made (and paid) before the plan
// was chosen; backing out of the plan screen still produced a pet nobody confirmed. A request is a
// draft until its plan is confirmed; a new draft replaces the one left behind.
TEST(Server, NothingIsMadeUntilAPlanIsConfirmedAndThePlanIsTheOneChosen) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string token = rig.signIn("13500000046");
  const std::string key = rig.upload(token, kJpeg);
  const Json request{{"name", "团子"}, {"species", "cat"}, {"photo_keys", {key}}};
  const auto left = rig.post("/api/moxie/custom/requests", request, token);
  ASSERT_EQ(left.body["code"], 0);
  // Back on the form, and on again with the same photo: the draft left behind gives it up.
  const auto again = rig.post("/api/moxie/custom/requests", request, token);
  ASSERT_EQ(again.body["code"], 0) << again.body.dump();
  const Json list = rig.send("GET", "/api/moxie/custom/requests", "", token).body["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], again.body["data"]["id"]);
  EXPECT_EQ(list[0]["status"], "draft");
  {
    rig.server.reset();
    auto storage = rig.database.open(rig.dir / "data");
    EXPECT_FALSE(storage->claimRequest("test", std::numeric_limits<int64_t>::max() / 2, 1000))
        << "production took up a draft";
    rig.start();
  }

  const std::string confirm =
      "/api/moxie/custom/requests/" + again.body["data"]["id"].dump() + "/confirm";
  const std::string other = rig.signIn("13500000047");
  const struct {
    Json body;
    std::string token;
    int status, code;
  } refused[] = {{{{"plan_code", "gold"}}, token, 400, 4001},
                 {{{"plan_code", "pro"}}, other, 404, 4043}};
  for (const auto& c : refused) {
    const auto reply = rig.post(confirm, c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    EXPECT_EQ(reply.body["code"], c.code) << c.body.dump();
  }
  const auto chosen = rig.post(confirm, {{"plan_code", "pro"}}, token);
  ASSERT_EQ(chosen.body["code"], 0) << chosen.body.dump();
  EXPECT_EQ(chosen.body["data"]["status"], "paid");
  EXPECT_EQ(chosen.body["data"]["plan_code"], "pro");
  EXPECT_EQ(chosen.body["data"]["plan_name"], "精致定制");
  EXPECT_EQ(rig.post(confirm, {{"plan_code", "pro"}}, token).body["code"], 0);  // said twice
  EXPECT_EQ(rig.post(confirm, {{"plan_code", "standard"}}, token).body["code"], 4093);
  EXPECT_EQ(rig.send("GET", "/api/moxie/custom/requests", "", token).body["data"][0]["plan_name"],
            "精致定制");
}

// One uploaded photo paid for ten productions: the same photo_keys were accepted again and again.
// A photo serves one request, and a user has at most five open (neither delivered nor failed).
TEST(Server, APhotoServesOneRequestAndAUserHasFiveOpenAtMost) {
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string token = rig.signIn("13500000044");
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(rig.upload(token, kJpeg));
  const auto order = [&](const Json& photos) {
    return rig.order(token, {{"name", "团子"}, {"species", "cat"}, {"photo_keys", photos}});
  };
  ASSERT_EQ(order({keys[0]}).body["code"], 0);
  struct Case {
    Json photos;
    int status, code;
  };
  for (const auto& c : {Case{{keys[0]}, 409, 4091}, Case{{keys[1], keys[0]}, 409, 4091},
                        Case{{keys[1], keys[1]}, 400, 4001}}) {
    auto refused = order(c.photos);
    EXPECT_EQ(refused.status, c.status) << c.photos.dump();
    EXPECT_EQ(refused.body["code"], c.code) << c.photos.dump();
    EXPECT_EQ(refused.body["data"]["field"], "photo_keys") << c.photos.dump();
  }
  // The key refused with another is still free.
  for (int i = 1; i < 5; ++i) ASSERT_EQ(order({keys[i]}).body["code"], 0) << i;
  auto sixth = order({keys[5]});
  EXPECT_EQ(sixth.status, 409);
  EXPECT_EQ(sixth.body["code"], 4092);
  EXPECT_EQ(sixth.body["message"], "进行中的定制已有 5 个，请等其中一个完成后再下单");
  EXPECT_EQ(rig.send("GET", "/api/moxie/custom/requests", "", token).body["data"].size(), 5u);

  // Once one of them failed, there is room again.
  rig.server.reset();
  {
    auto storage = rig.database.open(rig.dir / "data");
    const int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          10 * 3'600'000;
    auto claimed = storage->claimRequest("test", later, 1000);
    ASSERT_TRUE(claimed);
    claimed->status = "failed";
    ASSERT_TRUE(storage->finishRequest(*claimed, "test", later));
  }
  rig.start();
  EXPECT_EQ(order({keys[5]}).body["code"], 0);
}

// Under umask 022 the database, its WAL, uploaded photos and delivered pets were made 0644 and
// their folders 0755 in a data folder the operator made: readable by every user of the machine.
TEST(Server, WhatTheServerWritesIsItsOwnersAloneWhateverTheUmask) {
  const struct Mask {
    mode_t before = ::umask(022);
    ~Mask() { ::umask(before); }
  } mask;
  Rig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  rig.server.reset();
  std::filesystem::remove_all(rig.dir / "data");
  std::filesystem::create_directory(rig.dir / "data");  // 0755, as its operator made it
  rig.pace = std::chrono::milliseconds(20);
  rig.start();
  const std::string token = rig.signIn("13300000045");
  const std::string key = rig.upload(token, photoJpeg());
  ASSERT_EQ(
      rig.order(token, {{"name", "团子"}, {"species", "cat"}, {"photo_keys", {key}}}).body["code"],
      0);
  Json record;
  for (int i = 0; i < 30000 && record["status"] != "delivered" && record["status"] != "failed";
       ++i) {
    record = rig.send("GET", "/api/moxie/custom/requests", "", token).body["data"][0];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(record["status"], "delivered") << record.dump();

  // Looked at while the server runs, so that the database's -wal and -shm are there too.
  std::vector<std::string> open;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.dir / "data")) {
    const auto mode = entry.symlink_status().permissions();
    const auto wanted = entry.is_directory() ? std::filesystem::perms::owner_all
                                             : std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write;
    files += !entry.is_directory();
    if (mode != wanted)
      open.push_back(std::filesystem::relative(entry.path(), rig.dir / "data").string());
  }
  EXPECT_EQ(open, std::vector<std::string>{});
  EXPECT_GE(files, 8u);
  if (rig.database.uri.empty()) {
    EXPECT_TRUE(std::filesystem::exists(rig.dir / "data" / "moxie.db-wal"));
    EXPECT_TRUE(std::filesystem::exists(rig.dir / "data" / "moxie.db-shm"));
  }
}

// Forwards to a real storage; a decision on a code can be made to fail once taken, as a commit
// that never happens.
class LosingStorage final : public Storage {
 public:
  explicit LosingStorage(Storage& inner) : m_inner(inner) {}
  std::atomic<bool> loseDecisions{false};

  void putDevice(const std::string& deviceId, const std::string& os, const std::string& appVersion,
                 int64_t nowMs) override {
    m_inner.putDevice(deviceId, os, appVersion, nowMs);
  }
  void decideSmsCode(const std::string& phone, const std::optional<SmsSending>& sending,
                     const std::function<SmsChange(const SmsState&)>& decide) override {
    m_inner.decideSmsCode(phone, sending, [&](const SmsState& state) {
      SmsChange change = decide(state);
      if (loseDecisions) throw std::runtime_error("the commit was lost");
      return change;
    });
  }
  User userForPhone(const std::string& phone, int64_t nowMs) override {
    return m_inner.userForPhone(phone, nowMs);
  }
  void putToken(const std::string& tokenHash, int64_t userId, const std::string& deviceId,
                int64_t nowMs) override {
    m_inner.putToken(tokenHash, userId, deviceId, nowMs);
  }
  std::optional<User> userForToken(const std::string& tokenHash, int64_t nowMs,
                                   int64_t unusedBeforeMs) override {
    return m_inner.userForToken(tokenHash, nowMs, unusedBeforeMs);
  }
  void revokeToken(const std::string& tokenHash) override { m_inner.revokeToken(tokenHash); }
  std::optional<std::pair<int64_t, std::string>> syncDoc(int64_t userId) override {
    return m_inner.syncDoc(userId);
  }
  bool putSyncDoc(int64_t userId, int64_t expected, int64_t version,
                  const std::string& doc) override {
    return m_inner.putSyncDoc(userId, expected, version, doc);
  }
  std::optional<int64_t> putEvents(const std::string& deviceId, const std::vector<Event>& events,
                                   int64_t nowMs, int64_t sinceMs, int64_t limit) override {
    return m_inner.putEvents(deviceId, events, nowMs, sinceMs, limit);
  }
  std::vector<std::string> events(const std::string& deviceId) override {
    return m_inner.events(deviceId);
  }
  bool putUpload(const std::string& key, int64_t userId, int64_t bytes, int64_t nowMs) override {
    return m_inner.putUpload(key, userId, bytes, nowMs);
  }
  std::optional<int64_t> uploader(const std::string& key) override { return m_inner.uploader(key); }
  std::variant<CustomRequest, RequestRefusal> putRequest(CustomRequest request,
                                                         int64_t openLimit) override {
    return m_inner.putRequest(std::move(request), openLimit);
  }
  std::variant<CustomRequest, ConfirmRefusal> confirmRequest(int64_t id, int64_t userId,
                                                             const std::string& planCode,
                                                             int64_t nowMs) override {
    return m_inner.confirmRequest(id, userId, planCode, nowMs);
  }
  std::vector<CustomRequest> requests(int64_t userId) override { return m_inner.requests(userId); }
  std::optional<CustomRequest> request(int64_t id) override { return m_inner.request(id); }
  std::optional<CustomRequest> claimRequest(const std::string& claim, int64_t nowMs,
                                            int64_t leaseMs) override {
    return m_inner.claimRequest(claim, nowMs, leaseMs);
  }
  bool finishRequest(const CustomRequest& request, const std::string& claim,
                     int64_t nextStepMs) override {
    return m_inner.finishRequest(request, claim, nextStepMs);
  }
  Swept sweep(const SweepBefore& before) override { return m_inner.sweep(before); }

 private:
  Storage& m_inner;
};

// Keeps what it was given to send, or refuses it.
class RecordingGateway final : public SmsGateway {
 public:
  void send(const std::string& phone, const std::string& code) override {
    std::lock_guard lock(m_mutex);
    if (failing) throw std::runtime_error("the gateway is down");
    sent.emplace_back(phone, code);
  }
  std::atomic<bool> failing{false};
  std::vector<std::pair<std::string, std::string>> sent;

 private:
  std::mutex m_mutex;
};

// The API alone on HTTP, its storage and SMS gateway in the test's hands.
struct ApiRig {
  TempFolder dir;
  TestDatabase database;
  std::unique_ptr<Storage> real;
  std::unique_ptr<LosingStorage> storage;
  RecordingGateway sms;
  Catalog catalog{dir / "catalog"};
  std::atomic<int64_t> now{1'800'000'000'000};
  std::unique_ptr<Api> api;
  HttpServer http;
  int port = 0;
  std::thread thread;

  ApiRig() {
    if (database.missing()) return;
    std::filesystem::create_directories(dir / "data");
    real = database.open(dir / "data");
    storage = std::make_unique<LosingStorage>(*real);
    api = std::make_unique<Api>(Api::Inputs{.storage = *storage,
                                            .sms = sms,
                                            .now = [this] { return now.load(); },
                                            .adminSecret = "",
                                            .catalog = catalog,
                                            .ticketSecret = std::string(64, 't'),
                                            .uploads = dir / "data" / "uploads",
                                            .deliveries = dir / "data" / "deliveries"});
    api->mount(http);
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] {
      http.listen_after_bind();
      http.finish();
    });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ApiRig() {
    if (!thread.joinable()) return;
    http.stop();
    thread.join();
  }
  Reply post(const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", port);
    const auto result = client.Post(path.c_str(), body.dump(), "application/json");
    return result ? Reply{result->status, Json::parse(result->body)} : Reply{};
  }
  Reply sendCode(const std::string& phone) {
    return post("/api/moxie/sms/send", {{"phone", phone}});
  }
};

// The code was texted from inside the transaction that stored it: when that transaction then
// failed, the user held a code the server did not, and the text went uncounted. It is texted only
// once stored; a text the gateway refused drops its code, so asking again needs no wait, and still
// counts.
TEST(Sms, ACodeIsTextedOnlyOnceTheServerHoldsIt) {
  ApiRig rig;
  SKIP_WITHOUT_DATABASE(rig.database);
  const std::string phone = "13900000051";
  rig.storage->loseDecisions = true;
  EXPECT_EQ(rig.sendCode(phone).status, 500);
  EXPECT_TRUE(rig.sms.sent.empty());
  rig.storage->loseDecisions = false;

  rig.sms.failing = true;
  auto refused = rig.sendCode(phone);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body["code"], 5020);
  rig.sms.failing = false;
  ASSERT_EQ(rig.sendCode(phone).body["code"], 0);
  ASSERT_EQ(rig.sms.sent.size(), 1u);
  EXPECT_EQ(rig.post("/api/moxie/auth/login",
                     {{"phone", phone}, {"code", rig.sms.sent[0].second}, {"device_id", "d"}})
                .body["code"],
            0);
  // The refused text counted: three more this hour, then no more.
  for (int i = 0; i < 3; ++i) {
    rig.now += 60'000;
    ASSERT_EQ(rig.sendCode(phone).body["code"], 0) << i;
  }
  rig.now += 60'000;
  EXPECT_EQ(rig.sendCode(phone).body["code"], 4290);
}

// Servers starting together on one folder all use the secret its file holds, whether the file was
// missing or damaged by hand. The moment that matters is short, so it is tried many times.
TEST(Secrets, ServersStartingTogetherUseTheOneTheFileHolds) {
  TempFolder dir;
  for (const char* before : {"", "damaged"}) {
    for (int round = 0; round < 200; ++round) {
      const auto file = dir / ("secret-" + std::to_string(round));
      if (*before) testing::writeText(file, before);
      std::vector<std::string> used(8);
      std::vector<std::thread> servers;
      for (auto& secret : used)
        servers.emplace_back([&file, &secret] {
          try {
            secret = secretIn(file);
          } catch (const std::exception& error) {
            secret = error.what();
          }
        });
      for (auto& server : servers) server.join();
      std::ifstream in(file);
      std::string kept;
      in >> kept;
      ASSERT_EQ(kept.size(), 64u) << before;
      for (const auto& secret : used) ASSERT_EQ(secret, kept) << before << ", round " << round;
    }
  }
}

// What the log may say of a database address: never a secret it holds, which is refused outright
// since the command line it came on is readable by every user of the machine.
TEST(Storage, DatabaseAddressesAreLabelledAndOnesHoldingASecretRefused) {
  struct Case {
    std::string uri, label;  // no label: refused
  };
  const Case cases[] = {
      {"postgresql://moxie@db.internal:5433/moxie",
       "PostgreSQL database moxie on db.internal:5433"},
      {"postgres://moxie@127.0.0.1", "PostgreSQL database moxie on 127.0.0.1:5432"},
      {"postgresql://moxie:hunter2@127.0.0.1/moxie", ""},
      {"postgresql://moxie@127.0.0.1/moxie?password=hunter2", ""},
      {"postgresql://moxie@127.0.0.1/moxie?pass%77ord=hunter2", ""},
      {"postgresql://moxie@127.0.0.1/moxie?sslpassword=hunter2", ""},
      {"postgresql://moxie:hunter2@[::1", ""},
      {"host=127.0.0.1 password=hunter2", ""},
  };
  for (const auto& [uri, label] : cases) {
    try {
      EXPECT_EQ(postgresLabel(uri), label) << uri;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(label, "") << uri << ": " << error.what();
      EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
    }
  }
}

// Servers starting together on a fresh database bring its schema up once between them.
TEST(Storage, ServersStartingTogetherMigrateTheSchemaOnce) {
  TempFolder dir;
  TestDatabase database;
  SKIP_WITHOUT_DATABASE(database);
  std::filesystem::create_directories(dir / "data");
  std::vector<std::unique_ptr<Storage>> opened(6);
  std::vector<std::string> errors(opened.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < opened.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        opened[i] = database.open(dir / "data");
      } catch (const std::exception& error) {
        errors[i] = error.what();
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");
  // Each sees the same users.
  const int64_t id = opened[0]->userForPhone("13900000001", 1).id;
  for (const auto& storage : opened) EXPECT_EQ(storage->userForPhone("13900000001", 2).id, id);
}

// Connections the pool kept idle and the database then closed (it restarted, or an operator ended
// the sessions) are not handed out again: the next calls get fresh ones.
TEST(Storage, ConnectionsTheDatabaseClosedAreNotUsedAgain) {
  TempFolder dir;
  TestDatabase database;
  SKIP_WITHOUT_DATABASE(database);
  if (database.uri.empty()) GTEST_SKIP() << "SQLite keeps no connections";
  const auto storage = database.open(dir.path());
  const int64_t id = storage->userForPhone("13900000002", 1).id;
  database.endSessions();
  for (int call = 0; call < 3; ++call) {
    std::optional<User> user;
    EXPECT_NO_THROW(user = storage->userForPhone("13900000002", 2));
    EXPECT_EQ(user ? user->id : 0, id);
  }
}

// Switching a new file to WAL needs its write lock, and SQLite calls no busy handler for that:
// servers starting together on a new file failed at once ("database is locked") while another
// held it, instead of waiting their turn.
TEST(Storage, ASqliteFileAnotherIsWritingIsOpenedOnceItIsFree) {
  TempFolder dir;
  const auto file = dir / "moxie.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  std::unique_ptr<Storage> storage;
  EXPECT_NO_THROW(storage = openSqliteStorage(file));
  release.join();
  sqlite3_close(other);
  if (storage) EXPECT_EQ(storage->userForPhone("13900000003", 1).phone, "13900000003");
}

// A data folder from before production was claimed still works: its open request is stepped; a
// file a newer server upgraded is refused rather than misread.
TEST(Storage, AnOlderSqliteFileIsUpgradedAndANewerOneRefused) {
  TempFolder dir;
  const auto file = dir / "moxie.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE requests (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "user_id INTEGER NOT NULL, name TEXT NOT NULL, species TEXT NOT NULL, "
                           "status TEXT NOT NULL, plan_code TEXT NOT NULL, photo_keys TEXT NOT "
                           "NULL, stage TEXT NOT NULL, stage_done INTEGER NOT NULL, stage_total "
                           "INTEGER NOT NULL, pet_id TEXT NOT NULL, updated_at INTEGER NOT NULL);"
                           "INSERT INTO requests VALUES (7, 1, '旧的', 'cat', 'generating', "
                           "'standard', '[\"uploads/1/a.jpg\"]', 'refs', 1, 3, '', 5)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    const auto storage = openSqliteStorage(file);
    const auto claimed = storage->claimRequest("c", 10, 1000);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, 7);
    EXPECT_EQ(claimed->stageDone, 1);
    EXPECT_EQ(claimed->photoKeys, std::vector<std::string>{"uploads/1/a.jpg"});
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_THROW(openSqliteStorage(file), std::runtime_error);
  // Nor is the refused file left open.
  int held = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error) == file) ++held;
  }
  EXPECT_EQ(held, 0);
}

// A database the schema two steps back kept, upgraded: a photo an earlier request used counts as
// taken (else it would pay for another production), codes hashed the old way are dropped (no guess
// could match them), and earlier sends still count for their phone and the whole deployment.
TEST(Storage, AnUpgradedDatabaseKeepsItsPhotosTakenAndItsSendsCounted) {
  TempFolder dir;
  TestDatabase database;
  SKIP_WITHOUT_DATABASE(database);
  std::filesystem::create_directories(dir / "data");
  const std::string phone = "13900000061";
  CustomRequest asked;
  asked.name = "小满";
  asked.species = "cat";
  asked.status = "paid";
  asked.planCode = "standard";
  {
    const auto storage = database.open(dir / "data");
    asked.userId = storage->userForPhone(phone, 1).id;
    for (const char* key : {"uploads/1/a.jpg", "uploads/1/b.jpg"})
      ASSERT_TRUE(storage->putUpload(key, asked.userId, 1, 1));
    asked.photoKeys = {"uploads/1/a.jpg"};
    ASSERT_TRUE(std::holds_alternative<CustomRequest>(storage->putRequest(asked, 0)));
    storage->decideSmsCode(phone, SmsSending{0, "10.0.0.1"}, [](const SmsState&) {
      return SmsChange{SmsChange::Kind::send, {"old", 1, 1'000'000, 0}};
    });
  }
  // Back to the schema as the step before that one left it.
  database.execute(
      dir / "data",
      "ALTER TABLE tokens DROP COLUMN last_used; "
      "DROP INDEX sms_sent_by_address; DROP INDEX sms_sent_by_time; "
      "ALTER TABLE sms_sent DROP COLUMN address; DROP INDEX events_by_device_time; "
      "DROP INDEX events_by_time; DROP INDEX devices_by_time; "
      "ALTER TABLE uploads DROP COLUMN request_id; " +
          std::string(database.uri.empty() ? "PRAGMA user_version = 2"
                                           : "DELETE FROM schema_migrations WHERE version >= 3"));
  const auto storage = database.open(dir / "data");
  const auto refusal = storage->putRequest(asked, 0);
  ASSERT_TRUE(std::holds_alternative<RequestRefusal>(refusal));
  EXPECT_EQ(std::get<RequestRefusal>(refusal), RequestRefusal::photoUsed);
  asked.photoKeys = {"uploads/1/b.jpg"};
  EXPECT_TRUE(std::holds_alternative<CustomRequest>(storage->putRequest(asked, 0)));
  SmsState seen;
  storage->decideSmsCode(phone, SmsSending{0, "10.0.0.1"}, [&seen](const SmsState& state) {
    seen = state;
    return SmsChange{};
  });
  EXPECT_FALSE(seen.code.has_value());
  EXPECT_EQ(seen.toPhone.count, 1);
  EXPECT_EQ(seen.fromAddress.count, 0);
  EXPECT_EQ(seen.overall.count, 1);
}

// Tokens from before they lapsed count as used at the upgrade, not at their sign-in: the upgrade
// signs nobody out, however long ago they signed in, and from then on they lapse as any other. A
// revoked one stays revoked.
TEST(Storage, AnUpgradeCountsEveryTokenAsUsedThen) {
  TempFolder dir;
  TestDatabase database;
  SKIP_WITHOUT_DATABASE(database);
  std::filesystem::create_directories(dir / "data");
  const auto wallClock = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  {
    const auto storage = database.open(dir / "data");
    const int64_t user = storage->userForPhone("13700000031", 1).id;
    storage->putToken("kept", user, "d", 1);
    storage->putToken("revoked", user, "d", 1);
    storage->revokeToken("revoked");
  }
  // Back to the schema as the step before left it.
  database.execute(
      dir / "data",
      "ALTER TABLE tokens DROP COLUMN last_used; " +
          std::string(database.uri.empty() ? "PRAGMA user_version = 3"
                                           : "DELETE FROM schema_migrations WHERE version = 4"));
  // The database's clock, read to the millisecond at best: a second either side.
  const int64_t before = wallClock() - 1000;
  const auto storage = database.open(dir / "data");
  const int64_t after = wallClock() + 1000;
  EXPECT_TRUE(storage->userForToken("kept", after, before)) << "used at the upgrade";
  EXPECT_FALSE(storage->userForToken("kept", after, after)) << "and not since";
  EXPECT_FALSE(storage->userForToken("revoked", after, 0));
  EXPECT_EQ(database.number(dir / "data", "SELECT created_at FROM tokens WHERE hash = 'kept'"), 1);
}

// A draft replaced while it is being confirmed: either the confirm wins and the request keeps its
// photos, or the replacement wins and the confirm finds no such request. The replacement is held
// part way (a lock on the draft's photo from a session of the test's own) while the confirm runs,
// and let go once the confirm has ended or waits too.
TEST(Storage, ADraftReplacedWhileConfirmedKeepsItsPhotosOrIsGone) {
  TempFolder dir;
  TestDatabase database;
  SKIP_WITHOUT_DATABASE(database);
  if (database.uri.empty()) GTEST_SKIP() << "SQLite runs one writer at a time";
  std::filesystem::create_directories(dir / "data");
  const auto storage = database.open(dir / "data");
  const int64_t user = storage->userForPhone("13700000041", 1).id;
  const std::string first = "uploads/" + std::to_string(user) + "/first.jpg";
  const std::string second = "uploads/" + std::to_string(user) + "/second.jpg";
  ASSERT_TRUE(storage->putUpload(first, user, 1, 1));
  ASSERT_TRUE(storage->putUpload(second, user, 1, 1));
  CustomRequest draft;
  draft.userId = user;
  draft.name = "小满";
  draft.species = "cat";
  draft.status = "draft";
  draft.photoKeys = {first};
  const auto made = storage->putRequest(draft, 0);
  ASSERT_TRUE(std::holds_alternative<CustomRequest>(made));
  const int64_t id = std::get<CustomRequest>(made).id;

  using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
  const auto run = [](PGconn* db, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(db, sql.c_str()), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
        PQresultStatus(result.get()) != PGRES_TUPLES_OK)
      throw std::runtime_error(std::string("test database: ") + PQerrorMessage(db));
    return PQntuples(result.get()) == 1 ? std::string(PQgetvalue(result.get(), 0, 0)) : "";
  };
  const Connection holder(PQconnectdb(database.uri.c_str()), &PQfinish);
  const Connection watcher(PQconnectdb(database.uri.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  ASSERT_EQ(PQstatus(watcher.get()), CONNECTION_OK);
  const auto waiting = [&] {
    return std::stoi(run(watcher.get(),
                         "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                         "current_database() AND wait_event_type = 'Lock'"));
  };
  run(holder.get(), "BEGIN");
  run(holder.get(), "SELECT key FROM uploads WHERE key = '" + first + "' FOR UPDATE");

  draft.photoKeys = {second};
  std::thread replacing([&] { storage->putRequest(draft, 0); });
  while (waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> confirmDone{false};
  std::variant<CustomRequest, ConfirmRefusal> confirmed = ConfirmRefusal::notFound;
  std::thread confirming([&] {
    confirmed = storage->confirmRequest(id, user, "standard", 2);
    confirmDone = true;
  });
  while (!confirmDone && waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run(holder.get(), "COMMIT");
  replacing.join();
  confirming.join();

  const auto owner =
      run(watcher.get(), "SELECT COALESCE(request_id, 0) FROM uploads WHERE key = '" + first + "'");
  if (std::holds_alternative<CustomRequest>(confirmed)) {
    EXPECT_EQ(std::get<CustomRequest>(confirmed).status, "paid");
    EXPECT_EQ(owner, std::to_string(id)) << "the confirmed request lost its photo";
  } else {
    EXPECT_EQ(std::get<ConfirmRefusal>(confirmed), ConfirmRefusal::notFound);
    EXPECT_EQ(run(watcher.get(), "SELECT COUNT(*) FROM requests WHERE id = " + std::to_string(id)),
              "0");
    EXPECT_EQ(owner, "0");
  }
}

// The catalog the server ships: characters to download that are not built in, each complete.
TEST(Server, ShipsACatalogOfCompleteCharactersThatAreNotBuiltIn) {
  const Catalog catalog(MOXIE_SERVER_CATALOG);
  ASSERT_GE(catalog.characters().size(), 2u);
  for (const auto& character : catalog.characters()) {
    const auto& pet = character.pet;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(MOXIE_BUILTIN_PETS) /
                                         ("builtin-" + character.code)))
        << character.code;
    EXPECT_TRUE(pet.card.has_value()) << character.code;
    std::set<std::string> files;
    for (const auto& file : character.files) files.insert(file.path);
    EXPECT_TRUE(files.contains(pet.cover)) << character.code;
    for (const auto& action : pet.actions) {
      const auto info = videokit::probeVideo(pet.actionFile(action));
      ASSERT_TRUE(info) << character.code << " " << action;
      EXPECT_EQ(info->codec, "h264") << character.code << " " << action;
    }
  }
}

}  // namespace
}  // namespace moxie::server
