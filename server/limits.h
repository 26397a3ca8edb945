#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace moxie::server {

// What one address, device or user may ask of the server, and how long it keeps what nobody
// uses. A limit of 0 is no limit. docs/server.md ("Limits") gives the reasons for each default.
struct Limits {
  // The largest merged sync document kept for one user, in bytes.
  int64_t syncBytes = 1024 * 1024;
  // Usage events in one request, and stored for one device in one day (UTC); the largest event
  // kept, as JSON (the app's are about 200 bytes).
  int64_t eventsPerRequest = 200;
  int64_t eventsPerDeviceDay = 10'000;
  int64_t eventBytes = 4096;
  // Days usage events are kept, and devices not seen.
  int64_t eventDays = 90;
  // Each server's own buckets, refilled over an hour: events and greetings from one address,
  // greetings of one device.
  int64_t eventsPerAddressHour = 60'000;
  int64_t hellosPerAddressHour = 600;
  int64_t hellosPerDeviceHour = 10;
  // Sign-in codes sent in the last hour from one address, and by every server sharing the
  // database.
  int64_t smsPerAddressHour = 50;
  int64_t smsPerHour = 1'000;
  // Made-to-order requests of one user that are neither delivered nor failed.
  int64_t openRequests = 5;
  // Upload tickets one user may take in an hour (each lets one photo of up to 8 MiB in): photos
  // that never become a request cannot fill the disk at will.
  int64_t uploadTicketsPerUserHour = 30;
  // Days a sign-in token may go unused before it is refused as an unknown one.
  int64_t tokenIdleDays = 180;
};

// Token buckets by key, kept in this server's memory: each holds up to `capacity` tokens and
// refills at `capacity` per `periodMs`. Callable from any thread.
class RateLimiter {
 public:
  // A capacity of 0 takes every request.
  RateLimiter(int64_t capacity, int64_t periodMs);

  // Takes `cost` tokens from the key's bucket at `nowMs`: none when they were there, else the
  // milliseconds until they will be (nothing is taken then).
  std::optional<int64_t> take(const std::string& key, int64_t cost, int64_t nowMs);

  // Buckets kept at most: past it, the fullest are forgotten first.
  static constexpr size_t kMaxKeys = 100'000;

  // Buckets kept now.
  size_t keys();

 private:
  struct Bucket {
    double tokens = 0;
    int64_t atMs = 0;
  };
  double refilled(const Bucket& bucket, int64_t nowMs) const;
  void prune(int64_t nowMs);

  const int64_t m_capacity;
  const int64_t m_periodMs;
  std::mutex m_mutex;
  std::unordered_map<std::string, Bucket> m_buckets;
};

// The key a client's address is limited by: an IPv4 address as it is (also when mapped into
// IPv6), an IPv6 address by its /64, since one machine there is given a whole /64.
std::string addressKey(const std::string& remoteAddress);

// Whether two texts name the same address: an IPv4 address also when mapped into IPv6, an IPv6
// one however it is written. Texts that are no address are the same only when equal.
bool sameAddress(const std::string& a, const std::string& b);

// "https://host[:port][/path]" or "http://..." without a trailing slash, as every address in an
// answer then starts. Throws std::invalid_argument for anything else (user info, a query, a
// fragment, a bad host or port).
std::string publicUrlOf(const std::string& text);

}  // namespace moxie::server
