#pragma once

#include <string>
#include <utility>
#include <vector>

#include <QtGlobal>

namespace moxie::testing {

// Records every log line (category, text) while it exists; one capture at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::pair<std::string, std::string>>& lines() const { return m_lines; }
  // The texts logged on one category, in order.
  std::vector<std::string> on(const std::string& category) const;
  void clear() { m_lines.clear(); }

 private:
  static void handler(QtMsgType, const QMessageLogContext&, const QString&);
  std::vector<std::pair<std::string, std::string>> m_lines;
  QtMessageHandler m_previous;
};

}  // namespace moxie::testing
