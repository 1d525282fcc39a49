// Running an external program directly (never through a shell) and
// collecting what it writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velatro {

// The program could not be started, did not finish within its time limit,
// or wrote more than its output limit. The message is Italian.
class ProgramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProgramRun {
  // Bytes written to the program's standard input, which is then closed.
  // None gives the program /dev/null as standard input.
  std::optional<std::string_view> input;
  // Variables set (or replaced) in the child's environment, on top of a copy
  // of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The program is killed when it has not finished by then.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Standard output and standard error together may not exceed this many
  // bytes; beyond it the program is killed.
  std::size_t max_output = std::size_t{256} << 20;
};

struct ProgramResult {
  int exit_status = 0;    // exit status when the program exited, else -1
  int term_signal = 0;    // signal that ended the program, else 0
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error

  bool succeeded() const noexcept { return exit_status == 0; }
};

// Runs `program` with `args` (argv[0] is the program as given) and waits for
// it. A program name without a slash is looked up in PATH when `search_path`
// is true. Standard input, output and error are served together, so a program
// that writes much while it still reads cannot block the exchange. Writing to
// a program that stops reading early is not an error. Throws ProgramError when
// the program cannot be started, times out or exceeds the output limit; a
// non-zero exit status is reported in the result, not thrown. Safe to call
// from several threads at once.
ProgramResult run_program(const std::filesystem::path& program, bool search_path,
                          const std::vector<std::string>& args, const ProgramRun& run = {});

// Kills (SIGKILL) every program that run_program is running in this process,
// at once; each of those calls then reports a program ended by a signal. For
// a process about to end: a recognition under way is not left running on
// its own. Never throws.
void end_running_programs() noexcept;

}  // namespace velatro
