// Archival PDFs: an input that declares PDF/A keeps declaring it, with only
// the identification left of its XMP, its output intent and every font
// embedded (the labels' too), or says that it no longer does. The inputs
// are LibreOffice's PDF/A exports of tests/data/pdfa_libreoffice.fodt,
// whose properties name a person and her tax code, made with LibreOffice
// 7.4 (Debian 12):
//   soffice --headless --convert-to 'pdf:writer_pdf_Export:{"SelectPdfVersion":
//     {"type":"long","value":"1"},"UseTaggedPDF":{"type":"boolean","value":"false"}}' pdfa_libreoffice.fodt
//   (the same with "value":"2" and no UseTaggedPDF for PDF/A-2)
// LibreOffice writes PDF/A-1 at level A whatever is asked.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pdfa.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/redact.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

std::string uncompressed(const std::vector<unsigned char>& pdf) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "f.pdf", pdf);
  std::string out;
  std::FILE* pipe = popen(("qpdf --qdf --object-streams=disable " + (tmp / "f.pdf").string() + " - 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::optional<PdfaLevel> declared(const std::vector<unsigned char>& pdf) {
  const mupdf::Context ctx;
  return declared_pdfa(mupdf::open_pdf(ctx, pdf));
}

// Fonts of the file that carry no font program (Type 3 fonts excepted).
int fonts_not_embedded(const std::vector<unsigned char>& pdf) {
  const mupdf::Context context;
  const mupdf::Document doc = mupdf::open_pdf(context, pdf);
  fz_context* ctx = context.get();
  pdf_document* p = mupdf::pdf_of(doc);
  int missing = 0;
  const int count = mupdf::guarded(ctx, [&] { return pdf_xref_len(ctx, p); });
  for (int num = 1; num < count; ++num) {
    missing += mupdf::guarded(ctx, [&] {
      pdf_obj* obj = pdf_load_object(ctx, p, num);
      int bad = 0;
      if (pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Type)), PDF_NAME(Font))) {
        pdf_obj* subtype = pdf_dict_get(ctx, obj, PDF_NAME(Subtype));
        pdf_obj* font = pdf_name_eq(ctx, subtype, PDF_NAME(Type0))
                            ? pdf_array_get(ctx, pdf_dict_get(ctx, obj, PDF_NAME(DescendantFonts)), 0)
                            : obj;
        pdf_obj* desc = pdf_dict_get(ctx, font, PDF_NAME(FontDescriptor));
        if (!pdf_name_eq(ctx, subtype, PDF_NAME(Type3)) && !pdf_dict_get(ctx, desc, PDF_NAME(FontFile)) &&
            !pdf_dict_get(ctx, desc, PDF_NAME(FontFile2)) && !pdf_dict_get(ctx, desc, PDF_NAME(FontFile3)))
          bad = 1;
      }
      pdf_drop_obj(ctx, obj);
      return bad;
    });
  }
  return missing;
}

std::string notes_of(const Report& report) {
  std::string notes;
  for (const std::string& note : report.notes) notes += note + "\n";
  return notes;
}

TEST(Pdfa, LibreOfficeExportsStayPdfa) {
  const struct {
    const char* file;
    PdfaLevel in, out;
    const char* note;
  } cases[] = {
      // LibreOffice writes PDF/A-1 tagged, at level A.
      {"pdfa1_libreoffice.pdf", {1, "A"}, {1, "B"},
       "il PDF è un PDF/A-1A e il PDF anonimizzato è un PDF/A-1B (il livello A chiede che tutto il testo sia marcato "
       "nella struttura del documento, e le etichette non lo sono): dei metadati XMP resta solo l'identificazione "
       "PDF/A-1B, il profilo di colore (output intent) è conservato e i caratteri delle etichette sono incorporati"},
      {"pdfa2b_libreoffice.pdf", {2, "B"}, {2, "B"},
       "il PDF è un PDF/A-2B e il PDF anonimizzato lo resta: dei metadati XMP resta solo l'identificazione PDF/A-2B, "
       "il profilo di colore (output intent) è conservato e i caratteri delle etichette sono incorporati"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<unsigned char> input = fixtures::read_bytes(fs::path(VELATRO_TEST_DIR) / "data" / c.file);
    ASSERT_EQ(declared(input), c.in);
    const std::string before = uncompressed(input);
    ASSERT_TRUE(has(before, "Mario Rossi")) << "the fixture's XMP names the author";
    Config config;
    config.mode = MODE_LABEL;
    const auto [output, report] = anonymize_bytes(input, config);
    EXPECT_EQ(report.findings().size(), 1u);
    EXPECT_TRUE(has(notes_of(report), c.note)) << notes_of(report);

    EXPECT_EQ(declared(output), c.out);
    const std::string raw(output.begin(), output.end());
    EXPECT_TRUE(has(raw, detail::pdfa_xmp(c.out))) << "the XMP packet is written unfiltered, alone";
    const std::string after = uncompressed(output);
    for (const char* gone : {"Mario Rossi", "RSSMRA80A01H501U", "LibreOffice", "Compravendita", "xmpMM", "dc:",
                             "DocumentID"})
      EXPECT_FALSE(has(after, gone)) << gone;
    EXPECT_TRUE(has(after, "/OutputIntents")) << "the output intent stays";
    EXPECT_TRUE(has(after, "/DestOutputProfile"));
    EXPECT_TRUE(has(after, "/FontFile3")) << "the labels' font is embedded";
    EXPECT_EQ(fonts_not_embedded(output), 0);
    const std::string text = fixtures::all_text(output);
    EXPECT_TRUE(has(text, "[CODICE FISCALE]")) << text;
    EXPECT_TRUE(has(text, "del venditore")) << text;
  }
}

// What a fixture adds to its page's resources.
enum class Added { nothing, transparency, lzw };

// `pdf` with a graphics state of 50 % opacity, or a form compressed with
// LZW (the PDF reference's example data), in its page's resources.
std::vector<unsigned char> with_added(const std::vector<unsigned char>& pdf, Added added) {
  if (added == Added::nothing) return pdf;
  const mupdf::Context context;
  const mupdf::Document doc = mupdf::open_pdf(context, pdf);
  fz_context* ctx = context.get();
  pdf_document* p = mupdf::pdf_of(doc);
  mupdf::guarded(ctx, [&] {
    pdf_obj* resources = pdf_dict_get(ctx, pdf_lookup_page_obj(ctx, p, 0), PDF_NAME(Resources));
    if (added == Added::transparency) {
      pdf_obj* states = pdf_dict_put_dict(ctx, resources, PDF_NAME(ExtGState), 1);
      pdf_obj* state = pdf_dict_puts_dict(ctx, states, "G0", 1);
      pdf_dict_put_real(ctx, state, PDF_NAME(ca), 0.5);
      return;
    }
    static const unsigned char LZW[] = {0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01};
    fz_buffer* data = fz_new_buffer_from_copied_data(ctx, LZW, sizeof LZW);
    pdf_obj* dict = pdf_new_dict(ctx, p, 4);
    pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(XObject));
    pdf_dict_put(ctx, dict, PDF_NAME(Subtype), PDF_NAME(Form));
    pdf_dict_put(ctx, dict, PDF_NAME(Filter), PDF_NAME(LZWDecode));
    pdf_dict_put_rect(ctx, dict, PDF_NAME(BBox), fz_make_rect(0, 0, 10, 10));
    pdf_obj* form = pdf_add_stream(ctx, p, data, dict, 1);
    pdf_dict_puts(ctx, pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1), "L0", form);
    pdf_drop_obj(ctx, form);
    pdf_drop_obj(ctx, dict);
    fz_drop_buffer(ctx, data);
  });
  return save_to_bytes(doc);
}

