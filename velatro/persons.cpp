#include "velatro/persons.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velatro/text.hpp"

namespace velatro {
namespace persons::detail {
namespace {

constexpr const char* SOURCE = "documento:persona";
constexpr double SCORE = 0.8;

bool is_apostrophe(char32_t c) { return c == U'\'' || c == 0x2019; }
bool is_word_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == 0x00A0; }
bool is_vowel(char32_t c) {
  switch (c) {
    case U'a': case U'e': case U'i': case U'o': case U'u': case U'A': case U'E': case U'I': case U'O': case U'U':
      return true;
    default:
      return false;
  }
}

// A word: letters, apostrophes inside ("D'Eramo"), and an apostrophe after a
// last vowel that stands for its accent ("Mule'").
struct Word {
  std::size_t start;
  std::size_t end;
  std::u32string key;
  bool capitalised;  // first letter a capital
  bool capitals;     // every letter a capital
};

std::vector<Word> words_of(std::u32string_view text) {
  std::vector<Word> words;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!is_word_letter(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && (is_word_letter(text[j]) || (is_apostrophe(text[j]) && j + 1 < n && is_word_letter(text[j + 1]))))
      ++j;
    if (j < n && is_apostrophe(text[j]) && is_vowel(text[j - 1]) && (j + 1 == n || !is_word_letter(text[j + 1]))) ++j;
    const std::u32string_view w = text.substr(i, j - i);
    Word word{i, j, name_key(w), u_isupper(static_cast<UChar32>(w[0])) != 0, true};
    for (char32_t c : w)
      if (is_word_letter(c) && !u_isupper(static_cast<UChar32>(c))) word.capitals = false;
    // Digits glued to the word make it a code, not a name.
    const bool glued = (i > 0 && u_isdigit(static_cast<UChar32>(text[i - 1]))) ||
                       (j < n && u_isdigit(static_cast<UChar32>(text[j])));
    if (!glued) words.push_back(std::move(word));
    i = j;
  }
  return words;
}

// Whether only blanks and at most one line break stand between two words.
bool joined(std::u32string_view text, const Word& a, const Word& b) {
  std::size_t newlines = 0;
  for (std::size_t k = a.end; k < b.start; ++k) {
    if (text[k] == U'\n') ++newlines;
    else if (!is_blank(text[k]) && text[k] != U'\r') return false;
  }
  return newlines <= 1;
}

// Whether only blanks stand between two words.
bool on_one_line(std::u32string_view text, const Word& a, const Word& b) {
  return std::all_of(text.begin() + a.end, text.begin() + b.start, is_blank);
}

bool is_married_word(std::u32string_view key) {
  return key == U"in" || key == U"ved" || key == U"vedova" || key == U"coniugata";
}

// One part of a person's name: a word, or particles with the word after them
// ("di pietro").
struct Unit {
  std::u32string key;
  std::size_t words = 1;
  bool surname = false;
};

struct Person {
  std::vector<Unit> units;
};

// The person a finding names, or none (no units) when it holds fewer than two.
Person person_of(std::u32string_view name, const NameLexicon& lexicon) {
  std::vector<Word> words = words_of(name);
  Person person;
  std::vector<bool> given, caps, particle_unit;
  bool married = false;
  std::size_t married_from = std::u32string::npos;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::u32string_view w = name.substr(words[k].start, words[k].end - words[k].start);
    if (ner::detail::is_title_word(w) || ner::detail::is_roman_numeral(w)) continue;
    if (is_married_word(words[k].key) && !person.units.empty() && k + 1 < words.size()) {
      married = true;
      continue;
    }
    Unit unit;
    unit.key = words[k].key;
    bool particle = false;
    while (ner::detail::is_name_particle(w) && k + 1 < words.size() && unit.words < 3) {
      // "Di Pietro", "De La Cruz": the particles belong to the word after.
      particle = true;
      ++k;
      unit.key += U' ';
      unit.key += words[k].key;
      ++unit.words;
      if (!ner::detail::is_name_particle(name.substr(words[k].start, words[k].end - words[k].start))) break;
    }
    if (married && married_from == std::u32string::npos) married_from = person.units.size();
    person.units.push_back(unit);
    const std::u32string_view last = name.substr(words[k].start, words[k].end - words[k].start);
    given.push_back(!particle && (lexicon.kinds(last) & NameLexicon::GIVEN) != 0);
    caps.push_back(words[k].capitals);
    particle_unit.push_back(particle);
  }
  const std::size_t n = married_from == std::u32string::npos ? person.units.size() : married_from;
  if (person.units.size() < 2) return {};
  std::vector<Unit>& units = person.units;
  for (std::size_t u = n; u < units.size(); ++u) units[u].surname = true;  // after "in", "ved."
  if (n == 0) return person;
  const bool some_lower = std::any_of(caps.begin(), caps.begin() + n, [](bool c) { return !c; });
  if (caps[0] && some_lower) {
    // "RUSSI Marco": the words in capitals are the surname.
    for (std::size_t u = 0; u < n && caps[u]; ++u) units[u].surname = true;
  } else if (!given[n - 1]) {
    // "Anna Maria Di Pietro", "Jorge Quispe Mamani": the words after the
    // given names.
    for (std::size_t u = n; u-- > 0 && !given[u];) units[u].surname = true;
  } else if (!given[0]) {
    // "Pastore Remo": a register's order.
    for (std::size_t u = 0; u < n && !given[u]; ++u) units[u].surname = true;
  } else {
    // Every word can be a given name: the last, or the first of a name in
    // capitals ("ROSSI MARIO").
    units[caps[0] && n > 1 ? 0 : n - 1].surname = true;
  }
  if (n == 1) units[0].surname = true;
  return person;
}

