#pragma once

#include <cstddef>
#include <cstdint>

// The matte builder's module: the video decoder and the keyer, loaded by the clip plugin only while
// it builds. Its one entry point builds `destination` from the video `source` at edge × edge
// frames and returns the build's code (0 on success); a failure's message goes to `message`,
// cut to `capacity` bytes with a terminating zero.
extern "C" {
using ClipveilBuildMatte = int32_t (*)(const char* source, const char* destination, uint32_t edge,
                                       char* message, size_t capacity);
inline constexpr const char* kClipveilBuildMatteSymbol = "clipveil_build_matte_v1";
inline constexpr const char* kClipveilBuilderFile = "libclipveil_builder.so";
}
