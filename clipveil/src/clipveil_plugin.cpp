/*
 * Sets up one plugin object per registration and routes the channel's method calls to it,
 * answering `abiVersion` and reporting every other name as not implemented.
 */
#include "clipveil_plugin.h"

#include "clipveil/clipveil_plugin_c_api.h"

namespace clipveil {

using moxie::engine::MethodCall;
using moxie::engine::MethodResult;

ClipveilPlugin::ClipveilPlugin(moxie::engine::PluginRegistrar& registrar)
    : m_registrar(registrar) {}

ClipveilPlugin::~ClipveilPlugin() {
  // Clears the handler that holds a raw pointer to this object, so `m_registrar` and its messenger
  // must still be alive here.
  m_registrar.messenger().setMethodCallHandler(kChannelName, {});
}

void ClipveilPlugin::handle(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  if (call.method == "abiVersion") {
    result->success(kAbiVersion);
    return;
  }
  result->notImplemented();
}

}  // namespace clipveil

extern "C" void ClipveilPluginCApiRegisterWithRegistrar(MoxiePluginRegistrarRef handle) {
  auto& registrar = moxie::engine::registrarFromHandle(handle);
  auto plugin = std::make_unique<clipveil::ClipveilPlugin>(registrar);
  auto* raw = plugin.get();
  registrar.messenger().setMethodCallHandler(
      clipveil::kChannelName, [raw](const moxie::engine::MethodCall& call,
                                    std::unique_ptr<moxie::engine::MethodResult> result) {
        raw->handle(call, std::move(result));
      });
  // Ownership moves last, once the handler is in place; the object itself stays at the address
  // `raw` holds.
  registrar.addPlugin(std::move(plugin));
}
