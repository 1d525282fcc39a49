// The interface shared by every detector: text in, findings out.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "velatro/models.hpp"

namespace velatro {

// A detector holds only its construction values; detect() is const and may
// run on several threads at once.
class Detector {
 public:
  virtual ~Detector() = default;
  // Findings in text order, offsets in code points of `text`.
  virtual std::vector<Finding> detect(std::u32string_view text) const = 0;
};

using DetectorList = std::vector<std::shared_ptr<const Detector>>;

struct Config;

// A new detector list for one run: the deterministic detectors, then the name
// detectors when `config.use_ner` is set.
DetectorList build_detectors(const Config& config);

}  // namespace velatro
