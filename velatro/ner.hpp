// Name detection: plausibility filters for candidate names and the two name
// detectors (statistical recogniser and pairs of words in capitals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velatro/config.hpp"
#include "velatro/detector.hpp"
#include "velatro/models.hpp"
#include "velatro/nlp/nlp.hpp"
#include "velatro/patterns.hpp"

namespace velatro {

// Engine label to entity type.
using LabelMap = std::map<std::string, std::string>;

// Persons only.
inline const LabelMap DEFAULT_LABEL_MAP{{"PER", "PERSONA"}};
// Persons, places and organisations.
inline const LabelMap FULL_LABEL_MAP{
    {"PER", "PERSONA"}, {"LOC", "LUOGO"}, {"ORG", "ORGANIZZAZIONE"}};

// What the language's words are, for the name detectors: given names,
// surnames, common words and words of places and organisations, from the
// lexicon file beside the models. Immutable once built.
class NameLexicon {
 public:
  enum Kind : std::uint8_t { GIVEN = 1, SURNAME = 2, COMMON = 4, PLACE = 8 };
  static constexpr const char* FILE_NAME = "it_velatro_names.lex";
  // A model's own lexicon, "<model id>.lex" beside it, replaces that file.
  static constexpr const char* OWN_FILE_SUFFIX = ".lex";

  NameLexicon() = default;
  // Lines "word<TAB>kinds", kinds being letters G, S, W, L; lines starting
  // with '#' and malformed lines are skipped.
  static NameLexicon parse(std::string_view text);
  // The lexicon of the models directory, read once; empty when the file is
  // missing or unreadable (the detectors then judge without it).
  static const NameLexicon& shared();
  // The lexicon of `model`: its own file when there is one, else shared().
  static const NameLexicon& for_model(const std::string& model);

  // Kinds of `word`, compared case-folded; 0 for an unknown word.
  std::uint8_t kinds(std::u32string_view word) const;
  // A given name or surname that is neither a common word nor a place.
  bool is_name(std::u32string_view word) const;
  // A common word or a place word ("Villa", "Scala", "Italia"), even when
  // some people bear it as a name.
  bool is_other(std::u32string_view word) const;
  bool empty() const noexcept { return words_.empty(); }
  std::size_t size() const noexcept { return words_.size(); }

 private:
  std::unordered_map<std::u32string, std::uint8_t> words_;
};

// True when `value` (a candidate of type `entity`) looks like a real name
// worth redacting rather than a title, heading, legal term or placeholder.
bool is_plausible_entity(std::string_view entity, std::u32string_view value);

// True when two words in capitals look like a surname followed by a name.
bool is_plausible_allcaps_name(std::u32string_view first, std::u32string_view second);

// `text` with every run of two or more capitals in title case ("ROSSI" ->
// "Rossi", "McDONALD" -> "McDonald"). The result has the length of `text`, and
// every offset means the same character in both.
std::u32string prepare_text_for_ner(std::u32string_view text);

// The module's own namespace keeps its internals and its availability check
// apart from those of other modules (OCR has an is_available too).
namespace ner {
namespace detail {

// The two calls of the language engine that the cache makes; tests put a fake
// engine here.
struct Engine {
  bool (*present)() noexcept = nlp::engine_present;
  std::function<nlp::LoadResult(const std::string&)> load = nlp::load_model;
};

// Loaded models by identifier, at most `capacity`, the least recently used
// dropped first. Shared by every thread: all members are safe to call at once.
// A model is loaded outside the lock; a second thread asking for a model that
// is being loaded waits for that load instead of starting another one. A
// failed load leaves nothing behind, so the next request tries again.
class ModelCache {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 4;

  ModelCache();
  explicit ModelCache(Engine engine, std::size_t capacity = DEFAULT_CAPACITY);
  ~ModelCache();
  ModelCache(const ModelCache&) = delete;
  ModelCache& operator=(const ModelCache&) = delete;

