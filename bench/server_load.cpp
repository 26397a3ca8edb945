// Load on the reference server as users make it: many clients at once, each signing in with its
// own phone and then listing the catalog, syncing and sending usage events over and over, for a
// bounded time. Reports requests per second and latency percentiles.
//
//   server_load_bench [CLIENTS (32)] [SECONDS (10)] [--target HOST:PORT --data DIR] [--check]
//                     [--errors-at FILE] [--spread]
//
// Without --target it runs a server of its own on SQLite in a temporary folder and fails on any
// error. With --target it loads a running deployment (one server, or several behind a balancer)
// whose shared data folder is DIR (for the SMS outbox and the admin secret). With --check, errors
// are allowed (a server may be killed during the run): a client resends a batch of events until it
// is taken, and afterwards each client checks that its sync document lost no acknowledged write
// and applied none twice, and that each of its events is stored exactly once; it fails on a lost
// or duplicated write. --errors-at writes when each error happened (seconds since the epoch).
// --spread sends each client from a loopback address of its own (127.0.1.N), as users on machines
// of their own, so that a running server's limits per address meet each client alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Target {
  std::string host = "127.0.0.1";
  int port = 0;
  std::filesystem::path data;
};

// What one client saw, for the checks afterwards.
struct Client {
  int64_t putsAcknowledged = 0;
  int64_t putsFailed = 0;
  int64_t lastAcknowledged = 0;  // the settings' updatedAt of the last acknowledged sync
  int64_t lastAttempted = 0;
  std::vector<std::string> uids;  // every event sent, each acknowledged in the end
  std::string token;
  std::string device;
  bool signedIn = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  Target target;
  bool check = false;
  bool spread = false;
  std::string errorsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--spread") {
      spread = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--target" && i + 1 < argc) {
      const std::string value = argv[++i];
      const auto colon = value.rfind(':');
      target.host = value.substr(0, colon);
      target.port = std::atoi(value.substr(colon + 1).c_str());
    } else if (arg == "--data" && i + 1 < argc) {
      target.data = argv[++i];
    } else if (arg == "--errors-at" && i + 1 < argc) {
      errorsFile = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  const int clients =
      std::clamp(positional.size() > 0 ? std::atoi(positional[0].c_str()) : 32, 1, 256);
  const int seconds =
      std::clamp(positional.size() > 1 ? std::atoi(positional[1].c_str()) : 10, 1, 600);

  QTemporaryDir dir;
  std::optional<moxie::server::RunningServer> own;
  if (target.port == 0) {
    const std::filesystem::path folder = dir.path().toStdString();
    // Every client comes from 127.0.0.1 and sends events without pause: the limits per address and
    // per device would be what is measured.
    own.emplace(moxie::server::Settings{
        .data = folder / "data",
        .bind = "127.0.0.1",
        .port = 0,
        .catalog = folder / "catalog",
        .limits = {.eventsPerDeviceDay = 0, .eventsPerAddressHour = 0, .smsPerAddressHour = 0}});
    target.port = own->port();
    target.data = folder / "data";
  }
  const std::string admin = firstLine(target.data / "admin.secret");

  // Phones and devices of this run alone, so runs against one database do not meet.
  std::mt19937_64 random(std::random_device{}());
  const std::string run = std::to_string(random() % 100'000'000);

  std::mutex mutex;
  std::vector<double> latencies;  // milliseconds
  std::atomic<int> errors{0};
  std::vector<double> errorTimes;  // seconds since the epoch
  std::vector<Client> seen(static_cast<size_t>(clients));
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client& me = seen[static_cast<size_t>(c)];
      httplib::Client client(target.host, target.port);
      if (spread) {
        const std::string source = "127.0.1." + std::to_string(1 + c % 250);
        client.set_socket_options([source](socket_t fd) {
          sockaddr_in from{};
          from.sin_family = AF_INET;
          ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
          [[maybe_unused]] const int bound =
              ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        });
      }
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(std::chrono::seconds(30));
      std::vector<double> mine;
      const auto timed = [&](auto request) -> std::optional<Json> {
        const auto start = Clock::now();
        auto result = request();
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!result || result->status != 200) {
          {
            std::lock_guard lock(mutex);
            errorTimes.push_back(
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
          }
          if (errors++ < 3)
            std::fprintf(
                stderr, "error: %s\n",
                result ? result->body.c_str() : httplib::to_string(result.error()).c_str());
          return std::nullopt;
        }
        return Json::parse(result->body)["data"];
      };
      char phone[16];
      std::snprintf(phone, sizeof phone, "13%09lld",
                    static_cast<long long>((std::stoll(run) * 256 + c) % 1'000'000'000));
      me.device = "bench-" + run + "-" + std::to_string(c);
      // Signing in may meet a server going down: a new code after the wait, a few times.
      for (int attempt = 0; attempt < 3 && !me.signedIn && Clock::now() < deadline; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(61));
        timed([&] {
          return client.Post("/api/moxie/sms/send", Json{{"phone", phone}}.dump(),
                             "application/json");
        });
        const auto login = timed([&] {
          return client.Post("/api/moxie/auth/login",
                             Json{{"phone", phone},
                                  {"code", codeFor(target.data / "sms-outbox.txt", phone)},
                                  {"device_id", me.device}}
                                 .dump(),
                             "application/json");
        });
        if (login && login->is_object()) {
          me.token = (*login)["token"].get<std::string>();
          me.signedIn = true;
        }
      }
      if (!me.signedIn) return;
      const httplib::Headers auth{{"Authorization", "Bearer " + me.token}};
      int64_t version = 0;
      for (int64_t i = 1; Clock::now() < deadline; ++i) {
        timed([&] { return client.Get("/api/moxie/characters", auth); });
        const Json doc{
            {"settings", {{"updatedAt", i}, {"currentPetId", "a"}, {"adoptedPetIds", {"a"}}}},
            {"stats", Json::object()},
            {"voice", nullptr}};
        me.lastAttempted = i;
        const auto synced = timed([&] {
          return client.Put("/api/moxie/sync", auth,
                            Json{{"base_version", version}, {"data", doc}}.dump(),
                            "application/json");
        });
        if (synced) {
          version = (*synced)["version"];
          ++me.putsAcknowledged;
          me.lastAcknowledged = i;
        } else {
          ++me.putsFailed;
        }
        const std::string uid = me.device + "-" + std::to_string(i);
        const std::string batch =
            Json{{"device_id", me.device}, {"events", {{{"uid", uid}, {"name", "bench"}}}}}.dump();
        // Sent again until taken: the server keeps an event once however often it comes.
        bool taken = false;
        for (int attempt = 0; attempt < (check ? 100 : 1) && !taken; ++attempt) {
          if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          taken = timed([&] {
                    return client.Post("/api/moxie/events", batch, "application/json");
                  }).has_value();
        }
        if (taken) me.uids.push_back(uid);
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
  if (!errorsFile.empty()) {
    std::ofstream out(errorsFile, std::ios::trunc);
    for (const double at : errorTimes) out << std::fixed << at << "\n";
  }
  if (!check) return errors == 0 ? 0 : 1;

  // Each client reads back what it wrote.
  int faults = 0;
  httplib::Client reader(target.host, target.port);
  int64_t acknowledged = 0, events = 0;
  for (const auto& me : seen) {
    if (!me.signedIn) {
      std::printf("a client never signed in\n");
      ++faults;
      continue;
    }
    // An empty document at version 0 changes nothing and answers with what is stored.
    const auto read =
        reader.Put("/api/moxie/sync", {{"Authorization", "Bearer " + me.token}},
                   Json{{"base_version", 0}, {"data", Json::object()}}.dump(), "application/json");
    if (!read || read->status != 200) {
      std::printf("%s: its sync document cannot be read\n", me.device.c_str());
      ++faults;
      continue;
    }
    const Json stored = Json::parse(read->body)["data"];
    const int64_t committed = stored["version"].get<int64_t>() - 1;
    const int64_t updated = stored["data"]["settings"].is_object()
                                ? stored["data"]["settings"]["updatedAt"].get<int64_t>()
                                : 0;
    if (committed < me.putsAcknowledged || updated < me.lastAcknowledged) {
      std::printf("%s: a sync was lost (%lld stored, %lld acknowledged)\n", me.device.c_str(),
                  static_cast<long long>(committed), static_cast<long long>(me.putsAcknowledged));
      ++faults;
    }
    if (committed > me.putsAcknowledged + me.putsFailed || updated > me.lastAttempted) {
      std::printf("%s: a sync was applied twice (%lld stored, %lld sent)\n", me.device.c_str(),
                  static_cast<long long>(committed),
                  static_cast<long long>(me.putsAcknowledged + me.putsFailed));
      ++faults;
    }
    const auto listed = reader.Get(("/api/moxie/events?device_id=" + me.device).c_str(),
                                   {{"X-Moxie-Admin", admin}});
    std::vector<std::string> uids;
    if (listed && listed->status == 200) {
      const Json body = Json::parse(listed->body);
      for (const auto& event : body["data"]) uids.push_back(event["uid"]);
    }
    std::vector<std::string> sent = me.uids;
    std::sort(uids.begin(), uids.end());
    std::sort(sent.begin(), sent.end());
    if (uids != sent) {
      std::printf("%s: %zu events sent and taken, %zu stored\n", me.device.c_str(), sent.size(),
                  uids.size());
      ++faults;
    }
    acknowledged += me.putsAcknowledged;
    events += static_cast<int64_t>(sent.size());
  }
  std::printf("checked %d clients: %lld syncs acknowledged, %lld events, %d faults\n", clients,
              static_cast<long long>(acknowledged), static_cast<long long>(events), faults);
  return faults == 0 ? 0 : 1;
}
