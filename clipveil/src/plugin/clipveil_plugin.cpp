/*
 * Answers method calls from the engine by decoding their arguments, acting on a clip or a build,
 * and replying through the call's result object. Open clips are held in a map keyed by texture id,
 * which later calls use to find them. Builds and scalings go to a worker queue when hand-off is
 * enabled, with their replies posted back through the registrar; otherwise they run inside the
 * call. Argument errors travel as BadArguments and are turned into replies in one place, handle.
 */
#include "plugin/clipveil_plugin.h"

#include <stdexcept>
#include <string>

namespace clipveil {

using moxie::engine::EncodableMap;
using moxie::engine::EncodableValue;
using moxie::engine::MethodCall;
using moxie::engine::MethodResult;

namespace {

// A request whose arguments cannot be read; the message is what the reply carries.
class BadArguments : public std::runtime_error {
 public:
  explicit BadArguments(const std::string& what) : std::runtime_error(what) {}
};

const EncodableMap& argumentMap(const EncodableValue& value) {
  if (const auto* map = value.tryAs<EncodableMap>()) return *map;
  throw BadArguments("bad variant access");
}

// A required entry of exactly type T.
template <typename T>
const T& argument(const EncodableMap& arguments, const char* key) {
  // A missing key and a wrong type both throw, with different messages. The reference returned
  // points into the map and must not outlive it.
  const auto it = arguments.find(EncodableValue(key));
  if (it == arguments.end()) throw BadArguments("invalid map<K, T> key");
  if (const auto* value = it->second.tryAs<T>()) return *value;
  throw BadArguments("bad variant access");
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    size_t length;
    uint32_t point;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    if (i + length > size) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
      point = (point << 6) | (bytes[i + k] & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800 and is
    // refused as a surrogate.
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// A path argument: strict UTF-8; an empty one passes (and then fails to open).
std::optional<std::filesystem::path> pathArgument(const EncodableMap& arguments, const char* key) {
  const std::string& text = argument<std::string>(arguments, key);
  if (!isUtf8(text)) return std::nullopt;
  return std::filesystem::path(text);
}

// A failure keeps its numeric code in the error details, so the caller can tell, say, -2 from -3
// without parsing the message.
void replyOutcome(MethodResult& result, const Outcome& outcome) {
  if (outcome.code == 0)
    result.success(EncodableValue(int32_t(0)));
  else
    result.error("prepare_failed", outcome.message, EncodableValue(outcome.code));
}

}  // namespace

ClipveilPlugin::ClipveilPlugin(moxie::engine::PluginRegistrar& registrar, PluginOptions options)
    : m_registrar(registrar), m_options(std::move(options)) {
  // Without hand-off both m_platform and m_queue stay empty, and prepare takes the missing queue
  // as the sign to run synchronously.
  if (!m_options.handOff) return;
  // Created before the queue, whose posting callback dereferences m_platform; the destructor
  // resets the queue before closing it for the same reason.
  m_platform.emplace([&registrar](std::function<void()> task) { registrar.post(std::move(task)); });
  m_queue = std::make_unique<PrepareQueue>(
      m_options.build, [this](std::function<void()> task) { m_platform->post(std::move(task)); },
      [builder = m_options.builder] {
        if (builder) builder->unload();
      },
      m_options.idleAfter);
}

ClipveilPlugin::~ClipveilPlugin() {
  // The handler is replaced first, before the queue and clips it works on are torn down.
  m_registrar.messenger().setMethodCallHandler(kChannelName, {});
  // The worker first: a build in progress finishes, waiting requests are cancelled...
  m_queue.reset();
  // ...and no reply reaches the engine after this point, the cancelled ones included.
  if (m_platform) m_platform->close();
  while (!m_clips.empty()) dispose(m_clips.begin()->first);
}

void ClipveilPlugin::handle(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  // Handled ahead of the argument check, since this call needs no arguments.
  if (call.method == "abiVersion") {
    result->success(EncodableValue(kAbiVersion));
    return;
  }
  if (!call.arguments) {
    result->error("bad_args", "missing arguments");
    return;
  }
  try {
    const EncodableMap& arguments = argumentMap(*call.arguments);
    if (call.method == "open") {
      open(arguments, *result);
    } else if (call.method == "play") {
      // Read before the clip is looked up, so a malformed request reports bad_args even when its
      // texture id is unknown.
      const bool loop = argument<bool>(arguments, "loop");
      if (auto clip = clipOf(arguments)) {
        clip->play(loop);
        result->success();
      } else {
        result->error("no_clip", "unknown textureId");
      }
    } else if (call.method == "pause") {
      if (auto clip = clipOf(arguments)) {
        clip->pause();
        result->success();
      } else {
        result->error("no_clip", "unknown textureId");
      }
    } else if (call.method == "currentFrame") {
      if (auto clip = clipOf(arguments))
        result->success(EncodableValue(clip->currentFrame()));
      else
        result->error("no_clip", "unknown textureId");
    } else if (call.method == "opaqueAt") {
      const double u = argument<double>(arguments, "u");
      const double v = argument<double>(arguments, "v");
      const double radius = argument<double>(arguments, "radius");
      const auto clip = clipOf(arguments);
      // An unknown clip counts as not opaque here, rather than as an error as in play or seek.
      result->success(EncodableValue(clip ? clip->opaqueAt(u, v, radius) : false));
    } else if (call.method == "dispose") {
      // Succeeds for an unknown id too, so disposing twice is harmless to the caller.
      dispose(argument<int64_t>(arguments, "textureId"));
      result->success();
    } else if (call.method == "seek") {
      const int32_t frame = argument<int32_t>(arguments, "frame");
      if (auto clip = clipOf(arguments))
        result->success(EncodableValue(clip->seek(frame)));
      else
        result->error("no_clip", "unknown textureId");
    } else if (call.method == "prepare") {
      prepare(arguments, result, false);
    } else if (call.method == "prepareSized") {
      prepare(arguments, result, true);
    } else {
      result->notImplemented();
    }
  } catch (const BadArguments& error) {
    // This clause must precede the std::exception one, which would also match. The result is still
    // held here because prepare reads its arguments before moving it.
    result->error("bad_args", error.what());
  } catch (const std::exception& error) {
    // Out of memory or threads: the call fails, the plugin goes on.
    if (result) result->error("plugin_failed", error.what());
  }
}

std::shared_ptr<Clip> ClipveilPlugin::clipOf(const EncodableMap& arguments) const {
  // A missing or mistyped id throws, while an id with no clip gives null; callers handle only the
  // second. The returned shared pointer keeps the clip alive for the call.
  const auto it = m_clips.find(argument<int64_t>(arguments, "textureId"));
  return it == m_clips.end() ? nullptr : it->second;
}

void ClipveilPlugin::open(const EncodableMap& arguments, MethodResult& result) {
  // Kept as received, because the failure message below quotes it.
  const std::string& text = argument<std::string>(arguments, "path");
  const auto path = pathArgument(arguments, "path");
  if (!path) {
    result.error("bad_path", "path is not valid UTF-8");
    return;
  }
  auto clip = Clip::open(*path, m_registrar.textureRegistrar(), m_options.clock);
  if (!clip) {
    result.error("open_failed", "cannot read moxmat: " + text);
    return;
  }
  const MatteHeader& header = clip->header();
  EncodableMap reply{{"textureId", EncodableValue(clip->textureId())},
                     {"width", EncodableValue(static_cast<int32_t>(header.width))},
                     {"height", EncodableValue(static_cast<int32_t>(header.height))},
                     {"frameCount", EncodableValue(static_cast<int32_t>(header.frameCount))}};
  // From here the map holds the clip until dispose or the destructor removes it.
  m_clips.emplace(clip->textureId(), std::move(clip));
  result.success(EncodableValue(std::move(reply)));
}

void ClipveilPlugin::prepare(const EncodableMap& arguments, std::unique_ptr<MethodResult>& result,
                             bool sized) {
  // Every argument is read before the result is handed on, so a bad one is still answered here.
  const auto source = pathArgument(arguments, "source");
  const auto destination = pathArgument(arguments, "destination");
  const int32_t edge = argument<int32_t>(arguments, sized ? "edge" : "targetEdge");
  if (!source || !destination) {
    result->error("bad_path", "path is not valid UTF-8");
    return;
  }
  // Testing below 1 first keeps a negative edge from reaching the unsigned conversion. 1 and 4096
  // pass; 0 and 4097 do not.
  if (sized && (edge < 1 || uint32_t(edge) > kMaxTargetEdge)) {
    result->error("bad_args", "edge out of range");
    return;
  }
  const auto& run = sized ? m_options.scale : m_options.build;
  if (!m_queue) {
    // The build runs on the calling thread, and the reply is sent before handle returns.
    replyOutcome(*result, PrepareQueue::runGuarded(run, *source, *destination, uint32_t(edge)));
    return;
  }
  // Shared ownership makes the callback below copyable and keeps the reply object alive until the
  // callback is gone. The move empties handle's pointer, which is why its last catch clause tests
  // it before replying.
  std::shared_ptr<MethodResult> shared(std::move(result));
  m_queue->enqueue(
      *source, *destination, uint32_t(edge),
      [shared](const Outcome& outcome) { replyOutcome(*shared, outcome); }, run);
}

void ClipveilPlugin::dispose(int64_t textureId) {
  const auto it = m_clips.find(textureId);
  if (it == m_clips.end()) return;
  // The clip leaves the map before it is disposed, so no later lookup can find it. Clip::dispose
  // keeps its own reference until the texture is confirmed unregistered, so the object may outlive
  // this function.
  auto clip = std::move(it->second);
  m_clips.erase(it);
  clip->dispose();
}

}  // namespace clipveil
