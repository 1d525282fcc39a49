#include "velatro/addresses.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <initializer_list>
#include <string>

#include "velatro/config.hpp"
#include "velatro/ner.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

// ---- building blocks -------------------------------------------------------

using Re = std::u32string;

Re group(const Re& x) { return U"(?:" + x + U")"; }
Re optional(const Re& x) { return group(x) + U"?"; }
Re capture(const Re& x) { return U"(" + x + U")"; }
Re nocase(const Re& x) { return U"(?i:" + x + U")"; }
Re either(std::initializer_list<Re> alternatives) {
  Re joined;
  for (const Re& a : alternatives) joined += (joined.empty() ? U"" : U"|") + a;
  return group(joined);
}

// Page text holds a line break between the lines of a paragraph, so the words
// of one address or date may stand on two lines. A gap is blanks with at most
// one line break among them; BLANKS stay on one line.
// White space other than the line feed, spelled out: a negated class such as
// [^\S\n] costs a great deal to compile inside a case-insensitive group.
const Re BLANK = UR"re([\t\x{B}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])re";
// Atomic: a gap always takes all the white space there is, so that a failed
// match never retries the ways of splitting a run of blanks.
const Re GAP = U"(?>(?:" + BLANK + U"+\\n?|\\n)" + BLANK + U"*)";
const Re GAP0 = U"(?>" + BLANK + U"*\\n?" + BLANK + U"*)";
const Re BLANKS = U"(?>" + BLANK + U"*)";
const Re BLANKS1 = U"(?>" + BLANK + U"+)";
const Re WORD_START = UR"re((?<![\p{L}\p{N}_]))re";
const Re WORD_END = UR"re((?![\p{L}\p{N}_]))re";

// A capitalised word, possibly with apostrophes or hyphens inside or an
// apostrophe at its end: "Minzoni", "ROMA", "Dell'Unità", "Sant'Anna", "Ca'".
const Re CAPWORD = UR"re(\p{Lu}[\p{L}\p{M}]*(?:['’\-]\p{L}[\p{L}\p{M}]*)*['’]?)re";
// Elided particles glued to the next word: "dell'Unità", "d'Italia".
const Re ELIDED = UR"re((?:(?:dell|dall|nell|sull|all|coll|[dl])['’]))re";
// Words in lower case that may stand inside a street or place name.
const Re PARTICLE =
    UR"re((?:della|dello|delle|degli|dei|del|di|dalla|dallo|dalle|dagli|dai|dal|da|alla|allo|)re"
    UR"re(alle|agli|ai|al|sulla|sullo|sulle|sugli|sui|sul|in|per|tra|fra|lo|la|le|il|de|privata|)re"
    UR"re(vecchia|nuova|comunale|provinciale|statale|vicinale|regionale))re" +
    WORD_END;
const Re MONTH = nocase(
                     UR"re(gennaio|febbraio|marzo|aprile|maggio|giugno|luglio|agosto|settembre|)re"
                     UR"re(ottobre|novembre|dicembre)re") +
                 WORD_END;
// Titles and initials written with a dot: "S. Francesco", "G. Verdi".
const Re TITLE =
    UR"re((?:F\.lli|(?:SS|Ss|Gen|Dott|Prof|Mons|Card|Avv|Ing|Sen|On|Cav|Col|Magg|Cap|Ten|Arch|)re"
    UR"re(Fra|Mar|Sac|\p{Lu})\.))re";
// A word that can end a name.
const Re NAME_WORD = either({TITLE, ELIDED + U"?" + CAPWORD + WORD_END});
// Words that come only before such a word: particles, and the day of a date
// used as a name ("4 Novembre", "1° Maggio").
const Re NAME_LEAD =
    group(either({PARTICLE + GAP, UR"re(\d{1,2}[°º]?)re" + GAP + U"(?=" + MONTH + U")"})) +
    U"{0,3}";
