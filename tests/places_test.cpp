// Every place of a PDF that can hold text besides what its pages draw:
// the run scrubs or drops each one, and the output check reads each one.
// Outputs are read back with tools other than ours too: poppler's pdftotext
// for the page text, and qpdf's uncompressed form for everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/pipeline_fixtures.hpp"
#include "support/raw_pdf.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/scrub.hpp"
#include "velatro/text.hpp"

// The fixtures name only the parts of a PDF that they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velatro {
namespace {

namespace fs = std::filesystem;

const std::string CF = "RSSMRA80A01H501U";

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// The objects of a one-page PDF, numbered from 1, written with a correct
// cross-reference table. Objects 1 to 5 are the catalogue, the page tree,
// the page, its contents and its font; `extra` are numbered from 6.
struct RawPdf {
  std::string catalog_extra;
  std::string page_extra;
  std::string resources_extra;
  std::string content = "BT /F1 12 Tf 72 700 Td (Codice fiscale " + CF + " del cliente) Tj ET";
  std::string font_extra;
  std::vector<std::string> extra;
  std::string trailer_extra;
};

std::string stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A text string in UTF-16 (big-endian, with its byte order mark), as
// hexadecimal digits.
std::string utf16_hex(const std::string& ascii) {
  std::string out = "FEFF";
  for (char c : ascii) {
    char unit[5];
    std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned char>(c));
    out += unit;
  }
  return out;
}

std::vector<unsigned char> build(const RawPdf& raw) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R " + raw.catalog_extra + " >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> " +
          raw.resources_extra + " >> /Contents 4 0 R " + raw.page_extra + " >>",
      stream("", raw.content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding " + raw.font_extra + " >>",
  };
  objects.insert(objects.end(), raw.extra.begin(), raw.extra.end());
  const std::string out = fixtures::raw_pdf_text(objects, raw.trailer_extra);
  return {out.begin(), out.end()};
}

using fixtures::run;

// The file written by qpdf with `options` from `pdf` (for inputs that only
// qpdf makes: cross-reference streams, encryption).
std::vector<unsigned char> through_qpdf(const std::vector<unsigned char>& pdf, const std::string& options) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "in.pdf", pdf);
  run("qpdf " + options + " " + (tmp / "in.pdf").string() + " " + (tmp / "out.pdf").string() + " 2>/dev/null");
  return fixtures::read_bytes(tmp / "out.pdf");
}

// Every byte of the file, streams uncompressed and decrypted (qpdf --qdf).
std::string uncompressed(const std::vector<unsigned char>& pdf) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "f.pdf", pdf);
  return run("qpdf --qdf --object-streams=disable --decrypt " + (tmp / "f.pdf").string() + " - 2>/dev/null");
}

std::string pdftotext(const std::vector<unsigned char>& pdf) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "f.pdf", pdf);
  return run("pdftotext " + (tmp / "f.pdf").string() + " - 2>/dev/null");
}

// What Tesseract reads in every image stream that the file holds, drawn on
// a page or not (extracted by mutool), one image after another.
std::string text_in_images(const std::vector<unsigned char>& pdf) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "f.pdf", pdf);
  run("cd " + tmp.path().string() + " && mutool extract f.pdf >/dev/null 2>&1");
  std::string read;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    if (entry.path().extension() == ".png")
      read += run("tesseract " + entry.path().string() + " - --psm 6 2>/dev/null") + "\n";
  return read;
}

// A picture of `text` in large letters, as a Flate-compressed RGB image
// stream (a page's thumbnail shows the page so).
std::string picture_of(const std::string& text) {
  const std::vector<unsigned char> page = build({.content = "BT /F1 28 Tf 20 800 Td (" + text + ") Tj ET"});
  const mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, page);
  const mupdf::RgbImage rgb = mupdf::rgb_image_from_pixmap(mupdf::render_page(mupdf::load_page(doc, 0), 2.0));
  const int width = 700, height = 120;
  std::vector<unsigned char> samples;
  for (int y = 0; y < height; ++y) samples.insert(samples.end(), rgb.pixel(0, y), rgb.pixel(0, y) + width * 3);
  uLongf size = compressBound(uLong(samples.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, samples.data(), uLong(samples.size()));
  packed.resize(size);
  return stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                    std::to_string(height) +
                    " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                packed);
}

