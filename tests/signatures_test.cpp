// Signed documents: a PDF signed in a signature field loses its signature,
// its validation data and the certificates in them; a signed envelope
// (.p7m) comes out as the plain PDF it holds. The check reads certificates
// and every other binary string.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "support/raw_pdf.hpp"
#include "support/signed_fixtures.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/scrub.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;

const std::string CF = "RSSMRA80A01H501U";

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

using fixtures::run;

// Every byte of the file, streams uncompressed (qpdf --qdf): what any reader
// of the file can see.
std::string uncompressed(const std::vector<unsigned char>& pdf) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "f.pdf", pdf);
  return run("qpdf --qdf --object-streams=disable " + (tmp / "f.pdf").string() + " - 2>/dev/null");
}

std::string hex_of(const std::string& text) {
  std::string out;
  char digits[3];
  for (unsigned char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

std::string notes_of(const Report& report) {
  std::string notes;
  for (const std::string& note : report.notes) notes += note + "\n";
  return notes;
}

Report found_on_page_one(const std::string& entity, const std::u32string& value) {
  Report report;
  report.pages.push_back(PageReport{1, {Finding(entity, 0, value.size(), value)}, 0});
  return report;
}

class Signed : public ::testing::Test {
 protected:
  fixtures::TempDir dir_;
  fixtures::TestSigner signer_ = fixtures::make_signer(dir_.path(), "Mario Rossi", CF);
};

TEST_F(Signed, TheFixtureHoldsTheTaxCodeInItsCertificates) {
  const std::string raw = uncompressed(fixtures::signed_pdf(signer_, "Codice fiscale " + CF, "Firmato"));
  ASSERT_FALSE(raw.empty());
  // Once inside /Contents (hexadecimal), once in the validation data.
  EXPECT_TRUE(has(raw, hex_of("TINIT-" + CF))) << "the signature's certificate";
  EXPECT_TRUE(has(raw, "TINIT-" + CF)) << "the certificate of the validation data";
}

// The signature, its certificate, the validation data and the permissions go;
// the page keeps its other text and the field its look, which shows no value.
TEST_F(Signed, SignaturesAndTheirCertificatesLeave) {
  const std::vector<unsigned char> input =
      fixtures::signed_pdf(signer_, "Codice fiscale " + CF + " del cliente", "Firmato digitalmente");
  const auto [output, report] = anonymize_bytes(input);
  EXPECT_EQ(report.findings().size(), 1u);
  const std::string raw = uncompressed(output);
  ASSERT_FALSE(raw.empty());
  for (const std::string& gone : {CF, hex_of(CF), std::string("Mario Rossi"), hex_of("Mario Rossi"),
                                  std::string("/ByteRange"), std::string("/DSS"), std::string("/VRI"),
                                  std::string("/Perms"), std::string("/Reference"), std::string("/SigFlags"),
                                  std::string("/Type /Sig"), std::string("/ETSI.CAdES")})
    EXPECT_FALSE(has(raw, gone)) << gone;
  EXPECT_TRUE(has(raw, "/FT /Sig")) << "the field stays, unsigned";
  EXPECT_TRUE(has(raw, "(Firmato digitalmente) Tj")) << "with its look";
  EXPECT_TRUE(has(fixtures::all_text(output), "Codice fiscale"));
  EXPECT_TRUE(has(notes_of(report), "il PDF era firmato digitalmente (1 firma): le firme, con i certificati di chi "
                                    "aveva firmato e i dati per verificarle, sono state rimosse; il PDF anonimizzato "
                                    "non è firmato e, se deve esserlo, va firmato di nuovo"))
      << notes_of(report);
}

// A look that shows a found value is handled like any field's: the value
// does not stay in it.
TEST_F(Signed, ALookShowingAFoundValueLosesIt) {
  const std::vector<unsigned char> input =
      fixtures::signed_pdf(signer_, "Codice fiscale " + CF + " del cliente", "Firmato da " + CF);
  const auto [output, report] = anonymize_bytes(input);
  const std::string raw = uncompressed(output);
  EXPECT_FALSE(has(raw, CF));
  EXPECT_FALSE(has(fixtures::all_text(output), CF));
}

TEST_F(Signed, TheAnalysisSaysTheSignaturesWillGo) {
  const Report report = analyze(Source(fixtures::signed_pdf(signer_, "Codice fiscale " + CF, "Firmato")));
  EXPECT_TRUE(has(notes_of(report), "il PDF è firmato digitalmente (1 firma): il PDF anonimizzato esce senza le "
                                    "firme, senza i certificati di chi ha firmato e senza i dati per verificarle; "
                                    "non sarà firmato e, se deve esserlo, va firmato di nuovo"))
      << notes_of(report);
  EXPECT_FALSE(has(notes_of(analyze(Source(fixtures::lines_pdf({{"C.F. " + CF}})))), "firmato"));
}

// A file that still holds the signature: the tax code inside the
// certificate is a leak, even when no page shows it.
TEST_F(Signed, TheCheckReadsTheCertificates) {
  const std::vector<unsigned char> produced =
      fixtures::signed_pdf(signer_, "Codice fiscale [CODICE FISCALE] del cliente", "Firmato");
  const std::vector<std::string> leaked = verify(produced, found_on_page_one("CODICE_FISCALE", U"RSSMRA80A01H501U"));
  EXPECT_NE(std::find(leaked.begin(), leaked.end(), "CODICE_FISCALE: " + CF), leaked.end());
  for (const char* place : {"FIRMA: firma digitale, con il certificato di chi ha firmato",
                            "FIRMA: dati di convalida delle firme (DSS: certificati, CRL, risposte OCSP)",
                            "FIRMA: permessi legati a una firma (Perms)"})
    EXPECT_NE(std::find(leaked.begin(), leaked.end(), place), leaked.end()) << place;
  // A name in the certificate only (not written as text anywhere).
  const std::vector<std::string> name = verify(produced, found_on_page_one("PERSONA", U"Mario Rossi"));
  EXPECT_NE(std::find(name.begin(), name.end(), "PERSONA: Mario Rossi"), name.end());
}

// A value in a string that is binary data, not text: each form is read.
TEST(BinaryStrings, AValueInAnyFormIsALeak) {
  const auto utf16 = [](const std::string& ascii, bool big_endian, bool odd) {
    std::string out = odd ? "\x01" : "";
    for (char c : ascii) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  const auto pdf_hex = [](const std::string& bytes) {
    std::string out = "<";
    char digits[3];
    for (unsigned char c : bytes) {
      std::snprintf(digits, sizeof digits, "%02X", c);
      out += digits;
    }
    return out + ">";
  };
  const struct {
    const char* name;
    std::string string;  // as written in the file
  } cases[] = {
      {"UTF-16 big-endian without byte order mark", pdf_hex(utf16(CF, true, false))},
      {"UTF-16 big-endian at an odd offset", pdf_hex(utf16(CF, true, true))},
      {"UTF-16 little-endian", pdf_hex(utf16(CF, false, false))},
      {"between binary bytes", pdf_hex(std::string("\x00\x05\xFF", 3) + CF + std::string("\x00\x01", 2))},
      {"hexadecimal digits as text", "(" + hex_of(CF) + ")"},
      {"under a key of binary data", "<" + hex_of("x" + CF) + ">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(c.name).find("key of binary") != std::string::npos ? "/ID" : "/Dati";
    fixtures::DocSpec spec = fixtures::lines_doc({{"Codice fiscale [CODICE FISCALE]"}});
    std::vector<unsigned char> pdf = fixtures::make_pdf(spec);
    // The string goes into the trailer: /ID is read there, /Dati is a key of
    // no meaning.
    std::string text(pdf.begin(), pdf.end());
    const std::size_t trailer = text.rfind("trailer");
    ASSERT_NE(trailer, std::string::npos);
    const std::size_t open = text.find("<<", trailer);
    const std::string entry = key == "/ID" ? " /ID [" + c.string + " " + c.string + "] " : " /Dati " + c.string + " ";
    text.insert(open + 2, entry);
    pdf.assign(text.begin(), text.end());
    const std::vector<std::string> leaked = verify(pdf, found_on_page_one("CODICE_FISCALE", U"RSSMRA80A01H501U"));
    EXPECT_EQ(leaked, std::vector<std::string>{"CODICE_FISCALE: " + CF});
  }
}

// ---- envelopes ------------------------------------------------------------------------

class Envelopes : public Signed {
 protected:
  std::vector<unsigned char> pdf_ = fixtures::lines_pdf({{"Codice fiscale " + CF + " del cliente"}});
};

TEST_F(Envelopes, EachFormComesOutAsTheCleanPdfWithTheNote) {
  const struct {
    const char* name;
    std::vector<std::string> layers;  // the options of each signing, innermost first
    std::string note;
  } cases[] = {
      {"DER", {"-outform DER"}, "il file è una busta firmata digitalmente (.p7m, 1 firma)"},
      {"BER, indefinite lengths", {"-outform DER -stream"}, "il file è una busta firmata digitalmente (.p7m, 1 firma)"},
      {"PEM", {"-outform PEM"}, "il file è una busta firmata digitalmente (.p7m, 1 firma)"},
      {"base64 without armour", {"base64"}, "il file è una busta firmata digitalmente (.p7m, 1 firma)"},
      {"signed twice", {"-outform DER", "-outform DER -stream"},
       "il file è formato da 2 buste firmate digitalmente, una dentro l'altra (.p7m, 2 firme)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> data = pdf_;
    for (const std::string& options : c.layers) data = fixtures::envelope(signer_, data, options);
    const auto [output, report] = anonymize_bytes(data);
    EXPECT_EQ(std::string(output.begin(), output.begin() + 5), "%PDF-");
    EXPECT_EQ(report.findings().size(), 1u);
    const std::string raw = uncompressed(output);
    for (const std::string& gone : {CF, hex_of(CF), std::string("Mario Rossi")}) EXPECT_FALSE(has(raw, gone)) << gone;
    EXPECT_TRUE(has(fixtures::all_text(output), "Codice fiscale"));
    const std::string notes = notes_of(report);
    EXPECT_TRUE(has(notes, c.note)) << notes;
    EXPECT_TRUE(has(notes, "chi aveva firmato non è scritto da nessuna parte")) << notes;
    EXPECT_TRUE(has(notes, "se deve esserlo, va firmato di nuovo")) << notes;
    EXPECT_TRUE(has(notes_of(analyze(Source(data))), c.note));
  }
}

// Text before a PDF's header that starts as DER does ('0' is 0x30) leaves
// it a PDF.
TEST_F(Envelopes, APdfAfterOtherBytesIsNoEnvelope) {
  const std::string before = "0000 messaggio inoltrato\n";
  std::vector<unsigned char> data(before.begin(), before.end());
  data.insert(data.end(), pdf_.begin(), pdf_.end());
  const auto [output, report] = anonymize_bytes(data);
  EXPECT_EQ(report.findings().size(), 1u);
  EXPECT_FALSE(has(notes_of(report), "busta"));
}

TEST_F(Envelopes, AFileNamedP7mIsAnonymisedIntoAPlainPdf) {
  const fs::path input = dir_ / "atto.pdf.p7m", output = dir_ / "atto.anon.pdf";
  fixtures::write_bytes(input, fixtures::envelope(signer_, pdf_));
  const Report report = anonymize(input, output);
  EXPECT_EQ(report.findings().size(), 1u);
  EXPECT_FALSE(has(fixtures::all_text(output), CF));
  EXPECT_TRUE(has(notes_of(report), "busta firmata"));
}

TEST_F(Envelopes, ADamagedOneOrOneWithoutAPdfIsRefusedInItalian) {
  const std::vector<unsigned char> good = fixtures::envelope(signer_, pdf_);
  const auto refusal = [](const std::vector<unsigned char>& data) {
    try {
      anonymize_bytes(data);
    } catch (const PdfError& e) {
      EXPECT_FALSE(e.from_mupdf());
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string damaged = "la busta firmata (.p7m) è danneggiata o non è una busta CAdES/PKCS#7 leggibile";
  EXPECT_EQ(refusal({good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)}), damaged) << "cut short";
  std::vector<unsigned char> garbage(good.begin(), good.begin() + 24);
  garbage.resize(400, 0x41);
  EXPECT_EQ(refusal(garbage), damaged) << "an envelope's start, then anything";
  const std::string text = "Non sono un PDF.";
  EXPECT_EQ(refusal(fixtures::envelope(signer_, {text.begin(), text.end()})),
            "la busta firmata (.p7m) non contiene un PDF");
  // A detached signature holds no document.
  fixtures::write_bytes(dir_ / "doc", pdf_);
  run("openssl cms -sign -binary -outform DER -in '" + (dir_ / "doc").string() + "' -signer '" +
      signer_.cert_pem.string() + "' -inkey '" + signer_.key_pem.string() + "' -out '" + (dir_ / "d.p7s").string() +
      "' 2>/dev/null");
  EXPECT_EQ(refusal(fixtures::read_bytes(dir_ / "d.p7s")),
            "la busta firmata (.p7m) non contiene il documento (firma separata): apri il documento firmato");
  // A file named .p7m that is neither an envelope nor a PDF.
  const fs::path named = dir_ / "atto.pdf.p7m";
  fixtures::write_bytes(named, std::string("testo qualsiasi"));
  try {
    anonymize(named, dir_ / "out.pdf");
    ADD_FAILURE() << "accepted";
  } catch (const PdfError& e) {
    EXPECT_EQ(std::string(e.what()), damaged);
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
}

}  // namespace
}  // namespace velatro
