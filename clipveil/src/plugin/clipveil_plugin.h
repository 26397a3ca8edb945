#pragma once

#include <map>
#include <memory>
#include <optional>

#include "matte/scale_matte.h"
#include "moxie/engine/plugin_registrar.h"
#include "plugin/builder_module.h"
#include "plugin/clip.h"
#include "plugin/frame_clock.h"
#include "plugin/platform_thread.h"
#include "plugin/prepare_queue.h"

namespace clipveil {

inline constexpr const char* kChannelName = "moxie.clipveil/methods";
inline constexpr int32_t kAbiVersion = 1;

// What a plugin is made with; the defaults are the real ones.
struct PluginOptions {
  std::shared_ptr<FrameClock> clock = steadyFrameClock();
  // The builder's module, let go once builds have stopped for `idleAfter`.
  std::shared_ptr<BuilderModule> builder =
      std::make_shared<BuilderModule>(BuilderModule::besideThisCode());
  std::chrono::milliseconds idleAfter = std::chrono::seconds(30);
  // The matte build a "prepare" request runs.
  PrepareQueue::Run build = [module = builder](const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               uint32_t targetEdge) {
    return module->build(source, destination, targetEdge);
  };
  // The copy of a matte file at the size shown that a "prepareSized" request makes.
  PrepareQueue::Run scale = [](const std::filesystem::path& source,
                               const std::filesystem::path& destination,
                               uint32_t edge) { return ScaleMatte(source, destination, edge); };
  // Without a way back to the channel's thread there is no worker: "prepare" builds on the
  // channel's thread before it answers.
  bool handOff = true;
};

// One per engine: owns the open clips and the prepare worker and answers the engine's calls on
// "moxie.clipveil/methods". Runs on the thread that owns the channel. Teardown: the worker is
// joined (a build in progress finishes), replies still on their way are dropped unanswered, then
// every clip left is disposed.
class ClipveilPlugin final : public moxie::engine::Plugin {
 public:
  explicit ClipveilPlugin(moxie::engine::PluginRegistrar& registrar, PluginOptions options = {});
  ~ClipveilPlugin() override;

  void handle(const moxie::engine::MethodCall& call,
              std::unique_ptr<moxie::engine::MethodResult> result);

  size_t clipCount() const { return m_clips.size(); }
  std::shared_ptr<Clip> clip(int64_t textureId) const {
    const auto it = m_clips.find(textureId);
    return it == m_clips.end() ? nullptr : it->second;
  }

 private:
  void open(const moxie::engine::EncodableMap& arguments, moxie::engine::MethodResult& result);
  // "prepare" (a video to a matte file) and "prepareSized" (a matte file to its copy at one edge)
  // share the worker and its order.
  void prepare(const moxie::engine::EncodableMap& arguments,
               std::unique_ptr<moxie::engine::MethodResult>& result, bool sized);
  std::shared_ptr<Clip> clipOf(const moxie::engine::EncodableMap& arguments) const;
  void dispose(int64_t textureId);

  moxie::engine::PluginRegistrar& m_registrar;
  PluginOptions m_options;
  std::optional<PlatformThread> m_platform;
  std::unique_ptr<PrepareQueue> m_queue;
  std::map<int64_t, std::shared_ptr<Clip>> m_clips;
};

}  // namespace clipveil
