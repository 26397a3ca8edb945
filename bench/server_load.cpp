// Load on the reference server as users make it: many clients on 127.0.0.1 at once, each signing
// in with its own phone and then listing the catalog and syncing over and over, for a bounded
// time. Reports requests per second and latency percentiles; fails on any error.
//
//   server_load_bench [CLIENTS (32)] [SECONDS (10)]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

std::string codeFor(const std::filesystem::path& outbox, const std::string& phone) {
  std::ifstream in(outbox);
  std::string line, code;
  while (std::getline(in, line))
    if (line.rfind(phone + "\t", 0) == 0) code = line.substr(phone.size() + 1);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = std::clamp(argc > 1 ? std::atoi(argv[1]) : 32, 1, 256);
  const int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 10, 1, 120);
  QTemporaryDir dir;
  const std::filesystem::path data = dir.path().toStdString();
  moxie::server::RunningServer server(
      {.data = data / "data", .bind = "127.0.0.1", .port = 0, .catalog = data / "catalog"});

  std::mutex mutex;
  std::vector<double> latencies;  // milliseconds
  std::atomic<int> errors{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      std::vector<double> mine;
      const auto timed = [&](auto request) {
        const auto start = Clock::now();
        auto result = request();
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!result || result->status != 200) {
          if (errors++ < 3)
            std::fprintf(
                stderr, "error: %s\n",
                result ? result->body.c_str() : httplib::to_string(result.error()).c_str());
          return Json();
        }
        return Json::parse(result->body)["data"];
      };
      const std::string phone = "131" + std::to_string(10'000'000 + c);
      timed([&] {
        return client.Post("/api/moxie/sms/send", Json{{"phone", phone}}.dump(),
                           "application/json");
      });
      const Json login = timed([&] {
        return client.Post("/api/moxie/auth/login",
                           Json{{"phone", phone},
                                {"code", codeFor(data / "data" / "sms-outbox.txt", phone)},
                                {"device_id", "bench"}}
                               .dump(),
                           "application/json");
      });
      if (!login.is_object()) return;
      const httplib::Headers auth{{"Authorization", "Bearer " + login["token"].get<std::string>()}};
      int64_t version = 0;
      for (int64_t i = 1; Clock::now() < deadline; ++i) {
        timed([&] { return client.Get("/api/moxie/characters", auth); });
        const Json doc{
            {"settings", {{"updatedAt", i}, {"currentPetId", "a"}, {"adoptedPetIds", {"a"}}}},
            {"stats", Json::object()},
            {"voice", nullptr}};
        const Json synced = timed([&] {
          return client.Put("/api/moxie/sync", auth,
                            Json{{"base_version", version}, {"data", doc}}.dump(),
                            "application/json");
        });
        if (synced.is_object()) version = synced["version"];
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();

  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  };
  std::printf(
      "%d clients for %d s: %zu requests, %.0f requests/s, latency p50 %.2f ms, "
      "p99 %.2f ms, max %.2f ms, %d errors\n",
      clients, seconds, latencies.size(), latencies.size() / double(seconds), percentile(0.5),
      percentile(0.99), latencies.empty() ? 0.0 : latencies.back(), errors.load());
  return errors == 0 ? 0 : 1;
}
