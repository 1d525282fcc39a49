#include "velatro/ocr.hpp"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>

#include "velatro/page_search.hpp"
#include "velatro/process.hpp"
#include "velatro/text.hpp"

// A build without OCR defines VELATRO_WITH_OCR=0; the engine is then never
// looked for and every OCR request fails with OcrUnavailable.
#ifndef VELATRO_WITH_OCR
#define VELATRO_WITH_OCR 1
#endif

namespace velatro {
namespace fs = std::filesystem;

namespace {

constexpr bool OCR_SUPPORT_PRESENT = VELATRO_WITH_OCR != 0;

// Probes are quick; recognising a dense page at high resolution on a busy
// machine can take minutes.
constexpr auto PROBE_TIMEOUT = std::chrono::seconds(60);
constexpr auto RECOGNITION_TIMEOUT = std::chrono::seconds(600);

// Tesseract parallelises inside one page with OpenMP; for single pages that
// costs far more than it gains (measured several times slower on two cores),
// and several recognitions may run at once on the server's workers.
const std::pair<std::string, std::string> ONE_OMP_THREAD{"OMP_THREAD_LIMIT", "1"};

const char* const SUPPORT_MISSING =
    "il supporto OCR non è installato. Installa una versione di Velatro compilata con il "
    "supporto OCR (Tesseract).";

const char* const ENGINE_MISSING =
    "Tesseract non è installato sul sistema.\n"
    "  Linux:   sudo apt install tesseract-ocr tesseract-ocr-ita\n"
    "  macOS:   brew install tesseract tesseract-lang\n"
    "  Windows: incluso nel pacchetto Velatro-Windows.zip, oppure installa Tesseract da UB Mannheim";

std::string language_missing(const std::string& lang) {
  return "Tesseract è installato ma manca la lingua '" + lang +
         "' (tessdata).\n"
         "  Nel pacchetto Windows deve esserci la cartella tesseract/tessdata/ita.traineddata.";
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at '\n', dropping a trailing '\r' from each line.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const auto end = s.find('\n');
    auto line = s.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return lines;
}

// Splits at tabs into at most `max_fields` fields; the last takes the rest.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t max_fields) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < max_fields) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  return fields;
}

// The located engine: none runs `tesseract` from PATH.
struct Engine {
  std::optional<fs::path> path;
};

ProgramResult run_engine(const Engine& engine, const std::vector<std::string>& args,
                         std::optional<std::string_view> input, std::chrono::seconds timeout) {
  ProgramRun run;
  run.input = input;
  run.env = {ONE_OMP_THREAD};
  run.timeout = timeout;
  if (engine.path) return run_program(*engine.path, false, args, run);
  return run_program("tesseract", true, args, run);
}

// The last non-empty line of the engine's diagnostics, kept short and made
// valid UTF-8, since it ends up in messages shown and sent as JSON.
std::string last_diagnostic(const std::string& err) {
  std::string_view last;
  for (auto line : split_lines(err))
    if (!trim_ascii(line).empty()) last = trim_ascii(line);
  const std::u32string decoded = text::from_utf8(last);
  return text::to_utf8(std::u32string_view(decoded).substr(0, 200));
}

std::string failure_detail(const ProgramResult& result) {
  std::string detail = result.term_signal != 0
                           ? "interrotto dal segnale " + std::to_string(result.term_signal)
                           : "stato di uscita " + std::to_string(result.exit_status);
  const auto diagnostic = last_diagnostic(result.err);
  if (!diagnostic.empty()) detail += ": " + diagnostic;
  return detail;
}

// The version probe. Throws ProgramError or TesseractError when the engine
// does not start, fails, or does not answer like Tesseract.
void query_version(const Engine& engine) {
  const auto result = run_engine(engine, {"--version"}, std::nullopt, PROBE_TIMEOUT);
  if (!result.succeeded())
    throw TesseractError("tesseract --version non è riuscito (" + failure_detail(result) + ")");
  // Old releases print the version on standard error.
  if (!detail::parse_version(result.out) && !detail::parse_version(result.err))
    throw TesseractError("tesseract --version ha dato una risposta inattesa");
}

// The language query. Every failure is a TesseractError.
std::vector<std::string> query_languages(const Engine& engine) {
  ProgramResult result;
  try {
    result = run_engine(engine, {"--list-langs"}, std::nullopt, PROBE_TIMEOUT);
  } catch (const ProgramError& e) {
    throw TesseractError(std::string("elenco delle lingue di Tesseract non disponibile: ") + e.what());
  }
  if (!result.succeeded())
    throw TesseractError("elenco delle lingue di Tesseract non disponibile (" + failure_detail(result) +
                         ")");
  return detail::parse_language_list(result.out);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

struct SetupState {
  std::mutex mutex;
  bool done = false;
  std::optional<fs::path> engine;
};

SetupState& setup_state() {
  static SetupState state;
  return state;
}

Engine engine() { return Engine{detail::setup_engine()}; }

int parse_int_field(std::string_view field, std::size_t row_number) {
  field = trim_ascii(field);
  int value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size() || field.empty())
    throw TesseractError("risultato di Tesseract non leggibile (riga " + std::to_string(row_number) + ")");
  return value;
}

}  // namespace

