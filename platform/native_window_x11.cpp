#include <time.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "moxie/platform/native_window.h"
#include "moxie/platform/pixel_mapping.h"
#include "xcb_support.h"

namespace moxie::platform {

namespace {

using xcb::Reply;

// The window through Qt's own geometry calls: enough wherever Qt does not run on X11.
class QtNativeWindow : public NativeWindow {
 public:
  explicit QtNativeWindow(QWidget& window) : m_window(&window) {}

  std::optional<Cursor> cursor() override {
    if (!m_window) return std::nullopt;
    return Cursor{QPointF(QCursor::pos() - m_window->geometry().topLeft()),
                  QSizeF(m_window->size())};
  }
  void setClickThrough(bool) override {
    throw std::runtime_error("click-through needs the X11 window system");
  }
  void moveTo(QPointF topLeft) override {
    if (m_window) m_window->move(topLeft.toPoint());
  }
  void setRect(QRectF bounds) override {
    if (m_window) m_window->setGeometry(bounds.toRect());
  }
  void showAt(QPointF topLeft) override {
    if (!m_window) return;
    m_window->move(topLeft.toPoint());
    m_window->show();
    m_window->raise();
  }
  // Qt could only change the window's flags, which makes the native window again at its next
  // show; where X11 is not there to ask, the window stays as it is.
  void setStaysOnTop(bool) override {}

 protected:
  QPointer<QWidget> m_window;
};

class X11NativeWindow final : public QtNativeWindow, private QAbstractNativeEventFilter {
 public:
  X11NativeWindow(QWidget& window, xcb_connection_t* connection)
      : QtNativeWindow(window), m_connection(connection), m_id(xcb_window_t(window.winId())) {
    qApp->installNativeEventFilter(this);
  }
  ~X11NativeWindow() override {
    if (qApp) qApp->removeNativeEventFilter(this);
  }

  std::optional<Cursor> cursor() override {
    if (!live()) {
      dropPending();
      return std::nullopt;
    }
    // The pointer relative to the window, in physical pixels.
    Reply<xcb_query_pointer_reply_t> reply = queryPointer();
    if (!reply || !reply->same_screen) return std::nullopt;
    const double ratio = m_window->windowHandle() && m_window->windowHandle()->screen()
                             ? m_window->windowHandle()->screen()->devicePixelRatio()
                             : 1.0;
    return Cursor{QPointF(reply->win_x, reply->win_y) / ratio, QSizeF(m_window->size())};
  }

  void setClickThrough(bool on) override {
    if (!live()) return;
    applyShape(on);
    m_clickThrough = on;
  }

  void setStaysOnTop(bool on) override {
    m_onTop = on;
    // An unmapped window is asked once it maps.
    if (live() && m_window->isVisible()) askStacking();
  }

  void moveTo(QPointF topLeft) override {
    if (!live()) return;
    const QPoint at = PixelMapping::ofApplication().toPhysical(topLeft);
    const uint32_t values[] = {uint32_t(at.x()), uint32_t(at.y())};
    xcb_configure_window(m_connection, m_id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(m_connection);
  }

  void setRect(QRectF bounds) override {
    if (!live()) return;
    const QRect at = PixelMapping::ofApplication().toPhysical(bounds);
    const uint32_t values[] = {uint32_t(at.x()), uint32_t(at.y()),
                               uint32_t(std::max(at.width(), 1)),
                               uint32_t(std::max(at.height(), 1))};
    xcb_configure_window(m_connection, m_id,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(m_connection);
  }

  void showAt(QPointF topLeft) override {
    if (!live()) return;
    if (!m_window->isVisible()) {
      // Qt maps a window where it believes the window is, and the window manager places it from
      // there: tell Qt first.
      m_window->move(topLeft.toPoint());
      m_window->show();
    }
    moveTo(topLeft);
    const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(m_connection, m_id, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_flush(m_connection);
  }

 private:
  void applyShape(bool on) {
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(m_connection, &xcb_shape_id);
    if (!shape || !shape->present) throw std::runtime_error("the X server has no SHAPE extension");
    // An empty input region lets every click through; no input mask restores the whole window.
    // (Window flags would unmap and map the window on every switch.)
    const xcb_void_cookie_t cookie =
        on ? xcb_shape_rectangles_checked(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                          XCB_CLIP_ORDERING_UNSORTED, m_id, 0, 0, 0, nullptr)
           : xcb_shape_mask_checked(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, m_id, 0, 0,
                                    XCB_NONE);
    if (Reply<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie), &std::free);
        error)
      throw std::runtime_error("the X server refused the input shape (error " +
                               std::to_string(error->error_code) + ")");
  }

  // A window manager that frames the window after its input shape was set may give the frame the
  // whole window's input: setting the shape again once framed makes it take the shape over. Qt
  // states the window's stacking from its flags whenever it maps it: a window let down is let down
  // again.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != QByteArrayLiteral("xcb_generic_event_t")) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t kind = event->response_type & 0x7f;
    if (kind == XCB_MAP_NOTIFY && !m_onTop &&
        reinterpret_cast<const xcb_map_notify_event_t*>(event)->window == m_id && live()) {
      askStacking();
      return false;
    }
    if (kind != XCB_REPARENT_NOTIFY || !m_clickThrough) return false;
    if (reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window != m_id || !live())
      return false;
    try {
      applyShape(true);
    } catch (const std::exception&) {
      // The next switch reports it.
    }
    return false;
  }

