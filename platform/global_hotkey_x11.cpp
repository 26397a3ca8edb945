#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>

#include "moxie/platform/global_hotkey.h"
#include "xcb_support.h"

namespace moxie::platform {
namespace {

using xcb::Reply;

// Caps Lock and Num Lock (Mod2 on every common layout) must not stop the key from working.
constexpr uint16_t kIgnored[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                 XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

class X11HotKeys final : public GlobalHotKeys, private QAbstractNativeEventFilter {
 public:
  explicit X11HotKeys(xcb_connection_t* connection) : m_connection(connection) {
    m_root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    qApp->installNativeEventFilter(this);
  }
  ~X11HotKeys() override {
    if (qApp) qApp->removeNativeEventFilter(this);
    unregisterAll();
  }

  void registerCtrlAlt(char letter, std::function<void()> pressed) override {
    // Keysyms of Latin letters equal their character codes, so 'a' (0x61) can be cast directly;
    // capitals are rejected.
    if (letter < 'a' || letter > 'z') throw std::invalid_argument("not a letter key");
    const xcb_keycode_t code = keycodeOf(static_cast<xcb_keysym_t>(letter));
    std::vector<uint16_t> taken;
    std::string refused;
    // X matches a grab's modifiers exactly, so each lock state needs its own grab. It is all or
    // nothing: if the third is refused, `taken` holds the first two, which are released before the
    // throw.
    for (const uint16_t extra : kIgnored) {
      const auto cookie = xcb_grab_key_checked(m_connection, 1, m_root, kCtrlAlt | extra, code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (Reply<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie), &std::free);
          error) {
        refused = error->error_code == XCB_ACCESS ? "another program holds the key"
                                                  : "X error " + std::to_string(error->error_code);
        break;
      }
      taken.push_back(extra);
    }
    if (!refused.empty()) {
      for (const uint16_t extra : taken)
        xcb_ungrab_key(m_connection, code, m_root, kCtrlAlt | extra);
      // Ungrab requests have no reply to wait for and would otherwise stay in xcb's output buffer.
      xcb_flush(m_connection);
      throw std::runtime_error(refused);
    }
    // Reached only with all four grabs held, which is what unregisterAll releases for each entry.
    m_keys.push_back({code, std::move(pressed)});
  }

  void unregisterAll() override {
    if (m_keys.empty()) return;
    for (const auto& key : m_keys)
      for (const uint16_t extra : kIgnored)
        xcb_ungrab_key(m_connection, key.code, m_root, kCtrlAlt | extra);
    xcb_flush(m_connection);
    m_keys.clear();
  }

 private:
  struct Key {
    xcb_keycode_t code;
    std::function<void()> pressed;
  };

  // The first keycode whose symbols include `symbol`.
  xcb_keycode_t keycodeOf(xcb_keysym_t symbol) {
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count),
            nullptr),
        &std::free);
    if (!mapping) throw std::runtime_error("the keyboard mapping cannot be read");
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    // The table is flat, `perCode` symbols for each keycode: with min_keycode 8 and perCode 7, a
    // match at index 210 is i = 30, keycode 38.
    for (int i = 0; i < count; ++i)
      for (int j = 0; j < perCode; ++j)
        if (symbols[i * perCode + j] == symbol)
          return static_cast<xcb_keycode_t>(setup->min_keycode + i);
    throw std::runtime_error("no key of this keyboard types that letter");
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only flags an event sent with SendEvent; the lower seven hold the event code.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    const auto* press = static_cast<const xcb_key_press_event_t*>(message);
    if (press->event != m_root) return false;
    // Lock and Mod2 are left out of the mask: Ctrl+Alt with Num Lock arrives as 0x1c and becomes
    // 0x0c, equal to kCtrlAlt. An added Shift stays in and fails the test.
    const uint16_t modifiers =
        press->state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                        XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5);
    if (modifiers != kCtrlAlt) return false;
    for (const auto& key : m_keys) {
      if (key.code != press->detail) continue;
      // The callback may unregister keys: call a copy.
      const auto pressed = key.pressed;
      if (pressed) pressed();
      // Leave the loop at once, since the callback may have changed m_keys; true keeps Qt from
      // handling the press further.
      return true;
    }
    return false;
  }

  xcb_connection_t* m_connection;
  xcb_window_t m_root = 0;
  std::vector<Key> m_keys;
};

class NoHotKeys final : public GlobalHotKeys {
 public:
  void registerCtrlAlt(char, std::function<void()>) override {
    throw std::runtime_error("global keys need the X11 window system");
  }
  void unregisterAll() override {}
};

}  // namespace

std::unique_ptr<GlobalHotKeys> makeGlobalHotKeys() {
  if (xcb_connection_t* connection = xcb::connection())
    return std::make_unique<X11HotKeys>(connection);
  return std::make_unique<NoHotKeys>();
}

}  // namespace moxie::platform
