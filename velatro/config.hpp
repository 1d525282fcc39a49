// The options of a run and the names the callers choose from: redaction
// styles, entity types and their labels, the default name model and OCR
// language. Plain values only; every layer may include it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "velatro/rect.hpp"

namespace velatro {

// Identifiers of the committed models of the Italian language engine: the
// one trained on news and treebanks for non-commercial use, the default while
// it finds clearly more names on held-out real acts; and the one trained only
// from openly licensed data, which commercial users choose by its identifier.
inline constexpr const char* NEWS_MODEL = "it_velatro_news_md";
inline constexpr const char* OPEN_MODEL = "it_velatro_open_md";
inline constexpr const char* DEFAULT_MODEL = NEWS_MODEL;

// How messages and help texts name the engine behind name detection.
inline constexpr const char* NER_ENGINE_NAME = "il motore linguistico di Velatro";

inline constexpr const char* DEFAULT_LANG = "ita";  // Tesseract language code

// The redaction style: "blackbox" (the default), "label" or "pseudo". Any
// value other than "blackbox" marks like a label style.
using Mode = std::string;

inline constexpr std::string_view MODE_BLACKBOX = "blackbox";
inline constexpr std::string_view MODE_LABEL = "label";
inline constexpr std::string_view MODE_PSEUDO = "pseudo";

// Entity type to replacement label. Its keys are the entity types that the
// front ends offer. Immutable, shared by all threads.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> LABELS{{
    {"CODICE_FISCALE", "[CODICE FISCALE]"},
    {"PARTITA_IVA", "[PARTITA IVA]"},
    {"EMAIL", "[EMAIL]"},
    {"TELEFONO", "[TELEFONO]"},
    {"IBAN", "[IBAN]"},
    {"CARTA_PAGAMENTO", "[CARTA]"},
    {"TARGA", "[TARGA]"},
    {"IP", "[IP]"},
    {"DOCUMENTO_IDENTITA", "[DOCUMENTO]"},
    {"PERSONA", "[PERSONA]"},
    {"LUOGO", "[LUOGO]"},
    {"ORGANIZZAZIONE", "[ORGANIZZAZIONE]"},
    {"INDIRIZZO", "[INDIRIZZO]"},
    {"DATA_NASCITA", "[DATA DI NASCITA]"},
    {"MANUALE", "[OMISSIS]"},  // what the user marks by hand
}};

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
  // Values that are never removed, such as the notary's own name and office,
  // which are public: a found value that is one of them (white space
  // collapsed, without regard to case), or that lies within one of their
  // occurrences (whole words), is left out. The user's own terms still go.
  std::vector<std::u32string> keep;
  // Values (type, text) numbered, in this order, before the run numbers its
  // own: pseudonyms shared by the documents of a batch.
  std::vector<std::pair<std::string, std::u32string>> pseudonym_order;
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

}  // namespace velatro
