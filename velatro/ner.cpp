#include "velatro/ner.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "velatro/detectors.hpp"
#include "velatro/errors.hpp"
#include "velatro/patterns.hpp"
#include "velatro/text.hpp"
#include "velatro/validators.hpp"
#ifdef VELATRO_HAVE_NLP
#include "velatro/nlp/pipeline.hpp"
#endif

namespace velatro {
namespace ner::detail {
namespace {

using ModelPtr = std::shared_ptr<const nlp::Model>;

constexpr char32_t NBSP = 0x00A0;

// ---- word lists -------------------------------------------------------------

const std::vector<std::u32string> HONORIFICS{
    U"gentile", U"gentilissimo", U"gentilissima", U"egregio", U"egregia", U"caro", U"cara",
    U"spett.le", U"spettabile", U"sig.", U"sig.ra", U"sig.na", U"signor", U"signora",
    U"signorina", U"dott.", U"dott.ssa", U"dr.", U"dr.ssa", U"dottor", U"dottore",
    U"dottoressa", U"dott", U"avv.", U"avvocato", U"ing.", U"ingegner", U"prof.",
    U"professor", U"professore", U"professoressa", U"arch.", U"geom.", U"rag.", U"on.",
    U"p.iva", U"c.f.", U"notaio", U"notaia",
    // offices written before a name: "Giudice Diego Marras", "Sottosegretario D'Eramo"
    U"giudice", U"presidente", U"vicepresidente", U"ministro", U"ministra", U"viceministro",
    U"viceministra", U"sottosegretario", U"sottosegretaria", U"senatore", U"senatrice", U"sen.",
    U"deputato", U"deputata", U"onorevole", U"on.le", U"consigliere", U"consigliera", U"assessore",
    U"assessora", U"sindaco", U"sindaca", U"relatore", U"relatrice", U"cancelliere", U"avvocata",
    U"avv.to", U"ingegnere", U"architetto", U"geometra", U"ragioniere", U"commissario",
    U"procuratore", U"magistrato", U"segretario", U"segretaria", U"direttore", U"direttrice",
    U"prefetto", U"questore", U"mons.", U"monsignor"};

// Longest title, in code points: a span longer than this after folding can
// only begin with a title, never equal one.
const std::size_t LONGEST_HONORIFIC =
    std::max_element(HONORIFICS.begin(), HONORIFICS.end(), [](const auto& a, const auto& b) {
      return a.size() < b.size();
    })->size();

// Words that disqualify a candidate, case-folded.
const std::unordered_set<std::u32string> FALSE_POSITIVES{
    U"n/a", U"c---", U"nd", U"aaa", U"art", U"bbb", U"cpr", U"ddl", U"dpr", U"far",
    U"loi", U"pag", U"rep", U"sez", U"vol", U"xxx", U"case", U"casi", U"caso", U"dlgs",
    U"iban", U"nata", U"nato", U"sepa", U"comma", U"legge", U"study", U"swift", U"tasso",
    U"vende", U"codice", U"compra", U"pagina", U"studio", U"titolo", U"decreto",
    U"euribor", U"fiscale", U"partita", U"tuzione", U"articolo", U"premessa", U"premesso",
    U"distretto", U"notariato", U"residente", U"formulario", U"interviene", U"intervenuta",
    U"intervenuto", U"attribuzione", U"disposizioni"};

// Words in capitals that never form a name pair; compared exactly.
const std::unordered_set<std::u32string> ALLCAPS_STOPWORDS{
    U"AI", U"DI", U"IN", U"CON", U"DAI", U"DAL", U"DEI", U"DEL", U"FRA", U"NEI", U"NEL",
    U"PER", U"SUI", U"SUL", U"TRA", U"AGLI", U"ALLA", U"ALLE", U"ALLO", U"ATTO", U"CAPO",
    U"CASE", U"CASI", U"CASO", U"SEDE", U"BOZZA", U"COMMA", U"DAGLI", U"DALLA", U"DALLE",
    U"DALLO", U"DEGLI", U"DELLA", U"DELLE", U"DELLO", U"LEGGE", U"MORTE", U"NELLA",
    U"NELLE", U"NOTAI", U"PARTE", U"PATTO", U"STUDY", U"SULLA", U"SULLE", U"CIVILE",
    U"CODICE", U"MINUTE", U"NOTAIO", U"ORDINE", U"SCHEMA", U"TITOLO", U"VOLUME",
    U"STIPULA", U"ALLEGATO", U"ARTICOLO", U"FAMIGLIA", U"PREMESSA", U"PRESENTI",
    U"RACCOLTA", U"SOGGETTI", U"FACSIMILE", U"DISPONENTE", U"FORMULARIO", U"REPERTORIO",
    U"REPUBBLICA", U"DISPOSIZIONI", U"STIPULAZIONE", U"RAPPRESENTANZA",
    // streets and company forms: "VIA BELLARIA", "TELEPASS SPA"
    U"VIA", U"VIALE", U"PIAZZA", U"PIAZZALE", U"CORSO", U"BORGO", U"STRADA", U"LARGO", U"VICOLO",
    U"CONTRADA", U"FRAZIONE", U"LOCALITÀ", U"SPA", U"SRL", U"SNC", U"SAS", U"SARL", U"SRLS", U"POS",
    // associations, abbreviations of addresses for service, regions
    U"ASD", U"SSD", U"APS", U"ODV", U"ONLUS", U"COOP", U"DOM", U"DIG", U"ROMAGNA", U"ADIGE", U"FRIULI",
    // codes and headings of public administration
    U"CIG", U"CUP", U"PNRR", U"DURC", U"PEC", U"IVA", U"ATTESTAZIONE", U"DETERMINAZIONE", U"DETERMINA",
    U"DELIBERAZIONE", U"PARERE", U"SETTORE", U"SERVIZIO", U"UFFICIO", U"RESPONSABILE", U"OGGETTO"};

// Words that join the parts of a name: "Lo Presti", "De Santis", "Dalla Valle".
const std::unordered_set<std::u32string> NAME_PARTICLES{
    U"de", U"di", U"da", U"del", U"della", U"dello", U"dei", U"degli", U"dal", U"dalla", U"dalle",
    U"lo", U"la", U"li", U"le", U"van", U"von", U"mac", U"mc"};

// Streets: a capitalised word after one of these is no person ("Via Garibaldi").
const std::unordered_set<std::u32string> STREET_WORDS{
    U"via", U"viale", U"piazza", U"piazzale", U"corso", U"borgo", U"strada", U"largo", U"vicolo",
    U"contrada", U"frazione", U"località", U"lungomare", U"galleria", U"salita", U"vico"};

// Titles and offices that stand before a name, case-folded and without their
// dots ("avv." is "avv", "Sig.ra" is "sigra"): a word of these ends no name
// and begins none, and a surname alone after one is a person.
const std::unordered_set<std::u32string> TITLE_WORDS{
    U"sig", U"sigra", U"signa", U"signor", U"signora", U"signorina", U"sigg", U"dott", U"dottssa", U"dr",
    U"drssa", U"dottor", U"dottore", U"dottoressa", U"avv", U"avvto", U"avvocato", U"avvocata", U"ing",
    U"ingegner", U"ingegnere", U"prof", U"profssa", U"professor", U"professore", U"professoressa", U"arch",
    U"architetto", U"geom", U"geometra", U"rag", U"ragioniere", U"on", U"onle", U"onorevole", U"sen",
    U"senatore", U"senatrice", U"dep", U"deputato", U"deputata", U"ministro", U"ministra", U"viceministro",
    U"viceministra", U"sottosegretario", U"sottosegretaria", U"presidente", U"vicepresidente",
    U"consigliere", U"consigliera", U"assessore", U"assessora", U"sindaco", U"sindaca", U"giudice",
    U"relatore", U"relatrice", U"cancelliere", U"notaio", U"notaia", U"commissario", U"procuratore",
    U"magistrato", U"segretario", U"segretaria", U"direttore", U"direttrice", U"prefetto", U"questore",
    U"mons", U"monsignor", U"don", U"suor", U"gentile", U"gentilissimo", U"gentilissima", U"egregio",
    U"egregia", U"spettle", U"collega", U"colleghi", U"colleghe", U"legale", U"onorevoli", U"senatori",
    U"deputati", U"ministri", U"consiglieri", U"assessori", U"governo"};

// Words before a name that make it the name of a place or a thing: streets
// ("via Aldo Moro"), buildings and institutions ("scuola Rodari"), shops
// ("Ristorante da Mario"), brands and products ("bicicletta Bianchi").
const std::unordered_set<std::u32string> NAMED_AFTER_WORDS{
    U"via", U"viale", U"piazza", U"piazzale", U"piazzetta", U"corso", U"borgo", U"strada", U"largo",
    U"vicolo", U"contrada", U"frazione", U"località", U"loc", U"lungomare", U"lungotevere", U"lungarno",
    U"galleria", U"salita", U"vico", U"traversa", U"circonvallazione", U"rione", U"quartiere", U"ponte",
    U"scuola", U"scuole", U"istituto", U"liceo", U"collegio", U"convitto", U"università", U"ateneo",
    U"politecnico", U"ospedale", U"policlinico", U"clinica", U"stadio", U"palazzetto", U"teatro",
    U"cinema", U"auditorium", U"museo", U"pinacoteca", U"biblioteca", U"aeroporto", U"stazione",
    U"porto", U"parco", U"giardino", U"giardini", U"palazzo", U"villa", U"fondazione", U"premio",
    U"centro", U"circolo", U"caserma", U"ristorante", U"pizzeria", U"trattoria", U"osteria", U"bar",
    U"caffè", U"hotel", U"albergo", U"pensione", U"negozio", U"farmacia", U"panificio", U"pasticceria",
    U"gelateria", U"macelleria", U"bottega", U"bicicletta", U"bici", U"orologio", U"automobile",
    U"auto", U"moto", U"marca", U"marchio", U"modello", U"software", U"programma", U"applicazione",
    U"app", U"protocollo", U"server", U"codice", U"legge", U"decreto", U"riforma", U"metodo",
    U"sindrome", U"morbo", U"teorema", U"principio", U"effetto", U"viadotto", U"galleria", U"traforo",
    U"comune", U"castello", U"provincia", U"città", U"regione", U"paese", U"territorio", U"tribunale",
    U"prefettura", U"questura", U"diocesi", U"parrocchia", U"municipio",
    U"nave", U"motonave", U"autovettura", U"autoveicolo", U"veicolo", U"motoveicolo", U"motociclo",
    U"ciclomotore", U"scooter", U"motorino", U"furgone", U"autocarro", U"camion", U"trattore", U"rimorchio",
    U"roulotte", U"camper",
    // makers whose names are persons' or whose models are: "Fiat Panda", "Piaggio Liberty"
    U"fiat", U"alfa", U"maserati", U"piaggio", U"vespa", U"ducati", U"aprilia",
    U"ford", U"renault", U"peugeot", U"citroën", U"citroen", U"opel", U"volkswagen", U"toyota", U"nissan",
    U"honda", U"yamaha", U"suzuki", U"kawasaki", U"bmw", U"audi", U"mercedes", U"skoda", U"seat", U"dacia",
    U"kia", U"hyundai", U"omega", U"rolex", U"swatch"};

// Words that lead from a name to the second surname of a married or widowed
// woman: "Maria Rossi in Bianchi", "Anna Verdi ved. Neri".
const std::unordered_set<std::u32string> MARRIED_WORDS{U"in", U"ved", U"vedova", U"coniugata", U"cong"};

bool is_false_positive(std::u32string_view folded_word) {
  return FALSE_POSITIVES.count(std::u32string(folded_word)) != 0;
}

bool is_allcaps_stopword(std::u32string_view word) {
  return ALLCAPS_STOPWORDS.count(std::u32string(word)) != 0;
}

// ---- character sets of trim ---------------------------------------------------

bool is_trim_leading(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'(' || c == 0x00AB ||
         c == U'"' || c == U'\'';
}

bool is_trim_trailing(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'\n': case U'\r': case U'.': case U',': case U';':
    case U':': case U'!': case U'?': case U')': case 0x00BB: case U'"': case U'\'':
      return true;
    default:
      return false;
  }
}

bool is_title_separator(char32_t c) { return c == U' ' || c == NBSP || c == U'\t'; }

bool is_after_title_gap(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r';
}

// The case-folded form of the first `limit` code points of `s`, with, for each
// folded code point, the offset in `s` of the code point it came from. Case
// folding works code point by code point, so this equals folding the whole.
struct FoldedPrefix {
  std::u32string folded;
  std::vector<std::size_t> origin;
};

FoldedPrefix fold_prefix(std::u32string_view s, std::size_t limit) {
  FoldedPrefix out;
  const std::size_t n = std::min(limit, s.size());
  out.folded.reserve(n);
  out.origin.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = s[i];
    if (c < 0x80) {  // ASCII folds to its lower case, one for one
      out.folded += (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
      out.origin.push_back(i);
      continue;
    }
    const std::u32string f = text::case_fold(s.substr(i, 1));
    out.folded += f;
    out.origin.insert(out.origin.end(), f.size(), i);
  }
  return out;
}

// ---- patterns -----------------------------------------------------------------

// Punctuation, digits and underscores only.
const Pattern& only_punct_re() {
  static const Pattern re(U"^[\\W\\d_]+$");
  return re;
}

// An article reference at the start of a value: "art. 5", "Articolo 12".
const Pattern& article_re() {
  static const Pattern re(U"^art(?:icolo|\\.)?\\s*\\d+", PatternOptions{.case_insensitive = true});
  return re;
}

// A run of two or more capitals, found inside words too.
const Pattern& allcaps_word_re() {
  static const Pattern re(U"[A-Z\u00C0-\u00DD]{2,}");
  return re;
}

// A surname and a name in capitals: one line feed or blanks and tabs between.
const Pattern& allcaps_name_pair_re() {
  static const Pattern re(
      U"\\b([A-Z\u00C0-\u00DD]{3,})(?:[ \\t]+|\\n)([A-Z\u00C0-\u00DD]{3,})\\b");
  return re;
}

// Lower case of a capital-class character; always one character.
char32_t capital_to_lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDD && c != 0xD7) return c + 0x20;
  return c;  // the multiplication sign has no lower case
}

