#include "velatro/cms.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string_view>

#include "velatro/errors.hpp"

extern "C" {
#include <mupdf/fitz.h>
}

namespace velatro {

namespace {

// An envelope is seldom signed more than twice or three times; a chain
// deeper than this is built to hold the reader.
constexpr int MAX_ENVELOPES = 8;

// How far into the content "%PDF" may stand: as far as PDF readers look.
constexpr std::size_t PDF_HEADER_WINDOW = 1024;

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free_all(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const noexcept { CMS_ContentInfo_free(c); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const noexcept { GENERAL_NAMES_free(n); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

std::string_view as_text(std::span<const unsigned char> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

bool starts_with_pem(std::span<const unsigned char> data) { return as_text(data).starts_with("-----BEGIN"); }

// Base64 of a DER sequence starts "MI" (0x30 0x8x: a length of its own
// bytes, or none for BER's indefinite length).
bool looks_like_base64(std::span<const unsigned char> data) {
  const std::size_t probe = std::min<std::size_t>(data.size(), 256);
  return data.size() >= 4 && data[0] == 'M' && data[1] == 'I' &&
         std::all_of(data.begin(), data.begin() + std::ptrdiff_t(probe), is_base64_char);
}

BioPtr memory_bio(std::span<const unsigned char> data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), int(std::min<std::size_t>(data.size(), INT_MAX))));
  if (!bio) throw std::bad_alloc();
  return bio;
}

// Signed data read as DER or BER (lengths of their own or indefinite,
// strings in pieces), PEM or base64; null when it cannot be read.
CmsPtr read_cms(std::span<const unsigned char> data) {
  BioPtr bio = memory_bio(data);
  CmsPtr cms;
  if (starts_with_pem(data)) {
    cms.reset(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
  } else if (looks_like_base64(data)) {
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!b64) throw std::bad_alloc();
    BIO* source = bio.release();
    BioPtr chain(BIO_push(b64, source));
    // Lines of any length, or none.
    if (std::find(data.begin(), data.end(), '\n') == data.end()) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    cms.reset(d2i_CMS_bio(chain.get(), nullptr));
  } else {
    cms.reset(d2i_CMS_bio(bio.get(), nullptr));
  }
  ERR_clear_error();  // the errors of a failed reading belong to no one else on this thread
  return cms;
}

bool holds_pdf(std::span<const unsigned char> data) {
  return as_text(data.first(std::min(data.size(), PDF_HEADER_WINDOW))).find("%PDF") != std::string_view::npos;
}

[[noreturn]] void refuse(const std::string& why) { throw PdfError(why, FZ_ERROR_GENERIC); }

void add_name(const X509_NAME* name, std::vector<std::string>& out) {
  if (!name) return;
  std::string whole;
  for (int i = 0, n = X509_NAME_entry_count(name); i < n; ++i) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) continue;
    std::string text(reinterpret_cast<const char*>(utf8), std::size_t(len));
    OPENSSL_free(utf8);
    whole += (whole.empty() ? "" : ", ") + text;
    out.push_back(std::move(text));
  }
  if (!whole.empty()) out.push_back(std::move(whole));
}

void add_certificate(X509* cert, std::vector<std::string>& out) {
  add_name(X509_get_subject_name(cert), out);
  add_name(X509_get_issuer_name(cert), out);
  std::unique_ptr<GENERAL_NAMES, NamesFree> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0, n = alt ? sk_GENERAL_NAME_num(alt.get()) : 0; i < n; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt.get(), i);
    if (name->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* email = name->d.rfc822Name;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(email)), std::size_t(ASN1_STRING_length(email)));
  }
}

}  // namespace

namespace {

// DER or BER of a PKCS#7 content: a sequence (its length in up to four
// bytes of its own, or indefinite) whose first element is an object
// identifier under pkcs-7 (1.2.840.113549.1.7). Bytes that only start with
// '0' (0x30), as a mail gateway's text before a PDF may, are no envelope.
bool starts_as_der_envelope(std::span<const unsigned char> data) {
  static constexpr unsigned char PKCS7_OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
  if (data.size() < 2 + sizeof PKCS7_OID || data[0] != 0x30) return false;
  const std::size_t length_bytes = data[1] < 0x80 ? 1 : data[1] == 0x80 ? 1 : data[1] <= 0x84 ? 1 + (data[1] & 0x7F) : 0;
  if (length_bytes == 0 || data.size() < 1 + length_bytes + sizeof PKCS7_OID) return false;
  return std::equal(std::begin(PKCS7_OID), std::end(PKCS7_OID), data.begin() + std::ptrdiff_t(1 + length_bytes));
}

}  // namespace

bool is_envelope(std::span<const unsigned char> data) {
  return starts_as_der_envelope(data) || starts_with_pem(data) || looks_like_base64(data);
}

Unwrapped unwrap_envelope(std::span<const unsigned char> data) {
  Unwrapped out;
  std::vector<unsigned char> inner(data.begin(), data.end());
  do {
    if (++out.envelopes > MAX_ENVELOPES)
      refuse("la busta firmata (.p7m) contiene più di " + std::to_string(MAX_ENVELOPES) +
             " buste una dentro l'altra: il file non viene elaborato");
    const CmsPtr cms = read_cms(inner);
    if (!cms)
      refuse("la busta firmata (.p7m) è danneggiata o non è una busta CAdES/PKCS#7 leggibile");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
      refuse("il file .p7m non è una busta di firma (CAdES/PKCS#7 SignedData): un documento cifrato non si può "
             "elaborare");
    out.signatures += sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get()));
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    if (!content || !*content)
      refuse("la busta firmata (.p7m) non contiene il documento (firma separata): apri il documento firmato");
    const unsigned char* bytes = ASN1_STRING_get0_data(*content);
    inner.assign(bytes, bytes + ASN1_STRING_length(*content));
    // An envelope inside: a PDF never starts as an envelope does (its
    // content starts with "%PDF" within the envelope's first bytes).
  } while (is_envelope(inner));
  if (!holds_pdf(inner)) refuse("la busta firmata (.p7m) non contiene un PDF");
  out.content = std::move(inner);
  return out;
}

std::vector<std::string> certificate_texts(std::span<const unsigned char> der) {
  std::vector<std::string> out;
  if (der.empty() || der[0] != 0x30) return out;
  {
    BioPtr bio = memory_bio(der);
    if (CmsPtr cms{d2i_CMS_bio(bio.get(), nullptr)}) {
      std::unique_ptr<STACK_OF(X509), CertsFree> certs(CMS_get1_certs(cms.get()));
      for (int i = 0, n = certs ? sk_X509_num(certs.get()) : 0; i < n; ++i) add_certificate(sk_X509_value(certs.get(), i), out);
      ERR_clear_error();
      return out;
    }
  }
  BioPtr bio = memory_bio(der);
  if (std::unique_ptr<X509, X509Free> cert{d2i_X509_bio(bio.get(), nullptr)}) add_certificate(cert.get(), out);
  ERR_clear_error();
  return out;
}

}  // namespace velatro
