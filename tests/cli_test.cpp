// The command line: parsing, the quoted form of finding texts, default output
// names, the entity filter, the summary, the report file and the exit
// statuses of the anonymise command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/text_pdf.hpp"
#include "support/pipeline_fixtures.hpp"
#include "support/signed_fixtures.hpp"
#include "velatro/cli.hpp"
#include "velatro/mupdf.hpp"

extern char** environ;

namespace velatro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using fixtures::TempDir;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct Parsed {
  detail::ParseOutcome outcome;
  std::string out;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  Parsed p{detail::parse_command_line(args, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// ---- parsing ---------------------------------------------------------------

TEST(Parser, DefaultsWithOnlyTheInput) {
  const Parsed p = parse({"atto.pdf"});
  ASSERT_TRUE(p.outcome.options);
  const CliOptions& o = *p.outcome.options;
  EXPECT_EQ(o.input, "atto.pdf");
  EXPECT_FALSE(o.output);
  EXPECT_FALSE(o.dry_run);
  EXPECT_EQ(o.mode, "blackbox");
  EXPECT_FALSE(o.ner);
  EXPECT_FALSE(o.ner_places);
  EXPECT_FALSE(o.addresses);
  EXPECT_FALSE(o.ocr);
  EXPECT_EQ(o.ocr_lang, "ita");
  EXPECT_FALSE(o.entities);
  EXPECT_EQ(o.min_score, 0.0);
  EXPECT_FALSE(o.report);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

TEST(Parser, EveryOptionInFullAndAsUnambiguousPrefix) {
  const std::vector<std::vector<std::string>> spellings = {
      {"--output", "x.pdf", "--dry-run", "--mode", "pseudo", "--ner", "--ner-luoghi", "--ner-model", "m_md",
       "--indirizzi", "--ocr", "--ocr-lang", "deu", "--entities", "iban", "--min-score", "0.5", "--report",
       "r.json", "atto.pdf"},
      {"-o", "x.pdf", "--dry", "--mo=pseudo", "--ner", "--ner-l", "--ner-m", "m_md", "--ind", "--ocr",
       "--ocr-l", "deu", "--en", "iban", "--mi", "0.5", "--rep=r.json", "atto.pdf"},
      {"atto.pdf", "--output=x.pdf", "--d", "--mod", "pseudo", "--ner-luoghi", "--ner", "--ner-mod=m_md", "--i",
       "--ocr", "--ocr-lang=deu", "--e=iban", "--min=0.5", "--rep", "r.json"},
  };
  for (const auto& args : spellings) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Parsed p = parse(args);
    ASSERT_TRUE(p.outcome.options) << p.err;
    const CliOptions& o = *p.outcome.options;
    EXPECT_EQ(o.input, "atto.pdf");
    EXPECT_EQ(o.output, "x.pdf");
    EXPECT_TRUE(o.dry_run);
    EXPECT_EQ(o.mode, "pseudo");
    EXPECT_TRUE(o.ner);
    EXPECT_TRUE(o.ner_places);
    EXPECT_EQ(o.ner_model, "m_md");
    EXPECT_TRUE(o.addresses);
    EXPECT_TRUE(o.ocr);
    EXPECT_EQ(o.ocr_lang, "deu");
    EXPECT_EQ(o.entities, "iban");
    EXPECT_EQ(o.min_score, 0.5);
    EXPECT_EQ(o.report, "r.json");
  }
}

TEST(Parser, ArgumentsAfterDoubleDashAreNotOptions) {
  const Parsed p = parse({"--", "--dry"});
  ASSERT_TRUE(p.outcome.options) << p.err;
  EXPECT_EQ(p.outcome.options->input, "--dry");
  EXPECT_FALSE(p.outcome.options->dry_run);
}

TEST(Parser, ScoresFrom0To1Parse) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, double>>{
           {"0", 0.0}, {"1e-1", 0.1}, {"0.75", 0.75}, {"1", 1.0}}) {
    const Parsed p = parse({"--min-score", text, "atto.pdf"});
    ASSERT_TRUE(p.outcome.options) << text << ": " << p.err;
    EXPECT_EQ(p.outcome.options->min_score, value) << text;
  }
}

TEST(Parser, UsageErrorsEndWithStatus2AndUsageOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                       // no input
      {"--dry-run"},                            // no input
      {"--bogus", "atto.pdf"},                  // unknown option
      {"--mode", "LABEL", "atto.pdf"},          // value outside the choices
      {"--mode", "nero", "atto.pdf"},
      {"--min-score", "alto", "atto.pdf"},      // not a number
      {"--min-score", "0,5", "atto.pdf"},       // decimal comma
      {"--min-score", "nan", "atto.pdf"},       // would turn detection off
      {"--min-score", "-0.1", "atto.pdf"},      // outside 0-1
      {"--min-score", "1.5", "atto.pdf"},
      {"--min-score", "inf", "atto.pdf"},
      {"atto.pdf", "--report"},                 // missing value
      {"--o", "x.pdf", "atto.pdf"},             // ambiguous: output, ocr, ocr-lang
      {"--oc", "atto.pdf"},                     // ambiguous: ocr, ocr-lang
      {"--n", "atto.pdf"},                      // ambiguous: ner, ner-luoghi
      {"--ou=x.pdf", "atto.pdf"},               // ambiguous: output, output-dir
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.options);
    EXPECT_EQ(p.outcome.status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_THAT(p.err, StartsWith("Uso: velatro [OPZIONI] input...\n"));
    EXPECT_THAT(p.err, HasSubstr("\nerrore: "));
  }
}

TEST(Parser, UsageErrorsSayInItalianWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string reason;  // after "errore: argomenti non validi: "
  } cases[] = {
      {{}, "manca l'argomento obbligatorio: PDF di ingresso (- per lo standard input); più PDF o cartelle per un "
           "lotto"},
      {{"--bogus", "atto.pdf"}, "opzione sconosciuta: --bogus"},
      {{"--jobs", "0", "a.pdf", "b.pdf"}, "valore non ammesso per --jobs: 0 (da 1 a 1024)"},
      {{"--timeout", "dieci", "a.pdf"}, "valore non ammesso per --timeout: dieci (da 1 a 1000000)"},
      {{"atto.pdf", "--report"}, "manca il valore di --report (FILE)"},
      {{"atto.pdf", "--mode"}, "manca il valore di --mode (MODO)"},
      {{"--mode", "nero", "atto.pdf"}, "valore non ammesso per --mode: nero (ammessi: blackbox, label, pseudo)"},
      {{"--min-score", "alto", "atto.pdf"}, "--min-score: la soglia deve essere un numero fra 0 e 1: alto"},
      {{"--dry-run=forse", "atto.pdf"}, "valore non valido per --dry-run: forse"},
      {{"--o", "x.pdf", "atto.pdf"}, "opzione ambigua: --o (può essere --ocr, --ocr-lang, --output, --output-dir)"},
      {{"--n", "atto.pdf"}, "opzione ambigua: --n (può essere --ner, --ner-luoghi, --ner-model)"},
      {{"--quiet", "--json", "atto.pdf"}, "opzioni incompatibili: --quiet e --json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome.status, 2);
    const std::size_t line = p.err.find("\nerrore: ");
    ASSERT_NE(line, std::string::npos) << p.err;
    EXPECT_EQ(p.err.substr(line + 1), "errore: argomenti non validi: " + c.reason + "\n");
    for (const char* english : {"expected", "required", "missing", "Could not", "not in", "excludes", "Value", "range"})
      EXPECT_THAT(p.err, Not(HasSubstr(english)));
  }
}

TEST(Parser, HelpAndVersionActWithoutInput) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--he"}, {"--dry-run", "--help"}, {"--help", "--bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.options);
    EXPECT_EQ(p.outcome.status, 0);
    EXPECT_THAT(p.out, HasSubstr("Anonimizza un PDF testuale in locale, senza inviare nulla in "
                                 "rete. Usa 'velatro serve' per l'interfaccia web."));
    EXPECT_EQ(p.err, "");
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--vers"}, {"atto.pdf", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.options);
    EXPECT_EQ(p.outcome.status, 0);
    EXPECT_THAT(p.out, StartsWith("Velatro 0.2.2 \u2014 Anonimizzazione PDF in locale \u00b7 "
                                  "Powered by "));
    EXPECT_THAT(p.out, HasSubstr("\nLicenza: GNU AGPL 3.0 o successiva (il programma include MuPDF)."));
    EXPECT_EQ(p.out.back(), '\n');
    EXPECT_EQ(p.err, "");
  }
}

