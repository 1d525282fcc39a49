// Training of the three components from annotated corpora. Deterministic:
// the same data, settings and seed give the same model file, byte for byte.
// Used by the trainer tool and by tests; nothing at run time calls it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velatro/nlp/pipeline.hpp"
#include "velatro/nlp/train/clusters.hpp"
#include "velatro/nlp/train/corpus.hpp"

namespace velatro::nlp {

struct TrainSettings {
  std::uint64_t seed = 1;
  int tagger_epochs = 12;
  int parser_epochs = 15;
  int ner_epochs = 12;
  // Folds for the taggers that tag the parser's training data, and for the
  // gazetteers that the recogniser's training features see: each fold is
  // annotated by a model or gazetteer built without it, as new text will be.
  int folds = 5;
  // Dynamic oracle: after the first epoch, follow a wrong prediction with
  // this probability, so the parser learns to recover from its mistakes.
  double explore = 0.9;
  // Share of training sentences added again as capitals title-cased.
  double title_case_share = 0.12;
  // Deed-style sentences added to the recogniser's training data.
  std::size_t deed_sentences = 0;
  double deed_title_case_share = 0.35;
  // Features updated fewer times are left out of the model.
  std::uint32_t min_updates = 1;
  // Beam of the recogniser: 1 is greedy, trained on the gold previous tags;
  // wider beams are trained as a whole sequence with early update.
  std::size_t ner_beam = 1;
  // With a beam: update at the prefix of largest violation instead of where
  // the gold sequence falls out of the beam.
  bool ner_max_violation = false;
  // A second tagging pass that sees the first pass's tags on both sides,
  // trained on first-pass tags from taggers that did not see the sentence.
  bool second_pass_tagger = true;
  // Features of how each word is written elsewhere in the same text.
  bool document_case = true;
  // Word clusters learnt from all the training text (labels unused).
  bool clusters = true;
  ClusterSettings cluster_settings;
};

struct TrainingData {
  std::vector<TreebankSentence> treebank;
  std::vector<NerSentence> entities;  // in corpus order: folds are blocks of neighbours
  std::vector<std::vector<std::u32string>> organisation_list;
  // Further text whose annotation is not used (word clusters only).
  std::vector<std::vector<std::u32string>> unlabelled;
};

// The corpora of a data directory: kind/*_train.tsv (entities; wikinews,
// fiction and degasperi, in that order, when present; the other chapters as
// unlabelled text), kind/it-ORG-wikipedia.txt and ud-italian/*.conllu
// (sorted by name).
struct CorpusFiles {
  std::vector<std::filesystem::path> treebanks;
  std::vector<std::filesystem::path> entity_files;
  std::vector<std::filesystem::path> unlabelled_files;  // KIND files read for their words only
  std::filesystem::path organisation_list;  // empty when absent
};
CorpusFiles find_corpora(const std::filesystem::path& data_dir);
// The `split` part of every file (each file split on its own).
TrainingData read_training_data(const CorpusFiles& files, Split split);

// `card` holds the descriptive part of the model card ("name" at least).
std::shared_ptr<const Pipeline> train_pipeline(const TrainingData& data, const TrainSettings& settings,
                                               nlohmann::ordered_json card, std::ostream* log = nullptr);

// Gazetteer of the entities of `sentences` (type bit = label index in
// `labels`) and of `organisation_list` (type bit 3).
Gazetteer build_gazetteer(const std::vector<const NerSentence*>& sentences, const std::vector<std::string>& labels,
                          const std::vector<std::vector<std::u32string>>& organisation_list);

}  // namespace velatro::nlp
