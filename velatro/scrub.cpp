#include "velatro/scrub.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velatro/cms.hpp"
#include "velatro/image_metadata.hpp"
#include "velatro/pdfa.hpp"
#include "velatro/text.hpp"

namespace velatro {

namespace {

using mupdf::guarded;

// Direct objects nested deeper than this inside one object are not followed.
constexpr int MAX_NESTING = 256;

// Keys whose strings are binary data, never text: the file identifiers and
// the encryption dictionary's hashes.
bool binary_key(fz_context* ctx, pdf_obj* key) {
  for (pdf_obj* name : {PDF_NAME(ID), PDF_NAME(O), PDF_NAME(U), PDF_NAME(OE), PDF_NAME(UE), PDF_NAME(Perms)})
    if (guarded(ctx, [&] { return pdf_name_eq(ctx, key, name); })) return true;
  return false;
}

// Visits the trailer and every object of the cross-reference table, and
// every dictionary and array held directly inside them (an indirect
// reference is not followed: its object has its own turn). `on_dict` sees a
// dictionary before its entries; `on_string` sees each text string with the
// dictionary key (or nullptr in an array) and its place.
struct ObjectVisitor {
  virtual ~ObjectVisitor() = default;
  virtual void on_dict(pdf_obj*) {}
  virtual void on_string(pdf_obj* container, pdf_obj* key, int index, pdf_obj* string) = 0;
  // A string that is an object of its own (`12 0 obj (...) endobj`), which
  // a dictionary reaches by reference (an outline's `/Title 12 0 R`).
  virtual void on_object_string(int num, pdf_obj* string) = 0;
  // A string under a key that holds binary data (file identifiers,
  // encryption hashes), which is never text.
  virtual void on_binary_string(pdf_obj*) {}
};

void walk_value(fz_context* ctx, pdf_obj* root, ObjectVisitor& visitor) {
  std::vector<std::pair<pdf_obj*, int>> stack{{root, 0}};
  while (!stack.empty()) {
    pdf_obj* obj = stack.back().first;
    const int depth = stack.back().second;
    stack.pop_back();
    const bool is_dict = guarded(ctx, [&] { return pdf_is_dict(ctx, obj); });
    if (is_dict) visitor.on_dict(obj);
    const int n = guarded(ctx, [&] { return is_dict ? pdf_dict_len(ctx, obj) : pdf_array_len(ctx, obj); });
    for (int i = 0; i < n; ++i) {
      pdf_obj* key = nullptr;
      pdf_obj* value = guarded(ctx, [&] {
        if (is_dict) key = pdf_dict_get_key(ctx, obj, i);
        return is_dict ? pdf_dict_get_val(ctx, obj, i) : pdf_array_get(ctx, obj, i);
      });
      if (!value || guarded(ctx, [&] { return pdf_is_indirect(ctx, value); })) continue;
      if (guarded(ctx, [&] { return pdf_is_string(ctx, value); })) {
        if (!key || !binary_key(ctx, key)) visitor.on_string(obj, key, i, value);
        else visitor.on_binary_string(value);
      } else if (depth < MAX_NESTING && guarded(ctx, [&] { return pdf_is_dict(ctx, value) || pdf_is_array(ctx, value); })) {
        stack.emplace_back(value, depth + 1);
      }
    }
  }
}

// Object `num` of `doc`, loaded (the caller drops it), or null when it
// cannot be read.
pdf_obj* loaded_object(fz_context* ctx, pdf_document* doc, int num) {
  try {
    return guarded(ctx, [&] { return pdf_load_object(ctx, doc, num); });
  } catch (const PdfError&) {
    return nullptr;
  }
}

void walk_document(fz_context* ctx, pdf_document* doc, ObjectVisitor& visitor) {
  walk_value(ctx, guarded(ctx, [&] { return pdf_trailer(ctx, doc); }), visitor);
  const int count = guarded(ctx, [&] { return pdf_xref_len(ctx, doc); });
  for (int num = 1; num < count; ++num) {
    // A damaged or missing object holds nothing to read.
    const mupdf::Obj obj(loaded_object(ctx, doc, num), {ctx});
    if (!obj) continue;
    if (guarded(ctx, [&] { return pdf_is_string(ctx, obj.get()); })) {
      visitor.on_object_string(num, obj.get());
      continue;
    }
    const bool container = guarded(ctx, [&] {
      pdf_obj* type = pdf_dict_get(ctx, obj.get(), PDF_NAME(Type));
      return pdf_name_eq(ctx, type, PDF_NAME(ObjStm)) || pdf_name_eq(ctx, type, PDF_NAME(XRef));
    });
    if (!container) walk_value(ctx, obj.get(), visitor);
  }
}

pdf_document* require_pdf(const mupdf::Document& doc) {
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) throw PdfError("il documento non è un PDF", FZ_ERROR_GENERIC);
  return pdf;
}

char32_t fold(char32_t c) { return char32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT)); }

std::u32string folded(std::u32string_view text) {
  std::u32string out(text.size(), U'\0');
  std::transform(text.begin(), text.end(), out.begin(), fold);
  return out;
}

// Replaces the values in texts; the values are folded once for all texts,
// and indexed by their first two code points, so that a text is compared
// only with the values that may start at each of its positions: a file
// holds thousands of strings, a run may hold thousands of values.
class Replacer {
 public:
  explicit Replacer(const std::vector<Replacement>& values) : values_(values) {
    folded_.reserve(values.size());
    for (const Replacement& r : values) folded_.push_back(folded(r.value));
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (values[v].matching != Matching::compact) continue;
      detail::SolidNeedle needle(values[v].value);
      if (needle.codes.size() < 2) continue;  // a code of one character is no code
      code_pairs_.emplace_back(solid_pair_key(needle.codes[0], needle.codes[1]), codes_.size());
      codes_.emplace_back(v, std::move(needle));
    }
    std::sort(code_pairs_.begin(), code_pairs_.end());
    for (std::size_t v = 0; v < folded_.size(); ++v) {
      if (folded_[v].size() >= 2)
        by_pair_.emplace_back(pair_key(folded_[v][0], folded_[v][1]), v);
      else if (!folded_[v].empty())
        single_.push_back(v);
    }
    std::sort(by_pair_.begin(), by_pair_.end());
  }

  bool empty() const noexcept { return values_.empty(); }

  std::optional<std::string> operator()(std::string_view utf8) const {
    if (values_.empty() || utf8.empty()) return std::nullopt;
    const std::u32string text = text::collapse_ws(text::from_utf8(utf8));
    const std::u32string haystack = folded(text);
    // Which values stand where (every occurrence), the longest first at each
    // position.
    struct Hit {
      std::size_t start, end, value;
    };
    std::vector<Hit> hits;
    for (std::size_t v : single_)
      for (std::size_t at = haystack.find(folded_[v]); at != std::u32string::npos;
           at = haystack.find(folded_[v], at + 1))
        hits.push_back({at, at + folded_[v].size(), v});
    for (std::size_t at = 0; at + 1 < haystack.size(); ++at) {
      const std::uint64_t key = pair_key(haystack[at], haystack[at + 1]);
      for (auto it = std::lower_bound(by_pair_.begin(), by_pair_.end(), std::make_pair(key, std::size_t(0)));
           it != by_pair_.end() && it->first == key; ++it)
        if (haystack.compare(at, folded_[it->second].size(), folded_[it->second]) == 0)
          hits.push_back({at, at + folded_[it->second].size(), it->second});
    }
    // A code or a number wherever the check of the output would read it:
    // with other blanks, or none, inside a longer word too.
    if (!codes_.empty()) {
      // Only the codes whose first two characters stand in the text.
      std::vector<std::size_t> candidates;
      int previous = -1;
      for (char32_t c : text) {
        if (text::is_space(c)) continue;
        const int code = detail::search_canon(static_cast<int>(c));
        if (previous >= 0) {
          const std::uint64_t key = solid_pair_key(previous, code);
          for (auto it = std::lower_bound(code_pairs_.begin(), code_pairs_.end(), std::make_pair(key, std::size_t(0)));
               it != code_pairs_.end() && it->first == key; ++it)
            candidates.push_back(it->second);
        }
        previous = code;
      }
      if (!candidates.empty()) {
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        const detail::SolidText solid = detail::SolidText::of(text);
        for (std::size_t k : candidates)
          for (const auto& [begin, end] : solid.find(codes_[k].second, Matching::compact))
            hits.push_back({begin, end, codes_[k].first});
      }
    }
    if (hits.empty()) return std::nullopt;
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      if (a.start != b.start) return a.start < b.start;
      if (a.end != b.end) return a.end > b.end;
      return a.value < b.value;
    });
    std::u32string out;
    std::size_t done = 0;
    for (const auto& [start, end, v] : hits) {
      if (start < done) {
        done = std::max(done, end);  // overlaps a value already replaced: it goes with it
        continue;
      }
      out.append(text, done, start - done);
      out += text::from_utf8(values_[v].with);
      done = end;
    }
    out.append(text, std::min(done, text.size()));
    return text::to_utf8(out);
  }

 private:
  static std::uint64_t pair_key(char32_t a, char32_t b) { return (std::uint64_t(a) << 32) | b; }
  static std::uint64_t solid_pair_key(int a, int b) { return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b); }

  const std::vector<Replacement>& values_;
  std::vector<std::u32string> folded_;
  std::vector<std::pair<std::uint64_t, std::size_t>> by_pair_;  // (first two code points, value), sorted
  std::vector<std::size_t> single_;                             // values of one code point
  std::vector<std::pair<std::size_t, detail::SolidNeedle>> codes_;  // codes and numbers (value, needle), by the rule of the check
  std::vector<std::pair<std::uint64_t, std::size_t>> code_pairs_;   // (first two canonical codes, entry of codes_), sorted
};

