// The HTTP application: its routes, answers and refusals, served on
// 127.0.0.1 and reached with an HTTP client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pipeline_fixtures.hpp"
#include "support/ports.hpp"
#include "support/scanned_pdf.hpp"
#include "support/signed_fixtures.hpp"
#include "velatro/branding.hpp"
#include "velatro/errors.hpp"
#include "velatro/ner.hpp"
#include "velatro/ocr.hpp"
#include "velatro/process.hpp"
#include "velatro/web/app.hpp"

namespace velatro::web {
namespace {

namespace fs = std::filesystem;
using fixtures::lines_pdf;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string CF = "RSSMRA80A01H501U";
const std::string CF2 = "BRTLNZ68H14L219T";
const std::string EMAIL = "mario.rossi@example.it";

std::string as_string(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
Bytes as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// One application listening on a free port of 127.0.0.1 for one test.
class RunningApp {
 public:
  explicit RunningApp(ErrorLog log = {}) : RunningApp(create_app(std::move(log))) {}
  explicit RunningApp(std::unique_ptr<httplib::Server> app) : app_(std::move(app)) {
    port_ = app_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { app_->listen_after_bind(); });
    while (!app_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RunningApp() {
    app_->stop();
    thread_.join();
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(120));
    c.set_write_timeout(std::chrono::seconds(120));
    return c;
  }

 private:
  std::unique_ptr<httplib::Server> app_;
  int port_ = 0;
  std::thread thread_;
};

struct Post {
  Post(std::optional<std::string> file, std::string filename = "atto.pdf",
       std::optional<std::string> options = std::nullopt)
      : file(std::move(file)), filename(std::move(filename)), options(std::move(options)) {}

  std::optional<std::string> file;     // none: no "file" part
  std::string filename;                // empty: the part carries no name
  std::optional<std::string> options;  // none: no "options" field
};

httplib::Result post(const RunningApp& app, const std::string& path, const Post& p) {
  httplib::MultipartFormDataItems items;
  if (p.file) items.push_back({"file", *p.file, p.filename, "application/pdf"});
  if (p.options) items.push_back({"options", *p.options, "", ""});
  return app.client().Post(path.c_str(), items);
}

std::string detail_of(const httplib::Result& r) { return json::parse(r->body).at("detail"); }

const char* const ROUTES[] = {"/api/analyze", "/api/anonymize"};

class Web : public ::testing::Test {
 protected:
  RunningApp app_;
};

// ---- the page --------------------------------------------------------------

TEST_F(Web, ThePageIsServedUncachedFromItsFile) {
  const auto r = app_.client().Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(r->body, detail::index_html());
  // What the messages of the library and the user rely on.
  EXPECT_THAT(r->body, HasSubstr("PDF scansionato"));
  EXPECT_THAT(r->body, HasSubstr("Interrompi"));
}

TEST(WebPage, IsFoundAndReadAfreshEachTime) {
  EXPECT_TRUE(fs::is_regular_file(detail::index_path())) << detail::index_path();

  fixtures::TempDir tmp;
  const fs::path page = tmp / "index.html";
  fixtures::write_bytes(page, std::string("<p>prima</p>"));
  EXPECT_EQ(detail::index_html(page), "<p>prima</p>");
  fixtures::write_bytes(page, std::string("<p>dopo</p>"));
  EXPECT_EQ(detail::index_html(page), "<p>dopo</p>");
  EXPECT_THROW(detail::index_html(tmp / "manca.html"), std::system_error);
}

// The page promises that nothing leaves the machine: it loads nothing from
// anywhere and writes data into the document only as text.
TEST(WebPage, LoadsNothingFromOutsideAndInsertsNoMarkup) {
  const std::string page = detail::index_html();
  for (const char* banned : {"http://", "https://", "//cdn", "innerHTML", "outerHTML",
                             "insertAdjacentHTML", "document.write", "eval("}) {
    EXPECT_THAT(page, ::testing::Not(HasSubstr(banned))) << banned;
  }
}

// The page's script is at least valid JavaScript (when node is installed).
TEST(WebPage, ScriptParses) {
  ProgramResult which;
  try {
    which = run_program("node", true, {"--version"});
  } catch (const ProgramError&) {
    GTEST_SKIP() << "node is not installed";
  }
  if (!which.succeeded()) GTEST_SKIP() << "node does not run: " << which.exit_status << " " << which.err;

  const std::string page = detail::index_html();
  const std::size_t open = page.find("<script>");
  const std::size_t close = page.find("</script>", open);
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "page.js", page.substr(open + 8, close - open - 8));
  const ProgramResult check = run_program("node", true, {"--check", (tmp / "page.js").string()});
  EXPECT_TRUE(check.succeeded()) << check.err;
}

// ---- info -----------------------------------------------------------------

TEST_F(Web, InfoNamesTheApplicationAndItsEngines) {
  const auto r = app_.client().Get("/api/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");

  const ordered_json info = ordered_json::parse(r->body);
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "tagline", "description", "poweredBy", "version",
                                           "nerAvailable", "nerModel", "ocrAvailable", "entities"));
  EXPECT_EQ(info["name"], "Velatro");
  EXPECT_EQ(info["tagline"], "Anonimizzazione PDF in locale");
  EXPECT_EQ(info["description"],
            "Rileva e rimuove i dati personali da un PDF. Tutto avviene sul tuo computer: nessun "
            "file lascia la macchina.");
  EXPECT_EQ(info["poweredBy"], std::string(branding::POWERED_BY));
  EXPECT_EQ(info["version"], "0.2.2");
  EXPECT_EQ(info["nerModel"], DEFAULT_MODEL);
  EXPECT_EQ(info["nerAvailable"], ner::is_available(DEFAULT_MODEL));
  EXPECT_EQ(info["ocrAvailable"], velatro::is_available(DEFAULT_LANG));
  EXPECT_EQ(info["entities"],
            json({"CARTA_PAGAMENTO", "CODICE_FISCALE", "DATA_NASCITA", "DOCUMENTO_IDENTITA", "EMAIL", "IBAN", "INDIRIZZO",
                  "IP", "LUOGO", "MANUALE", "ORGANIZZAZIONE", "PARTITA_IVA", "PERSONA", "TARGA", "TELEFONO"}));
}

