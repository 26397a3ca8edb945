#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <QNetworkAccessManager>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"
#include "services/address_rule.h"

namespace moxie::services {

// A download that did not deliver: "HTTP " + status, "short body", "long body" or the
// underlying error's text.
class DownloadFailed : public std::runtime_error {
 public:
  explicit DownloadFailed(const std::string& reason)
      : std::runtime_error("DownloadFailed(" + reason + ")"), m_reason(reason) {}
  const std::string& reason() const { return m_reason; }

 private:
  std::string m_reason;
};

// What arrived: its length and its SHA-256, computed while it was written.
struct Downloaded {
  int64_t bytes = 0;
  std::string sha256;  // lower-case hexadecimal
};

// Fetches one address into a file, streaming: the body never sits whole in memory.
class DownloadTransport {
 public:
  virtual ~DownloadTransport() = default;
  // Replaces `file`'s content. A body longer than `limit` (when given) is cut off and fails, so a
  // server cannot fill the disk. Throws DownloadFailed; a partial file may be left behind (see
  // PartialFile).
  virtual QCoro::Task<Downloaded> download(std::string url, std::filesystem::path file,
                                           std::optional<int64_t> limit = std::nullopt) = 0;
  // Whether the transport's address rule lets it fetch `url`; it refuses any other at once.
  virtual bool allows(const std::string& url) const = 0;
};

// Over Qt's network access: the connection within the connect limit, the reply's head and then
// every piece of the body each within the transfer limit. From the head on, every transfer limit
// must also bring `minRate` bytes a second (or the rest of the body): a host that sends a byte
// now and then never trips the limit between pieces and would hold the download for as long as
// the body is long. A declared length over `limit` fails at the head. No redirects are followed,
// and an address the rule refuses is never asked. Awaits only in its window's scope.
class QtDownloadTransport final : public DownloadTransport {
 public:
  // 128 kbit/s: a poor mobile link still gets through, a trickle does not.
  static constexpr int64_t kMinRate = 16 * 1024;

  QtDownloadTransport(platform::Scope& scope, AddressRule rule, platform::Millis transferLimit,
                      platform::Millis connectLimit, int64_t minRate = kMinRate);
  QCoro::Task<Downloaded> download(std::string url, std::filesystem::path file,
                                   std::optional<int64_t> limit) override;
  bool allows(const std::string& url) const override { return m_rule.allows(url); }

 private:
  platform::Scope& m_scope;
  AddressRule m_rule;
  platform::Millis m_transferLimit;
  platform::Millis m_connectLimit;
  int64_t m_minRate;
  QNetworkAccessManager m_network;
};

// The file a download writes before it is put in place: removed when this goes, on every way out
// (a failure, a refusal, the window closing), unless kept.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : m_path(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();
  const std::filesystem::path& path() const { return m_path; }
  // Once renamed into place there is nothing left to remove.
  void keep() { m_kept = true; }

 private:
  std::filesystem::path m_path;
  bool m_kept = false;
};

}  // namespace moxie::services
