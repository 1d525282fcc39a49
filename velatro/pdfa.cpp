#include "velatro/pdfa.hpp"

#include <cctype>
#include <vector>

namespace velatro {

namespace {

using mupdf::guarded;

pdf_obj* catalog_of(fz_context* ctx, pdf_document* doc) {
  return guarded(ctx, [&] { return pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)); });
}

std::string stream_text(fz_context* ctx, pdf_obj* stream) {
  try {
    const mupdf::Buffer buf(guarded(ctx, [&] { return pdf_load_stream(ctx, stream); }), {ctx});
    unsigned char* data = nullptr;
    const std::size_t len = fz_buffer_storage(ctx, buf.get(), &data);
    return std::string(reinterpret_cast<const char*>(data), len);
  } catch (const PdfError&) {
    return {};
  }
}

bool name_is(fz_context* ctx, pdf_obj* obj, pdf_obj* key, const char* name) {
  return guarded(ctx, [&] { return std::string_view(pdf_to_name(ctx, pdf_dict_get(ctx, obj, key))) == name; });
}

// Whether a font dictionary carries its font program: its own descriptor's
// file, or for a composite font its descendant's. Type 3 fonts are drawn by
// content of their own.
bool font_embedded(fz_context* ctx, pdf_obj* font) {
  return guarded(ctx, [&] {
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3))) return true;
    pdf_obj* f = font;
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type0)))
      f = pdf_array_get(ctx, pdf_dict_get(ctx, font, PDF_NAME(DescendantFonts)), 0);
    pdf_obj* desc = pdf_dict_get(ctx, f, PDF_NAME(FontDescriptor));
    return pdf_dict_get(ctx, desc, PDF_NAME(FontFile)) || pdf_dict_get(ctx, desc, PDF_NAME(FontFile2)) ||
           pdf_dict_get(ctx, desc, PDF_NAME(FontFile3));
  });
}

// The label font as the redaction writes it: standard Helvetica, not
// embedded.
bool is_standard_helvetica(fz_context* ctx, pdf_obj* font) {
  return name_is(ctx, font, PDF_NAME(Subtype), "Type1") && name_is(ctx, font, PDF_NAME(BaseFont), "Helvetica") &&
         name_is(ctx, font, PDF_NAME(Encoding), "WinAnsiEncoding") && guarded(ctx, [&] {
           return !pdf_dict_get(ctx, font, PDF_NAME(FontDescriptor)) && !pdf_dict_get(ctx, font, PDF_NAME(Widths));
         });
}