namespace detail {

double parse_conf(std::string_view value) {
  value = trim_ascii(value);
  double conf = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), conf);
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || std::isnan(conf))
    return -1.0;
  return conf;
}

std::vector<OcrRow> parse_tsv(std::string_view tsv) {
  const auto lines = split_lines(tsv);
  std::size_t first = 0;
  while (first < lines.size() && trim_ascii(lines[first]).empty()) ++first;
  if (first == lines.size()) return {};

  const auto header = split_fields(lines[first], std::string_view::npos);
  const auto column = [&](std::string_view name) {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (trim_ascii(header[i]) == name) return i;
    throw TesseractError("risultato di Tesseract non leggibile (manca la colonna '" + std::string(name) +
                         "')");
  };
  const std::size_t text_col = column("text"), conf_col = column("conf"),
                    block_col = column("block_num"), par_col = column("par_num"),
                    line_col = column("line_num"), left_col = column("left"), top_col = column("top"),
                    width_col = column("width"), height_col = column("height");

  std::vector<OcrRow> rows;
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    if (trim_ascii(lines[i]).empty()) continue;
    const auto fields = split_fields(lines[i], header.size());
    const auto field = [&](std::size_t col) {
      return col < fields.size() ? fields[col] : std::string_view{};
    };
    OcrRow row;
    row.text = std::string(field(text_col));
    row.conf = parse_conf(field(conf_col));
    row.block_num = parse_int_field(field(block_col), i + 1);
    row.par_num = parse_int_field(field(par_col), i + 1);
    row.line_num = parse_int_field(field(line_col), i + 1);
    row.left = parse_int_field(field(left_col), i + 1);
    row.top = parse_int_field(field(top_col), i + 1);
    row.width = parse_int_field(field(width_col), i + 1);
    row.height = parse_int_field(field(height_col), i + 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// A recognised word kept for the page text, with its box in pixels.
struct OcrWord {
  std::u32string text;
  double left, top, right, bottom;
};

// A run of words of one recognised line with no wide gap inside: a table
// cell's line, or the whole line of running text.
struct OcrPiece {
  std::size_t row;
  std::size_t first, last;  // words [first, last) of the row
  double left, right, top, bottom;
};

// A gap between two words of one line wider than this many times the
// line's tallest word separates two cells (a blank between words stays
// below one such height even in stretched justified lines).
constexpr double CELL_GAP = 2.0;

std::vector<OcrPiece> pieces_of(const std::vector<std::vector<OcrWord>>& rows) {
  std::vector<OcrPiece> pieces;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& words = rows[r];
    double height = 0;
    for (const OcrWord& w : words) height = std::max(height, w.bottom - w.top);
    std::size_t first = 0;
    for (std::size_t i = 1; i <= words.size(); ++i) {
      if (i < words.size() && words[i].left - words[i - 1].right <= CELL_GAP * height) continue;
      OcrPiece piece{r, first, i, words[first].left, words[i - 1].right, words[first].top, words[first].bottom};
      for (std::size_t k = first; k < i; ++k) {
        piece.left = std::min(piece.left, words[k].left);
        piece.right = std::max(piece.right, words[k].right);
        piece.top = std::min(piece.top, words[k].top);
        piece.bottom = std::max(piece.bottom, words[k].bottom);
      }
      pieces.push_back(piece);
      first = i;
    }
  }
  return pieces;
}

// For each piece, the piece that continues it as the next line of the same
// table cell, or SIZE_MAX: the nearest piece below, starting where the piece
// or one of its words starts, on a row with fewer cells left of it than the
// piece's row has left of that start (the other cells of the row ended on
// the line above; for a cell's third line, the row where the cell begins).
// Running text, whose lines have the same number of pieces left of their
// starts, is never continued this way.
std::vector<std::size_t> continuations(const std::vector<std::vector<OcrWord>>& rows,
                                       const std::vector<OcrPiece>& pieces) {
  std::vector<std::size_t> next(pieces.size(), SIZE_MAX);
  std::vector<bool> taken(pieces.size(), false);
  std::vector<std::size_t> head(pieces.size());  // the first piece of each one's cell
  for (std::size_t i = 0; i < pieces.size(); ++i) head[i] = i;
  std::vector<double> spacing(pieces.size(), 0);  // from the piece each one continues
  const auto left_of = [&](std::size_t row, double x, double tolerance) {
    std::size_t n = 0;
    for (const OcrPiece& p : pieces)
      if (p.row == row && p.right <= x + tolerance) ++n;
    return n;
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const OcrPiece& piece = pieces[i];
    const double height = piece.bottom - piece.top;
    if (height <= 0) continue;
    const double tolerance = 0.5 * height;
    std::size_t best = SIZE_MAX;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const OcrPiece& below = pieces[k];
      if (k == i || taken[k] || below.row == piece.row) continue;
      // The next line: its top under this piece's bottom by less than a line.
      if (below.top < piece.bottom - 0.25 * height || below.top > piece.bottom + 1.0 * height) continue;
      std::optional<double> anchor;
      for (std::size_t w = piece.first; w < piece.last && !anchor; ++w)
        if (std::fabs(rows[piece.row][w].left - below.left) <= tolerance) anchor = rows[piece.row][w].left;
      if (!anchor) continue;
      // A cell's third line and later ones keep the spacing of its first two.
      if (head[i] != i && std::fabs((below.top - piece.top) - spacing[i]) > 0.25 * spacing[i]) continue;
      if (left_of(below.row, below.left, tolerance) >= left_of(pieces[head[i]].row, *anchor, tolerance)) continue;
      if (best == SIZE_MAX || below.top < pieces[best].top) best = k;
    }
    if (best == SIZE_MAX) continue;
    next[i] = best;
    taken[best] = true;
    head[best] = head[i];
    spacing[best] = pieces[best].top - piece.top;
  }
  return next;
}