// ---- content streams: marked-content properties ---------------------------------

// The run's state while MuPDF interprets one content stream. MuPDF's
// processor callbacks carry no user pointer of their own.
struct MarkedContent {
  const Replacer* values = nullptr;                 // rewrite: the values to replace
  std::vector<std::string>* strings = nullptr;      // read: every string met
  void (*forward)(fz_context*, pdf_processor*, const char*, pdf_obj*, pdf_obj*) = nullptr;
  bool holds_value = false;
  bool out_of_memory = false;
};

thread_local MarkedContent* marked_content = nullptr;

// The strings of an inline property list (`/Span <</ActualText (...)>> BDC`);
// a named one lives in the resources, which are objects of their own.
void on_marked_content(fz_context* ctx, pdf_processor* proc, const char* tag, pdf_obj* raw, pdf_obj* cooked) {
  MarkedContent* state = marked_content;
  if (state && pdf_is_dict(ctx, raw)) {
    for (int i = 0, n = pdf_dict_len(ctx, raw); i < n; ++i) {
      pdf_obj* value = pdf_dict_get_val(ctx, raw, i);
      if (!pdf_is_string(ctx, value)) continue;
      const char* text = pdf_to_text_string(ctx, value);
      std::string replaced;
      try {
        if (state->strings) state->strings->emplace_back(text);
        if (state->values) {
          if (auto r = (*state->values)(text)) replaced = std::move(*r);
          else continue;
        }
      } catch (...) {
        state->out_of_memory = true;
        continue;
      }
      if (!state->values) continue;
      state->holds_value = true;
      if (state->forward) pdf_dict_put_drop(ctx, raw, pdf_dict_get_key(ctx, raw, i), pdf_new_text_string(ctx, replaced.c_str()));
    }
  }
  if (state && state->forward) state->forward(ctx, proc, tag, raw, cooked);
}

// Interprets a content stream (or array of streams) with `proc`.
void interpret(fz_context* ctx, pdf_document* doc, pdf_processor* proc, pdf_obj* contents, pdf_obj* resources) {
  guarded(ctx, [&] {
    pdf_process_contents(ctx, proc, doc, resources, contents, nullptr);
    pdf_close_processor(ctx, proc);
  });
}

// Whether a content stream (or array of streams) has a marked-content
// operator with properties at all: most have none, and interpreting them
// would cost a second reading of every page.
bool has_marked_content(fz_context* ctx, pdf_obj* contents) {
  const auto holds_bdc = [&](pdf_obj* stream) {
    mupdf::Buffer buf(guarded(ctx, [&] { return pdf_load_stream(ctx, stream); }), {ctx});
    unsigned char* data = nullptr;
    const std::size_t len = fz_buffer_storage(ctx, buf.get(), &data);
    return std::string_view(reinterpret_cast<const char*>(data), len).find("BDC") != std::string_view::npos;
  };
  try {
    if (guarded(ctx, [&] { return pdf_is_array(ctx, contents); })) {
      const int n = guarded(ctx, [&] { return pdf_array_len(ctx, contents); });
      for (int i = 0; i < n; ++i)
        if (holds_bdc(guarded(ctx, [&] { return pdf_array_get(ctx, contents, i); }))) return true;
      return false;
    }
    return holds_bdc(contents);
  } catch (const PdfError&) {
    return true;  // let the interpreter meet what it can read
  }
}

// Runs `state` over one content stream with a processor that only reads.
void read_marked_content(fz_context* ctx, pdf_document* doc, pdf_obj* contents, pdf_obj* resources,
                         MarkedContent& state) {
  if (!has_marked_content(ctx, contents)) return;
  pdf_processor* proc = static_cast<pdf_processor*>(guarded(ctx, [&] { return pdf_new_processor(ctx, sizeof(pdf_processor)); }));
  proc->op_BDC = on_marked_content;
  marked_content = &state;
  try {
    interpret(ctx, doc, proc, contents, resources);
  } catch (const PdfError&) {
    // A damaged stream: what MuPDF read of it has been seen.
  }
  marked_content = nullptr;
  pdf_drop_processor(ctx, proc);
  if (state.out_of_memory) throw std::bad_alloc();
}

// The content stream rewritten with the values replaced in its inline
// property lists.
mupdf::Buffer rewritten_contents(fz_context* ctx, pdf_document* doc, pdf_obj* contents, pdf_obj* resources,
                                 const Replacer& values) {
  mupdf::Buffer buf(guarded(ctx, [&] { return fz_new_buffer(ctx, 1024); }), {ctx});
  fz_buffer* b = buf.get();
  pdf_processor* proc = guarded(ctx, [&] { return pdf_new_buffer_processor(ctx, b, 0); });
  MarkedContent state;
  state.values = &values;
  state.forward = proc->op_BDC;
  proc->op_BDC = on_marked_content;
  marked_content = &state;
  try {
    interpret(ctx, doc, proc, contents, resources);
  } catch (...) {
    marked_content = nullptr;
    pdf_drop_processor(ctx, proc);
    throw;
  }
  marked_content = nullptr;
  pdf_drop_processor(ctx, proc);
  if (state.out_of_memory) throw std::bad_alloc();
  return buf;
}

// Every content stream of the document: each page's contents with the
// page's resources, and each form XObject (annotation appearances included)
// with its own.
struct ContentStream {
  pdf_obj* holder;     // the page (its /Contents) or the form stream itself
  pdf_obj* contents;
  pdf_obj* resources;
  bool page;
};

template <class Visit>
void for_each_content_stream(fz_context* ctx, pdf_document* doc, Visit&& visit) {
  const int pages = guarded(ctx, [&] { return pdf_count_pages(ctx, doc); });
  for (int i = 0; i < pages; ++i) {
    pdf_obj* page = nullptr;
    try {
      page = guarded(ctx, [&] { return pdf_lookup_page_obj(ctx, doc, i); });
    } catch (const PdfError&) {
      break;  // the pages a damaged tree claims beyond a missing one are not walked
    }
    ContentStream cs{page, guarded(ctx, [&] { return pdf_dict_get(ctx, page, PDF_NAME(Contents)); }),
                     guarded(ctx, [&] { return pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)); }), true};
    if (cs.contents) visit(cs);
  }
  const int count = guarded(ctx, [&] { return pdf_xref_len(ctx, doc); });
  for (int num = 1; num < count; ++num) {
    pdf_obj* loaded = loaded_object(ctx, doc, num);
    if (!loaded) continue;
    const mupdf::Obj obj(loaded, {ctx});
    const bool form = guarded(ctx, [&] {
      return pdf_is_stream(ctx, obj.get()) &&
             pdf_name_eq(ctx, pdf_dict_get(ctx, obj.get(), PDF_NAME(Subtype)), PDF_NAME(Form));
    });
    if (!form) continue;
    pdf_obj* stream = guarded(ctx, [&] { return pdf_new_indirect(ctx, doc, num, 0); });
    const mupdf::Obj ref(stream, {ctx});
    ContentStream cs{stream, stream, guarded(ctx, [&] { return pdf_dict_get(ctx, stream, PDF_NAME(Resources)); }),
                     false};
    visit(cs);
  }
}

