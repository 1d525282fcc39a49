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

// The name engine or the requested model is missing.
class NerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velatro
