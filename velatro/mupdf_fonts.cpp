// Fonts whose /ToUnicode map contradicts their glyphs. See
// drop_lying_unicode_maps in mupdf.hpp.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <unicode/uchar.h>

#include <algorithm>
#include <set>
#include <string>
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

// ---- composite fonts with an embedded TrueType font ----

// The character each glyph of a TrueType font stands for, by its own
// Unicode cmap: (glyph, code point), one entry per glyph (its smallest code
// point). Empty when the font has no Unicode cmap or FreeType cannot read it.
std::vector<std::pair<unsigned, int>> glyph_characters(const std::vector<unsigned char>& file) {
  std::vector<std::pair<unsigned, int>> out;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return out;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, file.data(), FT_Long(file.size()), 0, &face) == 0) {
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0) {
      FT_UInt glyph = 0;
      for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0; c = FT_Get_Next_Char(face, c, &glyph))
        out.emplace_back(unsigned(glyph), int(c));
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

// What a composite font draws: the embedded TrueType file of its only
// descendant, when its codes are its CIDs (Identity-H or Identity-V) and its
// CIDs its glyphs (CIDToGIDMap Identity, or none). Null otherwise.
fz_buffer* identity_truetype_file(fz_context* ctx, pdf_obj* font) {
  pdf_obj* encoding = pdf_dict_get(ctx, font, PDF_NAME(Encoding));
  const std::string_view name = pdf_is_name(ctx, encoding) ? pdf_to_name(ctx, encoding) : "";
  if (name != "Identity-H" && name != "Identity-V") return nullptr;
  pdf_obj* descendant = pdf_array_get(ctx, pdf_dict_get(ctx, font, PDF_NAME(DescendantFonts)), 0);
  if (!pdf_name_eq(ctx, pdf_dict_get(ctx, descendant, PDF_NAME(Subtype)), PDF_NAME(CIDFontType2))) return nullptr;
  pdf_obj* map = pdf_dict_get(ctx, descendant, PDF_NAME(CIDToGIDMap));
  if (map && !pdf_name_eq(ctx, map, PDF_NAME(Identity))) return nullptr;
  pdf_obj* file = pdf_dict_get(ctx, pdf_dict_get(ctx, descendant, PDF_NAME(FontDescriptor)), PDF_NAME(FontFile2));
  if (!pdf_is_stream(ctx, file)) return nullptr;
  return pdf_load_stream(ctx, file);
}

// A /ToUnicode map from the font's own cmap: each CID to its character.
std::string unicode_map_of(const std::vector<std::pair<unsigned, int>>& characters) {
  static const char* digits = "0123456789ABCDEF";
  const auto hex = [](unsigned v, int width) {
    std::string out(std::size_t(width), '0');
    for (int i = width - 1; i >= 0; --i, v >>= 4) out[std::size_t(i)] = digits[v & 15];
    return out;
  };
  std::string out =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
  std::vector<std::pair<unsigned, int>> kept;
  for (const auto& entry : characters)
    if (entry.first <= 0xFFFF) kept.push_back(entry);
  for (std::size_t i = 0; i < kept.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, kept.size() - i);
    out += std::to_string(n) + " beginbfchar\n";
    for (std::size_t k = i; k < i + n; ++k) {
      const unsigned c = unsigned(kept[k].second);
      const std::string utf16 = c < 0x10000 ? hex(c, 4)
                                            : hex(0xD800 + ((c - 0x10000) >> 10), 4) + hex(0xDC00 + ((c - 0x10000) & 0x3FF), 4);
      out += "<" + hex(kept[k].first, 4) + "> <" + utf16 + ">\n";
    }
    out += "endbfchar\n";
  }
  return out + "endcmap CMapName currentdict /CMap defineresource pop end end\n";
}

// Judges a composite font's /ToUnicode map against its glyphs' own
// characters; when it lies, puts in its place a map made from them (the
// font then reads as it looks, for MuPDF and for any reader of the output).
MapVerdict judge_composite_map(fz_context* ctx, pdf_document* doc, pdf_obj* font) {
  MapVerdict verdict;
  if (!guarded(ctx, [&] {
        return pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type0)) &&
               pdf_is_stream(ctx, pdf_dict_get(ctx, font, PDF_NAME(ToUnicode)));
      }))
    return verdict;
  fz_buffer* buffer = guarded(ctx, [&] { return identity_truetype_file(ctx, font); });
  if (!buffer) return verdict;
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
  const std::vector<unsigned char> file(data, data + size);
  fz_drop_buffer(ctx, buffer);
  const std::vector<std::pair<unsigned, int>> characters = glyph_characters(file);
  if (characters.empty()) return verdict;
  pdf_cmap* cmap = guarded(ctx, [&] { return pdf_load_embedded_cmap(ctx, doc, pdf_dict_get(ctx, font, PDF_NAME(ToUnicode))); });
  for (const auto& [glyph, named] : characters) {
    if (!u_isalnum(UChar32(named))) continue;
    int mapped[256];
    if (pdf_lookup_cmap_full(cmap, glyph, mapped) != 1) continue;
    if (mapped[0] >= 0xE000 && mapped[0] <= 0xF8FF) continue;
    if (same_letter(named, mapped[0]))
      ++verdict.agree;
    else
      ++verdict.contradict;
  }
  pdf_drop_cmap(ctx, cmap);
  if (verdict.contradict >= MIN_CONTRADICTIONS && verdict.contradict > verdict.agree) {
    const std::string map = unicode_map_of(characters);
    guarded(ctx, [&] {
      fz_buffer* text = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(map.data()), map.size());
      fz_try(ctx) { pdf_dict_put_drop(ctx, font, PDF_NAME(ToUnicode), pdf_add_stream(ctx, doc, text, nullptr, 0)); }
      fz_always(ctx) { fz_drop_buffer(ctx, text); }
      fz_catch(ctx) { fz_rethrow(ctx); }
    });
  }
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
        bool composite = false;
        try {
          verdict = guarded(ctx, [&] { return judge_map(ctx, pdf, font); });
          if (verdict.agree == 0 && verdict.contradict == 0) {
            verdict = judge_composite_map(ctx, pdf, font);
            composite = true;
          }
        } catch (const PdfError&) {
          // A map MuPDF cannot read is not used either.
        }
        std::size_t entry = SIZE_MAX;
        if (verdict.contradict >= MIN_CONTRADICTIONS && verdict.contradict > verdict.agree) {
          // A simple font reads by its glyph names without the map; a
          // composite one has been given a map made from its own cmap.
          if (!composite) guarded(ctx, [&] { pdf_dict_del(ctx, font, PDF_NAME(ToUnicode)); });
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