ModelPtr load_uncached(const Engine& engine, const std::string& model) {
  if (engine.present == nullptr || !engine.present()) {
    throw NerUnavailable(engine_missing_message());
  }
  nlp::LoadResult result = engine.load(model);
  switch (result.status) {
    case nlp::LoadStatus::engine_missing:
      throw NerUnavailable(engine_missing_message());
    case nlp::LoadStatus::model_missing:
      throw NerUnavailable(model_missing_message(model));
    case nlp::LoadStatus::loaded:
      break;
  }
  if (!result.model) {
    throw std::logic_error("il motore linguistico non ha restituito il modello '" + model + "'");
  }
  return std::move(result.model);
}

}  // namespace

// ---- messages ---------------------------------------------------------------------

std::string engine_missing_message() {
  return std::string(NER_ENGINE_NAME) +
         " non è installato. Per riconoscere i nomi serve una versione di Velatro compilata "
         "con il motore linguistico (opzione CMake -DVELATRO_WITH_NLP=ON).";
}

std::string model_missing_message(const std::string& model) {
  return "modello '" + model + "' non trovato. Scarica il file del modello '" + model +
         ".vlm' e copialo nella cartella dei modelli: quella indicata dalla variabile "
         "d'ambiente VELATRO_MODELS oppure share/velatro/models nella cartella in cui è "
         "installato Velatro.";
}

// ---- spans ------------------------------------------------------------------------

std::vector<Span> split_span(std::u32string_view text, std::size_t start, std::size_t end) {
  // Cuts: a line feed, and a gap between columns (a tab, or three blanks or
  // more: "Gianluca Messina      Rosaria Greco" under two signatures).
  std::vector<Span> pieces;
  const auto push = [&](std::size_t from, std::size_t to) {
    if (std::any_of(text.begin() + from, text.begin() + to, [](char32_t c) { return !text::is_space(c); }))
      pieces.push_back({from, to});
  };
  std::size_t from = start;
  std::size_t i = start;
  while (i < end) {
    if (text[i] == U'\n') {
      push(from, i);
      from = ++i;
      continue;
    }
    std::size_t j = i;
    while (j < end && (text[j] == U' ' || text[j] == NBSP || text[j] == U'\t')) ++j;
    const bool tab = std::find(text.begin() + i, text.begin() + j, U'\t') != text.begin() + j;
    if (j > i && (j - i >= 3 || tab) && i > from && j < end) {
      push(from, i);
      from = j;
    }
    i = j > i ? j : i + 1;
  }
  push(from, end);
  return pieces;
}

namespace {

// Where the word after a leading article of text[start, end) begins ("La ",
// "L'", "Il "), or `end` when the span begins with none.
std::size_t article_end(std::u32string_view text, std::size_t start, std::size_t end) {
  static const std::unordered_set<std::u32string> ARTICLES{U"il", U"la", U"lo", U"i", U"gli", U"le"};
  std::size_t i = start;
  while (i < end && is_letter(text[i])) ++i;
  if (i == start || i >= end) return end;
  const std::u32string word = text::case_fold(text.substr(start, i - start));
  if ((text[i] == U'\'' || text[i] == 0x2019) && word == U"l") return i + 1;
  if (!is_title_separator(text[i]) || ARTICLES.count(word) == 0) return end;
  while (i < end && is_title_separator(text[i])) ++i;
  return i;
}

}  // namespace

Span trim(std::u32string_view text, std::size_t start, std::size_t end) {
  while (start < end && is_trim_leading(text[start])) ++start;
  while (end > start && is_trim_trailing(text[end - 1])) --end;

  bool removed = true;
  while (removed && start < end) {
    removed = false;
    // An article before a title goes with it: "La Sottosegretaria Wanda
    // D'Eramo", "L'avv. Lucia Volpe".
    if (const std::size_t after = article_end(text, start, end); after < end) {
      const std::size_t title_start = after;
      const std::u32string_view rest = text.substr(title_start, end - title_start);
      const FoldedPrefix rp = fold_prefix(rest, LONGEST_HONORIFIC + 1);
      for (const std::u32string& title : HONORIFICS) {
        if (rp.folded.size() <= title.size() || rp.folded.compare(0, title.size(), title) != 0) continue;
        const std::size_t next = rp.origin[title.size()];
        if (next == rp.origin[title.size() - 1] || !is_title_separator(rest[next])) continue;
        start = title_start;
        break;
      }
    }
    const std::u32string_view span = text.substr(start, end - start);
    // One code point more than the longest title is enough: it shows the
    // separator after any title, and a span longer than that folds to more
    // than any title holds, so it can begin with one but never equal one.
    const FoldedPrefix fp = fold_prefix(span, LONGEST_HONORIFIC + 1);
    for (const std::u32string& title : HONORIFICS) {
      if (fp.folded == title) return {start, start};
      if (fp.folded.size() <= title.size() || fp.folded.compare(0, title.size(), title) != 0) {
        continue;
      }
      // The title must end where an original code point ends.
      const std::size_t next = fp.origin[title.size()];
      if (next == fp.origin[title.size() - 1]) continue;
      if (!is_title_separator(span[next])) continue;
      start += next;
      while (start < end && is_after_title_gap(text[start])) ++start;
      removed = true;
      break;
    }
  }
  return {start, end};
}

