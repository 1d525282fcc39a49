// What the writer does to a document on its way out: pages that the run did
// not change keep their content as it was, the page tree keeps one object per
// page, names survive the compact layout, duplicate streams are merged, a
// sparse numbering is compacted, and a page tree with entries that are not
// pages is repaired. Each case is a small PDF written by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <tuple>
#include <map>
#include <string>
#include <vector>

#include "support/raw_pdf.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/redact.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using Bytes = std::vector<unsigned char>;

using fixtures::raw_pdf;

std::string stream(const std::string& dict_entries, const std::string& data) {
  return fixtures::stream_object(dict_entries, data);
}

const std::string FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
// A line holding a tax code, which every run finds.
const std::string FOUND_LINE = "BT /F1 12 Tf 72 720 Td (Codice fiscale RSSMRA80A01H501U) Tj ET";

std::string page(const std::string& contents, const std::string& resources = "", const std::string& extra = "") {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> " + resources +
         " >> /Contents " + contents + " " + extra + " >>";
}

// The decoded first content stream of page `number` of `pdf`.
std::string page_content(const Bytes& pdf, int number) {
  mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, pdf);
  fz_context* c = ctx.get();
  pdf_document* d = mupdf::pdf_of(doc);
  fz_buffer* buf = mupdf::guarded(c, [&] {
    pdf_obj* contents = pdf_dict_get(c, pdf_lookup_page_obj(c, d, number), PDF_NAME(Contents));
    if (pdf_is_array(c, contents)) contents = pdf_array_get(c, contents, 0);
    return pdf_load_stream(c, contents);
  });
  mupdf::Buffer held(buf, {c});
  unsigned char* data = nullptr;
  const std::size_t len = fz_buffer_storage(c, buf, &data);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Facts about a written PDF, read with MuPDF.
struct Written {
  int pages = 0;
  std::vector<int> page_numbers;  // object number of each page
  int xref_len = 0;
};

Written inspect(const Bytes& pdf, const std::function<void(fz_context*, pdf_document*)>& more = {}) {
  mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, pdf);
  fz_context* c = ctx.get();
  pdf_document* d = mupdf::pdf_of(doc);
  Written w;
  w.pages = mupdf::count_pages(doc);
  for (int i = 0; i < w.pages; ++i)
    w.page_numbers.push_back(mupdf::guarded(c, [&] { return pdf_to_num(c, pdf_lookup_page_obj(c, d, i)); }));
  w.xref_len = mupdf::guarded(c, [&] { return pdf_xref_len(c, d); });
  if (more) more(c, d);
  return w;
}

// The object number of image /Im0 of page `number`.
int image_number(fz_context* c, pdf_document* d, int number) {
  return mupdf::guarded(c, [&] {
    pdf_obj* res = pdf_dict_get(c, pdf_lookup_page_obj(c, d, number), PDF_NAME(Resources));
    return pdf_to_num(c, pdf_dict_getp(c, res, "XObject/Im0"));
  });
}

const std::string IMAGE = stream("/Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceRGB "
                                 "/BitsPerComponent 8",
                                 std::string("\xFF\x00\x00\x00\x00\xFF", 6));

struct Case {
  const char* name;
  std::map<int, std::string> objects;
  // Checks the output against the input.
  std::function<void(const Bytes& in, const Bytes& out, const Report& report)> check;
};

