// Signed documents for tests, made with the openssl program: a test signer
// whose certificate names a person and holds her tax code, as Italian
// qualified certificates do ("TINIT-<codice fiscale>"), signed envelopes
// (.p7m) and a PDF signed in a signature field.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velatro::fixtures {

// A self-signed certificate with subject "/CN={name}/serialNumber=TINIT-{cf}"
// and its key, in `dir`.
struct TestSigner {
  std::filesystem::path dir;
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
  std::vector<unsigned char> cert_der;
};
TestSigner make_signer(const std::filesystem::path& dir, const std::string& name, const std::string& codice_fiscale);

// `content` signed with the content inside (CAdES attached), written with
// the options of `openssl cms -sign` given: "-outform DER", "-outform DER
// -stream" (BER, indefinite lengths), "-outform PEM"; or "base64" for DER
// in base64 without armour.
std::vector<unsigned char> envelope(const TestSigner& signer, const std::vector<unsigned char>& content,
                                    const std::string& options = "-outform DER");

// A one-page PDF whose page draws `page_text` and holds a signature field
// whose look draws `look_text`, signed by `signer` over the byte ranges
// (/ETSI.CAdES.detached, the certificate inside /Contents), with the
// certificate in the validation data (/DSS with a /VRI entry) and the
// signature's permissions (/Perms /DocMDP, with the signature's
// /Reference).
std::vector<unsigned char> signed_pdf(const TestSigner& signer, const std::string& page_text,
                                      const std::string& look_text);

}  // namespace velatro::fixtures
