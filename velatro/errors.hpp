// Error kinds of the library. Each carries its Italian message; front ends
// show it unchanged.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace velatro {

// No page of the document has a text layer and OCR is off.
class NoExtractableText : public std::runtime_error {
 public:
  NoExtractableText();
};

// The produced PDF still shows found values; `leaked` holds "{entity}: {text}".
class VerificationFailed : public std::runtime_error {
 public:
  explicit VerificationFailed(std::vector<std::string> leaked);
  const std::vector<std::string>& leaked() const noexcept { return leaked_; }

 protected:
  VerificationFailed(const std::string& message, std::vector<std::string> leaked);

 private:
  std::vector<std::string> leaked_;
};

// Removing the found values took away, or moved, page text that no finding
// covers; `leaked` holds "pagina {n}: «{text}»" for each stretch of such
// text. It fails the run as a leak does: the output is withheld.
class TextLost : public VerificationFailed {
 public:
  explicit TextLost(std::vector<std::string> lost);
};

// The run's cancel check answered true.
class Cancelled : public std::runtime_error {
 public:
  Cancelled();
};

// OCR support, the engine or its language data is missing.
class OcrUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tesseract ran but failed: it ended with an error, did not answer in time,
// or gave output that cannot be read. The message is Italian. (A missing
// engine or missing language data is OcrUnavailable instead.)
class TesseractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error about a document: raised by MuPDF, carrying MuPDF's own message
// unchanged (English, technical), or Velatro's own refusal of a document,
// with an Italian message for the user.
class PdfError : public std::runtime_error {
 public:
  // Velatro's own refusal.
  PdfError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  // Raised by MuPDF.
  struct FromMupdf {};
  PdfError(FromMupdf, const std::string& message, int code)
      : std::runtime_error(message), code_(code), from_mupdf_(true) {}
  // MuPDF's error code (FZ_ERROR_GENERIC, FZ_ERROR_SYNTAX, ...).
  int code() const noexcept { return code_; }
  // The message is MuPDF's own.
  bool from_mupdf() const noexcept { return from_mupdf_; }
  // MuPDF ran out of memory.
  bool out_of_memory() const noexcept;

 private:
  int code_;
  bool from_mupdf_ = false;
};

// The name engine or the requested model is missing.
class NerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velatro
