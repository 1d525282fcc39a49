// The deterministic detectors (seven patterns, five confirmed by checksums,
// and the telephone matcher), the default detector list and the overlap
// resolution that leaves at most one finding on every stretch of text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velatro/detector.hpp"
#include "velatro/models.hpp"
#include "velatro/patterns.hpp"
#include "velatro/validators.hpp"

namespace velatro {

// Findings of one pattern, each confirmed by the validator when there is one.
// Holds only its construction values; safe to use from several threads.
class RegexDetector final : public Detector {
 public:
  // Compiles `pattern` once (std::invalid_argument when it does not compile).
  // With `shorter_on_reject`, a match that the validator rejects is tried
  // again cut before each of its blanks, longest first, so that a value
  // followed by a word the pattern also admits ("IT60X05... BANCA") is
  // still found.
  RegexDetector(std::string entity, std::u32string_view pattern,
                std::optional<Validator> validator = std::nullopt, double score = 1.0,
                PatternOptions flags = {}, bool shorter_on_reject = false);

  std::vector<Finding> detect(std::u32string_view text) const override;

  const std::string& entity() const noexcept { return entity_; }
  const Pattern& regex() const noexcept { return *regex_; }
  double score() const noexcept { return score_; }

 private:
  std::string entity_;
  PatternPtr regex_;
  std::optional<Validator> validator_;
  double score_;
  bool shorter_on_reject_;
};

// Telephone numbers found by libphonenumber's matcher with leniency VALID;
// numbers without an international prefix are read as numbers of `region`.
// Safe to use from several threads: each call has its own matcher.
class PhoneDetector final : public Detector {
 public:
  static constexpr std::string_view ENTITY = "TELEFONO";
  static constexpr double SCORE = 0.95;

  explicit PhoneDetector(std::string region = "IT");

  std::vector<Finding> detect(std::u32string_view text) const override;

  const std::string& region() const noexcept { return region_; }

 private:
  std::string region_;
};

// Tax codes, IBANs and card numbers as OCR reads them: a value whose check
// fails as read but passes after one of OCR's usual confusions is put right
// (O and 0, I, l and 1, S and 5, B and 8), or whose tax code has one blank
// inside. The finding keeps the text as read. Values that pass as read are
// left to the pattern detectors.
class OcrConfusionDetector final : public Detector {
 public:
  static constexpr double SCORE = 0.9;

  // `entity` is one of CODICE_FISCALE, IBAN and CARTA_PAGAMENTO.
  explicit OcrConfusionDetector(std::string entity);

  std::vector<Finding> detect(std::u32string_view text) const override;

  const std::string& entity() const noexcept { return entity_; }