  // The model, from the cache or freshly loaded. Throws NerUnavailable when
  // the engine or the model is missing; other load failures pass unchanged.
  std::shared_ptr<const nlp::Model> get(const std::string& model);
  // Whether get() succeeds; only NerUnavailable becomes false.
  bool available(const std::string& model);
  // Stores `loaded` under `model` as the most recently used entry, replacing
  // any entry of that identifier; how tests and tools supply a model that no
  // file holds.
  void put(const std::string& model, std::shared_ptr<const nlp::Model> loaded);
  // Cached identifiers, most recently used first.
  std::vector<std::string> ids() const;

 private:
  struct Members;
  std::unique_ptr<Members> m_;
};

// The process-wide cache that production code uses.
ModelCache& shared_model_cache();

// The model for `model` from the process-wide cache.
std::shared_ptr<const nlp::Model> load(const std::string& model);

// Messages of NerUnavailable, installation hints included.
std::string engine_missing_message();
std::string model_missing_message(const std::string& model);

// Cuts text[start, end) at line feeds and at gaps between columns (a tab, or
// three blanks or more); pieces of white space only are dropped.
std::vector<Span> split_span(std::u32string_view text, std::size_t start, std::size_t end);

// Narrows text[start, end): surrounding punctuation once, then leading titles
// ("Sig.ra", "Dott.", "Notaio"...). start == end means nothing is left.
Span trim(std::u32string_view text, std::size_t start, std::size_t end);

// Character classes of the filters, as code-point ranges: Latin-1, Latin
// Extended-A and the Romanian letters with a comma below ("Ștefan",
// "Ionuț"), whose capitals and small letters alternate.
constexpr bool is_extended_capital(char32_t c) noexcept {
  if (c >= 0x218 && c <= 0x21B) return c % 2 == 0;
  if (c < 0x100 || c > 0x17F) return false;
  if (c == 0x130 || c == 0x178) return true;
  if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return false;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1;
  return c % 2 == 0;
}
constexpr bool is_letter(char32_t c) noexcept {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0xFF) ||
         (c >= 0x100 && c <= 0x17F) || (c >= 0x218 && c <= 0x21B);
}
constexpr bool is_capital(char32_t c) noexcept {
  return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDD) || is_extended_capital(c);
}
constexpr bool is_pair_vowel(char32_t c) noexcept {
  switch (c) {
    case U'A': case U'E': case U'I': case U'O': case U'U':
    case 0xC0: case 0xC8: case 0xC9: case 0xCC: case 0xD2: case 0xD9:
      return true;
    default:
      return false;
  }
}

}  // namespace detail

// True when the engine and `model` can be loaded; the model stays cached.
bool is_available(const std::string& model = DEFAULT_MODEL);

}  // namespace ner

// Persons (and on request places and organisations) found by the statistical
// recogniser. Holds only its construction values; detect() is const and safe
// to run on several threads at once.
class NerDetector : public Detector {
 public:
  static constexpr double DEFAULT_SCORE = 0.85;
  static constexpr std::size_t DEFAULT_MIN_LENGTH = 3;

  // An empty label map means DEFAULT_LABEL_MAP.
  explicit NerDetector(std::string model = DEFAULT_MODEL, LabelMap label_map = {},
                       double score = DEFAULT_SCORE,
                       std::size_t min_length = DEFAULT_MIN_LENGTH);
  // Takes its models from `cache` instead of the process-wide one; `cache`
  // must outlive the detector.
  NerDetector(ner::detail::ModelCache& cache, std::string model = DEFAULT_MODEL,
              LabelMap label_map = {}, double score = DEFAULT_SCORE,
              std::size_t min_length = DEFAULT_MIN_LENGTH);

  // Loads the model on first use; throws NerUnavailable when it is missing.
  std::vector<Finding> detect(std::u32string_view text) const override;

  const std::string& model() const noexcept { return model_; }
  const LabelMap& label_map() const noexcept { return label_map_; }
  double score() const noexcept { return score_; }
  std::size_t min_length() const noexcept { return min_length_; }

