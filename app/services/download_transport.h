#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <QNetworkAccessManager>

#include <qcoro/qcorotask.h>

#include "moxie/platform/scope.h"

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
  // server cannot fill the disk. Throws DownloadFailed; a partial file may be left behind.
  virtual QCoro::Task<Downloaded> download(std::string url, std::filesystem::path file,
                                           std::optional<int64_t> limit = std::nullopt) = 0;
};

// Over Qt's network access: the connection within the connect limit, the reply's head and then
// every piece of the body each within the transfer limit. No redirects are followed. Awaits only
// in its window's scope.
class QtDownloadTransport final : public DownloadTransport {
 public:
  QtDownloadTransport(platform::Scope& scope, platform::Millis transferLimit,
                      platform::Millis connectLimit);
  QCoro::Task<Downloaded> download(std::string url, std::filesystem::path file,
                                   std::optional<int64_t> limit) override;

 private:
  platform::Scope& m_scope;
  platform::Millis m_transferLimit;
  platform::Millis m_connectLimit;
  QNetworkAccessManager m_network;
};

}  // namespace moxie::services
