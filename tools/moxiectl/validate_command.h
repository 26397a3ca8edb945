#pragma once

#include <iosfwd>

namespace moxiectl {

// moxiectl validate PETDIR: exit 0 with a report, 1 for a bad definition, 2 when pet.json cannot
// be read.
int validate(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace moxiectl
