// The reference server over real HTTP on 127.0.0.1, time in the test's hands.
#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/server.h"
#include "temp_folder.h"

namespace moxie::server {
namespace {

using Json = nlohmann::json;
using testing::TempFolder;

struct Reply {
  int status = 0;
  Json body;
};

struct Rig {
  TempFolder dir;
  std::atomic<int64_t> now{1'800'000'000'000};
  std::unique_ptr<RunningServer> server;

  Rig() { start(); }
  void start() {
    server = std::make_unique<RunningServer>(
        Settings{.data = dir / "data", .bind = "127.0.0.1", .port = 0},
        [this] { return now.load(); });
  }
  void restart() {
    server.reset();
    start();
  }
  void wait(int64_t ms) { now += ms; }

  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& token = {}) {
    httplib::Client client("127.0.0.1", server->port());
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
  Reply post(const std::string& path, const Json& body, const std::string& token = {}) {
    return send("POST", path, body.dump(), token);
  }
  // The code last texted to the phone, from the outbox.
  std::string lastCode(const std::string& phone) {
    std::ifstream outbox(dir / "data" / "sms-outbox.txt");
    std::string line, code;
    while (std::getline(outbox, line))
      if (line.rfind(phone + "\t", 0) == 0) code = line.substr(phone.size() + 1);
    return code;
  }
  Reply login(const std::string& phone, const std::string& code) {
    return post("/api/moxie/auth/login",
                {{"phone", phone}, {"code", code}, {"device_id", "d1"}, {"device_name", "pc"}});
  }
  std::string signIn(const std::string& phone) {
    EXPECT_EQ(post("/api/moxie/sms/send", {{"phone", phone}}).body["code"], 0);
    const auto reply = login(phone, lastCode(phone));
    EXPECT_EQ(reply.body["code"], 0) << reply.body.dump();
    return reply.body["data"]["token"].get<std::string>();
  }
};

TEST(Server, SignInWithTheOutboxThenLogOutAndTheTokenIsRefused) {
  Rig rig;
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
  EXPECT_EQ(rig.login("13900000001", wrong).body["code"], 4005);
  EXPECT_EQ(rig.login("13900000001", code).body["code"], 4003);

  // A code lives five minutes.
  rig.wait(60'000);
  EXPECT_EQ(rig.post("/api/moxie/sms/send", phone).body["code"], 0);
  rig.wait(5 * 60'000);
  EXPECT_EQ(rig.login("13900000001", rig.lastCode("13900000001")).body["code"], 4003);
}

TEST(Server, BadRequestsGetTheEnvelopeAndNothingElse) {
  Rig rig;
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

TEST(Server, UsersAndTokensSurviveARestart) {
  Rig rig;
  const std::string token = rig.signIn("13700000002");
  const auto before = rig.login("13700000002", "000000");  // no code now
  EXPECT_EQ(before.body["code"], 4003);
  rig.restart();
  EXPECT_EQ(rig.post("/api/moxie/auth/logout", Json::object(), token).body["code"], 0);
  // Signing in again is the same user.
  const std::string again = rig.signIn("13700000002");
  EXPECT_NE(again, token);
}

}  // namespace
}  // namespace moxie::server