// A word that may be a tax code, an IBAN or a number read whole: eleven
// or more letters and digits, three digits at least. Tesseract is less sure
// of such words than of words of the language; dropped, they would stay
// readable in the output.
bool value_shaped(std::u32string_view word) {
  const auto ascii_alnum = [](char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  };
  return word.size() >= 11 && std::all_of(word.begin(), word.end(), ascii_alnum) &&
         std::count_if(word.begin(), word.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; }) >= 3;
}

}  // namespace

PageText page_text_from_rows(int number, const std::vector<OcrRow>& rows, double zoom,
                             double min_conf) {
  struct LineKey {
    int block, par, line;
    bool operator==(const LineKey&) const = default;
  };
  // The taken words by recognised line, in Tesseract's order.
  std::vector<std::vector<OcrWord>> lines;
  std::optional<LineKey> previous;
  for (const auto& row : rows) {
    std::u32string word = text::strip(text::from_utf8(row.text));
    if (word.empty() || (row.conf < min_conf && !(row.conf >= min_conf / 2 && value_shaped(word)))) continue;
    const LineKey key{row.block_num, row.par_num, row.line_num};
    if (!previous || !(*previous == key)) lines.emplace_back();
    previous = key;
    lines.back().push_back({std::move(word), double(row.left), double(row.top),
                            static_cast<double>(row.left) + row.width, static_cast<double>(row.top) + row.height});
  }

  std::u32string text;
  std::vector<std::optional<Rect>> rects;
  const auto put = [&](const OcrWord& w, char32_t separator) {
    // Tesseract often parts an e-mail address at its "@" ("mario.rossi
    // @example.com", "studio @ pec.it"): the words of one line that meet
    // there are one.
    const bool at_sign = separator == U' ' && !text.empty() && (text.back() == U'@' || w.text.front() == U'@');
    if (!text.empty() && !at_sign) {
      text.push_back(separator);
      rects.emplace_back(std::nullopt);
    }
    const Rect box{w.left / zoom - WORD_MARGIN_PT, w.top / zoom - WORD_MARGIN_PT, w.right / zoom + WORD_MARGIN_PT,
                   w.bottom / zoom + WORD_MARGIN_PT};
    text += w.text;
    rects.insert(rects.end(), w.text.size(), box);
  };

  // A table cell whose text wraps is read on from its next line, before the
  // other cells of its row: each cell's line then stands on a line of its own.
  const std::vector<OcrPiece> pieces = pieces_of(lines);
  const std::vector<std::size_t> next = continuations(lines, pieces);
  if (std::all_of(next.begin(), next.end(), [](std::size_t k) { return k == SIZE_MAX; })) {
    for (const auto& line : lines)
      for (std::size_t w = 0; w < line.size(); ++w) put(line[w], w == 0 ? U'\n' : U' ');
  } else {
    std::vector<bool> taken(pieces.size(), false);
    for (std::size_t k : next)
      if (k != SIZE_MAX) taken[k] = true;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (taken[i]) continue;
      for (std::size_t k = i; k != SIZE_MAX; k = next[k])
        for (std::size_t w = pieces[k].first; w < pieces[k].last; ++w)
          put(lines[pieces[k].row][w], w == pieces[k].first ? U'\n' : U' ');
    }
  }
  return PageText(number, std::move(text), std::move(rects));
}