TEST(Parser, HelpListsTheOptionsInOrderWithTheirTexts) {
  const std::string help = parse({"--help"}).out;
  const std::vector<std::string> in_order = {
      "PDF di ingresso",
      "PDF di uscita (default: <input>.anon.pdf)",
      "mostra solo cosa verrebbe oscurato, senza scrivere il PDF",
      "blackbox: riquadro nero (default). label: segnaposto generico. pseudo: segnaposto "
      "numerato e coerente, es. [PERSONA 1]",
      "rileva anche i nomi propri (richiede ",
      "con --ner, oscura anche luoghi e organizzazioni",
      "oscura anche indirizzi postali e date di nascita",
      "elabora anche i PDF scansionati via OCR (richiede Tesseract)",
      "lingua OCR (default: ita)",
      "elenco separato da virgole, fra: CARTA_PAGAMENTO, CODICE_FISCALE, DATA_NASCITA, DOCUMENTO_IDENTITA, EMAIL, "
      "IBAN, INDIRIZZO, IP, LUOGO, MANUALE, ORGANIZZAZIONE, PARTITA_IVA, PERSONA, TARGA, TELEFONO",
      "soglia di confidenza minima (0-1)",
      "scrive il report in JSON nel file indicato",
      "--version",
  };
  std::size_t at = 0;
  for (const std::string& text : in_order) {
    const std::size_t found = help.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
    at = found + text.size();
  }
}

// ---- files and lists that options name ---------------------------------------

TEST(OptionFiles, ListsKeepOneValueALine) {
  TempDir dir;
  const fs::path list = dir.path() / "termini.txt";
  write_file(list, "\xEF\xBB\xBFMario   Rossi\n\n# il notaio\n  Studio Bianchi \r\nsolo\tparola");
  EXPECT_EQ(detail::read_list(list, "--terms"),
            (std::vector<std::u32string>{U"Mario Rossi", U"Studio Bianchi", U"solo parola"}));

  const struct {
    std::string name;
    std::string content;  // none: the path is a folder; "-": no such file
    std::string error;
  } bad[] = {
      {"latin1.txt", "Rossi\nNicol\xF2\n", "il file di --keep '*latin1.txt' non è in UTF-8 (riga 2)"},
      {"manca.txt", "-", "impossibile leggere il file di --keep '*manca.txt': file o cartella inesistente"},
      {"cartella", "", "il file di --keep '*cartella' è una cartella"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    if (c.content.empty()) {
      fs::create_directory(path);
    } else if (c.content != "-") {
      write_file(path, c.content);
    }
    try {
      detail::read_list(path, "--keep");
      ADD_FAILURE() << "no error";
    } catch (const detail::BadOptionValue& e) {
      const std::string expected = c.error.substr(0, c.error.find('*')) + dir.path().string() + "/" +
                                   c.error.substr(c.error.find('*') + 1);
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(OptionFiles, PagesAreNumbersAndRangesFrom1) {
  const std::vector<std::pair<std::string, std::set<int>>> good = {
      {"3", {3}}, {"3,5-7", {3, 5, 6, 7}}, {" 2 , 1 ", {1, 2}}, {"4-4,4", {4}}};
  for (const auto& [list, pages] : good) EXPECT_EQ(detail::parse_pages(list), pages) << list;
  for (const std::string list : {"", "0", "tre", "5-3", "3,,4", "-2", "2-", "1.5", "1-99999999"}) {
    SCOPED_TRACE(list);
    EXPECT_THROW(detail::parse_pages(list), detail::BadOptionValue);
  }
}

TEST(OptionFiles, AreasArePageAndTwoCornersInPoints) {
  TempDir dir;
  const fs::path good = dir.path() / "aree.txt";
  write_file(good, "# pagina x0 y0 x1 y1\n1 10 20 110 40\n3, 0.5, 0, 595.2, 841.9\n");
  const std::vector<ManualArea> areas = detail::read_areas(good);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].page, 1);
  EXPECT_EQ(areas[0].rect, (Rect{10, 20, 110, 40}));
  EXPECT_EQ(areas[1].page, 3);
  EXPECT_EQ(areas[1].rect, (Rect{0.5, 0, 595.2, 841.9}));
  EXPECT_EQ(areas[0].entity, MANUAL_ENTITY);

  for (const std::string line : {"1 10 20 110", "0 10 20 110 40", "1 10 20 5 40", "1 10 20 110 x",
                                 "1 10 20 110 40 50", "uno 1 2 3 4", "1 nan 0 5 5"}) {
    SCOPED_TRACE(line);
    const fs::path bad = dir.path() / "errata.txt";
    write_file(bad, line + "\n");
    try {
      detail::read_areas(bad);
      ADD_FAILURE() << "no error";
    } catch (const detail::BadOptionValue& e) {
      EXPECT_THAT(e.what(), StartsWith("area non valida nel file '" + bad.string() + "' (" + line + "): "));
    }
  }
}

// ---- quoted form -------------------------------------------------------------

TEST(QuotedText, DelimitsAndEscapes) {
  const struct {
    std::u32string text;
    std::string quoted;
  } cases[] = {
      {U"Mario Rossi", "'Mario Rossi'"},
      {U"", "''"},
      {U"D'Angelo", "\"D'Angelo\""},                   // apostrophe only: quotation marks
      {U"\"Dora\" S.r.l.", "'\"Dora\" S.r.l.'"},       // quotation mark only
      {U"l'\"agenzia\"", "'l\\'\"agenzia\"'"},         // both: apostrophe delimits, escaped
      {U"a\\b", "'a\\\\b'"},                           // backslash doubled
      {U"D'A\\", "\"D'A\\\\\""},
      {U"Chiara\nGiordanengo", "'Chiara\\nGiordanengo'"},
      {U"a\tb\rc", "'a\\tb\\rc'"},
      {U"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {U"Niccol\u00f2 Citt\u00e0", "'Niccol\u00f2 Citt\u00e0'"},  // letters unchanged
      {U"347\u00a0218", "'347\\xa0218'"},              // no-break space
      {U"a\u0085b", "'a\\x85b'"},                       // C1 control
      {U"a\u00adb", "'a\\xadb'"},                       // soft hyphen (Cf)
      {U"a\u2028b\u2029c", "'a\\u2028b\\u2029c'"},      // line and paragraph separators
      {U"a\u200bb\u202fc\u3000d", "'a\\u200bb\\u202fc\\u3000d'"},
      {U"a\ufeffb", "'a\\ufeffb'"},
      {U"\U000e0001x", "'\\U000e0001x'"},               // language tag (Cf) above the BMP
      {U"\U0010fffd", "'\\U0010fffd'"},                 // private use
      {U"\U0001f600", "'\U0001f600'"},                  // emoji: printable, unchanged
      {std::u32string(1, char32_t{0xd800}), "'\\ud800'"},   // lone surrogate
      {std::u32string(1, char32_t{0x110000}), "'\\U00110000'"},  // beyond Unicode
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::quoted_text(c.text), c.quoted);
  }
}

// ---- default output names ----------------------------------------------------

TEST(DefaultOutputPath, ReplacesOrAppendsTheExtension) {
  const struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"atto.pdf", "atto.anon.pdf"},
      {"atto.PDF", "atto.anon.pdf"},
      {"atto", "atto.anon.pdf"},
      {"archivio.2023.pdf", "archivio.2023.anon.pdf"},
      {"atto.anon.pdf", "atto.anon.anon.pdf"},
      {".pdf", ".pdf.anon.pdf"},
      {"atto.", "atto..anon.pdf"},
      {"cartella.v2/atto", "cartella.v2/atto.anon.pdf"},
      {"cartella.v2/atto.pdf", "cartella.v2/atto.anon.pdf"},
      {"/var/atti/rogito.txt", "/var/atti/rogito.anon.pdf"},
      {"./atto.pdf", "./atto.anon.pdf"},
      {"atto.pdf.p7m", "atto.anon.pdf"},
      {"atto.pdf.p7m.p7m", "atto.anon.pdf"},
      {"ATTO.PDF.P7M", "ATTO.anon.pdf"},
      {"atto.p7m", "atto.anon.pdf"},
      {".p7m", ".p7m.anon.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::default_output_path(c.input).string(), c.output) << c.input;
  }
}

// ---- entity filter -----------------------------------------------------------

TEST(ParseEntities, SplitsStripsAndUpperCases) {
  using Set = std::set<std::string>;
  const struct {
    std::optional<std::string> value;
    std::optional<Set> entities;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" persona , iban ", Set{"PERSONA", "IBAN"}},
      {"PERSONA,", Set{"PERSONA", ""}},
      {",", Set{""}},
      {"telefono,TELEFONO", Set{"TELEFONO"}},
      {"sconosciuto", Set{"SCONOSCIUTO"}},
      {"\u00a0email\u2028", Set{"EMAIL"}},          // Unicode white space is stripped
      {"targa stradale", Set{"TARGA STRADALE"}},    // inner blanks stay
      {"stra\u00dfe", Set{"STRASSE"}},              // full case mapping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parse_entities(c.value), c.entities) << c.value.value_or("<none>");
  }
}

