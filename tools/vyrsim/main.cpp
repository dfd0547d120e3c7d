// vyrsim: the host that stands in for the game and its script extender.

#include <cstdio>
#include <cstring>

#include "RigDemo.h"

namespace {
void PrintUsage() {
  std::puts("usage: vyrsim <command>\n"
            "commands:\n"
            "  demo    build a skeleton, sample and blend two clips, print the pose");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage();
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "demo") == 0) return vyrsim::RunRigDemo();
  std::fprintf(stderr, "vyrsim: unknown command '%s' (try --help)\n", argv[1]);
  return 2;
}
