// The Italian model: tokenizer, tagger, parser and entity recogniser run in
// that order, with the model card that describes them. Immutable after
// load; every member function is const and safe to call from several
// threads at once (all scratch space belongs to the call).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velatro/nlp/doc.hpp"
#include "velatro/nlp/entities.hpp"
#include "velatro/nlp/nlp.hpp"
#include "velatro/nlp/parser.hpp"
#include "velatro/nlp/tagger.hpp"

namespace velatro::nlp {

// Version of the feature templates and hashing. A model records the value it
// was trained with and is refused by an engine with another.
inline constexpr int FEATURE_SET = 2;
// Version of the binary layout of model files.
inline constexpr std::uint32_t FILE_FORMAT = 2;
inline constexpr std::string_view MODEL_FILE_EXTENSION = ".vlm";

class Pipeline final : public Model {
 public:
  // `card` must hold at least "name"; labels are filled in from the parts.
  Pipeline(nlohmann::ordered_json card, Tagger tagger, Parser parser, EntityRecogniser recogniser);

  const std::string& id() const noexcept override { return id_; }
  std::vector<Entity> recognise(std::u32string_view text) const override;
  // Parses only the sentences where a kept entity needs the tree.
  std::vector<Entity> recognise_only(std::u32string_view text, const Filter& keep) const override;

  // Tags, parses (every sentence) and recognises a doc that already has its
  // tokens, sentences and lexemes.
  void annotate(Doc& doc) const;
  // Tags, recognises, and parses the sentences where an entity needs the
  // tree to find its head word: one of two words or more whose words are
  // not all tagged alike (the head's tag is known otherwise).
  void annotate_for_entities(Doc& doc) const;
  // Entities of an annotated doc (heads must be set where entities need them).
  std::vector<Entity> entities(const Doc& doc) const;

  const nlohmann::ordered_json& card() const noexcept { return card_; }
  const Tagger& tagger() const noexcept { return tagger_; }
  const Parser& parser() const noexcept { return parser_; }
  const EntityRecogniser& recogniser() const noexcept { return recogniser_; }

 private:
  Entity entity_of(const Doc& doc, std::size_t first, std::size_t last, int label) const;

  nlohmann::ordered_json card_;
  std::string id_;
  Tagger tagger_;
  Parser parser_;
  EntityRecogniser recogniser_;
};

// Index of the token of [first, last) nearest to the root of the tree
// (fewest steps up to the root; the leftmost on a tie).
std::size_t head_token(const Doc& doc, std::size_t first, std::size_t last);

// Model files: "VELATROM", the format version, the card as JSON (with the
// size and FNV-1a checksum of the weights), then the weights.
void save_model(const Pipeline& model, const std::filesystem::path& path);
std::vector<char> serialise_model(const Pipeline& model);
// Throws ModelFileError for a damaged file or one whose card names another
// model than `expected_id` (when given).
std::shared_ptr<const Pipeline> read_model(const std::filesystem::path& path,
                                           const std::string& expected_id = {});
std::shared_ptr<const Pipeline> parse_model(std::span<const char> bytes, const std::string& expected_id = {});

// Where models are looked for: $VELATRO_MODELS when set; otherwise the share
// directory installed beside the program, when it exists; otherwise the
// source tree's models directory.
std::filesystem::path models_directory();
// Whether `id` is a plain model name (no path separators, no "..").
bool is_valid_model_id(std::string_view id) noexcept;

}  // namespace velatro::nlp
