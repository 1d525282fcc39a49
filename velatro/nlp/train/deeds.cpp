/*
 * Turns the names of an annotated corpus into labelled sentences that read like Italian notarial
 * deeds. collect_names reduces the corpus to sorted pools of distinct names; generate_deeds then
 * draws a formula per sentence, copies its literal text as O tokens and lets fill_slot put words
 * and labels in place of the slots. A Cast redrawn at each document boundary makes the same
 * parties recur within a text. The random choices share one generator, so adding, dropping or
 * reordering a draw or a table entry changes the output that a seed gives.
 */
#include "velatro/nlp/train/deeds.hpp"

#include <algorithm>
#include <set>

#include "velatro/nlp/chars.hpp"
#include "velatro/nlp/tokenizer.hpp"

namespace velatro::nlp {

namespace {

using Rng = std::mt19937_64;

// Deed formulae. Slots: {P} person, {PS} person with the surname first,
// {SUR} surname alone, {T} title, {L} place, {PR} province, {D} date,
// {CF} tax code, {PIVA} VAT number, {ADDR} street address, {O} organisation,
// {N} number, {M} amount, {Y} {DAY} {MONTH} date in words, {TEL} phone,
// {MAIL} e-mail address.
constexpr std::string_view TEMPLATES[] = {
    "{T} {P}, nato a {L} il {D}, residente in {L}, {ADDR}, codice fiscale {CF}.",
    "{T} {P}, nata a {L} ({PR}) il {D} e residente a {L}, {ADDR}, C.F. {CF}.",
    "{PS}, nato a {L} il {D}, domiciliato in {L}, {ADDR}, codice fiscale {CF}, il quale dichiara di essere celibe.",
    "{PS}, nata a {L} il {D}, residente in {L}, {ADDR}, c.f. {CF}, la quale dichiara di essere coniugata in regime di separazione dei beni.",
    "Io sottoscritto Dott. {P}, Notaio in {L}, iscritto nel Collegio Notarile dei Distretti Riuniti di {L}, sono presenti:",
    "Davanti a me {P}, Notaio in {L}, senza l'assistenza dei testimoni, sono comparsi i signori {P} e {P}.",
    "Il signor {P} vende alla signora {P}, che accetta e acquista, la piena proprietà dell'immobile sito in {L}, {ADDR}.",
    "L'Avv. {SUR} del Foro di {L}, con studio in {L}, {ADDR}, quale difensore del Sig. {P}.",
    "{P}, in qualità di legale rappresentante della società {O}, con sede in {L}, {ADDR}, codice fiscale e partita IVA {PIVA}.",
    "La società {O}, con sede legale in {L}, {ADDR}, iscritta al Registro delle Imprese di {L} al n. {N}, in persona dell'Amministratore Unico {P}.",
    "Firmato: {P}",
    "F.to {P} - {P} Notaio",
    "Repertorio n. {N} Raccolta n. {N}",
    "Registrato a {L} il {D} al n. {N} serie 1T.",
    "L'anno {Y}, il giorno {DAY} del mese di {MONTH}, in {L}, nel mio studio in {ADDR}.",
    "Il comparente, della cui identità personale io Notaio sono certo, mi richiede di ricevere il presente atto.",
    "Il prezzo della compravendita è stato convenuto in euro {M}, che la parte venditrice dichiara di aver ricevuto dalla parte acquirente.",
    "I coniugi {P} e {P}, in regime di comunione legale dei beni, dichiarano di acquistare l'immobile.",
    "Ai sensi dell'art. {N} del D.P.R. 6 giugno 2001 n. 380, il Sig. {SUR} dichiara che l'immobile è stato costruito in data anteriore al 1 settembre 1967.",
    "Il presente atto, scritto da persona di mia fiducia, è stato da me letto ai comparenti che lo approvano.",
    "Con la presente scrittura privata tra {P}, nato a {L} il {D}, e la società {O}, con sede in {L}, si conviene quanto segue.",
    "Il sottoscritto {P} delega {T} {P} a rappresentarlo nell'assemblea del {D}.",
    "Censito al Catasto Fabbricati del Comune di {L} al foglio {N}, particella {N}, subalterno {N}, categoria A/2, rendita catastale euro {M}.",
    "Erede universale è il figlio {P}, nato a {L} il {D}.",
    "Il testatore {P} nomina esecutore testamentario l'Avv. {P} di {L}.",
    "Per comunicazioni: tel. {TEL}, e-mail {MAIL}.",
    "Egregio Avv. {SUR}, con la presente Le comunichiamo che il Sig. {P} ha revocato il mandato.",
    "Parte venditrice: {PS}, codice fiscale {CF}.",
    "Parte acquirente: {T} {P}, nato a {L} il {D}, codice fiscale {CF}, residente in {L}, {ADDR}.",
    "Il Giudice, dott. {P}, letti gli atti del procedimento promosso da {P} contro {O}, osserva quanto segue.",
    "Sono presenti il Presidente {P} e il Segretario {P}, nonché i consiglieri {SUR} e {SUR}.",
    "Il debitore {PS} è tenuto a versare la somma di euro {M} sul conto intestato a {O}.",
    "Il dichiarante {P}, nato il {D} a {L}, identificato mediante carta d'identità n. {CF}.",
    "Allegato A: planimetria dell'immobile sito in {L}, {ADDR}, sottoscritta dalle parti.",
    "In fede, {P}",
    "{L}, lì {D}",
    "Il sottoscritto {PS}, residente in {L}, {ADDR}, dichiara sotto la propria responsabilità quanto segue.",
};

constexpr std::string_view TITLES[] = {
    "il Sig.", "la Sig.ra", "il signor", "la signora", "Dott.", "Dott.ssa", "Avv.", "il Dott.", "l'Avv.",
    "Geom.", "Ing.", "Prof.", "Rag.", "Arch.", "il Notaio", "Sig.", "Sig.ra", "la Dott.ssa", "Egr. Sig."};
constexpr std::string_view PROVINCES[] = {"RM", "MI", "TO", "NA", "FI", "BO", "VE", "PA", "GE", "BA",
                                          "TN", "BZ", "PD", "VR", "CT", "PG", "AN", "CA", "TS", "BS"};
constexpr std::string_view STREETS[] = {
    "Roma", "Garibaldi", "Giuseppe Mazzini", "Dante Alighieri", "XX Settembre", "Vittorio Emanuele II",
    "Cavour", "dei Mille", "Nazionale", "San Francesco", "della Repubblica", "Guglielmo Marconi",
    "Giacomo Matteotti", "IV Novembre", "Giuseppe Verdi", "Trieste", "del Corso", "Aldo Moro", "Europa",
    "della Libertà", "Umberto I", "Cesare Battisti", "delle Rose", "Kennedy", "Milano"};
constexpr std::string_view STREET_KINDS[] = {"Via", "Viale", "Piazza", "Corso", "Vicolo", "Largo", "via", "piazza"};
constexpr std::string_view COMPANY_WORDS[] = {"Costruzioni", "Immobiliare", "Servizi", "Trasporti", "Impianti",
                                              "Edilizia", "Commerciale", "Consulting", "Holding", "Agricola"};
constexpr std::string_view COMPANY_FORMS[] = {"S.r.l.", "S.p.A.", "s.r.l.", "S.n.c.", "S.a.s.", "Srl", "SpA"};
constexpr std::string_view MONTHS[] = {"gennaio", "febbraio", "marzo",     "aprile",  "maggio",   "giugno",
                                       "luglio",  "agosto",   "settembre", "ottobre", "novembre", "dicembre"};
constexpr std::string_view NUMBER_WORDS[] = {"uno", "due", "tre", "quattro", "cinque", "sei", "sette", "otto",
                                             "nove", "dieci", "undici", "dodici", "tredici", "quattordici",
                                             "quindici", "venti", "ventuno", "ventotto", "trenta"};
constexpr std::string_view YEAR_WORDS[] = {"duemiladiciannove", "duemilaventi", "duemilaventuno", "duemilaventidue",
                                           "duemilaventitré", "duemilaventiquattro"};
constexpr std::u32string_view PARTICLES[] = {U"de", U"di", U"da", U"del", U"della", U"dei", U"degli", U"van",
                                             U"von", U"der", U"la", U"lo", U"le", U"d'", U"dell'", U"dal", U"mc"};

// Takes a remainder instead of a standard distribution, whose results vary between libraries. n
// must not be 0; for tables as short as these the bias of the remainder is negligible.
std::size_t pick(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }
// Uses one draw whatever p is. With p = 0.25 the remainders 0 to 249999 give true; p = 0 never
// does, and p = 1 does for every draw, since the largest remainder is 999999.
bool chance(Rng& rng, double p) { return static_cast<double>(rng() % 1000000) < p * 1000000.0; }

// Compares the whole word in lower case, so "De" and "de" both match, while "D'Angelo" as a single
// token does not.
bool is_particle(std::u32string_view w) {
  const auto lw = chars::lower(w);
  for (auto p : PARTICLES)
    if (lw == p) return true;
  return false;
}

// A capitalised word of letters (apostrophes and hyphens allowed inside).
bool is_name_word(std::u32string_view w) {
  // The length test refuses single letters such as initials.
  if (w.size() < 2 || !chars::is_upper(w[0])) return false;
  for (char32_t c : w)
    if (!chars::is_letter(c) && !chars::is_apostrophe(c) && c != U'-') return false;
  // Asks for a lower-case letter after the first, which keeps words written wholly in capitals
  // out: "ROMA" is refused, "D'Angelo" accepted.
  return std::any_of(w.begin() + 1, w.end(), [](char32_t c) { return chars::is_lower(c); });
}

// Particles may stand only between name words, because both ends must be capitalised: "Giovanni de
// Luca" passes, "de Luca" fails at its first word. max_words is inclusive.
bool is_name_like(const std::vector<std::u32string>& words, std::size_t max_words) {
  if (words.empty() || words.size() > max_words || !is_name_word(words.front()) || !is_name_word(words.back()))
    return false;
  return std::all_of(words.begin(), words.end(),
                     [](const std::u32string& w) { return is_name_word(w) || is_particle(w); });
}

using Tokens = std::vector<std::u32string>;

// Runs the text through the tokenizer, so that generated text is cut into words as the tokenizer
// cuts it, and gives the same label to all of its tokens. words and labels must grow together, as
// they are matched by index.
void append_text(std::string_view text, NerSentence& out, const std::string& label) {
  const auto u = chars::from_utf8(text);
  for (const auto& t : tokenize(u)) {
    out.words.push_back(u.substr(t.start, t.end - t.start));
    out.labels.push_back(label);
  }
}

// Takes words that are already tokens, such as corpus names, and so does not tokenise them again.
void append_words(const Tokens& words, NerSentence& out, const std::string& label) {
  for (const auto& w : words) {
    out.words.push_back(w);
    out.labels.push_back(label);
  }
}

// Pads one-digit values: 7 becomes "07", 12 stays "12".
std::string two_digits(std::size_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string random_date(Rng& rng) {
  // Days stop at 28 so that the date exists in every month; years run from 1930 to 2019. The three
  // draws are made in the order written, as each declarator is evaluated in full before the next.
  const std::size_t d = 1 + pick(rng, 28), m = 1 + pick(rng, 12), y = 1930 + pick(rng, 90);
  // Four spellings of equal weight. Day 5, month 3, 1984 gives "05/03/1984", "05.03.1984", "5
  // marzo 1984" or "05-03-1984"; only the form with the month in words leaves the day unpadded.
  switch (pick(rng, 4)) {
    case 0: return two_digits(d) + "/" + two_digits(m) + "/" + std::to_string(y);
    case 1: return two_digits(d) + "." + two_digits(m) + "." + std::to_string(y);
    case 2: return std::to_string(d) + " " + std::string(MONTHS[m - 1]) + " " + std::to_string(y);
    default: return two_digits(d) + "-" + two_digits(m) + "-" + std::to_string(y);
  }
}

// Builds the 16-character shape of an Italian tax code: six letters, two digits, a month letter,
// two digits, a letter, three digits and a letter. Only the shape is imitated: the characters are
// unrelated to the person named beside them, and the last letter is not computed from the rest.
std::string random_tax_code(Rng& rng) {
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr char MONTH_CODES[] = "ABCDEHLMPRST";
  std::string s;
  // The bound 26 here, like the 12 used with MONTH_CODES, is the number of letters without the
  // terminating null that the array also holds.
  auto letter = [&] { s.push_back(LETTERS[pick(rng, 26)]); };
  auto digit = [&] { s.push_back(static_cast<char>('0' + pick(rng, 10))); };
  for (int i = 0; i < 6; ++i) letter();
  digit();
  digit();
  s.push_back(MONTH_CODES[pick(rng, 12)]);
  digit();
  digit();
  letter();
  digit();
  digit();
  digit();
  letter();
  return s;
}

// Works on characters, not on a number, so that leading zeros survive and the length is exactly n.
std::string random_digits(Rng& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + pick(rng, 10)));
  return s;
}

std::string random_amount(Rng& rng) {
  // The part before the point runs from 1 to 900 and has no leading zero, while the three digits
  // after it may have some: 123 and "045" give "123.045,00", in Italian notation.
  const std::size_t thousands = 1 + pick(rng, 900);
  return std::to_string(thousands) + "." + random_digits(rng, 3) + ",00";
}

// Needs at least one word, as size() - 1 would wrap on an empty name. "Anna Maria Rossi" becomes
// "Rossi Anna Maria". For "Maria de Luca" split starts at 2 and steps back over "de" to 1, giving
// "de Luca Maria"; the test split > 1 leaves at least one given name behind.
Tokens surname_first(const Tokens& person) {
  // Given names first in the pool: move the last word (with any particle
  // before it) to the front.
  std::size_t split = person.size() - 1;
  while (split > 1 && is_particle(person[split - 1])) --split;
  Tokens out(person.begin() + static_cast<std::ptrdiff_t>(split), person.end());
  out.insert(out.end(), person.begin(), person.begin() + static_cast<std::ptrdiff_t>(split));
  return out;
}

// Makes the local part of an e-mail address by joining the words with dots. Characters outside
// ASCII and apostrophes are dropped, not transliterated: "Niccolò D'Angelo" becomes
// "niccol.dangelo".
std::string lower_ascii_name(const Tokens& person) {
  std::string out;
  for (const auto& w : person) {
    std::string part;
    for (char32_t c : chars::lower(w))
      if (c < 0x80 && chars::is_letter(c)) part.push_back(static_cast<char>(c));
    // A word with nothing left is skipped before the dot is added, so no two dots meet.
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('.');
    out += part;
  }
  // Keeps the address from starting with "@" when no word yields a letter.
  return out.empty() ? "info" : out;
}

// The people, places and organisations of one document.
struct Cast {
  std::vector<Tokens> persons, places, organisations;
};

// Draws with replacement, so one name can fill two places in the cast. The pools of persons and
// places must not be empty, since pick would divide by zero; organisations may be, and the cast
// then has none.
Cast pick_cast(const NamePools& pools, Rng& rng) {
  Cast cast;
  for (int i = 0; i < 4; ++i) cast.persons.push_back(pools.persons[pick(rng, pools.persons.size())]);
  for (int i = 0; i < 3; ++i) cast.places.push_back(pools.places[pick(rng, pools.places.size())]);
  if (!pools.organisations.empty())
    for (int i = 0; i < 2; ++i) cast.organisations.push_back(pools.organisations[pick(rng, pools.organisations.size())]);
  return cast;
}

// Appends the words for one slot with their labels. Names of people, places and organisations get
// PER, LOC and ORG; titles, provinces, dates, codes and numbers get O. A slot name that matches no
// branch appends nothing.
void fill_slot(std::string_view slot, const NamePools& pools, const Cast& cast, Rng& rng, NerSentence& out) {
  // Mostly the document's own cast, sometimes anyone from the pools.
  auto person = [&]() -> const Tokens& {
    // Three draws in four name someone from the cast; the fourth case takes anyone from the pools.
    // The reference returned points into cast or pools and copies nothing.
    return pick(rng, 4) != 0 ? cast.persons[pick(rng, cast.persons.size())]
                             : pools.persons[pick(rng, pools.persons.size())];
  };
  auto place = [&]() -> const Tokens& {
    // Places come from the cast half of the time, less often than persons do.
    return pick(rng, 2) != 0 ? cast.places[pick(rng, cast.places.size())]
                             : pools.places[pick(rng, pools.places.size())];
  };
  if (slot == "P") {
    append_words(person(), out, "PER");
  } else if (slot == "PS") {
    append_words(surname_first(person()), out, "PER");
  } else if (slot == "SUR") {
    // A surname alone mostly points back to a person of the cast, as in real deeds. Only the last
    // word is taken, so "Maria de Luca" gives "Luca" without its particle.
    if (pick(rng, 4) != 0) append_words({cast.persons[pick(rng, cast.persons.size())].back()}, out, "PER");
    else append_words({pools.surnames[pick(rng, pools.surnames.size())]}, out, "PER");
  } else if (slot == "T") {
    // The title is labelled O, which teaches the model that "il Sig." stands before a name but is
    // not part of it.
    append_text(TITLES[pick(rng, std::size(TITLES))], out, "O");
  } else if (slot == "L") {
    append_words(place(), out, "LOC");
  } else if (slot == "PR") {
    append_text(PROVINCES[pick(rng, std::size(PROVINCES))], out, "O");
  } else if (slot == "D") {
    append_text(random_date(rng), out, "O");
  } else if (slot == "CF") {
    append_text(random_tax_code(rng), out, "O");
  } else if (slot == "PIVA") {
    append_text(random_digits(rng, 11), out, "O");
  } else if (slot == "ADDR") {
    // The kind of street and its name form one LOC span, even when the name is a person's: in "Via
    // Mario Rossi" the words "Mario Rossi" are LOC, not PER. The house number that follows is O.
    NerSentence street;
    append_text(STREET_KINDS[pick(rng, std::size(STREET_KINDS))], street, "LOC");
    switch (pick(rng, 3)) {
      case 0: append_words(person(), street, "LOC"); break;
      case 1: append_words(place(), street, "LOC"); break;
      default: append_text(STREETS[pick(rng, std::size(STREETS))], street, "LOC"); break;
    }
    append_words(street.words, out, "LOC");
    const std::string number = std::to_string(1 + pick(rng, 200));
    append_text(pick(rng, 2) == 0 ? "n. " + number : ", " + number, out, "O");
  } else if (slot == "O") {
    // With an empty cast the first test fails before pick is called, which avoids a remainder by
    // zero. Otherwise half of the draws use a corpus organisation and half make one up.
    if (!cast.organisations.empty() && pick(rng, 2) == 0) {
      append_words(cast.organisations[pick(rng, cast.organisations.size())], out, "ORG");
    } else {
      // A made-up company is a surname or place, a trade and a legal form, as in "Rossi
      // Costruzioni S.r.l.". The whole of it is one ORG span, including a surname or place that
      // would be PER or LOC elsewhere.
      NerSentence company;
      if (pick(rng, 2) == 0) append_words({pools.surnames[pick(rng, pools.surnames.size())]}, company, "ORG");
      else append_words(place(), company, "ORG");
      append_text(COMPANY_WORDS[pick(rng, std::size(COMPANY_WORDS))], company, "ORG");
      append_text(COMPANY_FORMS[pick(rng, std::size(COMPANY_FORMS))], company, "ORG");
      append_words(company.words, out, "ORG");
    }
  } else if (slot == "N") {
    append_text(std::to_string(1 + pick(rng, 99999)), out, "O");
  } else if (slot == "M") {
    append_text(random_amount(rng), out, "O");
  } else if (slot == "Y") {
    append_text(YEAR_WORDS[pick(rng, std::size(YEAR_WORDS))], out, "O");
  } else if (slot == "DAY") {
    append_text(NUMBER_WORDS[pick(rng, std::size(NUMBER_WORDS))], out, "O");
  } else if (slot == "MONTH") {
    append_text(MONTHS[pick(rng, std::size(MONTHS))], out, "O");
  } else if (slot == "TEL") {
    append_text("+39 0" + std::to_string(2 + pick(rng, 8)) + " " + random_digits(rng, 7), out, "O");
  } else if (slot == "MAIL") {
    // The name inside the address is labelled O, so the model does not learn to mark people there.
    append_text(lower_ascii_name(person()) + "@example.it", out, "O");
  }
}

}  // namespace