// The key of words[i, i + count) when they stand on one line.
std::u32string key_of(std::u32string_view text, const std::vector<Word>& words, std::size_t i, std::size_t count) {
  std::u32string key = words[i].key;
  for (std::size_t k = i + 1; k < i + count; ++k) {
    if (!on_one_line(text, words[k - 1], words[k])) return {};
    key += U' ';
    key += words[k].key;
  }
  return key;
}

// Whether the words before `at` name a motion or an amendment, with its
// number or not: "emendamento 8.1003", "ordine del giorno n. 9/2521/5".
bool after_motion(std::u32string_view text, std::size_t at) {
  static const std::unordered_set<std::u32string> MOTIONS{
      U"emendamento", U"emendamenti", U"subemendamento", U"subemendamenti", U"giorno", U"odg", U"mozione",
      U"mozioni", U"interpellanza", U"interpellanze", U"interrogazione", U"interrogazioni", U"risoluzione",
      U"risoluzioni", U"proposta", U"firmatario", U"firmatari", U"prima", U"primo"};
  std::size_t p = at;
  for (int tokens = 0; tokens < 6; ++tokens) {
    while (p > 0 && text::is_space(text[p - 1])) --p;
    if (p == 0) return false;
    std::size_t q = p;
    while (q > 0 && !text::is_space(text[q - 1])) --q;
    std::u32string key;
    bool digit = false;
    for (char32_t c : text::case_fold(text.substr(q, p - q))) {
      if (u_isdigit(static_cast<UChar32>(c))) digit = true;
      if (c != U'.' && c != U',' && c != U':' && c != U'(' && c != U')') key += c;
    }
    // "L'emendamento", "dell'ordine": the elided article goes.
    if (const std::size_t apostrophe = key.find_first_of(U"'\u2019"); apostrophe != std::u32string::npos &&
                                                                       apostrophe <= 5)
      key.erase(0, apostrophe + 1);
    if (MOTIONS.count(key) != 0) return true;
    // "a firma Foti": the signer of a motion, not a heading "AUTENTICA DI FIRMA".
    if (key == U"firma") {
      std::size_t r = q;
      while (r > 0 && is_blank(text[r - 1])) --r;
      return r > 0 && text[r - 1] == U'a' && (r == 1 || text::is_space(text[r - 2]));
    }
    if (!digit && key != U"n" && key != U"nn" && key != U"numero" && key != U"e" && key != U"ed" && !key.empty())
      return false;
    p = q;
  }
  return false;
}

// Whether a capitalised word follows text[at] on its line.
bool capitalised_word_after(std::u32string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at < text.size() && u_isupper(static_cast<UChar32>(text[at])) != 0;
}

struct Occurrence {
  std::size_t start;
  std::size_t end;
};

