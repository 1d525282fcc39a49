#include "velatro/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velatro/detectors.hpp"
#include "velatro/geometry.hpp"
#include "velatro/ner.hpp"
#include "velatro/ocr.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/pseudonyms.hpp"
#include "velatro/redact.hpp"
#include "velatro/text.hpp"

namespace velatro {

namespace fs = std::filesystem;

namespace {

// One page of the analysis pass, kept for the redaction pass: its text (none
// for a page without text) and the findings that survived every filter. The
// page itself is loaded again by the redaction pass, so that only one page and
// its structured text are held at a time: with every page kept open, MuPDF
// grows slower at each change of the document, and memory grows with the
// number of pages.
struct PageEntry {
  int index = 0;  // zero-based
  std::optional<PageText> text;
  std::vector<Finding> findings;
};

// The start of a page in either pass: the cancellation point, then the
// progress report.
void begin_page(const Config& config, Pass pass, int index, int pages) {
  detail::raise_if_cancelled(config);
  if (config.progress) config.progress(pass, index + 1, pages);
}

// Keeps the findings of a page that the caller asked for: of a requested type
// and not excluded by (page number, start, end).
std::vector<Finding> kept_findings(std::vector<Finding> findings, int page_number, const Config& config) {
  std::vector<Finding> kept;
  kept.reserve(findings.size());
  for (Finding& f : findings) {
    if (config.entities && !config.entities->contains(f.entity())) continue;
    if (config.exclude.contains({page_number, f.start(), f.end()})) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

// Exact code-point substring tests against one text, for many needles: the
// positions of the text bucketed by their first two code points, so that a
// needle is compared only where its own first two code points may stand.
// Borrows the text, which must outlive the index.
class TextIndex {
 public:
  explicit TextIndex(std::u32string_view text) : text_(text) {
    if (text_.size() < 2 || text_.size() > UINT32_MAX) return;
    const std::size_t n = text_.size() - 1;
    mask_ = std::min(std::bit_ceil(n), MAX_BUCKETS) - 1;
    starts_.assign(mask_ + 2, 0);
    for (std::size_t i = 0; i < n; ++i) ++starts_[bucket(text_[i], text_[i + 1]) + 1];
    for (std::size_t b = 0; b <= mask_; ++b) starts_[b + 1] += starts_[b];
    positions_.resize(n);
    std::vector<std::uint32_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) positions_[next[bucket(text_[i], text_[i + 1])]++] = std::uint32_t(i);
  }

  bool contains(std::u32string_view needle) const {
    if (needle.size() < 2 || starts_.empty()) return text_.find(needle) != std::u32string_view::npos;
    const std::size_t b = bucket(needle[0], needle[1]);
    for (std::uint32_t k = starts_[b]; k < starts_[b + 1]; ++k)
      if (text_.substr(positions_[k], needle.size()) == needle) return true;
    return false;
  }

 private:
  static constexpr std::size_t MAX_BUCKETS = std::size_t(1) << 16;
  std::size_t bucket(char32_t a, char32_t b) const noexcept {
    return (std::size_t(a) * 0x9E3779B1u + std::size_t(b)) & mask_;
  }

  std::u32string_view text_;
  std::size_t mask_ = 0;                  // bucket count minus one (a power of two minus one)
  std::vector<std::uint32_t> starts_;     // first position of each bucket, then the end
  std::vector<std::uint32_t> positions_;  // positions of the text, grouped by bucket
};

// Every distinct found value of the document, with the type of its first
// finding, in the order of first appearance.
struct Needles {
  std::vector<std::u32string> texts;  // white space collapsed, never empty
  std::vector<std::string> types;
};

Needles needles_of(const std::vector<PageEntry>& entries) {
  Needles needles;
  std::unordered_set<std::u32string> seen;
  for (const PageEntry& entry : entries) {
    for (const Finding& f : entry.findings) {
      std::u32string needle = text::collapse_ws(f.text());
      if (needle.empty() || !seen.insert(needle).second) continue;
      needles.texts.push_back(std::move(needle));
      needles.types.push_back(f.entity());
    }
  }
  return needles;
}

// MuPDF's page search for every needle. A search that fails counts as no hits
// for that needle on this page.
std::vector<std::vector<Rect>> search_needles(const LoadedPage& page, const std::vector<std::u32string>& needles) {
  try {
    return search_page(page, needles);
  } catch (const PdfError&) {
    // Find which needle failed: the others keep their hits.
  }
  std::vector<std::vector<Rect>> hits;
  hits.reserve(needles.size());
  for (const std::u32string& needle : needles) {
    try {
      hits.push_back(search_page(page, needle));
    } catch (const PdfError&) {
      hits.emplace_back();
    }
  }
  return hits;
}

// The marks made on one page so far. Every mark costs MuPDF a test against
// every glyph of the page when the marks are applied, so a mark that would
// change nothing is left out: one that shows no text and lies within a mark
// already made (its area is removed and filled anyway), and one equal to a
// mark already made, label included.
class PageMarks {
 public:
  PageMarks(const mupdf::Page& page, std::string_view mode) : page_(page), mode_(mode) {}

  // Marks one group of rectangles: the label on the first, none on the others.
  void mark_group(const std::vector<Rect>& rects, const std::string& label) {
    for (std::size_t i = 0; i < rects.size(); ++i) add(rects[i], i == 0 ? std::string_view(label) : std::string_view());
    any_ = any_ || !rects.empty();
  }

  bool any() const noexcept { return any_; }

 private:
  void add(const Rect& rect, std::string_view label) {
    const bool shows_text = mode_ != MODE_BLACKBOX && !label.empty();
    for (const auto& [made, made_label] : made_) {
      if (made == rect && (!shows_text || made_label == label)) return;
      if (!shows_text && within(rect, made)) return;
    }
    mark(page_, rect, mode_, label);
    made_.emplace_back(rect, shows_text ? std::string(label) : std::string());
  }

  static bool within(const Rect& inner, const Rect& outer) {
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
  }

  const mupdf::Page& page_;
  std::string_view mode_;
  std::vector<std::pair<Rect, std::string>> made_;
  bool any_ = false;
};

// The redaction pass: marks every kept finding and every hit of every needle,
// page by page, and applies the marks of each page that received any.
void redact_pages(const mupdf::Document& doc, const std::vector<PageEntry>& entries, const Config& config,
                  PseudonymMap& pseudonyms) {
  const Needles needles = needles_of(entries);
  const bool pseudo = config.mode == MODE_PSEUDO;
  const auto label = [&](const std::string& entity, std::u32string_view value) {
    return pseudo ? pseudonyms.label_for(entity, value) : label_for(entity);
  };
  const int pages = int(entries.size());

  for (const PageEntry& entry : entries) {
    begin_page(config, Pass::redaction, entry.index, pages);
    const LoadedPage page(doc, entry.index);
    PageMarks marks(page.page(), config.mode);

    if (entry.text) {
      for (const Finding& f : entry.findings)
        marks.mark_group(rects_for_finding(page, *entry.text, f), label(f.entity(), f.text()));
    }
    const std::vector<std::vector<Rect>> hits = search_needles(page, needles.texts);
    const PageText* page_text = entry.text ? &*entry.text : nullptr;
    const std::optional<TextIndex> in_page_text =
        page_text ? std::optional<TextIndex>(page_text->text()) : std::nullopt;
    for (std::size_t n = 0; n < needles.texts.size(); ++n) {
      const std::string needle_label = label(needles.types[n], needles.texts[n]);
      marks.mark_group(hits[n], needle_label);
      // A needle is white-space collapsed already: its one variant either
      // occurs in the page text or gives no rectangles.
      if (page_text && in_page_text->contains(needles.texts[n]))
        marks.mark_group(rects_for_needle_in_pagetext(page_text, needles.texts[n]), needle_label);
    }
    if (marks.any()) apply(page.page());
    // Comment text, authors, link targets and field values need not be drawn
    // on the page: no mark reaches them.
    remove_annotations_holding(page.page(), needles.texts);
  }
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("lettura del file di uscita non riuscita", path,
                               std::make_error_code(std::errc::io_error));
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// MuPDF removes what stands at the output path before writing, and an empty
// folder goes with it: only a regular file is ever replaced. A device, a
// pipe or a socket there (/dev/null, say) would be deleted and replaced by a
// plain file, and the check could not read the output back from it.
void refuse_non_file(const fs::path& output) {
  const fs::file_status status = fs::status(output);
  if (fs::is_directory(status))
    throw fs::filesystem_error("il percorso di uscita è una cartella", output,
                               std::make_error_code(std::errc::is_a_directory));
  if (fs::exists(status) && !fs::is_regular_file(status))
    throw fs::filesystem_error("il percorso di uscita non è un file normale", output,
                               std::make_error_code(std::errc::invalid_argument));
}

// A name in the folder of `output`, not in use, for the file being written.
fs::path partial_path(const fs::path& output) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (;;) {
    const std::string name = "." + output.filename().string() + ".velatro-" + std::to_string(random()) + "-" +
                             std::to_string(counter++);
    fs::path candidate = output.parent_path() / name;
    if (!fs::exists(fs::symlink_status(candidate))) return candidate;
  }
}

[[noreturn]] void raise_write_error(const fs::path& output, int error) {
  throw fs::filesystem_error("scrittura del file di uscita non riuscita", output,
                             std::error_code(error, std::generic_category()));
}

void write_new_file(const fs::path& path, const fs::path& output, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (!file) raise_write_error(output, errno);
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (written != bytes.size()) raise_write_error(output, write_error);
  if (!closed) raise_write_error(output, errno);
}

// Writes the document beside `output` and then puts the file in its place: a
// write that fails half way (disk full) leaves neither a truncated PDF nor a
// missing one where a file stood before. The document is serialised first,
// so that MuPDF's errors are about the document and the file's errors come
// with the system's own error code.
void save_in_place_of(const mupdf::Document& doc, const fs::path& output) {
  const Bytes bytes = save_to_bytes(doc);
  const fs::path partial = partial_path(output);
  try {
    write_new_file(partial, output, bytes);
    fs::rename(partial, output);
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
}

// What the content of one page (its content streams and the forms its
// resources hold) may decode to. A few kilobytes of stacked compression can
// stand for gigabytes: reading them would hold the run for minutes.
constexpr std::size_t MAX_PAGE_CONTENT_BYTES = std::size_t(256) << 20;

// Filters made for images only: a content stream compressed with one of
// them is no content at all, and one of a few kilobytes can decode to a
// bitmap of gigabytes before the first byte is read.
bool has_image_filter(fz_context* ctx, pdf_obj* stream) {
  return mupdf::guarded(ctx, [&] {
    pdf_obj* filter = pdf_dict_get(ctx, stream, PDF_NAME(Filter));
    const int n = pdf_is_array(ctx, filter) ? pdf_array_len(ctx, filter) : 1;
    for (int i = 0; i < n; ++i) {
      pdf_obj* name = pdf_is_array(ctx, filter) ? pdf_array_get(ctx, filter, i) : filter;
      if (pdf_name_eq(ctx, name, PDF_NAME(JBIG2Decode)) || pdf_name_eq(ctx, name, PDF_NAME(DCTDecode)) ||
          pdf_name_eq(ctx, name, PDF_NAME(DCT)) || pdf_name_eq(ctx, name, PDF_NAME(JPXDecode)) ||
          pdf_name_eq(ctx, name, PDF_NAME(CCITTFaxDecode)) || pdf_name_eq(ctx, name, PDF_NAME(CCF)))
        return 1;
    }
    return 0;
  }) != 0;
}

// The decoded size of a stream, read up to `cap` bytes and one more. A
// stream that cannot be decoded counts what was read before the error.
std::size_t decoded_size(fz_context* ctx, pdf_obj* stream, std::size_t cap) {
  std::size_t total = 0;
  std::size_t* counted = &total;
  try {
    mupdf::guarded(ctx, [&] {
      fz_stream* stm = nullptr;
      fz_var(stm);
      fz_try(ctx) {
        stm = pdf_open_stream(ctx, stream);
        unsigned char chunk[16384];
        for (std::size_t n; *counted <= cap && (n = fz_read(ctx, stm, chunk, sizeof chunk)) > 0;) *counted += n;
      }
      fz_always(ctx) { fz_drop_stream(ctx, stm); }
      fz_catch(ctx) { fz_rethrow(ctx); }
    });
  } catch (const PdfError&) {
    // A damaged stream: MuPDF reads what it can of it later on.
  }
  return total;
}

// How many forms one page may run, nested ones included. A chain of forms
// each drawing the next twice runs 2^depth of them: thirty levels hold a
// viewer for hours.
constexpr long long MAX_FORM_RUNS = 100000;
// Forms nested deeper than this are not counted further: the page is
// refused.
constexpr int MAX_FORM_DEPTH = 64;

[[noreturn]] void refuse_page(int index, const std::string& why) {
  throw PdfError("il contenuto della pagina " + std::to_string(index + 1) + " supera i limiti di elaborazione (" + why +
                     "): il file sembra costruito per esaurire le risorse e non viene elaborato",
                 FZ_ERROR_GENERIC);
}

// The names that a content stream draws with "Do", once per use (a rough
// scan: a name followed by Do; text in strings may add a few, never hide
// one).
std::vector<std::string> drawn_names(fz_context* ctx, pdf_obj* stream) {
  std::string bytes;
  std::string* out = &bytes;
  try {
    mupdf::guarded(ctx, [&] {
      fz_stream* stm = nullptr;
      fz_var(stm);
      fz_try(ctx) {
        stm = pdf_open_stream(ctx, stream);
        unsigned char chunk[16384];
        for (std::size_t n; out->size() <= MAX_PAGE_CONTENT_BYTES && (n = fz_read(ctx, stm, chunk, sizeof chunk)) > 0;)
          out->append(reinterpret_cast<const char*>(chunk), n);
      }
      fz_always(ctx) { fz_drop_stream(ctx, stm); }
      fz_catch(ctx) { fz_rethrow(ctx); }
    });
  } catch (const PdfError&) {
    // What was read before the error is what MuPDF runs too.
  }
  const auto delimiter = [](char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0' || c == '/' || c == '[' ||
           c == ']' || c == '<' || c == '>' || c == '(' || c == ')' || c == '{' || c == '}' || c == '%';
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '/') continue;
    std::size_t end = i + 1;
    while (end < bytes.size() && !delimiter(bytes[end])) ++end;
    std::size_t op = end;
    while (op < bytes.size() && delimiter(bytes[op]) && bytes[op] != '/') ++op;
    if (bytes.compare(op, 2, "Do") == 0 && (op + 2 == bytes.size() || delimiter(bytes[op + 2])))
      names.push_back(bytes.substr(i + 1, end - i - 1));
    i = end - 1;
  }
  return names;
}

// How many forms running `stream` (drawn with `resources`) runs, itself
// excluded, saturated at MAX_FORM_RUNS + 1. `runs` remembers forms already
// counted, by object number; a form met again on its own way down (a
// cycle, which MuPDF refuses to run) counts nothing.
long long form_runs(fz_context* ctx, pdf_obj* stream, pdf_obj* resources, int depth, int page_index,
                    std::unordered_map<int, long long>& runs) {
  if (depth > MAX_FORM_DEPTH) refuse_page(page_index, "moduli annidati oltre " + std::to_string(MAX_FORM_DEPTH) + " livelli");
  long long total = 0;
  for (const std::string& name : drawn_names(ctx, stream)) {
    pdf_obj* form = nullptr;
    int num = 0;
    pdf_obj* inner = nullptr;
    try {
      mupdf::guarded(ctx, [&] {
        pdf_obj* x = pdf_dict_gets(ctx, pdf_dict_get(ctx, resources, PDF_NAME(XObject)), name.c_str());
        if (pdf_is_stream(ctx, x) && pdf_name_eq(ctx, pdf_dict_get(ctx, x, PDF_NAME(Subtype)), PDF_NAME(Form))) {
          form = x;
          num = pdf_to_num(ctx, x);
          inner = pdf_dict_get(ctx, x, PDF_NAME(Resources));
          if (!inner) inner = resources;
        }
      });
    } catch (const PdfError&) {
      continue;
    }
    if (!form) continue;
    long long below = 0;
    if (const auto known = runs.find(num); num > 0 && known != runs.end()) {
      below = known->second;
    } else {
      if (num > 0) runs[num] = 0;  // on its way down
      below = form_runs(ctx, form, inner, depth + 1, page_index, runs);
      if (num > 0) runs[num] = below;
    }
    total = std::min(MAX_FORM_RUNS + 1, total + 1 + below);
  }
  return total;
}

// Refuses, within seconds, a document with a page whose content would take
// minutes to read: compressed with an image filter, decoding to more than
// MAX_PAGE_CONTENT_BYTES, or running more than MAX_FORM_RUNS forms.
void refuse_content_bombs(const mupdf::Document& doc) {
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return;
  fz_context* ctx = mupdf::context_of(doc);
  const int pages = mupdf::count_pages(doc);
  for (int index = 0; index < pages; ++index) {
    std::vector<pdf_obj*> streams;
    try {
      mupdf::guarded(ctx, [&] {
        pdf_obj* page = pdf_lookup_page_obj(ctx, pdf, index);
        pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        const int n = pdf_is_array(ctx, contents) ? pdf_array_len(ctx, contents) : 1;
        for (int i = 0; i < n; ++i) {
          pdf_obj* s = pdf_is_array(ctx, contents) ? pdf_array_get(ctx, contents, i) : contents;
          if (pdf_is_stream(ctx, s)) streams.push_back(s);
        }
        pdf_obj* xobjects = pdf_dict_get(ctx, pdf_dict_get(ctx, page, PDF_NAME(Resources)), PDF_NAME(XObject));
        for (int i = 0, m = pdf_dict_len(ctx, xobjects); i < m; ++i) {
          pdf_obj* x = pdf_dict_get_val(ctx, xobjects, i);
          if (pdf_is_stream(ctx, x) && pdf_name_eq(ctx, pdf_dict_get(ctx, x, PDF_NAME(Subtype)), PDF_NAME(Form)))
            streams.push_back(x);
        }
      });
    } catch (const PdfError&) {
      continue;  // a page that cannot be found: the analysis pass says so
    }
    std::size_t total = 0;
    for (pdf_obj* s : streams) {
      if (has_image_filter(ctx, s) || (total += decoded_size(ctx, s, MAX_PAGE_CONTENT_BYTES - total)) >
                                          MAX_PAGE_CONTENT_BYTES)
        refuse_page(index, "è compresso come un'immagine o si espande oltre " +
                               std::to_string(MAX_PAGE_CONTENT_BYTES >> 20) + " MB");
    }
    // Forms are counted from the page's content streams only when it draws
    // any: most pages draw none.
    const auto is_form = [&](pdf_obj* s) {
      return mupdf::guarded(ctx, [&] { return pdf_name_eq(ctx, pdf_dict_get(ctx, s, PDF_NAME(Subtype)), PDF_NAME(Form)); });
    };
    if (std::none_of(streams.begin(), streams.end(), is_form)) continue;
    pdf_obj* resources = nullptr;
    try {
      resources = mupdf::guarded(ctx, [&] {
        return pdf_dict_get_inheritable(ctx, pdf_lookup_page_obj(ctx, pdf, index), PDF_NAME(Resources));
      });
    } catch (const PdfError&) {
      continue;
    }
    std::unordered_map<int, long long> runs;
    long long page_runs = 0;
    for (pdf_obj* s : streams) {
      if (is_form(s)) continue;  // a form of the resources: counted where the content draws it
      page_runs = std::min(MAX_FORM_RUNS + 1, page_runs + form_runs(ctx, s, resources, 0, index, runs));
    }
    if (page_runs > MAX_FORM_RUNS)
      refuse_page(index, "disegna più di " + std::to_string(MAX_FORM_RUNS) + " moduli annidati");
  }
}

void refuse_non_pdf(const mupdf::Document& doc) {
  if (!mupdf::pdf_of(doc)) throw PdfError("il documento non è un PDF", FZ_ERROR_GENERIC);
}

}  // namespace

// ---- opening, naming, cancellation ------------------------------------------------

namespace detail {

namespace {

void refuse_locked(const mupdf::Document& doc) {
  if (mupdf::needs_password(doc))
    throw PdfError("il PDF è protetto da password: rimuovi la protezione e riprova", FZ_ERROR_GENERIC);
}

mupdf::Document open_source(const mupdf::Context& ctx, const Source& source) {
  if (const Bytes* bytes = std::get_if<Bytes>(&source)) return mupdf::open_pdf(ctx, *bytes);
  return mupdf::open_document(ctx, std::get<fs::path>(source));
}

}  // namespace

OpenDocument::OpenDocument(const Source& source) : doc_(open_source(ctx_, source)) {
  refuse_locked(doc_);
  dropped_page_kids_ = mupdf::repair_page_tree(doc_);
}

OpenDocument::OpenDocument(std::span<const unsigned char> pdf_bytes) : doc_(mupdf::open_pdf(ctx_, pdf_bytes)) {
  refuse_locked(doc_);
  dropped_page_kids_ = mupdf::repair_page_tree(doc_);
}

std::string source_name(const Source& source) {
  if (std::holds_alternative<Bytes>(source)) return MEMORY_SOURCE_NAME;
  return std::get<fs::path>(source).string();
}

void raise_if_cancelled(const Config& config) {
  if (config.cancel_check && config.cancel_check()) throw Cancelled();
}

std::optional<PageText> page_text_for(const LoadedPage& page, const Config& config, Report& report) {
  // A scan whose only text is a comment or a form field on top of it is
  // still recognised: the text layer would miss everything in the image.
  if (page.has_text() && !(config.use_ocr && page_is_scanned(page))) return extract_page(page);
  if (config.use_ocr && page_is_scanned(page)) {
    report.used_ocr = true;
    return extract_page_ocr(page, config.ocr_lang, config.ocr_dpi);
  }
  return std::nullopt;
}

// ---- the run over one document ----------------------------------------------------

Report process(const mupdf::Document& doc, const Config& config, bool apply_redaction,
               const DetectorFactory& make_detectors) {
  refuse_content_bombs(doc);
  if (!config.use_ocr && !has_extractable_text(doc)) throw NoExtractableText();
  if (config.use_ocr) ensure_available(config.ocr_lang);
  const DetectorList detectors = make_detectors(config);

  Report report;
  PseudonymMap pseudonyms;
  const int pages = mupdf::count_pages(doc);
  // No reserve by the page count: a damaged page tree may claim billions of
  // pages, and loading the first missing one fails with MuPDF's error.
  std::vector<PageEntry> entries;

  for (int index = 0; index < pages; ++index) {
    begin_page(config, Pass::analysis, index, pages);
    PageReport page_report;
    page_report.number = index + 1;
    std::optional<PageText> text;
    {
      const LoadedPage page(doc, index);
      text = page_text_for(page, config, report);
    }
    if (text) {
      page_report.findings =
          kept_findings(detect_all(text->text(), detectors, config.min_score), page_report.number, config);
      page_report.chars = text->text().size();
    }
    if (apply_redaction) entries.push_back({index, std::move(text), page_report.findings});
    report.pages.push_back(std::move(page_report));
  }

  if (apply_redaction) redact_pages(doc, entries, config, pseudonyms);
  return report;
}

// ---- leak check --------------------------------------------------------------------

std::vector<std::string> leaks_in(const mupdf::Document& produced, const Report& report) {
  const int pages = mupdf::count_pages(produced);
  std::u32string haystack;
  for (int index = 0; index < pages; ++index) {
    if (index > 0) haystack += U'\n';
    const mupdf::Page page = mupdf::load_page(produced, index);
    haystack += mupdf::page_plain_text(page);  // what the page shows, comments and fields included
    // What its annotations and fields hold without necessarily showing it.
    for (const std::string& held : mupdf::annotation_texts(page)) {
      haystack += U'\n';
      haystack += text::from_utf8(held);
    }
  }
  for (const std::string& value : mupdf::form_field_values(produced)) {
    haystack += U'\n';
    haystack += text::from_utf8(value);
  }
  if (report.used_ocr) {
    // Scanned output pages have no text layer to read: recognise them again,
    // with the default language and resolution.
    for (int index = 0; index < pages; ++index) {
      const mupdf::Page page = mupdf::load_page(produced, index);
      if (!page_is_scanned(page)) continue;
      haystack += U'\n';  // after the text-layer pieces, of which there is one per page
      haystack += extract_page_ocr(page).text();
    }
  }
  const std::u32string collapsed = text::collapse_ws(haystack);
  const TextIndex in_haystack(haystack), in_collapsed(collapsed);

  std::vector<std::string> leaked;
  std::unordered_set<std::u32string> seen;
  for (const PageReport& page : report.pages) {
    for (const Finding& f : page.findings) {
      const std::u32string needle = text::strip(f.text());
      std::u32string collapsed_needle = text::collapse_ws(needle);
      if (collapsed_needle.size() < 3) continue;
      if (!seen.insert(collapsed_needle).second) continue;
      if (in_haystack.contains(needle) || in_collapsed.contains(collapsed_needle))
        leaked.push_back(f.entity() + ": " + text::to_utf8(f.text()));
    }
  }
  return leaked;
}

// ---- paths ---------------------------------------------------------------------------

fs::path resolved_path(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

bool same_file(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  if (text::case_fold(text::from_utf8(a.u8string())) == text::case_fold(text::from_utf8(b.u8string()))) return true;
#else
  if (a == b) return true;
#endif
  // Two names of one existing file (a hard link, a bind mount): writing the
  // output would overwrite the input while it is being read.
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace detail

// ---- library calls ---------------------------------------------------------------------

DetectorList build_detectors(const Config& config) {
  DetectorList detectors = default_detectors();
  append_name_detectors(detectors, config);  // only with config.use_ner
  return detectors;
}

Report analyze(const Source& source, const Config& config) {
  Report report;
  {
    const detail::OpenDocument opened(source);
    report = detail::process(opened.doc(), config, false);
  }
  report.input_path = detail::source_name(source);
  return report;
}

std::vector<std::string> verify(const Source& produced, const Report& report) {
  const detail::OpenDocument opened(produced);
  return detail::leaks_in(opened.doc(), report);
}

Report anonymize(const fs::path& input_path, const fs::path& output_path, const Config& config) {
  const fs::path input = detail::resolved_path(input_path);
  const fs::path output = detail::resolved_path(output_path);
  if (detail::same_file(input, output))
    throw std::invalid_argument("il file di uscita deve essere diverso da quello di ingresso");

  Report report;
  {
    const detail::OpenDocument opened{Source(input)};
    refuse_non_pdf(opened.doc());
    report = detail::process(opened.doc(), config, true);
    scrub_metadata(opened.doc());
    fs::create_directories(output.parent_path());
    refuse_non_file(output);
    save_in_place_of(opened.doc(), output);
  }
  report.input_path = input.string();
  report.output_path = output.string();

  // Read back as the PDF it is, whatever its name: MuPDF would take a file
  // named "uscita.html" for a web page.
  report.leaked = verify(Source(read_file(output)), report);
  if (!report.leaked.empty()) {
    std::error_code ignored;
    fs::remove(output, ignored);
    report.output_path.reset();
    throw VerificationFailed(report.leaked);
  }
  return report;
}

std::pair<Bytes, Report> anonymize_bytes(const Bytes& data, const Config& config) {
  Bytes produced;
  Report report;
  {
    const detail::OpenDocument opened{std::span<const unsigned char>(data)};
    report = detail::process(opened.doc(), config, true);
    scrub_metadata(opened.doc());
    produced = save_to_bytes(opened.doc());
  }
  report.input_path = detail::MEMORY_SOURCE_NAME;

  {
    const detail::OpenDocument check{std::span<const unsigned char>(produced)};
    report.leaked = detail::leaks_in(check.doc(), report);
  }
  if (!report.leaked.empty()) throw VerificationFailed(report.leaked);
  return {std::move(produced), std::move(report)};
}

}  // namespace velatro
