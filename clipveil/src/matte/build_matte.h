#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "matte_file.h"
#include "outcome.h"
#include "source_video_reader.h"

namespace clipveil {

inline constexpr uint32_t kDefaultTargetEdge = 720;
inline constexpr const char* kPipelineRevision = "moxie-green-matte-3";

// The cores this thread may run on (its CPU affinity where the system tells it), at least one.
unsigned availableCores();

// Turns a green-screen video into a matte file of T × T frames (T = targetEdge, 0 meaning 720).
// Returns when the build is complete; throws only what the reader throws. With more than one core
// available it uses two: decoding overlaps keying, compressing and writing; the file is byte for
// byte the same.
Outcome BuildMatte(const std::filesystem::path& source, const std::filesystem::path& destination,
                   uint32_t targetEdge);
// The same over a given reader; `cores` above one decodes on a helper thread meanwhile.
Outcome BuildMatte(SourceVideoReader& reader, const std::filesystem::path& source,
                   const std::filesystem::path& destination, uint32_t targetEdge,
                   unsigned cores = 1);

// Nearest-neighbour resample of a width × height B, G, R, A frame to edge × edge, stretching.
void resampleNearest(const uint8_t* source, int32_t width, int32_t height, uint8_t* destination,
                     uint32_t edge);

// The smallest box around the pixels whose alpha is above 8, or (0, 0, 1, 1) when there is none.
ContentBox contentBox(const uint8_t* bgra, uint32_t edge);

}  // namespace clipveil
