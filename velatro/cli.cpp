#include "velatro/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>
#include <unicode/uchar.h>

#include "velatro/branding.hpp"
#include "velatro/frontend.hpp"
#include "velatro/velatro.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;

constexpr const char* DESCRIPTION =
    "Anonimizza un PDF testuale in locale, senza inviare nulla in rete. Usa 'velatro serve' per "
    "l'interfaccia web.";

// The entity types that --entities offers, in ascending code-point order,
// joined by ", ".
std::string entity_codes() {
  std::vector<std::string_view> codes;
  for (const auto& [code, label] : LABELS) codes.push_back(code);
  std::sort(codes.begin(), codes.end());
  std::string joined;
  for (std::string_view code : codes) joined.append(joined.empty() ? "" : ", ").append(code);
  return joined;
}

constexpr const char* NER_INSTALL_HINT =
    "  Per i nomi propri serve Velatro compilato con il motore linguistico "
    "(-DVELATRO_WITH_NLP=ON) e con i modelli installati in share/velatro/models "
    "(oppure nella cartella indicata da VELATRO_MODELS).";

constexpr const char* WEB_UNAVAILABLE =
    "errore: l'interfaccia web richiede le dipendenze extra.\n"
    "  Installa il pacchetto libcpp-httplib-dev (scripts/setup lo fa) e ricompila Velatro "
    "con -DVELATRO_WITH_WEB=ON.\n";

// Width to which the summary pads entity type codes.
constexpr std::size_t ENTITY_COLUMN = 18;

std::string padded_entity(const std::string& entity) {
  // Codes are ASCII, but count code points so that padding stays right for
  // any text.
  std::size_t chars = 0;
  for (unsigned char c : entity) chars += (c & 0xC0) != 0x80;
  std::string out = entity;
  if (chars < ENTITY_COLUMN) out.append(ENTITY_COLUMN - chars, ' ');
  return out;
}

void append_hex(std::string& out, char prefix, unsigned value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

bool is_invisible_category(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn, also every value beyond U+10FFFF
    case U_SPACE_SEPARATOR:      // Zs
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
      return true;
    default:
      return false;
  }
}

using frontend::reason_of;

// The reason of a document error for the user. MuPDF's own message is
// technical English: it follows, as a detail, an Italian explanation.
std::string reason_of(const PdfError& e) {
  if (!e.from_mupdf()) return e.what();
  return std::string("il file è danneggiato o non è un PDF valido (dettaglio tecnico: ") + e.what() + ")";
}

// One line on standard error that shows which page of which pass is being
// worked on, rewritten in place and cleared when the run ends. Only when
// standard error is a terminal.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err)
      : err_(err), enabled_(&err == &std::cerr && ::isatty(STDERR_FILENO) == 1) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() {
    if (shown_) err_ << "\r\x1b[K" << std::flush;
  }

  void show(Pass pass, int page, int pages) {
    if (!enabled_) return;
    err_ << "\r\x1b[K" << (pass == Pass::analysis ? "analisi" : "oscuramento") << ": pagina "
         << page << " di " << pages << std::flush;
    shown_ = true;
  }

 private:
  std::ostream& err_;
  bool enabled_;
  bool shown_ = false;
};

}  // namespace

