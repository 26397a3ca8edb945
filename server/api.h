#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <httplib.h>

#include "server/catalog.h"
#include "server/limits.h"
#include "server/sms.h"
#include "server/storage.h"

namespace moxie::server {

// The largest JSON body a request may carry.
inline constexpr size_t kMaxBody = 1024 * 1024;
// The largest photo an upload ticket allows, and how long a ticket is good for.
inline constexpr int64_t kMaxPhoto = 8 * 1024 * 1024;
inline constexpr int64_t kTicketLifeMs = 15 * 60 * 1000;

// Lower-case hex HMAC-SHA-256 of `message` under `secret`.
std::string hmacHex(const std::string& secret, const std::string& message);

// The JSON API: every reply is the envelope {code, message, data}. Everything kept lives in the
// storage and the files folder, so any number of servers sharing both answer alike; only the rate
// buckets of addresses and devices are this server's own.
class Api {
 public:
  struct Inputs {
    Storage& storage;
    SmsGateway& sms;
    // Milliseconds since the epoch; injected so tests move time.
    std::function<int64_t()> now;
    // Unlocks the read endpoint of stored telemetry ("X-Moxie-Admin").
    std::string adminSecret;
    const Catalog& catalog;
    // Signs upload tickets.
    std::string ticketSecret;
    // Where uploaded photos are kept, and delivered pets.
    std::filesystem::path uploads;
    std::filesystem::path deliveries;
    // Keys the hashes of sign-in codes.
    std::string smsSecret;
    Limits limits;
    // Where clients reach the deployment; empty: from Host, when that names this machine.
    std::string publicUrl;
    // The address the server listens on, which Host may name too.
    std::string bind;
  };

  explicit Api(Inputs inputs);

  // Installs the routes, the body limit, the error envelope and the one-line request log.
  void mount(httplib::Server& server);

  // Deletes what has outlived its time: events and devices as the limits say, expired codes and
  // the log of sends older than a day.
  void sweep();

 private:
  // Where the files this request's answer names are reached: scheme and host, no trailing "/".
  std::string base(const httplib::Request& req) const;

  Inputs m_inputs;
  RateLimiter m_eventsByAddress;
  RateLimiter m_hellosByAddress;
  RateLimiter m_hellosByDevice;
  RateLimiter m_ticketsByUser;
};

// The secret kept in `file` (readable by the owner only), made from the secure random source
// on first use. Throws std::runtime_error when it can be neither read nor made.
std::string secretIn(const std::filesystem::path& file);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(const std::string& bytes);
// `count` bytes from the system's secure random source, as lower-case hex.
std::string randomHex(size_t count);
// A uniformly random six-digit code from the secure source.
std::string randomCode();
// "138****5678"; shorter numbers keep only their last two digits.
std::string maskPhone(const std::string& phone);

}  // namespace moxie::server
