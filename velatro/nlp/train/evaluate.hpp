// Accuracy of a model on annotated data: tags and trees against a treebank,
// entities against an entity corpus.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "velatro/nlp/train/corpus.hpp"
#include "velatro/nlp/pipeline.hpp"

namespace velatro::nlp {

struct TreebankScores {
  std::size_t tokens = 0;
  std::size_t tags_right = 0;
  std::size_t heads_right = 0;
  std::size_t arcs_right = 0;  // head and label
  double upos() const { return tokens ? static_cast<double>(tags_right) / static_cast<double>(tokens) : 0.0; }
  double uas() const { return tokens ? static_cast<double>(heads_right) / static_cast<double>(tokens) : 0.0; }
  double las() const { return tokens ? static_cast<double>(arcs_right) / static_cast<double>(tokens) : 0.0; }
};

struct Counts {
  std::size_t true_positives = 0, false_positives = 0, false_negatives = 0;
  double precision() const;
  double recall() const;
  double f1() const;
};

struct EntityScores {
  std::map<std::string, Counts> by_label;
  Counts micro;  // over every label
  std::size_t sentences = 0;
};

// Every token counts, punctuation included; tokens are the corpus's own.
TreebankScores evaluate_treebank(const Pipeline& model, const std::vector<TreebankSentence>& gold);
// Exact span and label match. Predicted entities follow the corpus's
// convention: adjacent entities with the same label count as one. The
// sentences are recognised as texts of `document_sentences` consecutive
// sentences (what the recogniser remembers from sentence to sentence).
EntityScores evaluate_entities(const Pipeline& model, const std::vector<NerSentence>& gold,
                               std::size_t document_sentences = NER_DOCUMENT_SENTENCES);

}  // namespace velatro::nlp