// ---- model cache --------------------------------------------------------------------

struct ModelCache::Members {
  using Entry = std::pair<std::string, ModelPtr>;
  using Pending = std::shared_future<ModelPtr>;

  Engine engine;
  std::size_t capacity = DEFAULT_CAPACITY;
  std::mutex mutex;
  std::list<Entry> entries;                 // most recently used first
  std::map<std::string, Pending> loading;  // loads in progress

  // With the mutex held: `model` becomes the most recently used entry.
  void store(const std::string& model, ModelPtr loaded) {
    entries.remove_if([&](const Entry& e) { return e.first == model; });
    entries.emplace_front(model, std::move(loaded));
    if (entries.size() > capacity) entries.pop_back();
  }
};

ModelCache::ModelCache() : ModelCache(Engine{}) {}

ModelCache::ModelCache(Engine engine, std::size_t capacity) : m_(std::make_unique<Members>()) {
  m_->engine = std::move(engine);
  m_->capacity = std::max<std::size_t>(capacity, 1);
}

ModelCache::~ModelCache() = default;

std::shared_ptr<const nlp::Model> ModelCache::get(const std::string& model) {
  std::promise<ModelPtr> promise;
  {
    std::unique_lock lock(m_->mutex);
    auto& entries = m_->entries;
    const auto hit = std::find_if(entries.begin(), entries.end(),
                                  [&](const Members::Entry& e) { return e.first == model; });
    if (hit != entries.end()) {
      entries.splice(entries.begin(), entries, hit);
      return entries.front().second;
    }
    if (const auto pending = m_->loading.find(model); pending != m_->loading.end()) {
      const Members::Pending wait = pending->second;
      lock.unlock();
      return wait.get();  // the other load's model, or its error
    }
    m_->loading.emplace(model, promise.get_future().share());
  }

  ModelPtr loaded;
  try {
    loaded = load_uncached(m_->engine, model);
  } catch (...) {
    {
      std::lock_guard lock(m_->mutex);
      m_->loading.erase(model);
    }
    promise.set_exception(std::current_exception());
    throw;
  }
  {
    std::lock_guard lock(m_->mutex);
    m_->loading.erase(model);
    m_->store(model, loaded);
  }
  promise.set_value(loaded);
  return loaded;
}

void ModelCache::put(const std::string& model, std::shared_ptr<const nlp::Model> loaded) {
  std::lock_guard lock(m_->mutex);
  m_->store(model, std::move(loaded));
}

bool ModelCache::available(const std::string& model) {
  try {
    get(model);
    return true;
  } catch (const NerUnavailable&) {
    return false;
  }
}

std::vector<std::string> ModelCache::ids() const {
  std::lock_guard lock(m_->mutex);
  std::vector<std::string> out;
  out.reserve(m_->entries.size());
  for (const auto& entry : m_->entries) out.push_back(entry.first);
  return out;
}

ModelCache& shared_model_cache() {
  // Never destroyed: a background server thread may still be recognising
  // text while the process exits, and the system reclaims the memory anyway.
  static ModelCache* const cache = new ModelCache();
  return *cache;
}

std::shared_ptr<const nlp::Model> load(const std::string& model) {
  return shared_model_cache().get(model);
}

}  // namespace ner::detail

// ---- filters ---------------------------------------------------------------------------

bool is_plausible_entity(std::string_view entity, std::u32string_view raw) {
  const std::u32string value = text::strip(raw);
  if (value.size() < 3) return false;
  if (value.front() == U'-' || value.back() == U'-') return false;
  if (ner::detail::only_punct_re().search(value)) return false;
  if (std::none_of(value.begin(), value.end(), ner::detail::is_letter)) return false;

  // Words, case-folded, with clause punctuation stripped from their ends.
  const std::u32string folded = text::case_fold(value);
  std::size_t words = 0;
  for (std::size_t i = 0; i < folded.size();) {
    while (i < folded.size() && text::is_space(folded[i])) ++i;
    if (i == folded.size()) break;
    std::size_t j = i;
    while (j < folded.size() && !text::is_space(folded[j])) ++j;
    ++words;
    std::u32string_view word(folded.data() + i, j - i);
    const auto clause = [](char32_t c) { return c == U'.' || c == U',' || c == U';' || c == U':'; };
    while (!word.empty() && clause(word.front())) word.remove_prefix(1);
    while (!word.empty() && clause(word.back())) word.remove_suffix(1);
    if (ner::detail::is_false_positive(word)) return false;
    i = j;
  }

  if (ner::detail::article_re().search(value)) return false;

  const auto letters =
      static_cast<std::size_t>(std::count_if(value.begin(), value.end(), ner::detail::is_letter));
  if ((entity == "LUOGO" || entity == "ORGANIZZAZIONE") && letters <= 3) return false;
  if (entity == "PERSONA" && words == 1 && letters < 4) return false;
  if (std::none_of(value.begin(), value.end(), ner::detail::is_capital)) return false;
  if (std::count(value.begin(), value.end(), U'-') >= 2 && letters <= 3) return false;
  return true;
}

bool is_plausible_allcaps_name(std::u32string_view first, std::u32string_view second) {
  if (ner::detail::is_allcaps_stopword(first) || ner::detail::is_allcaps_stopword(second)) {
    return false;
  }
  if (first.size() < 3 || second.size() < 3) return false;
  const auto has_vowel = [](std::u32string_view w) {
    return std::any_of(w.begin(), w.end(), ner::detail::is_pair_vowel);
  };
  if (!has_vowel(first) || !has_vowel(second)) return false;
  std::u32string pair(first);
  pair += U' ';
  pair += second;
  return is_plausible_entity("PERSONA", pair);
}

std::u32string prepare_text_for_ner(std::u32string_view text) {
  std::u32string out(text);
  for (const Match& run : ner::detail::allcaps_word_re().find_all(text)) {
    for (std::size_t i = run.start + 1; i < run.end; ++i) {
      out[i] = ner::detail::capital_to_lower(out[i]);
    }
  }
  return out;
}

bool ner::is_available(const std::string& model) {
  return detail::shared_model_cache().available(model);
}

// ---- name lexicon ------------------------------------------------------------------------

NameLexicon NameLexicon::parse(std::string_view text) {
  NameLexicon out;
  out.words_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab == 0 || tab == std::string_view::npos) continue;
    std::uint8_t kinds = 0;
    for (char c : line.substr(tab + 1)) {
      if (c == 'G') kinds |= GIVEN;
      else if (c == 'S') kinds |= SURNAME;
      else if (c == 'W') kinds |= COMMON;
      else if (c == 'L') kinds |= PLACE;
    }
    if (kinds == 0) continue;
    const std::string_view word = line.substr(0, tab);
    if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // Most words: ASCII, folded in place.
      std::u32string folded(word.size(), U' ');
      for (std::size_t i = 0; i < word.size(); ++i)
        folded[i] = static_cast<char32_t>(word[i] >= 'A' && word[i] <= 'Z' ? word[i] + 0x20 : word[i]);
      out.words_[std::move(folded)] |= kinds;
    } else {
      out.words_[text::case_fold(text::from_utf8(word))] |= kinds;
    }
  }
  return out;
}

#ifdef VELATRO_HAVE_NLP
namespace {

// The lexicon at `path`, kept for the life of the process like the model
// cache (tens of thousands of words are not worth freeing one by one at
// exit); empty when the file is missing or unreadable.
const NameLexicon* read_lexicon(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return new NameLexicon{};
  const std::streamoff size = in.tellg();
  if (size < 0) return new NameLexicon{};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return new NameLexicon{};
  return new NameLexicon(NameLexicon::parse(bytes));
}

}  // namespace
#endif

const NameLexicon& NameLexicon::shared() {
  static const NameLexicon* const lexicon = [] {
#ifdef VELATRO_HAVE_NLP
    return read_lexicon(nlp::models_directory() / FILE_NAME);
#else
    return new NameLexicon{};
#endif
  }();
  return *lexicon;
}

const NameLexicon& NameLexicon::for_model(const std::string& model) {
#ifdef VELATRO_HAVE_NLP
  static std::mutex mutex;
  static std::map<std::string, const NameLexicon*>* const own = new std::map<std::string, const NameLexicon*>;
  if (!nlp::is_valid_model_id(model)) return shared();
  const std::lock_guard lock(mutex);
  auto it = own->find(model);
  if (it == own->end()) {
    const std::filesystem::path path = nlp::models_directory() / (model + OWN_FILE_SUFFIX);
    std::error_code ec;
    it = own->emplace(model, std::filesystem::is_regular_file(path, ec) ? read_lexicon(path) : nullptr).first;
  }
  if (it->second != nullptr) return *it->second;
#endif
  return shared();
}

std::uint8_t NameLexicon::kinds(std::u32string_view word) const {
  if (words_.empty()) return 0;
  const auto it = words_.find(text::case_fold(word));
  return it == words_.end() ? 0 : it->second;
}

bool NameLexicon::is_name(std::u32string_view word) const {
  const std::uint8_t k = kinds(word);
  return (k & (GIVEN | SURNAME)) != 0 && (k & (COMMON | PLACE)) == 0;
}

bool NameLexicon::is_other(std::u32string_view word) const {
  return (kinds(word) & (COMMON | PLACE)) != 0;
}

