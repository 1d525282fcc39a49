// A text on its way through the language engine: tokens, sentences, the
// lexical attributes of each token, then the annotations that the tagger,
// the parser and the entity recogniser add in that order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/nlp/tokenizer.hpp"

namespace velatro::nlp {

// Universal part-of-speech tags, in this fixed order (tag ids index it).
inline constexpr std::array<std::string_view, 17> UPOS_TAGS = {
    "ADJ", "ADP",  "ADV",  "AUX",   "CCONJ", "DET",  "INTJ", "NOUN", "NUM",
    "PART", "PRON", "PROPN", "PUNCT", "SCONJ", "SYM", "VERB", "X"};
int upos_id(std::string_view tag) noexcept;  // -1 when unknown

// Hashes of the token's surface forms, computed once and read by every
// component's features.
struct Lexeme {
  enum Flag : std::uint8_t {
    TITLE = 1,     // first letter upper case, no other upper case letter
    UPPER = 2,     // every letter upper case (at least one letter)
    DIGIT = 4,     // contains a digit
    PUNCT = 8,     // no letter and no digit
    HYPHEN = 16,   // contains a hyphen
    ELIDED = 32,   // ends with an apostrophe ("dell'", "l’")
    LETTERS = 64,  // letters only
  };
  std::uint64_t form = 0;   // as written, apostrophes unified
  std::uint64_t norm = 0;   // lower case, every digit as 0
  std::uint64_t shape = 0;  // "Xxxx", "dd/dd/dddd": character classes, runs capped at 4
  std::array<std::uint64_t, 3> prefix{};  // of the normal form, 1 to 3 code points
  std::array<std::uint64_t, 4> suffix{};  // of the normal form, 1 to 4 code points
  std::uint8_t flags = 0;
  std::uint8_t length = 0;  // code points, capped at 255
};

Lexeme make_lexeme(std::u32string_view form);
// The normal form that Lexeme::norm hashes.
std::u32string normal_form(std::u32string_view form);

struct Doc {
  std::u32string text;
  std::vector<Token> tokens;
  std::vector<Sentence> sentences;
  std::vector<Lexeme> lex;

  // Set by the tagger: the word cluster path of each token (WordClusters),
  // then the tag, an index into UPOS_TAGS.
  std::vector<std::uint16_t> clusters;
  std::vector<std::uint8_t> tags;
  // Set by the parser: head token index (-1 for the root of a sentence) and
  // dependency label index into the model's label list.
  std::vector<std::int32_t> heads;
  std::vector<std::uint8_t> deprels;
  // Set by the entity recogniser: index into its BILOU tag list.
  std::vector<std::uint8_t> ner;

  std::u32string_view form(std::size_t i) const {
    return std::u32string_view(text).substr(tokens[i].start, tokens[i].end - tokens[i].start);
  }
  std::size_t size() const noexcept { return tokens.size(); }
};

// Tokenises and splits a text and fills the lexemes.
Doc make_doc(std::u32string text);
// A doc over given words (one sentence per inner vector), the words joined by
// single blanks. Used for corpora that come tokenised.
Doc make_doc(const std::vector<std::vector<std::u32string>>& sentences);
void fill_lexemes(Doc& doc);

}  // namespace velatro::nlp