std::string info_fields(const std::vector<unsigned char>& pdf) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "f.pdf", pdf);
  return run("pdfinfo " + (tmp / "f.pdf").string() + " 2>/dev/null");
}

// Whether the bytes hold `text` as it is, as hexadecimal digits (a hex
// string), or in UTF-16 (big-endian, as text strings hold it), plain or hex.
bool readable_in(const std::string& bytes, const std::string& text) {
  const auto hex = [](const std::string& raw, bool upper) {
    std::string out;
    for (unsigned char c : raw) {
      char pair[3];
      std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", c);
      out += pair;
    }
    return out;
  };
  std::string utf16;
  for (char c : text) utf16 += std::string(1, '\0') + c;
  for (const std::string& form : {text, utf16})
    if (has(bytes, form) || has(bytes, hex(form, true)) || has(bytes, hex(form, false))) return true;
  return false;
}

Report found_on_page_one(const std::string& value) {
  Report report;
  report.pages.push_back(PageReport{1, {Finding("CODICE_FISCALE", 0, value.size(), text::from_utf8(value))}, 1});
  return report;
}

std::string embedded_file(int filespec, const std::string& description) {
  (void)filespec;
  return "<< /Type /Filespec /F (dati.txt) /UF (dati.txt) /Desc (" + description + ") /EF << /F " +
         std::to_string(filespec + 1) + " 0 R >> >>";
}

// One place per row: the document holds the found value (or the private
// text) there as well as on its page.
struct Place {
  const char* name;
  RawPdf pdf;
  std::string qpdf_options;  // rewrite the fixture with qpdf first (empty: no)
  std::string secret;        // must be gone from every byte of the output
  std::size_t found = 1;     // findings of the run
  std::vector<std::string> also_gone = {};  // more that must be gone
  bool picture = false;                     // an image of the input shows the value
};