void replace_contents(fz_context* ctx, pdf_document* doc, const ContentStream& cs, fz_buffer* buf) {
  guarded(ctx, [&] {
    if (!cs.page) {
      pdf_update_stream(ctx, doc, cs.contents, buf, 0);
    } else if (pdf_is_stream(ctx, cs.contents)) {
      pdf_update_stream(ctx, doc, cs.contents, buf, 0);
    } else {
      pdf_obj* stream = pdf_add_stream(ctx, doc, buf, nullptr, 0);
      fz_try(ctx) { pdf_dict_put(ctx, cs.holder, PDF_NAME(Contents), stream); }
      fz_always(ctx) { pdf_drop_obj(ctx, stream); }
      fz_catch(ctx) { fz_rethrow(ctx); }
    }
  });
}

void scrub_marked_content(fz_context* ctx, pdf_document* doc, const Replacer& values) {
  std::vector<ContentStream> to_rewrite;
  std::vector<mupdf::Obj> keep;  // references that to_rewrite points into
  for_each_content_stream(ctx, doc, [&](const ContentStream& cs) {
    MarkedContent state;
    state.values = &values;
    read_marked_content(ctx, doc, cs.contents, cs.resources, state);
    if (!state.holds_value) return;
    if (!cs.page) keep.emplace_back(guarded(ctx, [&] { return pdf_keep_obj(ctx, cs.holder); }), mupdf::Dropper<pdf_obj, pdf_drop_obj>{ctx});
    to_rewrite.push_back(cs);
  });
  // Only the streams that hold a value are written again: the others keep
  // their bytes as they were.
  for (const ContentStream& cs : to_rewrite) {
    const mupdf::Buffer buf = rewritten_contents(ctx, doc, cs.contents, cs.resources, values);
    replace_contents(ctx, doc, cs, buf.get());
  }
}

// ---- document objects ---------------------------------------------------------------

bool has_key(fz_context* ctx, pdf_obj* dict, const char* key) {
  return guarded(ctx, [&] { return pdf_dict_gets(ctx, dict, key) != nullptr; });
}

void delete_key(fz_context* ctx, pdf_obj* dict, const char* key) {
  guarded(ctx, [&] { pdf_dict_dels(ctx, dict, key); });
}

bool subtype_is(fz_context* ctx, pdf_obj* dict, pdf_obj* subtype) {
  return guarded(ctx, [&] { return pdf_name_eq(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Subtype)), subtype); });
}

bool is_file_attachment(fz_context* ctx, pdf_obj* annot) {
  return subtype_is(ctx, annot, PDF_NAME(FileAttachment));
}

// An annotation of a page (a comment, a link, a widget...): a dictionary
// with a rectangle and a subtype.
bool is_annotation(fz_context* ctx, pdf_obj* dict) {
  return guarded(ctx, [&] {
    pdf_obj* type = pdf_dict_get(ctx, dict, PDF_NAME(Type));
    return pdf_is_name(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Subtype))) &&
           pdf_is_array(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Rect))) &&
           (!type || pdf_name_eq(ctx, type, PDF_NAME(Annot)));
  });
}

// A JavaScript action: its script is in /JS, a string or a stream.
bool is_script_action(fz_context* ctx, pdf_obj* obj) {
  return guarded(ctx, [&] {
    return pdf_is_dict(ctx, obj) && pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(S)), PDF_NAME(JavaScript));
  });
}

// A signature dictionary: a signature field's value or a document time
// stamp, typed as one, or untyped with the bytes it signs and the signature.
bool is_signature_dict(fz_context* ctx, pdf_obj* dict) {
  return guarded(ctx, [&] {
    pdf_obj* type = pdf_dict_get(ctx, dict, PDF_NAME(Type));
    if (pdf_name_eq(ctx, type, PDF_NAME(Sig)) || std::string_view(pdf_to_name(ctx, type)) == "DocTimeStamp") return true;
    return !type && pdf_dict_get(ctx, dict, PDF_NAME(ByteRange)) && pdf_dict_get(ctx, dict, PDF_NAME(Contents)) &&
           pdf_dict_get(ctx, dict, PDF_NAME(Filter));
  });
}

// A signature field that is signed: its value is the signature.
bool is_signed_field(fz_context* ctx, pdf_obj* dict) {
  return guarded(ctx, [&] {
    return pdf_dict_get(ctx, dict, PDF_NAME(V)) &&
           pdf_name_eq(ctx, pdf_dict_get_inheritable(ctx, dict, PDF_NAME(FT)), PDF_NAME(Sig));
  });
}

bool is_catalog(fz_context* ctx, pdf_obj* dict) {
  return guarded(ctx, [&] { return pdf_name_eq(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Type)), PDF_NAME(Catalog)); });
}

// The catalogue's permissions that a signature grants (/DocMDP, /UR3):
// a dictionary, where an encryption dictionary's /Perms is a string.
bool has_signature_permissions(fz_context* ctx, pdf_obj* dict) {
  return is_catalog(ctx, dict) &&
         guarded(ctx, [&] { return pdf_is_dict(ctx, pdf_dict_get(ctx, dict, PDF_NAME(Perms))); });
}

// The text a string or a stream holds (a stream's bytes as they are), UTF-8.
std::string text_of(fz_context* ctx, pdf_obj* obj) {
  if (guarded(ctx, [&] { return pdf_is_stream(ctx, obj); })) {
    try {
      const mupdf::Buffer buf(guarded(ctx, [&] { return pdf_load_stream(ctx, obj); }), {ctx});
      unsigned char* data = nullptr;
      const std::size_t len = fz_buffer_storage(ctx, buf.get(), &data);
      return std::string(reinterpret_cast<const char*>(data), len);
    } catch (const PdfError&) {
      return {};  // a damaged stream holds nothing that a reader sees
    }
  }
  const char* text = guarded(ctx, [&] { return pdf_is_string(ctx, obj) ? pdf_to_text_string(ctx, obj) : nullptr; });
  return text ? std::string(text) : std::string();
}

// The text that a form XObject draws (an appearance stream), read as the
// page text is.
std::string drawn_text(fz_context* ctx, pdf_document* doc, pdf_obj* form) {
  fz_stext_page* page = nullptr;
  try {
    page = guarded(ctx, [&] {
      fz_stext_page* stext = fz_new_stext_page(ctx, fz_infinite_rect);
      fz_device* dev = nullptr;
      pdf_processor* proc = nullptr;
      fz_var(dev);
      fz_var(proc);
      fz_try(ctx) {
        const fz_stext_options opts = mupdf::stext_options();
        dev = fz_new_stext_device(ctx, stext, &opts);
        proc = pdf_new_run_processor(ctx, dev, fz_identity, "View", nullptr, nullptr, nullptr);
        pdf_process_contents(ctx, proc, doc, pdf_dict_get(ctx, form, PDF_NAME(Resources)), form, nullptr);
        pdf_close_processor(ctx, proc);
        fz_close_device(ctx, dev);
      }
      fz_always(ctx) {
        pdf_drop_processor(ctx, proc);
        fz_drop_device(ctx, dev);
      }
      fz_catch(ctx) {
        fz_drop_stext_page(ctx, stext);
        fz_rethrow(ctx);
      }
      return stext;
    });
  } catch (const PdfError&) {
    return {};  // a damaged stream draws nothing that the check could read either
  }
  const mupdf::StextPage held(page, {ctx});
  return text::to_utf8(mupdf::plain_text_of(ctx, page));
}