std::unique_ptr<CLI::App> build_parser(CliOptions& o) {
  auto app = std::make_unique<CLI::App>(DESCRIPTION, "velatro");
  frontend::italian_help(*app);

  app->add_option("input", o.input, "PDF di ingresso")->required()->type_name("PDF");
  app->add_option("-o,--output", o.output, "PDF di uscita (default: <input>.anon.pdf)")
      ->type_name("PDF");
  app->add_flag("--dry-run", o.dry_run, "mostra solo cosa verrebbe oscurato, senza scrivere il PDF");
  app->add_option("--mode", o.mode,
                  "blackbox: riquadro nero (default). label: segnaposto generico. pseudo: "
                  "segnaposto numerato e coerente, es. [PERSONA 1]")
      ->check(CLI::IsMember({std::string(MODE_BLACKBOX), std::string(MODE_LABEL),
                             std::string(MODE_PSEUDO)}))
      ->type_name("MODO");
  app->add_flag("--ner", o.ner,
                std::string("rileva anche i nomi propri (richiede ") + NER_ENGINE_NAME + ")");
  app->add_flag("--ner-luoghi", o.ner_places, "con --ner, oscura anche luoghi e organizzazioni");
  app->add_option("--ner-model", o.ner_model, std::string("modello dei nomi (default: ") + DEFAULT_MODEL + ")")
      ->type_name("ID");
  app->add_flag("--indirizzi", o.addresses, "oscura anche indirizzi postali e date di nascita");
  app->add_flag("--ocr", o.ocr, "elabora anche i PDF scansionati via OCR (richiede Tesseract)");
  app->add_option("--ocr-lang", o.ocr_lang,
                  std::string("lingua OCR (default: ") + DEFAULT_LANG + ")")
      ->type_name("LINGUA");
  app->add_option("--entities", o.entities,
                  "elenco separato da virgole, fra: " + entity_codes())
      ->type_name("TIPI");
  app->add_option("--min-score", o.min_score, "soglia di confidenza minima (0-1)")
      ->check(CLI::Validator(
          [](const std::string& value) {
            return detail::valid_min_score(value) ? std::string()
                                                  : "la soglia deve essere un numero fra 0 e 1: " + value;
          },
          "", "soglia"))
      ->type_name("NUMERO");
  app->add_option("--report", o.report, "scrive il report in JSON nel file indicato")
      ->type_name("FILE");
  app->set_version_flag("--version", branding::banner(branding::VERSION),
                        "mostra la versione ed esce");
  app->set_help_flag("-h,--help", "mostra questo aiuto ed esce");
  return app;
}

namespace detail {

bool valid_min_score(const std::string& value) {
  double score = 0;
  const char* end = value.data() + value.size();
  const auto [stop, ec] = std::from_chars(value.data(), end, score);
  return ec == std::errc() && stop == end && score >= 0.0 && score <= 1.0;  // false for NaN
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  ParseOutcome outcome;
  CliOptions options;
  auto app = build_parser(options);

  if (const auto status = frontend::parse_arguments(*app, args, out, err)) {
    outcome.status = *status;
    return outcome;
  }
  outcome.options = std::move(options);
  return outcome;
}

std::string quoted_text(std::u32string_view text) {
  const bool has_apostrophe = text.find(U'\'') != std::u32string_view::npos;
  const bool has_quotation = text.find(U'"') != std::u32string_view::npos;
  const char32_t delimiter = has_apostrophe && !has_quotation ? U'"' : U'\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += static_cast<char>(delimiter);
  for (const char32_t c : text) {
    if (c == U'\\') {
      out += "\\\\";
    } else if (c == delimiter) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, 'x', c, 2);
    } else if (c > 0x7F && is_invisible_category(c)) {
      if (c <= 0xFF) {
        append_hex(out, 'x', c, 2);
      } else if (c <= 0xFFFF) {
        append_hex(out, 'u', c, 4);
      } else {
        append_hex(out, 'U', c, 8);
      }
    } else {
      out += text::to_utf8(c);
    }
  }
  out += static_cast<char>(delimiter);
  return out;
}

fs::path default_output_path(const fs::path& input) {
  const std::string name = input.filename().string();
  const std::size_t dot = name.rfind('.');
  std::string stem = name;
  if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) stem = name.substr(0, dot);
  fs::path output = input;
  output.replace_filename(stem + ".anon.pdf");
  return output;
}