// Words in capitals that open a line of minutes without being a speaker.
bool is_heading_word(std::u32string_view key) {
  static const std::unordered_set<std::u32string> HEADINGS{
      U"visto", U"vista", U"visti", U"viste", U"considerato", U"considerata", U"premesso", U"premessa",
      U"ritenuto", U"rilevato", U"atteso", U"dato", U"preso", U"richiamato", U"delibera", U"decreta",
      U"ordina", U"dispone", U"determina", U"oggetto", U"allegato", U"allegati", U"art", U"articolo",
      U"punto", U"seduta", U"verbale", U"comune", U"provincia", U"regione", U"repubblica", U"tribunale",
      U"corte", U"sentenza", U"ordinanza", U"fatto", U"diritto", U"motivi", U"pqm", U"nota", U"note",
      U"totale", U"tot", U"presenti", U"assenti", U"favorevoli", U"contrari", U"astenuti", U"votanti", U"si",
      U"no", U"ok", U"fine", U"inizio", U"ore", U"euro", U"iva", U"cap", U"pec", U"tel", U"fax", U"email"};
  return HEADINGS.count(std::u32string(key)) != 0;
}

// The surnames that need no other mention of their person: a speaker's line
// of minutes ("GUERRA (Gruppo misto). Annuncio...", "MORETTI. Grazie"), the
// proposer of a motion or an amendment ("l'emendamento 4.28 Benvenuti",
// "ordine del giorno n. 10/2021/3 Guerra"), and a surname after a title or an
// office ("senatore Irto", "Governo Meloni").
std::vector<Occurrence> speakers_and_proposers(std::u32string_view text, const std::vector<Word>& words,
                                               const NameLexicon& lexicon) {
  std::vector<Occurrence> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (!w.capitalised) continue;
    const std::u32string_view word = text.substr(w.start, w.end - w.start);
    if (ner::detail::is_title_word(word) || ner::detail::is_name_particle(word) || w.end - w.start < 3) continue;
    // A speaker: one word in capitals (two with a particle: "DI PIETRO") at
    // the start of a line, then its group in brackets or a full stop and a
    // capital.
    std::size_t first = i;
    if (i > 0 && words[i - 1].capitals && on_one_line(text, words[i - 1], w) &&
        ner::detail::is_name_particle(text.substr(words[i - 1].start, words[i - 1].end - words[i - 1].start)))
      first = i - 1;
    std::size_t line_start = words[first].start;
    while (line_start > 0 && is_blank(text[line_start - 1])) --line_start;
    const bool at_line_start = line_start == 0 || text[line_start - 1] == U'\n';
    if (w.capitals && at_line_start && !is_heading_word(w.key) && !ner::detail::is_office_word(word)) {
      std::size_t k = w.end;
      while (k < text.size() && is_blank(text[k])) ++k;
      bool group = false;
      if (k < text.size() && text[k] == U'(') {
        const std::size_t close = text.find(U')', k);
        if (close != std::u32string_view::npos && close - k < 60 &&
            text.substr(k, close - k).find(U'\n') == std::u32string_view::npos) {
          group = true;
          k = close + 1;
        }
      }
      const bool stop = k < text.size() && text[k] == U'.';
      std::size_t after = stop ? k + 1 : k;
      while (after < text.size() && is_blank(text[after])) ++after;
      const bool sentence = after < text.size() && u_isupper(static_cast<UChar32>(text[after]));
      // Without a group, only a word that the lexicon gives as a surname.
      const bool surname = (lexicon.kinds(word) & NameLexicon::SURNAME) != 0;
      if (stop && sentence && (group || surname)) {
        out.push_back({words[first].start, w.end});
        continue;
      }
    }
    const std::uint8_t kinds = lexicon.kinds(word);
    const bool only_word = lexicon.is_other(word) && !(kinds & (NameLexicon::SURNAME | NameLexicon::GIVEN));
    if (only_word || is_heading_word(w.key)) continue;
    if (after_motion(text, words[first].start)) {
      out.push_back({words[first].start, w.end});
      // Its co-signers: "a firma Foti e Montaruli", "Ghirra, Zanella e Grimaldi".
      std::size_t j = i + 1;
      while (j < words.size()) {
        std::size_t next = j;
        const std::u32string_view gap = text.substr(words[j - 1].end, words[j].start - words[j - 1].end);
        if (gap == U", ") {
          next = j;
        } else if ((words[j].key == U"e" || words[j].key == U"ed") && !words[j].capitalised && j + 1 < words.size() &&
                   on_one_line(text, words[j - 1], words[j]) && on_one_line(text, words[j], words[j + 1])) {
          next = j + 1;
        } else {
          break;
        }
        const Word& name = words[next];
        const std::u32string_view written = text.substr(name.start, name.end - name.start);
        if (!name.capitalised || is_heading_word(name.key) || ner::detail::is_title_word(written) ||
            (lexicon.is_other(written) && !(lexicon.kinds(written) & NameLexicon::SURNAME)))
          break;
        out.push_back({name.start, name.end});
        j = next + 1;
      }
      i = j - 1;
      continue;
    }
    // A surname after a title or an office: "senatore Irto", "Ministro
    // Sisto", "Governo Meloni", "onorevoli Pagano e Ciro Maschio".
    if (ner::detail::after_title(text, words[first].start) && !w.capitals &&
        !ner::detail::named_after_person(text, ner::detail::token_before_span(text, words[first].start).start,
                                         w.end) &&
        !((kinds & NameLexicon::PLACE) && !(kinds & NameLexicon::SURNAME)))
      out.push_back({words[first].start, w.end});
  }
  return out;
}

}  // namespace