// A street name: words up to a capitalised one, at most seven of those.
const Re NAME = NAME_LEAD + NAME_WORD + group(GAP + NAME_LEAD + NAME_WORD) + U"{0,6}";
// A municipality or place: "Moncalieri", "San Mauro Torinese", "Reggio
// nell'Emilia", "San Giovanni in Persiceto"; on one line.
const Re TOWN = ELIDED + U"?" + CAPWORD +
                group(BLANKS1 + group(PARTICLE + BLANKS1) + U"{0,2}" + ELIDED + U"?" + CAPWORD) +
                U"{0,3}";

// ---- addresses -------------------------------------------------------------

// Street types written out (then a gap) and abbreviated (the dot may touch
// the name).
const Re STREET = either({
    nocase(UR"re(viale|via|corso|piazzale|piazzetta|piazza|largo|vicolo|vico|stradone|strada|)re"
           UR"re(contrada|località|frazione|borgo|lungomare|lungotevere|lungarno|lungolago|)re"
           UR"re(salita|traversa|calle|rione|circonvallazione)re") +
        WORD_END + GAP,
    nocase(UR"re(v\.le|v\.lo|c\.so|p\.zza|p\.za|p\.le|p\.tta|str\.|c\.da|contr\.|loc\.|fraz\.|)re"
           UR"re(l\.go|b\.go)re") +
        GAP0,
});
// Names after "via" that tell how something was sent, not where.
const Re NOT_A_STREET =
    U"(?!" + nocase(UR"re(pec|fax|e-?mail|sms|internet|web|whatsapp|skype|raccomandata|telefono)re") +
    WORD_END + U")";
// House number: "21", "21A", "21/A", "21-23", "21 bis", never the start of a
// longer number ("12.000").
const Re HOUSE = U"\\d{1,4}(?:[A-Za-z]|" + BLANK + U"?[/\\-]" + BLANK + U"?[0-9A-Za-z]{1,4})?" +
                 optional(BLANKS + nocase(U"bis|ter")) + UR"re((?![\p{L}\p{N}_]|[.,]\d))re";
const Re COMMA = optional(BLANKS + U",");
const Re NUMBER =
    COMMA + GAP0 +
    either({optional(nocase(UR"re(civico|civ\.)re") + GAP0) +
                optional(nocase(UR"re(numero|num\.|nr\.|n\.|n°|nº)re") + GAP0) + HOUSE,
            nocase(UR"re(s\.n\.c\.|snc|s\.n\.)re") + WORD_END});
// "int. 5", "interno 5", "scala B".
const Re UNIT = group(COMMA + GAP0 + nocase(UR"re(int\.|interno|scala|sc\.)re") + GAP0 +
                      U"[0-9A-Za-z]{1,3}" + WORD_END) +
                U"{0,2}";
const Re PROVINCE = BLANKS + UR"re(\(\p{Lu}{2}\))re";
// ", 10024 Moncalieri (TO)", " - 00100 Roma", ", Torino (TO)".
const Re LOCALITY = either({
    optional(BLANKS + U"[,\\-–]") + GAP0 + U"\\d{5}" + GAP + TOWN + optional(PROVINCE),
    BLANKS + U"," + GAP0 + TOWN + PROVINCE,
});
const Re NUMBER_PART = NUMBER + UNIT + optional(LOCALITY);
// Words after which a street needs no house number.
const Re CUE = nocase(U"in|presso|residente|residenti|domiciliat[oaie]|con" + GAP + U"sede");

// Groups: 1 the cue, 2 the address, 3 the street name, 4 the house number and
// what follows it (empty when a cue allowed the address without it).
const Re ADDRESS_PATTERN =
    optional(WORD_START + capture(CUE) + GAP) +
    capture(WORD_START + STREET + NOT_A_STREET + capture(NAME) +
            capture(U"(?(1)" + optional(NUMBER_PART) + U"|" + NUMBER_PART + U")"));

// First words of "in via esclusiva", "in via preliminare" and the like, where
// "via" means "way": without a number they are not addresses.
constexpr std::array<std::u32string_view, 30> WAY_PHRASES = {
    U"esclusiva",   U"preliminare",    U"principale", U"subordinata",  U"amichevole",
    U"transattiva", U"provvisoria",    U"definitiva", U"d'urgenza",    U"d’urgenza",
    U"breve",       U"eccezionale",    U"ordinaria",  U"sperimentale", U"generale",
    U"alternativa", U"cautelare",      U"stragiudiziale", U"giudiziale", U"telematica",
    U"diretta",     U"prioritaria",    U"incidentale", U"riservata",   U"straordinaria",
    U"bonaria",     U"informale",      U"ufficiale",  U"analogica",    U"residuale",
};

