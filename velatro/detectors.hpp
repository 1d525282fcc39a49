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
  RegexDetector(std::string entity, std::u32string_view pattern,
                std::optional<Validator> validator = std::nullopt, double score = 1.0,
                PatternOptions flags = {});

  std::vector<Finding> detect(std::u32string_view text) const override;

  const std::string& entity() const noexcept { return entity_; }
  const Pattern& regex() const noexcept { return *regex_; }
  double score() const noexcept { return score_; }

 private:
  std::string entity_;
  PatternPtr regex_;
  std::optional<Validator> validator_;
  double score_;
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

// Overlap priority of the entity types; types not listed count 0.
inline constexpr std::array<std::pair<std::string_view, int>, 11> PRIORITY = {{
    {"IBAN", 100},
    {"CODICE_FISCALE", 95},
    {"CARTA_PAGAMENTO", 90},
    {"PARTITA_IVA", 85},
    {"EMAIL", 80},
    {"DATA_NASCITA", 75},
    {"TELEFONO", 70},
    {"TARGA", 60},
    {"IP", 50},
    {"PERSONA", 40},
    {"INDIRIZZO", 35},
}};

int priority_of(std::string_view entity) noexcept;

// A new list of the eight default detectors, owned by the caller (who may
// append to it): tax code, e-mail, IBAN, card, VAT number, plate, IPv4,
// telephone.
DetectorList default_detectors();

// Non-overlapping findings ordered by start. Ranked by length (longer first),
// priority, score, then start; each finding that overlaps none kept so far is
// kept whole, the others are dropped whole.
std::vector<Finding> resolve_overlaps(std::vector<Finding> findings);

// Runs every detector in list order, keeps the findings scoring at least
// `min_score`, and resolves their overlaps.
std::vector<Finding> detect_all(std::u32string_view text, const DetectorList& detectors,
                                double min_score = 0.0);
// Without a list, a fresh default list is used.
std::vector<Finding> detect_all(std::u32string_view text,
                                std::optional<DetectorList> detectors = std::nullopt,
                                double min_score = 0.0);

namespace detail {

// libphonenumber's matcher over the whole of `text`, offsets shifted by
// `offset`. PhoneDetector gives the same findings, faster.
std::vector<Finding> match_phones(std::u32string_view text, const std::string& region,
                                  std::size_t offset = 0);

inline constexpr std::u32string_view CF_PATTERN =
    U"\\b[A-Za-z]{6}[0-9A-Za-z]{2}[A-Za-z][0-9A-Za-z]{2}[A-Za-z][0-9A-Za-z]{3}[A-Za-z]\\b";
inline constexpr std::u32string_view EMAIL_PATTERN =
    U"\\b[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}\\b";
inline constexpr std::u32string_view IBAN_PATTERN = U"\\b[A-Z]{2}\\d{2}(?:[ ]?[A-Z0-9]){11,30}\\b";
inline constexpr std::u32string_view CARD_PATTERN = U"\\b\\d(?:[ \\-]?\\d){12,18}\\b";
inline constexpr std::u32string_view PIVA_PATTERN = U"\\b(?:IT)?\\d{11}\\b";
inline constexpr std::u32string_view PLATE_PATTERN = U"\\b[A-Z]{2}[ ]?\\d{3}[ ]?[A-Z]{2}\\b";
inline constexpr std::u32string_view IPV4_PATTERN = U"\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b";

}  // namespace detail

}  // namespace velatro
