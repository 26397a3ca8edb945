// moxiectl: tools for people who make pets. Output is for people: plain and stable.
#include <iostream>
#include <string_view>

#include "install_command.h"
#include "matte_commands.h"
#include "validate_command.h"

namespace {

int usage() {
  std::cerr << "usage: moxiectl validate PETDIR\n"
               "       moxiectl install DELIVERY.json --base URL [--pets-root DIR]\n"
               "       moxiectl matte build SRC DST [--edge N]\n"
               "       moxiectl matte info FILE\n"
               "       moxiectl matte frame FILE K (OUT.png | --raw OUT.rgba)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] holds the program's own name, so a command is there only from argc 2 on.
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  // Each command gets what follows its own name: for moxiectl validate DIR argc is 3, so validate
  // sees argc 1 and DIR as argv[0]. Its return value becomes the exit code.
  if (command == "validate") return moxiectl::validate(argc - 2, argv + 2, std::cout, std::cerr);
  if (command == "install") return moxiectl::install(argc - 2, argv + 2, std::cout, std::cerr);
  if (command == "matte") return moxiectl::matte(argc - 2, argv + 2, std::cout, std::cerr);
  return usage();
}
