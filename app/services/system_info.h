#pragma once

#include <string>

namespace moxie::services {

// The operating system's family and version, as the server is told it.
std::string osName();
// The local host name, or the system's family name when it cannot be read.
std::string deviceName();

}  // namespace moxie::services
