// Named-entity recogniser: greedy left-to-right BILOU tagging with an
// averaged perceptron, helped by gazetteers of names and a lexicon of how
// often each word is part of a name. Immutable after load; process() is
// safe to run on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "velatro/nlp/clusters.hpp"
#include "velatro/nlp/doc.hpp"
#include "velatro/nlp/weights.hpp"

namespace velatro::nlp {

// BILOU tag ids for `labels` entity labels: 0 is O, then B, I, L, U of each
// label in turn.
constexpr int bilou_count(int labels) noexcept { return 1 + 4 * labels; }
enum class Bilou : std::uint8_t { out, begin, inside, last, unit };
constexpr Bilou bilou_of(int tag) noexcept {
  return tag == 0 ? Bilou::out : static_cast<Bilou>(1 + (tag - 1) % 4);
}
constexpr int entity_label_of(int tag) noexcept { return tag == 0 ? -1 : (tag - 1) / 4; }
constexpr int bilou_tag(int label, Bilou b) noexcept { return 1 + 4 * label + static_cast<int>(b) - 1; }
// Whether `tag` may follow `prev` (-1 at the start of a sentence).
bool bilou_allowed(int prev, int tag) noexcept;
// Whether a sentence may end on `tag`.
bool bilou_final(int tag) noexcept;

// Phrase lists and word statistics that the recogniser's features consult.
class Gazetteer {
 public:
  static constexpr std::size_t MAX_PHRASE = 6;  // tokens
  static constexpr std::size_t TYPES = 8;       // bits of a phrase's type mask

  struct WordStats {
    std::array<std::uint32_t, 4> counts{};  // per entity label (up to 3), then outside
  };

  Gazetteer() = default;
  // `phrases`: normal-form hashes of each phrase's tokens with its type bit.
  // `words`: per normal-form hash, how often the word was inside each label.
  Gazetteer(const std::vector<std::pair<std::vector<std::uint64_t>, int>>& phrases,
            const std::vector<std::pair<std::uint64_t, WordStats>>& words);

  static std::uint64_t phrase_key(std::span<const std::uint64_t> norms) noexcept;
  // Type mask of a phrase, 0 when absent.
  std::uint8_t phrase_types(std::uint64_t key) const noexcept;
  // Lexicon code of a word: 4 bits per label (a bucket of how often the word
  // is inside that label), then 4 bits of frequency. 0 for unknown words.
  std::uint16_t word_code(std::uint64_t norm) const noexcept;
  static std::uint16_t encode(const WordStats& stats) noexcept;

  std::size_t phrases() const noexcept { return phrase_index_.size(); }
  std::size_t words() const noexcept { return word_index_.size(); }
  void write(ByteWriter& out) const;
  void read(ByteReader& in);

 private:
  KeyIndex phrase_index_;
  std::vector<std::uint8_t> phrase_types_;
  KeyIndex word_index_;
  std::vector<std::uint16_t> word_codes_;
};

// What earlier sentences of the same text said about capitalised words.
// Names recur, often shortened ("il Sig. Mario Rossi" ... "il Sig. Rossi"),
// so a word recognised as part of a name before is likely one again.
class DocMemory {
 public:
  // Bits of a word's record: bit k for entity label k, and SURNAME for the
  // last word of a person's name of two or more words.
  static constexpr std::uint8_t SURNAME = 8;

  void clear() noexcept { seen_.clear(); }
  std::uint8_t lookup(std::uint64_t norm) const noexcept {
    const auto it = seen_.find(norm);
    return it == seen_.end() ? 0 : it->second;
  }
  // Records the entities of one tagged sentence (capitalised words only).
  void add(const Doc& doc, const Sentence& sent, std::span<const std::uint8_t> tags, int person_label);

 private:
  std::unordered_map<std::uint64_t, std::uint8_t> seen_;
};

// How each word is written across a whole text: a word written with a
// capital in the middle of sentences is a name more often than not; one also
// written in lower case is rarely one.
class DocCase {
 public:
  static constexpr std::uint8_t CAPITALISED = 1;  // elsewhere, capitalised, not first in its sentence
  static constexpr std::uint8_t LOWER = 2;        // elsewhere, in lower case

  void clear() noexcept { counts_.clear(); }
  void add(const Doc& doc, const Sentence& sent);
  // Bits for token `i` of `sent`, leaving out the token itself.
  std::uint8_t lookup(const Doc& doc, const Sentence& sent, std::size_t i) const noexcept;

