// The terminal front end `velatro`: dispatch to the sub-commands, and the
// anonymise command with its parser, summary and report file.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/frontend.hpp"
#include "velatro/velatro.hpp"

namespace CLI {
class App;
}

namespace velatro {

// The parsed command line of the anonymise command.
struct CliOptions {
  std::string input;
  std::optional<std::string> output;
  bool dry_run = false;
  std::string mode = "blackbox";
  bool ner = false;
  bool ner_places = false;
  std::string ner_model = DEFAULT_MODEL;
  bool addresses = false;
  bool ocr = false;
  std::string ocr_lang = DEFAULT_LANG;
  std::optional<std::string> entities;
  double min_score = 0.0;
  std::optional<std::string> report;
};

// A sub-command of `velatro`: the first argument that names it, and its
// entry, given the arguments after that one.
struct SubCommand {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

// `velatro gui`: the desktop launcher `velatro-gui`, run from beside this
// program with the same arguments; its status unchanged.
int gui_cmd(const std::vector<std::string>& args);

// The program's entry: `args` are the arguments after the program name. A
// first argument that names one of `commands` leads to it; "serve" or "gui"
// missing from them means a build without the web interface; anything else
// is the anonymise command. Without `commands`, "gui" is the only one (when
// the web interface is built).
int main(const std::vector<std::string>& args, std::span<const SubCommand> commands);
int main(const std::vector<std::string>& args);

// The parser of the anonymise command, writing into `options`, which must
// outlive it.
std::unique_ptr<CLI::App> build_parser(CliOptions& options);

// The anonymise command; returns the exit status. Summary and notices go to
// `out`, errors to `err`.
int anonymize_cmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int anonymize_cmd(const std::vector<std::string>& args);

namespace detail {

// Outcome of parsing: the options, or the status to end with (help and
// --version end with 0, usage errors with 2) after the parser has printed.
struct ParseOutcome {
  std::optional<CliOptions> options;
  int status = STATUS_OK;
};
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

// The finding's text on one line, delimited and escaped so that quotes, line
// breaks and invisible characters show.
std::string quoted_text(std::u32string_view text);

// A --min-score value: a decimal number from 0 to 1 (not NaN).
bool valid_min_score(const std::string& value);

// The input path with its final component's extension replaced by
// ".anon.pdf" (or ".anon.pdf" appended when it has none).
std::filesystem::path default_output_path(const std::filesystem::path& input);

// The entity filter of --entities: none for an absent or empty value,
// otherwise every comma-separated piece, stripped and upper-cased.
std::optional<std::set<std::string>> parse_entities(const std::optional<std::string>& value);

Config config_from(const CliOptions& options);

void print_summary(std::ostream& out, const Report& report, bool dry_run, bool ner_used);

// Writes the report's JSON form, indented, replacing any file at `path`.
// Throws std::system_error when the file cannot be written.
void write_report(const std::filesystem::path& path, const Report& report);

// The two library calls that the anonymise command makes; tests put stand-ins
// here to reach every failure of a run.
struct Library {
  std::function<Report(const std::filesystem::path& input, const Config& config)> analyze;
  std::function<Report(const std::filesystem::path& input, const std::filesystem::path& output,
                       const Config& config)>
      anonymize;
};
int anonymize_cmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Library& library);

}  // namespace detail
}  // namespace velatro
