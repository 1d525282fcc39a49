#include "support/signed_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/pipeline_fixtures.hpp"
#include "support/raw_pdf.hpp"

namespace velatro::fixtures {

namespace fs = std::filesystem;

namespace {

void openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

// Room for the signature in /Contents, in bytes.
constexpr std::size_t SIGNATURE_ROOM = 4096;

}  // namespace

TestSigner make_signer(const fs::path& dir, const std::string& name, const std::string& codice_fiscale) {
  fs::create_directories(dir);
  TestSigner signer{dir, dir / "firma.pem", dir / "chiave.pem", {}};
  openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -keyout " +
          quoted(signer.key_pem) + " -out " + quoted(signer.cert_pem) + " -subj '/CN=" + name +
          "/serialNumber=TINIT-" + codice_fiscale + "'");
  openssl("x509 -in " + quoted(signer.cert_pem) + " -outform DER -out " + quoted(dir / "firma.der"));
  signer.cert_der = read_bytes(dir / "firma.der");
  return signer;
}

std::vector<unsigned char> envelope(const TestSigner& signer, const std::vector<unsigned char>& content,
                                    const std::string& options) {
  const fs::path in = signer.dir / "contenuto", out = signer.dir / "busta.p7m";
  write_bytes(in, content);
  const bool base64 = options == "base64";
  openssl("cms -sign -binary -nodetach -md sha256 " + (base64 ? std::string("-outform DER") : options) + " -in " +
          quoted(in) + " -signer " + quoted(signer.cert_pem) + " -inkey " + quoted(signer.key_pem) + " -out " +
          quoted(out));
  if (!base64) return read_bytes(out);
  const fs::path text = signer.dir / "busta.b64";
  openssl("base64 -in " + quoted(out) + " -out " + quoted(text));
  return read_bytes(text);
}

std::vector<unsigned char> signed_pdf(const TestSigner& signer, const std::string& page_text,
                                      const std::string& look_text) {
  const std::string byte_range_placeholder = "/ByteRange [0 0000000000 0000000000 0000000000]";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] /SigFlags 3 >> /Perms << /DocMDP 7 0 R >> "
      "/DSS 8 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R "
      "/Annots [6 0 R] >>",
      stream("", "BT /F1 12 Tf 72 700 Td (" + page_text + ") Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Firma1) /F 4 /Rect [72 100 472 140] /P 3 0 R /V 7 0 R "
      "/AP << /N 9 0 R >> >>",
      "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /Name (Firmatario) "
      "/M (D:20240101120000+01'00') /Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams "
      "<< /Type /TransformParams /P 2 /V /1.2 >> >>] " +
          byte_range_placeholder + " /Contents <" + std::string(2 * SIGNATURE_ROOM, '0') + "> >>",
      "<< /Certs [10 0 R] /VRI << /0123456789ABCDEF0123456789ABCDEF01234567 << /Cert [10 0 R] >> >> >>",
      stream("/Type /XObject /Subtype /Form /BBox [0 0 400 40] /Resources << /Font << /F1 5 0 R >> >>",
             "BT /F1 10 Tf 4 16 Td (" + look_text + ") Tj ET"),
      stream("", std::string(signer.cert_der.begin(), signer.cert_der.end())),
  };
  std::string out = raw_pdf_text(objects);

  // The signature covers everything but /Contents' hexadecimal string.
  const std::size_t contents = out.find("/Contents <", out.find("/Type /Sig")) + 10;
  const std::size_t after = out.find('>', contents) + 1;
  char range[64];
  std::snprintf(range, sizeof range, "/ByteRange [0 %010zu %010zu %010zu]", contents, after, out.size() - after);
  out.replace(out.find(byte_range_placeholder), byte_range_placeholder.size(), range);
  const std::string covered = out.substr(0, contents) + out.substr(after);
  const fs::path in = signer.dir / "intervalli", signature = signer.dir / "firma.p7s";
  write_bytes(in, covered);
  openssl("cms -sign -binary -md sha256 -outform DER -in " + quoted(in) + " -signer " + quoted(signer.cert_pem) +
          " -inkey " + quoted(signer.key_pem) + " -out " + quoted(signature));
  const std::string signature_hex = hex(read_bytes(signature));
  if (signature_hex.size() > 2 * SIGNATURE_ROOM) throw std::runtime_error("signature larger than its room");
  out.replace(contents + 1, signature_hex.size(), signature_hex);
  return {out.begin(), out.end()};
}

}  // namespace velatro::fixtures
