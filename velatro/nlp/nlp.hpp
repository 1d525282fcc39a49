// The Italian language engine as the rest of Velatro sees it: load a model by
// identifier, then recognise named entities in a text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velatro::nlp {

// One named entity. Offsets count code points of the recognised text, end
// exclusive. `head_pos` is the coarse (UPOS) tag of the entity's head word:
// the token of the span nearest to the root of the sentence's tree.
struct Entity {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string label;     // "PER", "LOC", "ORG"
  std::string head_pos;  // e.g. "PROPN", "NOUN", "VERB"
};

// A loaded model. Immutable after load: recognise() is const and safe to call
// from several threads at once.
class Model {
 public:
  virtual ~Model() = default;
  virtual const std::string& id() const noexcept = 0;
  virtual std::vector<Entity> recognise(std::u32string_view text) const = 0;
  // Whether a caller keeps an entity, judged on its label and offsets alone.
  using Filter = std::function<bool(std::string_view label, std::size_t start, std::size_t end)>;
  // The entities of recognise(text) that `keep` accepts, in the same order
  // and with the same fields. A model may skip work that only the others
  // need; this one filters.
  virtual std::vector<Entity> recognise_only(std::u32string_view text, const Filter& keep) const {
    std::vector<Entity> out = recognise(text);
    std::erase_if(out, [&](const Entity& e) { return !keep(e.label, e.start, e.end); });
    return out;
  }
};

enum class LoadStatus { loaded, engine_missing, model_missing };

struct LoadResult {
  LoadStatus status = LoadStatus::engine_missing;
  std::shared_ptr<const Model> model;  // set when loaded
};

// Whether the engine is part of this build.
bool engine_present() noexcept;

// Loads a model by identifier from the models directory: VELATRO_MODELS when
// set, otherwise the share directory installed beside the program, otherwise
// the source tree's models/. Other failures (a damaged file) throw.
LoadResult load_model(const std::string& id);

}  // namespace velatro::nlp