namespace ner::detail {
namespace {

// Capital letter of `c` with its accent dropped, or 0 for a character that
// is no Latin letter.
char plain_capital(char32_t c) {
  if (c >= U'a' && c <= U'z') return static_cast<char>(c - 0x20);
  if (c >= U'A' && c <= U'Z') return static_cast<char>(c);
  static constexpr std::string_view LATIN1 = "AAAAAAACEEEEIIIIDNOOOOO OUUUUY  ";  // U+00C0..U+00DF
  if (c >= 0xE0 && c <= 0xFF) c -= 0x20;
  if (c >= 0xC0 && c <= 0xDF) {
    const char p = LATIN1[c - 0xC0];
    return p == ' ' ? 0 : p;
  }
  return 0;
}

bool is_code_vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }

void letters_of(std::u32string_view name, std::string& consonants, std::string& vowels) {
  for (char32_t c : name) {
    const char p = plain_capital(c);
    if (p == 0) continue;
    (is_code_vowel(p) ? vowels : consonants) += p;
  }
}

}  // namespace

std::string surname_code(std::u32string_view name) {
  std::string consonants, vowels;
  letters_of(name, consonants, vowels);
  return (consonants + vowels + "XXX").substr(0, 3);
}

std::string given_code(std::u32string_view name) {
  std::string consonants, vowels;
  letters_of(name, consonants, vowels);
  if (consonants.size() >= 4) return {consonants[0], consonants[2], consonants[3]};
  return (consonants + vowels + "XXX").substr(0, 3);
}