 private:
  ner::detail::ModelCache* cache_;
  std::string model_;
  LabelMap label_map_;
  double score_;
  std::size_t min_length_;
};

// Pairs of words written in capitals, as deeds write "ROSSI MARIO". A pair
// of common or place words ("PROCURA SPECIALE", "ZARA ITALIA") is no name
// unless one of its words is a name of the lexicon.
class AllCapsNameDetector : public Detector {
 public:
  // Null means NameLexicon::shared(); `lexicon` must outlive the detector.
  explicit AllCapsNameDetector(const NameLexicon* lexicon = nullptr) : lexicon_(lexicon) {}
  std::vector<Finding> detect(std::u32string_view text) const override;

 private:
  const NameLexicon* lexicon_;
};

// Persons confirmed by the lexicon or by a tax code: runs of capitalised
// words ("Pastore Remo", "Rita Lo Presti", "D'ANGELO VIRGILIO") that hold a
// given name and no common word, and any run whose consonants match a tax
// code written in the same text (surname then given name, in either order).
class NameRunDetector : public Detector {
 public:
  // Null means NameLexicon::shared(); `lexicon` must outlive the detector.
  explicit NameRunDetector(const NameLexicon* lexicon = nullptr) : lexicon_(lexicon) {}
  std::vector<Finding> detect(std::u32string_view text) const override;

 private:
  const NameLexicon* lexicon_;
};

namespace ner::detail {
// The three letters a tax code gives a surname, or a given name, of `name`
// (letters only, accents dropped, particles and blanks included).
std::string surname_code(std::u32string_view name);
std::string given_code(std::u32string_view name);
// Surname and given-name letters of every valid tax code in `text`, as one
// six-letter string each.
std::vector<std::string> tax_code_keys(std::u32string_view text);
// Whether the recogniser's person text[start, end) may be one: not a street
// ("Via Garibaldi") or a place or thing named after a person, not a company
// ("MAXIM SRL"), not only common or place words that no one bears as a name
// ("Millesimi"), and, as one word, only after a title ("avv. Volpe") unless
// it is a `part` of a name that a line break cuts.
bool reads_as_person(std::u32string_view text, std::size_t start, std::size_t end, const NameLexicon& lexicon,
                     bool part = false);
// A word that joins the parts of a surname ("Di", "De", "Lo", "Van").
bool is_name_particle(std::u32string_view word);
// A Roman numeral of two letters or more in capitals ("II", "XIV").
bool is_roman_numeral(std::u32string_view word);
// The token before `at` (the characters that are not white space before it,
// across blanks and one line break); empty at the start of the text.
Span token_before_span(std::u32string_view text, std::size_t at);
// A title or office written before names ("avv.", "Sig.ra", "Sottosegretario").
bool is_title_word(std::u32string_view word);
// An office among those titles ("Presidente", "Ministro", "Segretario").
bool is_office_word(std::u32string_view word);
// Whether the token before text[start] is such a title ("L'avv." included).
bool after_title(std::u32string_view text, std::size_t start);
// Whether the name text[start, end) names a place or a thing: after a street,
// a building, a shop or a product ("via Aldo Moro", "scuola Rodari",
// "Ristorante da Mario", "bicicletta Bianchi"), or a saint's town ("San
// Giovanni in Persiceto").
bool named_after_person(std::u32string_view text, std::size_t start, std::size_t end);
// The name text[start, end) with what ends it on the same line: an accent
// typed as an apostrophe ("Mule'") and a married or widowed woman's second
// surname ("Maria Rossi in Bianchi", "Anna Verdi ved. Neri").
Span name_extent(std::u32string_view text, std::size_t start, std::size_t end, const NameLexicon& lexicon);
}  // namespace ner::detail

// Appends the name detectors to `list` when `config.use_ner` is set: a
// NerDetector for `config.ner_model` (places and organisations too with
// `ner_include_places`), then an AllCapsNameDetector. Loads nothing.
void append_name_detectors(DetectorList& list, const Config& config);

}  // namespace velatro