std::optional<std::set<std::string>> parse_entities(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::set<std::string> codes;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = value->find(',', begin);
    const std::string_view piece = std::string_view(*value).substr(
        begin, comma == std::string::npos ? std::string::npos : comma - begin);
    codes.insert(text::to_utf8(text::to_upper(text::strip(text::from_utf8(piece)))));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  return codes;
}

Config config_from(const CliOptions& o) {
  Config config;
  config.mode = o.mode;
  config.min_score = o.min_score;
  config.entities = parse_entities(o.entities);
  config.use_ner = o.ner;
  config.ner_include_places = o.ner_places;
  config.ner_model = o.ner_model;
  config.use_addresses = o.addresses;
  config.use_ocr = o.ocr;
  config.ocr_lang = o.ocr_lang;
  return config;
}

void print_summary(std::ostream& out, const Report& report, bool dry_run, bool ner_used) {
  const std::vector<Finding> findings = report.findings();
  out << (dry_run ? "Da oscurare: " : "Oscurate: ") << findings.size() << " entità\n";
  for (const auto& [entity, count] : report.counts_by_entity()) {
    out << "  " << padded_entity(entity) << " " << count << "\n";
  }
  if (dry_run) {
    for (const PageReport& page : report.pages) {
      for (const Finding& f : page.findings) {
        out << "  p." << page.number << " " << padded_entity(f.entity()) << " " << quoted_text(f.text())
            << " (" << f.source() << ")\n";
      }
    }
  } else {
    const std::string output = report.output_path.value_or("");
    if (!findings.empty()) {
      out << "Verifica: nessuna entità rilevata è più estraibile dal PDF di uscita.\n";
      out << "Uscita: " << output << "\n";
    } else {
      out << "Uscita: " << output << " (nessuna PII trovata)\n";
    }
  }
  if (report.used_ocr) {
    out << "Nota: pagine scansionate elaborate via OCR (testo riconosciuto, non perfetto).\n";
  }
  for (const std::string& note : report.notes) out << "Attenzione: " << note << "\n";
  if (!ner_used) {
    out << "Nota: i nomi propri non sono stati cercati. Aggiungi --ner per includerli.\n";
  }
}

void write_report(const fs::path& path, const Report& report) {
  const std::string json = report_json_indented(report.to_dict());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::system_error(errno, std::generic_category());
  const std::size_t written = std::fwrite(json.data(), 1, json.size(), file);
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (written != json.size()) throw std::system_error(write_errno, std::generic_category());
  if (!closed) throw std::system_error(errno, std::generic_category());
}

