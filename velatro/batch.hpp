// Many documents in one command: the inputs (PDFs and folders) made into a
// list of documents with their outputs, each document anonymised by this
// program in a child process of its own, several at once, so that a crash, a
// hang or a memory blow-up stays that document's failure; the JSON Lines
// report, resuming an earlier batch, and pseudonyms shared by the batch.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velatro::batch {

// A batch that cannot start: the message says why, in Italian. A usage
// error (status 2).
class BatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One document of a batch.
struct Document {
  std::filesystem::path input;
  std::filesystem::path output;
  std::string shown;  // the input as the report and the terminal name it
};

// The documents of `inputs`, in their order: a PDF as given; a folder walked
// recursively for "*.pdf" in any case, in name order, leaving out hidden
// files and folders, `output_dir` itself, outputs of an earlier run beside
// their inputs ("*.anon.pdf") and symbolic links that lead out of the folder.
// Each output is at the same relative path under `output_dir`, or beside its
// input as NAME.anon.pdf. Throws BatchError for an input that does not exist
// or is neither a file nor a folder, two documents with one output, and an
// output that is an input.
std::vector<Document> collect(const std::vector<std::string>& inputs,
                              const std::optional<std::filesystem::path>& output_dir);

struct Options {
  int jobs = 1;                      // documents at once
  int timeout_seconds = 600;         // per document
  bool dry_run = false;
  std::vector<std::string> options;  // the command-line options every document gets
  std::optional<std::filesystem::path> report;  // JSON Lines, one line a document
  std::optional<std::filesystem::path> resume;  // an earlier report
  bool shared_pseudonyms = false;
  std::optional<std::filesystem::path> pseudonym_map;  // written 0600, never over a file
  bool progress = false;             // the progress line on standard error
  bool quiet = false;                // no summary
  std::filesystem::path program;     // the velatro that each child runs
};

// Runs the batch and returns the exit status: 0 when every document was
// anonymised (or analysed) and verified, 1 when one or more failed (each
// document's own status is in its line), 2 for a batch that could not start,
// 130 when a stop signal ended it. The summary goes to `out`, errors to
// `err`.
int run(const std::vector<Document>& documents, const Options& options, std::ostream& out, std::ostream& err);

namespace detail {

// Lowercase hexadecimal SHA-256 of a file's bytes, or none when it cannot be
// read.
std::optional<std::string> sha256_of(const std::filesystem::path& path);

// The pseudonyms of a shared batch: each distinct value of a type (white
// space removed, case folded, as within one document) numbered from 1 in the
// order of `values`, as the documents will number them; value as first met,
// and its label ("[PERSONA 3]").
std::vector<std::pair<std::u32string, std::string>> pseudonym_labels(
    const std::vector<std::pair<std::string, std::u32string>>& values);

}  // namespace detail
}  // namespace velatro::batch
