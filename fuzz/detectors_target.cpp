// Fuzz target: the detectors' text entry, with every deterministic detector
// and the name detectors backed by the default model.
//
// The input is UTF-8 text (ill-formed bytes become U+FFFD, as for page text).
// Inputs of even length run the list without places and organisations, odd
// ones the list with them, so both label maps are driven.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "velatro/detectors.hpp"
#include "velatro/text.hpp"
#include "velatro/velatro.hpp"

namespace {

const velatro::DetectorList& detector_list(bool places) {
  static const velatro::DetectorList lists[2] = {
      [] {
        velatro::Config config;
        config.use_ner = true;
        return velatro::build_detectors(config);
      }(),
      [] {
        velatro::Config config;
        config.use_ner = true;
        config.ner_include_places = true;
        return velatro::build_detectors(config);
      }(),
  };
  return lists[places ? 1 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::u32string text =
      velatro::text::from_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto findings = velatro::detect_all(text, detector_list(size % 2 == 1));
  // Every finding must lie inside the text and cover something.
  for (const auto& finding : findings) {
    if (finding.start() >= finding.end() || finding.end() > text.size()) {
      std::fprintf(stderr, "finding %s [%zu, %zu) outside a text of %zu characters\n",
                   finding.entity().c_str(), finding.start(), finding.end(), text.size());
      std::abort();
    }
  }
  return 0;
}
