#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace clipveil {

// Gives memory freed by a big release (a clip's file image, a build's frame buffers) back to the
// system: the allocator otherwise keeps it for the process's lifetime.
inline void returnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace clipveil
