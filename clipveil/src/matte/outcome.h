#pragma once

#include <cstdint>
#include <string>

namespace clipveil {

inline constexpr uint32_t kMaxTargetEdge = 4096;

// The result of a build: 0 and an empty message on success, else a code and a fixed message.
struct Outcome {
  int32_t code = 0;
  std::string message;
};

}  // namespace clipveil
