// Metadata inside JPEG and JPEG 2000 data: what goes, what stays, and that the
// image MuPDF decodes from what stays is the same, pixel for pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/image_fixtures.hpp"
#include "support/pipeline_fixtures.hpp"
#include "support/raw_pdf.hpp"
#include "velatro/image_metadata.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pipeline.hpp"

namespace velatro {
namespace {

using fixtures::JpegSegment;

const std::string CF = "RSSMRA80A01H501U";

bool has(const std::vector<unsigned char>& bytes, const std::string& needle) {
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end(),
                     [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) != bytes.end();
}

std::string exif() {
  // A TIFF header and one entry (orientation: rotated), then a note.
  return std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32) + "Artist " + CF;
}
std::string xmp() { return std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta>" + CF + "</x:xmpmeta>"; }
std::string iptc() { return std::string("Photoshop 3.0\0008BIM\x04\x04\0\0\0\0\0\x13\x1c\x02\x50\0\x10", 31) + CF; }
std::string icc() { return std::string("ICC_PROFILE\0\x01\x01", 14) + "profilo colore"; }
std::string jfif_with_thumbnail() {
  return std::string("JFIF\0\x01\x02\0\0\x01\0\x01\x01\x01", 14) + "\x10\x20\x30";
}

TEST(ImageMetadata, JpegSegmentsThatGoAndThatStay) {
  struct Case {
    const char* name;
    JpegSegment segment;
    bool kept;
  };
  const Case cases[] = {
      {"EXIF", {0xE1, exif()}, false},
      {"XMP", {0xE1, xmp()}, false},
      {"IPTC (Photoshop)", {0xED, iptc()}, false},
      {"comment", {0xFE, "Scansionato da " + CF}, false},
      {"another application's segment", {0xE5, "Ducky " + CF}, false},
      {"ICC colour profile", {0xE2, icc()}, true},
      {"a second APP2 that is no profile", {0xE2, "MPF\0" + CF}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> jpeg = fixtures::jpeg_bytes(8, 8, {c.segment});
    const auto stripped = image_without_metadata(jpeg, ImageCoding::jpeg);
    if (c.kept) {
      EXPECT_FALSE(stripped) << "nothing to drop";
      continue;
    }
    ASSERT_TRUE(stripped);
    EXPECT_FALSE(has(*stripped, c.segment.payload));
    EXPECT_TRUE(has(*stripped, std::string("JFIF\0", 5))) << "the JFIF header stays";
    EXPECT_EQ(stripped->size(), jpeg.size() - c.segment.payload.size() - 4);
  }
}

TEST(ImageMetadata, JpegHeadersThatDecodingReads) {
  // The Adobe marker says how the colours were transformed; a JFIF header's
  // thumbnail goes, the header stays.
  const std::vector<unsigned char> jpeg =
      fixtures::jpeg_bytes(8, 8, {{0xE0, jfif_with_thumbnail()}, {0xFE, CF}}, /*adobe=*/true);
  const auto stripped = image_without_metadata(jpeg, ImageCoding::jpeg);
  ASSERT_TRUE(stripped);
  EXPECT_TRUE(has(*stripped, "Adobe"));
  EXPECT_FALSE(has(*stripped, CF));
  EXPECT_FALSE(has(*stripped, "\x10\x20\x30"));
  EXPECT_TRUE(has(*stripped, std::string("\xFF\xE0\0\x10JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 18)));
}

TEST(ImageMetadata, WhatIsNotAWellFormedJpegIsLeftAsItIs) {
  std::vector<unsigned char> jpeg = fixtures::jpeg_bytes(8, 8, {{0xFE, CF}});
  const std::vector<unsigned char> clean = *image_without_metadata(jpeg, ImageCoding::jpeg);
  EXPECT_FALSE(image_without_metadata(clean, ImageCoding::jpeg)) << "a clean image is clean";
  EXPECT_FALSE(image_without_metadata(std::vector<unsigned char>{'n', 'o', 'n', 'e'}, ImageCoding::jpeg));
  std::vector<unsigned char> cut(jpeg.begin(), jpeg.begin() + 30);  // inside a segment
  EXPECT_FALSE(image_without_metadata(cut, ImageCoding::jpeg));
  // Bytes appended after the end of the image go.
  std::vector<unsigned char> appended = clean;
  appended.insert(appended.end(), CF.begin(), CF.end());
  const auto trimmed = image_without_metadata(appended, ImageCoding::jpeg);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, clean);
}

TEST(ImageMetadata, Jpeg2000BoxesAndComments) {
  const std::vector<unsigned char> plain = fixtures::jp2_bytes(8, 8);
  std::vector<unsigned char> boxed = plain;
  const std::string extra = fixtures::jp2_box("xml ", "<x:xmpmeta>" + CF + "</x:xmpmeta>") +
                            fixtures::jp2_box("uuid", std::string(16, '\x01') + CF) +
                            fixtures::jp2_box("jp2i", CF);
  boxed.insert(boxed.end(), extra.begin(), extra.end());
  const auto stripped = image_without_metadata(boxed, ImageCoding::jpeg2000);
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(has(*stripped, CF));
  EXPECT_FALSE(has(*stripped, "Created by OpenJPEG")) << "the encoder's comment";

  const auto commented = image_without_metadata(fixtures::jp2_bytes(8, 8, "Operatore " + CF), ImageCoding::jpeg2000);
  ASSERT_TRUE(commented);
  EXPECT_FALSE(has(*commented, CF));
  EXPECT_TRUE(has(*commented, "jp2c"));
  EXPECT_FALSE(image_without_metadata(*commented, ImageCoding::jpeg2000));
}

std::vector<unsigned char> deflated(const std::vector<unsigned char>& data) {
  uLongf size = compressBound(uLong(data.size()));
  std::vector<unsigned char> out(size);
  compress(out.data(), &size, data.data(), uLong(data.size()));
  out.resize(size);
  return out;
}

// A one-page PDF that draws `image` (filter `filter`) over the page.
std::vector<unsigned char> pdf_with_image(const std::vector<unsigned char>& image, const std::string& filter) {
  const std::string data(image.begin(), image.end());
  const std::string content = "q 200 0 0 200 72 500 cm /Im1 Do Q BT /F1 12 Tf 72 400 Td (Codice fiscale " + CF +
                              " del cliente) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> /XObject << /Im1 6 "
      "0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter " +
          (filter[0] == '[' ? filter : "/" + filter) + " /Length " + std::to_string(data.size()) +
          " >>\nstream\n" + data + "\nendstream",
  };
  const std::string out = fixtures::raw_pdf_text(objects);
  return {out.begin(), out.end()};
}

// The PDF encrypted by qpdf (AES-256) with an empty user password.
std::vector<unsigned char> owner_password_only(const std::vector<unsigned char>& pdf) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "in.pdf", pdf);
  const std::string command = "qpdf --encrypt '' proprietario 256 -- " + (tmp / "in.pdf").string() + " " +
                              (tmp / "out.pdf").string() + " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return fixtures::read_bytes(tmp / "out.pdf");
}

// The pixels of the page's image area, as MuPDF draws it.
std::vector<unsigned char> image_pixels(const std::vector<unsigned char>& pdf) {
  const mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, pdf);
  const mupdf::Page page = mupdf::load_page(doc, 0);
  const mupdf::RgbImage rgb = mupdf::rgb_image_from_pixmap(mupdf::render_page(page, 1.0));
  std::vector<unsigned char> out;
  for (int y = 142 + 10; y < 342 - 10; ++y)
    for (int x = 72 + 10; x < 272 - 10; ++x) out.insert(out.end(), rgb.pixel(x, y), rgb.pixel(x, y) + 3);
  return out;
}

TEST(ImageMetadata, TheRunStripsImagesAndTheyDrawTheSame) {
  struct Case {
    const char* name;
    std::vector<unsigned char> image;
    std::string filter;
    bool encrypted = false;
  };
  std::vector<unsigned char> jp2 = fixtures::jp2_bytes(8, 8, "Operatore " + CF);
  const std::string xml = fixtures::jp2_box("xml ", "<x:xmpmeta>" + CF + "</x:xmpmeta>");
  jp2.insert(jp2.end(), xml.begin(), xml.end());
  const Case cases[] = {
      {"JPEG with EXIF (rotated), XMP, IPTC and a comment",
       fixtures::jpeg_bytes(8, 8, {{0xE1, exif()}, {0xE1, xmp()}, {0xED, iptc()}, {0xFE, CF}}), "DCTDecode"},
      {"JPEG with Adobe's marker", fixtures::jpeg_bytes(8, 8, {{0xFE, CF}}, true), "DCTDecode"},
      {"JPEG compressed once more", deflated(fixtures::jpeg_bytes(8, 8, {{0xE1, xmp()}})),
       "[/FlateDecode /DCTDecode] /DecodeParms [null << /ColorTransform 1 >>]"},
      {"JPEG 2000 with an XML box and a comment", jp2, "JPXDecode"},
      {"JPEG in a PDF encrypted with an owner password only", fixtures::jpeg_bytes(8, 8, {{0xE1, xmp()}}), "DCTDecode",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> input =
        c.encrypted ? owner_password_only(pdf_with_image(c.image, c.filter)) : pdf_with_image(c.image, c.filter);
    const auto [output, report] = anonymize_bytes(input);
    EXPECT_FALSE(has(output, CF));
    // Compressed once more, the data is not readable as it stands: the check
    // reads it as the image coding does.
    EXPECT_FALSE(verify(input, Report{}).empty());
    EXPECT_TRUE(verify(output, Report{}).empty());
    const std::vector<unsigned char> drawn = image_pixels(input);
    ASSERT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](unsigned char v) { return v < 200; })) << "no image drawn";
    EXPECT_EQ(image_pixels(output), drawn);
  }
}

TEST(ImageMetadata, TheCheckRefusesAnImageThatKeepsItsMetadata) {
  Report none;
  const std::vector<unsigned char> pdf = pdf_with_image(fixtures::jpeg_bytes(8, 8, {{0xE1, xmp()}}), "DCTDecode");
  EXPECT_EQ(verify(pdf, none),
            std::vector<std::string>{"METADATI: metadati dentro un'immagine (EXIF, XMP, IPTC o commenti)"});
  const std::vector<unsigned char> clean = pdf_with_image(fixtures::jpeg_bytes(8, 8), "DCTDecode");
  EXPECT_TRUE(verify(clean, none).empty());
}

}  // namespace
}  // namespace velatro
