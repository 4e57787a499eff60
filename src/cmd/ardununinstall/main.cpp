// ardununinstall: removes the per-user installation through its core
// uninstaller. See uninstall.h for the run and its exit codes.
#include <string>
#include <vector>

#include "cmd/ardununinstall/uninstall.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ardun::uninstall::Run(args);
}
