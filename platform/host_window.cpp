#include "moxie/platform/host_window.h"

#include <QCloseEvent>

namespace moxie::platform {

HostWindow::HostWindow(WindowId id, QString argument)
    : QWidget(nullptr),
      m_id(id),
      m_argument(std::move(argument)),
      m_engine(std::make_unique<host::Engine>()) {}

HostWindow::~HostWindow() {
  while (!m_kept.empty()) m_kept.pop_back();
  m_engine.reset();
}

void HostWindow::closeEvent(QCloseEvent* event) {
  if (m_closeIntercepted) {
    event->ignore();
    emit closeRequested();
    return;
  }
  QWidget::closeEvent(event);
}

}  // namespace moxie::platform