 private:
  std::string entity_;
};

// Overlap priority of the entity types; types not listed count 0.
inline constexpr std::array<std::pair<std::string_view, int>, 12> PRIORITY = {{
    {"IBAN", 100},
    {"CODICE_FISCALE", 95},
    {"CARTA_PAGAMENTO", 90},
    {"PARTITA_IVA", 85},
    {"EMAIL", 80},
    {"DATA_NASCITA", 75},
    {"TELEFONO", 70},
    {"DOCUMENTO_IDENTITA", 65},
    {"TARGA", 60},
    {"IP", 50},
    {"PERSONA", 40},
    {"INDIRIZZO", 35},
}};

int priority_of(std::string_view entity) noexcept;

// A new list of the default detectors, owned by the caller (who may append
// to it): tax code, e-mail, IBAN, card, VAT number, plate, IPv4, telephone,
// the OCR readings of tax codes, IBANs and cards, then tax codes and VAT
// numbers in groups, the plates of the other series and the numbers of
// identity documents.
DetectorList default_detectors();

// `detectors` without the OCR readings of values: the list for a page whose
// text is its own text layer, not recognised.
DetectorList without_ocr_readings(const DetectorList& detectors);

// Non-overlapping findings ordered by start. Ranked by length (longer first),
// priority, score, then start; each finding that overlaps none kept so far is
// kept whole. Of the others, no character of a confirmed value (the types
// of the deterministic detectors) is lost: a value beats the names (PERSONA,
// LUOGO, ORGANIZZAZIONE) that overlap it, which keep their pieces outside
// it, and a value that loses to another finding makes the winner grow over
// the union of both spans. A name that loses to values keeps its pieces
// outside them; any other loser is dropped whole.
std::vector<Finding> resolve_overlaps(std::vector<Finding> findings);

// Runs every detector in list order, keeps the findings scoring at least
// `min_score`, and resolves their overlaps. The deterministic detectors also
// read the text with the line breaks inside a value joined (see
// detail::wrapped_findings).
std::vector<Finding> detect_all(std::u32string_view text, const DetectorList& detectors,
                                double min_score = 0.0);
// Without a list, a fresh default list is used.
std::vector<Finding> detect_all(std::u32string_view text,
                                std::optional<DetectorList> detectors = std::nullopt,
                                double min_score = 0.0);

namespace detail {

// Values that a line break splits: around every line break next to a piece
// holding a digit or an "@", the deterministic detectors of `detectors`
// (patterns of the value types, telephone) read the text once with the
// break and the white space around it read as one blank and, for patterns,
// once with it removed. A finding that crosses the break is kept with
// offsets into `text` spanning both pieces and the joined text (the break
// read as one blank), unless a finding of `on_lines` of the same type already
// holds its whole first piece (a complete value that merely ends the line).
std::vector<Finding> wrapped_findings(std::u32string_view text, const DetectorList& detectors,
                                      const std::vector<Finding>& on_lines);

// `piece` with every run of white space that holds a line break read as one
// blank.
std::u32string joined_text(std::u32string_view piece);

// Whether a match of the telephone matcher at [start, end) of `text` reads as
// a telephone number in Italian prose: never an amount, a time or a date, nor
// a code glued to letters; after words such as "protocollo", "n.",
// "repertorio", "foglio" or "euro", or before "euro", only with the shape of
// a number (an international prefix, a spaced area code, a mobile number) or
// with a word such as "tel." in front.
bool reads_as_phone(std::u32string_view text, std::size_t start, std::size_t end);

// libphonenumber's matcher over the whole of `text`, offsets shifted by
// `offset`. PhoneDetector gives the same findings, faster.
std::vector<Finding> match_phones(std::u32string_view text, const std::string& region,
                                  std::size_t offset = 0);

inline constexpr std::u32string_view CF_PATTERN =
    U"\\b[A-Za-z]{6}[0-9A-Za-z]{2}[A-Za-z][0-9A-Za-z]{2}[A-Za-z][0-9A-Za-z]{3}[A-Za-z]\\b";
inline constexpr std::u32string_view EMAIL_PATTERN =
    U"\\b[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}\\b";
// An IBAN, also with its fields set apart ("IT 60 X 05428 11101 000000123456").
inline constexpr std::u32string_view IBAN_PATTERN = U"\\b[A-Z]{2}[ ]?\\d{2}(?:[ ]?[A-Z0-9]){11,30}\\b";
// A card is not a piece of a longer number: no digit with a dot or a decimal
// comma right before it or right after it ("356.320,56").
inline constexpr std::u32string_view CARD_PATTERN = U"(?<!\\d[.,])\\b\\d(?:[ \\-]?\\d){12,18}\\b(?![.,]\\d)";
inline constexpr std::u32string_view PIVA_PATTERN = U"\\b(?:IT)?\\d{11}\\b";
inline constexpr std::u32string_view PLATE_PATTERN = U"\\b[A-Z]{2}[ ]?\\d{3}[ ]?[A-Z]{2}\\b";
inline constexpr std::u32string_view IPV4_PATTERN = U"\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b";

}  // namespace detail

}  // namespace velatro
