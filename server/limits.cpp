/*
 * Meters what a client may take and brings addresses into one form. take() does the limiter's work
 * under the mutex: it prunes a full map, finds or makes the key's bucket, refills it for the time
 * passed, then spends the cost or answers with a wait. refilled() only computes a level, so
 * prune() can rank buckets without changing them. addressKey() and sameAddress() both turn an IPv4
 * address mapped into IPv6 back to its dotted form, while publicUrlOf() stands apart and checks a
 * whole URL.
 */
#include "server/limits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace moxie::server {

// A negative capacity becomes 0, which take() treats as no limit; a period of at least 1 keeps
// refilled() from dividing by zero.
RateLimiter::RateLimiter(int64_t capacity, int64_t periodMs)
    : m_capacity(std::max<int64_t>(0, capacity)), m_periodMs(std::max<int64_t>(1, periodMs)) {}

double RateLimiter::refilled(const Bucket& bucket, int64_t nowMs) const {
  // A clock set back refills nothing rather than taking tokens away.
  const auto elapsed = static_cast<double>(std::max<int64_t>(0, nowMs - bucket.atMs));
  // With 600 tokens per 3,600,000 ms, 6,000 ms bring back one token; the cap stops a long idle key
  // from saving up more than one full bucket.
  return std::min(
      static_cast<double>(m_capacity),
      bucket.tokens + elapsed * static_cast<double>(m_capacity) / static_cast<double>(m_periodMs));
}

std::optional<int64_t> RateLimiter::take(const std::string& key, int64_t cost, int64_t nowMs) {
  if (m_capacity == 0 || cost <= 0) return std::nullopt;
  std::lock_guard lock(m_mutex);
  // Pruning comes before the lookup, so it cannot erase the bucket that the reference below points
  // to.
  if (m_buckets.size() >= kMaxKeys) prune(nowMs);
  const auto [it, added] =
      m_buckets.try_emplace(key, Bucket{static_cast<double>(m_capacity), nowMs});
  Bucket& bucket = it->second;
  bucket.tokens = refilled(bucket, nowMs);
  // The stamp never moves back: after a clock jump backwards, the same stretch of time would
  // otherwise be refilled twice.
  bucket.atMs = std::max(bucket.atMs, nowMs);
  // More than the bucket holds is never taken.
  if (cost > m_capacity) return m_periodMs;
  const auto wanted = static_cast<double>(cost);
  if (bucket.tokens >= wanted) {
    bucket.tokens -= wanted;
    return std::nullopt;
  }
  // Rounded up so that a client waiting this long finds the tokens there: an empty bucket of 10
  // per 3,600,000 ms answers 360,000 for a cost of 1.
  return static_cast<int64_t>(std::ceil((wanted - bucket.tokens) * static_cast<double>(m_periodMs) /
                                        static_cast<double>(m_capacity)));
}

size_t RateLimiter::keys() {
  std::lock_guard lock(m_mutex);
  return m_buckets.size();
}

// The caller must hold m_mutex, which is not recursive, so this must not lock it again.
void RateLimiter::prune(int64_t nowMs) {
  // A full bucket is what a forgotten key starts with again.
  std::erase_if(m_buckets, [&](const auto& entry) {
    return refilled(entry.second, nowMs) >= static_cast<double>(m_capacity);
  });
  // Keys made faster than buckets refill: the fullest are forgotten, so memory stays bounded and
  // made-up keys cannot wipe the count of one drained by heavy use.
  const size_t keep = kMaxKeys * 9 / 10;
  if (m_buckets.size() <= keep) return;
  std::vector<std::pair<double, decltype(m_buckets)::iterator>> byLevel;
  byLevel.reserve(m_buckets.size());
  for (auto it = m_buckets.begin(); it != m_buckets.end(); ++it)
    byLevel.emplace_back(refilled(it->second, nowMs), it);
  // Cutting to nine tenths leaves room for 10,000 new keys before the next such pass, which visits
  // every bucket. At 100,000 buckets the cut falls at 10,000, and nth_element puts the fullest
  // before it without sorting the rest.
  const auto cut = byLevel.begin() + static_cast<std::ptrdiff_t>(byLevel.size() - keep);
  std::nth_element(byLevel.begin(), cut, byLevel.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Erasing from an unordered_map invalidates only the erased entry's iterator, so the others
  // collected here stay usable.
  for (auto it = byLevel.begin(); it != cut; ++it) m_buckets.erase(it->second);
}

std::string addressKey(const std::string& remoteAddress) {
  in6_addr v6{};
  // Dotted IPv4 does not parse as IPv6, so it leaves here unchanged, as does text that is no
  // address.
  if (::inet_pton(AF_INET6, remoteAddress.c_str(), &v6) != 1) return remoteAddress;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    ::inet_ntop(AF_INET, &v4, text.data(), text.size());
    return text.data();
  }
  // The last 8 of the 16 bytes are cleared, so hosts that differ only there share one bucket.
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  ::inet_ntop(AF_INET6, &v6, text.data(), text.size());
  return std::string(text.data()) + "/64";
}

namespace {

// An address as one text: IPv4 dotted, also when mapped into IPv6; IPv6 as inet_ntop writes it.
std::optional<std::string> canonicalAddress(const std::string& text) {
  std::array<char, INET6_ADDRSTRLEN> written{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return ::inet_ntop(AF_INET, &v4, written.data(), written.size());
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return ::inet_ntop(AF_INET, &v4, written.data(), written.size());
  }
  return ::inet_ntop(AF_INET6, &v6, written.data(), written.size());
}

}  // namespace

bool sameAddress(const std::string& a, const std::string& b) {
  const auto first = canonicalAddress(a);
  const auto second = canonicalAddress(b);
  return first && second ? *first == *second : a == b;
}

std::string publicUrlOf(const std::string& text) {
  static const std::regex form(
      R"(^(https?)://([A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?|\[[0-9A-Fa-f:.]{2,45}\])(:([0-9]{1,5}))?((/[A-Za-z0-9._~!$&'()*+,;=:@%-]*)*)$)",
      std::regex::icase);
  std::smatch parts;
  if (!std::regex_match(text, parts, form))
    throw std::invalid_argument("the public address must be http(s)://host[:port][/path]");
  if (parts[5].matched) {
    // The pattern allows at most five digits, so stol cannot overflow; the range still has to be
    // checked, as 70000 matches.
    const long port = std::stol(parts[5].str());
    if (port < 1 || port > 65535) throw std::invalid_argument("the public address's port");
  }
  const std::string host = parts[2].str();
  if (host.front() == '[') {
    in6_addr ignored{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &ignored) != 1)
      throw std::invalid_argument("the public address's host");
  }
  std::string scheme = parts[1].str();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  // Trailing slashes all go: "/api//" becomes "/api" and "/" becomes empty.
  std::string path = parts[6].str();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + host + (parts[4].matched ? parts[4].str() : "") + path;
}

}  // namespace moxie::server
