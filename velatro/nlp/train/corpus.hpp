// Readers for the annotated corpora the models learn from, and the fixed
// split that keeps a development part of each file out of training.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velatro::nlp {

// One sentence of a treebank, on surface tokens: a multi-word token
// ("della" = "di" + "la", "darmelo") is one token that takes the tag, head
// and label of its word whose head lies outside the token.
struct TreebankSentence {
  std::vector<std::u32string> words;
  std::vector<std::string> upos;
  std::vector<int> heads;  // 0-based; -1 for the root
  std::vector<std::string> deprels;
};

// One sentence of an entity corpus: a label per token, "O" outside names.
// Consecutive tokens with the same label form one entity.
struct NerSentence {
  std::vector<std::u32string> words;
  std::vector<std::string> labels;
};

// Throws std::runtime_error (Italian message with file and line) on
// malformed input. Sentences whose merged tree would not be a tree are
// skipped.
std::vector<TreebankSentence> read_conllu(const std::filesystem::path& path);
// Token TAB label lines, a blank line between sentences.
std::vector<NerSentence> read_kind(const std::filesystem::path& path);
// "TYPE token token ..." lines (the Wikipedia organisation list).
std::vector<std::vector<std::u32string>> read_phrase_list(const std::filesystem::path& path);

// The development split: consecutive blocks of `block` sentences, every
// tenth block (the 10th, 20th, ...) is development data. Blocks keep
// neighbouring sentences of one article together, so names seen in a
// development article are rarely seen in training.
enum class Split { train, dev, all };
inline constexpr std::size_t TREEBANK_BLOCK = 10;
inline constexpr std::size_t KIND_BLOCK = 100;
// Entity corpora carry no article boundaries: training and evaluation treat
// runs of this many consecutive sentences as one text.
inline constexpr std::size_t NER_DOCUMENT_SENTENCES = 20;

bool in_split(std::size_t sentence_index, std::size_t block, Split split) noexcept;

template <class T>
std::vector<T> select_split(const std::vector<T>& all, std::size_t block, Split split) {
  std::vector<T> out;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (in_split(i, block, split)) out.push_back(all[i]);
  return out;
}

// Entities of a label-per-token sentence as [first, last) token ranges.
struct LabelledSpan {
  std::size_t first = 0;
  std::size_t last = 0;
  std::string label;
  bool operator==(const LabelledSpan&) const = default;
};
std::vector<LabelledSpan> spans_from_labels(const std::vector<std::string>& labels);

}  // namespace velatro::nlp
