#pragma once

#include "moxie/engine/plugin_registrar.h"

#if defined(_WIN32)
#define CLIPVEIL_EXPORT __declspec(dllexport)
#else
#define CLIPVEIL_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// Creates the clip plugin for one engine and hands it to that engine's registrar.
CLIPVEIL_EXPORT void ClipveilPluginCApiRegisterWithRegistrar(MoxiePluginRegistrarRef registrar);
}
