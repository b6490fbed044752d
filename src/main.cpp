/*
 * Hands the command line to runEngine and exits with its result.
 */
#include <string>
#include <vector>

#include "app/engine_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zephyn::runEngine(args, argc > 0 ? argv[0] : "zephyn");
}