bool is_way_phrase(std::u32string_view name) {
  std::size_t end = 0;
  while (end < name.size() && !text::is_space(name[end])) ++end;
  const std::u32string first = text::case_fold(name.substr(0, end));
  return std::find(WAY_PHRASES.begin(), WAY_PHRASES.end(), first) != WAY_PHRASES.end();
}

// ---- dates of birth --------------------------------------------------------

const Re DAY_NUMBER = UR"re((?:[12]\d|3[01]|0?[1-9])[°º]?)re";
const Re DAY_WORD =
    nocase(UR"re(primo|uno|due|tre|quattro|cinque|sei|sette|otto|nove|dieci|undici|dodici|)re"
           UR"re(tredici|quattordici|quindici|sedici|diciassette|diciotto|diciannove|venti|)re"
           UR"re(ventuno|ventidue|ventitré|ventitre|ventiquattro|venticinque|ventisei|)re"
           UR"re(ventisette|ventotto|ventinove|trenta|trentuno)re") +
    WORD_END;
const Re YEAR = either({UR"re((?:1[89]|20)\d\d)re" + WORD_END, nocase(U"mille|duemila") + U"\\p{L}*"});
// "14 giugno 1968", "1° marzo 1970", "quattordici del mese di giugno
// dell'anno millenovecentosessantotto", "14 giugno del 1968".
const Re WORD_DATE =
    either({DAY_NUMBER, DAY_WORD}) + GAP +
    optional(nocase(U"del" + GAP + U"mese" + GAP + U"di") + GAP) + MONTH +
    optional(GAP + nocase(either({U"dell['’]" + BLANKS + U"anno", U"del" + GAP + U"anno", U"del"}))) +
    GAP + YEAR;
// "14/06/1968", "14.06.1968", "14-06-1968", also with a two-digit year.
const Re MONTH_NUMBER = UR"re((?:1[0-2]|0?[1-9]))re";
const Re NUMERIC_DATE = UR"re((?:[12]\d|3[01]|0?[1-9]))re" +
                        either({U"/" + MONTH_NUMBER + U"/", U"\\." + MONTH_NUMBER + U"\\.",
                                U"-" + MONTH_NUMBER + U"-"}) +
                        UR"re((?:(?:19|20)\d\d|\d\d))re" + WORD_END;
const Re DATE = WORD_START + either({NUMERIC_DATE, WORD_DATE});

// A place of birth, with a note in brackets: "Torino (TO)", "Bucarest
// (Romania)".
const Re PLACE = TOWN + optional(BLANKS + UR"re(\([^()\n]{1,30}\))re");
// "il", "in data", "addì", optionally followed by "giorno".
const Re DATE_CUE =
    optional(nocase(either({U"il", U"in" + GAP + U"data", U"addì"})) + GAP +
             optional(nocase(U"giorno") + GAP));

// Groups: 1 the birth word, 2 its date; 3 the date after "data di nascita"
// or "d.n.".
const Re BIRTH_PATTERN = either({
    WORD_START + capture(nocase(U"nat[oaie](?:/[aoei])?")) + UR"re((?![\p{L}\p{N}_/]))re" +
        optional(GAP + nocase(U"rispettivamente")) +
        optional(GAP + nocase(U"a|ad|in") + GAP + PLACE) + COMMA + GAP + DATE_CUE + capture(DATE),
    WORD_START +
        nocase(either({U"data" + GAP + optional(U"di" + GAP) + U"nascita", U"d\\." + BLANKS + U"n\\."})) +
        optional(BLANKS + U":") + GAP0 + optional(PLACE + BLANKS + U"[,\\-–]" + GAP0) + capture(DATE),
});
// Right after a date of birth: "e a Cuneo il 2 aprile 1972". Groups: 1 the
// place part, 2 the date.
const Re MORE_PATTERN = U"\\G" + optional(BLANKS + U"[,;]") + GAP + nocase(U"e|ed") + GAP +
                        optional(capture(nocase(U"a|ad|in") + GAP + PLACE) + COMMA + GAP) + DATE_CUE +
                        capture(DATE);

