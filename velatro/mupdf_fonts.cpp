// Fonts whose /ToUnicode map contradicts their glyphs. See
// drop_lying_unicode_maps in mupdf.hpp.
#include <unicode/uchar.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "velatro/mupdf.hpp"

namespace velatro::mupdf {

namespace {

// A map is taken to lie when at least this many codes that the encoding
// names as letters or digits map to something else, and they outnumber the
// codes on which the two agree.
constexpr int MIN_CONTRADICTIONS = 3;
// Forms inside forms are followed this deep for their fonts.
constexpr int MAX_RESOURCE_DEPTH = 16;

// What the encoding and the /ToUnicode map of a simple font say of its
// codes: on how many letters and digits they agree, on how many not.
struct MapVerdict {
  int agree = 0;
  int contradict = 0;
};

// The glyph names of a simple font's codes, from its /Encoding (a base
// encoding and its /Differences). Fonts without an explicit encoding (their
// own built-in one, symbols) are not judged: every entry stays null.
void glyph_names(fz_context* ctx, pdf_obj* font, const char* names[256]) {
  std::fill(names, names + 256, nullptr);
  pdf_obj* encoding = pdf_dict_get(ctx, font, PDF_NAME(Encoding));
  pdf_obj* base = pdf_is_dict(ctx, encoding) ? pdf_dict_get(ctx, encoding, PDF_NAME(BaseEncoding)) : encoding;
  const char* const* table = nullptr;
  const std::string_view base_name = pdf_is_name(ctx, base) ? pdf_to_name(ctx, base) : "";
  if (base_name == "WinAnsiEncoding")
    table = fz_glyph_name_from_win_ansi;
  else if (base_name == "MacRomanEncoding")
    table = fz_glyph_name_from_mac_roman;
  else if (base_name == "StandardEncoding" || (pdf_is_dict(ctx, encoding) && !base))
    table = fz_glyph_name_from_adobe_standard;
  if (!table && !pdf_is_dict(ctx, encoding)) return;
  if (table) std::copy(table, table + 256, names);
  pdf_obj* differences = pdf_is_dict(ctx, encoding) ? pdf_dict_get(ctx, encoding, PDF_NAME(Differences)) : nullptr;
  int code = 0;
  for (int i = 0, n = pdf_array_len(ctx, differences); i < n; ++i) {
    pdf_obj* item = pdf_array_get(ctx, differences, i);
    if (pdf_is_int(ctx, item)) {
      code = pdf_to_int(ctx, item);
    } else if (pdf_is_name(ctx, item)) {
      if (code >= 0 && code < 256) names[code] = pdf_to_name(ctx, item);
      ++code;
    }
  }
}

// Whether two code points are the same letter or digit, case aside.
bool same_letter(int a, int b) {
  return u_foldCase(UChar32(a), U_FOLD_CASE_DEFAULT) == u_foldCase(UChar32(b), U_FOLD_CASE_DEFAULT);
}

MapVerdict judge_map(fz_context* ctx, pdf_document* doc, pdf_obj* font) {
  MapVerdict verdict;
  pdf_obj* subtype = pdf_dict_get(ctx, font, PDF_NAME(Subtype));
  if (!pdf_name_eq(ctx, subtype, PDF_NAME(Type1)) && !pdf_name_eq(ctx, subtype, PDF_NAME(TrueType)) &&
      !pdf_name_eq(ctx, subtype, PDF_NAME(MMType1)))
    return verdict;  // Type 3 glyph names are the producer's own; composite fonts have none
  pdf_obj* map = pdf_dict_get(ctx, font, PDF_NAME(ToUnicode));
  if (!pdf_is_stream(ctx, map)) return verdict;
  const char* names[256];
  glyph_names(ctx, font, names);
  if (std::none_of(names, names + 256, [](const char* n) { return n != nullptr; })) return verdict;
  pdf_cmap* cmap = pdf_load_embedded_cmap(ctx, doc, map);
  for (int code = 0; code < 256; ++code) {
    if (!names[code]) continue;
    const int named = fz_unicode_from_glyph_name(names[code]);
    if (named <= 0 || !u_isalnum(UChar32(named))) continue;
    int mapped[256];
    if (pdf_lookup_cmap_full(cmap, unsigned(code), mapped) != 1) continue;  // unmapped, or a ligature's letters
    // A symbol font drawn through a text encoding maps its glyphs to the
    // private use area: its names are not its glyphs.
    if (mapped[0] >= 0xE000 && mapped[0] <= 0xF8FF) continue;
    if (same_letter(named, mapped[0]))
      ++verdict.agree;
    else
      ++verdict.contradict;
  }
  pdf_drop_cmap(ctx, cmap);
  return verdict;
}

// The fonts of a page's resources and of the forms they draw, by object.
void collect_fonts(fz_context* ctx, pdf_obj* resources, int depth, std::set<int>& forms,
                   std::vector<std::pair<int, pdf_obj*>>& out) {
  if (!resources || depth > MAX_RESOURCE_DEPTH) return;
  pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
  for (int i = 0, n = pdf_dict_len(ctx, fonts); i < n; ++i) {
    pdf_obj* font = pdf_dict_get_val(ctx, fonts, i);
    if (pdf_is_dict(ctx, font)) out.emplace_back(pdf_to_num(ctx, font), font);
  }
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  for (int i = 0, n = pdf_dict_len(ctx, xobjects); i < n; ++i) {
    pdf_obj* x = pdf_dict_get_val(ctx, xobjects, i);
    const int num = pdf_to_num(ctx, x);
    if (!pdf_is_stream(ctx, x) || (num > 0 && !forms.insert(num).second)) continue;
    if (!pdf_name_eq(ctx, pdf_dict_get(ctx, x, PDF_NAME(Subtype)), PDF_NAME(Form))) continue;
    collect_fonts(ctx, pdf_dict_get(ctx, x, PDF_NAME(Resources)), depth + 1, forms, out);
  }
}

std::string font_name(fz_context* ctx, pdf_obj* font) {
  std::string name = guarded(ctx, [&] { return pdf_to_name(ctx, pdf_dict_get(ctx, font, PDF_NAME(BaseFont))); });
  // A subset's tag ("ABCDEF+Helvetica") says nothing to the reader.
  if (name.size() > 7 && name[6] == '+' &&
      std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; }))
    name.erase(0, 7);
  return name.empty() ? std::string("senza nome") : name;
}

}  // namespace

