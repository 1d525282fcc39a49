// The records that carry detection results: one finding, one page, one run,
// and the JSON form of a run's report.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velatro {

// One detected value. Immutable once made; compared and hashed over all six
// fields. Offsets count code points of the page text that was scanned.
class Finding {
 public:
  Finding(std::string entity, std::size_t start, std::size_t end, std::u32string text,
          double score = 1.0, std::string source = "pattern");

  const std::string& entity() const noexcept { return entity_; }
  std::size_t start() const noexcept { return start_; }
  std::size_t end() const noexcept { return end_; }
  const std::u32string& text() const noexcept { return text_; }
  double score() const noexcept { return score_; }
  const std::string& source() const noexcept { return source_; }
  std::size_t length() const noexcept { return end_ - start_; }

  bool operator==(const Finding& other) const = default;

 private:
  std::string entity_;
  std::size_t start_;
  std::size_t end_;
  std::u32string text_;
  double score_;
  std::string source_;
};

struct PageReport {
  int number = 0;                  // counted from 1
  std::vector<Finding> findings;   // ordered by start
  std::size_t chars = 0;           // code points of the page text, 0 without text
};

// An area of a page that the user marked by hand, with the text it held.
struct AreaReport {
  int page = 0;          // counted from 1
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // page space, points
  std::u32string text;   // the page text's characters inside it, in reading order
  std::string entity = "MANUALE";
};

// A font whose text could not be trusted: its map from codes to characters
// (/ToUnicode) contradicted the glyphs it draws, and its text was read by the
// glyphs themselves instead (their names, or the font's own cmap).
struct UntrustedFont {
  std::string name;        // without a subset's tag
  std::vector<int> pages;  // counted from 1, ascending
};

struct Report {
  std::string input_path;
  std::optional<std::string> output_path;
  std::vector<PageReport> pages;
  std::vector<std::string> leaked;  // "{entity}: {text}", UTF-8
  bool used_ocr = false;
  // Scanned pages that were not read because OCR was off (counted from 1).
  std::vector<int> unread_pages;
  // Pages with a text layer that draw images which may show text (a pasted
  // identity card, a letter), not read because OCR was off (from 1).
  std::vector<int> unread_image_pages;
  // Fonts whose text could not be trusted as the file encodes it.
  std::vector<UntrustedFont> untrusted_fonts;
  // What the user should know about the run beyond its findings (Italian):
  // parts of the document that were left unread, skipped or dropped.
  std::vector<std::string> notes;
  // Areas marked by hand (Config::areas), in the order given.
  std::vector<AreaReport> areas;

  // Every finding of every page, pages in order.
  std::vector<Finding> findings() const;
  // Entity type to count, ordered by ascending type code.
  std::map<std::string, std::size_t> counts_by_entity() const;
  nlohmann::ordered_json to_dict() const;
};

// The indented layout written by the command line (2 spaces, no trailing
// line break, non-ASCII unescaped).
std::string report_json_indented(const nlohmann::ordered_json& value);
// The single-line layout of the HTTP interface (", " and ": ").
std::string report_json_compact(const nlohmann::ordered_json& value);

namespace detail {
// A score as the report writes it: rounded to three decimals.
double round_score(double score);
}  // namespace detail

}  // namespace velatro

template <>
struct std::hash<velatro::Finding> {
  std::size_t operator()(const velatro::Finding& f) const noexcept;
};