std::optional<std::string> parse_version(std::string_view output) {
  // "tesseract 5.3.0", "tesseract v5.3.0.20221214" (Windows builds), possibly
  // after blank lines; the version is the second word of the first line.
  for (auto line : split_lines(output)) {
    line = trim_ascii(line);
    if (line.empty()) continue;
    const auto space = line.find_first_of(" \t");
    if (space == std::string_view::npos) return std::nullopt;
    auto word = trim_ascii(line.substr(space));
    word = word.substr(0, word.find_first_of(" \t"));
    const auto digit = word.find_first_of("0123456789");
    if (digit == std::string_view::npos) return std::nullopt;
    // Only a short prefix such as "v" may stand before the number.
    if (digit > 1) return std::nullopt;
    return std::string(word.substr(digit));
  }
  return std::nullopt;
}

std::vector<std::string> recognition_args(const std::string& lang) {
  std::vector<std::string> args{"stdin", "stdout"};
  if (!lang.empty()) args.insert(args.end(), {"-l", lang});
  args.emplace_back("tsv");
  return args;
}

std::vector<std::string> parse_language_list(std::string_view output) {
  std::vector<std::string> languages;
  for (auto line : split_lines(output)) {
    line = trim_ascii(line);
    if (line.empty() || line.starts_with("List of available languages")) continue;
    languages.emplace_back(line);
  }
  return languages;
}

