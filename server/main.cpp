// moxie-server: the reference server of the pet app's API.
//
//   moxie-server [--data DIR] [--database postgresql://...] [--bind ADDR] [--port N]
//                [--catalog DIR] [--pace SECONDS] [--public-url URL] and the limits of what
//                clients may hold and ask for (usage)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "server/server.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: moxie-server [--data DIR] [--database postgresql://...] [--bind ADDR] "
               "[--port N] [--catalog DIR] [--pace SECONDS] [--public-url URL] "
               "[--trusted-proxy ADDR]... "
               "[--max-connections N] [--max-connections-per-address N] [--workers N] "
               "[--max-head-bytes N] [--max-headers N] [--head-timeout SECONDS] "
               "[--min-transfer-rate BYTES] [--max-ranges N] "
               "[--sync-max-bytes N] [--events-per-request N] [--events-per-device-day N] "
               "[--event-max-bytes N] "
               "[--events-keep-days N] [--events-per-address-hour N] "
               "[--hellos-per-address-hour N] [--hellos-per-device-hour N] "
               "[--sms-per-address-hour N] [--sms-per-hour N] [--open-requests N] "
               "[--token-idle-days N] [--upload-tickets-per-hour N] (0: no limit)\n");
}

// A whole number in [low, high]; none for anything else.
std::optional<long long> number(const std::string& text, long long low, long long high) {
  // strtoll reports problems in two ways: `end` stops at the first character it could not use, and
  // errno is set when the value overflows. errno must be cleared first, since success does not
  // reset it.
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test: strtoll gives 0 for it with `end` on the terminator, which
  // would pass as a valid 0 wherever `low` allows one.
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
    return std::nullopt;
  return value;
}

// Resolves against the folder of the running binary through Linux's /proc, so the default catalog
// does not depend on the working directory. If the link cannot be read, the path stays relative to
// that directory.
std::filesystem::path besideExecutable(const std::filesystem::path& relative) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? relative : exe.parent_path() / relative;
}

}  // namespace

