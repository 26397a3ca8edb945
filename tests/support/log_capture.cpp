/*
 * Collects Qt log messages by installing a process-wide message handler; the handler is a plain
 * function without an object, so it finds the current capture through a global pointer.
 */
#include "log_capture.h"

#include <QString>

namespace moxie::testing {
namespace {
LogCapture* g_active = nullptr;
}

LogCapture::LogCapture() {
  g_active = this;
  m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
  // Puts the earlier handler back before the pointer is cleared.
  qInstallMessageHandler(m_previous);
  g_active = nullptr;
}

void LogCapture::handler(QtMsgType, const QMessageLogContext& context, const QString& text) {
  if (g_active)
    g_active->m_lines.emplace_back(context.category ? context.category : "", text.toStdString());
}

std::vector<std::string> LogCapture::on(const std::string& category) const {
  std::vector<std::string> result;
  for (const auto& [name, text] : m_lines)
    if (name == category) result.push_back(text);
  return result;
}

}  // namespace moxie::testing
