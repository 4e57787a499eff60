// ardununinstall: removes the per-user installation through its core
// uninstaller. See uninstall.h for the run and its exit codes.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/ardununinstall/core.h"
#include "cmd/ardununinstall/uninstall.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Installed a second time as the core uninstaller, the same program removes
  // the installation itself.
  if (ardun::uninstall::IsCore(argv[0])) {
    // The path it was started under names the program folder even when the
    // core is a link to the uninstaller.
    std::string self = argv[0];
    if (self.empty() || self.front() != '/') {
      char buf[4096];
      ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n > 0) self.assign(buf, n);
    }
    return ardun::uninstall::RunCore(self, args);
  }
  return ardun::uninstall::Run(args);
}
