/*
 * Carries messages both ways over a window channel: the pet window's end sends hudShow, hudUpdate
 * and hudHide, and the panel's end sends hudAction, hudHover and hudClose. Views travel as JSON
 * turned into channel values, and bounds as a list of four numbers. Each end must call start() to
 * install its handler before it can react to the other. A method name that a handler does not know
 * gets an empty answer, and a failed outgoing call ends in the log.
 */
#include "services/hud_bridges.h"

#include <cmath>
#include <stdexcept>

#include "services/encodable_json.h"
#include "services/log.h"

namespace moxie::services {

using engine::EncodableList;
using engine::EncodableMap;

namespace {

// The result points into `argument` and is valid only as long as that is. No argument, an argument
// that is not a map and a missing key all give null.
const EncodableValue* entry(const std::optional<EncodableValue>& argument, const char* key) {
  if (!argument) return nullptr;
  const auto* map = argument->tryAs<EncodableMap>();
  if (!map) return nullptr;
  const auto it = map->find(EncodableValue(key));
  return it == map->end() ? nullptr : &it->second;
}

// A whole number may arrive as an integer of either width, so 1920 is accepted as well as 1920.0.
// A large 64-bit value may be rounded here, but it is far outside the range boundsFrom() accepts.
double number(const EncodableValue& value) {
  if (const auto* real = value.tryAs<double>()) return *real;
  if (const auto* small = value.tryAs<int32_t>()) return *small;
  if (const auto* large = value.tryAs<int64_t>()) return double(*large);
  throw std::invalid_argument("bounds hold something that is not a number");
}

domain::HudView viewFrom(const std::optional<EncodableValue>& argument) {
  const EncodableValue* view = entry(argument, "view");
  if (!view) throw std::invalid_argument("no \"view\"");
  return domain::HudView::fromJson(toJson(*view));
}

}  // namespace

EncodableValue boundsValue(const domain::Rect& bounds) {
  return EncodableList{bounds.left, bounds.top, bounds.width(), bounds.height()};
}

// [100, 50, 200, 300] is a rectangle at left 100, top 50, 200 wide and 300 high. A size of zero
// passes; a negative one does not.
domain::Rect boundsFrom(const EncodableValue& value) {
  const auto* list = value.tryAs<EncodableList>();
  if (!list || list->size() != 4) throw std::invalid_argument("bounds are not four numbers");
  const double left = number((*list)[0]), top = number((*list)[1]);
  const double width = number((*list)[2]), height = number((*list)[3]);
  // Screen-sized: far-off values would overflow the window system's integer coordinates.
  constexpr double kFar = 1e6;
  // The isfinite test turns away NaN and infinities, and the limit itself, 1e6, is still accepted.
  const auto near = [](double value) { return std::isfinite(value) && std::abs(value) <= kFar; };
  if (!near(left) || !near(top) || !near(width) || !near(height) || width < 0 || height < 0)
    throw std::invalid_argument("bounds are not a rectangle on a screen");
  return domain::Rect::fromSize(left, top, width, height);
}

// Fills the shared object in place instead of replacing it, so a handler installed earlier sees
// the new listeners, and stop() can silence it by emptying the same object.
void PetHudBridge::start(Listeners listeners) {
  *m_listeners = std::move(listeners);
  // The handler holds the listeners, not the bridge: it may outlive it on the channel.
  m_transport.setHandler(
      [listeners = m_listeners](
          const std::string& method,
          const std::optional<EncodableValue>& argument) -> QCoro::Task<EncodableValue> {
        // Unlike the panel's end, this one skips a message whose value is missing or of the wrong
        // type, and still answers it.
        if (method == "hudAction") {
          const EncodableValue* key = entry(argument, "key");
          if (key && key->tryAs<std::string>() && listeners->action)
            listeners->action(key->as<std::string>());
        } else if (method == "hudHover") {
          const EncodableValue* inside = entry(argument, "inside");
          if (inside && inside->tryAs<bool>() && listeners->hover)
            listeners->hover(inside->as<bool>());
        } else if (method == "hudClose") {
          if (listeners->close) listeners->close();
        }
        co_return EncodableValue();
      });
}

// The parameters are taken by value because the coroutine may be suspended after the caller's own
// strings are gone. `method` is not moved into invoke(), since the log line needs it afterwards.
QCoro::Task<> PetHudBridge::call(std::string method, std::optional<EncodableValue> argument) {
  try {
    co_await m_transport.invoke(method, std::move(argument), kLimit);
  } catch (const std::exception& error) {
    log::line(log::hud(), method + " failed: " + error.what());
  }
}

QCoro::Task<> PetHudBridge::show(const domain::Rect& petBounds, const domain::HudView& view) {
  co_await call("hudShow", EncodableMap{{"bounds", boundsValue(petBounds)},
                                        {"view", toEncodable(view.toJson())}});
}

QCoro::Task<> PetHudBridge::update(const domain::HudView& view) {
  co_await call("hudUpdate", EncodableMap{{"view", toEncodable(view.toJson())}});
}

QCoro::Task<> PetHudBridge::hide() {
  co_await call("hudHide", std::nullopt);
}

void HudWindowBridge::start(Handlers handlers) {
  m_transport.setHandler(
      [handlers = std::move(handlers)](
          const std::string& method,
          const std::optional<EncodableValue>& argument) -> QCoro::Task<EncodableValue> {
        // A malformed view fails the call (the pet window logs it) and the panel keeps its view.
        if (method == "hudShow") {
          // Both values are decoded before the handler runs, so good bounds with a bad view change
          // nothing.
          const EncodableValue* bounds = entry(argument, "bounds");
          if (!bounds) throw std::invalid_argument("no \"bounds\"");
          const domain::Rect pet = boundsFrom(*bounds);
          domain::HudView view = viewFrom(argument);
          // The answer waits until show has finished, and that time counts against the pet end's
          // 500 ms.
          if (handlers.show) co_await handlers.show(pet, std::move(view));
        } else if (method == "hudUpdate") {
          domain::HudView view = viewFrom(argument);
          if (handlers.update) handlers.update(std::move(view));
        } else if (method == "hudHide") {
          if (handlers.hide) handlers.hide();
        }
        co_return EncodableValue();
      });
}

void HudWindowBridge::send(std::string method, std::optional<EncodableValue> argument) {
  // The lambda captures nothing: its closure is gone at the end of this statement, while
  // parameters live on in the coroutine's frame. The task is dropped and the call runs on by
  // itself, so the transport, held by reference, must outlive it.
  [](WindowChannelTransport& transport, std::string method,
     std::optional<EncodableValue> argument) -> QCoro::Task<> {
    try {
      co_await transport.invoke(method, std::move(argument), kLimit);
    } catch (const std::exception& error) {
      log::line(log::hud(), method + " failed: " + error.what());
    }
  }(m_transport, std::move(method), std::move(argument));
}

void HudWindowBridge::action(const std::string& key) {
  send("hudAction", EncodableMap{{"key", key}});
}

void HudWindowBridge::hover(bool inside) {
  send("hudHover", EncodableMap{{"inside", inside}});
}

void HudWindowBridge::close() {
  send("hudClose", std::nullopt);
}

}  // namespace moxie::services