// Whether a birth word is plural ("nati", "nate"): its further dates need no
// place of their own.
bool is_plural(std::u32string_view word) {
  const char32_t last = word.empty() ? U' ' : word.back();
  return last == U'i' || last == U'I' || last == U'e' || last == U'E';
}

// A register's "COGNOME Nome" whose surname is a street word: "PIAZZA
// Federica" over her town and date of birth is a person, not a square. The
// street word is in capitals, and the word after it is written with a
// capital and small letters and is a given name of the name lexicon.
bool is_register_name(std::u32string_view text, std::size_t street, std::size_t name) {
  std::size_t street_end = street;
  while (street_end < name && street_end < text.size() && ner::detail::is_letter(text[street_end])) ++street_end;
  const std::u32string_view way = text.substr(street, street_end - street);
  if (way.size() < 2 || !std::all_of(way.begin(), way.end(), ner::detail::is_capital)) return false;
  std::size_t word_end = name;
  while (word_end < text.size() && ner::detail::is_letter(text[word_end])) ++word_end;
  const std::u32string_view word = text.substr(name, word_end - name);
  if (word.size() < 2 || !ner::detail::is_capital(word[0]) ||
      std::all_of(word.begin(), word.end(), ner::detail::is_capital))
    return false;
  const NameLexicon& lexicon = NameLexicon::shared();
  return (lexicon.kinds(word) & NameLexicon::GIVEN) != 0 && lexicon.is_name(word);
}

}  // namespace

AddressDetector::AddressDetector() : pattern_(compile_pattern(ADDRESS_PATTERN)) {}

std::vector<Finding> AddressDetector::detect(std::u32string_view text) const {
  std::vector<Finding> findings;
  for (const Match& m : pattern_->find_all(text)) {
    const auto& cue = m.groups[0];
    const auto& address = m.groups[1];
    const auto& name = m.groups[2];
    const auto& number = m.groups[3];
    if (!address || !name) continue;
    if (is_register_name(text, address->start, name->start)) continue;
    if (!number || number->start == number->end) {
      // A street without a number is an address only after a cue.
      if (!cue) continue;
      if (is_way_phrase(text.substr(name->start, name->end - name->start))) continue;
    }
    findings.emplace_back(std::string(ENTITY), address->start, address->end,
                          std::u32string(text.substr(address->start, address->end - address->start)),
                          SCORE, "pattern");
  }
  return findings;
}

BirthDateDetector::BirthDateDetector()
    : lead_(compile_pattern(BIRTH_PATTERN)), more_(compile_pattern(MORE_PATTERN)) {}

std::vector<Finding> BirthDateDetector::detect(std::u32string_view text) const {
  std::vector<Finding> findings;
  auto add = [&](const Span& date) {
    findings.emplace_back(std::string(ENTITY), date.start, date.end,
                          std::u32string(text.substr(date.start, date.end - date.start)), SCORE,
                          "pattern");
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<Match> m = lead_->search(text, pos);
    if (!m) break;
    pos = m->end;
    const auto& word = m->groups[0];
    const auto& date = word ? m->groups[1] : m->groups[2];
    if (!date) continue;
    add(*date);
    // "nati a Torino il 1° marzo 1970 e a Cuneo il 2 aprile 1972"
    const bool plural = word && is_plural(text.substr(word->start, word->end - word->start));
    while (const std::optional<Match> next = more_->search(text, pos)) {
      if (next->start != pos || !next->groups[1]) break;
      if (!plural && !next->groups[0]) break;
      add(*next->groups[1]);
      pos = next->end;
    }
  }
  return findings;
}

void append_address_detectors(DetectorList& list, const Config& config) {
  if (!config.use_addresses) return;
  list.push_back(std::make_shared<AddressDetector>());
  list.push_back(std::make_shared<BirthDateDetector>());
}

}  // namespace velatro
