#include "velatro/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <future>
#include <string>

namespace velatro {
namespace {

using namespace std::chrono_literals;

// The programs under test are small shell commands; the runner itself never
// goes through a shell.
ProgramResult sh(const std::string& script, const ProgramRun& run = {}) {
  return run_program("/bin/sh", false, {"-c", script}, run);
}

TEST(RunProgram, CollectsOutputErrorAndExitStatus) {
  const auto result = sh("printf 'uno'; printf 'due' >&2; exit 3");
  EXPECT_EQ(result.out, "uno");
  EXPECT_EQ(result.err, "due");
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_FALSE(result.succeeded());
}

TEST(RunProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // Shell syntax in an argument stays a plain string.
  const auto result = run_program("printf", true, {"%s|", "a b", "$(echo x)", "*;"});
  EXPECT_EQ(result.out, "a b|$(echo x)|*;|");
}

TEST(RunProgram, InputIsWrittenAndClosed) {
  ProgramRun run;
  const std::string input = "riga uno\nriga due\n";
  run.input = input;
  EXPECT_EQ(run_program("cat", true, {}, run).out, input);
}

TEST(RunProgram, WithoutInputStandardInputIsEmpty) {
  EXPECT_EQ(run_program("cat", true, {}).out, "");
}

TEST(RunProgram, LargeInputAndBothLargeOutputsDoNotDeadlock) {
  // The program echoes 4 MiB to standard output while it is still reading and
  // writes as much to standard error: a runner that serves one stream at a
  // time blocks on full pipes.
  std::string input(4 << 20, 'x');
  ProgramRun run;
  run.input = input;
  run.timeout = 120s;
  const auto result = sh("tee /dev/stderr", run);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.size(), input.size());
  EXPECT_EQ(result.err.size(), input.size());
}

TEST(RunProgram, ProgramThatStopsReadingEarlyIsNotAnError) {
  // Writing to a closed input must neither kill this process (SIGPIPE) nor fail.
  std::string input(8 << 20, 'x');
  ProgramRun run;
  run.input = input;
  const auto result = sh("head -c 10 >/dev/null; echo fatto", run);
  EXPECT_EQ(result.out, "fatto\n");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(RunProgram, EnvironmentOverridesAreSetAndTheRestInherited) {
  ::setenv("VELATRO_PROCESS_TEST", "ereditato", 1);
  ::setenv("OMP_THREAD_LIMIT", "8", 1);
  ProgramRun run;
  run.env = {{"OMP_THREAD_LIMIT", "1"}};
  const auto result = sh("echo \"$VELATRO_PROCESS_TEST $OMP_THREAD_LIMIT\"; env | grep -c '^OMP_THREAD_LIMIT='",
                         run);
  EXPECT_EQ(result.out, "ereditato 1\n1\n");
  ::unsetenv("VELATRO_PROCESS_TEST");
  ::unsetenv("OMP_THREAD_LIMIT");
}

TEST(RunProgram, ProgramKilledBySignalReportsIt) {
  const auto result = sh("kill -9 $$");
  EXPECT_EQ(result.exit_status, -1);
  EXPECT_EQ(result.term_signal, 9);
  EXPECT_FALSE(result.succeeded());
}

TEST(RunProgram, ProgramsStillRunningCanAllBeEndedAtOnce) {
  std::future<ProgramResult> first = std::async(std::launch::async, [] { return sh("exec sleep 60"); });
  std::future<ProgramResult> second = std::async(std::launch::async, [] { return sh("exec sleep 60"); });
  // Until both have been started and killed; bounded well below their sleep.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while ((first.wait_for(10ms) != std::future_status::ready || second.wait_for(0ms) != std::future_status::ready) &&
         std::chrono::steady_clock::now() < give_up)
    end_running_programs();
  ASSERT_EQ(first.wait_for(0ms), std::future_status::ready);
  ASSERT_EQ(second.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(first.get().term_signal, SIGKILL);
  EXPECT_EQ(second.get().term_signal, SIGKILL);
  // Nothing runs any more; a later program is not affected.
  end_running_programs();
  EXPECT_EQ(sh("exit 0").exit_status, 0);
}

TEST(RunProgram, Failures) {
  struct Case {
    const char* name;
    std::filesystem::path program;
    bool search_path;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
    std::size_t max_output;
    const char* message;
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/velatro-tool", false, {}, 10s, 1 << 20,
       "impossibile avviare velatro-tool: file non trovato"},
      {"not on PATH", "velatro-tool-che-non-esiste", true, {}, 10s, 1 << 20,
       "impossibile avviare velatro-tool-che-non-esiste: file non trovato"},
      {"bare name without PATH search", "sh", false, {"-c", "true"}, 10s, 1 << 20,
       "impossibile avviare sh: file non trovato"},
      {"time limit", "/bin/sh", false, {"-c", "sleep 30"}, 300ms, 1 << 20,
       "sh non ha terminato entro il tempo massimo ed è stato interrotto"},
      {"time limit with closed outputs", "/bin/sh", false, {"-c", "exec >/dev/null 2>&1; sleep 30"}, 300ms,
       1 << 20, "sh non ha terminato entro il tempo massimo ed è stato interrotto"},
      {"output limit", "/bin/sh", false, {"-c", "yes"}, 30s, 1 << 20,
       "sh ha prodotto troppi dati in uscita ed è stato interrotto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    run.timeout = c.timeout;
    run.max_output = c.max_output;
    try {
      run_program(c.program, c.search_path, c.args, run);
      ADD_FAILURE() << "no error";
    } catch (const ProgramError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace velatro