TEST(ConfigFrom, CarriesTheOptionsAndKeepsTheOtherDefaults) {
  CliOptions o;
  o.input = "atto.pdf";
  o.mode = "label";
  o.min_score = 0.7;
  o.entities = "iban";
  o.ner = true;
  o.ner_places = true;
  o.ocr = true;
  o.ocr_lang = "eng";
  o.ner_model = "it_velatro_news_md";
  const Config c = detail::config_from(o);
  const Config defaults;
  EXPECT_EQ(c.mode, "label");
  EXPECT_EQ(c.min_score, 0.7);
  EXPECT_EQ(c.entities, (std::set<std::string>{"IBAN"}));
  EXPECT_TRUE(c.use_ner);
  EXPECT_TRUE(c.ner_include_places);
  EXPECT_TRUE(c.use_ocr);
  EXPECT_EQ(c.ocr_lang, "eng");
  EXPECT_EQ(c.ner_model, "it_velatro_news_md");
  EXPECT_EQ(c.ocr_dpi, defaults.ocr_dpi);
  EXPECT_TRUE(c.exclude.empty());
  EXPECT_FALSE(c.cancel_check);
}

// ---- summary -----------------------------------------------------------------

Report sample_report() {
  Report r;
  r.input_path = "atto.pdf";
  r.pages.push_back(PageReport{1,
                               {Finding("CODICE_FISCALE", 10, 26, U"BRTLNZ68H14L219T"),
                                Finding("EMAIL", 40, 46, U"a@b.it")},
                               120});
  r.pages.push_back(PageReport{2, {}, 0});
  r.pages.push_back(PageReport{3,
                               {Finding("PERSONA", 0, 18, U"Chiara\nGiordanengo", 0.85, "ner"),
                                Finding("TELEFONO", 30, 42, U"347 218 6630", 1.0, "phone")},
                               80});
  return r;
}

std::string summary(const Report& r, bool dry_run, bool ner_used) {
  std::ostringstream out;
  detail::print_summary(out, r, dry_run, ner_used);
  return out.str();
}

TEST(Summary, DryRunListsEveryFindingOnOneLine) {
  EXPECT_EQ(summary(sample_report(), true, false),
            "Da oscurare: 4 entità\n"
            "  CODICE_FISCALE     1\n"
            "  EMAIL              1\n"
            "  PERSONA            1\n"
            "  TELEFONO           1\n"
            "  p.1 CODICE_FISCALE     'BRTLNZ68H14L219T' (pattern)\n"
            "  p.1 EMAIL              'a@b.it' (pattern)\n"
            "  p.3 PERSONA            'Chiara\\nGiordanengo' (ner)\n"
            "  p.3 TELEFONO           '347 218 6630' (phone)\n"
            "Nota: i nomi propri non sono stati cercati. Aggiungi --ner per includerli.\n");
}

TEST(Summary, RunWithFindingsNamesTheVerifiedOutput) {
  Report r = sample_report();
  r.output_path = "/tmp/atto.anon.pdf";
  r.used_ocr = true;
  EXPECT_EQ(summary(r, false, true),
            "Oscurate: 4 entità\n"
            "  CODICE_FISCALE     1\n"
            "  EMAIL              1\n"
            "  PERSONA            1\n"
            "  TELEFONO           1\n"
            "Verifica: nessuna entità rilevata è più estraibile dal PDF di uscita.\n"
            "Uscita: /tmp/atto.anon.pdf\n"
            "Nota: pagine scansionate elaborate via OCR (testo riconosciuto, non perfetto).\n");
}

TEST(Summary, RunWithoutFindings) {
  Report r;
  r.pages.push_back(PageReport{1, {}, 50});
  r.output_path = "/tmp/vuoto.anon.pdf";
  EXPECT_EQ(summary(r, false, false),
            "Oscurate: 0 entità\n"
            "Uscita: /tmp/vuoto.anon.pdf (nessuna PII trovata)\n"
            "Nota: i nomi propri non sono stati cercati. Aggiungi --ner per includerli.\n");
  EXPECT_EQ(summary(r, true, true), "Da oscurare: 0 entità\n");
}

TEST(Summary, NotesAfterTheOtherLines) {
  Report r;
  r.pages.push_back(PageReport{1, {}, 50});
  r.pages.push_back(PageReport{2, {}, 0});
  r.unread_pages = {2};
  r.notes = {"la pagina 2 è scansionata e non è stata letta"};
  EXPECT_EQ(summary(r, true, true),
            "Da oscurare: 0 entità\n"
            "Attenzione: la pagina 2 è scansionata e non è stata letta\n");
}

TEST(Summary, CountsInCodeOrderAndLongCodesAreNotCut) {
  Report r;
  r.pages.push_back(PageReport{1,
                               {Finding("IP", 0, 7, U"1.2.3.4"), Finding("IBAN", 9, 12, U"x"),
                                Finding("TIPO_CON_UN_NOME_LUNGO", 13, 14, U"y"),
                                Finding("IBAN", 20, 22, U"z")},
                               30});
  EXPECT_EQ(summary(r, true, true),
            "Da oscurare: 4 entità\n"
            "  IBAN               2\n"
            "  IP                 1\n"
            "  TIPO_CON_UN_NOME_LUNGO 1\n"
            "  p.1 IP                 '1.2.3.4' (pattern)\n"
            "  p.1 IBAN               'x' (pattern)\n"
            "  p.1 TIPO_CON_UN_NOME_LUNGO 'y' (pattern)\n"
            "  p.1 IBAN               'z' (pattern)\n");
}

// ---- report file -------------------------------------------------------------

TEST(ReportFile, IndentedUtf8WithoutFinalLineBreakReplacingTheOldFile) {
  TempDir dir;
  const fs::path path = dir.path() / "report.json";
  write_file(path, std::string(4096, 'x'));  // a longer old file must not leave a tail

  Report r;
  r.input_path = "atto.pdf";
  r.pages.push_back(PageReport{1,
                               {Finding("PERSONA", 3, 16, U"Niccol\u00f2 \"Nic\"", 0.85, "ner")},
                               40});
  r.pages.push_back(PageReport{2, {}, 0});
  detail::write_report(path, r);
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"input\": \"atto.pdf\",\n"
            "  \"output\": null,\n"
            "  \"totale_entita\": 1,\n"
            "  \"per_tipo\": {\n"
            "    \"PERSONA\": 1\n"
            "  },\n"
            "  \"ocr_usato\": false,\n"
            "  \"verifica_superata\": true,\n"
            "  \"residui\": [],\n"
            "  \"pagine\": [\n"
            "    {\n"
            "      \"pagina\": 1,\n"
            "      \"caratteri\": 40,\n"
            "      \"entita\": [\n"
            "        {\n"
            "          \"tipo\": \"PERSONA\",\n"
            "          \"testo\": \"Niccol\u00f2 \\\"Nic\\\"\",\n"
            "          \"start\": 3,\n"
            "          \"end\": 16,\n"
            "          \"score\": 0.85,\n"
            "          \"origine\": \"ner\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"pagina\": 2,\n"
            "      \"caratteri\": 0,\n"
            "      \"entita\": []\n"
            "    }\n"
            "  ],\n"
            "  \"pagine_non_lette\": [],\n"
            "  \"pagine_immagini_non_lette\": [],\n"
            "  \"avvisi\": []\n"
            "}");
}

TEST(ReportFile, UnwritablePathThrowsSystemError) {
  TempDir dir;
  EXPECT_THROW(detail::write_report(dir.path() / "manca" / "report.json", Report{}),
               std::system_error);
  EXPECT_THROW(detail::write_report(dir.path(), Report{}), std::system_error);  // a directory
}

// ---- the anonymise command before the run ------------------------------------

struct CmdResult {
  int status;
  std::string out;
  std::string err;
};

CmdResult run_cmd(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = anonymize_cmd(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(AnonymizeCmd, MissingInputIsNotFoundAndAFolderWithoutPdfsRunsNothing) {
  TempDir dir;
  const std::string missing = (dir.path() / "manca.pdf").string();
  const std::string directory = dir.path().string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {missing}, {missing, "--ner"}, {missing, "--ocr", "--dry-run"}, {directory}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CmdResult r = run_cmd(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, args.front() == directory ? "errore: nessun PDF da elaborare negli ingressi indicati\n"
                                               : "errore: file non trovato: " + args.front() + "\n");
  }
}

TEST(AnonymizeCmd, ReportThatWouldOverwriteInputOrOutputIsRefused) {
  TempDir dir;
  const fs::path input = dir.path() / "atto.pdf";
  write_file(input, "%PDF-1.7 originale");
  fs::create_hard_link(input, dir.path() / "collegato.json");
  const std::string in = input.string();
  const std::string via_dot = (dir.path() / "." / "atto.pdf").string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {in, "--report", in},
           {in, "--report", (dir.path() / "collegato.json").string()},  // hard link to the input
           {in, "--dry-run", "--report", via_dot},
           {in, "--report", (dir.path() / "atto.anon.pdf").string()},  // the default output
           {in, "-o", (dir.path() / "x.pdf").string(), "--report", (dir.path() / "x.pdf").string()},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CmdResult r = run_cmd(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "errore: il file del report deve essere diverso dal PDF di ingresso e da quello di "
              "uscita\n");
  }
  EXPECT_EQ(read_file(input), "%PDF-1.7 originale");
  EXPECT_FALSE(fs::exists(dir.path() / "atto.anon.pdf"));
  EXPECT_FALSE(fs::exists(dir.path() / "x.pdf"));
}