TEST(WebInfo, EnginesThatAreMissingReportFalseAndTheCodesStay) {
  // An OCR engine that does not run, and a models folder without any model.
  const fixtures::FakeTesseract broken("exit 1");
  fixtures::TempDir models;
  const char* previous = std::getenv("VELATRO_MODELS");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("VELATRO_MODELS", models.path().c_str(), 1);

  RunningApp app;
  const auto r = app.client().Get("/api/info");
  if (saved) {
    setenv("VELATRO_MODELS", saved->c_str(), 1);
  } else {
    unsetenv("VELATRO_MODELS");
  }
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const ordered_json info = ordered_json::parse(r->body);
  EXPECT_EQ(info["ocrAvailable"], false);
  // A model loaded earlier in this process stays cached and available.
  if (ner::detail::shared_model_cache().ids().empty()) {
    EXPECT_EQ(info["nerAvailable"], false);
  }
  EXPECT_EQ(info["entities"].size(), 15u);
}

// ---- upload checks ---------------------------------------------------------

TEST_F(Web, UploadsThatAreNotAPdfAreRefusedBeforeTheirOptionsAreRead) {
  const struct {
    const char* name;
    std::string content;
    int status;
    const char* detail;
  } cases[] = {
      {"empty", "", 400, "File vuoto."},
      {"text", "ciao", 415, "Il file non sembra un PDF."},
      {"three bytes of the mark", "%PD", 415, "Il file non sembra un PDF."},
      {"lower case", "%pdf-1.7\n", 415, "Il file non sembra un PDF."},
      {"the mark past the first kilobyte", std::string(1025, ' ') + "%PDF-1.7\n", 415, "Il file non sembra un PDF."},
  };
  for (const char* route : ROUTES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      // Options that would be refused as well: the upload is checked first.
      const auto r = post(app_, route, {c.content, "atto.pdf", R"({"mode": "LABEL"})"});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(detail_of(r), c.detail);
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
      // An error may quote the document: no cache keeps it.
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(Web, APdfWhoseHeaderFollowsOtherBytesIsAPdfAsForReaders) {
  const std::string pdf = as_string(lines_pdf({{"C.F. " + CF}}));
  for (const std::string& before : {std::string("\n"), std::string("\xEF\xBB\xBF"), std::string(1000, ' ')}) {
    SCOPED_TRACE(before.size());
    const auto r = post(app_, "/api/anonymize", {before + pdf});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
  }
}

TEST_F(Web, EveryApiAnswerIsNeitherCachedNorSniffed) {
  const std::string pdf = as_string(lines_pdf({{"C.F. " + CF}}));
  std::vector<std::pair<std::string, httplib::Result>> answers;
  answers.emplace_back("/api/info", app_.client().Get("/api/info"));
  answers.emplace_back("/api/analyze", post(app_, "/api/analyze", {pdf}));
  answers.emplace_back("/api/anonymize", post(app_, "/api/anonymize", {pdf}));
  answers.emplace_back("/api/page", post(app_, "/api/page?pagina=1", {pdf}));
  answers.emplace_back("/api/cancel", app_.client().Post("/api/cancel?run=nessuna"));
  answers.emplace_back("/api/nulla", app_.client().Get("/api/nulla"));
  for (const auto& [route, r] : answers) {
    SCOPED_TRACE(route);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(Web, TheSizeLimitAllowsExactlyMaxBytes) {
  // A real PDF padded with blanks after its end: still a PDF that opens.
  std::string at_limit = as_string(lines_pdf({{"C.F. " + CF}}));
  at_limit.resize(MAX_BYTES, ' ');

  const auto accepted = post(app_, "/api/analyze", {at_limit});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;

  at_limit.push_back(' ');
  const auto refused = post(app_, "/api/analyze", {at_limit});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(detail_of(refused), "File troppo grande (massimo 50 MB).");
}

TEST(WebUpload, CheckOrderAndLimits) {
  const struct {
    const char* name;
    std::size_t size;
    std::string head;
    int status;  // 0: accepted
  } cases[] = {
      {"empty", 0, "", 400},
      {"too large and not a PDF: the size comes first", MAX_BYTES + 1, "nope", 413},
      {"too large", MAX_BYTES + 1, "%PDF", 413},
      {"at the limit", MAX_BYTES, "%PDF", 0},
      {"not a PDF", 10, "PDF%", 415},
      {"shorter than the mark", 3, "%PD", 415},
      {"just the mark", 4, "%PDF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Upload upload;
    upload.size = c.size;
    upload.has_file = true;
    upload.data = as_bytes(c.head);
    if (c.status == 0) {
      EXPECT_NO_THROW(detail::check_pdf(upload));
      continue;
    }
    try {
      detail::check_pdf(upload);
      ADD_FAILURE() << "accepted";
    } catch (const detail::HttpError& e) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
}

TEST(WebUpload, AnUploadThatTakesTooLongIsRefused) {
  httplib::Request req;
  req.set_header("Content-Type", "multipart/form-data; boundary=x");
  const std::string pdf = "%PDF-1.7\n";
  const httplib::ContentReader reader(
      [](httplib::ContentReceiver) { return false; },
      [&pdf](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
        httplib::MultipartFormData part;
        part.name = "file";
        part.filename = "a.pdf";
        return header(part) && receiver(pdf.data(), pdf.size());
      });
  EXPECT_NO_THROW(detail::read_pdf(req, reader));
  try {
    detail::read_pdf(req, reader, std::chrono::seconds(-1));
    ADD_FAILURE() << "accepted";
  } catch (const detail::HttpError& e) {
    EXPECT_EQ(e.status(), 408);
    EXPECT_THAT(e.what(), ::testing::StartsWith("Caricamento troppo lento: interrotto dopo "));
  }
}

TEST_F(Web, RequestsWithoutAFilePartAreRefused) {
  const auto missing = post(app_, "/api/analyze", {std::nullopt, "", "{}"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);

  // Not a form at all.
  const auto raw = app_.client().Post("/api/anonymize", "%PDF-1.7", "application/pdf");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 422);
  EXPECT_FALSE(json::parse(raw->body).at("detail").get<std::string>().empty());
}

// ---- options ---------------------------------------------------------------

TEST(WebOptions, TruthOfJsonValues) {
  const struct {
    const char* json_text;
    bool truth;
  } cases[] = {
      {"false", false}, {"null", false}, {"0", false},     {"0.0", false}, {"-0.0", false},
      {"\"\"", false},  {"[]", false},   {"{}", false},    {"true", true}, {"1", true},
      {"-1", true},     {"0.5", true},   {"\"false\"", true}, {"\"0\"", true}, {"[0]", true},
      {"{\"a\": null}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    EXPECT_EQ(detail::truthy(json::parse(c.json_text)), c.truth);
  }
}

TEST(WebOptions, ConfigFromOptions) {
  using Triples = std::set<std::tuple<int, std::size_t, std::size_t>>;
  const struct {
    const char* options;
    std::string mode;
    bool ner, places, ocr;
    Triples exclude;
    bool addresses = false;
  } cases[] = {
      {"{}", "blackbox", false, false, false, {}},
      {R"({"mode": "label"})", "label", false, false, false, {}},
      {R"({"mode": "pseudo", "ner": true, "nerPlaces": 1, "ocr": "si"})", "pseudo", true, true, true, {}},
      {R"({"ner": "false", "nerPlaces": [], "ocr": 0})", "blackbox", true, false, false, {}},
      {R"({"ner": null, "ocr": {}})", "blackbox", false, false, false, {}},
      {R"({"addresses": true})", "blackbox", false, false, false, {}, true},
      {R"({"addresses": 0})", "blackbox", false, false, false, {}, false},
      {R"({"exclude": [[1, 5, 21], [2, 0, 3], [1, 5, 21]]})", "blackbox", false, false, false,
       {{1, 5, 21}, {2, 0, 3}}},
      // Values that cannot name a finding are left out.
      {R"({"exclude": [[1, -1, 3], [9999999999, 0, 1], [1, 2, 3]]})", "blackbox", false, false, false,
       {{1, 2, 3}}},
      {R"({"lingua": "eng", "entities": ["EMAIL"], "min_score": 0.9})", "blackbox", false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Config config = detail::config_from(json::parse(c.options));
    EXPECT_EQ(config.mode, c.mode);
    EXPECT_EQ(config.use_ner, c.ner);
    EXPECT_EQ(config.ner_include_places, c.places);
    EXPECT_EQ(config.use_ocr, c.ocr);
    EXPECT_EQ(config.use_addresses, c.addresses);
    EXPECT_EQ(config.exclude, c.exclude);
    // Not offered over HTTP: always the defaults.
    const Config defaults;
    EXPECT_EQ(config.entities, defaults.entities);
    EXPECT_EQ(config.min_score, defaults.min_score);  // "min_score" is not the option's name
    EXPECT_EQ(config.ocr_lang, DEFAULT_LANG);
    EXPECT_EQ(config.ner_model, DEFAULT_MODEL);
    EXPECT_EQ(config.ocr_dpi, defaults.ocr_dpi);
  }
}

TEST(WebOptions, TheNamesModelIsChosenByItsIdentifier) {
  EXPECT_EQ(detail::config_from(json::parse(R"({"nerModel": "it_velatro_open_md"})")).ner_model, OPEN_MODEL);
  EXPECT_EQ(detail::config_from(json::parse(R"({"nerModel": null})")).ner_model, DEFAULT_MODEL);
  for (const char* bad : {R"({"nerModel": "../modelli/x"})", R"({"nerModel": ""})", R"({"nerModel": 3})"}) {
    SCOPED_TRACE(bad);
    try {
      detail::config_from(json::parse(bad));
      ADD_FAILURE() << "accepted";
    } catch (const detail::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_THAT(e.what(), ::testing::StartsWith("Modello dei nomi non valido: "));
    }
  }
}

TEST(WebOptions, MinimumScore) {
  EXPECT_EQ(detail::config_from(json::parse(R"({"minScore": 0.75})")).min_score, 0.75);
  EXPECT_EQ(detail::config_from(json::parse(R"({"minScore": 1})")).min_score, 1.0);
  EXPECT_EQ(detail::config_from(json::parse(R"({"minScore": null})")).min_score, 0.0);
}

TEST(WebOptions, RefusedOptions) {
  const struct {
    const char* options;
    const char* detail;  // a 400 with this detail; nullptr: an internal error
  } cases[] = {
      {R"({"mode": "LABEL"})", "Modalità non valida: LABEL"},
      {R"({"mode": ""})", "Modalità non valida: "},
      {R"({"mode": null})", "Modalità non valida: null"},
      {R"({"mode": 3})", "Modalità non valida: 3"},
      {R"({"mode": ["label"]})", "Modalità non valida: [\"label\"]"},
      {R"({"minScore": 1.5})", "Soglia di confidenza non valida: 1.5 (serve un numero fra 0 e 1)"},
      {R"({"minScore": -0.1})", "Soglia di confidenza non valida: -0.1 (serve un numero fra 0 e 1)"},
      {R"({"minScore": "0.5"})", "Soglia di confidenza non valida: \"0.5\" (serve un numero fra 0 e 1)"},
      {R"([])", nullptr},
      {R"("mode")", nullptr},
      {R"({"exclude": {"1": [0, 3]}})", nullptr},
      {R"({"exclude": [[1, 2]]})", nullptr},
      {R"({"exclude": [[1, 2, 3, 4]]})", nullptr},
      {R"({"exclude": [[1, 2.5, 3]]})", nullptr},
      {R"({"exclude": [["1", 2, 3]]})", nullptr},
      {R"({"exclude": [[true, 2, 3]]})", nullptr},
      {R"({"exclude": null})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    if (c.detail != nullptr) {
      try {
        detail::config_from(json::parse(c.options));
        ADD_FAILURE() << "accepted";
      } catch (const detail::HttpError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_STREQ(e.what(), c.detail);
      }
    } else {
      // An internal error, not a refusal of the mode.
      try {
        detail::config_from(json::parse(c.options));
        ADD_FAILURE() << "accepted";
      } catch (const detail::HttpError& e) {
        ADD_FAILURE() << "refused with " << e.status();
      } catch (const std::exception&) {
      }
    }
  }
}

TEST_F(Web, OptionsOverHttp) {
  const std::string pdf = as_string(lines_pdf({{"C.F. " + CF}}));
  const struct {
    std::optional<std::string> options;
    int status;
    std::string detail;  // checked when not empty
  } cases[] = {
      {std::nullopt, 200, ""},
      {"{}", 200, ""},
      {R"({"mode": "pseudo", "exclude": []})", 200, ""},
      {R"({"mode": "LABEL"})", 400, "Modalità non valida: LABEL"},
      {R"({"mode": null})", 400, "Modalità non valida: null"},
      {"non è JSON", 500, ""},
      {"[1, 2]", 500, ""},
      {R"({"exclude": [[1, 2]]})", 500, ""},
  };
  for (const char* route : ROUTES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.options.value_or("(assente)"));
      const auto r = post(app_, route, {pdf, "atto.pdf", c.options});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
        EXPECT_FALSE(detail_of(r).empty());
      }
      if (!c.detail.empty()) {
        EXPECT_EQ(detail_of(r), c.detail);
      }
    }
  }
}

// ---- analysis and anonymisation ----------------------------------------------

TEST_F(Web, AnalysisAnswersTheReportWithTheFileName) {
  const std::string name = "Compravendita Società 2024.pdf";
  const auto r = post(app_, "/api/analyze", {as_string(lines_pdf({{"C.F. " + CF}, {"Scrivere a " + EMAIL}})), name});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");

  const ordered_json answer = ordered_json::parse(r->body);
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("input", "output", "totale_entita", "per_tipo", "ocr_usato",
                                           "verifica_superata", "residui", "pagine", "nome_file",
                                           "pagine_non_lette", "pagine_immagini_non_lette", "avvisi"));
  EXPECT_EQ(answer["input"], "<memoria>");
  EXPECT_TRUE(answer["output"].is_null());
  EXPECT_EQ(answer["nome_file"], name);
  EXPECT_EQ(answer["totale_entita"], 2);
  ASSERT_EQ(answer["pagine"].size(), 2u);
  EXPECT_EQ(answer["pagine"][0]["pagina"], 1);
  EXPECT_EQ(answer["pagine"][0]["entita"][0]["testo"], CF);
  EXPECT_EQ(answer["pagine"][1]["entita"][0]["testo"], EMAIL);
  // One line, non-ASCII as it is.
  EXPECT_EQ(r->body.find('\n'), std::string::npos);
  EXPECT_THAT(r->body, HasSubstr("Società"));

  // Without a file name there is none to repeat.
  const auto unnamed = post(app_, "/api/analyze", {as_string(lines_pdf({{"nulla"}})), ""});
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(json::parse(unnamed->body).at("nome_file").is_null());
}

TEST_F(Web, AnonymisationAnswersThePdfWithItsNameAndCount) {
  const auto r = post(app_, "/api/anonymize",
                      {as_string(lines_pdf({{"C.F. " + CF + " e " + CF2}, {"Scrivere a " + EMAIL}})), "Atto.pdf",
                       R"({"mode": "label"})"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"Atto.anon.pdf\"");
  EXPECT_EQ(r->get_header_value("X-Velatro-Redacted"), "3");

  const std::string text = fixtures::all_text(as_bytes(r->body));
  for (const std::string& value : {CF, CF2, EMAIL}) EXPECT_THAT(text, ::testing::Not(HasSubstr(value)));
  EXPECT_THAT(text, HasSubstr("[CODICE FISCALE]"));
}

// A scan among text pages, OCR off: both answers say which pages went unread.
TEST_F(Web, ScannedPagesLeftUnreadAreNamed) {
  fixtures::PageSpec scan;
  scan.images.push_back({Rect{72, 72, 500, 700}});
  const auto pdf = as_string(fixtures::make_pdf(fixtures::doc({fixtures::text_page({fixtures::line(72, 100, "C.F. " + CF)}), scan})));

  const auto analysed = post(app_, "/api/analyze", {pdf});
  ASSERT_TRUE(analysed);
  ASSERT_EQ(analysed->status, 200) << analysed->body;
  const ordered_json answer = ordered_json::parse(analysed->body);
  EXPECT_EQ(answer["pagine_non_lette"], ordered_json::array({2}));
  ASSERT_EQ(answer["avvisi"].size(), 1u);
  EXPECT_THAT(answer["avvisi"][0].get<std::string>(), HasSubstr("la pagina 2 è scansionata e non è stata letta"));
  EXPECT_THAT(answer["avvisi"][0].get<std::string>(), HasSubstr("--ocr"));

  const auto anonymised = post(app_, "/api/anonymize", {pdf});
  ASSERT_TRUE(anonymised);
  ASSERT_EQ(anonymised->status, 200) << anonymised->body;
  EXPECT_EQ(anonymised->get_header_value("X-Velatro-Unread-Pages"), "2");
  const auto text_only = post(app_, "/api/anonymize", {as_string(lines_pdf({{"C.F. " + CF}}))});
  ASSERT_TRUE(text_only);
  EXPECT_FALSE(text_only->has_header("X-Velatro-Unread-Pages"));
}

// A signed envelope is analysed and anonymised as the PDF it holds, and comes
// back as a plain PDF; a damaged one is refused with its reason, as the
// library's other refusals of a file are.
TEST_F(Web, SignedEnvelopes) {
  fixtures::TempDir dir;
  const fixtures::TestSigner signer = fixtures::make_signer(dir.path(), "Mario Rossi", CF);
  const std::string envelope = as_string(fixtures::envelope(signer, lines_pdf({{"C.F. " + CF}}), "-outform DER -stream"));

  const auto analysed = post(app_, "/api/analyze", {envelope, "atto.pdf.p7m"});
  ASSERT_TRUE(analysed);
  ASSERT_EQ(analysed->status, 200) << analysed->body;
  const ordered_json answer = ordered_json::parse(analysed->body);
  EXPECT_EQ(answer["totale_entita"], 1);
  ASSERT_EQ(answer["avvisi"].size(), 1u);
  EXPECT_THAT(answer["avvisi"][0].get<std::string>(),
              HasSubstr("il file è una busta firmata digitalmente (.p7m, 1 firma)"));

  const auto anonymised = post(app_, "/api/anonymize", {envelope, "atto.pdf.p7m"});
  ASSERT_TRUE(anonymised);
  ASSERT_EQ(anonymised->status, 200) << anonymised->body;
  EXPECT_EQ(anonymised->get_header_value("Content-Disposition"), "attachment; filename=\"atto.anon.pdf\"");
  EXPECT_EQ(anonymised->body.substr(0, 5), "%PDF-");
  EXPECT_THAT(fixtures::all_text(as_bytes(anonymised->body)), Not(HasSubstr(CF)));

  for (const char* route : ROUTES) {
    SCOPED_TRACE(route);
    const auto damaged = post(app_, route, {envelope.substr(0, envelope.size() / 2), "atto.pdf.p7m"});
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->status, 422);
    EXPECT_EQ(detail_of(damaged), "La busta firmata (.p7m) è danneggiata o non è una busta CAdES/PKCS#7 leggibile.");
  }
}

TEST_F(Web, NothingToRedactStillGivesAPdf) {
  const auto r = post(app_, "/api/anonymize", {as_string(lines_pdf({{"Nessun dato personale qui."}}))});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("X-Velatro-Redacted"), "0");
  EXPECT_EQ(r->body.substr(0, 4), "%PDF");
  EXPECT_THAT(fixtures::all_text(as_bytes(r->body)), HasSubstr("Nessun dato personale qui."));
}

TEST_F(Web, DownloadNames) {
  const std::string pdf = as_string(lines_pdf({{"nulla da togliere"}}));
  const struct {
    const char* upload;
    const char* header;
  } cases[] = {
      {"Atto.pdf", "attachment; filename=\"Atto.anon.pdf\""},
      {"Atto.PDF", "attachment; filename=\"Atto.PDF.anon.pdf\""},
      {"copia.pdf.pdf", "attachment; filename=\"copia.pdf.anon.pdf\""},
      {"", "attachment; filename=\"documento.anon.pdf\""},
      {"rogito", "attachment; filename=\"rogito.anon.pdf\""},
      {"atto.pdf.p7m", "attachment; filename=\"atto.anon.pdf\""},
      {"atto.pdf.P7M.p7m", "attachment; filename=\"atto.anon.pdf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload);
    const auto r = post(app_, "/api/anonymize", {pdf, c.upload});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Disposition"), c.header);
  }
}

// Browsers escape a quotation mark, CR and LF in a part's file name; the name
// the user gave comes back, and nothing else is decoded.
TEST(WebDownloadName, BrowserEscapesInFileNames) {
  const struct {
    std::string sent;
    std::string name;
  } cases[] = {
      {"Atto %22bozza%22.pdf", "Atto \"bozza\".pdf"},
      {"a%0D%0Ab.pdf", "a\r\nb.pdf"},
      {"sconto 100%.pdf", "sconto 100%.pdf"},
      {"50%25.pdf", "50%25.pdf"},
      {"%2", "%2"},
      {"%", "%"},
      {"%22", "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(detail::form_file_name(c.sent), c.name);
  }
}

// Names that cannot stand in the quoted parameter as they are get a plain
// stand-in there and their real form in filename*.
TEST(WebDownloadName, NamesAHeaderCannotCarry) {
  const struct {
    std::optional<std::string> upload;
    std::string header;
  } cases[] = {
      {std::nullopt, "attachment; filename=\"documento.anon.pdf\""},
      {"", "attachment; filename=\"documento.anon.pdf\""},
      {".pdf", "attachment; filename=\".anon.pdf\""},
      {"Atto \"bis\".pdf",
       "attachment; filename=\"Atto _bis_.anon.pdf\"; filename*=UTF-8''Atto%20%22bis%22.anon.pdf"},
      {"a\\b.pdf", "attachment; filename=\"a_b.anon.pdf\"; filename*=UTF-8''a%5Cb.anon.pdf"},
      {"cartella/atto.pdf",
       "attachment; filename=\"cartella_atto.anon.pdf\"; filename*=UTF-8''cartella%2Fatto.anon.pdf"},
      {"a\r\nSet-Cookie: x=1.pdf",
       "attachment; filename=\"a__Set-Cookie: x=1.anon.pdf\"; "
       "filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1.anon.pdf"},
      {"Perché.pdf", "attachment; filename=\"Perch_.anon.pdf\"; filename*=UTF-8''Perch%C3%A9.anon.pdf"},
      {"\xF0\x9F\x93\x84.pdf", "attachment; filename=\"_.anon.pdf\"; filename*=UTF-8''%F0%9F%93%84.anon.pdf"},
      // Ill-formed UTF-8 is sent as U+FFFD.
      {"a\xFF.pdf", "attachment; filename=\"a_.anon.pdf\"; filename*=UTF-8''a%EF%BF%BD.anon.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload.value_or("(nessuno)"));
    const std::string header = detail::content_disposition(c.upload);
    EXPECT_EQ(header, c.header);
    for (char ch : header) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << static_cast<int>(ch);
  }
}

TEST_F(Web, AnExcludedFindingStaysOutOfTheSecondAnalysisAndTheOutput) {
  const std::string pdf = as_string(lines_pdf({{"Venditore C.F. " + CF}, {"Acquirente C.F. " + CF2, "Posta " + EMAIL}}));
  const auto first = post(app_, "/api/analyze", {pdf});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const json report = json::parse(first->body);
  ASSERT_EQ(report["totale_entita"], 3);
  const json& page = report["pagine"][1];
  const json& kept = page["entita"][0];
  ASSERT_EQ(kept["testo"], CF2);
  const json triple = {page["pagina"], kept["start"], kept["end"]};
  const std::string options = json{{"exclude", json::array({triple})}}.dump();

  const auto second = post(app_, "/api/analyze", {pdf, "atto.pdf", options});
  ASSERT_TRUE(second);
  const json again = json::parse(second->body);
  EXPECT_EQ(again["totale_entita"], 2);
  EXPECT_THAT(second->body, ::testing::Not(HasSubstr(CF2)));
  EXPECT_THAT(second->body, HasSubstr(CF));

  const auto output = post(app_, "/api/anonymize", {pdf, "atto.pdf", options});
  ASSERT_TRUE(output);
  ASSERT_EQ(output->status, 200) << output->body;
  EXPECT_EQ(output->get_header_value("X-Velatro-Redacted"), "2");
  const std::string text = fixtures::all_text(as_bytes(output->body));
  EXPECT_THAT(text, HasSubstr(CF2));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(CF)));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(EMAIL)));
}

// ---- failures of a run -------------------------------------------------------

TEST_F(Web, AScannedPdfWithoutOcrIsRefusedNamingThePagesOption) {
  const std::string scan = as_string(fixtures::make_scanned_pdf(fixtures::lines_doc({{"C.F. " + CF}}), 72));
  for (const char* route : ROUTES) {
    SCOPED_TRACE(route);
    const auto r = post(app_, route, {scan, "scansione.pdf", R"({"ocr": false})"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(detail_of(r), SCANNED_PDF_DETAIL);
    EXPECT_THAT(detail_of(r), HasSubstr("'PDF scansionato'"));
    EXPECT_THAT(detail_of(r), Not(HasSubstr("--ocr")));
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
  }
}

// The first page names an IBAN; pages 2 and 3 carry it again, cut by the page
// break, where neither page finds it: the output would still show it.
TEST_F(Web, AFailedCheckSendsNoPdf) {
  const std::string pdf = as_string(lines_pdf({
      {"Accredito sul conto IBAN IT60 X054 2811 1010 0000 0123 456"},
      {"Si ripete il conto:", "IT60 X054 2811"},
      {"1010 0000 0123 456", "intestato alla parte venditrice."},
  }));
  const auto r = post(app_, "/api/anonymize", {pdf, "Atto.pdf"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(detail_of(r),
            "verifica fallita: 1 entità ancora presenti nel PDF di uscita. Il file non è stato "
            "prodotto: IBAN: IT60 X054 2811 1010 0000 0123 456");
  EXPECT_FALSE(r->has_header("Content-Disposition"));
  EXPECT_FALSE(r->has_header("X-Velatro-Redacted"));
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
}

TEST(WebFailures, AnswersOfTheLibrarysErrors) {
  const struct {
    const char* name;
    std::function<void()> raise;
    int status;
    std::string detail;
  } cases[] = {
      {"no text", [] { throw NoExtractableText(); }, 422, std::string(SCANNED_PDF_DETAIL)},
      {"names", [] { throw NerUnavailable("modello mancante"); }, 503, "modello mancante"},
      {"ocr", [] { throw OcrUnavailable("Tesseract mancante"); }, 503, "Tesseract mancante"},
      {"cancelled", [] { throw Cancelled(); }, 499, "Operazione interrotta."},
      // The user's file, refused for a reason of its own: no server fault.
      {"password", [] { throw PdfError("il PDF è protetto da password: rimuovi la protezione e riprova", 2); }, 422,
       "Il PDF è protetto da password: rimuovi la protezione e riprova."},
      {"leaks", [] { throw VerificationFailed({"EMAIL: a@b.it", "IBAN: IT60 X054"}); }, 500,
       "verifica fallita: 2 entità ancora presenti nel PDF di uscita. Il file non è stato prodotto: "
       "EMAIL: a@b.it; IBAN: IT60 X054"},
      {"text lost", [] { throw TextLost({"pagina 2: «nel mio studio»"}); }, 500,
       "verifica fallita: la rimozione ha tolto o spostato del testo che nessuna entità rilevata copre. Il file non "
       "è stato prodotto: pagina 2: «nel mio studio»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr error;
    try {
      c.raise();
    } catch (...) {
      error = std::current_exception();
    }
    const auto answer = detail::failure_answer(error);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, c.status);
    EXPECT_EQ(answer->second, c.detail);
  }
  // Anything else is an internal error.
  EXPECT_FALSE(detail::failure_answer(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(detail::failure_answer(std::make_exception_ptr(PdfError(PdfError::FromMupdf{}, "rotto", 2))));
}

TEST(WebFailures, WordsForTheUnexpectedOnes) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string words;
  };
  const Case cases[] = {
      {"a document we refuse says why",
       std::make_exception_ptr(PdfError("il PDF è protetto da password: rimuovi la protezione e riprova", 2)),
       "Il PDF è protetto da password: rimuovi la protezione e riprova."},
      {"MuPDF's own message stays in the log",
       std::make_exception_ptr(PdfError(PdfError::FromMupdf{}, "cannot find page 2", 2)),
       "Il PDF non può essere elaborato: il file è danneggiato o non è supportato."},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), "Memoria insufficiente per elaborare il PDF."},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), "Errore interno del server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    EXPECT_EQ(detail::internal_detail(c.error, line), c.words);
    EXPECT_FALSE(line.empty());
  }
}

TEST(WebFailures, AnUnexpectedFailureIsA500AndTheServerGoesOn) {
  std::mutex mutex;
  std::vector<std::string> logged;
  RunningApp app([&](const std::string& line) {
    std::lock_guard lock(mutex);
    logged.push_back(line);
  });
  const auto r = post(app, "/api/analyze", {std::string("%PDF-1.7\nquesto non è un documento")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
  EXPECT_FALSE(detail_of(r).empty());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("POST /api/analyze"));
  }
  const auto info = app.client().Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
}

// ---- concurrency -------------------------------------------------------------

TEST(WebRuns, RunOnAWorkerWithACancelCheckThatIsNeverRaised) {
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  bool cancelled = true;
  detail::run_cancellable([&](std::function<bool()> cancel_check) {
    worker = std::this_thread::get_id();
    ASSERT_TRUE(cancel_check);
    cancelled = cancel_check();
  });
  EXPECT_NE(worker, caller);
  EXPECT_FALSE(cancelled);

  EXPECT_THROW(detail::run_cancellable([](std::function<bool()>) { throw NoExtractableText(); }),
               NoExtractableText);
}

TEST(WebRuns, TwoRunsGoOnAtOnce) {
  // Each run waits until both have started: one at a time would never end.
  std::mutex mutex;
  std::condition_variable both;
  int started = 0;
  auto run = [&] {
    detail::run_cancellable([&](std::function<bool()>) {
      std::unique_lock lock(mutex);
      ++started;
      both.notify_all();
      if (!both.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; })) {
        throw std::runtime_error("the other run did not start");
      }
    });
  };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  EXPECT_NO_THROW(first.get());
  EXPECT_NO_THROW(second.get());
}

TEST_F(Web, TwoRequestsAtOnce) {
  const std::string pdf = as_string(lines_pdf({{"C.F. " + CF}, {"Posta " + EMAIL}}));
  auto analysis = std::async(std::launch::async, [&] { return post(app_, "/api/analyze", {pdf}); });
  auto output = std::async(std::launch::async, [&] { return post(app_, "/api/anonymize", {pdf}); });
  const auto a = analysis.get();
  const auto o = output.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(o);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(o->status, 200);
  EXPECT_EQ(json::parse(a->body)["totale_entita"], 2);
  EXPECT_EQ(o->get_header_value("X-Velatro-Redacted"), "2");
}

// The page's "Interrompi" closes the connection while the run goes on; the
// answer then has nowhere to go, which must not hurt the server.
TEST_F(Web, AClientThatLeavesDoesNotHurtTheServer) {
  const std::string pdf = as_string(lines_pdf({{"C.F. " + CF}}));
  const std::string boundary = "----velatro";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" +
                           pdf + "\r\n--" + boundary + "--\r\n";
  const std::string request = "POST /api/anonymize HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_.port()) +
                              "\r\nContent-Type: "
                              "multipart/form-data; boundary=" +
                              boundary + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(app_.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::close(fd);
  }
  // Give the runs time to finish and to write into the closed connections.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto info = app_.client().Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
}

// Sends `request` on a new connection and returns what the server answers
// until it closes the connection or a second has passed in silence.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return answer;
}

