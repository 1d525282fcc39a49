#include "velatro/scrub.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_set>
#include <utility>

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
    for (std::size_t v = 0; v < folded_.size(); ++v) {
      if (folded_[v].size() >= 2)
        by_pair_.emplace_back(pair_key(folded_[v][0], folded_[v][1]), v);
      else if (!folded_[v].empty())
        single_.push_back(v);
    }
    std::sort(by_pair_.begin(), by_pair_.end());
  }

  std::optional<std::string> operator()(std::string_view utf8) const {
    if (values_.empty() || utf8.empty()) return std::nullopt;
    const std::u32string text = text::collapse_ws(text::from_utf8(utf8));
    const std::u32string haystack = folded(text);
    // Which values stand where (every occurrence), the longest first at each
    // position.
    std::vector<std::pair<std::size_t, std::size_t>> hits;  // (start, value index)
    for (std::size_t v : single_)
      for (std::size_t at = haystack.find(folded_[v]); at != std::u32string::npos;
           at = haystack.find(folded_[v], at + 1))
        hits.emplace_back(at, v);
    for (std::size_t at = 0; at + 1 < haystack.size(); ++at) {
      const std::uint64_t key = pair_key(haystack[at], haystack[at + 1]);
      for (auto it = std::lower_bound(by_pair_.begin(), by_pair_.end(), std::make_pair(key, std::size_t(0)));
           it != by_pair_.end() && it->first == key; ++it)
        if (haystack.compare(at, folded_[it->second].size(), folded_[it->second]) == 0)
          hits.emplace_back(at, it->second);
    }
    if (hits.empty()) return std::nullopt;
    std::sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      if (folded_[a.second].size() != folded_[b.second].size())
        return folded_[a.second].size() > folded_[b.second].size();
      return a.second < b.second;
    });
    std::u32string out;
    std::size_t done = 0;
    for (const auto& [start, v] : hits) {
      const std::size_t end = start + folded_[v].size();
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

  const std::vector<Replacement>& values_;
  std::vector<std::u32string> folded_;
  std::vector<std::pair<std::uint64_t, std::size_t>> by_pair_;  // (first two code points, value), sorted
  std::vector<std::size_t> single_;                             // values of one code point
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

bool is_file_attachment(fz_context* ctx, pdf_obj* annot) {
  return guarded(ctx, [&] {
    return pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(FileAttachment));
  });
}

// Keys whose whole value goes: metadata streams, page-piece data, nested
// information dictionaries, embedded files and the files they relate to, and
// a form's XFA packets (XML that repeats the fields' data; the fields
// themselves stay and draw the form).
constexpr const char* DROPPED_KEYS[] = {"Metadata", "PieceInfo", "PTEX.InfoDict", "AF", "EF", "RF", "EmbeddedFiles",
                                        "XFA"};

class Scrubber : public ObjectVisitor {
 public:
  Scrubber(fz_context* ctx, const Replacer& values) : ctx_(ctx), values_(values) {}

  void on_dict(pdf_obj* dict) override {
    for (const char* key : DROPPED_KEYS) {
      if (!has_key(ctx_, dict, key)) continue;
      if (std::string_view(key) == "EF") ++attachments_;
      guarded(ctx_, [&] { pdf_dict_dels(ctx_, dict, key); });
    }
    pdf_obj* annots = guarded(ctx_, [&] { return pdf_dict_get(ctx_, dict, PDF_NAME(Annots)); });
    if (!guarded(ctx_, [&] { return pdf_is_array(ctx_, annots); })) return;
    for (int k = guarded(ctx_, [&] { return pdf_array_len(ctx_, annots); }) - 1; k >= 0; --k) {
      if (is_file_attachment(ctx_, guarded(ctx_, [&] { return pdf_array_get(ctx_, annots, k); }))) {
        guarded(ctx_, [&] { pdf_array_delete(ctx_, annots, k); });
      }
    }
  }

