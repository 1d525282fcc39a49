// The terminal front end `velatro`: dispatch to the subcommands, and the
// anonymise command with its parser, summary and report file.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/ocr.hpp"
#include "velatro/pipeline.hpp"

namespace CLI {
class App;
}

namespace velatro {

// Exit statuses of `velatro`.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = 1;  // failures without a status of their own
inline constexpr int STATUS_USAGE = 2;          // usage error, input missing, conflicting paths
inline constexpr int STATUS_NO_TEXT = 3;        // NoExtractableText
inline constexpr int STATUS_LEAK = 4;   // VerificationFailed; the output was deleted
inline constexpr int STATUS_UNAVAILABLE = 5;    // NER, OCR or web support missing

// The parsed command line of the anonymise command.
struct CliOptions {
  std::string input;
  std::optional<std::string> output;
  bool dry_run = false;
  std::string mode = "blackbox";
  bool ner = false;
  bool ner_places = false;
  bool addresses = false;
  bool ocr = false;
  std::string ocr_lang = DEFAULT_LANG;
  std::optional<std::string> entities;
  double min_score = 0.0;
  std::optional<std::string> report;
};

// The program's entry: `args` are the arguments after the program name.
// "serve" and "gui" as first argument lead to the other front ends; anything
// else is the anonymise command.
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

// Parses `args` with `app` as every command of the program does: long options
// may be abbreviated (expand_long_prefixes); help and --version print and give
// 0; a usage error prints the usage and the error on `err` and gives 2. None
// when the arguments were parsed.
std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err);

// Rewrites every long option given as an unambiguous prefix of one of
// `long_names` (without the leading "--") into its full name; the arguments
// after a lone "--" are left alone.
std::vector<std::string> expand_long_prefixes(std::vector<std::string> args,
                                              const std::vector<std::string>& long_names);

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
