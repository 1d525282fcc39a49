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

#include "velatro/config.hpp"
#include "velatro/detector.hpp"
#include "velatro/errors.hpp"
#include "velatro/models.hpp"
#include "velatro/rect.hpp"

namespace velatro {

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

// Reads the produced PDF back and returns "{entity}: {text}" for every found
// value (first finding of each, in report order) that can still be read in it.
std::vector<std::string> verify(const Source& produced, const Report& report);

}  // namespace velatro
