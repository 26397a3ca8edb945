#pragma once

#include <functional>
#include <memory>

namespace moxie::platform {

// System-wide hot keys: a key combination pressed anywhere on the desktop, whichever window has
// the keyboard. GUI thread only; the callback runs on the event loop.
class GlobalHotKeys {
 public:
  virtual ~GlobalHotKeys() = default;
  // Ctrl+Alt and the letter key `letter` ('a' to 'z'), whatever the state of Caps Lock and Num
  // Lock. Throws std::runtime_error when it cannot be had (another program holds it, or the window
  // system has no global keys).
  virtual void registerCtrlAlt(char letter, std::function<void()> pressed) = 0;
  // Releases every key this object registered.
  virtual void unregisterAll() = 0;
};

// The X11 realisation: a passive grab on the root window, delivered through Qt's xcb connection.
// Elsewhere every registration fails.
std::unique_ptr<GlobalHotKeys> makeGlobalHotKeys();

}  // namespace moxie::platform