// ---- who may use the server -----------------------------------------------------

TEST(WebScreen, HostsThatNameThisServer) {
  const std::vector<std::string> none, started_as{"Studio.local"};
  struct Case {
    const char* host;
    const char* local;
    const std::vector<std::string>* names;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", &none, true},
      {"localhost:8080", "127.0.0.1", &none, true},
      {"LOCALHOST:8080", "127.0.0.1", &none, true},
      {"[::1]:8080", "::1", &none, true},
      {"localhost:8080", "::1", &none, true},
      {"127.0.0.1:8080", "::ffff:127.0.0.1", &none, true},
      {"192.168.1.5:8080", "192.168.1.5", &none, true},
      {"studio.local:8080", "192.168.1.5", &started_as, true},
      // Another name (DNS rebinding), another port, no port, nothing.
      {"evil.example:8080", "127.0.0.1", &none, false},
      {"evil.example:8080", "127.0.0.1", &started_as, false},
      {"localhost:8080", "192.168.1.5", &none, false},
      {"127.0.0.1:8081", "127.0.0.1", &none, false},
      {"127.0.0.1", "127.0.0.1", &none, false},
      {"127.0.0.1:", "127.0.0.1", &none, false},
      {"127.0.0.1:80x", "127.0.0.1", &none, false},
      {"[::1", "::1", &none, false},
      {":8080", "127.0.0.1", &none, false},
      {"", "127.0.0.1", &none, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::host_allowed(c.host, c.local, 8080, *c.names), c.allowed) << c.host << " on " << c.local;
  EXPECT_TRUE(detail::host_allowed("127.0.0.1", "127.0.0.1", 80, none));
}

TEST(WebScreen, OriginsOfStateChangingRequests) {
  struct Case {
    const char* origin;
    const char* fetch_site;
    bool allowed;
  };
  const Case cases[] = {
      {"", "", true},  // not a browser page: a script or the command line
      {"http://127.0.0.1:8080", "", true},
      {"http://127.0.0.1:8080", "same-origin", true},
      {"", "none", true},
      {"http://evil.example", "", false},
      {"https://127.0.0.1:8080", "", false},
      {"http://127.0.0.1:3000", "same-site", false},
      {"null", "", false},
      {"", "cross-site", false},
      {"http://127.0.0.1:8080", "cross-site", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::same_origin(c.origin, c.fetch_site, "127.0.0.1:8080"), c.allowed)
        << c.origin << " / " << c.fetch_site;
}

TEST_F(Web, RequestsForAnotherHostOrFromAnotherSiteAreRefused) {
  const std::string pdf = as_string(lines_pdf({{"C.F. " + CF}}));
  const std::string port = std::to_string(app_.port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    bool post;
    int status;
  };
  const Case cases[] = {
      {"page for another name", {{"Host", "evil.example:" + port}}, false, 403},
      {"page by localhost", {{"Host", "localhost:" + port}}, false, 200},
      {"upload for another name", {{"Host", "evil.example:" + port}}, true, 403},
      {"upload from another site", {{"Origin", "http://evil.example"}}, true, 403},
      {"upload marked cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true, 403},
      {"upload from the page", {{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}}, true, 200},
  };
  for (const Case& c : cases) {
    auto client = app_.client();
    client.set_default_headers(c.headers);
    httplib::MultipartFormDataItems items{{"file", pdf, "atto.pdf", "application/pdf"}};
    const auto r = c.post ? client.Post("/api/analyze", items) : client.Get("/");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_THAT(detail_of(r), HasSubstr("Richiesta rifiutata")) << c.what;
    }
  }
}

TEST_F(Web, AnOversizedUploadIsRefusedBeforeItsBodyIsSent) {
  // Headers only: the body never comes, so an answer proves it was not awaited.
  const std::string request = "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_.port()) +
                              "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: " +
                              std::to_string(60 * 1024 * 1024) + "\r\n\r\n";
  const std::string answer = raw_exchange(app_.port(), request);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(answer, HasSubstr("File troppo grande (massimo 50 MB)."));
}

// ---- stopping a run -------------------------------------------------------------

TEST(WebRuns, ACancelledRunFreesItsWorker) {
  // More runs than workers, each waiting for its flag: without the cancel
  // the last request would never get a worker.
  detail::RunRegistry runs;
  constexpr int RUNS = 12;
  std::vector<std::future<void>> waiting;
  std::vector<std::unique_ptr<detail::RunRegistry::Entry>> entries;
  for (int i = 0; i < RUNS; ++i) {
    entries.push_back(runs.add("run-" + std::to_string(i)));
    waiting.push_back(std::async(std::launch::async, [flag = entries.back()->flag()] {
      detail::run_cancellable([](std::function<bool()> cancel_check) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
          if (cancel_check()) throw Cancelled();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }, flag);
    }));
  }
  EXPECT_EQ(runs.size(), std::size_t{RUNS});
  for (int i = 0; i < RUNS; ++i) EXPECT_TRUE(runs.cancel("run-" + std::to_string(i)));
  for (auto& w : waiting) EXPECT_THROW(w.get(), Cancelled);
  const auto start = std::chrono::steady_clock::now();
  detail::run_cancellable([](std::function<bool()>) {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  entries.clear();
  EXPECT_EQ(runs.size(), 0u);
  EXPECT_FALSE(runs.cancel("run-0"));
}

TEST(WebRuns, RunIdentifiers) {
  detail::RunRegistry runs;
  for (const std::string& bad : std::vector<std::string>{"", "a b", "../x", std::string(65, 'a'), "\xc3\xa8"}) {
    try {
      runs.add(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const detail::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
    }
  }
  const auto first = runs.add(std::string(64, 'a'));
  try {
    runs.add(std::string(64, 'a'));
    ADD_FAILURE() << "two runs with one identifier";
  } catch (const detail::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
  }
}

// The server side of a loopback connection is found by its addresses, and
// tells when its client has gone.
TEST(WebRuns, AConnectionWhoseClientLeavesIsSeenGone) {
  int port = 0;
  const int listener = fixtures::listening_socket(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(std::uint16_t(port));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &size);
  const int peer_port = ntohs(peer.sin_port);

  EXPECT_FALSE(detail::ConnectionWatch::find("127.0.0.1", port, "127.0.0.1", peer_port == 1 ? 2 : 1));
  const std::optional<detail::ConnectionWatch> watch =
      detail::ConnectionWatch::find("127.0.0.1", port, "127.0.0.1", peer_port);
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->gone());
  ASSERT_EQ(::write(client, "x", 1), 1);  // data waiting is not a client gone
  EXPECT_FALSE(watch->gone());
  ::close(client);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = watch->gone();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  ::close(server);
  ::close(listener);
}

TEST_F(Web, ACancelRequestStopsTheNamedRun) {
  std::vector<std::vector<std::string>> pages(300, {"C.F. " + CF});
  const std::string pdf = as_string(lines_pdf(pages));
  auto analysis = std::async(std::launch::async, [&] { return post(app_, "/api/analyze?run=prova-1", {pdf}); });
  // The run is known from the moment its request arrives.
  int cancelled = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    const auto r = app_.client().Post("/api/cancel?run=prova-1");
    ASSERT_TRUE(r);
    cancelled = r->status;
  } while (cancelled == 404 && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(cancelled, 200);
  const auto answer = analysis.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 499);
  EXPECT_EQ(detail_of(answer), "Operazione interrotta.");

  const auto unknown = app_.client().Post("/api/cancel?run=prova-1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // A run without an identifier is not affected by any of this.
  const auto plain = post(app_, "/api/analyze", {as_string(lines_pdf({{"C.F. " + CF}}))});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
}

// ---- review: preview, page images, marks by hand -----------------------------------

TEST(WebOptions, MarksAddedByHand) {
  const Config config = detail::config_from(json::parse(R"({
    "terms": ["  Corso   Francia ", {"text": "Anna", "type": "PERSONA"}, "", {"text": "x", "type": null}],
    "areas": [[1, 10, 20, 110, 40], {"page": 2, "rect": [0, 0, 5.5, 5], "type": "INDIRIZZO"},
              [0, 1, 1, 2, 2], [1, 5, 5, 5, 9]]
  })"));
  ASSERT_EQ(config.terms.size(), 3u);
  EXPECT_EQ(config.terms[0].text, U"Corso Francia");
  EXPECT_EQ(config.terms[0].entity, "MANUALE");
  EXPECT_EQ(config.terms[1].entity, "PERSONA");
  EXPECT_EQ(config.terms[2].entity, "MANUALE");
  ASSERT_EQ(config.areas.size(), 2u);  // page 0 and an empty rectangle name nothing
  EXPECT_EQ(config.areas[0].page, 1);
  EXPECT_EQ(config.areas[0].rect, (Rect{10, 20, 110, 40}));
  EXPECT_EQ(config.areas[1].entity, "INDIRIZZO");

  try {
    detail::config_from(json::parse(R"({"terms": [{"text": "a", "type": "ALTRO"}]})"));
    ADD_FAILURE() << "unknown type accepted";
  } catch (const detail::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_STREQ(e.what(), "Tipo non valido: ALTRO");
  }
  for (const char* bad : {R"({"terms": "x"})", R"({"terms": [1]})", R"({"areas": [[1, 2, 3]]})",
                          R"({"areas": [[1.5, 0, 0, 1, 1]]})", R"({"areas": {"page": 1}})"}) {
    EXPECT_THROW(detail::config_from(json::parse(bad)), std::invalid_argument) << bad;
  }
}

TEST_F(Web, ThePreviewGivesTheMarksOfEveryOccurrenceWithContext) {
  const std::string pdf = as_string(lines_pdf({{"il codice fiscale " + CF + " del venditore"}, {"ancora " + CF}}));
  const auto r = post(app_, "/api/analyze?anteprima=1", {pdf});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const json answer = json::parse(r->body);
  EXPECT_EQ(answer["totale_entita"], 2);
  const json& pages = answer["anteprima"]["pagine"];
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["pagina"], 1);
  EXPECT_EQ(pages[0]["larghezza"], 595);
  EXPECT_EQ(pages[0]["altezza"], 842);
  ASSERT_FALSE(pages[0]["segni"].empty());
  for (const json& page : pages) {
    for (const json& mark : page["segni"]) {
      EXPECT_EQ(mark["tipo"], "CODICE_FISCALE");
      EXPECT_EQ(mark["valore"], CF);
      ASSERT_EQ(mark["rettangolo"].size(), 4u);
      EXPECT_LT(mark["rettangolo"][0].get<double>(), mark["rettangolo"][2].get<double>());
    }
  }
  EXPECT_EQ(pages[0]["contesti"], json({"il codice fiscale " + CF + " del venditore"}));
  // Without the question, the answer is as it was.
  const auto plain = post(app_, "/api/analyze", {pdf});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(json::parse(plain->body).contains("anteprima"));
}

TEST_F(Web, PagesAreRenderedOneAtATime) {
  const std::string pdf = as_string(lines_pdf({{"prima"}, {"seconda"}}));
  struct Case {
    const char* query;
    int status;
  };
  for (const Case& c : {Case{"?pagina=2", 200}, Case{"?pagina=3", 404}, Case{"?pagina=0", 400},
                        Case{"?pagina=due", 400}, Case{"", 400}}) {
    const auto r = post(app_, std::string("/api/page") + c.query, {pdf});
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    if (c.status != 200) continue;
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(r->body.substr(0, 4), "\x89PNG");
  }
  const auto not_pdf = post(app_, "/api/page?pagina=1", {std::string("nope")});
  ASSERT_TRUE(not_pdf);
  EXPECT_EQ(not_pdf->status, 415);
}

TEST_F(Web, TermsAndAreasGoWithTheAnonymisation) {
  const std::string pdf = as_string(lines_pdf({{"abita in Corso Francia n. 112", "nato a Torino il 14 giugno 1968",
                                                "resta questa riga"}}));
  const std::string options =
      R"({"terms": ["Corso Francia n. 112"], "areas": [[1, 60, 110, 400, 124]], "mode": "label"})";
  const auto r = post(app_, "/api/anonymize", {pdf, "atto.pdf", options});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("X-Velatro-Redacted"), "1");
  const std::string text = fixtures::all_text(as_bytes(r->body));
  EXPECT_EQ(text.find("Francia"), std::string::npos) << text;
  EXPECT_EQ(text.find("Torino"), std::string::npos) << text;
  EXPECT_NE(text.find("resta questa riga"), std::string::npos) << text;
  EXPECT_NE(text.find("[OMISSIS]"), std::string::npos) << text;
}

TEST(WebStartFile, TheFileTheLauncherWasGivenIsOffered) {
  const fs::path dir = fs::temp_directory_path() / ("velatro-start-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "Atto è.pdf";
  const std::string pdf = as_string(lines_pdf({{"prima"}}));
  fixtures::write_bytes(file, pdf);
  {
    const RunningApp given(create_app({}, {}, file));
    const auto r = given.client().Get("/api/file");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, pdf);
    // Sent percent-encoded (a header carries no raw UTF-8); this client hands
    // header values back decoded.
    EXPECT_EQ(r->get_header_value("X-Velatro-File-Name"), "Atto è.pdf");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
  }
  for (const fs::path& start : {fs::path(), dir / "manca.pdf"}) {
    const RunningApp app(create_app({}, {}, start));
    const auto r = app.client().Get("/api/file");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << start;
    EXPECT_FALSE(detail_of(r).empty());
  }
  fs::remove_all(dir);
}

TEST_F(Web, UnknownPathsAnswerInTheSameForm) {
  const auto r = app_.client().Get("/api/nulla");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(detail_of(r).empty());
}

}  // namespace
}  // namespace velatro::web
