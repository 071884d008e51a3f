// Process start-up for tessary: private file mode first, then the CLI.
#include <signal.h>
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "engine/cli/cli.h"

int main(int argc, char** argv) {
  ::umask(077);
  // A reader that goes away must surface as a write error, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvane::run_cli(args, std::cout, std::cerr);
}
