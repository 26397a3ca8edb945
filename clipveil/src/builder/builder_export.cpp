// The one symbol the builder module exports.
#include <cstring>

#include "builder/builder_api.h"
#include "matte/build_matte.h"

// Runs one build for a caller across the C boundary, turning the outcome, or -99 for an exception,
// into a return code and a zero-terminated message.
extern "C" __attribute__((visibility("default"))) int32_t clipveil_build_matte_v1(
    const char* source, const char* destination, uint32_t edge, char* message, size_t capacity) {
  clipveil::Outcome outcome;
  try {
    outcome = clipveil::BuildMatte(source, destination, edge);
  } catch (const std::exception& error) {
    outcome = {-99, error.what()};
  } catch (...) {
    outcome = {-99, "unknown exception"};
  }
  // Capacity 0 leaves `message` untouched; 8 allows 7 bytes plus the zero.
  if (capacity > 0) {
    const size_t length = std::min(outcome.message.size(), capacity - 1);
    std::memcpy(message, outcome.message.data(), length);
    message[length] = '\0';
  }
  return outcome.code;
}