 private:
  static int kind(const Doc& doc, const Sentence& sent, std::size_t i) noexcept;  // 0 none, 1 capital, 2 lower
  std::unordered_map<std::uint64_t, std::array<std::uint32_t, 2>> counts_;
};

namespace detail {

// What the features read about one sentence beyond the tokens themselves.
struct NerContext {
  std::vector<std::array<std::uint8_t, Gazetteer::TYPES>> gaz;  // BILOU position per phrase type
  std::vector<std::uint16_t> lexicon;
  std::vector<std::uint8_t> memory;  // DocMemory record of each word
  std::vector<std::uint8_t> doc_case;  // DocCase bits of each word
  bool title_case = false;  // nearly every word capitalised: case tells little
};

// Fills everything but the memory, which depends on the sentences before.
void ner_context(const Doc& doc, const Sentence& sent, const Gazetteer& gaz, NerContext& out);
void recall_memory(const DocMemory& memory, const Doc& doc, const Sentence& sent, NerContext& out);
void recall_case(const DocCase& cases, const Doc& doc, const Sentence& sent, NerContext& out);

// Features of token `i` that do not depend on the tags before it (replacing
// `out`), and those that do (appended to `out`); ner_features gives both.
void ner_static_features(const Doc& doc, const Sentence& sent, const NerContext& ctx, std::size_t i,
                         std::vector<std::uint64_t>& out);
void ner_history_features(const Doc& doc, const Sentence& sent, const NerContext& ctx, std::size_t i,
                          int prev1, int prev2, std::vector<std::uint64_t>& out);
void ner_features(const Doc& doc, const Sentence& sent, const NerContext& ctx, std::size_t i,
                  int prev1, int prev2, std::vector<std::uint64_t>& out);
// The history features split further: those of the previous tag alone
// (appended to `out`), and the one of the two previous tags.
void ner_previous_features(const Doc& doc, const Sentence& sent, const NerContext& ctx, std::size_t i,
                           int prev1, std::vector<std::uint64_t>& out);
std::uint64_t ner_pair_feature(int prev1, int prev2) noexcept;

// Best tag allowed after `prev`; at the sentence's last token, only final tags.
int best_allowed_tag(std::span<const float> scores, int prev, bool last);

// Beam search over the BILOU tags of one sentence: after token k, steps[k]
// holds the best `width` tag sequences so far, best first, each as its last
// tag and the index of its predecessor in steps[k - 1]. Width 1 is greedy.
struct BeamItem {
  float score;
  std::uint8_t tag;
  std::int32_t parent;
};
struct NerBeam {
  std::vector<std::vector<BeamItem>> steps;
  // Scratch.
  std::vector<BeamItem> candidates;
  std::vector<std::uint64_t> features;
  std::vector<float> static_scores, history_scores;
  std::vector<int> cache_tags;      // previous tags whose scores are in cache_scores
  std::vector<float> cache_scores;  // one row of class scores per cached tag

  void run(const Doc& doc, const Sentence& sent, const NerContext& ctx, const Scorer& scorer, std::size_t width);
  // Tags 0..k of item `item` of steps[k].
  void tags_of(std::size_t k, std::size_t item, std::span<std::uint8_t> out) const;
};

void recognise_sentence(const Doc& doc, const Sentence& sent, const NerContext& ctx, const Scorer& scorer,
                        std::size_t width, std::span<std::uint8_t> tags, NerBeam& beam);

}  // namespace detail

// A recognised entity as a token range [first, last) with a label index.
struct EntitySpan {
  std::size_t first = 0;
  std::size_t last = 0;
  int label = 0;
  bool operator==(const EntitySpan&) const = default;
};
// Entities of a BILOU tag sequence (ill-formed runs are read leniently).
std::vector<EntitySpan> spans_from_bilou(std::span<const std::uint8_t> tags);

class EntityRecogniser {
 public:
  EntityRecogniser() = default;
  EntityRecogniser(std::vector<std::string> labels, WeightTable weights, Gazetteer gazetteer,
                   std::size_t beam_width = 1);

  // Needs tags and clusters (the tagger sets both); sets doc.ner.
  void process(Doc& doc) const;

  const std::vector<std::string>& labels() const noexcept { return labels_; }
  const WeightTable& weights() const noexcept { return weights_; }
  const Gazetteer& gazetteer() const noexcept { return gazetteer_; }
  std::size_t beam_width() const noexcept { return beam_width_; }

 private:
  std::vector<std::string> labels_;
  int person_label_ = -1;
  WeightTable weights_;
  Gazetteer gazetteer_;
  std::size_t beam_width_ = 1;
};

}  // namespace velatro::nlp
