/*
 * Fixes the Italian wording of several error kinds and passes it to std::runtime_error, with the
 * leaked or lost texts kept beside it.
 */
#include "velatro/errors.hpp"

#include <utility>

extern "C" {
#include <mupdf/fitz.h>
}

namespace velatro {

NoExtractableText::NoExtractableText()
    : std::runtime_error(
          "nessun testo estraibile: il PDF sembra una scansione. Attiva l'OCR (opzione "
          "'PDF scansionato' / --ocr) per elaborarlo.") {}

// The base is initialised before leaked_, so the count is read while the list is still whole and
// only then moved.
VerificationFailed::VerificationFailed(std::vector<std::string> leaked)
    : std::runtime_error("verifica fallita: " + std::to_string(leaked.size()) +
                         " entità ancora presenti nel PDF di uscita"),
      leaked_(std::move(leaked)) {}

VerificationFailed::VerificationFailed(const std::string& message, std::vector<std::string> leaked)
    : std::runtime_error(message), leaked_(std::move(leaked)) {}

TextLost::TextLost(std::vector<std::string> lost)
    : VerificationFailed("verifica fallita: la rimozione ha tolto o spostato del testo che nessuna entità rilevata "
                         "copre",
                         std::move(lost)) {}

Cancelled::Cancelled() : std::runtime_error("operazione interrotta") {}

// The code counts only when MuPDF raised the error, since Velatro's own refusals may carry the
// same number.
bool PdfError::out_of_memory() const noexcept { return from_mupdf_ && code_ == FZ_ERROR_MEMORY; }

}  // namespace velatro
