/*
 * Turns typed C++ calls into method calls to the clip plugin and its replies back into values or
 * exceptions. Every request goes through the helper call, which gives back a success value and
 * throws PlatformError for the rest. The clipveil functions work on files by path, while a
 * ClipveilController stands for one opened clip: open reads the texture id from the reply, and
 * each later operation sends that id to say which clip it means.
 */
#include "services/clipveil_client.h"

namespace moxie::services {
namespace {

using engine::EncodableMap;

// The reply's value; an error reply as PlatformError.
QCoro::Task<EncodableValue> call(const PluginInvoker& invoke, std::string method,
                                 EncodableMap arguments) {
  // The method name is copied, not moved, because the not_implemented message below still needs
  // it.
  engine::MethodCall request{method, EncodableValue(std::move(arguments))};
  const host::MethodReply reply = co_await invoke(std::move(request));
  switch (reply.kind) {
    case host::MethodReply::Kind::success:
      co_return reply.value;
    case host::MethodReply::Kind::error:
      throw PlatformError(reply.code, reply.message, reply.details);
    case host::MethodReply::Kind::notImplemented:
      // Leaves the switch for the throw below, so the coroutine cannot end without a value.
      break;
  }
  throw PlatformError("not_implemented", method + " is not implemented by the clip plugin");
}

// An integer of either width.
int64_t integerField(const EncodableMap& map, const char* key) {
  const auto it = map.find(EncodableValue(key));
  if (it != map.end()) {
    // tryAs gives null when the value has another type, so a 7 held as int32_t fails here and is
    // found by the next line. A missing key and a value of another type both end in the throw
    // below.
    if (const auto* value = it->second.tryAs<int64_t>()) return *value;
    if (const auto* value = it->second.tryAs<int32_t>()) return *value;
  }
  throw std::invalid_argument(std::string("open reply: ") + key + " is not an integer");
}

}  // namespace

namespace clipveil {
// The edge is fixed at 960 and sent under "targetEdge", whereas prepareSized sends its own under
// "edge".
QCoro::Task<int32_t> prepare(const PluginInvoker& invoke, std::string source,
                             std::string destination) {
  const auto value = co_await call(invoke, "prepare",
                                   {{"source", std::move(source)},
                                    {"destination", std::move(destination)},
                                    {"targetEdge", int32_t(960)}});
  if (value.isNull()) co_return 0;
  co_return value.as<int32_t>();
}

QCoro::Task<int32_t> prepareSized(const PluginInvoker& invoke, std::string source,
                                  std::string destination, int32_t edge) {
  const auto value = co_await call(
      invoke, "prepareSized",
      {{"source", std::move(source)}, {"destination", std::move(destination)}, {"edge", edge}});
  if (value.isNull()) co_return 0;
  co_return value.as<int32_t>();
}
}  // namespace clipveil

QCoro::Task<std::shared_ptr<ClipveilController>> ClipveilController::open(PluginInvoker invoke,
                                                                          std::string path) {
  // The path is copied because the open_failed error carries it as its message, and the invoker is
  // only lent here, to be moved into the controller at the end.
  const auto value = co_await call(invoke, "open", {{"path", path}});
  if (value.isNull()) throw PlatformError("open_failed", path);
  const auto* map = value.tryAs<EncodableMap>();
  if (!map) throw std::invalid_argument("open reply is not a map");
  const int64_t textureId = integerField(*map, "textureId");
  const auto width = static_cast<int32_t>(integerField(*map, "width"));
  // Read only as a check: a reply without an integer height throws, and the value is dropped
  // because the controller keeps the width as the edge of its frames.
  integerField(*map, "height");
  const auto frameCount = static_cast<int32_t>(integerField(*map, "frameCount"));
  // The constructor is private, which std::make_shared cannot reach, so the object is made with
  // new inside this member.
  co_return std::shared_ptr<ClipveilController>(
      new ClipveilController(std::move(invoke), textureId, width, frameCount));
}

EncodableMap ClipveilController::withId() const {
  return {{"textureId", m_textureId}};
}

QCoro::Task<> ClipveilController::play(bool loop) {
  auto arguments = withId();
  arguments[EncodableValue("loop")] = loop;
  co_await call(m_invoke, "play", std::move(arguments));
}

QCoro::Task<int32_t> ClipveilController::currentFrame() {
  const auto value = co_await call(m_invoke, "currentFrame", withId());
  if (value.isNull()) co_return 0;
  co_return value.as<int32_t>();
}

// The result is the frame the plugin reports, not the argument, so callers should go by it to know
// where the clip stands.
QCoro::Task<int32_t> ClipveilController::seek(int32_t frame) {
  auto arguments = withId();
  arguments[EncodableValue("frame")] = frame;
  const auto value = co_await call(m_invoke, "seek", std::move(arguments));
  if (value.isNull()) co_return 0;
  co_return value.as<int32_t>();
}

QCoro::Task<bool> ClipveilController::opaqueAt(double u, double v) {
  auto arguments = withId();
  arguments[EncodableValue("u")] = u;
  arguments[EncodableValue("v")] = v;
  arguments[EncodableValue("radius")] = 0.012;
  const auto value = co_await call(m_invoke, "opaqueAt", std::move(arguments));
  if (value.isNull()) co_return false;
  co_return value.as<bool>();
}

// Destroying the controller sends nothing to the plugin, so its holder has to call this when done
// with the clip. The id stays in the object afterwards, and later calls would still send it.
QCoro::Task<> ClipveilController::dispose() {
  co_await call(m_invoke, "dispose", withId());
}

}  // namespace moxie::services
