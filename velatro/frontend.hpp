// What the front ends (`velatro`, `velatro serve`, `velatro-gui`) share: exit
// statuses, the parsing of a command line, the system's error reasons in
// Italian, the browser opener, the blocking of the stop signals, and starting
// a program installed beside this one.
#pragma once

#include <signal.h>

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace CLI {
class App;
class ParseError;
}

namespace velatro {

// Exit statuses of the programs.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = 1;       // failures without a status of their own
inline constexpr int STATUS_NOT_READY = 1;    // velatro-gui: the local service did not start
inline constexpr int STATUS_USAGE = 2;        // usage error, input missing, conflicting paths
inline constexpr int STATUS_NO_TEXT = 3;      // NoExtractableText
inline constexpr int STATUS_LEAK = 4;         // VerificationFailed; the output was deleted
inline constexpr int STATUS_UNAVAILABLE = 5;  // NER, OCR, web support or a program missing

namespace frontend {

// Gives `app`'s help the Italian labels and puts its options in the group
// "Opzioni".
void italian_help(CLI::App& app);

// Parses `args` with `app` as every command of the programs does: long
// options may be abbreviated (expand_long_prefixes); help and --version print
// and give 0; a usage error prints the usage and the error on `err` and gives
// 2. None when the arguments were parsed.
std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err);

// The reason of a usage error, in Italian: what the parser found wrong, with
// the option or argument of `app` it concerns; an unknown long option that
// is the prefix of several is told as ambiguous.
std::string italian_reason(const CLI::ParseError& e, const CLI::App& app);

// Rewrites every long option given as an unambiguous prefix of one of
// `long_names` (without the leading "--") into its full name; the arguments
// after a lone "--" are left alone.
std::vector<std::string> expand_long_prefixes(std::vector<std::string> args,
                                              const std::vector<std::string>& long_names);

// The reason of a failed system call, in Italian: the system's own texts
// follow the C locale, in English.
std::string reason_of(const std::error_code& code);

// Asks the desktop to open `url` in the default browser: xdg-open, started
// directly (never through a shell), silent, in a process group of its own (a
// Ctrl+C in the terminal does not reach the browser), with default signal
// dispositions and mask. The opener's process id, or -1 when it could not be
// started; whether a browser opened is not known. The caller reaps it
// (reap_in_background when it does not wait). Never throws.
int open_browser(const std::string& url) noexcept;

// Reaps the child `pid` on a thread of its own when it ends.
void reap_in_background(int pid) noexcept;

// Blocks SIGINT and SIGTERM in this thread, and so in every thread started
// after it, for as long as it lives: the caller waits for them itself, or
// lets them reach the main thread once it ends. With `discard_pending`, a
// stop signal still pending at the end is consumed rather than delivered.
class BlockedStopSignals {
 public:
  explicit BlockedStopSignals(bool discard_pending = false);
  ~BlockedStopSignals();
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

  // Waits up to `timeout` for a stop signal; the signal, or 0 when none came.
  // `info`, when given, receives how it was sent.
  int wait(std::chrono::milliseconds timeout, siginfo_t* info = nullptr) const;

 private:
  sigset_t set_{};
  sigset_t previous_{};
  bool discard_pending_;
};

// Runs the program `name` found in the directory of this program's own
// executable with `args`, standard streams shared, and returns its exit
// status unchanged (128 + the signal when a signal ended it). A stop signal
// sent to this process alone is passed on to it (one from the terminal, a
// Ctrl+C, reaches both already), and it gets SIGTERM if this process dies. A missing program is told on `err` and gives
// STATUS_UNAVAILABLE.
int run_beside(const std::string& name, const std::vector<std::string>& args, std::ostream& err);

}  // namespace frontend
}  // namespace velatro
