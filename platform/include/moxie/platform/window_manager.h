#pragma once

#include <optional>

#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>

#include "moxie/platform/host_window.h"

namespace moxie::platform {

// Options applied to a window before it is first shown.
struct WindowOptions {
  QSize size;
  std::optional<QSize> minimumSize;
  bool transparentBackground = false;
  bool showInTaskbar = true;
  QString title;
  bool titleBarHidden = false;
};

// The window-management facility for one window. Flag changes are made before the native window
// exists wherever possible, since changing them later recreates it.
class WindowManager {
 public:
  explicit WindowManager(HostWindow& window) : m_window(window) {}

  void applyOptions(const WindowOptions& options);
  // Creates the native window (unmapped) with everything applied so far, so it can be found by
  // title.
  void waitUntilReadyToShow();

  void setFrameless(bool on);
  void setAlwaysOnTop(bool on);
  void setHasShadow(bool on);
  void setPreventClose(bool on) { m_window.setCloseIntercepted(on); }
  void setResizable(bool on);
  void setShowWithoutActivating(bool on);

  void show();
  void hide();
  void focus();
  bool isVisible() const { return m_window.isVisible(); }
  QRect bounds() const { return m_window.geometry(); }
  // The client area, without the frame.
  void setBounds(const QRect& bounds) { m_window.setGeometry(bounds); }
  // The frame the window manager draws around the window, also before it is first shown (asked of
  // the window manager then); none for a frameless window.
  QMargins frameMargins() const;

  HostWindow& window() { return m_window; }

 private:
  void setFlag(Qt::WindowType flag, bool on);

  HostWindow& m_window;
};

}  // namespace moxie::platform
