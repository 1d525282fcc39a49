// The command-line program `velatro`.
#include <string>
#include <vector>

#include "velatro/cli.hpp"
#ifdef VELATRO_HAVE_WEB
#include "velatro/web/serve.hpp"
#endif

namespace {

#ifdef VELATRO_HAVE_WEB
const velatro::SubCommand COMMANDS[] = {
    {"serve", [](const std::vector<std::string>& args) { return velatro::web::serve(args); }},
    {"gui", velatro::gui_cmd},
};
#else
const std::span<const velatro::SubCommand> COMMANDS;
#endif

}  // namespace

int main(int argc, char** argv) {
  return velatro::main(std::vector<std::string>(argv + 1, argv + argc), COMMANDS);
}
