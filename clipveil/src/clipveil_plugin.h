#pragma once

#include "moxie/engine/plugin_registrar.h"

namespace clipveil {

inline constexpr const char* kChannelName = "moxie.clipveil/methods";
inline constexpr int32_t kAbiVersion = 1;

// One per engine; answers the engine's calls on the clip channel and removes its handler when the
// engine destroys it.
class ClipveilPlugin final : public moxie::engine::Plugin {
 public:
  explicit ClipveilPlugin(moxie::engine::PluginRegistrar& registrar);
  ~ClipveilPlugin() override;

  void handle(const moxie::engine::MethodCall& call,
              std::unique_ptr<moxie::engine::MethodResult> result);

 private:
  moxie::engine::PluginRegistrar& m_registrar;
};

}  // namespace clipveil