TEST(AnonymizeCmd, OutputThatIsTheInputUnderAnotherNameIsRefused) {
  TempDir dir;
  const fs::path input = dir.path() / "atto.pdf";
  write_file(input, "%PDF-1.7 originale");
  fs::create_hard_link(input, dir.path() / "stesso.pdf");
  fs::create_symlink(input, dir.path() / "collegamento.pdf");
  for (const char* other : {"stesso.pdf", "collegamento.pdf", "atto.pdf"}) {
    const CmdResult r = run_cmd({input.string(), "-o", (dir.path() / other).string()});
    EXPECT_EQ(r.status, 2) << other;
    EXPECT_EQ(r.out, "") << other;
    EXPECT_EQ(r.err, "errore: il file di uscita deve essere diverso da quello di ingresso\n")
        << other;
  }
  EXPECT_EQ(read_file(input), "%PDF-1.7 originale");
}

// Signed documents: an envelope comes out as a plain PDF beside it, a PDF
// loses its signatures; the terminal says so. A damaged envelope ends as a
// damaged PDF does.
TEST(AnonymizeCmd, SignedDocuments) {
  TempDir dir;
  const std::string cf = "RSSMRA80A01H501U";
  const fixtures::TestSigner signer = fixtures::make_signer(dir.path(), "Mario Rossi", cf);
  const std::vector<unsigned char> pdf = fixtures::lines_pdf({{"Codice fiscale " + cf + " del cliente"}});
  const fs::path envelope = dir.path() / "atto.pdf.p7m";
  fixtures::write_bytes(envelope, fixtures::envelope(signer, fixtures::envelope(signer, pdf), "-outform DER -stream"));
  CmdResult r = run_cmd({envelope.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Uscita: " + fs::weakly_canonical(dir.path() / "atto.anon.pdf").string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Attenzione: il file è formato da 2 buste firmate digitalmente, una dentro l'altra "
                               "(.p7m, 2 firme): il PDF anonimizzato è il documento che contengono, senza le buste e "
                               "senza le firme, e chi aveva firmato non è scritto da nessuna parte; il PDF "
                               "anonimizzato non è firmato: se deve esserlo, va firmato di nuovo\n"));
  EXPECT_THAT(fixtures::all_text(dir.path() / "atto.anon.pdf"), ::testing::Not(HasSubstr(cf)));

  const fs::path signed_pdf = dir.path() / "firmato.pdf";
  fixtures::write_bytes(signed_pdf, fixtures::signed_pdf(signer, "Codice fiscale " + cf, "Firmato"));
  r = run_cmd({signed_pdf.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Attenzione: il PDF era firmato digitalmente (1 firma): le firme, con i certificati di "
                               "chi aveva firmato e i dati per verificarle, sono state rimosse; il PDF anonimizzato "
                               "non è firmato e, se deve esserlo, va firmato di nuovo\n"));

  const fs::path damaged = dir.path() / "rotto.pdf.p7m";
  write_file(damaged, "\x30\x82\x10\x00 non una busta");
  r = run_cmd({damaged.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "errore: impossibile elaborare il PDF '" + damaged.string() +
                       "': la busta firmata (.p7m) è danneggiata o non è una busta CAdES/PKCS#7 leggibile\n");
  EXPECT_FALSE(fs::exists(dir.path() / "rotto.anon.pdf"));
}

TEST(AnonymizeCmd, NerMissingEndsWithStatus5BeforeTheRun) {
  TempDir dir;
  const fs::path input = dir.path() / "atto.pdf";
  write_file(input, "%PDF-1.7 non importa");
  ScopedEnv models("VELATRO_MODELS", dir.path().string());  // holds no model
  const CmdResult r = run_cmd({input.string(), "--ner"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("errore: il modello NER 'it_velatro_news_md' non è disponibile.\n  "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
  EXPECT_FALSE(fs::exists(dir.path() / "atto.anon.pdf"));
}

const std::string NER_NOTE =
    "Nota: i nomi propri non sono stati cercati. Aggiungi --ner per includerli.\n";

// ---- the anonymise command around the library calls --------------------------

// Stand-ins for the library: record what they were given, then return
// `report` or throw what `fail` throws.
struct FakeLibrary {
  std::function<void()> fail;
  Report report;
  std::vector<std::string> calls;  // "analyze <input>" or "anonymize <input> -> <output>"
  std::optional<Config> config;

  detail::Library library() {
    return {[this](const fs::path& input, const Config& c) {
              calls.push_back("analyze " + input.string());
              config = c;
              if (fail) fail();
              return report;
            },
            [this](const fs::path& input, const fs::path& output, const Config& c) {
              calls.push_back("anonymize " + input.string() + " -> " + output.string());
              config = c;
              if (fail) fail();
              return report;
            },
            {},
            {}};
  }
};

class AroundTheRun : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = (dir_.path() / "atto.pdf").string();
    write_file(input_, "%PDF-1.7 fittizio");
  }
  CmdResult run(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = detail::anonymize_cmd(args, out, err, fake_.library());
    return {status, out.str(), err.str()};
  }

  TempDir dir_;
  std::string input_;
  FakeLibrary fake_;
};

TEST_F(AroundTheRun, DryRunAnalysesAndRunAnonymisesIntoTheDefaultOutput) {
  fake_.report.pages.push_back(PageReport{1, {}, 10});
  fake_.report.output_path = "/assoluto/atto.anon.pdf";
  EXPECT_EQ(run({input_, "--dry-run", "-o", "x.pdf"}).status, 0);
  EXPECT_EQ(run({input_}).status, 0);
  EXPECT_EQ(run({input_, "-o", "altro.pdf"}).status, 0);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{
                             "analyze " + input_,
                             "anonymize " + input_ + " -> " + (dir_.path() / "atto.anon.pdf").string(),
                             "anonymize " + input_ + " -> altro.pdf"}));
}

TEST_F(AroundTheRun, OptionsReachTheRunAsItsConfig) {
  EXPECT_EQ(run({input_, "--dry-run", "--mode", "pseudo", "--entities", "iban, email",
                 "--min-score", "0.4", "--ocr", "--ocr-lang", "deu", "--ner-luoghi", "--indirizzi"})
                .status,
            0);
  ASSERT_TRUE(fake_.config);
  EXPECT_EQ(fake_.config->mode, "pseudo");
  EXPECT_EQ(fake_.config->entities, (std::set<std::string>{"EMAIL", "IBAN"}));
  EXPECT_EQ(fake_.config->min_score, 0.4);
  EXPECT_TRUE(fake_.config->use_ocr);
  EXPECT_EQ(fake_.config->ocr_lang, "deu");
  EXPECT_FALSE(fake_.config->use_ner);
  EXPECT_TRUE(fake_.config->ner_include_places);
  EXPECT_TRUE(fake_.config->use_addresses);
  EXPECT_TRUE(fake_.config->progress);  // set, and silent when not on a terminal
}

