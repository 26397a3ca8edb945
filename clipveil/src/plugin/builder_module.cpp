#include "plugin/builder_module.h"

#include <dlfcn.h>

#include <utility>

namespace clipveil {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLIPVEIL_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CLIPVEIL_LEAK_CHECKED 1
#endif

// Libraries the decoder pulls in keep what their start-up allocates for the life of the process;
// once they are unmapped, the leak checker finds those blocks and cannot say whose they were. Under
// it the module stays mapped after closing.
#if defined(CLIPVEIL_LEAK_CHECKED)
constexpr int kOpenMode = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
#else
constexpr int kOpenMode = RTLD_NOW | RTLD_LOCAL;
#endif

}  // namespace

std::filesystem::path BuilderModule::besideThisCode() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&BuilderModule::besideThisCode), &info) == 0 ||
      !info.dli_fname)
    return kClipveilBuilderFile;
  return std::filesystem::path(info.dli_fname).parent_path() / kClipveilBuilderFile;
}

Outcome BuilderModule::build(const std::filesystem::path& source,
                             const std::filesystem::path& destination, uint32_t edge) {
  // Held for the build: the module is never let go while its code runs.
  std::lock_guard lock(m_mutex);
  if (!m_handle) {
    // By its full path only: nothing on a search path can stand in for it.
    m_handle = ::dlopen(m_file.c_str(), kOpenMode);
    if (!m_handle) {
      const char* why = ::dlerror();
      return {-98, std::string("matte builder unavailable: ") + (why ? why : m_file.string())};
    }
    m_build = reinterpret_cast<ClipveilBuildMatte>(::dlsym(m_handle, kClipveilBuildMatteSymbol));
    if (!m_build) {
      ::dlclose(std::exchange(m_handle, nullptr));
      return {-98, "matte builder unavailable: no entry point in " + m_file.string()};
    }
  }
  char message[512] = {};
  const int32_t code = m_build(source.c_str(), destination.c_str(), edge, message, sizeof message);
  return {code, code == 0 ? std::string() : std::string(message)};
}

void BuilderModule::unload() {
  std::lock_guard lock(m_mutex);
  if (!m_handle) return;
  m_build = nullptr;
  ::dlclose(std::exchange(m_handle, nullptr));
}

bool BuilderModule::isLoaded() const {
  std::lock_guard lock(m_mutex);
  return m_handle != nullptr;
}

}  // namespace clipveil
