// Persons across one document: once a person is found somewhere, the other
// places where the document writes that person's name are found too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/models.hpp"
#include "velatro/ner.hpp"

namespace velatro {

// The findings of every page of a document with the further occurrences of
// its persons added, as findings of type PERSONA and origin
// "documento:persona":
//
// - a person's name in any order and any case, whole or in part, as long as
//   the part holds the surname and another word of the name ("RUSSI Marco"
//   where "Marco Russi" was found, "Maria Bianchi" for "Maria Rossi in
//   Bianchi"), accents typed as apostrophes matching accented letters
//   ("Mule'" and "Mulè");
// - the surname alone, written with a capital. A surname that no common or
//   place word spells ("Volpe", "D'Eramo", "Ghirra") goes wherever it stands;
//   one that is also a word or a place ("Cavallo", "Piazza", "Russi") only
//   after a title or an office ("avv. Piazza", "Sottosegretario Cavallo",
//   "Studio Legale PIAZZA"), as the name of a motion or an amendment
//   ("emendamento 8.1003 Cavallo", "ordine del giorno n. 9/2521/5 Russi"), or
//   written in capitals with no capitalised word after it (a speaker's line,
//   a register's row: "CAVALLO. Grazie").
//
// Never as the name of a place or a thing ("via Aldo Moro"). A person is a
// PERSONA finding of two words or more; a surname is the part of the name
// that the lexicon does not give as a given name (the last word when every
// word can be one, the first when the name is written "COGNOME Nome"). An
// occurrence that overlaps a finding of another type, or one that is not a
// PERSONA inside it, is left out: a name never takes a value's place.
// `pages[i]` is the text whose offsets `findings[i]` use; null `lexicon`
// means NameLexicon::shared().
std::vector<std::vector<Finding>> with_recurring_persons(const std::vector<std::u32string_view>& pages,
                                                         const std::vector<std::vector<Finding>>& findings,
                                                         const NameLexicon* lexicon = nullptr);

namespace persons::detail {
// A word's key for comparing names: case-folded, accents and apostrophes
// dropped ("Mulè", "MULE'" and "Mule" give "mule"; "D'Eramo" "deramo").
std::u32string name_key(std::u32string_view word);
}  // namespace persons::detail

}  // namespace velatro