// The standard Helvetica fonts of the document get MuPDF's own Helvetica
// (Nimbus Sans, metric-compatible: the labels keep their places) embedded
// in place, as a compact font program with the widths of its Windows-1252
// codes, in which the labels are written. Every reference to them stays.
void embed_helvetica(fz_context* ctx, pdf_document* doc, const std::vector<int>& fonts) {
  if (fonts.empty()) return;
  int len = 0;
  const unsigned char* program = guarded(ctx, [&] { return fz_lookup_base14_font(ctx, "Helvetica", &len); });
  if (!program || len <= 0) return;
  const mupdf::Handle<fz_font, fz_drop_font> font(
      guarded(ctx, [&] { return fz_new_font_from_memory(ctx, "Helvetica", program, len, 0, 0); }), {ctx});
  constexpr int FIRST = 32, LAST = 255;
  std::vector<int> widths;
  for (int code = FIRST; code <= LAST; ++code) {
    const int rune = fz_unicode_from_windows_1252[code];
    widths.push_back(rune ? int(guarded(ctx, [&] {
                       return fz_advance_glyph(ctx, font.get(), fz_encode_character(ctx, font.get(), rune), 0);
                     }) * 1000 + 0.5)
                          : 0);
  }
  const fz_rect bbox = guarded(ctx, [&] { return fz_font_bbox(ctx, font.get()); });
  guarded(ctx, [&] {
    fz_buffer* data = fz_new_buffer_from_copied_data(ctx, program, std::size_t(len));
    pdf_obj* file_dict = nullptr;
    pdf_obj* file = nullptr;
    pdf_obj* descriptor = nullptr;
    pdf_obj* width_array = nullptr;
    fz_var(file_dict);
    fz_var(file);
    fz_var(descriptor);
    fz_var(width_array);
    fz_try(ctx) {
      file_dict = pdf_new_dict(ctx, doc, 1);
      pdf_dict_put(ctx, file_dict, PDF_NAME(Subtype), PDF_NAME(Type1C));
      file = pdf_add_stream(ctx, doc, data, file_dict, 0);
      descriptor = pdf_add_new_dict(ctx, doc, 10);
      pdf_dict_put(ctx, descriptor, PDF_NAME(Type), PDF_NAME(FontDescriptor));
      pdf_dict_put_name(ctx, descriptor, PDF_NAME(FontName), "Helvetica");
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(Flags), 32);  // non-symbolic
      pdf_dict_put_rect(ctx, descriptor, PDF_NAME(FontBBox),
                        fz_make_rect(bbox.x0 * 1000, bbox.y0 * 1000, bbox.x1 * 1000, bbox.y1 * 1000));
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(ItalicAngle), 0);
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(Ascent), 718);
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(Descent), -207);
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(CapHeight), 718);
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(StemV), 88);
      pdf_dict_put(ctx, descriptor, PDF_NAME(FontFile3), file);
      width_array = pdf_add_new_array(ctx, doc, LAST - FIRST + 1);
      for (int w : widths) pdf_array_push_int(ctx, width_array, w);
      for (int num : fonts) {
        pdf_obj* dict = pdf_load_object(ctx, doc, num);
        fz_try(ctx) {
          pdf_dict_put_int(ctx, dict, PDF_NAME(FirstChar), FIRST);
          pdf_dict_put_int(ctx, dict, PDF_NAME(LastChar), LAST);
          pdf_dict_put(ctx, dict, PDF_NAME(Widths), width_array);
          pdf_dict_put(ctx, dict, PDF_NAME(FontDescriptor), descriptor);
        }
        fz_always(ctx) { pdf_drop_obj(ctx, dict); }
        fz_catch(ctx) { fz_rethrow(ctx); }
      }
    }
    fz_always(ctx) {
      pdf_drop_obj(ctx, width_array);
      pdf_drop_obj(ctx, descriptor);
      pdf_drop_obj(ctx, file);
      pdf_drop_obj(ctx, file_dict);
      fz_drop_buffer(ctx, data);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
}

// Direct objects nested deeper than this inside one object are not looked
// into.
constexpr int MAX_NESTING = 64;

std::string forbidden_in_dict(fz_context* ctx, pdf_obj* obj, const PdfaLevel& level);

// What the declared level forbids that the document still holds; empty
// when nothing.
std::string forbidden_in(fz_context* ctx, pdf_document* doc, const PdfaLevel& level) {
  const int count = guarded(ctx, [&] { return pdf_xref_len(ctx, doc); });
  for (int num = 1; num < count; ++num) {
    pdf_obj* obj = nullptr;
    try {
      obj = guarded(ctx, [&] { return pdf_load_object(ctx, doc, num); });
    } catch (const PdfError&) {
      continue;
    }
    const mupdf::Obj held(obj, {ctx});
    // The dictionaries written inside the object too (a page's resources
    // hold their graphics states directly).
    std::vector<std::pair<pdf_obj*, int>> stack{{obj, 0}};
    while (!stack.empty()) {
      const auto [dict, depth] = stack.back();
      stack.pop_back();
      const std::string why = forbidden_in_dict(ctx, dict, level);
      if (!why.empty()) return why;
      if (depth >= MAX_NESTING) continue;
      guarded(ctx, [&] {
        const bool is_dict = pdf_is_dict(ctx, dict);
        for (int i = 0, n = is_dict ? pdf_dict_len(ctx, dict) : pdf_array_len(ctx, dict); i < n; ++i) {
          pdf_obj* v = is_dict ? pdf_dict_get_val(ctx, dict, i) : pdf_array_get(ctx, dict, i);
          if (!pdf_is_indirect(ctx, v) && (pdf_is_dict(ctx, v) || pdf_is_array(ctx, v))) stack.emplace_back(v, depth + 1);
        }
      });
    }
  }
  if (guarded(ctx, [&] { return pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Encrypt)) != nullptr; }))
    return "è cifrato";
  return {};
}

