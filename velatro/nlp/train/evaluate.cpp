/*
 * Measures a pipeline against gold annotation. Both evaluations build a Doc from the gold words,
 * so that predictions and gold match by index, run the model and count agreements. Trees are
 * checked token by token over one Doc for the whole treebank; entities are checked as sets of
 * labelled spans, text by text. The counts stay raw, and ratios are worked out from them on
 * request.
 */
#include "velatro/nlp/train/evaluate.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace velatro::nlp {

// Returns 0 when nothing was predicted, instead of dividing by zero.
double Counts::precision() const {
  const auto d = true_positives + false_positives;
  return d ? static_cast<double>(true_positives) / static_cast<double>(d) : 0.0;
}
double Counts::recall() const {
  const auto d = true_positives + false_negatives;
  return d ? static_cast<double>(true_positives) / static_cast<double>(d) : 0.0;
}
// The harmonic mean: 6 true positives, 2 false positives and 6 false negatives give precision
// 0.75, recall 0.5 and F1 0.75 / 1.25 = 0.6.
double Counts::f1() const {
  const double p = precision(), r = recall();
  return p + r > 0 ? 2 * p * r / (p + r) : 0.0;
}

TreebankScores evaluate_treebank(const Pipeline& model, const std::vector<TreebankSentence>& gold) {
  TreebankScores scores;
  std::vector<std::vector<std::u32string>> words;
  for (const auto& s : gold) words.push_back(s.words);
  Doc doc = make_doc(words);
  model.annotate(doc);
  for (std::size_t si = 0; si < gold.size(); ++si) {
    const auto& sent = doc.sentences[si];
    const auto& g = gold[si];
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const std::size_t i = sent.first + k;
      ++scores.tokens;
      scores.tags_right += UPOS_TAGS[doc.tags[i]] == g.upos[k];
      // Gold heads count from the start of the sentence, predicted ones from the start of the Doc.
      // In a sentence starting at 10, head 12 becomes 2; a negative head, the root, becomes -1.
      const int head = doc.heads[i] < 0 ? -1 : doc.heads[i] - static_cast<int>(sent.first);
      if (head == g.heads[k]) {
        ++scores.heads_right;
        scores.arcs_right += model.parser().labels()[doc.deprels[i]] == g.deprels[k];
      }
    }
  }
  return scores;
}

EntityScores evaluate_entities(const Pipeline& model, const std::vector<NerSentence>& gold,
                               std::size_t document_sentences) {
  EntityScores scores;
  const auto& names = model.recogniser().labels();
  // A size of 0 would keep the loop below from advancing.
  const std::size_t per_doc = std::max<std::size_t>(document_sentences, 1);
  for (std::size_t first = 0; first < gold.size(); first += per_doc) {
    const std::size_t last = std::min(gold.size(), first + per_doc);
    std::vector<std::vector<std::u32string>> words;
    for (std::size_t si = first; si < last; ++si) words.push_back(gold[si].words);
    Doc doc = make_doc(words);
    model.annotate_for_entities(doc);
    for (std::size_t si = first; si < last; ++si) {
      const auto& sent = doc.sentences[si - first];
      std::vector<std::string> predicted(sent.size(), "O");
      for (std::size_t k = 0; k < sent.size(); ++k) {
        const int l = entity_label_of(doc.ner[sent.first + k]);
        if (l >= 0) predicted[k] = names[static_cast<std::size_t>(l)];
      }
      using Key = std::tuple<std::size_t, std::size_t, std::string>;
      // Spans match only whole, so an entity with one wrong boundary counts as a false positive
      // and also as a false negative.
      std::set<Key> p, g;
      for (const auto& s : spans_from_labels(predicted)) p.insert({s.first, s.last, s.label});
      for (const auto& s : spans_from_labels(gold[si].labels)) g.insert({s.first, s.last, s.label});
      for (const auto& k : p) {
        auto& c = scores.by_label[std::get<2>(k)];
        const bool hit = g.count(k) > 0;
        ++(hit ? c.true_positives : c.false_positives);
        ++(hit ? scores.micro.true_positives : scores.micro.false_positives);
      }
      for (const auto& k : g)
        if (!p.count(k)) {
          ++scores.by_label[std::get<2>(k)].false_negatives;
          ++scores.micro.false_negatives;
        }
    }
  }
  scores.sentences = gold.size();
  return scores;
}

}  // namespace velatro::nlp