// A declaration that no longer holds goes, and the note says why; a PDF
// that declares nothing gets no XMP at all.
TEST(Pdfa, ADeclarationThatNoLongerHoldsIsDropped) {
  const auto page = [](const char* font) {
    return fixtures::doc({fixtures::text_page({fixtures::line(72, 100, "Codice fiscale RSSMRA80A01H501U", 11, font)})});
  };
  const struct {
    const char* name;
    fixtures::DocSpec spec;
    std::optional<PdfaLevel> level;  // declared by the input
    Added added;
    std::optional<PdfaLevel> kept;
    std::string note;
  } cases[] = {
      {"a font not embedded", page("Times-Roman"), PdfaLevel{2, "B"}, Added::nothing, std::nullopt,
       "il PDF dichiarava la conformità PDF/A-2B, ma il PDF anonimizzato ha un carattere non incorporato: la "
       "dichiarazione è stata tolta e il PDF anonimizzato non è un PDF/A"},
      {"transparency in PDF/A-1", page("Helvetica"), PdfaLevel{1, "B"}, Added::transparency, std::nullopt,
       "il PDF dichiarava la conformità PDF/A-1B, ma il PDF anonimizzato usa la trasparenza, che PDF/A-1 non ammette"},
      {"transparency in PDF/A-2", page("Helvetica"), PdfaLevel{2, "B"}, Added::transparency, PdfaLevel{2, "B"},
       "il PDF è un PDF/A-2B e il PDF anonimizzato lo resta"},
      {"LZW compression", page("Helvetica"), PdfaLevel{2, "U"}, Added::lzw, std::nullopt,
       "il PDF dichiarava la conformità PDF/A-2U, ma il PDF anonimizzato ha un flusso compresso con LZW"},
      {"no declaration", page("Helvetica"), std::nullopt, Added::nothing, std::nullopt, ""},
  };
  Config config;
  config.mode = MODE_LABEL;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::DocSpec spec = c.spec;
    if (c.level) spec.xmp = detail::pdfa_xmp(*c.level);
    std::vector<unsigned char> input = fixtures::make_pdf(spec);
    input = with_added(input, c.added);
    const auto [output, report] = anonymize_bytes(input, config);
    const std::string notes = notes_of(report);
    if (c.note.empty()) EXPECT_FALSE(has(notes, "PDF/A")) << notes;
    else EXPECT_TRUE(has(notes, c.note)) << notes;
    EXPECT_EQ(declared(output), c.kept);
    EXPECT_EQ(has(uncompressed(output), "/Metadata"), c.kept.has_value());
  }
}

// The identification as XMP writes it: elements or attributes.
TEST(Pdfa, TheDeclaredLevelIsRead) {
  const struct {
    const char* xmp;
    std::optional<PdfaLevel> level;
  } cases[] = {
      {"<pdfaid:part>2</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>", PdfaLevel{2, "B"}},
      {"<rdf:Description pdfaid:part=\"1\" pdfaid:conformance=\"a\"/>", PdfaLevel{1, "A"}},
      {"<pdfaid:part>3</pdfaid:part><pdfaid:conformance>U</pdfaid:conformance>", PdfaLevel{3, "U"}},
      {"<pdfaid:part> 2 </pdfaid:part>", PdfaLevel{2, "B"}},  // no conformance written: B
      {"pdfaid:part = '3' pdfaid:conformance='U'", PdfaLevel{3, "U"}},
      {"<pdfaid:part>4</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance>", std::nullopt},
      {"<pdfaid:part>2b</pdfaid:part>", std::nullopt},
      {"<dc:title>PDF/A</dc:title>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::pdfa_level_of(c.xmp), c.level) << c.xmp;
}

}  // namespace
}  // namespace velatro