std::vector<std::string> tax_code_keys(std::u32string_view text) {
  static const Pattern re(::velatro::detail::CF_PATTERN);
  std::vector<std::string> keys;
  for (const Match& m : re.find_all(text)) {
    const std::u32string_view code = text.substr(m.start, m.end - m.start);
    if (!is_valid_codice_fiscale(code)) continue;
    std::string key;
    for (std::size_t i = 0; i < 6; ++i) key += plain_capital(code[i]);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

namespace {

// A word of a run: letters, with apostrophes inside ("D'Angelo").
struct RunWord {
  std::size_t start;
  std::size_t end;
};

bool is_apostrophe(char32_t c) { return c == U'\'' || c == 0x2019; }

// Runs of capitalised words separated by blanks or one line break.
std::vector<std::vector<RunWord>> capitalised_runs(std::u32string_view text, const NameLexicon& lexicon) {
  std::vector<std::vector<RunWord>> runs;
  std::vector<RunWord> run;
  std::size_t i = 0;
  const auto flush = [&] {
    if (run.size() >= 2) runs.push_back(run);
    run.clear();
  };
  while (i < text.size()) {
    if (!is_letter(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && (is_letter(text[j]) ||
                               (is_apostrophe(text[j]) && j + 1 < text.size() && is_letter(text[j + 1]) && j > i)))
      ++j;
    const auto word_char = [](char32_t c) { return is_letter(c) || (c >= U'0' && c <= U'9') || c == U'_'; };
    const bool glued = i > 0 && (word_char(text[i - 1]) || is_apostrophe(text[i - 1]));
    // A number may touch a word written in lower case: a table cell that runs
    // into the next one ("Remo9.450"). Codes in capitals stay whole words.
    const bool lower_case = std::any_of(text.begin() + i, text.begin() + j,
                                        [](char32_t c) { return is_letter(c) && !is_capital(c); });
    const bool glued_after =
        j < text.size() && word_char(text[j]) && !(lower_case && text[j] >= U'0' && text[j] <= U'9');
    // Initials ("S.r.l.", "F.") are left out: one letter tells nothing.
    if (!is_capital(text[i]) || glued || glued_after || j - i < 2) {
      flush();
      i = j;
      continue;
    }
    if (!run.empty()) {
      // Only blanks and at most one line break since the previous word.
      std::size_t newlines = 0;
      bool blank_only = true;
      for (std::size_t k = run.back().end; k < i; ++k) {
        if (text[k] == U'\n') ++newlines;
        else if (text[k] != U' ' && text[k] != U'\t') blank_only = false;
      }
      // A gap between columns on one line parts two names as a line break
      // parts two lines: "Gianluca Messina      Rosaria Greco".
      if (newlines == 0 && (i - run.back().end >= 3 ||
                            std::find(text.begin() + run.back().end, text.begin() + i, U'\t') != text.begin() + i))
        blank_only = false;
      // Across a line break the words must be written alike: "GIAN LUCA" and
      // "Carta Visa" on the next line are two things.
      const auto all_capitals = [&](std::size_t from, std::size_t to) {
        return std::all_of(text.begin() + from, text.begin() + to,
                           [](char32_t c) { return !is_letter(c) || is_capital(c); });
      };
      // A surname in capitals alone in its line over the given names of a
      // register's cell is one name: "PELLEGRINI" over "Maria Luisa".
      const auto surname_line = [&] {
        if (run.size() != 1 || !all_capitals(run.back().start, run.back().end) || all_capitals(i, j)) return false;
        const std::u32string_view next = text.substr(i, j - i);
        const std::u32string_view surname = text.substr(run.back().start, run.back().end - run.back().start);
        return (lexicon.kinds(next) & NameLexicon::GIVEN) && lexicon.is_name(next) &&
               !(lexicon.is_other(surname) && !(lexicon.kinds(surname) & (NameLexicon::GIVEN | NameLexicon::SURNAME)));
      };
      if (!blank_only || newlines > 1 ||
          (newlines == 1 && all_capitals(run.back().start, run.back().end) != all_capitals(i, j) && !surname_line()))
        flush();
    }
    run.push_back({i, j});
    i = j;
  }
  flush();
  return runs;
}

bool is_particle(std::u32string_view word) { return NAME_PARTICLES.count(text::case_fold(word)) != 0; }

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == NBSP; }

// The token before `at`: the characters that are not white space before it,
// across blanks and at most one line break. Empty at the start of the text.
Span token_before(std::u32string_view text, std::size_t at) {
  std::size_t p = at;
  bool newline = false;
  while (p > 0 && (is_blank(text[p - 1]) || text[p - 1] == U'\r' || (text[p - 1] == U'\n' && !newline))) {
    if (text[p - 1] == U'\n') newline = true;
    --p;
  }
  std::size_t q = p;
  while (q > 0 && !text::is_space(text[q - 1])) --q;
  return {q, p};
}

// A token case-folded, without its dots and the punctuation around it, and
// without a leading elided article ("L'avv." is "avv").
std::u32string token_key(std::u32string_view token) {
  std::u32string folded = text::case_fold(token);
  if (folded.size() > 2 && folded[0] == U'l' && (folded[1] == U'\'' || folded[1] == 0x2019)) folded.erase(0, 2);
  std::u32string key;
  for (char32_t c : folded) {
    if (c == U'.' || c == U',' || c == U';' || c == U':' || c == U'(' || c == U')' || c == U'"' || c == 0x00AB ||
        c == 0x00BB)
      continue;
    key += c;
  }
  return key;
}

bool is_accent_vowel(char32_t c) {
  switch (c) {
    case U'a': case U'e': case U'i': case U'o': case U'u': case U'A': case U'E': case U'I': case U'O': case U'U':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_name_particle(std::u32string_view word) { return is_particle(word); }

bool is_roman_numeral(std::u32string_view word) {
  if (word.size() < 2 || word.size() > 5) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char32_t c) { return c == U'I' || c == U'V' || c == U'X' || c == U'L' || c == U'C'; });
}

Span token_before_span(std::u32string_view text, std::size_t at) { return token_before(text, at); }

bool is_title_word(std::u32string_view word) { return TITLE_WORDS.count(token_key(word)) != 0; }

bool is_office_word(std::u32string_view word) {
  static const std::unordered_set<std::u32string> OFFICES{
      U"presidente", U"vicepresidente", U"ministro", U"ministra", U"viceministro", U"viceministra",
      U"sottosegretario", U"sottosegretaria", U"consigliere", U"consigliera", U"assessore", U"assessora",
      U"sindaco", U"sindaca", U"segretario", U"segretaria", U"direttore", U"direttrice", U"commissario",
      U"procuratore", U"prefetto", U"questore", U"giudice", U"cancelliere", U"relatore", U"relatrice"};
  return OFFICES.count(token_key(word)) != 0;
}

bool after_title(std::u32string_view text, std::size_t start) {
  const Span before = token_before(text, start);
  if (before.start == before.end) return false;
  const std::u32string_view token = text.substr(before.start, before.end - before.start);
  // A full word and a stop end a sentence ("PRESIDENTE. Pongo in votazione"); an
  // abbreviation keeps its dot ("avv. Volpe", "Sig.ra Neri").
  if (token.back() == U'.' && token.find(U'.') == token.size() - 1 && token_key(token).size() > 5) return false;
  // So do other stops: "Presidente del Consiglio dei Ministri;" then "Emana".
  if (token.back() == U',' || token.back() == U';' || token.back() == U':' || token.back() == U'!' ||
      token.back() == U'?')
    return false;
  return is_title_word(token);
}

bool named_after_person(std::u32string_view text, std::size_t start, std::size_t end) {
  // "San Giovanni in Persiceto", "Sant'Agata", "Santa Maria Novella", also
  // after a particle ("DI SAN GIOVANNI").
  while (true) {
    std::size_t e = start;
    while (e < end && is_letter(text[e])) ++e;
    if (e == start || e >= end || !is_blank(text[e]) || !is_particle(text.substr(start, e - start))) break;
    while (e < end && is_blank(text[e])) ++e;
    start = e;
  }
  // A saint's name anywhere in it makes it a place: "Sesto San Giovanni",
  // "Farmacia San Giuseppe".
  for (std::size_t i = start; i < end;) {
    if (!is_letter(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < end && is_letter(text[j])) ++j;
    const std::u32string word = text::case_fold(text.substr(i, j - i));
    if (j < end && is_capital(text[i]) &&
        (word == U"san" || word == U"santo" || word == U"santa" || word == U"sant" || word == U"ss" || word == U"santi"))
      return true;
    i = j;
  }
  // A name of two words or more ("Aldo Moro") is a place after a street, or
  // after a building or a thing written in small letters ("la scuola Gianni
  // Rodari"); "il Ministro per l'Università Fabio Mussi" and "il comune
  // Stefano Lilliu" are persons.
  const bool several = start == end || std::any_of(text.begin() + start, text.begin() + end, [](char32_t c) {
    return text::is_space(c);
  });
  static const std::unordered_set<std::u32string> BODIES{
      U"comune", U"università", U"ateneo", U"politecnico", U"provincia", U"città", U"regione", U"paese",
      U"territorio", U"tribunale", U"prefettura", U"questura", U"diocesi", U"parrocchia", U"municipio",
      U"centro", U"circolo", U"fondazione", U"premio", U"codice", U"legge", U"decreto", U"riforma"};
  Span before = token_before(text, start);
  for (int step = 0; step < 2 && before.start < before.end; ++step) {
    const std::u32string_view token = text.substr(before.start, before.end - before.start);
    // A comma or a sentence's stop parts the name from the word: "della
    // Renault, Fisichella", "nella galleria." over "John Keefe".
    if (token.back() == U',' || token.back() == U';' || token.back() == U':' ||
        (token.back() == U'.' && token_key(token).size() > 4))
      break;
    const std::u32string key = token_key(token);
    if (NAMED_AFTER_WORDS.count(key) != 0) {
      if (!several || STREET_WORDS.count(key) != 0) return true;
      const bool small = !is_capital(text[before.start]) && BODIES.count(key) == 0;
      return small;
    }
    // "Ristorante da Mario", "Istituto dei Ciechi": one particle between.
    if (step == 0 && (NAME_PARTICLES.count(key) != 0 || key == U"dell'" || key == U"dell’")) {
      before = token_before(text, before.start);
      continue;
    }
    break;
  }
  return false;
}

Span name_extent(std::u32string_view text, std::size_t start, std::size_t end, const NameLexicon& lexicon) {
  // An accent typed as an apostrophe ends the name: "Mule'", "Nicolo'".
  // A name in single quotes ('Rossi') keeps its closing quote out.
  const bool quoted = start > 0 && (is_apostrophe(text[start - 1]) || text[start - 1] == 0x2018);
  const auto accent = [&](std::size_t e) {
    if (!quoted && e > start && e < text.size() && is_apostrophe(text[e]) && is_accent_vowel(text[e - 1]) &&
        is_letter(text[e - 1]) && (e + 1 == text.size() || !is_letter(text[e + 1])))
      return e + 1;
    return e;
  };
  end = accent(end);
  // A name that hyphenation cuts at the end of a line: "Ales-" over "sandra".
  // In capitals ("GIO-" over "VANNI BATTISTA") the rest of the name on the
  // next line goes with it.
  const bool capitals_before = end > start && is_capital(text[end - 1]);
  if (end + 2 < text.size() && text[end] == U'-' && text[end + 1] == U'\n' && is_letter(text[end + 2]) &&
      is_capital(text[end + 2]) == capitals_before && end > start && is_letter(text[end - 1])) {
    std::size_t e = end + 2;
    while (e < text.size() && is_letter(text[e]) && (!capitals_before || is_capital(text[e]))) ++e;
    if (e == text.size() || !is_letter(text[e])) {
      end = accent(e);
      while (capitals_before) {
        std::size_t w = end;
        while (w < text.size() && is_blank(text[w])) ++w;
        if (w == end) break;
        std::size_t x = w;
        while (x < text.size() && is_letter(text[x]) && is_capital(text[x])) ++x;
        if (x - w < 2 || (x < text.size() && is_letter(text[x]))) break;
        const std::uint8_t kinds = lexicon.kinds(text.substr(w, x - w));
        if (!(kinds & (NameLexicon::GIVEN | NameLexicon::SURNAME)) || lexicon.is_other(text.substr(w, x - w))) break;
        end = x;
      }
    }
  }
  // The second surname of a married or widowed woman ("in" on the line of
  // the name).
  std::size_t i = end;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == end) return {start, end};
  std::size_t j = i;
  while (j < text.size() && is_letter(text[j])) ++j;
  if (j == i || MARRIED_WORDS.count(text::case_fold(text.substr(i, j - i))) == 0) return {start, end};
  // "in" also leads to places: "Rossi in Milano" keeps its town.
  const bool in = text::case_fold(text.substr(i, j - i)) == U"in";
  if (j < text.size() && text[j] == U'.') ++j;
  // The surname may wrap to the next line: "Beatrice Galli in" over "Gentile".
  std::size_t k = j;
  bool wrapped = false;
  while (k < text.size() && (is_blank(text[k]) || (text[k] == U'\n' && !wrapped))) {
    if (text[k] == U'\n') wrapped = true;
    ++k;
  }
  if (k == j) return {start, end};
  // The surname: capitalised words, particles first ("in De Luca").
  std::size_t w = k;
  std::size_t last = k;
  for (int words = 0; words < 3 && w < text.size() && is_capital(text[w]); ++words) {
    std::size_t e = w;
    while (e < text.size() && (is_letter(text[e]) || (is_apostrophe(text[e]) && e + 1 < text.size() &&
                                                       is_letter(text[e + 1]))))
      ++e;
    const std::u32string_view word = text.substr(w, e - w);
    if (e - w < 2) break;
    if (!is_particle(word)) {
      const std::uint8_t kinds = lexicon.kinds(word);
      if (STREET_WORDS.count(text::case_fold(word)) != 0) return {start, end};
      if (in && ((kinds & NameLexicon::PLACE) || ((kinds & NameLexicon::COMMON) && !(kinds & NameLexicon::SURNAME))))
        return {start, end};
      last = e;
      break;
    }
    std::size_t n = e;
    while (n < text.size() && is_blank(text[n])) ++n;
    if (n == e) break;
    w = n;
  }
  if (last == k) return {start, end};
  return {start, accent(last)};
}

bool reads_as_person(std::u32string_view text, std::size_t start, std::size_t end, const NameLexicon& lexicon,
                     bool part) {
  // The word before: a street ("Via Garibaldi") takes no person.
  std::size_t p = start;
  while (p > 0 && (text[p - 1] == U' ' || text[p - 1] == U'\t' || text[p - 1] == U'.')) --p;
  std::size_t q = p;
  while (q > 0 && is_letter(text[q - 1])) --q;
  if (q < p && STREET_WORDS.count(text::case_fold(text.substr(q, p - q))) != 0) return false;
  std::size_t first_end = start;
  while (first_end < end && is_letter(text[first_end])) ++first_end;
  if (first_end < end && STREET_WORDS.count(text::case_fold(text.substr(start, first_end - start))) != 0)
    return false;
  // A place or thing named after a person: "scuola Rodari", "San Giovanni".
  if (named_after_person(text, start, end)) return false;
  // Nor a payment or a company form ("POS TELEPASS", "SPA ENEL").
  static const std::unordered_set<std::u32string> TRADE_WORDS{U"pos", U"spa", U"srl", U"srls", U"snc", U"sas",
                                                              U"sarl", U"asd", U"ssd", U"aps", U"odv", U"onlus"};
  if (TRADE_WORDS.count(text::case_fold(text.substr(start, first_end - start))) != 0) return false;
  // A company's name ends with its form: "MAXIM SRL", "Rossi S.p.A.".
  {
    std::size_t last_start = end;
    while (last_start > start && !text::is_space(text[last_start - 1])) --last_start;
    std::size_t tail = end;
    while (tail < text.size() && tail < end + 8 && !text::is_space(text[tail])) ++tail;
    std::u32string key;
    for (char32_t c : text::case_fold(text.substr(last_start, tail - last_start)))
      if (c != U'.' && c != U',' && c != U';') key += c;
    if (last_start > start && TRADE_WORDS.count(key) != 0) return false;
    std::size_t next = end;
    while (next < text.size() && is_blank(text[next])) ++next;
    std::size_t next_end = next;
    while (next_end < text.size() && next_end < next + 8 && !text::is_space(text[next_end])) ++next_end;
    key.clear();
    for (char32_t c : text::case_fold(text.substr(next, next_end - next)))
      if (c != U'.' && c != U',' && c != U';') key += c;
    if (next > end && TRADE_WORDS.count(key) != 0) return false;
  }
  // One word of a heading in capitals ("OGGETTO: DIFFIDA E MESSA IN MORA",
  // "PROCURA SPECIALE"): a line without lower case, of two words or more.
  const bool one_word = std::none_of(text.begin() + start, text.begin() + end, [](char32_t c) {
    return text::is_space(c);
  });
  if (one_word) {
    const std::size_t from = text.rfind(U'\n', start == 0 ? 0 : start - 1);
    const std::size_t line_start = (from == std::u32string_view::npos || start == 0) ? 0 : from + 1;
    std::size_t line_end = text.find(U'\n', end);
    if (line_end == std::u32string_view::npos) line_end = text.size();
    const std::u32string_view line = text.substr(line_start, line_end - line_start);
    std::size_t words = 0;
    bool lower = false;
    for (std::size_t k = 0; k < line.size(); ++k) {
      if (is_letter(line[k]) && !is_capital(line[k])) lower = true;
      if (is_letter(line[k]) && (k == 0 || !is_letter(line[k - 1]))) ++words;
    }
    if (!lower && words >= 2) return false;
    // A word alone, with no title before it ("avv. Volpe"), is left to the
    // recogniser only in running text: a common or place word is a table's
    // heading ("Scala", "Interno"), capitals that are no name an acronym
    // ("ATECO", "IMAP"), a word alone in its line that the lexicon does not
    // give as a name, or gives as a town, a table's cell ("Lima", "Wenzhou",
    // "Napoli"), a word before a stop and a small letter or a number an
    // abbreviation ("Cass. civ."), one before a province's code a town
    // ("Avella (AV)"). The surname of a person named in full in the document
    // is found again wherever it stands alone by the pass over the whole
    // document.
    if (!part && !after_title(text, start)) {
      const std::u32string_view w = text.substr(start, end - start);
      const bool name_kind = (lexicon.kinds(w) & (NameLexicon::GIVEN | NameLexicon::SURNAME)) != 0;
      // A surname that is also a word ("Massa e della terza posizione") is
      // left to the recogniser, but not in a row of headings ("Scala
      // Interno Nome Cognome"), where every word is capitalised.
      if (lexicon.is_other(w) && !name_kind) return false;
      // A common word that opens a phrase: "Vera ed autentica la firma".
      if (lexicon.is_other(w)) {
        std::size_t k = end;
        while (k < text.size() && is_blank(text[k])) ++k;
        std::size_t e = k;
        while (e < text.size() && is_letter(text[e])) ++e;
        const std::u32string next = text::case_fold(text.substr(k, e - k));
        std::size_t n = e;
        while (n < text.size() && is_blank(text[n])) ++n;
        if (k > end && (next == U"ed" || next == U"e") && n > e && n < text.size() && is_letter(text[n]) &&
            !is_capital(text[n]))
          return false;
      }
      if (lexicon.is_other(w)) {
        bool small_word = false;
        for (std::size_t k = line_start; k < line_end; ++k)
          if (is_letter(text[k]) && !is_capital(text[k]) && (k == line_start || !is_letter(text[k - 1]))) small_word = true;
        if (!small_word) return false;
      }
      const bool capitals = std::all_of(w.begin(), w.end(), [](char32_t c) { return !is_letter(c) || is_capital(c); });
      if (capitals && !name_kind) return false;
      const auto letters_in = [&](std::size_t from, std::size_t to) {
        return std::any_of(text.begin() + from, text.begin() + to, [](char32_t c) { return is_letter(c); });
      };
      // (A name of the lexicon keeps its line: "Antonio" ending a paragraph.)
      if (!letters_in(line_start, start) && !letters_in(end, line_end) &&
          (!name_kind || (lexicon.kinds(w) & NameLexicon::PLACE)))
        return false;
      if (end + 2 < text.size() && text[end] == U'.' && is_blank(text[end + 1]) &&
          ((is_letter(text[end + 2]) && !is_capital(text[end + 2])) || (text[end + 2] >= U'0' && text[end + 2] <= U'9')))
        return false;
      std::size_t k = end;
      while (k < text.size() && is_blank(text[k])) ++k;
      if (k + 3 < text.size() && text[k] == U'(' && is_capital(text[k + 1]) && is_capital(text[k + 2]) &&
          text[k + 3] == U')')
        return false;
      // A short unknown word and its stop: "Cass.", "Sez."
      if (end < text.size() && text[end] == U'.' && end - start <= 5 && !name_kind) return false;
      // A heading's part after a dash: "Art. 1. - Presupposti", "Rest-Abella - Aggiudicazione".
      const Span before = token_before(text, start);
      const std::u32string_view dash = text.substr(before.start, before.end - before.start);
      if (dash == U"-" || dash == U"\u2013") return false;  // a long dash opens a line of dialogue
      // A verb of the first person plural that opens a sentence: "Passiamo ai voti".
      const std::u32string folded = text::case_fold(w);
      if (folded.size() > 5 && folded.compare(folded.size() - 4, 4, U"iamo") == 0) return false;
    }
  }
  // In a heading in capitals, a word that no one bears as a name makes a
  // span without a given name no person: "DICHIARAZIONE DI SUCCESSIONE -
  // QUADRO EB".
  {
    const std::size_t from = start == 0 ? std::u32string_view::npos : text.rfind(U'\n', start - 1);
    const std::size_t line_start = from == std::u32string_view::npos ? 0 : from + 1;
    std::size_t line_end = text.find(U'\n', end);
    if (line_end == std::u32string_view::npos) line_end = text.size();
    const bool lower = std::any_of(text.begin() + line_start, text.begin() + line_end,
                                   [](char32_t c) { return is_letter(c) && !is_capital(c); });
    // A given name keeps it a name: "FUOCHI TINARELLI GIUSEPPE".
    bool given = false;
    for (std::size_t i = start; i < end && !lower;) {
      if (!is_letter(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < end && is_letter(text[j])) ++j;
      const std::u32string_view w = text.substr(i, j - i);
      given = given || ((lexicon.kinds(w) & NameLexicon::GIVEN) && lexicon.is_name(w));
      i = j;
    }
    if (!lower && !given) {
      for (std::size_t i = start; i < end;) {
        if (!is_letter(text[i])) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < end && is_letter(text[j])) ++j;
        const std::u32string_view w = text.substr(i, j - i);
        if (!is_particle(w) && lexicon.is_other(w) &&
            !(lexicon.kinds(w) & (NameLexicon::GIVEN | NameLexicon::SURNAME)))
          return false;
        i = j;
      }
    }
  }
  // Roman numerals are no part of a name's count: "Ie II Commissione" is no
  // person, "Vittorio Emanuele II" still one by its other words.
  {
    std::size_t words = 0, numerals = 0;
    for (std::size_t i = start; i < end;) {
      if (!is_letter(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < end && is_letter(text[j])) ++j;
      ++words;
      if (is_roman_numeral(text.substr(i, j - i))) ++numerals;
      i = j;
    }
    if (numerals > 0 && words - numerals < 2) return false;
  }
  // A common word that no one bears as a name, with no given name beside
  // it, makes a span of two words or more no person: "Vincolo Tesoreria",
  // "Officina Inclusiva", "PNRR MISURA".
  {
    bool common = false, given = false, several = false;
    for (std::size_t i = start; i < end;) {
      if (!is_letter(text[i])) {
        several = several || text::is_space(text[i]);
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < end && (is_letter(text[j]) || is_apostrophe(text[j]))) ++j;
      const std::u32string_view w = text.substr(i, j - i);
      const std::uint8_t kinds = lexicon.kinds(w);
      if (!is_particle(w) && (kinds & NameLexicon::COMMON) && !(kinds & (NameLexicon::GIVEN | NameLexicon::SURNAME)))
        common = true;
      given = given || ((kinds & NameLexicon::GIVEN) && lexicon.is_name(w));
      i = j;
    }
    if (several && common && !given) return false;
    // Nor do common words beside words the lexicon does not know, with no
    // name of the lexicon among them: "Capitolato Speciale", "Anfiteatro
    // Romano".
    bool name = false, common_any = false, unknown = false;
    for (std::size_t i = start; i < end;) {
      if (!is_letter(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < end && (is_letter(text[j]) || is_apostrophe(text[j]))) ++j;
      const std::u32string_view w = text.substr(i, j - i);
      // An initial tells nothing; a surname after an elided particle
      // ("D'Alema") is a name.
      const std::size_t elided = w.find_first_of(U"'\u2019");
      if (elided != std::u32string_view::npos && elided <= 4 && elided + 1 < w.size()) {
        name = true;
      } else if (w.size() > 1 && !is_particle(w)) {
        const std::uint8_t kinds = lexicon.kinds(w);
        name = name || lexicon.is_name(w);
        common_any = common_any || (kinds & NameLexicon::COMMON);
        unknown = unknown || kinds == 0;
      }
      i = j;
    }
    if (several && common_any && unknown && !name) return false;
  }
  // Words that are all common or place words and never names ("Millesimi",
  // "Condomino") are no person; a surname that is also a word ("Rossi",
  // "Scala") is left to the recogniser.
  bool all_other = true;
  std::size_t i = start;
  while (i < end) {
    if (!is_letter(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < end && (is_letter(text[j]) || is_apostrophe(text[j]))) ++j;
    const std::u32string_view w = text.substr(i, j - i);
    const bool name_kind = (lexicon.kinds(w) & (NameLexicon::GIVEN | NameLexicon::SURNAME)) != 0;
    if (!is_particle(w) && (name_kind || !lexicon.is_other(w))) all_other = false;
    i = j;
  }
  return !all_other;
}

}  // namespace ner::detail

std::vector<Finding> NameRunDetector::detect(std::u32string_view text) const {
  using ner::detail::RunWord;
  const NameLexicon& lexicon = lexicon_ ? *lexicon_ : NameLexicon::shared();
  const std::vector<std::string> keys = ner::detail::tax_code_keys(text);
  std::vector<Finding> findings;
  const auto word_of = [&](const RunWord& w) { return text.substr(w.start, w.end - w.start); };
  const auto emit = [&](const std::vector<RunWord>& run, std::size_t a, std::size_t b, const char* source) {
    // A table's next cell read on the next line ("SHEVCHENKO Oksana" over
    // "Ternopil", the place of birth): a line after a name of two words
    // that holds neither a given name nor a surname is no part of it.
    for (std::size_t m = b - 1; m > a; --m) {
      if (std::find(text.begin() + run[m - 1].end, text.begin() + run[m].start, U'\n') ==
          text.begin() + run[m].start)
        continue;
      std::size_t before = 0;
      for (std::size_t i = a; i < m; ++i) before += ner::detail::is_particle(word_of(run[i])) ? 0 : 1;
      // A surname that no place spells may end the name there: "Rosa Maria"
      // over "Zanotti".
      const bool given_after = std::any_of(run.begin() + m, run.begin() + b, [&](const RunWord& w) {
        const std::uint8_t kinds = lexicon.kinds(word_of(w));
        if (kinds & (NameLexicon::COMMON | NameLexicon::PLACE)) return false;  // "Vera ed autentica", "Genova"
        return (kinds & (NameLexicon::GIVEN | NameLexicon::SURNAME)) != 0;
      });
      if (before >= 2 && !given_after) b = m;
      break;
    }
    // "Presidente del Consiglio Gianluca Messina": the office's body is no name.
    {
      std::size_t p = run[a].start;
      while (p > 0 && ner::detail::is_blank(text[p - 1])) --p;
      std::size_t q = p;
      while (q > 0 && ner::detail::is_letter(text[q - 1])) --q;
      if (q < p && b - a > 2 && ner::detail::is_particle(text.substr(q, p - q)) &&
          ner::detail::after_title(text, q) && ner::detail::is_office_word(
              text.substr(ner::detail::token_before_span(text, q).start,
                          ner::detail::token_before_span(text, q).end - ner::detail::token_before_span(text, q).start)))
        ++a;
    }
    if (ner::detail::named_after_person(text, run[a].start, run[b - 1].end)) return;
    std::u32string value;
    for (std::size_t k = a; k < b; ++k) {
      if (k > a) value += U' ';
      value += word_of(run[k]);
    }
    const std::size_t end = ner::detail::name_extent(text, run[a].start, run[b - 1].end, lexicon).end;
    if (end > run[b - 1].end) value += text.substr(run[b - 1].end, end - run[b - 1].end);
    findings.emplace_back("PERSONA", run[a].start, end, std::move(value), 0.8, source);
  };

  for (const std::vector<RunWord>& run : ner::detail::capitalised_runs(text, lexicon)) {
    std::vector<bool> taken(run.size(), false);
    const auto all_caps = [](std::u32string_view w) {
      return std::all_of(w.begin(), w.end(), [](char32_t c) { return !ner::detail::is_letter(c) || ner::detail::is_capital(c); });
    };
    // A tax code of the text witnesses the longest span that spells it.
    if (!keys.empty()) {
      for (std::size_t a = 0; a < run.size(); ++a) {
        for (std::size_t b = std::min(run.size(), a + 5); b >= a + 2; --b) {
          if (std::any_of(taken.begin() + a, taken.begin() + b, [](bool t) { return t; })) continue;
          bool match = false;
          for (std::size_t m = a + 1; m < b && !match; ++m) {
            const std::u32string_view left = text.substr(run[a].start, run[m - 1].end - run[a].start);
            const std::u32string_view right = text.substr(run[m].start, run[b - 1].end - run[m].start);
            const std::string sg = ner::detail::surname_code(left) + ner::detail::given_code(right);
            const std::string gs = ner::detail::surname_code(right) + ner::detail::given_code(left);
            match = std::find(keys.begin(), keys.end(), sg) != keys.end() ||
                    std::find(keys.begin(), keys.end(), gs) != keys.end();
          }
          if (!match) continue;
          emit(run, a, b, "witness:codice-fiscale");
          std::fill(taken.begin() + a, taken.begin() + b, true);
          break;
        }
      }
    }
    // Segments between common words, titles and taken words; particles
    // belong to the word after them.
    std::size_t k = 0;
    while (k < run.size()) {
      const auto breaks = [&](std::size_t i) {
        const std::u32string_view w = word_of(run[i]);
        if (taken[i]) return true;
        if (ner::detail::is_particle(w)) return false;
        // A street word in capitals before a given name on its line is a
        // register's surname: "PIAZZA Federica", "CORSO Anna".
        const auto surname_before_given = [&] {
          if (i + 1 >= run.size() || !all_caps(w)) return false;
          const std::u32string_view next = word_of(run[i + 1]);
          const bool same_line = std::find(text.begin() + run[i].end, text.begin() + run[i + 1].start, U'\n') ==
                                 text.begin() + run[i + 1].start;
          return same_line && !all_caps(next) && (lexicon.kinds(next) & NameLexicon::GIVEN) && lexicon.is_name(next);
        };
        if (ner::detail::is_title_word(w)) return true;
        if (ner::detail::is_allcaps_stopword(w))
          return !(ner::detail::STREET_WORDS.count(text::case_fold(w)) != 0 &&
                   (lexicon.kinds(w) & NameLexicon::SURNAME) && surname_before_given());
        // A word after a particle is part of a surname ("Dalla Valle").
        if (i > k && ner::detail::is_particle(word_of(run[i - 1]))) return false;
        if (!(lexicon.is_other(w) && !(lexicon.kinds(w) & (NameLexicon::GIVEN | NameLexicon::SURNAME)))) return false;
        // A common word in capitals before a given name on its line is a
        // surname of a register's "COGNOME Nome": "RUSSI Roberta".
        return !surname_before_given();
      };
      if (breaks(k)) {
        ++k;
        continue;
      }
      // After an office, particles name its body: "PRESIDENTE DEL CONSIGLIO
      // Nicoletta Longobardi", "Ministro della Giustizia".
      if (k > 0 && ner::detail::is_office_word(word_of(run[k - 1]))) {
        std::size_t skip = k;
        while (skip < run.size() && skip < k + 2 && ner::detail::is_particle(word_of(run[skip]))) ++skip;
        if (skip > k) {
          k = std::min(run.size(), skip + 1);
          continue;
        }
      }
      std::size_t end = k;
      while (end < run.size() && !breaks(end)) ++end;
      // A street named after a person ("Via Pietro Micca") is a place.
      if (k > 0 && ner::detail::STREET_WORDS.count(text::case_fold(word_of(run[k - 1]))) != 0) {
        k = end;
        continue;
      }
      std::size_t a = k;
      std::size_t b = end;
      while (a < b && ner::detail::is_particle(word_of(run[a])) && a + 1 < b &&
             ner::detail::is_particle(word_of(run[a + 1])))
        ++a;
      while (b > a && ner::detail::is_particle(word_of(run[b - 1]))) --b;
      // Two words or more, with a given name that is no common word, or one
      // that is ("Rosa", "Grazia") beside a surname that is none.
      const auto is_name_span = [&](std::size_t from, std::size_t to) {
        std::size_t words = 0;
        bool given = false, weak_given = false, surname = false;
        for (std::size_t i = from; i < to; ++i) {
          const std::u32string_view w = word_of(run[i]);
          if (ner::detail::is_particle(w)) continue;
          ++words;
          const std::uint8_t kinds = lexicon.kinds(w);
          given = given || ((kinds & NameLexicon::GIVEN) && lexicon.is_name(w));
          weak_given = weak_given || (kinds & NameLexicon::GIVEN);
          surname = surname || ((kinds & NameLexicon::SURNAME) && lexicon.is_name(w));
        }
        return words >= 2 && (given || (weak_given && surname));
      };
      // Names stacked on two lines ("Anna Maria Di Pietro" over "Maria Luisa
      // De Simone") are two persons when each line is a name by itself; a
      // name that a line break cuts ("Remo" over "Pastore") stays one.
      // In a column of names, one per line ("CACACE CHIARA" over "MAIETTA
      // FATIMA"), a line of two words that the lexicon knows in part is a
      // name beside one it confirms.
      const auto whole_lines = [&](std::size_t from, std::size_t to) {
        const auto letters = [&](std::size_t x, std::size_t y) {
          return std::any_of(text.begin() + x, text.begin() + y, [](char32_t c) { return ner::detail::is_letter(c); });
        };
        std::size_t line_start = text.rfind(U'\n', run[from].start);
        line_start = line_start == std::u32string_view::npos ? 0 : line_start + 1;
        std::size_t line_end = text.find(U'\n', run[to - 1].end);
        if (line_end == std::u32string_view::npos) line_end = text.size();
        return !letters(line_start, run[from].start) && !letters(run[to - 1].end, line_end);
      };
      const auto loose_name = [&](std::size_t from, std::size_t to) {
        std::size_t words = 0;
        bool known = false;
        for (std::size_t i = from; i < to; ++i) {
          const std::u32string_view w = word_of(run[i]);
          if (ner::detail::is_particle(w)) continue;
          ++words;
          known = known || (lexicon.kinds(w) & (NameLexicon::GIVEN | NameLexicon::SURNAME)) != 0;
        }
        return words >= 2 && words <= 4 && known;
      };
      std::vector<std::pair<std::size_t, std::size_t>> lines;
      while (a < b) {
        std::size_t cut = b;
        for (std::size_t m = a + 1; m < b && cut == b; ++m) {
          const bool newline = std::find(text.begin() + run[m - 1].end, text.begin() + run[m].start, U'\n') !=
                               text.begin() + run[m].start;
          if (!newline) continue;
          // The line after the cut must be a name by itself: "BRUNO Giovanni"
          // over "Battista" over "Napoli" is one name and a town.
          std::size_t line_end = m + 1;
          while (line_end < b && std::find(text.begin() + run[line_end - 1].end, text.begin() + run[line_end].start,
                                           U'\n') == text.begin() + run[line_end].start)
            ++line_end;
          if (is_name_span(a, m) && is_name_span(m, line_end)) cut = m;
          else if (whole_lines(a, b) && ((is_name_span(a, m) && loose_name(m, line_end)) ||
                                         (loose_name(a, m) && is_name_span(m, line_end))))
            cut = m;
        }
        lines.emplace_back(a, cut);
        a = cut;
      }
      // So is one beside an office in a table's row ("CACACE CHIARA" over
      // "CONSIGLIERE").
      const bool office_before = k > 0 && ner::detail::is_office_word(word_of(run[k - 1]));
      const bool office_after = end < run.size() && ner::detail::is_office_word(word_of(run[end]));
      for (const auto& [from, to] : lines) {
        std::size_t last = to;
        while (last > from && ner::detail::is_particle(word_of(run[last - 1]))) --last;
        if (last <= from) continue;
        const bool beside_office = (from == k && office_before) || (to == end && office_after);
        if (is_name_span(from, last) || ((lines.size() > 1 || beside_office) && loose_name(from, last)))
          emit(run, from, last, "lexicon:nomi");
      }
      k = end;
    }
  }
  return findings;
}

// ---- detectors ---------------------------------------------------------------------------

NerDetector::NerDetector(std::string model, LabelMap label_map, double score,
                         std::size_t min_length)
    : NerDetector(ner::detail::shared_model_cache(), std::move(model), std::move(label_map), score,
                  min_length) {}

NerDetector::NerDetector(ner::detail::ModelCache& cache, std::string model, LabelMap label_map,
                         double score, std::size_t min_length)
    : cache_(&cache),
      model_(std::move(model)),
      label_map_(label_map.empty() ? DEFAULT_LABEL_MAP : std::move(label_map)),
      score_(score),
      min_length_(min_length) {}

std::vector<Finding> NerDetector::detect(std::u32string_view text) const {
  const std::shared_ptr<const nlp::Model> model = cache_->get(model_);
  const std::u32string prepared = prepare_text_for_ner(text);
  const std::string source = "ner:" + model_;
  const NameLexicon& lexicon = NameLexicon::for_model(model_);

  // The findings of an entity, its head word aside: the pieces of it that
  // pass the filters. Appended to `out` when given; true when there is one.
  const auto findings_of = [&](std::string_view label, std::size_t entity_start, std::size_t entity_end,
                               std::vector<Finding>* out) {
    const auto type = label_map_.find(std::string(label));
    if (type == label_map_.end()) return false;
    // Offsets from the engine are trusted only within the text.
    const std::size_t end = std::min(entity_end, text.size());
    if (entity_start >= end) return false;
    bool any = false;
    const std::vector<Span> pieces = ner::detail::split_span(text, entity_start, end);
    // A line of one word is a part of a name when the lexicon gives it as a
    // name that is no common word and another line is a name too: "Anna"
    // over "Verdi", "Rosa Maria" over "Zanotti,", "SHEVCHENKO" over "Oksana"
    // (and over "Leopoli", her place of birth, which goes); not "Note" over
    // "Subimpegno", "Aggiudicazione" over "Avella", "Aminata Sow" over "Vera
    // ed autentica".
    const bool whole_name_line = std::any_of(pieces.begin(), pieces.end(), [&](const Span& piece) {
      const auto [a, b] = ner::detail::trim(text, piece.start, piece.end);
      return std::any_of(text.begin() + a, text.begin() + b, [](char32_t c) { return text::is_space(c); });
    });
    bool first_line_shared = false;
    if (!pieces.empty()) {
      const auto [a, b] = ner::detail::trim(text, pieces.front().start, pieces.front().end);
      std::size_t line_start = a == 0 ? std::u32string_view::npos : text.rfind(U'\n', a - 1);
      line_start = line_start == std::u32string_view::npos ? 0 : line_start + 1;
      first_line_shared = std::any_of(text.begin() + line_start, text.begin() + a,
                                      [](char32_t c) { return ner::detail::is_letter(c); });
    }
    const auto name_piece = [&](std::size_t start, std::size_t stop) {
      if (stop <= start + 1 || !ner::detail::is_capital(text[start])) return false;
      if (!std::all_of(text.begin() + start, text.begin() + stop, [](char32_t c) {
            return ner::detail::is_letter(c) || c == U'\'' || c == 0x2019;
          }))
        return false;
      if (lexicon.empty()) return true;
      const std::uint8_t kinds = lexicon.kinds(text.substr(start, stop - start));
      if (!(kinds & (NameLexicon::GIVEN | NameLexicon::SURNAME)) || (kinds & NameLexicon::COMMON)) return false;
      // A town alone in its line below a name that shares its line, or
      // below a line of a whole name, is a table's next cell: "RUSSI
      // Roberta" or "Maria Luisa" over "Salerno" (not "Anna" over "Verdi").
      if ((kinds & NameLexicon::PLACE) && (first_line_shared || whole_name_line)) {
        std::size_t line_start = text.rfind(U'\n', start);
        line_start = line_start == std::u32string_view::npos ? 0 : line_start + 1;
        std::size_t line_end = text.find(U'\n', stop);
        if (line_end == std::u32string_view::npos) line_end = text.size();
        const auto letters = [&](std::size_t x, std::size_t y) {
          return std::any_of(text.begin() + x, text.begin() + y, [](char32_t c) { return ner::detail::is_letter(c); });
        };
        if (!letters(line_start, start) && !letters(stop, line_end)) return false;
      }
      return true;
    };
    const auto piece_passes = [&](std::size_t start, std::size_t stop, bool part) {
      if (start >= stop || stop - start < min_length_) return false;
      if (!is_plausible_entity(type->second, text.substr(start, stop - start))) return false;
      return type->second != "PERSONA" || ner::detail::reads_as_person(text, start, stop, lexicon, part);
    };
    std::size_t name_lines = 0;  // lines that are a whole name or a one-word name piece
    for (const auto& [piece_start, piece_end] : pieces) {
      const auto [start, stop] = ner::detail::trim(text, piece_start, piece_end);
      const bool several = std::any_of(text.begin() + start, text.begin() + stop, [](char32_t c) {
        return text::is_space(c);
      });
      if (several ? piece_passes(start, stop, false) : name_piece(start, stop)) ++name_lines;
    }
    for (const auto& [piece_start, piece_end] : pieces) {
      auto [start, stop] = ner::detail::trim(text, piece_start, piece_end);
      if (start >= stop || stop - start < min_length_) continue;
      if (!is_plausible_entity(type->second, text.substr(start, stop - start))) continue;
      if (type->second == "PERSONA") {
        // A name that a line break cuts gives one finding per line, each a
        // part of the name and not a word alone.
        const bool part = pieces.size() > 1 && name_lines >= 2 && name_piece(start, stop);
        if (!ner::detail::reads_as_person(text, start, stop, lexicon, part)) continue;
        stop = ner::detail::name_extent(text, start, stop, lexicon).end;
      }
      any = true;
      if (out == nullptr) break;
      out->emplace_back(type->second, start, stop, std::u32string(text.substr(start, stop - start)), score_, source);
    }
    return any;
  };
  // Entities that give no finding are left out before the engine looks for
  // their head words, which may need a parse of their sentence.
  const nlp::Model::Filter keep = [&](std::string_view label, std::size_t start, std::size_t end) {
    return findings_of(label, start, end, nullptr);
  };

  std::vector<Finding> findings;
  for (const nlp::Entity& entity : model->recognise_only(prepared, keep)) {
    const auto type = label_map_.find(entity.label);
    if (type == label_map_.end()) continue;
    if (type->second == "PERSONA" && entity.head_pos == "VERB") continue;
    findings_of(entity.label, entity.start, entity.end, &findings);
  }
  return findings;
}

std::vector<Finding> AllCapsNameDetector::detect(std::u32string_view text) const {
  const NameLexicon& lexicon = lexicon_ ? *lexicon_ : NameLexicon::shared();
  std::vector<Finding> findings;
  for (const Match& m : ner::detail::allcaps_name_pair_re().find_all(text)) {
    // Both groups always take part in a match of this pattern.
    const Span& g1 = *m.groups.at(0);
    const Span& g2 = *m.groups.at(1);
    const std::u32string_view first = text.substr(g1.start, g1.end - g1.start);
    const std::u32string_view second = text.substr(g2.start, g2.end - g2.start);
    if (!is_plausible_allcaps_name(first, second)) continue;
    // Common or place words make no name unless one of the two is a name.
    if (!lexicon.is_name(first) && !lexicon.is_name(second) &&
        (lexicon.is_other(first) || lexicon.is_other(second)))
      continue;
    // Nor does a name beside a word that is only a common or place word
    // ("EMILIA ESTRATTO").
    const auto only_other = [&](std::u32string_view w) {
      return lexicon.is_other(w) && !(lexicon.kinds(w) & (NameLexicon::GIVEN | NameLexicon::SURNAME));
    };
    if (only_other(first) || only_other(second)) continue;
    if (ner::detail::is_title_word(first) || ner::detail::named_after_person(text, m.start, m.end)) continue;
    std::u32string value(first);
    value += U' ';
    value += second;
    const std::size_t end = ner::detail::name_extent(text, m.start, m.end, lexicon).end;
    if (end > m.end) value += text.substr(m.end, end - m.end);
    findings.emplace_back("PERSONA", m.start, end, std::move(value), 0.8, "pattern:allcaps-name");
  }
  return findings;
}

void append_name_detectors(DetectorList& list, const Config& config) {
  if (!config.use_ner) return;
  list.push_back(std::make_shared<const NerDetector>(
      config.ner_model, config.ner_include_places ? FULL_LABEL_MAP : DEFAULT_LABEL_MAP));
  const NameLexicon* lexicon = &NameLexicon::for_model(config.ner_model);
  list.push_back(std::make_shared<const AllCapsNameDetector>(lexicon));
  list.push_back(std::make_shared<const NameRunDetector>(lexicon));
}

}  // namespace velatro
