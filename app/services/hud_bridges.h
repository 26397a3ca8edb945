#pragma once

#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "domain/hud_view.h"
#include "domain/library.h"
#include "services/window_channel_transport.h"

namespace moxie::services {

// The pet window's end of "moxie/hud": tells the panel's window to show beside the pet, to show
// another view or to hide (each call waits at most 500 ms; a failure is logged, never thrown), and
// hands the panel's clicks and hovering to the companion.
class PetHudBridge {
 public:
  static constexpr platform::Millis kLimit{500};

  struct Listeners {
    std::function<void(const std::string& key)> action;  // an action key, or "voiceToggle"
    std::function<void(bool inside)> hover;
    std::function<void()> close;
  };

  explicit PetHudBridge(WindowChannelTransport& transport) : m_transport(transport) {}

  // Installs the handler of the panel's messages.
  void start(Listeners listeners);
  // The panel's messages reach nobody from now on (its owner is going).
  void stop() { *m_listeners = {}; }

  QCoro::Task<> show(const domain::Rect& petBounds, const domain::HudView& view);
  QCoro::Task<> update(const domain::HudView& view);
  QCoro::Task<> hide();

 private:
  QCoro::Task<> call(std::string method, std::optional<EncodableValue> argument);

  WindowChannelTransport& m_transport;
  std::shared_ptr<Listeners> m_listeners = std::make_shared<Listeners>();
};

// The panel window's end of "moxie/hud": answers show, update and hide, and reports the user's
// clicks and hovering to the pet window without waiting (a failure is logged).
class HudWindowBridge {
 public:
  static constexpr platform::Millis kLimit{3000};

  struct Handlers {
    // Show beside the pet, whose window has these bounds.
    std::function<QCoro::Task<>(domain::Rect petBounds, domain::HudView view)> show;
    std::function<void(domain::HudView view)> update;
    std::function<void()> hide;
  };

  explicit HudWindowBridge(WindowChannelTransport& transport) : m_transport(transport) {}

  void start(Handlers handlers);

  void action(const std::string& key);
  void hover(bool inside);
  void close();

 private:
  void send(std::string method, std::optional<EncodableValue> argument);

  WindowChannelTransport& m_transport;
};

// [left, top, width, height] in logical pixels, the form bounds travel in.
EncodableValue boundsValue(const domain::Rect& bounds);
// Throws std::invalid_argument unless it is four finite numbers and a size not negative.
domain::Rect boundsFrom(const EncodableValue& value);

}  // namespace moxie::services
