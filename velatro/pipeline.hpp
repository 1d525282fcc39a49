// The run over one document: analysis pass, redaction pass and leak check.
//
// A run lives inside one library call: it opens the document, walks its pages
// (once to find, once more to redact when anonymising), closes it and returns.
// Nothing outlives the call. A run starts no threads and takes no locks; runs
// on different threads are independent of each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "velatro/detector.hpp"
#include "velatro/errors.hpp"
#include "velatro/models.hpp"
#include "velatro/ner.hpp"
#include "velatro/rect.hpp"

namespace velatro {

// The two page walks of a run, as reported to `Config::progress`.
enum class Pass { analysis, redaction };

// The type and the report's "origine" of what the user marks by hand.
inline constexpr const char* MANUAL_ENTITY = "MANUALE";
inline constexpr const char* MANUAL_SOURCE = "manuale";

// A word or phrase that the user wants removed: every occurrence on every
// page becomes a finding of `entity` (whole words, without regard to case),
// and is then removed like any found value.
struct ManualTerm {
  std::u32string text;
  std::string entity = MANUAL_ENTITY;
};

// An area of one page that the user wants cleared: the glyphs, image pixels
// and line art under it are removed like under any mark.
struct ManualArea {
  int page = 1;  // counted from 1
  Rect rect;     // page space, points
  std::string entity = MANUAL_ENTITY;
};

// The options of one run. Owned by the caller; a run only reads it.
struct Config {
  std::string mode = "blackbox";                   // "blackbox", "label" or "pseudo"
  double min_score = 0.0;
  std::optional<std::set<std::string>> entities;   // none keeps every type
  bool use_ner = false;
  std::string ner_model = DEFAULT_MODEL;
  bool ner_include_places = false;
  bool use_addresses = false;                      // also postal addresses and dates of birth
  std::set<std::tuple<int, std::size_t, std::size_t>> exclude;  // (page from 1, start, end)
  // What the user marks by hand. A term's findings can be excluded like any
  // other; an area on a page that does not exist is left out.
  std::vector<ManualTerm> terms;
  std::vector<ManualArea> areas;
  bool use_ocr = false;
  std::string ocr_lang = "ita";
  int ocr_dpi = 300;
  // Asked at the start of every page of each pass; may read a flag that
  // another thread sets.
  std::function<bool()> cancel_check;
  // Told at the same points as the cancel check, on the run's thread: the
  // pass, the page about to be processed (counted from 1) and the number of
  // pages. For display only; it must not throw.
  std::function<void(Pass pass, int page, int pages)> progress;
};

using Bytes = std::vector<unsigned char>;

// A file path or a byte buffer holding a PDF.
using Source = std::variant<std::filesystem::path, Bytes>;

// Finds what `config` asks for and changes nothing. The report's input_path
// is the path as given ("<memoria>" for bytes).
Report analyze(const Source& source, const Config& config = {});

// Anonymises the file at `input_path` into `output_path` (its directory is
// created when missing) and reads the output back. Returns the report with
// both paths made absolute. Throws std::invalid_argument, before opening
// anything, when both paths name the same file; VerificationFailed, after
// deleting the output, when a found value can still be read in it.
Report anonymize(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                 const Config& config = {});

// Anonymises a PDF held in memory. Returns the produced PDF and the report
// (input_path "<memoria>", no output_path). Writes nothing to disk; the bytes
// are returned only when the check of the output passed.
std::pair<Bytes, Report> anonymize_bytes(const Bytes& data, const Config& config = {});

// One rectangle that the redaction pass would mark.
struct PlannedMark {
  std::string entity;
  std::string value;  // the found value (UTF-8); empty for an area of the user
  Rect rect;          // page space, points
  bool area = false;  // an area of the user
};

struct PlannedPage {
  int number = 0;  // from 1
  double width = 0, height = 0;  // points
  std::vector<PlannedMark> marks;
  // For each finding of the page, in report order: a few words around it.
  std::vector<std::string> contexts;
};

// What anonymising with `config` would mark, without marking anything: the
// analysis report and, for every page, the exact rectangles of the redaction
// pass (every occurrence of every found value, the areas of the user).
struct MarkPlan {
  Report report;
  std::vector<PlannedPage> pages;
};
MarkPlan plan_marks(const Source& source, const Config& config = {});

// Not part of the public surface.

// A new detector list for one run: the deterministic detectors, then the name
// detectors when `config.use_ner` is set.
DetectorList build_detectors(const Config& config);

// Reads the produced PDF back and returns "{entity}: {text}" for every found
// value (first finding of each, in report order) that can still be read in it.
std::vector<std::string> verify(const Source& produced, const Report& report);

}  // namespace velatro