TEST(Writer, DocumentsComeOutWhole) {
  const std::string indexed_inline_image =
      "BT /F1 12 Tf 72 700 Td (Pagina senza dati) Tj ET\nq 20 0 0 10 72 600 cm\n"
      "BI /W 2 /H 1 /CS [/I /RGB 1 <FF000000FF00>] /BPC 8 ID " + std::string("\x00\x01", 2) + " EI\nQ";
  // A name of 155 bytes: MuPDF's reader keeps 127 of them.
  const std::string long_name = "Font#20" + std::string(150, 'x');
  const std::string long_name_line = "BT /" + long_name + " 12 Tf 72 700 Td (Pagina senza dati) Tj ET";
  const Case cases[] = {
      {"a page without findings keeps its content stream, indexed inline image and all",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"},
        {3, page("6 0 R")},
        {4, FONT},
        {5, page("7 0 R")},
        {6, stream("", FOUND_LINE)},
        {7, stream("", indexed_inline_image)}},
       [&](const Bytes& in, const Bytes& out, const Report&) {
         EXPECT_EQ(page_content(out, 1), page_content(in, 1));
         EXPECT_EQ(page_content(out, 1), indexed_inline_image);
       }},
      {"pages alike stay pages of their own",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 5 0 R 6 0 R] /Count 3 >>"},
        {3, page("7 0 R")},
        {4, FONT},
        {5, page("8 0 R")},
        {6, page("8 0 R")},
        {7, stream("", FOUND_LINE)},
        {8, stream("", "")}},
       [](const Bytes&, const Bytes& out, const Report&) {
         const Written w = inspect(out);
         ASSERT_EQ(w.pages, 3);
         EXPECT_NE(w.page_numbers[1], w.page_numbers[2]);
       }},
      {"an empty name is not glued to what follows it",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, page("5 0 R", "", "/VelatroData << /Private [/ 0 / /A] >>")},
        {4, FONT},
        {5, stream("", FOUND_LINE)}},
       [](const Bytes&, const Bytes& out, const Report&) {
         inspect(out, [](fz_context* c, pdf_document* d) {
           const int len = mupdf::guarded(c, [&] {
             return pdf_array_len(c, pdf_dict_getp(c, pdf_lookup_page_obj(c, d, 0), "VelatroData/Private"));
           });
           EXPECT_EQ(len, 4);
         });
       }},
      {"a font name longer than MuPDF reads is written whole, as the page that was kept uses it",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"},
        {3, page("6 0 R")},
        {4, FONT},
        {5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /" + long_name +
                " 4 0 R >> >> /Contents 7 0 R >>"},
        {6, stream("", FOUND_LINE)},
        {7, stream("", long_name_line)}},
       [&](const Bytes&, const Bytes& out, const Report&) {
         EXPECT_EQ(page_content(out, 1), long_name_line);
         const std::string written(out.begin(), out.end());
         EXPECT_NE(written.find("/" + long_name + " "), std::string::npos);
       }},
      {"a form that sets its text state back to the defaults keeps it on a page with marks",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, page("5 0 R", "/XObject << /Fm0 6 0 R >>")},
        {4, FONT},
        {5, stream("", "BT /F1 12 Tf -1 Tc 72 720 Td (Codice fiscale RSSMRA80A01H501U) Tj ET /Fm0 Do")},
        {6, stream("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >>",
                   "0 Tc BT /F1 12 Tf 72 600 Td (Pagina senza dati del cliente) Tj ET")}},
       // Drawn with the page's spacing, the form's line would have moved and
       // failed the run.
       [](const Bytes&, const Bytes& out, const Report&) {
         const std::string written(out.begin(), out.end());
         EXPECT_EQ(written.find("VelatroTextState"), std::string::npos);
       }},
      {"a font dictionary with a stray word where a key belongs is read and written",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"},
        {3, page("6 0 R")},
        {4, FONT},
        {5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F2 8 0 R >> >> "
            "/Contents 7 0 R >>"},
        {6, stream("", FOUND_LINE)},
        {7, stream("", "BT /F2 12 Tf 72 700 Td (Pagina senza dati) Tj ET")},
        {8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica Bold /Encoding /WinAnsiEncoding >>"}},
       [](const Bytes&, const Bytes& out, const Report&) {
         inspect(out, [](fz_context* c, pdf_document* d) {
           const std::string base_font = mupdf::guarded(c, [&] {
             return pdf_to_name(c, pdf_dict_getp(c, pdf_lookup_page_obj(c, d, 1), "Resources/Font/F2/BaseFont"));
           });
           EXPECT_EQ(base_font, "Helvetica");
         });
       }},
      {"a sparse numbering is compacted",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 150000 0 R >> >> "
            "/Contents 5 0 R >>"},
        {5, stream("", FOUND_LINE)},
        {150000, FONT}},
       [](const Bytes&, const Bytes& out, const Report&) { EXPECT_LT(inspect(out).xref_len, 20); }},
      {"a page tree entry that is not a page is dropped",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 6 null] /Count 3 >>"},
        {3, page("5 0 R")},
        {4, FONT},
        {5, stream("", FOUND_LINE)}},
       [](const Bytes& in, const Bytes& out, const Report& report) {
         EXPECT_EQ(inspect(out).pages, 1);
         EXPECT_EQ(report.pages.size(), 1u);
         // Said in the report, and by the dry run too.
         const std::vector<std::string> notes{
             "l'elenco delle pagine del PDF contiene 2 voci che non sono pagine: sono state ignorate"};
         EXPECT_EQ(report.notes, notes);
         EXPECT_EQ(analyze(in).notes, notes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = raw_pdf(c.objects);
    Bytes out;
    Report report;
    ASSERT_NO_THROW(std::tie(out, report) = anonymize_bytes(in));
    EXPECT_EQ(report.findings().size(), 1u);
    c.check(in, out, report);
  }
}