std::vector<LyingFont> drop_lying_unicode_maps(const Document& doc) {
  std::vector<LyingFont> lying;
  pdf_document* pdf = pdf_of(doc);
  if (!pdf) return lying;
  fz_context* ctx = context_of(doc);
  const int pages = count_pages(doc);
  std::unordered_map<int, std::size_t> judged;  // font object to its entry in `lying`, or SIZE_MAX
  for (int index = 0; index < pages; ++index) {
    std::vector<std::pair<int, pdf_obj*>> fonts;
    std::set<int> forms;
    try {
      guarded(ctx, [&] {
        pdf_obj* page = pdf_lookup_page_obj(ctx, pdf, index);
        collect_fonts(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)), 0, forms, fonts);
      });
    } catch (const PdfError&) {
      // A page that cannot be found fails where it is read; the pages that a
      // damaged tree claims beyond it (billions) are not walked.
      break;
    }
    for (const auto& [num, font] : fonts) {
      auto known = num > 0 ? judged.find(num) : judged.end();
      if (known == judged.end()) {
        MapVerdict verdict;
        try {
          verdict = guarded(ctx, [&] { return judge_map(ctx, pdf, font); });
        } catch (const PdfError&) {
          // A map MuPDF cannot read is not used either.
        }
        std::size_t entry = SIZE_MAX;
        if (verdict.contradict >= MIN_CONTRADICTIONS && verdict.contradict > verdict.agree) {
          guarded(ctx, [&] { pdf_dict_del(ctx, font, PDF_NAME(ToUnicode)); });
          lying.push_back({font_name(ctx, font), {}});
          entry = lying.size() - 1;
        }
        if (num > 0) known = judged.emplace(num, entry).first;
        if (entry != SIZE_MAX && lying[entry].pages.empty()) lying[entry].pages.push_back(index + 1);
        continue;
      }
      if (known->second == SIZE_MAX) continue;
      std::vector<int>& on = lying[known->second].pages;
      if (on.empty() || on.back() != index + 1) on.push_back(index + 1);
    }
  }
  return lying;
}

}  // namespace velatro::mupdf