// Calls `visit(holder, key, stream)` for every appearance stream of an
// annotation's /AP: normal, rollover and down, each one stream or a
// dictionary of states; and for the icons of a button that its looks are
// made from (/MK: normal, rollover and down).
template <class Visit>
void for_each_appearance(fz_context* ctx, pdf_obj* dict, Visit&& visit) {
  pdf_obj* mk = guarded(ctx, [&] { return pdf_dict_get(ctx, dict, PDF_NAME(MK)); });
  if (guarded(ctx, [&] { return pdf_is_dict(ctx, mk); })) {
    for (const char* icon : {"I", "RI", "IX"}) {
      pdf_obj* stream = guarded(ctx, [&] { return pdf_dict_gets(ctx, mk, icon); });
      if (!guarded(ctx, [&] { return pdf_is_stream(ctx, stream); })) continue;
      const mupdf::Obj key(guarded(ctx, [&] { return pdf_new_name(ctx, icon); }), {ctx});
      visit(mk, key.get(), stream);
    }
  }
  pdf_obj* ap = guarded(ctx, [&] { return pdf_dict_get(ctx, dict, PDF_NAME(AP)); });
  if (!guarded(ctx, [&] { return pdf_is_dict(ctx, ap); })) return;
  for (pdf_obj* kind : {PDF_NAME(N), PDF_NAME(R), PDF_NAME(D)}) {
    pdf_obj* v = guarded(ctx, [&] { return pdf_dict_get(ctx, ap, kind); });
    if (guarded(ctx, [&] { return pdf_is_stream(ctx, v); })) {
      visit(ap, kind, v);
    } else if (guarded(ctx, [&] { return pdf_is_dict(ctx, v); })) {
      for (int i = guarded(ctx, [&] { return pdf_dict_len(ctx, v); }) - 1; i >= 0; --i) {
        pdf_obj* state = guarded(ctx, [&] { return pdf_dict_get_val(ctx, v, i); });
        if (guarded(ctx, [&] { return pdf_is_stream(ctx, state); }))
          visit(v, guarded(ctx, [&] { return pdf_dict_get_key(ctx, v, i); }), state);
      }
    }
  }
}

// The texts of appearance streams, each stream read once (forms share them:
// a check box's "Off" look, a letterhead).
class AppearanceTexts {
 public:
  AppearanceTexts(fz_context* ctx, pdf_document* doc) : ctx_(ctx), doc_(doc) {}
  const std::string& operator()(pdf_obj* stream) {
    const int num = guarded(ctx_, [&] { return pdf_to_num(ctx_, stream); });
    if (num > 0)
      if (auto it = texts_.find(num); it != texts_.end()) return it->second;
    std::string text = drawn_text(ctx_, doc_, stream);
    if (num <= 0) return last_ = std::move(text);
    return texts_.emplace(num, std::move(text)).first->second;
  }

 private:
  fz_context* ctx_;
  pdf_document* doc_;
  std::unordered_map<int, std::string> texts_;
  std::string last_;
};

// The destination names of a dictionary: the name it points at (/Dest of a
// link or an outline item, /D of a go-to action) and, for the catalogue, the
// keys of its dictionary of named destinations (/Dests).
template <class Visit>
void for_each_destination_name(fz_context* ctx, pdf_obj* dict, Visit&& visit_reference, bool keys_too,
                               const std::function<void(pdf_obj* dests, pdf_obj* key)>& visit_key) {
  for (pdf_obj* key : {PDF_NAME(Dest), PDF_NAME(D)}) {
    pdf_obj* v = guarded(ctx, [&] { return pdf_dict_get(ctx, dict, key); });
    if (guarded(ctx, [&] { return pdf_is_name(ctx, v); })) visit_reference(key, v);
  }
  if (!keys_too) return;
  pdf_obj* dests = guarded(ctx, [&] { return pdf_dict_get(ctx, dict, PDF_NAME(Dests)); });
  // A name tree (under /Names) has strings for keys, which are text strings.
  const bool name_dict = guarded(ctx, [&] {
    return pdf_is_dict(ctx, dests) && !pdf_dict_get(ctx, dests, PDF_NAME(Names)) &&
           !pdf_dict_get(ctx, dests, PDF_NAME(Kids));
  });
  if (!name_dict) return;
  for (int i = guarded(ctx, [&] { return pdf_dict_len(ctx, dests); }) - 1; i >= 0; --i)
    visit_key(dests, guarded(ctx, [&] { return pdf_dict_get_key(ctx, dests, i); }));
}

// Keys whose whole value goes: metadata streams, page-piece data, nested
// information dictionaries, embedded files and the files they relate to, a
// form's XFA packets (XML that repeats the fields' data; the fields
// themselves stay and draw the form), page thumbnails (a picture of the page
// as it was), and the dates of changes to a page or a form.
constexpr const char* DROPPED_KEYS[] = {"Metadata", "PieceInfo", "PTEX.InfoDict", "AF",    "EF",
                                        "RF",       "EmbeddedFiles", "XFA",      "Thumb", "LastModified"};

// Keys of a comment's or field's rich text (XHTML): its value as shown.
constexpr const char* RICH_TEXT_KEYS[] = {"RC", "RV"};

class Scrubber : public ObjectVisitor {
 public:
  Scrubber(fz_context* ctx, pdf_document* doc, const Replacer& values)
      : ctx_(ctx), doc_(doc), values_(values), appearance_texts_(ctx, doc) {}

  void on_dict(pdf_obj* dict) override {
    drop_signatures(dict);
    for (const char* key : DROPPED_KEYS) {
      if (!has_key(ctx_, dict, key)) continue;
      if (std::string_view(key) == "EF") ++attachments_;
      delete_key(ctx_, dict, key);
    }
    drop_scripts(dict);
    drop_file_attachments(dict);
    if (is_annotation(ctx_, dict)) {
      // Who wrote a comment and when: the document's author and dates go
      // with the information dictionary, so do these. A widget's /T is its
      // field's name.
      for (const char* key : {"M", "CreationDate"}) delete_key(ctx_, dict, key);
      if (!subtype_is(ctx_, dict, PDF_NAME(Widget))) delete_key(ctx_, dict, "T");
    }
    // Only its file made an attachment's comment: the file goes, also from
    // a comment that something other than a page still reaches (a reply, the
    // structure tree).
    if (is_file_attachment(ctx_, dict)) delete_key(ctx_, dict, "FS");
    if (values_.empty()) return;
    for (const char* key : RICH_TEXT_KEYS) {
      pdf_obj* rich = guarded(ctx_, [&] { return pdf_dict_gets(ctx_, dict, key); });
      // A viewer shows /Contents (or /V) without it.
      if (rich && values_(text::without_markup(text_of(ctx_, rich)))) delete_key(ctx_, dict, key);
    }
    // An appearance that draws a value and that no mark reached: one that no
    // viewer shows by default (rollover, down, a state not selected, a hidden
    // annotation's, a field's that no page lists any more). Without it a
    // viewer draws nothing there, or the look it makes from the value, which
    // has been replaced.
    for_each_appearance(ctx_, dict, [&](pdf_obj* holder, pdf_obj* key, pdf_obj* stream) {
      if (values_(appearance_texts_(stream))) guarded(ctx_, [&] { pdf_dict_del(ctx_, holder, key); });
    });
    rename_destinations(dict);
  }

  void on_string(pdf_obj* container, pdf_obj* key, int index, pdf_obj* string) override {
    const std::optional<std::string> replaced = scrubbed(string);
    if (!replaced) return;
    const char* utf8 = replaced->c_str();
    guarded(ctx_, [&] {
      pdf_obj* fresh = pdf_new_text_string(ctx_, utf8);
      if (key) pdf_dict_put_drop(ctx_, container, key, fresh);
      else pdf_array_put_drop(ctx_, container, index, fresh);
    });
  }

  void on_object_string(int num, pdf_obj* string) override {
    const std::optional<std::string> replaced = scrubbed(string);
    if (!replaced) return;
    const char* utf8 = replaced->c_str();
    guarded(ctx_, [&] {
      pdf_obj* fresh = pdf_new_text_string(ctx_, utf8);
      fz_try(ctx_) { pdf_update_object(ctx_, doc_, num, fresh); }
      fz_always(ctx_) { pdf_drop_obj(ctx_, fresh); }
      fz_catch(ctx_) { fz_rethrow(ctx_); }
    });
  }