TEST_F(AroundTheRun, FailuresOfTheRunBecomeStatusesAndItalianMessages) {
  const std::string report = (dir_.path() / "report.json").string();
  const struct {
    const char* name;
    std::function<void()> fail;
    int status;
    std::string err;
  } cases[] = {
      {"no text", [] { throw NoExtractableText(); }, 3,
       "errore: nessun testo estraibile: il PDF sembra una scansione. Attiva l'OCR (opzione "
       "'PDF scansionato' / --ocr) per elaborarlo.\n"},
      {"leaks", [] { throw VerificationFailed({"EMAIL: a@b.it", "IBAN: IT60 X054"}); }, 4,
       "errore: verifica fallita: 2 entità ancora presenti nel PDF di uscita\n"
       "  residuo: EMAIL: a@b.it\n"
       "  residuo: IBAN: IT60 X054\n"},
      {"text lost", [] { throw TextLost({"pagina 1: «L'anno duemilaventiquattro»"}); }, 4,
       "errore: verifica fallita: la rimozione ha tolto o spostato del testo che nessuna entità rilevata copre\n"
       "  testo perso: pagina 1: «L'anno duemilaventiquattro»\n"},
      {"ocr", [] { throw OcrUnavailable("Tesseract non è installato sul sistema.\n  Linux: x"); },
       5, "errore: Tesseract non è installato sul sistema.\n  Linux: x\n"},
      {"ner", [] { throw NerUnavailable("modello 'm' non trovato."); }, 5,
       "errore: modello 'm' non trovato.\n"},
      {"same file",
       [] { throw std::invalid_argument("il file di uscita deve essere diverso da quello di ingresso"); },
       2, "errore: il file di uscita deve essere diverso da quello di ingresso\n"},
      {"mupdf", [] { throw PdfError(PdfError::FromMupdf{}, "cannot find startxref", FZ_ERROR_GENERIC); }, 1,
       "errore: impossibile elaborare il PDF '" + input_ +
           "': il file è danneggiato o non è un PDF valido (dettaglio tecnico: cannot find startxref)\n"},
      {"mupdf out of memory", [] { throw PdfError(PdfError::FromMupdf{}, "malloc (1024 bytes) failed", FZ_ERROR_MEMORY); },
       1, "errore: memoria insufficiente per elaborare il PDF\n"},
      {"document refused", [] { throw PdfError("il PDF è protetto da password: rimuovi la protezione e riprova", 2); },
       1, "errore: impossibile elaborare il PDF '" + input_ + "': il PDF è protetto da password: rimuovi la protezione e riprova\n"},
      {"file system",
       [] {
         throw fs::filesystem_error("create_directories", fs::path("/sola/lettura"),
                                    std::make_error_code(std::errc::permission_denied));
       },
       1, "errore: operazione sul file system non riuscita per '/sola/lettura': permesso negato\n"},
      {"disk full",
       [] {
         throw fs::filesystem_error("scrittura", fs::path("/pieno/atto.pdf"),
                                    std::make_error_code(std::errc::no_space_on_device));
       },
       1, "errore: operazione sul file system non riuscita per '/pieno/atto.pdf': spazio esaurito sul disco\n"},
      {"memory", [] { throw std::bad_alloc(); }, 1,
       "errore: memoria insufficiente per elaborare il PDF\n"},
      {"other", [] { throw std::runtime_error("tesseract terminato con stato 1"); }, 1,
       "errore: operazione non riuscita: tesseract terminato con stato 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.fail = c.fail;
    for (const bool dry_run : {false, true}) {
      std::vector<std::string> args = {input_, "--report", report};
      if (dry_run) args.push_back("--dry-run");
      const CmdResult r = run(args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");  // no summary
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(fs::exists(report));
    }
  }
}

TEST_F(AroundTheRun, ReportIsWrittenAfterTheSummary) {
  fake_.report.input_path = input_;
  fake_.report.output_path = "/assoluto/atto.anon.pdf";
  fake_.report.pages.push_back(PageReport{1, {Finding("EMAIL", 0, 6, U"a@b.it")}, 10});
  const std::string report = (dir_.path() / "r.json").string();
  const CmdResult r = run({input_, "--report", report});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Oscurate: 1 entità\n"
            "  EMAIL              1\n"
            "Verifica: nessuna entità rilevata è più estraibile dal PDF di uscita.\n"
            "Uscita: /assoluto/atto.anon.pdf\n" +
                NER_NOTE + "report: " + report + "\n");
  EXPECT_EQ(read_file(report), report_json_indented(fake_.report.to_dict()));
}

// ---- the program -------------------------------------------------------------

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program with `args`, in `cwd`, with `env` added to this
// process's environment; standard input is the null device.
ProgramResult run_velatro(const std::vector<std::string>& args, const fs::path& cwd,
                          const std::vector<std::string>& env = {},
                          const char* stderr_device = nullptr, const char* stdin_file = "/dev/null") {
  const std::string program = std::string(VELATRO_BINARY_DIR) + "/velatro";
  const fs::path out_path = cwd / ".stdout";
  const fs::path err_path = cwd / ".stderr";

  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage(env);
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);  // first wins
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (stderr_device != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_device, O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return result;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = read_file(out_path);
  if (stderr_device == nullptr) result.err = read_file(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return result;
}

void write_pdf(const fs::path& path, const std::vector<std::string>& pages) {
  textpdf::Document doc;
  for (const std::string& text : pages) {
    textpdf::Paragraph p;
    p.text = text;
    p.new_page = true;
    doc.paragraphs.push_back(p);
  }
  textpdf::save_pdf(doc, path.string());
}

// A directory with three documents: one with data on two pages, one without
// any data and one without any text.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    write_pdf(dir_.path() / "atto.pdf",
              {"Codice fiscale BRTLNZ68H14L219T, posta mario.rossi@example.com.",
               "Pagamento su IBAN IT83U0306930110100000061293 presso la banca."});
    write_pdf(dir_.path() / "vuoto.pdf", {"Nessun dato personale in questa pagina."});
    textpdf::Document blank;
    blank.empty_pages = 2;
    textpdf::save_pdf(blank, (dir_.path() / "scansione.pdf").string());
  }

  ProgramResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run_velatro(args, dir_.path(), env);
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  std::string abs(const std::string& name) const {
    return fs::weakly_canonical(dir_.path() / name).string();
  }

  TempDir dir_;
};

