// The one symbol the plugin library exports.
#include "clipveil/clipveil_plugin_c_api.h"
#include "plugin/clipveil_plugin.h"

// Creates the plugin for the given engine handle, routes its channel's calls to it and gives it to
// the registrar.
extern "C" void ClipveilPluginCApiRegisterWithRegistrar(MoxiePluginRegistrarRef handle) {
  auto& registrar = moxie::engine::registrarFromHandle(handle);
  auto plugin = std::make_unique<clipveil::ClipveilPlugin>(registrar);
  // Taken before `std::move` empties `plugin`; moving the pointer leaves the object at the same
  // address.
  auto* raw = plugin.get();
  registrar.messenger().setMethodCallHandler(
      clipveil::kChannelName, [raw](const moxie::engine::MethodCall& call,
                                    std::unique_ptr<moxie::engine::MethodResult> result) {
        raw->handle(call, std::move(result));
      });
  registrar.addPlugin(std::move(plugin));
}