// What the declared level forbids in one dictionary (or array: nothing).
std::string forbidden_in_dict(fz_context* ctx, pdf_obj* obj, const PdfaLevel& level) {
  if (!guarded(ctx, [&] { return pdf_is_dict(ctx, obj); })) return {};
  if (name_is(ctx, obj, PDF_NAME(Type), "Font") && !name_is(ctx, obj, PDF_NAME(Subtype), "CIDFontType0") &&
      !name_is(ctx, obj, PDF_NAME(Subtype), "CIDFontType2") && !font_embedded(ctx, obj))
    return "ha un carattere non incorporato";
  const bool lzw = guarded(ctx, [&] {
    pdf_obj* filter = pdf_dict_get(ctx, obj, PDF_NAME(Filter));
    const int n = pdf_is_array(ctx, filter) ? pdf_array_len(ctx, filter) : 1;
    for (int i = 0; i < n; ++i) {
      pdf_obj* f = pdf_is_array(ctx, filter) ? pdf_array_get(ctx, filter, i) : filter;
      if (pdf_name_eq(ctx, f, PDF_NAME(LZWDecode)) || pdf_name_eq(ctx, f, PDF_NAME(LZW))) return true;
    }
    return false;
  });
  if (lzw) return "ha un flusso compresso con LZW";
  if (guarded(ctx, [&] { return pdf_dict_get(ctx, obj, PDF_NAME(JS)) || pdf_dict_get(ctx, obj, PDF_NAME(JavaScript)); }))
    return "contiene JavaScript";
  if (level.part <= 2 && guarded(ctx, [&] { return pdf_dict_get(ctx, obj, PDF_NAME(EmbeddedFiles)) != nullptr; }))
    return "contiene file allegati";
  if (level.part == 1) {
    const bool transparent = guarded(ctx, [&] {
      pdf_obj* smask = pdf_dict_get(ctx, obj, PDF_NAME(SMask));
      if (smask && !pdf_name_eq(ctx, smask, PDF_NAME(None))) return true;
      for (pdf_obj* key : {PDF_NAME(CA), PDF_NAME(ca)}) {
        pdf_obj* alpha = pdf_dict_get(ctx, obj, key);
        if (alpha && pdf_to_real(ctx, alpha) < 1) return true;
      }
      pdf_obj* group = pdf_dict_get(ctx, obj, PDF_NAME(Group));
      return pdf_name_eq(ctx, pdf_dict_get(ctx, group, PDF_NAME(S)), PDF_NAME(Transparency)) != 0;
    });
    if (transparent) return "usa la trasparenza, che PDF/A-1 non ammette";
  }
  return {};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The one character that a property of the identification holds, written
// as an element (<pdfaid:part>2</pdfaid:part>) or as an attribute
// (pdfaid:part="2"), when it is one of `allowed`; 0 otherwise.
char property_value(std::string_view xmp, std::string_view property, std::string_view allowed) {
  for (std::size_t at = xmp.find(property); at != std::string_view::npos; at = xmp.find(property, at + 1)) {
    std::size_t i = at + property.size();
    while (i < xmp.size() && is_blank(xmp[i])) ++i;
    if (i >= xmp.size()) break;
    char close = '<';
    if (xmp[i] == '=') {
      ++i;
      while (i < xmp.size() && is_blank(xmp[i])) ++i;
      if (i >= xmp.size() || (xmp[i] != '"' && xmp[i] != '\'')) continue;
      close = xmp[i];
    } else if (xmp[i] != '>') {
      continue;
    }
    ++i;
    while (i < xmp.size() && is_blank(xmp[i])) ++i;
    if (i >= xmp.size() || allowed.find(xmp[i]) == std::string_view::npos) continue;
    const char value = xmp[i++];
    while (i < xmp.size() && is_blank(xmp[i])) ++i;
    if (i < xmp.size() && xmp[i] == close) return value;
  }
  return 0;
}

std::optional<PdfaLevel> pdfa_level_in(std::string_view xmp) {
  const char part = property_value(xmp, "pdfaid:part", "123");
  if (!part) return std::nullopt;
  const char conformance = property_value(xmp, "pdfaid:conformance", "ABUabu");
  return PdfaLevel{part - '0', std::string(1, conformance ? char(std::toupper(static_cast<unsigned char>(conformance))) : 'B')};
}

std::string level_name(const PdfaLevel& level) { return "PDF/A-" + std::to_string(level.part) + level.conformance; }

}  // namespace