int anonymize_cmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Library& library) {
  ParseOutcome parsed = detail::parse_command_line(args, out, err);
  if (!parsed.options) return parsed.status;
  const CliOptions& o = *parsed.options;

  const fs::path input = o.input;
  std::error_code ec;
  if (!fs::is_regular_file(input, ec)) {
    err << "errore: file non trovato: " << o.input << "\n";
    return STATUS_USAGE;
  }
  if (std::FILE* readable = std::fopen(input.c_str(), "rb")) {
    std::fclose(readable);
  } else {
    err << "errore: impossibile leggere il file '" << o.input
        << "': " << reason_of(std::error_code(errno, std::generic_category())) << "\n";
    return STATUS_FAILED;
  }
  const fs::path output = o.output ? fs::path(*o.output) : detail::default_output_path(input);
  // The library refuses an output path that resolves to the input; another
  // name of the same file (a hard link) would be truncated by the save while
  // the document is still being read from it.
  if (!o.dry_run && same_file(input, output)) {
    err << "errore: il file di uscita deve essere diverso da quello di ingresso\n";
    return STATUS_USAGE;
  }
  if (o.report && (same_file(*o.report, input) || (!o.dry_run && same_file(*o.report, output)))) {
    err << "errore: il file del report deve essere diverso dal PDF di ingresso e da quello di "
           "uscita\n";
    return STATUS_USAGE;
  }

  try {
    // Loads the chosen model, which then stays cached for the run.
    if (o.ner && !ner_available(o.ner_model)) {
      err << "errore: il modello NER '" << o.ner_model << "' non è disponibile.\n"
          << NER_INSTALL_HINT << "\n";
      return STATUS_UNAVAILABLE;
    }

    Report report;
    try {
      ProgressLine progress(err);
      Config config = detail::config_from(o);
      config.progress = [&progress](Pass pass, int page, int pages) {
        progress.show(pass, page, pages);
      };
      report = o.dry_run ? library.analyze(input, config) : library.anonymize(input, output, config);
    } catch (const NoExtractableText& e) {
      err << "errore: " << e.what() << "\n";
      return STATUS_NO_TEXT;
    } catch (const OcrUnavailable& e) {
      err << "errore: " << e.what() << "\n";
      return STATUS_UNAVAILABLE;
    } catch (const NerUnavailable& e) {
      err << "errore: " << e.what() << "\n";
      return STATUS_UNAVAILABLE;
    } catch (const VerificationFailed& e) {
      err << "errore: " << e.what() << "\n";
      const char* kind = dynamic_cast<const TextLost*>(&e) ? "  testo perso: " : "  residuo: ";
      for (const std::string& item : e.leaked()) err << kind << item << "\n";
      return STATUS_LEAK;
    } catch (const std::invalid_argument& e) {
      // The library refuses an output that is the input itself.
      err << "errore: " << e.what() << "\n";
      return STATUS_USAGE;
    }

    detail::print_summary(out, report, o.dry_run, o.ner);

    if (o.report) {
      try {
        detail::write_report(*o.report, report);
      } catch (const std::system_error& e) {
        out.flush();
        err << "errore: impossibile scrivere il report '" << *o.report
            << "': " << reason_of(e.code()) << "\n";
        return STATUS_FAILED;
      }
      out << "report: " << *o.report << "\n";
    }
    return STATUS_OK;
  } catch (const fs::filesystem_error& e) {
    err << "errore: operazione sul file system non riuscita per '" << e.path1().string()
        << "': " << reason_of(e.code()) << "\n";
  } catch (const std::bad_alloc&) {
    err << "errore: memoria insufficiente per elaborare il PDF\n";
  } catch (const PdfError& e) {
    if (e.out_of_memory()) {
      err << "errore: memoria insufficiente per elaborare il PDF\n";
    } else {
      err << "errore: impossibile elaborare il PDF '" << o.input << "': " << reason_of(e) << "\n";
    }
  } catch (const std::exception& e) {
    err << "errore: operazione non riuscita: " << e.what() << "\n";
  }
  return STATUS_FAILED;
}

}  // namespace detail

int anonymize_cmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const detail::Library library{
      [](const fs::path& input, const Config& config) { return analyze(input, config); },
      [](const fs::path& input, const fs::path& output, const Config& config) {
        return anonymize(input, output, config);
      }};
  return detail::anonymize_cmd(args, out, err, library);
}

int anonymize_cmd(const std::vector<std::string>& args) {
  return anonymize_cmd(args, std::cout, std::cerr);
}

int gui_cmd(const std::vector<std::string>& args) { return frontend::run_beside("velatro-gui", args, std::cerr); }

int main(const std::vector<std::string>& args, std::span<const SubCommand> commands) {
  if (!args.empty()) {
    for (const SubCommand& command : commands) {
      if (args.front() == command.name) return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (args.front() == "serve" || args.front() == "gui") {
      // This build has no HTTP server, and the desktop launcher runs on it.
      std::cerr << WEB_UNAVAILABLE;
      return STATUS_UNAVAILABLE;
    }
  }
  return anonymize_cmd(args);
}

int main(const std::vector<std::string>& args) {
#ifdef VELATRO_HAVE_WEB
  static constexpr SubCommand COMMANDS[] = {{"gui", gui_cmd}};
  return main(args, COMMANDS);
#else
  return main(args, {});
#endif
}

}  // namespace velatro
