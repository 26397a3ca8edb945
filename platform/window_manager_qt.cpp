#include "moxie/platform/window_manager.h"

#include <QGuiApplication>
#include <QScreen>

namespace moxie::platform {

void WindowManager::setFlag(Qt::WindowType flag, bool on) {
  const bool wasVisible = m_window.isVisible();
  m_window.setWindowFlag(flag, on);
  // setWindowFlag hides a visible window; keep its visibility as it was.
  if (wasVisible && !m_window.isVisible()) m_window.show();
}

void WindowManager::applyOptions(const WindowOptions& options) {
  m_window.setWindowTitle(options.title);
  if (options.minimumSize) m_window.setMinimumSize(*options.minimumSize);
  m_window.resize(options.size);
  if (options.transparentBackground) {
    m_window.setAttribute(Qt::WA_TranslucentBackground, true);
    m_window.setAttribute(Qt::WA_NoSystemBackground, true);
    m_window.setAutoFillBackground(false);
  }
  // A tool window has no task-bar entry.
  if (!options.showInTaskbar) setFlag(Qt::Tool, true);
  if (options.titleBarHidden) setFlag(Qt::FramelessWindowHint, true);
  if (options.centred) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      QRect frame(QPoint(0, 0), options.size);
      frame.moveCenter(area.center());
      m_window.move(frame.topLeft());
    }
  }
}

void WindowManager::waitUntilReadyToShow() {
  m_window.winId();
}

void WindowManager::setFrameless(bool on) {
  setFlag(Qt::FramelessWindowHint, on);
}

void WindowManager::setAlwaysOnTop(bool on) {
  setFlag(Qt::WindowStaysOnTopHint, on);
}

void WindowManager::setHasShadow(bool on) {
  setFlag(Qt::NoDropShadowWindowHint, !on);
}

void WindowManager::setResizable(bool on) {
  if (on) {
    m_window.setMinimumSize(0, 0);
    m_window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    m_window.setFixedSize(m_window.size());
  }
}

void WindowManager::setShowWithoutActivating(bool on) {
  m_window.setAttribute(Qt::WA_ShowWithoutActivating, on);
  setFlag(Qt::WindowDoesNotAcceptFocus, on);
}

void WindowManager::show() {
  m_window.show();
  m_window.raise();
}

void WindowManager::hide() {
  m_window.hide();
}

void WindowManager::focus() {
  m_window.raise();
  m_window.activateWindow();
}

}  // namespace moxie::platform