namespace detail {

std::optional<PdfaLevel> pdfa_level_of(std::string_view xmp) {
  return pdfa_level_in(xmp);
}

std::string pdfa_xmp(const PdfaLevel& level) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
         "<pdfaid:part>" +
         std::to_string(level.part) + "</pdfaid:part>\n<pdfaid:conformance>" + level.conformance +
         "</pdfaid:conformance>\n"
         "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"r\"?>";
}

}  // namespace detail

std::optional<PdfaLevel> declared_pdfa(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return std::nullopt;
  pdf_obj* metadata = guarded(ctx, [&] { return pdf_dict_get(ctx, catalog_of(ctx, pdf), PDF_NAME(Metadata)); });
  if (!guarded(ctx, [&] { return pdf_is_stream(ctx, metadata); })) return std::nullopt;
  return detail::pdfa_level_of(stream_text(ctx, metadata));
}

std::string keep_pdfa(const mupdf::Document& doc, const PdfaLevel& level) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  std::vector<int> helvetica;
  const int count = guarded(ctx, [&] { return pdf_xref_len(ctx, pdf); });
  for (int num = 1; num < count; ++num) {
    pdf_obj* obj = nullptr;
    try {
      obj = guarded(ctx, [&] { return pdf_load_object(ctx, pdf, num); });
    } catch (const PdfError&) {
      continue;
    }
    const mupdf::Obj held(obj, {ctx});
    if (guarded(ctx, [&] { return pdf_is_dict(ctx, obj); }) && name_is(ctx, obj, PDF_NAME(Type), "Font") &&
        is_standard_helvetica(ctx, obj))
      helvetica.push_back(num);
  }
  embed_helvetica(ctx, pdf, helvetica);
  const std::string name = level_name(level);
  if (const std::string why = forbidden_in(ctx, pdf, level); !why.empty())
    return "il PDF dichiarava la conformità " + name + ", ma il PDF anonimizzato " + why +
           ": la dichiarazione è stata tolta e il PDF anonimizzato non è un PDF/A";
  // Level A asks that all text be marked in the structure tree, and the
  // labels are not: what stays is level B of the same PDF/A version.
  PdfaLevel kept = level;
  if (kept.conformance == "A") kept.conformance = "B";
  const std::string xmp = detail::pdfa_xmp(kept);
  guarded(ctx, [&] {
    fz_buffer* buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(xmp.data()), xmp.size());
    pdf_obj* dict = nullptr;
    pdf_obj* stream = nullptr;
    fz_var(dict);
    fz_var(stream);
    fz_try(ctx) {
      dict = pdf_new_dict(ctx, pdf, 2);
      pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(Metadata));
      pdf_dict_put(ctx, dict, PDF_NAME(Subtype), PDF_NAME(XML));
      stream = pdf_add_stream(ctx, pdf, buf, dict, 0);
      pdf_dict_put(ctx, catalog_of(ctx, pdf), PDF_NAME(Metadata), stream);
    }
    fz_always(ctx) {
      pdf_drop_obj(ctx, stream);
      pdf_drop_obj(ctx, dict);
      fz_drop_buffer(ctx, buf);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  const std::string kept_name = level_name(kept);
  return "il PDF è un " + name + " e il PDF anonimizzato " +
         (kept == level ? std::string("lo resta")
                        : "è un " + kept_name + " (il livello A chiede che tutto il testo sia marcato nella struttura "
                                                "del documento, e le etichette non lo sono)") +
         ": dei metadati XMP resta solo l'identificazione " + kept_name +
         ", il profilo di colore (output intent) è conservato e i caratteri delle etichette sono incorporati";
}

}  // namespace velatro