TEST_F(Program, StatusesAndMessagesWithoutARun) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err;  // exact, or prefix when it ends with '*'
  } cases[] = {
      {{"--version"}, 0, "Velatro 0.2.2 \u2014 Anonimizzazione PDF in locale \u00b7 Powered by ", ""},
      {{"--help"}, 0, "Anonimizza un PDF testuale in locale", ""},
      {{}, 2, "", "Uso: velatro [OPZIONI] input...\nerrore: *"},
      {{"atto.pdf", "--mode", "nero"}, 2, "", "Uso: velatro [OPZIONI] input...\nerrore: *"},
      {{"manca.pdf"}, 2, "", "errore: file non trovato: manca.pdf\n"},
      {{"manca.pdf", "--ner"}, 2, "", "errore: file non trovato: manca.pdf\n"},
      {{"./serve"}, 2, "", "errore: file non trovato: ./serve\n"},
#ifdef VELATRO_HAVE_WEB
      // The serve command's own parser; a valid command line would start a server.
      {{"serve", "--port", "0"}, 2, "", "Uso: velatro serve [OPZIONI]\nerrore: *"},
      // The launcher's own parser, reached through "gui"; it would start one too.
      {{"gui", "--help"}, 0, "Avvia Velatro come applicazione desktop.\nUso: velatro-gui", ""},
#else
      {{"serve"}, 5, "", "errore: l'interfaccia web richiede le dipendenze extra.\n  *"},
      {{"gui"}, 5, "", "errore: l'interfaccia web richiede le dipendenze extra.\n  *"},
#endif
      {{"atto.pdf", "--report", "atto.pdf"}, 2, "",
       "errore: il file del report deve essere diverso dal PDF di ingresso e da quello di "
       "uscita\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, StartsWith(c.out_prefix));
    }
    if (!c.err.empty() && c.err.back() == '*') {
      EXPECT_THAT(r.err, StartsWith(c.err.substr(0, c.err.size() - 1)));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_FALSE(fs::exists(path("atto.anon.pdf")));
}

TEST_F(Program, DryRunListsFindingsAndWritesNoPdf) {
  const ProgramResult r = run({"atto.pdf", "--dry-run", "-o", "uscita.pdf"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("Da oscurare: 3 entità\n"
                                "  CODICE_FISCALE     1\n"
                                "  EMAIL              1\n"
                                "  IBAN               1\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  p.1 CODICE_FISCALE     'BRTLNZ68H14L219T' ("));
  EXPECT_THAT(r.out, HasSubstr("\n  p.1 EMAIL              'mario.rossi@example.com' ("));
  EXPECT_THAT(r.out, HasSubstr("\n  p.2 IBAN               'IT83U0306930110100000061293' ("));
  EXPECT_THAT(r.out, ::testing::EndsWith(")\n" + NER_NOTE));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Uscita")));
  EXPECT_FALSE(fs::exists(path("uscita.pdf")));
  EXPECT_FALSE(fs::exists(path("atto.anon.pdf")));
}

TEST_F(Program, EntitiesSelectTypesAndNerPlacesAloneChangesNothing) {
  const ProgramResult r =
      run({"atto.pdf", "--dry-run", "--entities", " email , iban ", "--ner-luoghi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Da oscurare: 2 entità\n"
                                "  EMAIL              1\n"
                                "  IBAN               1\n"
                                "  p.1 EMAIL "));
  EXPECT_THAT(r.out, ::testing::EndsWith(NER_NOTE));

  const ProgramResult none = run({"atto.pdf", "--dry-run", "--entities", "SCONOSCIUTO,"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "Da oscurare: 0 entità\n" + NER_NOTE);
}

TEST_F(Program, AnonymisationWritesTheOutputAndTheReport) {
  const ProgramResult r = run({"atto.pdf", "--report", "report.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Oscurate: 3 entità\n"
            "  CODICE_FISCALE     1\n"
            "  EMAIL              1\n"
            "  IBAN               1\n"
            "Verifica: nessuna entità rilevata è più estraibile dal PDF di uscita.\n"
            "Uscita: " + abs("atto.anon.pdf") + "\n" + NER_NOTE + "report: report.json\n");
  EXPECT_TRUE(fs::is_regular_file(path("atto.anon.pdf")));

  const std::string text = read_file(path("report.json"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("{\n  \"input\": ", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  const auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(json["input"], abs("atto.pdf"));
  EXPECT_EQ(json["output"], abs("atto.anon.pdf"));
  EXPECT_EQ(json["totale_entita"], 3);
  EXPECT_EQ(json["pagine"].size(), 2u);
  EXPECT_EQ(json["verifica_superata"], true);
}

TEST_F(Program, DryRunReportHasNoOutput) {
  const ProgramResult r = run({"atto.pdf", "--dry-run", "--report", "analisi.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith(NER_NOTE + "report: analisi.json\n"));
  const auto json = nlohmann::ordered_json::parse(read_file(path("analisi.json")));
  EXPECT_EQ(json["input"], "atto.pdf");
  EXPECT_TRUE(json["output"].is_null());
}

TEST_F(Program, AnonymisationWithoutFindings) {
  const ProgramResult r = run({"vuoto.pdf", "-o", "nuova/cartella/vuoto.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Oscurate: 0 entità\nUscita: " + abs("nuova/cartella/vuoto.pdf") +
                       " (nessuna PII trovata)\n" + NER_NOTE);
  EXPECT_TRUE(fs::is_regular_file(path("nuova/cartella/vuoto.pdf")));
}

TEST_F(Program, FailuresOfTheRun) {
  write_file(path("rotto.pdf"), "%PDF-1.7\nquesto non è un PDF\n");
  write_file(path("file.txt"), "un file, non una cartella");
  const fs::path empty_models = path("nessun-modello");
  fs::create_directory(empty_models);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or prefix when it ends with '*'
    int lines;        // lines on standard error; 0: as many as the library's message has
  } cases[] = {
      {{"scansione.pdf"}, 3,
       "errore: nessun testo estraibile: il PDF sembra una scansione. Attiva l'OCR (opzione "
       "'PDF scansionato' / --ocr) per elaborarlo.\n", 1},
      {{"scansione.pdf", "--dry-run"}, 3, "errore: nessun testo estraibile: *", 1},
      {{"atto.pdf", "-o", "./atto.pdf"}, 2,
       "errore: il file di uscita deve essere diverso da quello di ingresso\n", 1},
      {{"rotto.pdf"}, 1,
       "errore: impossibile elaborare il PDF 'rotto.pdf': il file è danneggiato o non è un PDF valido "
       "(dettaglio tecnico: *", 1},
      {{"rotto.pdf", "--dry-run"}, 1, "errore: impossibile elaborare il PDF 'rotto.pdf': *", 1},
      {{"atto.pdf", "-o", "file.txt/sotto/atto.pdf"}, 1,
       "errore: operazione sul file system non riuscita per *", 1},
      {{"atto.pdf", "--ocr", "--ocr-lang", "zzz_nessuna"}, 5, "errore: *", 0},
      {{"atto.pdf", "--ner"}, 5,
       "errore: il modello NER 'it_velatro_news_md' non è disponibile.\n  *", 2},
      {{"atto.pdf", "--ner", "--ner-model", "altro_md"}, 5,
       "errore: il modello NER 'altro_md' non è disponibile.\n  *", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramResult r = run(c.args, {"VELATRO_MODELS=" + empty_models.string()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err.back() == '*') {
      EXPECT_THAT(r.err, StartsWith(c.err.substr(0, c.err.size() - 1)));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.lines > 0) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.lines);
    }
  }
  EXPECT_FALSE(fs::exists(path("atto.anon.pdf")));
  EXPECT_FALSE(fs::exists(path("rotto.anon.pdf")));
  EXPECT_FALSE(fs::exists(path("scansione.anon.pdf")));
  EXPECT_EQ(read_file(path("file.txt")), "un file, non una cartella");
}

TEST_F(Program, ReportThatCannotBeWrittenFailsAfterTheSummary) {
  const ProgramResult r = run({"atto.pdf", "--report", "manca/report.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("Oscurate: 3 entità\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("report:")));
  EXPECT_THAT(r.err, StartsWith("errore: impossibile scrivere il report 'manca/report.json': "));
  EXPECT_TRUE(fs::is_regular_file(path("atto.anon.pdf")));  // verified before the report
}

TEST_F(Program, ProgressOnATerminalIsShownAndCleared) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  // Keep the terminal open on our side too, so that it stays readable after
  // the program ends.
  const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  const ProgramResult r = run_velatro({"atto.pdf"}, dir_.path(), {}, terminal.c_str());
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Oscurate: 3 entità\n"));

  std::string shown;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
  ::close(slave);
  ::close(master);
  EXPECT_THAT(shown, HasSubstr("analisi: pagina 1 di 2"));
  EXPECT_THAT(shown, HasSubstr("analisi: pagina 2 di 2"));
  EXPECT_THAT(shown, HasSubstr("oscuramento: pagina 2 di 2"));
  EXPECT_THAT(shown, ::testing::EndsWith("\r\x1b[K"));  // cleared at the end
  EXPECT_EQ(shown.find('\n'), std::string::npos);      // never more than one line
}

// The text of a PDF as poppler reads it, page by page (pages split at form
// feeds).
std::vector<std::string> pdftotext_pages(const fs::path& pdf) {
  std::string text;
  if (FILE* pipe = ::popen(("pdftotext -layout '" + pdf.string() + "' - 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
  }
  std::vector<std::string> pages;
  std::size_t begin = 0;
  for (std::size_t feed; (feed = text.find('\f', begin)) != std::string::npos; begin = feed + 1)
    pages.push_back(text.substr(begin, feed - begin));
  return pages;
}

TEST_F(Program, TermsKeepPagesAndAreasFromTheCommandLine) {
  write_pdf(path("studio.pdf"),
            {"Il notaio Anna Verdi, posta anna.verdi@notariato.it, riceve Luca Bianchi.",
             "Codice fiscale BRTLNZ68H14L219T del venditore, Luca Bianchi.",
             "Allegato con firme.", "Ultima pagina."});
  write_file(path("termini.txt"), "# parti\nLuca Bianchi\n");
  write_file(path("tenere.txt"), "anna.verdi@notariato.it\n");
  write_file(path("aree.txt"), "3 0 0 2000 2000\n");
  const ProgramResult r = run({"studio.pdf", "-o", "fuori.pdf", "--terms", "termini.txt", "--keep", "tenere.txt",
                               "--pages", "4", "--areas", "aree.txt", "--report", "r.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> pages = pdftotext_pages(path("fuori.pdf"));
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_THAT(pages[0], HasSubstr("anna.verdi@notariato.it"));  // kept
  EXPECT_THAT(pages[0], HasSubstr("Il notaio Anna Verdi"));
  EXPECT_THAT(pages[0] + pages[1], Not(HasSubstr("Bianchi")));  // a term
  EXPECT_THAT(pages[1], Not(HasSubstr("BRTLNZ68H14L219T")));
  EXPECT_THAT(pages[1], HasSubstr("del venditore"));
  EXPECT_THAT(pages[2], Not(HasSubstr("Allegato")));  // the area
  EXPECT_THAT(pages[3], Not(HasSubstr("Ultima")));    // the whole page
  const auto json = nlohmann::ordered_json::parse(read_file(path("r.json")));
  EXPECT_EQ(json["totale_entita"], 3);  // two terms and the tax code; the e-mail kept

  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"studio.pdf", "--pages", "5"}, "errore: --pages: la pagina 5 non esiste, il documento ha 4 pagine\n"},
      {{"studio.pdf", "--pages", "2-1"}, "errore: elenco di pagine non valido '2-1': l'intervallo 2-1 va all'indietro\n"},
      {{"studio.pdf", "--terms", "assente.txt"},
       "errore: impossibile leggere il file di --terms 'assente.txt': file o cartella inesistente\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramResult refusal = run(c.args);
    EXPECT_EQ(refusal.status, 2);
    EXPECT_EQ(refusal.err, c.err);
    EXPECT_FALSE(fs::exists(path("studio.anon.pdf")));
  }
}

TEST_F(Program, StandardInputAndOutputMakeAPipe) {
  const fs::path produced = path("dallo-stdout.pdf");
  {
    const ProgramResult r = run_velatro({"-", "-o", "-"}, dir_.path(), {}, nullptr, path("atto.pdf").c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("%PDF-"));
    EXPECT_THAT(r.err, StartsWith("Oscurate: 3 entità\n"));  // the summary moves to standard error
    EXPECT_THAT(r.err, HasSubstr("\nUscita: -\n"));
    write_file(produced, r.out);
  }
  const std::vector<std::string> pages = pdftotext_pages(produced);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_THAT(pages[0], HasSubstr("Codice fiscale"));
  EXPECT_THAT(pages[0], Not(HasSubstr("BRTLNZ68H14L219T")));
  EXPECT_THAT(pages[1], Not(HasSubstr("IT83U0306930110100000061293")));

  // From standard input into a file, and from a file to standard output.
  const ProgramResult to_file = run_velatro({"-", "-o", "da-stdin.pdf"}, dir_.path(), {}, nullptr, path("atto.pdf").c_str());
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_THAT(to_file.out, HasSubstr("Uscita: " + abs("da-stdin.pdf") + "\n"));
  EXPECT_THAT(pdftotext_pages(path("da-stdin.pdf")).at(0), Not(HasSubstr("BRTLNZ68H14L219T")));
  const ProgramResult from_file = run({"atto.pdf", "-o", "-"});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_THAT(from_file.out, StartsWith("%PDF-"));

  const ProgramResult no_output = run({"-"});
  EXPECT_EQ(no_output.status, 2);
  EXPECT_EQ(no_output.err, "errore: con il PDF dallo standard input indica l'uscita con -o (- per lo standard output)\n");
  const ProgramResult not_a_pdf = run({"-", "-o", "-"});  // standard input is the null device
  EXPECT_EQ(not_a_pdf.status, 1);
  EXPECT_EQ(not_a_pdf.out, "");
  EXPECT_THAT(not_a_pdf.err, StartsWith("errore: impossibile elaborare il PDF '-': "));
}

TEST_F(Program, QuietSaysOnlyErrorsAndJsonSaysOneObject) {
  const ProgramResult quiet = run({"atto.pdf", "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(fs::exists(path("atto.anon.pdf")));
  const ProgramResult quiet_failure = run({"manca.pdf", "--quiet"});
  EXPECT_EQ(quiet_failure.status, 2);
  EXPECT_EQ(quiet_failure.err, "errore: file non trovato: manca.pdf\n");

  const ProgramResult json = run({"atto.pdf", "--json", "-o", "j.pdf", "--report", "r.json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  const auto summary = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(summary["esito"], "ok");
  EXPECT_EQ(summary["stato"], 0);
  EXPECT_EQ(summary["output"], abs("j.pdf"));
  EXPECT_EQ(summary["entita"], 3);
  EXPECT_EQ(summary["per_tipo"], nlohmann::ordered_json::parse(R"({"CODICE_FISCALE":1,"EMAIL":1,"IBAN":1})"));
  EXPECT_EQ(summary["verificato"], true);
  EXPECT_EQ(summary["report"], "r.json");

  const ProgramResult failed = run({"scansione.pdf", "--json"});
  EXPECT_EQ(failed.status, 3);
  const auto outcome = nlohmann::ordered_json::parse(failed.out);
  EXPECT_EQ(outcome["esito"], "errore");
  EXPECT_EQ(outcome["stato"], 3);
  EXPECT_THAT(outcome["messaggio"].get<std::string>(), StartsWith("nessun testo estraibile"));
  EXPECT_THAT(failed.err, StartsWith("errore: nessun testo estraibile"));
}

// ---- batches -----------------------------------------------------------------

std::vector<nlohmann::ordered_json> report_lines(const fs::path& path) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::ordered_json::parse(line));
  return lines;
}

// A folder of documents, and a stand-in for the program that each child runs:
// the real one, except for documents named to hang, to crash or to stop the
// whole batch as Ctrl+C would.
class Batch : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    fs::create_directories(path("atti/sub"));
    write_pdf(path("atti/a.pdf"), {"Parte venditrice codice fiscale BRTLNZ68H14L219T.",
                                   "Posta mario.rossi@example.com."});
    write_pdf(path("atti/sub/b.pdf"), {"Parte acquirente codice fiscale BRTLNZ68H14L219T, IBAN "
                                       "IT83U0306930110100000061293."});
    write_file(path("child.sh"), "#!/bin/sh\n"
                                 "case \"$1\" in\n"
                                 "  *hang*) sleep 60 ;;\n"
                                 "  *crash*) kill -SEGV $$ ;;\n"
                                 "  *stop*) kill -INT $PPID; sleep 60 ;;\n"
                                 "esac\n"
                                 "exec '" + std::string(VELATRO_BINARY_DIR) + "/velatro' \"$@\"\n");
    fs::permissions(path("child.sh"), fs::perms::owner_all);
  }
  ProgramResult run_batch(const std::vector<std::string>& args) {
    return run(args, {"VELATRO_BATCH_CHILD=" + path("child.sh").string()});
  }
};

TEST_F(Batch, EveryFailureIsItsDocumentsAndTheBatchFinishes) {
  fs::copy_file(path("atto.pdf"), path("atti/buono.pdf"));
  write_file(path("atti/danneggiato.pdf"), "%PDF-1.7\n%\xE2\xE3\xCF\xD3\ntroncato a met\xC3\xA0 1 0 ob");
  write_file(path("atti/testo.pdf"), "un file di testo, non un PDF\n");
  ASSERT_EQ(std::system(("qpdf --encrypt utente proprietario 256 -- '" + path("atto.pdf").string() + "' '" +
                         path("atti/cifrato.pdf").string() + "'")
                            .c_str()),
            0);
  fs::copy_file(path("scansione.pdf"), path("atti/scansione.pdf"));
  fs::copy_file(path("atto.pdf"), path("atti/hang.pdf"));
  fs::copy_file(path("atto.pdf"), path("atti/crash.pdf"));
  fs::copy_file(path("atto.pdf"), path("atti/.nascosto.pdf"));         // hidden
  fs::copy_file(path("atto.pdf"), path("atti/vecchio.anon.pdf"));      // an earlier output
  write_file(path("atti/note.txt"), "non un PDF per nome");

  const ProgramResult r = run_batch({"atti", "--jobs", "3", "--timeout", "3", "--report", "lotto.jsonl"});
  EXPECT_EQ(r.status, 1) << r.err;
  const struct {
    std::string input;
    std::string esito;
    int stato;
    std::string message;  // prefix
  } expected[] = {
      {"atti/a.pdf", "ok", 0, ""},
      {"atti/buono.pdf", "ok", 0, ""},
      {"atti/cifrato.pdf", "errore", 1, "impossibile elaborare il PDF 'atti/cifrato.pdf'"},
      {"atti/crash.pdf", "errore", 1, "l'elaborazione si è interrotta per un errore grave (segnale 11"},
      {"atti/danneggiato.pdf", "errore", 1, "impossibile elaborare il PDF 'atti/danneggiato.pdf'"},
      {"atti/hang.pdf", "errore", 1, "tempo scaduto: il documento non è stato completato in 3 secondi"},
      {"atti/scansione.pdf", "errore", 3, "nessun testo estraibile"},
      {"atti/sub/b.pdf", "ok", 0, ""},
      {"atti/testo.pdf", "errore", 1, "impossibile elaborare il PDF 'atti/testo.pdf'"},
  };
  const std::vector<nlohmann::ordered_json> lines = report_lines(path("lotto.jsonl"));
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.input);
    EXPECT_EQ(line["input"], e.input);
    EXPECT_EQ(line["esito"], e.esito);
    EXPECT_EQ(line["stato"], e.stato);
    EXPECT_THAT(line["messaggio"].get<std::string>(), StartsWith(e.message));
    EXPECT_EQ(line["sha256"].get<std::string>().size(), 64u);
    const fs::path output = path(line["output"].get<std::string>());
    EXPECT_EQ(output.filename().string().find(".anon.pdf") != std::string::npos, true);
    if (e.esito == "ok") {
      EXPECT_EQ(line["verifica_superata"], true);
      const std::vector<std::string> pages = pdftotext_pages(output);
      ASSERT_FALSE(pages.empty());
      for (const std::string& page : pages) EXPECT_THAT(page, Not(HasSubstr("BRTLNZ68H14L219T")));
    } else {
      EXPECT_FALSE(fs::exists(output));  // nothing partial left
    }
  }
  EXPECT_THAT(r.out, StartsWith("Documenti: 9, anonimizzati e verificati 3\n"));
  EXPECT_THAT(r.out, HasSubstr("  non riusciti, tempo scaduto: 1\n"));
  EXPECT_THAT(r.out, HasSubstr("  non riusciti, elaborazione interrotta: 1\n"));
  EXPECT_THAT(r.out, HasSubstr("  non riusciti, senza testo (scansioni senza --ocr): 1\n"));
  EXPECT_THAT(r.out, HasSubstr("  CODICE_FISCALE     3\n"));
  for (const auto& entry : fs::recursive_directory_iterator(path("atti")))
    EXPECT_EQ(entry.path().filename().string().find(".velatro-"), std::string::npos) << entry.path();
}

TEST_F(Batch, OutputsUnderAFolderAndUsageErrorsBeforeAnythingRuns) {
  const ProgramResult r = run_batch({"atti", "atto.pdf", "--output-dir", "uscite", "--mode", "label"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* output : {"uscite/a.pdf", "uscite/sub/b.pdf", "uscite/atto.pdf"}) {
    SCOPED_TRACE(output);
    const std::vector<std::string> pages = pdftotext_pages(path(output));
    ASSERT_FALSE(pages.empty());
    EXPECT_THAT(pages[0], HasSubstr("[CODICE FISCALE]"));
  }
  EXPECT_FALSE(fs::exists(path("atti/a.anon.pdf")));

  fs::create_directories(path("altri"));
  fs::copy_file(path("atti/a.pdf"), path("altri/a.pdf"));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"atti", "altri", "--output-dir", "uscite2"},
       "errore: 'atti/a.pdf' e 'altri/a.pdf' scriverebbero lo stesso file di uscita: " + abs("uscite2/a.pdf") + "\n"},
      {{"atti", "--output-dir", "atti"}, "errore: il file di uscita di 'atti/a.pdf' sarebbe un file di ingresso: " +
                                             abs("atti/a.pdf") + "\n"},
      {{"atti", "altri", "-o", "x.pdf"},
       "errore: con più documenti -o non si usa: indica la cartella delle uscite con --output-dir\n"},
      {{"atti", "--json"}, "errore: --json vale per un solo documento: con più documenti usa --report FILE (JSON Lines)\n"},
      {{"atti", "manca.pdf"}, "errore: file o cartella non trovati: manca.pdf\n"},
      {{"atti", "--shared-pseudonyms"}, "errore: --shared-pseudonyms vale con --mode pseudo\n"},
      {{"atto.pdf", "--resume", "r.jsonl"},
       "errore: --resume vale per un lotto di più documenti (più ingressi, una cartella o --output-dir)\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramResult refusal = run_batch(c.args);
    EXPECT_EQ(refusal.status, 2);
    EXPECT_EQ(refusal.err, c.err);
    EXPECT_EQ(refusal.out, "");
    EXPECT_FALSE(fs::exists(path("uscite2")));
  }
}

// A signed envelope in a folder is a document of the batch, and its output
// is the plain PDF it holds: beside it without ".p7m", under the output
// folder by the name of that PDF.
TEST_F(Batch, SignedEnvelopesComeOutAsPlainPdfs) {
  const fixtures::TestSigner signer = fixtures::make_signer(path("chiavi"), "Mario Rossi", "RSSMRA80A01H501U");
  const std::vector<unsigned char> pdf = fixtures::read_bytes(path("atti/a.pdf"));
  fixtures::write_bytes(path("atti/firmato.pdf.p7m"), fixtures::envelope(signer, fixtures::envelope(signer, pdf)));
  for (const bool under_folder : {false, true}) {
    SCOPED_TRACE(under_folder ? "under a folder" : "beside");
    std::vector<std::string> args{"atti", "--report", "lotto.jsonl"};
    if (under_folder) args.insert(args.end(), {"--output-dir", "uscite"});
    const ProgramResult r = run_batch(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path output = path(under_folder ? "uscite/firmato.pdf" : "atti/firmato.anon.pdf");
    const std::vector<std::string> pages = pdftotext_pages(output);
    ASSERT_FALSE(pages.empty());
    EXPECT_THAT(pages[0], Not(HasSubstr("BRTLNZ68H14L219T")));
    EXPECT_EQ(read_file(output).substr(0, 5), "%PDF-");
  }
}

TEST_F(Batch, TheChosenNamesModelReachesEveryDocumentOrStopsTheBatch) {
  write_file(path("rec.sh"), "#!/bin/sh\necho \"$@\" >> '" + path("args.log").string() + "'\n"
                             "exec '" + std::string(VELATRO_BINARY_DIR) + "/velatro' \"$@\"\n");
  fs::permissions(path("rec.sh"), fs::perms::owner_all);
  const ProgramResult r =
      run({"atti", "--dry-run", "--ner-model", "it_velatro_open_md"}, {"VELATRO_BATCH_CHILD=" + path("rec.sh").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream log(read_file(path("args.log")));
  int children = 0;
  for (std::string line; std::getline(log, line); ++children) EXPECT_THAT(line, HasSubstr("--ner-model it_velatro_open_md"));
  EXPECT_EQ(children, 2);

  const ProgramResult missing = run_batch({"atti", "--dry-run", "--ner", "--ner-model", "manca_md"});
  EXPECT_EQ(missing.status, 5);
  EXPECT_THAT(missing.err, StartsWith("errore: il modello NER 'manca_md' non è disponibile.\n"));
}

TEST_F(Batch, AStoppedBatchIsFinishedByResuming) {
  fs::copy_file(path("atto.pdf"), path("atti/c.pdf"));
  fs::copy_file(path("atto.pdf"), path("atti/stop.pdf"));  // Ctrl+C arrives while it runs
  fs::copy_file(path("atto.pdf"), path("atti/z.pdf"));
  const ProgramResult stopped = run_batch({"atti", "--jobs", "1", "--report", "lotto.jsonl"});
  EXPECT_EQ(stopped.status, 130);
  EXPECT_THAT(stopped.err, HasSubstr("errore: lotto interrotto: conclusi 2 documenti su 5"));
  EXPECT_FALSE(fs::exists(path("atti/stop.anon.pdf")));
  EXPECT_FALSE(fs::exists(path("atti/z.anon.pdf")));
  const auto first = report_lines(path("lotto.jsonl"));
  ASSERT_EQ(first.size(), 3u);  // the lines up to the one stopped
  EXPECT_EQ(first[2]["input"], "atti/stop.pdf");
  EXPECT_EQ(first[2]["stato"], 130);

  const auto written = fs::last_write_time(path("atti/a.anon.pdf"));
  write_pdf(path("atti/c.pdf"), {"Cambiato: telefono 347 123 4567."});  // changed since: runs again
  fs::remove(path("atti/stop.pdf"));
  fs::copy_file(path("atto.pdf"), path("atti/stop.pdf"));
  const ProgramResult resumed = run({"atti", "--resume", "lotto.jsonl", "--report", "lotto.jsonl"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_THAT(resumed.out, StartsWith("Documenti: 5, anonimizzati e verificati 5 (1 già fatti in precedenza)\n"));
  const auto second = report_lines(path("lotto.jsonl"));
  ASSERT_EQ(second.size(), 5u);
  std::vector<std::string> inputs;
  for (const auto& line : second) {
    inputs.push_back(line["input"]);
    EXPECT_EQ(line["esito"], "ok") << line["input"];
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"atti/a.pdf", "atti/c.pdf", "atti/stop.pdf", "atti/sub/b.pdf",
                                              "atti/z.pdf"}));
  EXPECT_EQ(second[0].value("ripreso", false), true);
  EXPECT_EQ(second[1].value("ripreso", false), false);
  EXPECT_EQ(fs::last_write_time(path("atti/a.anon.pdf")), written);
}

TEST_F(Batch, SharedPseudonymsDoNotDependOnJobs) {
  std::vector<std::string> outputs[2];
  for (const int jobs : {1, 2}) {
    const std::string dir = "p" + std::to_string(jobs);
    const ProgramResult r = run({"atti", "--output-dir", dir, "--mode", "pseudo", "--shared-pseudonyms", "--jobs",
                                 std::to_string(jobs), "--pseudonym-map", dir + ".json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"/a.pdf", "/sub/b.pdf"}) outputs[jobs - 1].push_back(read_file(path(dir + name)));
    EXPECT_EQ(fs::status(path(dir + ".json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(outputs[0], outputs[1]);  // byte for byte
  // The tax code of both deeds is one person's: one pseudonym in both.
  EXPECT_THAT(pdftotext_pages(path("p1/a.pdf")).at(0), HasSubstr("[CODICE FISCALE 1]"));
  EXPECT_THAT(pdftotext_pages(path("p1/sub/b.pdf")).at(0), HasSubstr("[CODICE FISCALE 1]"));
  const auto map = nlohmann::ordered_json::parse(read_file(path("p1.json")));
  EXPECT_EQ(map[0]["valore"], "BRTLNZ68H14L219T");
  EXPECT_EQ(map[0]["pseudonimo"], "[CODICE FISCALE 1]");

  const ProgramResult again = run({"atti", "--output-dir", "p3", "--mode", "pseudo", "--shared-pseudonyms",
                                   "--pseudonym-map", "p1.json"});
  EXPECT_EQ(again.status, 2);
  EXPECT_THAT(again.err, StartsWith("errore: il file delle corrispondenze 'p1.json' esiste già"));
}

// `velatro gui` runs velatro-gui from the folder of the running program; the
// test program stands in its place, with velatro beside it.
TEST(SubCommands, AProgramBesideRunsWithItsStatusUnchanged) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"velatro", {"--version"}, 0, ""},
      {"velatro", {"--mode", "nero"}, 2, ""},  // the usage error goes to the real standard error
      {"velatro-assente", {"--help"}, 5,
       "errore: l'applicazione desktop non è installata: manca il programma 'velatro-assente' in " +
           fs::canonical(VELATRO_BINARY_DIR).string() + ".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::ostringstream err;
    EXPECT_EQ(frontend::run_beside(c.program, c.args, err), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace velatro
