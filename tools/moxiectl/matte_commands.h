#pragma once

#include <iosfwd>

namespace moxiectl {

// moxiectl matte build SRC DST [--edge N] | info FILE | frame FILE K (OUT.png | --raw OUT.rgba)
int matte(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace moxiectl