std::u32string name_key(std::u32string_view word) {
  static const icu::Normalizer2* const nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  std::u32string key;
  for (char32_t c : text::case_fold(word)) {
    if (is_apostrophe(c)) continue;
    if (c < 0x80 || nfd == nullptr) {
      key += c;
      continue;
    }
    icu::UnicodeString decomposed;
    UErrorCode status = U_ZERO_ERROR;
    nfd->normalize(icu::UnicodeString(static_cast<UChar32>(c)), decomposed, status);
    if (U_FAILURE(status)) {
      key += c;
      continue;
    }
    for (int32_t k = 0; k < decomposed.length();) {
      const UChar32 d = decomposed.char32At(k);
      if (u_getCombiningClass(d) == 0) key += static_cast<char32_t>(d);
      k += U16_LENGTH(d);
    }
  }
  return key;
}

}  // namespace persons::detail

std::vector<std::vector<Finding>> with_recurring_persons(const std::vector<std::u32string_view>& pages,
                                                         const std::vector<std::vector<Finding>>& findings,
                                                         const NameLexicon* lexicon_or_null) {
  using namespace persons::detail;
  const NameLexicon& lexicon = lexicon_or_null ? *lexicon_or_null : NameLexicon::shared();
  std::vector<std::vector<Finding>> out(findings.begin(), findings.end());

  // The persons of the document, each name once.
  std::vector<Person> persons;
  std::unordered_set<std::u32string> seen;
  // Speakers and proposers first: their surnames are persons of the
  // document, whose other mentions go as any surname does.
  std::vector<std::vector<Occurrence>> given_alone(pages.size());
  for (std::size_t page = 0; page < pages.size(); ++page) {
    const std::vector<Word> words = words_of(pages[page]);
    given_alone[page] = speakers_and_proposers(pages[page], words, lexicon);
    for (const Occurrence& o : given_alone[page]) {
      Person person;
      Unit unit;
      for (const Word& w : words)
        if (w.start >= o.start && w.end <= o.end) {
          if (!unit.key.empty()) {
            unit.key += U' ';
            ++unit.words;
          }
          unit.key += w.key;
        }
      unit.surname = true;
      person.units.push_back(unit);
      if (seen.insert(unit.key + U"|").second) persons.push_back(std::move(person));
    }
  }
  for (const std::vector<Finding>& page : findings) {
    for (const Finding& f : page) {
      if (f.entity() != "PERSONA") continue;
      Person person = person_of(f.text(), lexicon);
      if (person.units.size() < 2) continue;
      std::u32string signature;
      for (const Unit& u : person.units) signature += u.key + U"|";
      if (seen.insert(signature).second) persons.push_back(std::move(person));
    }
  }
  if (persons.empty()) return out;

  // Every unit by its key: (person, unit).
  std::unordered_map<std::u32string, std::vector<std::pair<std::size_t, std::size_t>>> index;
  for (std::size_t p = 0; p < persons.size(); ++p)
    for (std::size_t u = 0; u < persons[p].units.size(); ++u) {
      if (persons[p].units[u].key.size() < 2) continue;
      index[persons[p].units[u].key].emplace_back(p, u);
    }

  for (std::size_t page = 0; page < pages.size() && page < out.size(); ++page) {
    const std::u32string_view text = pages[page];
    const std::vector<Word> words = words_of(text);
    std::vector<Occurrence> found;
    // The units of person `p` that start at word `i`: (unit, words).
    const auto units_at = [&](std::size_t i, std::size_t p) {
      std::vector<std::pair<std::size_t, std::size_t>> hits;
      for (std::size_t count = 3; count >= 1; --count) {
        if (i + count > words.size()) continue;
        const std::u32string key = key_of(text, words, i, count);
        if (key.empty()) continue;
        const auto it = index.find(key);
        if (it == index.end()) continue;
        for (const auto& [person, unit] : it->second)
          if (person == p && persons[p].units[unit].words == count) hits.emplace_back(unit, count);
      }
      return hits;
    };
    // A name's last word is written with a capital; particles may be lower case.
    const auto written_as_name = [&](std::size_t i, std::size_t count) { return words[i + count - 1].capitalised; };

    std::size_t i = 0;
    while (i < words.size()) {
      // The persons with a unit here.
      std::vector<std::size_t> candidates;
      for (std::size_t count = 1; count <= 3 && i + count <= words.size(); ++count) {
        const std::u32string key = key_of(text, words, i, count);
        if (key.empty()) break;
        if (const auto it = index.find(key); it != index.end())
          for (const auto& [person, unit] : it->second)
            if (std::find(candidates.begin(), candidates.end(), person) == candidates.end())
              candidates.push_back(person);
      }
      std::size_t best_end = i;  // words
      std::size_t best_units = 0;
      bool best_surname = false;
      bool best_weak = false;
      for (std::size_t p : candidates) {
        std::vector<bool> used(persons[p].units.size(), false);
        std::size_t at = i, units = 0;
        bool surname = false, weak = false;
        while (at < words.size() && (at == i || joined(text, words[at - 1], words[at]))) {
          bool matched = false;
          for (const auto& [unit, count] : units_at(at, p)) {
            if (used[unit] || !written_as_name(at, count)) continue;
            used[unit] = true;
            surname = surname || persons[p].units[unit].surname;
            for (std::size_t k = at; k < at + count; ++k)
              weak = weak || lexicon.is_other(text.substr(words[k].start, words[k].end - words[k].start));
            at += count;
            ++units;
            matched = true;
            break;
          }
          if (!matched) break;
        }
        if (units == 0 || !surname) continue;
        if (units > best_units || (units == best_units && at > best_end)) {
          best_units = units;
          best_end = at;
          best_surname = surname;
          best_weak = weak;
        }
      }
      if (best_units == 0 || !best_surname) {
        ++i;
        continue;
      }
      const std::size_t start = words[i].start;
      const std::size_t end = words[best_end - 1].end;
      // A name of two parts is tested only for the word before it: "PIAZZA
      // Anna" in a register is a person, not a square.
      bool take = !ner::detail::named_after_person(text, start, best_units == 1 ? end : start);
      if (take && best_units == 1 && best_weak) {
        // A surname that is also a word or a place, alone.
        const bool capitals = std::all_of(words.begin() + static_cast<std::ptrdiff_t>(i),
                                          words.begin() + static_cast<std::ptrdiff_t>(best_end),
                                          [](const Word& w) { return w.capitals; });
        take = ner::detail::after_title(text, start) || after_motion(text, start) ||
               (capitals && !capitalised_word_after(text, end));
      }
      if (take) found.push_back({start, end});
      i = best_end;
    }
    for (const Occurrence& o : given_alone[page]) {
      const bool covered = std::any_of(found.begin(), found.end(), [&](const Occurrence& f) {
        return f.start < o.end && o.start < f.end;
      });
      if (!covered) found.push_back(o);
    }

    // Merged with the page's findings: a person's finding inside an
    // occurrence gives way to it; any other overlap keeps the finding.
    std::vector<Finding>& kept = out[page];
    for (const Occurrence& o : found) {
      bool blocked = false;
      for (const Finding& f : kept) {
        if (f.start() >= o.end || o.start >= f.end()) continue;
        const bool inside = f.entity() == "PERSONA" && o.start <= f.start() && f.end() <= o.end &&
                            f.length() < o.end - o.start;
        if (!inside) blocked = true;
      }
      if (blocked) continue;
      kept.erase(std::remove_if(kept.begin(), kept.end(),
                                [&](const Finding& f) { return f.start() < o.end && o.start < f.end(); }),
                 kept.end());
      kept.emplace_back("PERSONA", o.start, o.end, std::u32string(text.substr(o.start, o.end - o.start)), SCORE,
                        SOURCE);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Finding& a, const Finding& b) { return a.start() < b.start(); });
  }
  return out;
}

}  // namespace velatro
