#pragma once

#include <iosfwd>

namespace moxiectl {

// moxiectl install DELIVERY.json --base URL [--pets-root DIR]: installs a delivered file list
// exactly as the app does. Exit 0 installed, 1 not installed, 2 for bad arguments or a document
// that is no delivery.
int install(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace moxiectl