std::vector<Place> places() {
  const std::string embedded = stream("/Type /EmbeddedFile", "Cliente: " + CF);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><dc:creator>" + CF + "</dc:creator></x:xmpmeta>";
  std::vector<Place> rows = {
      {"bookmark title",
       {.catalog_extra = "/Outlines 6 0 R",
        .extra = {"<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                  "<< /Title (Cliente " + CF + ") /Parent 6 0 R /Dest [3 0 R /Fit] >>"}},
       "", CF},
      {"embedded file and its description",
       {.catalog_extra = "/Names << /EmbeddedFiles << /Names [(dati.txt) 6 0 R] >> >>",
        .extra = {embedded_file(6, "Dati di " + CF), embedded}},
       "", CF},
      {"associated file (/AF)", {.catalog_extra = "/AF [6 0 R]", .extra = {embedded_file(6, "allegato"), embedded}},
       "", CF},
      {"file attachment annotation",
       {.page_extra = "/Annots [6 0 R]",
        .extra = {"<< /Type /Annot /Subtype /FileAttachment /Rect [500 800 520 820] /FS 7 0 R >>",
                  embedded_file(7, "allegato"), embedded}},
       "", CF},
      {"field tooltip, mapping name and default value",
       {.catalog_extra = "/AcroForm << /Fields [6 0 R] >>",
        .extra = {"<< /FT /Tx /T (cf) /TU (Codice " + CF + ") /TM (" + CF + ") /DV (" + CF + ") >>"}},
       "", CF},
      {"form data of an XFA packet",
       {.catalog_extra = "/AcroForm << /Fields [] /XFA [(datasets) 6 0 R] >>",
        .extra = {stream("", "<xfa:datasets><cliente><cf>" + CF + "</cf></cliente></xfa:datasets>")}},
       "", CF},
      {"page metadata (XMP)",
       {.page_extra = "/Metadata 6 0 R", .extra = {stream("/Type /Metadata /Subtype /XML", xmp)}}, "", CF},
      {"object metadata (XMP of a font)",
       {.font_extra = "/Metadata 6 0 R", .extra = {stream("/Type /Metadata /Subtype /XML", xmp)}}, "", CF},
      {"marked-content properties typed as metadata, pointing at the XMP",
       {.resources_extra = "/Properties << /MC0 6 0 R >>",
        .content = "/P /MC0 BDC BT /F1 12 Tf 72 700 Td (Codice fiscale " + CF + " del cliente) Tj ET EMC",
        .extra = {"<< /Type /Metadata /Subtype /XML /Metadata 7 0 R >>",
                  stream("/Type /Metadata /Subtype /XML", xmp)}},
       "", CF},
      {"page-piece data (/PieceInfo)",
       {.page_extra = "/PieceInfo << /Editor << /LastModified (D:20240101) /Private << /Cliente (" + CF +
                      ") >> >> >>"},
       "", CF},
      {"actual text of marked content",
       {.content = "/Span << /ActualText (" + CF + ") >> BDC BT /F1 12 Tf 72 650 Td (il cliente) Tj ET EMC\n"
                   "BT /F1 12 Tf 72 700 Td (Codice fiscale " + CF + " del cliente) Tj ET"},
       "", CF},
      {"alternate and actual text in the structure tree",
       {.catalog_extra = "/StructTreeRoot 6 0 R /MarkInfo << /Marked true >>",
        .extra = {"<< /Type /StructTreeRoot /K 7 0 R >>",
                  "<< /Type /StructElem /S /Figure /P 6 0 R /Alt (Foto di " + CF + ") /ActualText (" + CF + ") >>"}},
       "", CF},
      {"nested information dictionary (pdfTeX)",
       {.resources_extra = "/XObject << /Fm1 6 0 R >>",
        .content = "BT /F1 12 Tf 72 700 Td (Codice fiscale " + CF + " del cliente) Tj ET /Fm1 Do",
        .extra = {stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /PTEX.InfoDict 7 0 R", ""),
                  "<< /Author (Mario Bianchi) /Title (Atto Bianchi) >>"}},
       "", "Bianchi"},
      {"information dictionary with a cross-reference stream, nothing found",
       {.content = "BT /F1 12 Tf 72 700 Td (Codice fiscale del cliente) Tj ET",
        .extra = {"<< /Author (Mario Bianchi) /Title (Atto Bianchi) >>"},
        .trailer_extra = "/Info 6 0 R"},
       "--object-streams=generate", "Bianchi", 0},
      {"page thumbnail", {.page_extra = "/Thumb 6 0 R", .extra = {picture_of(CF)}}, "", "/Thumb", 1, {}, true},
      {"document JavaScript held as a stream, and action JavaScript",
       {.catalog_extra = "/Names << /JavaScript << /Names [(avvio) 6 0 R] >> >> /OpenAction 8 0 R",
        .page_extra = "/AA << /O << /S /JavaScript /JS (app.alert\\('Benvenuto'\\)) >> >>",
        .extra = {"<< /S /JavaScript /JS 7 0 R >>", stream("", "var cliente = '" + CF + "';"),
                  "<< /S /JavaScript /JS 7 0 R /Next [<< /S /JavaScript /JS (this.print\\(\\);) >>] >>"}},
       "", CF},
      {"appearance of a hidden annotation",
       {.page_extra = "/Annots [6 0 R]",
        .extra = {"<< /Type /Annot /Subtype /Stamp /F 2 /Rect [300 500 500 520] /AP << /N 7 0 R >> >>",
                  stream("/Type /XObject /Subtype /Form /BBox [0 0 200 20] /Resources << /Font << /F1 5 0 R >> >>",
                         "BT /F1 10 Tf 2 5 Td (" + CF + ") Tj ET")}},
       "", CF},
      {"rollover and down appearances and icons of a widget",
       {.catalog_extra = "/AcroForm << /Fields [6 0 R] >>",
        .page_extra = "/Annots [6 0 R]",
        .extra = {"<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (invia) /Rect [300 500 400 520] /P 3 0 R "
                  "/AP << /N 7 0 R /R 8 0 R /D << /On 8 0 R >> >> /MK << /I 7 0 R /RI 8 0 R >> >>",
                  stream("/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 5 0 R >> >>",
                         "BT /F1 10 Tf 2 5 Td (Invia) Tj ET"),
                  stream("/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 5 0 R >> >>",
                         "BT /F1 10 Tf 2 5 Td (" + CF + ") Tj ET")}},
       "", CF},
      {"appearance of a field that no page shows",
       {.catalog_extra = "/AcroForm << /Fields [6 0 R] >>",
        .extra = {"<< /Type /Annot /Subtype /Widget /FT /Tx /T (cf) /Rect [300 500 400 520] /AP << /N 7 0 R >> >>",
                  stream("/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 5 0 R >> >>",
                         "/Tx BMC BT /F1 10 Tf 2 5 Td (" + CF + ") Tj ET EMC")}},
       "", CF},
      {"rich text of a comment, the value cut by a tag",
       {.page_extra = "/Annots [6 0 R]",
        .extra = {"<< /Type /Annot /Subtype /Text /Rect [500 800 520 820] /Contents (nota) /RC (<?xml version=\"1.0\"?>"
                  "<body xmlns=\"http://www.w3.org/1999/xhtml\"><p>RSSMRA80<span style=\"font-weight:bold\">A01H501U"
                  "</span></p></body>) >>"}},
       "", "RSSMRA80<span"},
      {"rich text stream of a field no page shows",
       {.catalog_extra = "/AcroForm << /Fields [6 0 R] >>",
        .extra = {"<< /FT /Tx /T (cf) /V (x) /RV 7 0 R >>", stream("", "<p>RSSMRA80<b>A01H501U</b></p>")}},
       "", "RSSMRA80<b>"},
      {"destination named after a value",
       {.catalog_extra = "/Dests << /" + CF + " [3 0 R /Fit] >> /Outlines 6 0 R",
        .page_extra = "/Annots [8 0 R]",
        .extra = {"<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                  "<< /Title (Vai al cliente) /Parent 6 0 R /Dest /" + CF + " >>",
                  "<< /Type /Annot /Subtype /Link /Rect [72 600 200 620] /A << /S /GoTo /D /" + CF + " >> >>"}},
       "", CF},
      {"outline title held as a string object",
       {.catalog_extra = "/Outlines 6 0 R",
        .extra = {"<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                  "<< /Title 8 0 R /Parent 6 0 R /Dest [3 0 R /Fit] >>", "(Cliente " + CF + ")"}},
       "", CF},
      {"outline title in UTF-16 held as a string object",
       {.catalog_extra = "/Outlines 6 0 R",
        .extra = {"<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                  "<< /Title 8 0 R /Parent 6 0 R /Dest [3 0 R /Fit] >>", "<" + utf16_hex("Cliente " + CF) + ">"}},
       "", CF},
      {"author and dates of a comment",
       {.page_extra = "/Annots [6 0 R]",
        .extra = {"<< /Type /Annot /Subtype /Text /Rect [500 800 520 820] /Contents (Vedi sopra) /T (Mario Bianchi) "
                  "/M (D:20240101120000) /CreationDate (D:20231231120000) >>"}},
       "", "Bianchi", 1, {"D:20240101120000", "D:20231231120000"}},
      {"date of the page's last change",
       {.page_extra = "/LastModified (D:20240101120000+01'00')"}, "", "D:20240101120000"},
      {"user names in file paths",
       {.page_extra = "/Annots [6 0 R 7 0 R]",
        .extra = {"<< /Type /Annot /Subtype /Link /Rect [72 600 200 620] /A << /S /GoToR /F "
                  "(C:\\\\Users\\\\mbianchi\\\\Documenti\\\\allegato.pdf) /D [0 /Fit] >> >>",
                  "<< /Type /Annot /Subtype /Link /Rect [72 560 200 580] /A << /S /GoToR /F << /Type /Filespec "
                  "/F (/home/mbianchi/atti/allegato.pdf) >> /D [0 /Fit] >> >>"}},
       "", "mbianchi"},
      {"file attachment comment with its popup",
       {.page_extra = "/Annots [6 0 R 9 0 R]",
        .extra = {"<< /Type /Annot /Subtype /FileAttachment /Rect [500 800 520 820] /FS 7 0 R /Popup 9 0 R >>",
                  embedded_file(7, "allegato"), embedded,
                  "<< /Type /Annot /Subtype /Popup /Rect [520 700 600 800] /Parent 6 0 R >>"}},
       "", CF},
      {"file attachment comment that a reply refers to",
       {.page_extra = "/Annots [6 0 R 9 0 R]",
        .extra = {"<< /Type /Annot /Subtype /FileAttachment /Rect [500 800 520 820] /FS 7 0 R >>",
                  embedded_file(7, "allegato"), embedded,
                  "<< /Type /Annot /Subtype /Text /Rect [500 760 520 780] /IRT 6 0 R /Contents (Visto) >>"}},
       "", CF},
      {"owner password only (AES-256)", {}, "--encrypt '' proprietario 256 --print=none --modify=none --", CF},
      {"owner password only (RC4-128)", {},
       "--allow-weak-crypto --encrypt '' proprietario 128 --print=none --use-aes=n --", CF},
  };
  return rows;
}

std::vector<unsigned char> fixture(const Place& place) {
  const std::vector<unsigned char> pdf = build(place.pdf);
  return place.qpdf_options.empty() ? pdf : through_qpdf(pdf, place.qpdf_options);
}

TEST(Places, EachPlaceIsScrubbedAndTheOutputReadsClean) {
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    const std::vector<unsigned char> input = fixture(place);
    ASSERT_TRUE(readable_in(uncompressed(input), place.secret)) << "the fixture holds the value";

    const auto [output, report] = anonymize_bytes(input);
    ASSERT_EQ(report.findings().size(), place.found);
    const std::string written = uncompressed(output);
    EXPECT_FALSE(readable_in(written, place.secret));
    for (const std::string& gone : place.also_gone) EXPECT_FALSE(readable_in(written, gone)) << gone;
    EXPECT_FALSE(has(info_fields(output), "Bianchi"));
    if (place.picture) ASSERT_TRUE(has(text_in_images(input), CF)) << "Tesseract reads the value in the input";
    EXPECT_FALSE(has(text_in_images(output), CF));
    const std::string shown = pdftotext(output);
    EXPECT_FALSE(has(shown, CF));
    EXPECT_TRUE(has(shown, "Codice fiscale")) << shown;  // the page kept its other text
  }
}

// What went without the run finding it is said.
TEST(Places, DroppedScriptsAndAttachmentsAreSaid) {
  std::vector<Place> rows = places();
  const auto note_of = [&](const char* name) {
    const Place& place = *std::find_if(rows.begin(), rows.end(), [&](const Place& p) { return has(p.name, name); });
    const auto [output, report] = anonymize_bytes(fixture(place));
    std::string notes;
    for (const std::string& note : report.notes) notes += note + "\n";
    return notes;
  };
  EXPECT_TRUE(has(note_of("JavaScript"), "rimossi gli script JavaScript del PDF"));
  EXPECT_TRUE(has(note_of("popup"), "rimossi i file allegati al PDF (1)"));
  EXPECT_FALSE(has(note_of("bookmark"), "JavaScript"));
}

// Only the appearances that draw a value go: the button keeps its normal
// look, the hidden stamp its annotation.
TEST(Places, AppearancesWithoutAValueStay) {
  std::vector<Place> rows = places();
  for (const char* name : {"rollover", "hidden annotation"}) {
    SCOPED_TRACE(name);
    const Place& place = *std::find_if(rows.begin(), rows.end(), [&](const Place& p) { return has(p.name, name); });
    const auto [output, report] = anonymize_bytes(fixture(place));
    const std::string written = uncompressed(output);
    EXPECT_TRUE(has(written, "/Annots"));
    if (has(name, "rollover")) {
      EXPECT_TRUE(has(written, "(Invia) Tj")) << "the normal appearance";
      EXPECT_FALSE(has(written, "/R "));
    }
  }
}

// A destination renamed after a value still leads to its page, from the
// outline and from the link.
TEST(Places, ARenamedDestinationStillLeadsToItsPage) {
  std::vector<Place> rows = places();
  const Place& place = *std::find_if(rows.begin(), rows.end(), [](const Place& p) { return has(p.name, "named"); });
  const auto [output, report] = anonymize_bytes(fixture(place));
  const mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, output);
  fz_context* c = ctx.get();
  fz_outline* outline = mupdf::guarded(c, [&] { return fz_load_outline(c, doc.get()); });
  ASSERT_NE(outline, nullptr);
  EXPECT_EQ(outline->page.page, 0);
  EXPECT_TRUE(outline->uri && has(outline->uri, "#")) << (outline->uri ? outline->uri : "");
  mupdf::guarded(c, [&] { fz_drop_outline(c, outline); });
  const std::string written = uncompressed(output);
  // The key of /Dests, the outline's /Dest and the link's /D.
  std::size_t uses = 0;
  for (std::size_t at = written.find("/#5bCODICE#20FISCALE#5d"); at != std::string::npos;
       at = written.find("/#5bCODICE#20FISCALE#5d", at + 1))
    ++uses;
  EXPECT_EQ(uses, 3u);
}

TEST(Places, TheCheckReadsEachPlace) {
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    if (!place.qpdf_options.empty() && has(place.qpdf_options, "--encrypt")) continue;  // nothing hidden there
    // The page itself is clean: only the place can leak.
    RawPdf clean_page = place.pdf;
    const std::string::size_type at = clean_page.content.find("Codice fiscale " + CF);
    if (at != std::string::npos) clean_page.content.replace(at, 15 + CF.size(), "Codice fiscale [CODICE FISCALE]");
    const std::vector<unsigned char> produced =
        place.qpdf_options.empty() ? build(clean_page) : through_qpdf(build(clean_page), place.qpdf_options);
    EXPECT_FALSE(verify(produced, found_on_page_one(CF)).empty());
  }
}

// Content that MuPDF does not draw on screen, in each way a layer can be
// hidden: its text is searched, removed and checked like the rest, and the
// layer stays hidden.
TEST(Places, TextInHiddenLayers) {
  const struct {
    const char* name;
    std::string properties;  // the catalog's /OCProperties
    std::string group;       // object 6, the group (or membership) that holds the value
    std::string content;     // how the page draws the value (%s)
    std::vector<std::string> more = {};
  } cases[] = {
      {"a layer switched off", "<< /OCGs [6 0 R] /D << /OFF [6 0 R] >> >>", "<< /Type /OCG /Name (Note) >>",
       "/OC /oc1 BDC %s EMC"},
      {"every layer off by default", "<< /OCGs [6 0 R] /D << /BaseState /OFF >> >>", "<< /Type /OCG /Name (Note) >>",
       "/OC /oc1 BDC %s EMC"},
      {"a layer hidden on screen by its usage", "<< /OCGs [6 0 R] /D << >> >>",
       "<< /Type /OCG /Name (Stampa) /Usage << /View << /ViewState /OFF >> >> >>", "/OC /oc1 BDC %s EMC"},
      {"a layer for another intent", "<< /OCGs [6 0 R] /D << >> >>",
       "<< /Type /OCG /Name (Progetto) /Intent /Design >>", "/OC /oc1 BDC %s EMC"},
      {"a membership that is on when its layer is off", "<< /OCGs [7 0 R] /D << >> >>",
       "<< /Type /OCMD /OCGs [7 0 R] /P /AllOff >>", "/OC /oc1 BDC %s EMC", {"<< /Type /OCG /Name (Note) >>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string drawn = c.content;
    drawn.replace(drawn.find("%s"), 2, "BT /F1 12 Tf 72 650 Td (" + CF + ") Tj ET");
    RawPdf pdf{.catalog_extra = "/OCProperties " + c.properties,
               .resources_extra = "/Properties << /oc1 6 0 R >>",
               .content = "BT /F1 12 Tf 72 700 Td (Il cliente) Tj ET\n" + drawn,
               .extra = {c.group}};
    for (const std::string& object : c.more) pdf.extra.push_back(object);

    EXPECT_FALSE(verify(build(pdf), found_on_page_one(CF)).empty()) << "the check does not read the layer";

    const auto [output, report] = anonymize_bytes(build(pdf));
    EXPECT_EQ(report.findings().size(), 1u);
    const std::string written = uncompressed(output);
    EXPECT_FALSE(has(written, CF));
    EXPECT_TRUE(has(written, "Il cliente"));
    EXPECT_TRUE(has(written, "/OCProperties")) << "the layers went";
  }
}

// A form whose only field holding a value is nested `depth` levels down.
RawPdf with_field_at_depth(int depth) {
  RawPdf pdf{.catalog_extra = "/AcroForm << /Fields [6 0 R] >>"};
  for (int level = 0; level < depth; ++level) {
    const int number = 6 + level;
    std::string field = "<< /T (f" + std::to_string(level) + ")";
    if (level > 0) field += " /Parent " + std::to_string(number - 1) + " 0 R";
    if (level + 1 < depth) field += " /Kids [" + std::to_string(number + 1) + " 0 R]";
    else field += " /FT /Tx /V (" + CF + ")";
    pdf.extra.push_back(field + " >>");
  }
  return pdf;
}

// A field nested deeper than any walk used to follow keeps its value only
// in the form's tree: the check reads it, and the run scrubs it.
TEST(Places, AFieldTreeOfAnyDepth) {
  const RawPdf pdf = with_field_at_depth(80);
  RawPdf clean = pdf;
  clean.content = "BT /F1 12 Tf 72 700 Td (Codice fiscale) Tj ET";
  EXPECT_EQ(verify(build(clean), found_on_page_one(CF)), std::vector<std::string>{"CODICE_FISCALE: " + CF});

  const auto [output, report] = anonymize_bytes(build(pdf));
  EXPECT_FALSE(has(uncompressed(output), CF));
}

// Deeper than any walk follows, the check cannot read the whole form: it
// says so rather than pass.
TEST(Places, AFieldTreeTooDeepToReadFailsTheCheck) {
  RawPdf clean = with_field_at_depth(1200);
  clean.content = "BT /F1 12 Tf 72 700 Td (Codice fiscale) Tj ET";
  EXPECT_THROW(verify(build(clean), found_on_page_one(CF)), PdfError);
}

// A form field that is its own ancestor: the loop is broken and said, the
// rest of the run goes on.
TEST(Places, AFieldThatIsItsOwnAncestor) {
  const RawPdf pdf{.catalog_extra = "/AcroForm << /Fields [8 0 R] >>",
                   .page_extra = "/Annots [6 0 R]",
                   .extra = {"<< /Type /Annot /Subtype /Widget /Rect [300 500 400 520] /Parent 7 0 R >>",
                             "<< /FT /Tx /T (a) /Parent 8 0 R /Kids [6 0 R] >>",
                             "<< /T (b) /Parent 7 0 R /Kids [7 0 R] >>"}};
  const auto [output, report] = anonymize_bytes(build(pdf));
  EXPECT_EQ(report.findings().size(), 1u);
  EXPECT_FALSE(has(uncompressed(output), CF));
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_TRUE(has(report.notes[0], "collegati in cerchio")) << report.notes[0];
}

TEST(Places, ValuesAreReplacedWithoutRegardToCaseOrSpacing) {
  const std::vector<Replacement> values = {{U"Mario Rossi", "[PERSONA 1]"},
                                           {U"Rossi", "[PERSONA 2]"},
                                           {U"§", "[S]"},
                                           {U"RSSMRA80A01H501U", "[CODICE FISCALE]", Matching::compact}};
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Atto di Mario Rossi", "Atto di [PERSONA 1]"},
      {"atto di MARIO   ROSSI.", "atto di [PERSONA 1]."},
      {"Rossi e Mario Rossi", "[PERSONA 2] e [PERSONA 1]"},
      {"§ 3: rossi, ROSSI", "[S] 3: [PERSONA 2], [PERSONA 2]"},
      // A code wherever the check reads it: other blanks, other case, inside a word.
      {"C.F. RSSMRA80 A01H501U", "C.F. [CODICE FISCALE]"},
      {"cf:rssmra80a01h501u.", "cf:[CODICE FISCALE]."},
      {"Atto Bianchi", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::replaced_values(c.text, values), c.expected) << c.text;
}

}  // namespace
}  // namespace velatro

namespace velatro {
namespace {

TEST(Places, UserNamesInFilePaths) {
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"C:\\Users\\mbianchi\\Documenti\\atto.docx", "C:\\Users\\utente\\Documenti\\atto.docx"},
      {"c:/users/Mario Bianchi/Desktop/atto.pdf", "c:/users/utente/Desktop/atto.pdf"},
      {"/C/Users/mbianchi/atto.pdf", "/C/Users/utente/atto.pdf"},
      {"D:\\Documents and Settings\\mbianchi\\atto.doc", "D:\\Documents and Settings\\utente\\atto.doc"},
      {"file:///Users/mbianchi/atto.pdf", "file:///Users/utente/atto.pdf"},
      {"Salvato in /home/mbianchi e in C:\\Users\\rossi", "Salvato in /home/utente e in C:\\Users\\utente"},
      {"C:\\Users\\Public\\atto.pdf", std::nullopt},
      {"C:\\Users\\utente\\atto.pdf", std::nullopt},
      {"Gestione utenti: Admin/Users/Roles", std::nullopt},
      {"/var/home/atto.pdf", std::nullopt},
      {"atto.pdf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::without_user_names(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velatro