// Reads the options into settings, blocks the stop signals, then runs the server until it has
// stopped. Returns 2 for a bad command line, 1 when starting or running throws, and 0 after an
// orderly end.
int main(int argc, char** argv) {
  // The video encoder's statistics are not the server's log.
  av_log_set_level(AV_LOG_ERROR);
  moxie::server::Settings settings;
  // Only a default: --catalog replaces it in the loop below.
  settings.catalog = besideExecutable("data/server/catalog");
  auto& http = settings.http;
  struct Limit {
    long long low, high;
    std::function<void(long long)> set;
  };
  // Options that take a plain whole number are table rows: the accepted range and a setter that
  // writes into settings. A new one needs a row here and a mention in usage(), but no branch in
  // the loop. The setters hold references into settings, so settings must outlive this map.
  std::map<std::string, Limit> limits = {
      {"--max-connections",
       {1, 1'000'000, [&http](long long n) { http.connections = static_cast<size_t>(n); }}},
      {"--max-connections-per-address",
       {1, 1'000'000,
        [&http](long long n) { http.connectionsPerAddress = static_cast<size_t>(n); }}},
      {"--workers", {1, 4096, [&http](long long n) { http.workers = static_cast<size_t>(n); }}},
      {"--max-head-bytes",
       {1024, 1 << 24, [&http](long long n) { http.headBytes = static_cast<size_t>(n); }}},
      {"--max-headers",
       {1, 100'000, [&http](long long n) { http.headerLines = static_cast<size_t>(n); }}},
      {"--head-timeout",
       {1, 3600, [&http](long long n) { http.headTime = std::chrono::seconds(n); }}},
      {"--min-transfer-rate",
       {1, 1LL << 30, [&http](long long n) { http.minRate = static_cast<size_t>(n); }}},
      {"--max-ranges", {1, 1000, [&http](long long n) { http.ranges = static_cast<size_t>(n); }}},
  };
  // What clients may ask for, each from 0 (no limit) to what still means something here.
  auto& asked = settings.limits;
  // The setter refers to the field inside settings, not to this lambda's parameter, so it remains
  // valid after count returns.
  const auto count = [](int64_t& field, long long high) {
    return Limit{0, high, [&field](long long n) { field = n; }};
  };
  // insert leaves a key that is already there as it was, so a name repeated from the first table
  // would silently keep its old row.
  limits.insert({
      {"--sync-max-bytes", count(asked.syncBytes, 1LL << 40)},
      {"--events-per-request", count(asked.eventsPerRequest, 1'000'000)},
      {"--events-per-device-day", count(asked.eventsPerDeviceDay, 1'000'000'000)},
      {"--event-max-bytes", count(asked.eventBytes, 1LL << 30)},
      {"--events-keep-days", count(asked.eventDays, 100'000)},
      {"--events-per-address-hour", count(asked.eventsPerAddressHour, 1'000'000'000)},
      {"--hellos-per-address-hour", count(asked.hellosPerAddressHour, 1'000'000'000)},
      {"--hellos-per-device-hour", count(asked.hellosPerDeviceHour, 1'000'000'000)},
      {"--upload-tickets-per-hour", count(asked.uploadTicketsPerUserHour, 1'000'000'000)},
      {"--sms-per-address-hour", count(asked.smsPerAddressHour, 1'000'000'000)},
      {"--sms-per-hour", count(asked.smsPerHour, 1'000'000'000)},
      {"--open-requests", count(asked.openRequests, 1'000'000)},
      {"--token-idle-days", count(asked.tokenIdleDays, 100'000)},
  });
  // Every option takes a value, so arguments are read in pairs and the inner ++i steps over the
  // value. A last option without one, even an unknown one such as a lone --help, prints the usage
  // and returns 2.
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--data") {
      settings.data = value;
    } else if (option == "--database") {
      try {
        // Called only for its check, its result dropped: a malformed address is reported here with
        // the option's name, before any server is made.
        moxie::server::postgresLabel(value);
      } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "moxie.server: --database: %s\n", error.what());
        return 2;
      }
      settings.database = value;
    } else if (option == "--bind") {
      settings.bind = value;
    } else if (option == "--catalog") {
      settings.catalog = value;
    } else if (option == "--pace") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // Written as !(seconds >= 0.01) so that NaN, which strtod accepts and which fails every
      // comparison, is refused too. Empty text reads as 0 and fails the same test.
      if (*end != '\0' || !(seconds >= 0.01) || seconds > 86400) {
        usage();
        return 2;
      }
      // Fractions of a second survive down to the millisecond: 1.5 becomes 1500, and the smallest
      // accepted value, 0.01, becomes 10.
      settings.pace = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    } else if (option == "--trusted-proxy") {
      // Only the parse result matters; an in6_addr is large enough for inet_pton to write either
      // family into it.
      in6_addr scratch{};
      if (::inet_pton(AF_INET, value.c_str(), &scratch) != 1 &&
          ::inet_pton(AF_INET6, value.c_str(), &scratch) != 1) {
        usage();
        return 2;
      }
      // Repeating this option adds another proxy, whereas a repeated single-value option replaces
      // the earlier value.
      settings.http.trustedProxies.push_back(value);
    } else if (option == "--public-url") {
      try {
        settings.publicUrl = moxie::server::publicUrlOf(value);
      } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "moxie.server: --public-url: %s\n", error.what());
        return 2;
      }
    } else if (const auto limit = limits.find(option); limit != limits.end()) {
      // "--head-timeout 15" finds the range 1 to 3600, parses to 15 and is stored as 15 seconds; 0
      // or 3601 prints the usage instead.
      const auto& [low, high, set] = limit->second;
      const auto parsed = number(value, low, high);
      if (!parsed) {
        usage();
        return 2;
      }
      set(*parsed);
    } else if (option == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        usage();
        return 2;
      }
      // Port 0 is accepted too; the startup line prints server.port() rather than this setting.
      settings.port = static_cast<int>(port);
    } else {
      usage();
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server; the others never see them.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  // This must come before the server is made: threads inherit the mask of the thread that starts
  // them, and one left unblocked could take the signal and end the process by its default action.
  // sigwait below also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  try {
    moxie::server::RunningServer server(settings);
    const std::string database = settings.database.empty()
                                     ? "SQLite in the data folder"
                                     : moxie::server::postgresLabel(settings.database);
    std::fprintf(stderr, "moxie.server: listening on %s:%d, data in %s, %s\n",
                 settings.bind.c_str(), server.port(), settings.data.c_str(), database.c_str());
    if (!settings.http.trustedProxies.empty() && settings.publicUrl.empty())
      std::fprintf(stderr,
                   "moxie.server: behind a proxy without --public-url, addresses in answers name "
                   "this server rather than the proxy\n");
    // Stopping from an ordinary thread, not a signal handler, lets this code print and call stop()
    // without the limits on what a handler may call. Detached, since it may wait for a signal that
    // never comes and main could not join it.
    std::thread([&stopping, &server] {
      int signal = 0;
      sigwait(&stopping, &signal);
      std::fprintf(stderr, "moxie.server: %s, finishing requests in flight\n",
                   signal == SIGINT ? "SIGINT" : "SIGTERM");
      server.stop();
    }).detach();
    // Holds the main thread, and with it the server object, which is destroyed on leaving this
    // block and so before "stopped" is printed.
    server.wait();
  } catch (const std::exception& error) {
    // Startup failures arrive here as well, since the server is constructed inside the try block.
    std::fprintf(stderr, "moxie.server: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "moxie.server: stopped\n");
  return 0;
}
