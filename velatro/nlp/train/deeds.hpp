// Deed-style training and evaluation sentences. Deeds are not news: titles
// come before names ("il Sig. Mario Rossi", "Avv. Bianchi"), surnames often
// come first, formulae such as "nato a ... il ...", "residente in ...",
// "codice fiscale ..." recur, and whole passages are written in capitals
// (which the name detectors title-case before recognition). The generator
// fills deed formulae with names taken from an entity corpus, so a model can
// learn these contexts and be measured on them.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/nlp/train/corpus.hpp"

namespace velatro::nlp {

struct NamePools {
  std::vector<std::vector<std::u32string>> persons;   // two to four words, given names first
  std::vector<std::u32string> surnames;                // single words
  std::vector<std::vector<std::u32string>> places;
  std::vector<std::vector<std::u32string>> organisations;
};

// Distinct, name-like entities of the corpus, in a fixed order.
NamePools collect_names(const std::vector<NerSentence>& sentences);

// Sentences come in documents of this many, which share their people,
// places and organisations, as a deed names its parties again and again.
inline constexpr std::size_t DEED_DOCUMENT_SENTENCES = 10;

// `count` sentences; a fraction `title_case` of them written as capitals
// title-cased word by word. Deterministic for a given seed.
std::vector<NerSentence> generate_deeds(const NamePools& pools, std::size_t count, std::uint64_t seed,
                                        double title_case);

// A word as it reaches the recogniser after being written in capitals: upper
// case, then every run of two or more capitals (A-Z, U+00C0-U+00DD) turned to
// title case ("dell'immobile" -> "Dell'Immobile", "S.p.A." -> "S.P.A.").
std::u32string capitals_title_cased(std::u32string_view word);

}  // namespace velatro::nlp
