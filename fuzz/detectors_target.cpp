// Fuzz target: the detectors' text entry, with every deterministic detector
// and the name detectors backed by the default model.
//
// The input is UTF-8 text (ill-formed bytes become U+FFFD, as for page text).
// The length picks the list: odd lengths add places and organisations, and
// lengths whose second bit is set add postal addresses and dates of birth,
// so every label map and the address detector are driven.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "velatro/detectors.hpp"
#include "velatro/text.hpp"
#include "velatro/velatro.hpp"

namespace {

velatro::DetectorList make_list(bool places, bool addresses) {
  velatro::Config config;
  config.use_ner = true;
  config.ner_include_places = places;
  config.use_addresses = addresses;
  return velatro::build_detectors(config);
}

const velatro::DetectorList& detector_list(std::size_t size) {
  static const velatro::DetectorList lists[4] = {
      make_list(false, false), make_list(true, false),
      make_list(false, true), make_list(true, true)};
  return lists[size % 4];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::u32string text =
      velatro::text::from_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto findings = velatro::detect_all(text, detector_list(size));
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
