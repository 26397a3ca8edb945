#pragma once

#include <cstddef>
#include <string_view>

namespace moxie::domain {

// No JSON text the app reads may nest arrays and objects deeper than this; deeper text is refused
// before it is decoded, so nothing that walks a document recursively can run out of stack.
inline constexpr int kMaxJsonDepth = 100;
inline constexpr std::string_view kTooDeepMessage = "nested more than 100 levels deep";

// True when the arrays and objects of `text` nest deeper than `limit`. Strings are skipped with
// their escapes; the text need not be valid JSON.
bool nestsDeeperThan(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace moxie::domain
