// Fuzz target: the whole anonymisation of a PDF held in memory.
//
// The input is the PDF itself. Its last byte picks the output style, so that
// the label and pseudonym writers are driven as well as the black boxes (a
// PDF's trailing bytes matter little to its parser). Errors the library
// reports for bad input are the expected outcome; anything else (a crash, a
// sanitizer report, an exception that is not an error report) is a defect.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "velatro/velatro.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const char* const MODES[] = {"blackbox", "label", "pseudo"};
  velatro::Config config;
  if (size > 0) config.mode = MODES[data[size - 1] % 3];
  const velatro::Bytes pdf(data, data + size);
  try {
    velatro::anonymize_bytes(pdf, config);
  } catch (const std::runtime_error&) {
    // A refused document or a failed check: the run said so and wrote nothing.
  }
  return 0;
}
