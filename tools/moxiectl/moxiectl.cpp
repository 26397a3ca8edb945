#include <cstdio>
#include <string>

namespace {
int usage() {
  std::fputs("usage: moxiectl <command> ...\n", stderr);
  return 2;
}
}  // namespace

int main(int argc, char**) {
  if (argc < 2) return usage();
  return usage();
}