  int attachments() const noexcept { return attachments_; }
  bool dropped_scripts() const noexcept { return scripts_; }
  // Signed fields whose signature went.
  int signatures() const noexcept { return signatures_; }
  // Anything of a signature went: a signature, its validation data, the
  // permissions it granted.
  bool dropped_signature_data() const noexcept { return signature_data_; }

 private:
  // A signature holds its signer's certificate (name, tax code, e-mail),
  // and the validation data (/DSS, /VRI: certificates, CRLs, OCSP answers)
  // hold the same again. None of it can be anonymised without breaking the
  // signature, which anonymising breaks anyway: the signature dictionary
  // leaves its field (the field and its look stay, and are handled like any
  // other), the validation data and the permissions that the signature
  // granted (/Perms, with the /Reference of the signature dictionary) leave
  // the catalogue, and the form no longer says that it is signed.
  void drop_signatures(pdf_obj* dict) {
    if (is_signed_field(ctx_, dict)) {
      for (const char* key : {"V", "Lock", "SV"}) delete_key(ctx_, dict, key);
      ++signatures_;
      signature_data_ = true;
    }
    if (is_signature_dict(ctx_, dict)) {
      // Reached from somewhere else too (an older revision, a permission):
      // it holds nothing any more.
      for (int i = guarded(ctx_, [&] { return pdf_dict_len(ctx_, dict); }) - 1; i >= 0; --i)
        guarded(ctx_, [&] { pdf_dict_del(ctx_, dict, pdf_dict_get_key(ctx_, dict, i)); });
      signature_data_ = true;
    }
    if (has_signature_permissions(ctx_, dict)) {
      delete_key(ctx_, dict, "Perms");
      signature_data_ = true;
    }
    for (const char* key : {"DSS", "VRI"}) {
      if (!has_key(ctx_, dict, key)) continue;
      delete_key(ctx_, dict, key);
      signature_data_ = true;
    }
    if (has_key(ctx_, dict, "SigFlags")) delete_key(ctx_, dict, "SigFlags");
  }

  // The string with the values and the user names of file paths replaced;
  // none when it holds neither.
  std::optional<std::string> scrubbed(pdf_obj* string) {
    const char* text = guarded(ctx_, [&] { return pdf_to_text_string(ctx_, string); });
    std::optional<std::string> replaced = values_(text);
    if (std::optional<std::string> anonymous = detail::without_user_names(replaced ? *replaced : text))
      replaced = std::move(anonymous);
    return replaced;
  }

  // Document JavaScript (the catalogue's name tree), actions that run a
  // script (on opening, on a page, on a field's events, on a link) and the
  // script of any other action.
  void drop_scripts(pdf_obj* dict) {
    for (const char* key : {"JS", "JavaScript"}) {
      if (!has_key(ctx_, dict, key)) continue;
      delete_key(ctx_, dict, key);
      scripts_ = true;
    }
    for (int i = guarded(ctx_, [&] { return pdf_dict_len(ctx_, dict); }) - 1; i >= 0; --i) {
      if (!is_script_action(ctx_, guarded(ctx_, [&] { return pdf_dict_get_val(ctx_, dict, i); }))) continue;
      guarded(ctx_, [&] { pdf_dict_del(ctx_, dict, pdf_dict_get_key(ctx_, dict, i)); });
      scripts_ = true;
    }
  }

  // File attachment comments leave the page, with their popups.
  void drop_file_attachments(pdf_obj* dict) {
    pdf_obj* annots = guarded(ctx_, [&] { return pdf_dict_get(ctx_, dict, PDF_NAME(Annots)); });
    if (!guarded(ctx_, [&] { return pdf_is_array(ctx_, annots); })) return;
    const auto length = [&] { return guarded(ctx_, [&] { return pdf_array_len(ctx_, annots); }); };
    const auto at = [&](int k) { return guarded(ctx_, [&] { return pdf_array_get(ctx_, annots, k); }); };
    const auto number = [&](pdf_obj* obj) { return guarded(ctx_, [&] { return pdf_to_num(ctx_, obj); }); };
    std::unordered_set<int> gone;
    for (int k = length() - 1; k >= 0; --k) {
      if (!is_file_attachment(ctx_, at(k))) continue;
      gone.insert(number(at(k)));
      guarded(ctx_, [&] { pdf_array_delete(ctx_, annots, k); });
    }
    if (gone.empty()) return;
    for (int k = length() - 1; k >= 0; --k) {
      pdf_obj* parent = guarded(ctx_, [&] { return pdf_dict_get(ctx_, at(k), PDF_NAME(Parent)); });
      if (subtype_is(ctx_, at(k), PDF_NAME(Popup)) && gone.contains(number(parent)))
        guarded(ctx_, [&] { pdf_array_delete(ctx_, annots, k); });
    }
  }

  // A destination named after a value: the name in the catalogue's /Dests
  // and every reference to it take one new name.
  void rename_destinations(pdf_obj* dict) {
    std::vector<std::pair<pdf_obj*, std::string>> keys;  // (old key, new name) of /Dests
    pdf_obj* dests_dict = nullptr;
    for_each_destination_name(
        ctx_, dict,
        [&](pdf_obj* key, pdf_obj* name) {
          if (const std::optional<std::string> fresh = renamed(name)) {
            const char* n = fresh->c_str();
            guarded(ctx_, [&] { pdf_dict_put_drop(ctx_, dict, key, pdf_new_name(ctx_, n)); });
          }
        },
        true,
        [&](pdf_obj* dests, pdf_obj* key) {
          dests_dict = dests;
          if (std::optional<std::string> fresh = renamed(key)) keys.emplace_back(key, std::move(*fresh));
        });
    for (const auto& [key, fresh] : keys) {
      const char* n = fresh.c_str();
      guarded(ctx_, [&] {
        pdf_obj* value = pdf_keep_obj(ctx_, pdf_dict_get(ctx_, dests_dict, key));
        fz_try(ctx_) {
          pdf_dict_del(ctx_, dests_dict, key);
          pdf_dict_put_drop(ctx_, dests_dict, pdf_new_name(ctx_, n), value);
        }
        fz_catch(ctx_) { fz_rethrow(ctx_); }
      });
    }
  }

  // The new name of a destination name that holds a value, the same for
  // every reference to it and distinct from the others.
  std::optional<std::string> renamed(pdf_obj* name) {
    const std::string old = guarded(ctx_, [&] { return pdf_to_name(ctx_, name); });
    if (auto it = renamed_.find(old); it != renamed_.end()) return it->second;
    std::optional<std::string> fresh = values_(old);
    if (!fresh) return std::nullopt;
    std::string unique = *fresh;
    for (int k = 2; taken_.contains(unique); ++k) unique = *fresh + " " + std::to_string(k);
    taken_.insert(unique);
    renamed_.emplace(old, unique);
    return unique;
  }

  fz_context* ctx_;
  pdf_document* doc_;
  const Replacer& values_;
  AppearanceTexts appearance_texts_;
  std::unordered_map<std::string, std::string> renamed_;
  std::unordered_set<std::string> taken_;
  int attachments_ = 0;
  bool scripts_ = false;
  int signatures_ = 0;
  bool signature_data_ = false;
};

class StringCollector : public ObjectVisitor {
 public:
  StringCollector(fz_context* ctx, pdf_document* doc, std::vector<std::string>& out)
      : ctx_(ctx), out_(out), appearance_texts_(ctx, doc) {}

