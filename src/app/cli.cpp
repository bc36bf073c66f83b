#include "app/cli.hpp"

#include <cstdio>

namespace tarn::app {

int main_entry(int, char**) {
  std::fputs("[worker] config: this build has no subcommands yet\n", stderr);
  return 1;
}

}  // namespace tarn::app
