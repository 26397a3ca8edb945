#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "moxie/host/engine.h"
#include "moxie/platform/future.h"

namespace moxie::services {

using engine::EncodableValue;

inline constexpr const char* kClipveilChannel = "moxie.clipveil/methods";

// Sends one call to the clip plugin of this window's engine; the reply settles in the window's
// scope.
using PluginInvoker = std::function<platform::Future<host::MethodReply>(engine::MethodCall call)>;

// A plugin's error reply, as the plugin gave it ("open_failed", "prepare_failed", ...).
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string code, const std::string& message, EncodableValue details = {})
      : std::runtime_error(message), m_code(std::move(code)), m_details(std::move(details)) {}
  const std::string& code() const { return m_code; }
  const EncodableValue& details() const { return m_details; }

 private:
  std::string m_code;
  EncodableValue m_details;
};

namespace clipveil {
// Builds `destination` from the green-screen clip `source` at 960 × 960; 0 on success (a null
// reply counts as 0). Plugin errors surface as PlatformError.
QCoro::Task<int32_t> prepare(const PluginInvoker& invoke, std::string source,
                             std::string destination);
// Makes `destination`, the edge × edge copy of the matte file `source` that plays at that size
// without scaling; as prepare otherwise.
QCoro::Task<int32_t> prepareSized(const PluginInvoker& invoke, std::string source,
                                  std::string destination, int32_t edge);
}  // namespace clipveil

// One opened clip of the plugin, as the app holds it. Its operations are calls to the plugin.
class ClipveilController {
 public:
  // Opens a matte file; throws PlatformError ("open_failed" for a null reply, the plugin's errors
  // unchanged) or std::invalid_argument when the reply does not have integer fields.
  static QCoro::Task<std::shared_ptr<ClipveilController>> open(PluginInvoker invoke,
                                                               std::string path);

  int64_t textureId() const { return m_textureId; }
  // The frames' edge in pixels.
  int32_t width() const { return m_width; }
  int32_t frameCount() const { return m_frameCount; }

  QCoro::Task<> play(bool loop);
  // A null reply counts as 0.
  QCoro::Task<int32_t> currentFrame();
  // Shows frame `frame` next (ignored outside the clip); returns the frame now current.
  QCoro::Task<int32_t> seek(int32_t frame);
  // Whether the clip is opaque near (u, v), fractions of the view's width and height; a null reply
  // counts as false.
  QCoro::Task<bool> opaqueAt(double u, double v);
  QCoro::Task<> dispose();

 private:
  ClipveilController(PluginInvoker invoke, int64_t textureId, int32_t width, int32_t frameCount)
      : m_invoke(std::move(invoke)),
        m_textureId(textureId),
        m_width(width),
        m_frameCount(frameCount) {}
  engine::EncodableMap withId() const;

  PluginInvoker m_invoke;
  int64_t m_textureId;
  int32_t m_width;
  int32_t m_frameCount;
};

}  // namespace moxie::services