  void on_string(pdf_obj* container, pdf_obj* key, int index, pdf_obj* string) override {
    const char* text = guarded(ctx_, [&] { return pdf_to_text_string(ctx_, string); });
    const std::optional<std::string> replaced = values_(text);
    if (!replaced) return;
    const char* utf8 = replaced->c_str();
    guarded(ctx_, [&] {
      pdf_obj* fresh = pdf_new_text_string(ctx_, utf8);
      if (key) pdf_dict_put_drop(ctx_, container, key, fresh);
      else pdf_array_put_drop(ctx_, container, index, fresh);
    });
  }

  int attachments() const noexcept { return attachments_; }

 private:
  fz_context* ctx_;
  const Replacer& values_;
  int attachments_ = 0;
};

class StringCollector : public ObjectVisitor {
 public:
  StringCollector(fz_context* ctx, std::vector<std::string>& out) : ctx_(ctx), out_(out) {}
  void on_string(pdf_obj*, pdf_obj*, int, pdf_obj* string) override {
    const char* text = guarded(ctx_, [&] { return pdf_to_text_string(ctx_, string); });
    if (text && *text) out_.emplace_back(text);
  }

 private:
  fz_context* ctx_;
  std::vector<std::string>& out_;
};

class PrivatePlaces : public ObjectVisitor {
 public:
  PrivatePlaces(fz_context* ctx, pdf_document* doc) : ctx_(ctx), doc_(doc) {}

  void on_dict(pdf_obj* dict) override {
    // A dictionary typed as metadata holds none without a stream: the XMP is
    // a stream's data.
    if (has_key(ctx_, dict, "Metadata") || (type_is(dict, PDF_NAME(Metadata)) && in_stream(dict)))
      found_.insert("METADATI: metadati XMP");
    if (has_key(ctx_, dict, "PieceInfo")) found_.insert("METADATI: dati privati dell'applicazione (PieceInfo)");
    if (has_key(ctx_, dict, "PTEX.InfoDict")) found_.insert("METADATI: dizionario PTEX.InfoDict");
    if (has_key(ctx_, dict, "EF") || has_key(ctx_, dict, "EmbeddedFiles") || has_key(ctx_, dict, "AF") ||
        type_is(dict, PDF_NAME(EmbeddedFile)) || is_file_attachment(ctx_, dict))
      found_.insert("ALLEGATO: file incorporato");
    if (has_key(ctx_, dict, "XFA")) found_.insert("MODULO: dati XFA del modulo");
  }
  void on_string(pdf_obj*, pdf_obj*, int, pdf_obj*) override {}

  std::vector<std::string> found() const { return {found_.begin(), found_.end()}; }

 private:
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
  std::set<std::string> found_;
};

}  // namespace

namespace detail {

std::optional<std::string> replaced_values(std::string_view utf8, const std::vector<Replacement>& values) {
  return Replacer(values)(utf8);
}

}  // namespace detail

std::vector<std::string> scrub_document(const mupdf::Document& doc, const std::vector<Replacement>& values) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = require_pdf(doc);
  const Replacer replacer(values);
  Scrubber scrubber(ctx, replacer);
  walk_document(ctx, pdf, scrubber);
  if (!values.empty()) scrub_marked_content(ctx, pdf, replacer);
  std::vector<std::string> notes;
  if (scrubber.attachments() > 0)
    notes.push_back("rimossi i file allegati al PDF (" + std::to_string(scrubber.attachments()) +
                    "): non sono stati esaminati e potrebbero contenere dati personali");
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
  StringCollector collector(ctx, out);
  walk_document(ctx, pdf, collector);
  for_each_content_stream(ctx, pdf, [&](const ContentStream& cs) {
    MarkedContent state;
    state.strings = &out;
    read_marked_content(ctx, pdf, cs.contents, cs.resources, state);
  });
  return out;
}

std::vector<std::string> private_places_left(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return {};
  PrivatePlaces places(ctx, pdf);
  walk_document(ctx, pdf, places);
  std::vector<std::string> out = places.found();
  const int info_entries = guarded(ctx, [&] {
    return pdf_dict_len(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Info)));
  });
  if (info_entries > 0) out.insert(out.begin(), "METADATI: dizionario Info del documento");
  return out;
}

}  // namespace velatro
