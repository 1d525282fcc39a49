// The desktop executable `velatro-gui`, what a double-click starts.
#include <string>
#include <vector>

#include "velatro/desktop.hpp"

int main(int argc, char** argv) {
  // Started without a console there is no standard output or error: give
  // them the null device before anything can write to them or take their
  // descriptors.
  velatro::desktop::detail::ensure_stdio();
  return velatro::desktop::main(std::vector<std::string>(argv + 1, argv + argc));
}