// There is no packaged build that unpacks itself into a folder of its own,
// so the roots are the folder of the running executable and, in place of the
// folder above the library's sources, the parent of that folder: for an
// installation <prefix>/bin/velatro that is <prefix>, and for a development
// build <source>/build/velatro it is the source tree.
std::vector<fs::path> root_folders() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  const fs::path folder = exe.parent_path();
  std::vector<fs::path> roots{folder};
  if (folder.has_parent_path() && folder.parent_path() != folder) roots.push_back(folder.parent_path());
  return roots;
}

std::optional<fs::path> configure_tesseract(const std::vector<fs::path>& roots) {
  std::vector<fs::path> candidates;
  const char* velatro_tesseract = ::getenv("VELATRO_TESSERACT");
  const char* tesseract_cmd = ::getenv("TESSERACT_CMD");
  if (velatro_tesseract && *velatro_tesseract)
    candidates.emplace_back(velatro_tesseract);
  else if (tesseract_cmd && *tesseract_cmd)
    candidates.emplace_back(tesseract_cmd);
  for (const auto& root : roots)
    for (const char* relative : {"tesseract/tesseract.exe", "tesseract/tesseract", "Tesseract-OCR/tesseract.exe"})
      candidates.push_back(root / relative);

  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    fs::path found = fs::absolute(candidate, ec);
    if (ec) found = candidate;
    const fs::path tessdata = found.parent_path() / "tessdata";
    if (fs::is_directory(tessdata, ec) && ::getenv("TESSDATA_PREFIX") == nullptr)
      ::setenv("TESSDATA_PREFIX", tessdata.c_str(), 0);
    return found;
  }
  return std::nullopt;
}

std::optional<fs::path> setup_engine() {
  auto& state = setup_state();
  std::lock_guard lock(state.mutex);
  if (!state.done) {
    if (!OCR_SUPPORT_PRESENT) throw OcrUnavailable(SUPPORT_MISSING);
    state.engine = configure_tesseract(root_folders());
    state.done = true;
  }
  return state.engine;
}

void reset_setup_for_testing() {
  auto& state = setup_state();
  std::lock_guard lock(state.mutex);
  state.done = false;
  state.engine.reset();
}

}  // namespace detail

bool is_available(const std::string& lang) {
  try {
    const auto located = engine();
    query_version(located);
    const auto languages = query_languages(located);
    return languages.empty() || contains(languages, lang);
  } catch (...) {
    return false;
  }
}

void ensure_available(const std::string& lang) {
  const auto located = engine();
  try {
    query_version(located);
  } catch (const std::exception&) {
    throw OcrUnavailable(ENGINE_MISSING);
  }
  if (lang.empty()) return;
  const auto languages = query_languages(located);
  if (!languages.empty() && !contains(languages, lang)) throw OcrUnavailable(language_missing(lang));
}

