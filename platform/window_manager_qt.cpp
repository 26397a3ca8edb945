/*
 * Applies options and flags to one Qt widget and finds the thickness of its frame, if need be
 * before it is shown. Flag changes go through setFlag, which shows the window again when Qt has
 * hidden it. frameMargins prefers what Qt already knows and otherwise asks the X11 window manager,
 * converting device pixels to Qt's logical ones.
 */
#include "moxie/platform/window_manager.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <xcb/xcb.h>
#include <QWindow>

#include "xcb_support.h"

namespace moxie::platform {

namespace {

// The frame the window manager will draw around an unmapped window, in device pixels: asked for
// with _NET_REQUEST_FRAME_EXTENTS and read once the manager has set _NET_FRAME_EXTENTS. The wait is
// short and bounded, since a manager without the request never answers it.
QMargins requestedFrameExtents(xcb_window_t window) {
  xcb_connection_t* connection = xcb::connection();
  if (!connection) return {};
  const xcb_atom_t request = xcb::atomNamed(connection, "_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = xcb::atomNamed(connection, "_NET_FRAME_EXTENTS");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (request == XCB_ATOM_NONE || extents == XCB_ATOM_NONE || !screen) return {};
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = request;
  // Sent to the root window with the substructure masks, which is how a client message reaches the
  // window manager; `message.window` says which window is meant.
  xcb_send_event(connection, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
  // At most 40 rounds with 5 ms sleeps: about 200 ms plus the round trips, during which the
  // calling thread is blocked.
  for (int attempt = 0; attempt < 40; ++attempt) {
    xcb::Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4),
            nullptr),
        &std::free);
    // While the property is unset the reply has format 0; once set, four 32-bit values make the 16
    // bytes.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) == 16) {
      // QMargins takes left, top, right, bottom, hence the swapped middle indices: 1, 1, 30, 5
      // becomes QMargins(1, 30, 1, 5).
      const auto* value = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
      // left, right, top, bottom
      return QMargins(int(value[0]), int(value[2]), int(value[1]), int(value[3]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

}  // namespace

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
}

void WindowManager::waitUntilReadyToShow() {
  // Asking for the id makes Qt create the native window without showing it.
  m_window.winId();
}

QMargins WindowManager::frameMargins() const {
  if (const QWindow* handle = m_window.windowHandle()) {
    const QMargins known = handle->frameMargins();
    // Zero margins on a hidden window may only mean not known yet, so they count as an answer once
    // it is visible.
    if (!known.isNull() || m_window.isVisible()) return known;
  }
  if (m_window.windowFlags().testFlag(Qt::FramelessWindowHint)) return {};
  const QMargins device = requestedFrameExtents(xcb_window_t(m_window.winId()));
  const double ratio = m_window.devicePixelRatioF();
  // At a ratio of 1.5, a title bar of 30 device pixels comes out as 20.
  return QMargins(qRound(device.left() / ratio), qRound(device.top() / ratio),
                  qRound(device.right() / ratio), qRound(device.bottom() / ratio));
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
    // Minimum and maximum both become the current size, which is why the other branch lifts both.
    m_window.setFixedSize(m_window.size());
  }
}

void WindowManager::setShowWithoutActivating(bool on) {
  // Set before the flag: setFlag may show the window again, and that showing must already leave
  // the focus where it is.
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
