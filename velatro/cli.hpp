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
#include <stdexcept>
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
  std::string input;                // the first input
  std::vector<std::string> inputs;  // every input, PDFs and folders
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
  std::optional<std::string> terms;  // --terms FILE
  std::optional<std::string> keep;   // --keep FILE
  std::optional<std::string> pages;  // --pages LIST
  std::optional<std::string> areas;  // --areas FILE
  bool quiet = false;
  bool json = false;
  // Several documents at once.
  std::optional<std::string> output_dir;
  int jobs = 0;  // 0: the cores this process may use
  int timeout = 600;
  std::optional<std::string> resume;
  bool shared_pseudonyms = false;
  std::optional<std::string> pseudonym_map;
  // What a batch gives each of its documents: the pseudonyms' order.
  std::optional<std::string> shared_pseudonym_order;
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

// A value of an option, or a file that an option names, that cannot be
// used; the message says why, in Italian. A usage error (status 2).
class BadOptionValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lines of a list file (--terms, --keep): UTF-8, one value a line, white
// space collapsed; blank lines and lines starting with "#" are left out.
// Throws BadOptionValue for a file that cannot be read or is not UTF-8.
std::vector<std::u32string> read_list(const std::filesystem::path& path, std::string_view option);

// The pages of --pages: numbers from 1 and ranges "5-7", separated by
// commas ("3,5-7"), in ascending order. Throws BadOptionValue.
std::set<int> parse_pages(std::string_view list);

// The areas of --areas: one a line, "pagina x0 y0 x1 y1" in points of page
// space (numbers separated by blanks or commas), as the page's own areas;
// blank lines and "#" comments left out. Throws BadOptionValue.
std::vector<ManualArea> read_areas(const std::filesystem::path& path);

// The order of shared pseudonyms that a batch gives its documents: a JSON
// array of [type, value]. Throws BadOptionValue.
std::vector<std::pair<std::string, std::u32string>> read_pseudonym_order(const std::filesystem::path& path);

// Several documents (several inputs, a folder, or --output-dir): each in a
// child process, the batch's report and summary.
int batch_cmd(const CliOptions& options, std::ostream& out, std::ostream& err);

// The summary of a run as one JSON object (for --json): "input", "output"
// (none for a dry run), "esito", "stato", "simulazione", "entita",
// "per_tipo", "verificato", "note", "report".
std::string summary_json(const CliOptions& options, const Report& report);

void print_summary(std::ostream& out, const Report& report, bool dry_run, bool ner_used);

// Writes the report's JSON form, indented, replacing any file at `path`.
// Throws std::system_error when the file cannot be written.
void write_report(const std::filesystem::path& path, const Report& report);

// The library calls that the anonymise command makes; tests put stand-ins
// here to reach every failure of a run. The calls on bytes (standard input,
// standard output) are the library's own when left empty.
struct Library {
  std::function<Report(const std::filesystem::path& input, const Config& config)> analyze;
  std::function<Report(const std::filesystem::path& input, const std::filesystem::path& output,
                       const Config& config)>
      anonymize;
  std::function<Report(const Bytes& input, const Config& config)> analyze_bytes;
  std::function<std::pair<Bytes, Report>(const Bytes& input, const Config& config)> anonymize_bytes;
};
int anonymize_cmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Library& library);
// The same, with `in` as the standard input that "-" reads.
int anonymize_cmd(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err, const Library& library);

}  // namespace detail
}  // namespace velatro