namespace {

// One class for the characters OCR takes for one another (those the
// detectors put right in tax codes, IBANs and cards), either case; any other
// character in its simple upper case.
char32_t ocr_class(char32_t c) {
  switch (c) {
    case U'O': case U'o': case U'D': case U'd': case U'Q': case U'q': case U'0': return U'0';
    case U'I': case U'i': case U'L': case U'l': case U'|': case U'1': return U'1';
    case U'S': case U's': case U'5': return U'5';
    case U'B': case U'b': case U'8': return U'8';
    case U'Z': case U'z': case U'2': return U'2';
    case U'A': case U'a': case U'4': return U'4';
    case U'G': case U'g': case U'6': return U'6';
    default: return char32_t(u_toupper(UChar32(c)));
  }
}

// The edit distances (characters more, fewer or changed) between `meant`
// and the stretches of `read` that start at `from` and hold from m - limit to
// m + limit characters, m being meant's length, by stretch length less
// m - limit; each capped at limit + 1, as is a stretch beyond `read`.
std::vector<int> distances_from(std::u32string_view meant, std::u32string_view read, std::size_t from, int limit) {
  const int m = int(meant.size()), band = 2 * limit + 1, cap = limit + 1;
  const int n = int(std::min(read.size() - from, meant.size() + std::size_t(limit)));
  // Row i holds the distances of meant's first i characters to read's first
  // j = i + d - limit characters from `from`, for d in the band.
  std::vector<int> prev(band, cap), cur(band, cap);
  for (int d = limit; d < band; ++d) prev[d] = d - limit <= n ? d - limit : cap;
  for (int i = 1; i <= m; ++i) {
    int best = cap;
    for (int d = 0; d < band; ++d) {
      const int j = i + d - limit;
      int v = cap;
      if (j == 0) {
        v = i;
      } else if (j > 0 && j <= n) {
        v = prev[d] + (meant[i - 1] != read[from + j - 1] ? 1 : 0);
        if (d + 1 < band) v = std::min(v, prev[d + 1] + 1);
        if (d >= 1) v = std::min(v, cur[d - 1] + 1);
      }
      cur[d] = std::min(v, cap);
      best = std::min(best, cur[d]);
    }
    if (best >= cap) return std::vector<int>(band, cap);
    std::swap(prev, cur);
  }
  return prev;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> ocr_variant_spans(std::u32string_view text,
                                                                   std::u32string_view value) {
  std::u32string meant;
  for (char32_t c : value)
    if (!text::is_space(c)) meant.push_back(ocr_class(c));
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (meant.size() < 3) return spans;
  const std::u32string_view stripped = [&] {
    std::u32string_view v = value;
    while (!v.empty() && text::is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && text::is_space(v.back())) v.remove_suffix(1);
    return v;
  }();
  const bool bounded_before = detail::is_word_char(stripped.front());
  const bool bounded_after = detail::is_word_char(stripped.back());
  const int limit = meant.size() >= VARIANT_TWO_EDITS_CHARS ? 2 : meant.size() >= VARIANT_MIN_CHARS ? 1 : 0;

  std::u32string read;       // the text's characters other than white space, in their classes
  std::vector<std::size_t> at;  // where each of them stands in the text
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text::is_space(text[i])) continue;
    read.push_back(ocr_class(text[i]));
    at.push_back(i);
  }
  const auto edge_before = [&](std::size_t k) {
    return !bounded_before || at[k] == 0 || !detail::is_word_char(text[at[k] - 1]);
  };
  const auto edge_after = [&](std::size_t k) {  // k: the last character taken
    return !bounded_after || at[k] + 1 == text.size() || !detail::is_word_char(text[at[k] + 1]);
  };
  const std::size_t m = meant.size();
  // The nearest occurrence starting at k, as (distance, length); of those as
  // near, the one of the value's length, then one more, one fewer, two more,
  // two fewer. Distance limit + 1 when there is none.
  const auto nearest = [&](std::size_t k) {
    std::pair<int, std::size_t> found{limit + 1, 0};
    if (!edge_before(k)) return found;
    const std::vector<int> distance = distances_from(meant, read, k, limit);
    for (int step = 0; step <= 2 * limit; ++step) {
      const int offset = step % 2 == 1 ? (step + 1) / 2 : -(step / 2);
      const std::size_t length = m + offset;
      if (length == 0 || k + length > read.size() || distance[offset + limit] >= found.first) continue;
      const std::size_t last = k + length - 1;
      if (!edge_after(last)) continue;
      found = {distance[offset + limit], length};
    }
    return found;
  };
  for (std::size_t k = 0; k < read.size();) {
    const auto [distance, length] = nearest(k);
    // A word before the value is no part of it: an occurrence starting at a
    // later word, as near or nearer, is the one.
    bool later = false;
    for (std::size_t next = k + 1; distance <= limit && next <= k + std::size_t(limit) && next < read.size(); ++next)
      if (at[next] != at[next - 1] + 1 && nearest(next).first <= distance) later = true;
    if (distance <= limit && !later) {
      spans.emplace_back(at[k], at[k + length - 1] + 1);
      k += length;
    } else {
      ++k;
    }
  }
  return spans;
}