  void on_dict(pdf_obj* dict) override {
    for (const char* key : RICH_TEXT_KEYS) {
      pdf_obj* rich = guarded(ctx_, [&] { return pdf_dict_gets(ctx_, dict, key); });
      if (!rich) continue;
      std::string text = text_of(ctx_, rich);
      push(text::without_markup(text));
      if (guarded(ctx_, [&] { return pdf_is_stream(ctx_, rich); })) push(std::move(text));
    }
    for_each_appearance(ctx_, dict, [&](pdf_obj*, pdf_obj*, pdf_obj* stream) { push(appearance_texts_(stream)); });
    const auto push_name = [&](pdf_obj* name) { push(guarded(ctx_, [&] { return pdf_to_name(ctx_, name); })); };
    for_each_destination_name(
        ctx_, dict, [&](pdf_obj*, pdf_obj* name) { push_name(name); }, true,
        [&](pdf_obj*, pdf_obj* key) { push_name(key); });
  }
  void on_string(pdf_obj*, pdf_obj*, int, pdf_obj* string) override { push_string(string); }
  void on_object_string(int, pdf_obj* string) override { push_string(string); }

 private:
  void push_string(pdf_obj* string) { push(guarded(ctx_, [&] { return pdf_to_text_string(ctx_, string); })); }
  void push(const char* text) {
    if (text && *text) out_.emplace_back(text);
  }
  void push(std::string text) {
    if (!text.empty()) out_.push_back(std::move(text));
  }

  fz_context* ctx_;
  std::vector<std::string>& out_;
  AppearanceTexts appearance_texts_;
};

class PrivatePlaces : public ObjectVisitor {
 public:
  // `identification`: the object number of the catalogue's XMP when it
  // holds only a PDF/A identification (0 otherwise), which may stay.
  PrivatePlaces(fz_context* ctx, pdf_document* doc, int identification)
      : ctx_(ctx), doc_(doc), identification_(identification) {}

  void on_dict(pdf_obj* dict) override {
    // A dictionary typed as metadata holds none without a stream: the XMP is
    // a stream's data.
    const auto identification = [&](pdf_obj* obj) {
      return identification_ > 0 && guarded(ctx_, [&] { return pdf_to_num(ctx_, obj); }) == identification_;
    };
    const bool metadata_key = has_key(ctx_, dict, "Metadata") &&
                              !identification(guarded(ctx_, [&] { return pdf_dict_get(ctx_, dict, PDF_NAME(Metadata)); }));
    const bool metadata_stream = type_is(dict, PDF_NAME(Metadata)) && in_stream(dict) &&
                                 !(identification_ > 0 && guarded(ctx_, [&] { return pdf_obj_parent_num(ctx_, dict); }) ==
                                                              identification_);
    if (metadata_key || metadata_stream) found_.insert("METADATI: metadati XMP");
    if (has_key(ctx_, dict, "PieceInfo")) found_.insert("METADATI: dati privati dell'applicazione (PieceInfo)");
    if (has_key(ctx_, dict, "PTEX.InfoDict")) found_.insert("METADATI: dizionario PTEX.InfoDict");
    if (has_key(ctx_, dict, "Thumb")) found_.insert("METADATI: miniatura della pagina");
    if (has_key(ctx_, dict, "LastModified")) found_.insert("METADATI: data di modifica");
    if (has_key(ctx_, dict, "EF") || has_key(ctx_, dict, "EmbeddedFiles") || has_key(ctx_, dict, "AF") ||
        type_is(dict, PDF_NAME(EmbeddedFile)) || (is_file_attachment(ctx_, dict) && has_key(ctx_, dict, "FS")))
      found_.insert("ALLEGATO: file incorporato");
    if (has_key(ctx_, dict, "XFA")) found_.insert("MODULO: dati XFA del modulo");
    if (is_signed_field(ctx_, dict) || is_signature_dict(ctx_, dict))
      found_.insert("FIRMA: firma digitale, con il certificato di chi ha firmato");
    if (has_key(ctx_, dict, "DSS") || has_key(ctx_, dict, "VRI"))
      found_.insert("FIRMA: dati di convalida delle firme (DSS: certificati, CRL, risposte OCSP)");
    if (has_signature_permissions(ctx_, dict)) found_.insert("FIRMA: permessi legati a una firma (Perms)");
    if (has_key(ctx_, dict, "JS") || has_key(ctx_, dict, "JavaScript"))
      found_.insert("SCRIPT: JavaScript del documento");
    if (is_annotation(ctx_, dict)) {
      if (!subtype_is(ctx_, dict, PDF_NAME(Widget)) && has_key(ctx_, dict, "T"))
        found_.insert("METADATI: autore di un commento");
      if (has_key(ctx_, dict, "M") || has_key(ctx_, dict, "CreationDate"))
        found_.insert("METADATI: data di modifica");
    }
  }
  void on_string(pdf_obj*, pdf_obj*, int, pdf_obj* string) override { check_paths(string); }
  void on_object_string(int, pdf_obj* string) override { check_paths(string); }

  void add(std::string place) { found_.insert(std::move(place)); }
  std::vector<std::string> found() const { return {found_.begin(), found_.end()}; }

 private:
  void check_paths(pdf_obj* string) {
    const char* text = guarded(ctx_, [&] { return pdf_to_text_string(ctx_, string); });
    if (detail::without_user_names(text)) found_.insert("METADATI: nome utente in un percorso di file");
  }
  bool type_is(pdf_obj* dict, pdf_obj* type) {
    return guarded(ctx_, [&] { return pdf_name_eq(ctx_, pdf_dict_get(ctx_, dict, PDF_NAME(Type)), type); });
  }
  // Whether `dict` belongs to a stream object (is its dictionary, or is
  // written inside it).
  bool in_stream(pdf_obj* dict) {
    return guarded(ctx_, [&] {
      const int num = pdf_obj_parent_num(ctx_, dict);
      return num > 0 && pdf_obj_num_is_stream(ctx_, doc_, num);
    });
  }
  fz_context* ctx_;
  pdf_document* doc_;
  int identification_;
  std::set<std::string> found_;
};

// The object number of the catalogue's XMP packet when it is exactly the
// identification of a PDF/A level that keep_pdfa writes; 0 otherwise.
int pdfa_identification(fz_context* ctx, pdf_document* doc) {
  pdf_obj* metadata = guarded(ctx, [&] {
    return pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)), PDF_NAME(Metadata));
  });
  if (!guarded(ctx, [&] { return pdf_is_stream(ctx, metadata); })) return 0;
  const std::string xmp = text_of(ctx, metadata);
  const std::optional<PdfaLevel> level = detail::pdfa_level_of(xmp);
  if (!level || xmp != detail::pdfa_xmp(*level)) return 0;
  return guarded(ctx, [&] { return pdf_to_num(ctx, metadata); });
}

// ---- metadata inside image data ------------------------------------------------------

