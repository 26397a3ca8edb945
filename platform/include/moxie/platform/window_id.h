#pragma once

#include <cstdint>

namespace moxie::platform {

// Names one top-level window of the multi-window facility; never reused within a process.
using WindowId = int64_t;

}  // namespace moxie::platform