// A PDF whose cross-reference stream places object 8 in the object stream
// 6, which holds only object 7 (a layer): qpdf and MuPDF's viewer read object
// 8 as null, and the page refers to it as a second layer.
Bytes pdf_with_object_missing_from_its_stream() {
  std::map<int, std::size_t> offsets;
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  const auto add = [&](int num, const std::string& body) {
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [7 0 R 8 0 R] /D << >> >> >>");
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  add(3, page("5 0 R", "/Properties << /oc1 7 0 R /oc2 8 0 R >>"));
  add(4, FONT);
  add(5, stream("", FOUND_LINE + "\n/OC /oc2 BDC BT /F1 12 Tf 72 650 Td (Pagina senza dati) Tj ET EMC"));
  const std::string held = "<< /Type /OCG /Name (Livello) >>";
  const std::string header = "7 0 ";
  add(6, stream("/Type /ObjStm /N 1 /First " + std::to_string(header.size()), header + held));
  const std::size_t xref = out.size();
  // Entries of 1 + 4 + 2 bytes: type, field 2, field 3.
  std::string entries;
  const auto entry = [&](int type, std::size_t two, int three) {
    entries += char(type);
    for (int shift = 24; shift >= 0; shift -= 8) entries += char((two >> shift) & 0xFF);
    entries += char((three >> 8) & 0xFF);
    entries += char(three & 0xFF);
  };
  entry(0, 0, 65535);
  for (int num = 1; num <= 6; ++num) entry(1, offsets[num], 0);
  entry(2, 6, 0);  // object 7, first in the object stream
  entry(2, 6, 1);  // object 8, said to be second: the stream holds one
  entry(1, xref, 0);
  out += "9 0 obj\n<< /Type /XRef /Size 10 /W [1 4 2] /Root 1 0 R /Length " + std::to_string(entries.size()) +
         " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

TEST(Writer, AnObjectMissingFromItsObjectStreamIsWrittenAsNull) {
  const Bytes in = pdf_with_object_missing_from_its_stream();
  const auto [out, report] = anonymize_bytes(in);
  EXPECT_EQ(report.findings().size(), 1u);
  mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, out);
  const std::string text = text::to_utf8(mupdf::page_plain_text(mupdf::load_page(doc, 0)));
  EXPECT_NE(text.find("Pagina senza dati"), std::string::npos) << text;
  EXPECT_EQ(text.find("RSSMRA80A01H501U"), std::string::npos) << text;
}

TEST(Writer, EqualStreamsShareOneObject) {
  const Bytes in = raw_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                            {2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"},
                            {3, page("6 0 R", "/XObject << /Im0 8 0 R >>")},
                            {4, FONT},
                            {5, page("7 0 R", "/XObject << /Im0 9 0 R >>")},
                            {6, stream("", "q 20 0 0 10 72 600 cm /Im0 Do Q")},
                            {7, stream("", "q 20 0 0 10 72 500 cm /Im0 Do Q")},
                            {8, IMAGE},
                            {9, IMAGE}});
  mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, in);
  EXPECT_EQ(mupdf::merge_duplicate_streams(doc), 1);
  const Bytes out = mupdf::write_document(doc);
  int first = 0, second = 0;
  const Written w = inspect(out, [&](fz_context* c, pdf_document* d) {
    first = image_number(c, d, 0);
    second = image_number(c, d, 1);
  });
  EXPECT_GT(first, 0);
  EXPECT_EQ(first, second);
  EXPECT_NE(w.page_numbers[0], w.page_numbers[1]);
}

// A chain of `depth` forms, each drawing the next twice, drawn by the page:
// 2^depth forms to run.
std::map<int, std::string> nested_forms(int depth) {
  std::map<int, std::string> objects{{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                     {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                                     {3, page("5 0 R", "/XObject << /X0 10 0 R >>")},
                                     {4, FONT},
                                     {5, stream("", FOUND_LINE + " /X0 Do")}};
  for (int i = 0; i < depth; ++i) {
    const bool last = i == depth - 1;
    const std::string resources = last ? "" : "/Resources << /XObject << /X0 " + std::to_string(11 + i) + " 0 R >> >>";
    objects[10 + i] = stream("/Type /XObject /Subtype /Form /BBox [0 0 595 842] " + resources,
                             last ? "0 0 1 1 re f" : "/X0 Do\n/X0 Do");
  }
  return objects;
}

// A page whose content would take minutes to read is refused at once, with a
// message that says why; one just within the limits is read.
TEST(Writer, ContentThatCannotBeReadInReasonableTimeIsRefused) {
  struct Refusal {
    const char* name;
    std::map<int, std::string> objects;
    bool refused;
  };
  const Refusal cases[] = {
      {"a content stream compressed as an image",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, page("[5 0 R 6 0 R]")},
        {4, FONT},
        {5, stream("", FOUND_LINE)},
        {6, stream("/Filter /JBIG2Decode", std::string(64, '\x97'))}},
       true},
      {"forms nested to run a million times", nested_forms(20), true},
      {"forms nested to run a thousand times", nested_forms(10), false},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = raw_pdf(c.objects);
    for (const bool dry_run : {true, false}) {
      SCOPED_TRACE(dry_run);
      try {
        if (dry_run)
          analyze(Source(in));
        else
          anonymize_bytes(in);
        EXPECT_FALSE(c.refused) << "not refused";
      } catch (const PdfError& e) {
        EXPECT_TRUE(c.refused) << e.what();
        EXPECT_FALSE(e.from_mupdf());
        EXPECT_NE(std::string(e.what()).find("supera i limiti"), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace velatro