std::u32string capitals_title_cased(std::u32string_view word) {
  std::u32string out(word);
  for (auto& c : out) c = chars::to_upper(c);
  // Accepts A-Z and the accented capitals of Latin-1 except U+00D7, the multiplication sign, which
  // lies among them. Any other character ends a run, so a capital outside these ranges stays as
  // to_upper left it.
  auto capital = [](char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDD && c != 0xD7); };
  for (std::size_t i = 0; i < out.size();) {
    if (!capital(out[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < out.size() && capital(out[j])) ++j;
    // A run of one stays a capital, which is why "S.P.A." keeps its three letters; in a longer run
    // the letters after the first are lowered. "l'immobile" becomes "L'IMMOBILE", whose runs are
    // "L" and "IMMOBILE", and ends as "L'Immobile".
    if (j - i >= 2)
      for (std::size_t k = i + 1; k < j; ++k) out[k] = chars::to_lower(out[k]);
    i = j;
  }
  return out;
}

NamePools collect_names(const std::vector<NerSentence>& sentences) {
  // Sets drop duplicates and sort, so the pools, and with them the generated text, do not depend
  // on the order of the sentences.
  std::set<Tokens> persons, places, organisations;
  std::set<std::u32string> surnames;
  for (const auto& s : sentences) {
    for (const auto& span : spans_from_labels(s.labels)) {
      Tokens words(s.words.begin() + static_cast<std::ptrdiff_t>(span.first),
                   s.words.begin() + static_cast<std::ptrdiff_t>(span.last));
      if (span.label == "PER") {
        // A person of two to four words enters persons whole and surnames by its last word. A
        // person of one word enters surnames only, since surname_first and the {P} slot want a
        // full name.
        if (words.size() >= 2 && is_name_like(words, 4)) {
          persons.insert(words);
          surnames.insert(words.back());
        } else if (words.size() == 1 && is_name_word(words[0])) {
          surnames.insert(words[0]);
        }
      } else if (span.label == "LOC" && is_name_like(words, 3)) {
        places.insert(words);
      } else if (span.label == "ORG" && words.size() <= 5 && !words.empty() && chars::is_upper(words[0][0])) {
        // Organisations need only start with a capital and have at most five words, so an acronym
        // in capitals is kept here although it would be refused as a person or place.
        organisations.insert(words);
      }
    }
  }
  NamePools pools;
  pools.persons.assign(persons.begin(), persons.end());
  pools.surnames.assign(surnames.begin(), surnames.end());
  pools.places.assign(places.begin(), places.end());
  pools.organisations.assign(organisations.begin(), organisations.end());
  return pools;
}

std::vector<NerSentence> generate_deeds(const NamePools& pools, std::size_t count, std::uint64_t seed,
                                        double title_case) {
  std::vector<NerSentence> out;
  // These three pools are drawn from without further checks, and an empty one would mean a
  // remainder by zero. An empty organisation pool is fine, as fill_slot then makes companies up.
  if (pools.persons.empty() || pools.places.empty() || pools.surnames.empty()) return out;
  Rng rng(seed);
  out.reserve(count);
  Cast cast;
  while (out.size() < count) {
    // A new cast at sentences 0, 10, 20 and so on. Callers that group the result into texts must
    // cut at the same multiples to keep each cast within one text.
    if (out.size() % DEED_DOCUMENT_SENTENCES == 0) cast = pick_cast(pools, rng);
    const std::string_view templ = TEMPLATES[pick(rng, std::size(TEMPLATES))];
    NerSentence s;
    std::size_t pos = 0;
    while (pos < templ.size()) {
      const auto open = templ.find('{', pos);
      // Literal text is tokenised apart from the slots, so no token runs across a brace. The piece
      // is empty when a formula starts with a slot. Two slots with the same label need text
      // between them in the formula, because adjacent spans of one label are read as one entity.
      append_text(templ.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos), s, "O");
      if (open == std::string_view::npos) break;
      // A formula must close every brace it opens: with npos here, close + 1 would wrap to 0 and
      // the formula would start again without end.
      const auto close = templ.find('}', open);
      fill_slot(templ.substr(open + 1, close - open - 1), pools, cast, rng, s);
      pos = close + 1;
    }
    // The draw is made even when title_case is 0 and recasing uses none, so changing the fraction
    // leaves formulas and names as they were. Words are recased one for one and the labels still
    // fit.
    if (chance(rng, title_case))
      for (auto& w : s.words) w = capitals_title_cased(w);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velatro::nlp