  // Asks the window manager (EWMH) to add or remove the window's "above" state. Without a window
  // manager nobody answers, and the window stays where it is stacked.
  void askStacking() {
    const xcb_atom_t state = xcb::atomNamed(m_connection, "_NET_WM_STATE");
    const xcb_atom_t above = xcb::atomNamed(m_connection, "_NET_WM_STATE_ABOVE");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    if (state == XCB_ATOM_NONE || above == XCB_ATOM_NONE || !screen) return;
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = m_id;
    request.type = state;
    request.data.data32[0] = m_onTop ? 1 : 0;  // _NET_WM_STATE_ADD, _NET_WM_STATE_REMOVE
    request.data.data32[1] = above;
    request.data.data32[3] = 1;  // from an application
    xcb_send_event(m_connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(m_connection);
  }

  // The widget may have been destroyed, or its native window recreated.
  bool live() const { return m_window && xcb_window_t(m_window->winId()) == m_id; }

  // Asked 20 times a second, on a connection of its own: on Qt's the answer is read by Qt's event
  // thread, which then wakes this one. Each call also sends the next query, whose answer is
  // waiting by the next call: that call reads it without sleeping on the X server, and the reading
  // is one call old. One older than kFresh (the poll paused meanwhile) is let go and the pointer
  // asked afresh. Qt's connection serves when no other can be had.
  Reply<xcb_query_pointer_reply_t> queryPointer() {
    if (!m_pointerTried) {
      m_pointerTried = true;
      Connection own(xcb_connect(xcb::displayName().c_str(), nullptr), &xcb_disconnect);
      if (own && !xcb_connection_has_error(own.get())) m_pointer = std::move(own);
    }
    if (m_pointer) {
      const std::chrono::nanoseconds now = sinceBoot();
      bool failed = false;
      const auto answer = [&](xcb_query_pointer_cookie_t cookie) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(m_pointer.get(), cookie, &error), &std::free);
        const Reply<xcb_generic_error_t> refused(error, &std::free);
        failed = failed || !reply;
        return reply;
      };
      Reply<xcb_query_pointer_reply_t> reply(nullptr, &std::free);
      if (m_pending && now - m_pendingSince <= kFresh) {
        reply = answer(*m_pending);
        m_pending.reset();
      }
      dropPending();
      if (!failed && !reply) reply = answer(xcb_query_pointer(m_pointer.get(), m_id));
      if (!failed) {
        m_pending = xcb_query_pointer(m_pointer.get(), m_id);
        m_pendingSince = now;
        xcb_flush(m_pointer.get());
      }
      // The server sends some events to every client (keyboard mapping changes); nothing else
      // reads this connection, so they are let go here rather than piling up.
      while (xcb_generic_event_t* event = xcb_poll_for_event(m_pointer.get())) std::free(event);
      if (!failed) return reply;
      m_pending.reset();
      m_pointer.reset();
    }
    return {xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_id), nullptr),
            &std::free};
  }

  // A stale answer is let go unread: neither waited for nor, if refused, counted as a failure.
  void dropPending() {
    if (m_pending && m_pointer) xcb_discard_reply(m_pointer.get(), m_pending->sequence);
    m_pending.reset();
  }

  // Time that goes on while the machine sleeps: a query sent before a suspend is stale after it.
  static std::chrono::nanoseconds sinceBoot() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  static constexpr std::chrono::milliseconds kFresh{100};
  using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

  xcb_connection_t* m_connection;
  xcb_window_t m_id;
  bool m_clickThrough = false;
  bool m_onTop = true;
  Connection m_pointer{nullptr, &xcb_disconnect};
  bool m_pointerTried = false;
  std::optional<xcb_query_pointer_cookie_t> m_pending;  // on m_pointer
  std::chrono::nanoseconds m_pendingSince{0};           // since boot
};

class ApplicationWindows final : public NativeWindows {
 public:
  std::unique_ptr<NativeWindow> find(const QString& title) override {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (!widget->isWindow() || widget->windowTitle() != title) continue;
      if (xcb_connection_t* connection = xcb::connection())
        return std::make_unique<X11NativeWindow>(*widget, connection);
      return std::make_unique<QtNativeWindow>(*widget);
    }
    return nullptr;
  }
};

class SystemDragPointer final : public DragPointer {
 public:
  QPointF position() override {
    if (auto reading = query()) return PixelMapping::ofApplication().toLogical(reading->first);
    return QCursor::pos();
  }

  bool primaryDown() override {
    // The button mask is logical: button 1 is the primary one, whichever physical button the
    // pointer mapping makes it.
    if (auto reading = query()) return reading->second & XCB_BUTTON_MASK_1;
    return QGuiApplication::mouseButtons() & Qt::LeftButton;
  }

 private:
  std::optional<std::pair<QPoint, uint16_t>> query() {
    xcb_connection_t* connection = xcb::connection();
    if (!connection) return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen) return std::nullopt;
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, screen->root), nullptr),
        &std::free);
    if (!reply) return std::nullopt;
    return std::pair{QPoint(reply->root_x, reply->root_y), reply->mask};
  }
};

}  // namespace

std::unique_ptr<NativeWindows> makeNativeWindows() {
  return std::make_unique<ApplicationWindows>();
}

std::unique_ptr<DragPointer> makeSystemDragPointer() {
  return std::make_unique<SystemDragPointer>();
}

}  // namespace moxie::platform