// How a stream's data is coded when its last filter is an image coding that
// carries metadata of its own; none for another stream.
std::optional<ImageCoding> image_coding(fz_context* ctx, pdf_obj* stream) {
  // 0: another coding.
  const int coding = guarded(ctx, [&] {
    pdf_obj* filter = pdf_dict_get(ctx, stream, PDF_NAME(Filter));
    if (pdf_is_array(ctx, filter)) filter = pdf_array_get(ctx, filter, pdf_array_len(ctx, filter) - 1);
    if (pdf_name_eq(ctx, filter, PDF_NAME(DCTDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(DCT))) return 1;
    return pdf_name_eq(ctx, filter, PDF_NAME(JPXDecode)) ? 2 : 0;
  });
  if (coding == 0) return std::nullopt;
  return coding == 1 ? ImageCoding::jpeg : ImageCoding::jpeg2000;
}

// Whether the image coding follows other filters ([/FlateDecode /DCTDecode]).
bool chained(fz_context* ctx, pdf_obj* stream) {
  return guarded(ctx, [&] {
    pdf_obj* filter = pdf_dict_get(ctx, stream, PDF_NAME(Filter));
    return pdf_is_array(ctx, filter) && pdf_array_len(ctx, filter) > 1;
  });
}

// The image data of a stream as its image coding reads it: decrypted, and
// with the filters before that coding undone.
mupdf::Buffer coded_image_data(fz_context* ctx, pdf_document* doc, int num, pdf_obj* stream, ImageCoding coding) {
  if (!chained(ctx, stream))
    return mupdf::Buffer(guarded(ctx, [&] { return pdf_load_raw_stream(ctx, stream); }), {ctx});
  const int expected = coding == ImageCoding::jpeg ? FZ_IMAGE_JPEG : FZ_IMAGE_JPX;
  fz_buffer* data = guarded(ctx, [&] {
    fz_compressed_buffer* compressed = pdf_load_compressed_stream(ctx, doc, num, 0);
    fz_buffer* buf = compressed->params.type == expected ? fz_keep_buffer(ctx, compressed->buffer) : nullptr;
    fz_drop_compressed_buffer(ctx, compressed);
    return buf;
  });
  if (!data) throw PdfError("codifica dell'immagine inattesa", FZ_ERROR_GENERIC);
  return mupdf::Buffer(data, {ctx});
}

// Calls `visit(stream, stripped)` for every JPEG or JPEG 2000 stream of the
// document that carries metadata, with its image data without them.
template <class Visit>
void for_each_image_with_metadata(fz_context* ctx, pdf_document* doc, Visit&& visit) {
  const int count = guarded(ctx, [&] { return pdf_xref_len(ctx, doc); });
  for (int num = 1; num < count; ++num) {
    if (!guarded(ctx, [&] { return pdf_obj_num_is_stream(ctx, doc, num); })) continue;
    const mupdf::Obj stream(guarded(ctx, [&] { return pdf_new_indirect(ctx, doc, num, 0); }), {ctx});
    const std::optional<ImageCoding> coding = image_coding(ctx, stream.get());
    if (!coding) continue;
    std::optional<std::vector<unsigned char>> stripped;
    try {
      const mupdf::Buffer data = coded_image_data(ctx, doc, num, stream.get(), *coding);
      unsigned char* bytes = nullptr;
      const std::size_t len = fz_buffer_storage(ctx, data.get(), &bytes);
      stripped = image_without_metadata({bytes, len}, *coding);
    } catch (const PdfError&) {
      continue;  // a stream that cannot be read is drawn by no one
    }
    if (stripped) visit(stream.get(), *stripped);
  }
}

void strip_image_metadata(fz_context* ctx, pdf_document* doc) {
  for_each_image_with_metadata(ctx, doc, [&](pdf_obj* stream, const std::vector<unsigned char>& stripped) {
    const mupdf::Buffer buf(
        guarded(ctx, [&] { return fz_new_buffer_from_copied_data(ctx, stripped.data(), stripped.size()); }), {ctx});
    guarded(ctx, [&] {
      // The data is written as the image coding reads it: that coding
      // becomes the stream's only filter.
      pdf_obj* filter = pdf_dict_get(ctx, stream, PDF_NAME(Filter));
      if (pdf_is_array(ctx, filter) && pdf_array_len(ctx, filter) > 1) {
        const int last = pdf_array_len(ctx, filter) - 1;
        pdf_dict_put_drop(ctx, stream, PDF_NAME(Filter), pdf_keep_obj(ctx, pdf_array_get(ctx, filter, last)));
        pdf_obj* parms = pdf_dict_get(ctx, stream, PDF_NAME(DecodeParms));
        if (pdf_is_array(ctx, parms) && pdf_array_len(ctx, parms) > last &&
            pdf_is_dict(ctx, pdf_array_get(ctx, parms, last)))
          pdf_dict_put_drop(ctx, stream, PDF_NAME(DecodeParms), pdf_keep_obj(ctx, pdf_array_get(ctx, parms, last)));
        else
          pdf_dict_del(ctx, stream, PDF_NAME(DecodeParms));
      }
      pdf_update_stream(ctx, doc, stream, buf.get(), 1);
    });
  });
}

// ---- strings read as binary data ------------------------------------------------------

bool printable(char32_t c) {
  return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && !(c >= 0xD800 && c < 0xE000) && c != 0xFFFE &&
         c != 0xFFFF && c <= 0x10FFFF;
}

// Every code point that is not printable stands as a line break, so that
// what was apart in the data is not read as one text.
void push_decoded(std::u32string& text, std::vector<std::string>& out) {
  if (std::any_of(text.begin(), text.end(), [](char32_t c) { return c != U'\n'; })) out.push_back(text::to_utf8(text));
  text.clear();
}

void push_latin1(std::span<const unsigned char> bytes, std::vector<std::string>& out) {
  std::u32string text;
  for (unsigned char b : bytes) text += printable(b) ? char32_t(b) : U'\n';
  push_decoded(text, out);
}

// UTF-8, an invalid byte standing as a line break.
void push_utf8(std::span<const unsigned char> bytes, std::vector<std::string>& out) {
  std::u32string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char b = bytes[i];
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    char32_t c = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
    bool valid = extra >= 0 && i + std::size_t(extra) < bytes.size();
    for (int k = 1; valid && k <= extra; ++k) {
      valid = (bytes[i + std::size_t(k)] & 0xC0) == 0x80;
      c = (c << 6) | (bytes[i + std::size_t(k)] & 0x3F);
    }
    if (!valid) {
      text += U'\n';
      ++i;
      continue;
    }
    text += printable(c) ? c : U'\n';
    i += std::size_t(extra) + 1;
  }
  push_decoded(text, out);
}

// UTF-16 code units from `offset`, in one byte order; a pair of surrogates
// is one code point.
void push_utf16(std::span<const unsigned char> bytes, std::size_t offset, bool big_endian,
                std::vector<std::string>& out) {
  std::u32string text;
  const auto unit = [&](std::size_t i) {
    return big_endian ? char32_t(bytes[i] << 8 | bytes[i + 1]) : char32_t(bytes[i + 1] << 8 | bytes[i]);
  };
  for (std::size_t i = offset; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    }
    text += printable(c) ? c : U'\n';
  }
  push_decoded(text, out);
}

bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The bytes that a string of hexadecimal digits (blanks between them
// allowed) stands for; none for another string or one too short to hold a
// value.
std::optional<std::vector<unsigned char>> hex_decoded(std::span<const unsigned char> bytes) {
  std::vector<unsigned char> digits;
  for (unsigned char b : bytes) {
    if (is_hex_digit(b)) digits.push_back(b);
    else if (b != ' ' && b != '\n' && b != '\r' && b != '\t') return std::nullopt;
  }
  if (digits.size() < 6 || digits.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  return out;
}

void push_binary(std::span<const unsigned char> bytes, std::vector<std::string>& out, bool hex_too) {
  for (std::string& name : certificate_texts(bytes)) out.push_back(std::move(name));
  push_latin1(bytes, out);
  push_utf8(bytes, out);
  for (bool big_endian : {true, false})
    for (std::size_t offset : {0, 1}) push_utf16(bytes, offset, big_endian, out);
  if (hex_too)
    if (const std::optional<std::vector<unsigned char>> decoded = hex_decoded(bytes)) push_binary(*decoded, out, false);
}

class BinaryStrings : public ObjectVisitor {
 public:
  BinaryStrings(fz_context* ctx, std::vector<std::string>& out) : ctx_(ctx), out_(out) {}
  void on_string(pdf_obj*, pdf_obj*, int, pdf_obj* string) override { add(string); }
  void on_object_string(int, pdf_obj* string) override { add(string); }
  void on_binary_string(pdf_obj* string) override { add(string); }

 private:
  void add(pdf_obj* string) {
    const char* data = nullptr;
    std::size_t len = 0;
    guarded(ctx_, [&] {
      data = pdf_to_str_buf(ctx_, string);
      len = pdf_to_str_len(ctx_, string);
    });
    if (data && len > 0) push_binary({reinterpret_cast<const unsigned char*>(data), len}, out_, true);
  }
  fz_context* ctx_;
  std::vector<std::string>& out_;
};

}  // namespace

std::string signatures_removed_note(int signatures) {
  const std::string count = signatures <= 0   ? ""
                            : signatures == 1 ? " (1 firma)"
                                              : " (" + std::to_string(signatures) + " firme)";
  return "il PDF era firmato digitalmente" + count +
         ": le firme, con i certificati di chi aveva firmato e i dati per verificarle, sono state rimosse; il PDF "
         "anonimizzato non è firmato e, se deve esserlo, va firmato di nuovo";
}

namespace detail {

std::vector<std::string> binary_texts(std::span<const unsigned char> bytes) {
  std::vector<std::string> out;
  push_binary(bytes, out, true);
  return out;
}

std::optional<std::string> replaced_values(std::string_view utf8, const std::vector<Replacement>& values) {
  return Replacer(values)(utf8);
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool equals_ascii_folded(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? char(x | 0x20) : x) == y;
         });
}

