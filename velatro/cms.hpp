// CMS (PKCS#7) signed data, read with OpenSSL: the document that a signed
// envelope (.p7m, CAdES) holds, and the texts of the certificates that a
// signature carries. Nothing here checks a signature: an anonymised document
// is signed again by whoever needs it signed.
//
// Stateless; safe to call from several threads at once.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace velatro {

// What a signed envelope held: the PDF inside the innermost envelope and
// how many envelopes and signatures it came in.
struct Unwrapped {
  std::vector<unsigned char> content;
  int envelopes = 0;   // 2 for a document signed twice (.p7m.p7m)
  int signatures = 0;  // signers of every envelope
};

// Whether `data` is written as a signed envelope rather than as a PDF: DER
// or BER (a sequence that opens with a PKCS#7 content type), PEM, or base64
// without armour.
bool is_envelope(std::span<const unsigned char> data);

// Takes the PDF out of a signed envelope, one envelope inside another
// included. Throws PdfError with an Italian message when the envelope is
// damaged, holds no document (a detached signature) or holds no PDF.
Unwrapped unwrap_envelope(std::span<const unsigned char> data);

// The names that the certificates of `der` carry (subject and issuer, each
// attribute on its own and the whole name, e-mail addresses of the subject's
// alternative names), UTF-8: `der` is CMS or PKCS#7 signed data (a PDF
// signature's /Contents) or one X.509 certificate. Empty when it is neither.
std::vector<std::string> certificate_texts(std::span<const unsigned char> der);

}  // namespace velatro