bool page_is_scanned(const mupdf::Page& page) {
  return !page_has_content_text(page) && !mupdf::page_images(page).empty();
}

bool page_is_scanned(const LoadedPage& page) {
  return !page.has_content_text() && !mupdf::page_images(page.page()).empty();
}

std::vector<TextImage> text_images(const mupdf::Page& page) {
  const Rect bounds = mupdf::page_bounds(page);
  // Images that overlap or touch are one picture: a scan written in strips
  // or tiles, a photograph with a frame.
  struct Group {
    Rect area;
    double px_per_pt_x = 0, px_per_pt_y = 0;  // the finest of its images
    bool bilevel = true;
  };
  std::vector<Group> groups;
  const auto touch = [](const Rect& a, const Rect& b) {
    return a.x0 <= b.x1 + TOUCHING_PT && b.x0 <= a.x1 + TOUCHING_PT && a.y0 <= b.y1 + TOUCHING_PT &&
           b.y0 <= a.y1 + TOUCHING_PT;
  };
  for (const mupdf::PageImage& image : mupdf::page_images(page)) {
    const Rect area = intersect_rect(image.bbox, bounds);
    if (area.empty() || image.bbox.width() <= 0 || image.bbox.height() <= 0) continue;
    Group group{area, image.width / image.bbox.width(), image.height / image.bbox.height(), image.bilevel};
    for (bool merged = true; merged;) {
      merged = false;
      for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (!touch(it->area, group.area)) continue;
        group.area = union_rect(group.area, it->area);
        group.px_per_pt_x = std::max(group.px_per_pt_x, it->px_per_pt_x);
        group.px_per_pt_y = std::max(group.px_per_pt_y, it->px_per_pt_y);
        group.bilevel = group.bilevel && it->bilevel;
        groups.erase(it);
        merged = true;
        break;
      }
    }
    groups.push_back(group);
  }
  std::vector<TextImage> out;
  for (const Group& g : groups) {
    if (g.area.width() < MIN_TEXT_IMAGE_PT_WIDE || g.area.height() < MIN_TEXT_IMAGE_PT_HIGH) continue;
    if (g.area.width() * g.px_per_pt_x < MIN_TEXT_IMAGE_PIXELS_WIDE ||
        g.area.height() * g.px_per_pt_y < MIN_TEXT_IMAGE_PIXELS_HIGH)
      continue;
    out.push_back({g.area, g.bilevel});
  }
  return out;
}