bool is_ascii_letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Folders named after no one: the system's own, and the one that stands
// for a user name removed.
constexpr std::string_view GENERIC_USERS[] = {"public", "default", "default user", "all users", "shared", "guest",
                                               USER_PLACEHOLDER};

}  // namespace

std::optional<std::string> without_user_names(std::string_view utf8) {
  // The folders of users' homes: Windows ("C:\Users\mario", "/C/Users/mario"
  // as a file-specification dictionary writes it, "C:\Documents and
  // Settings\mario"), macOS ("/Users/mario") and Unix ("/home/mario").
  constexpr std::string_view ROOTS[] = {"users", "documents and settings", "home"};
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (!is_separator(utf8[i])) continue;
    for (std::string_view root : ROOTS) {
      const std::size_t name_start = i + 1 + root.size() + 1;
      if (name_start > utf8.size() || !is_separator(utf8[name_start - 1]) ||
          !equals_ascii_folded(utf8.substr(i + 1, root.size()), root))
        continue;
      const bool after_drive = (i >= 2 && utf8[i - 1] == ':' && is_ascii_letter(utf8[i - 2])) ||
                               (i >= 2 && is_ascii_letter(utf8[i - 1]) && utf8[i - 2] == '/' &&
                                (i == 2 || !std::isalnum(static_cast<unsigned char>(utf8[i - 3]))));
      const bool at_root = i == 0 || std::string_view(" \t\r\n:/(\"'<=").find(utf8[i - 1]) != std::string_view::npos;
      if (!(root == "home" ? at_root : after_drive || (root == "users" && at_root))) continue;
      // A name may hold blanks ("Mario Rossi"); one that runs into another
      // path ("... e in C:") ends at its first blank.
      std::size_t name_end = name_start;
      while (name_end < utf8.size() && !is_separator(utf8[name_end])) ++name_end;
      if (utf8.substr(name_start, name_end - name_start).find(':') != std::string_view::npos)
        name_end = std::min(name_end, utf8.find(' ', name_start));
      const std::string_view name = utf8.substr(name_start, name_end - name_start);
      if (name.empty() || std::any_of(std::begin(GENERIC_USERS), std::end(GENERIC_USERS),
                                      [&](std::string_view g) { return equals_ascii_folded(name, g); }))
        continue;
      out.append(utf8.substr(done, name_start - done));
      out += USER_PLACEHOLDER;
      done = name_end;
      i = name_end - 1;
      break;
    }
  }
  if (done == 0) return std::nullopt;
  out.append(utf8.substr(done));
  return out;
}

}  // namespace detail

std::vector<std::string> scrub_document(const mupdf::Document& doc, const std::vector<Replacement>& values) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = require_pdf(doc);
  const Replacer replacer(values);
  Scrubber scrubber(ctx, pdf, replacer);
  walk_document(ctx, pdf, scrubber);
  if (!values.empty()) scrub_marked_content(ctx, pdf, replacer);
  strip_image_metadata(ctx, pdf);
  std::vector<std::string> notes;
  if (scrubber.attachments() > 0)
    notes.push_back("rimossi i file allegati al PDF (" + std::to_string(scrubber.attachments()) +
                    "): non sono stati esaminati e potrebbero contenere dati personali");
  if (scrubber.dropped_signature_data()) notes.push_back(signatures_removed_note(scrubber.signatures()));
  if (scrubber.dropped_scripts())
    notes.push_back("rimossi gli script JavaScript del PDF: un documento anonimizzato non ne ha bisogno, e i "
                    "campi del modulo non calcolano né controllano più i valori da soli");
  return notes;
}

int repair_parent_loops(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return 0;
  int repaired = 0;
  std::unordered_set<int> sound;  // objects whose chain is known to end
  const int count = guarded(ctx, [&] { return pdf_xref_len(ctx, pdf); });
  for (int num = 1; num < count; ++num) {
    if (sound.contains(num)) continue;
    std::vector<int> chain;
    std::unordered_set<int> on_chain;
    int at = num;
    while (at > 0 && !sound.contains(at) && int(chain.size()) <= mupdf::MAX_FIELD_DEPTH) {
      chain.push_back(at);
      on_chain.insert(at);
      pdf_obj* node = loaded_object(ctx, pdf, at);
      if (!node) break;
      const mupdf::Obj held(node, {ctx});
      const int parent = guarded(ctx, [&] {
        if (!pdf_is_dict(ctx, node)) return 0;
        pdf_obj* type = pdf_dict_get(ctx, node, PDF_NAME(Type));
        if (pdf_name_eq(ctx, type, PDF_NAME(Page)) || pdf_name_eq(ctx, type, PDF_NAME(Pages))) return 0;
        return pdf_to_num(ctx, pdf_dict_get(ctx, node, PDF_NAME(Parent)));
      });
      if (parent > 0 && on_chain.contains(parent)) {
        guarded(ctx, [&] { pdf_dict_del(ctx, node, PDF_NAME(Parent)); });
        ++repaired;
        break;
      }
      at = parent;
    }
    sound.insert(chain.begin(), chain.end());
  }
  return repaired;
}

bool has_hidden_layers(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return false;
  return guarded(ctx, [&] {
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
    pdf_obj* props = pdf_dict_get(ctx, root, PDF_NAME(OCProperties));
    if (pdf_array_len(ctx, pdf_dict_get(ctx, props, PDF_NAME(OCGs))) == 0) return false;
    pdf_obj* view = pdf_dict_get(ctx, props, PDF_NAME(D));
    return pdf_array_len(ctx, pdf_dict_get(ctx, view, PDF_NAME(OFF))) > 0 ||
           pdf_name_eq(ctx, pdf_dict_get(ctx, view, PDF_NAME(BaseState)), PDF_NAME(OFF)) != 0;
  });
}

std::vector<std::string> document_strings(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  std::vector<std::string> out;
  if (!pdf) return out;
  StringCollector collector(ctx, pdf, out);
  walk_document(ctx, pdf, collector);
  for_each_content_stream(ctx, pdf, [&](const ContentStream& cs) {
    MarkedContent state;
    state.strings = &out;
    read_marked_content(ctx, pdf, cs.contents, cs.resources, state);
  });
  return out;
}

std::vector<std::string> binary_string_texts(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  std::vector<std::string> out;
  if (!pdf) return out;
  BinaryStrings strings(ctx, out);
  walk_document(ctx, pdf, strings);
  return out;
}

int signatures_in(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return 0;
  struct Counter : ObjectVisitor {
    explicit Counter(fz_context* c) : ctx(c) {}
    void on_dict(pdf_obj* dict) override {
      if (is_signed_field(ctx, dict)) ++signed_fields;
      if (has_key(ctx, dict, "DSS") || has_signature_permissions(ctx, dict)) other = true;
    }
    void on_string(pdf_obj*, pdf_obj*, int, pdf_obj*) override {}
    void on_object_string(int, pdf_obj*) override {}
    fz_context* ctx;
    int signed_fields = 0;
    bool other = false;
  } counter(ctx);
  walk_document(ctx, pdf, counter);
  return counter.signed_fields > 0 ? counter.signed_fields : counter.other ? -1 : 0;
}

std::vector<std::string> private_places_left(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return {};
  PrivatePlaces places(ctx, pdf, pdfa_identification(ctx, pdf));
  walk_document(ctx, pdf, places);
  bool image_metadata = false;
  for_each_image_with_metadata(ctx, pdf, [&](pdf_obj*, const std::vector<unsigned char>&) { image_metadata = true; });
  if (image_metadata) places.add("METADATI: metadati dentro un'immagine (EXIF, XMP, IPTC o commenti)");
  std::vector<std::string> out = places.found();
  const int info_entries = guarded(ctx, [&] {
    return pdf_dict_len(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Info)));
  });
  if (info_entries > 0) out.insert(out.begin(), "METADATI: dizionario Info del documento");
  return out;
}

}  // namespace velatro
