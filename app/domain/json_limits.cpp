/*
 * Counts open brackets in one pass over the raw characters, without recursion or allocation, so
 * deep text cannot exhaust the stack here.
 */
#include "domain/json_limits.h"

namespace moxie::domain {

bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With limit 2, "[[" passes and a third "[" returns at once, leaving the rest unread.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace moxie::domain