namespace {

// The resolution at which `area` is recognised: a bilevel scan is drawn at
// BILEVEL_OVERSAMPLING times the resolution asked for, where MuPDF smooths
// its pixels: Tesseract reads the grey edges better than the staircase of
// the 1-bit pixels at the scan's own resolution.
double recognition_zoom(int dpi, bool bilevel) {
  return dpi / 72.0 * (bilevel ? detail::BILEVEL_OVERSAMPLING : 1.0);
}

// The words recognised in `area` of the page, with boxes in page space.
PageText recognise_area(const mupdf::Page& page, int number, const Rect& area, bool bilevel, const std::string& lang,
                        int dpi, double min_conf) {
  const auto located = engine();
  ensure_available(lang);

  if (dpi < 1) throw std::invalid_argument("risoluzione OCR non valida: " + std::to_string(dpi) + " dpi");
  const auto fits = [&](double z) {
    return std::ceil(area.width() * z) <= detail::MAX_IMAGE_SIDE && std::ceil(area.height() * z) <= detail::MAX_IMAGE_SIDE;
  };
  const double zoom = fits(recognition_zoom(dpi, bilevel)) ? recognition_zoom(dpi, bilevel) : dpi / 72.0;

  // Refuse before rendering: a page that Tesseract would reject anyway must
  // not first cost gigabytes of pixels.
  const double width_px = std::ceil(area.width() * zoom), height_px = std::ceil(area.height() * zoom);
  if (width_px > detail::MAX_IMAGE_SIDE || height_px > detail::MAX_IMAGE_SIDE)
    throw TesseractError("pagina " + std::to_string(number + 1) + " troppo grande per l'OCR a " +
                         std::to_string(dpi) + " dpi: Tesseract accetta al massimo " +
                         std::to_string(detail::MAX_IMAGE_SIDE) + " pixel per lato");

  // The image goes to Tesseract through a pipe: the rendered page, which may
  // show personal data, never lands on disk.
  std::vector<unsigned char> png;
  Rect origin;
  {
    const auto pixmap = mupdf::render_page_area(page, zoom, area, &origin);
    png = mupdf::png_from_pixmap(pixmap);
  }
  const std::string_view image(reinterpret_cast<const char*>(png.data()), png.size());

  ProgramResult result;
  try {
    result = run_engine(located, detail::recognition_args(lang), image, RECOGNITION_TIMEOUT);
  } catch (const ProgramError& e) {
    throw TesseractError(std::string("riconoscimento OCR non riuscito: ") + e.what());
  }
  if (!result.succeeded())
    throw TesseractError("riconoscimento OCR della pagina " + std::to_string(number + 1) +
                         " non riuscito (" + failure_detail(result) + ")");
  std::vector<detail::OcrRow> rows = detail::parse_tsv(result.out);
  // Pixel (0, 0) of the image is the origin of the area on the page's pixel grid.
  const int dx = int(std::lround(origin.x0 * zoom)), dy = int(std::lround(origin.y0 * zoom));
  for (detail::OcrRow& row : rows) {
    row.left += dx;
    row.top += dy;
  }
  return detail::page_text_from_rows(number, rows, zoom, min_conf);
}

bool all_bilevel(const mupdf::Page& page) {
  const auto images = mupdf::page_images(page);
  return !images.empty() &&
         std::all_of(images.begin(), images.end(), [](const mupdf::PageImage& i) { return i.bilevel; });
}

}  // namespace

PageText extract_page_ocr(const mupdf::Page& page, const std::string& lang, int dpi, double min_conf) {
  return recognise_area(page, page.get()->number, mupdf::page_bounds(page), all_bilevel(page), lang, dpi, min_conf);
}

PageText extract_page_ocr(const LoadedPage& page, const std::string& lang, int dpi, double min_conf) {
  return recognise_area(page.page(), page.number(), mupdf::page_bounds(page.page()), all_bilevel(page.page()), lang,
                        dpi, min_conf);
}

PageText extract_images_ocr(const mupdf::Page& page, int number, const std::vector<TextImage>& images,
                            const std::string& lang, int dpi, double min_conf) {
  std::u32string text;
  std::vector<std::optional<Rect>> rects;
  for (const TextImage& image : images) {
    const PageText read = recognise_area(page, number, image.area, image.bilevel, lang, dpi, min_conf);
    if (read.text().empty()) continue;
    if (!text.empty()) {
      text.push_back(U'\n');
      rects.emplace_back(std::nullopt);
    }
    text += read.text();
    rects.insert(rects.end(), read.rects().begin(), read.rects().end());
  }
  return PageText(number, std::move(text), std::move(rects));
}

}  // namespace velatro
