#include "velatro/cli.hpp"

#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <cstdio>
#include <iostream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "velatro/batch.hpp"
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
  explicit ProgressLine(std::ostream& err, bool wanted = true)
      : err_(err), enabled_(wanted && &err == &std::cerr && ::isatty(STDERR_FILENO) == 1) {}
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

  app->add_option("input", o.inputs,
                  "PDF di ingresso (- per lo standard input); più PDF o cartelle per un lotto")
      ->required()
      ->type_name("PDF");
  app->add_option("-o,--output", o.output,
                  "PDF di uscita (default: <input>.anon.pdf), - per lo standard output")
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
  app->add_option("--terms", o.terms, "file di termini da oscurare sempre, uno per riga (tipo MANUALE)")
      ->type_name("FILE");
  app->add_option("--keep", o.keep,
                  "file di valori da non oscurare mai, uno per riga (es. il nome del notaio)")
      ->type_name("FILE");
  app->add_option("--pages", o.pages, "pagine da oscurare per intero, es. 3,5-7")->type_name("ELENCO");
  app->add_option("--areas", o.areas,
                  "file di aree da oscurare, una per riga: pagina x0 y0 x1 y1 (in punti)")
      ->type_name("FILE");
  CLI::Option* quiet = app->add_flag("--quiet", o.quiet, "nessun riepilogo né avanzamento, solo gli errori");
  CLI::Option* json = app->add_flag("--json", o.json, "il riepilogo come un solo oggetto JSON");
  quiet->excludes(json);
  json->excludes(quiet);
  app->add_option("--output-dir", o.output_dir,
                  "con più documenti, la cartella delle uscite (stessi percorsi relativi; default: "
                  "accanto a ogni ingresso)")
      ->type_name("CARTELLA");
  app->add_option("--jobs", o.jobs, "documenti elaborati insieme (default: i core disponibili)")
      ->check(CLI::Range(1, 1024).description(""))
      ->type_name("N");
  app->add_option("--timeout", o.timeout, "tempo massimo per documento, in secondi (default: 600)")
      ->check(CLI::Range(1, 1'000'000).description(""))
      ->type_name("SECONDI");
  app->add_option("--resume", o.resume,
                  "riprende un lotto: salta i documenti che questo report dà come riusciti e invariati")
      ->type_name("FILE");
  app->add_flag("--shared-pseudonyms", o.shared_pseudonyms,
                "con --mode pseudo, lo stesso valore ha lo stesso pseudonimo in tutto il lotto");
  app->add_option("--pseudonym-map", o.pseudonym_map,
                  "con --shared-pseudonyms, scrive le corrispondenze valore-pseudonimo (dati personali)")
      ->type_name("FILE");
  app->add_option("--pseudonimi-condivisi", o.shared_pseudonym_order)->group("");
  app->set_version_flag("--version", branding::banner(branding::VERSION) + "\n" + std::string(branding::LICENCE_LINE),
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
  if (!options.inputs.empty()) options.input = options.inputs.front();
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
  std::string name = input.filename().string();
  // A signed envelope ("atto.pdf.p7m", signed twice "atto.pdf.p7m.p7m")
  // comes out as the plain PDF it holds.
  const auto ends_with_p7m = [](const std::string& n) {
    if (n.size() <= 4) return false;
    std::string ext = n.substr(n.size() - 4);
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".p7m";
  };
  while (ends_with_p7m(name)) name.resize(name.size() - 4);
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

namespace {

bool valid_utf8(const std::string& line) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  const int32_t length = int32_t(line.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::vector<std::u32string> read_list(const fs::path& path, std::string_view option) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (fs::is_directory(path, ec))
    throw BadOptionValue("il file di " + std::string(option) + " '" + path.string() + "' è una cartella");
  if (!in)
    throw BadOptionValue("impossibile leggere il file di " + std::string(option) + " '" + path.string() +
                         "': " + reason_of(std::error_code(errno, std::generic_category())));
  std::vector<std::u32string> values;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a byte-order mark
    if (!valid_utf8(line))
      throw BadOptionValue("il file di " + std::string(option) + " '" + path.string() + "' non è in UTF-8 (riga " +
                           std::to_string(number) + ")");
    std::u32string value = text::collapse_ws(text::from_utf8(line));
    if (value.empty() || value.front() == U'#') continue;
    values.push_back(std::move(value));
  }
  if (in.bad())
    throw BadOptionValue("impossibile leggere il file di " + std::string(option) + " '" + path.string() + "'");
  return values;
}

namespace {

// A whole decimal number of `text`, or none.
template <class Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::set<int> parse_pages(std::string_view list) {
  std::set<int> pages;
  const auto bad = [&list](const std::string& why) {
    return BadOptionValue("elenco di pagine non valido '" + std::string(list) + "': " + why);
  };
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const std::size_t comma = std::min(list.find(',', begin), list.size());
    std::string piece;
    for (char c : list.substr(begin, comma - begin))
      if (c != ' ') piece += c;
    if (piece.empty()) throw bad("una voce è vuota");
    const std::size_t dash = piece.find('-');
    const std::optional<int> first = number_of<int>(std::string_view(piece).substr(0, dash));
    const std::optional<int> last =
        dash == std::string::npos ? first : number_of<int>(std::string_view(piece).substr(dash + 1));
    if (!first || !last) throw bad("'" + piece + "' non è un numero di pagina né un intervallo come 5-7");
    if (*first < 1 || *last < 1) throw bad("le pagine si contano da 1");
    if (*last < *first) throw bad("l'intervallo " + piece + " va all'indietro");
    if (*last - *first > 1'000'000) throw bad("l'intervallo " + piece + " è troppo ampio");
    for (int page = *first; page <= *last; ++page) pages.insert(page);
    begin = comma + 1;
  }
  return pages;
}

std::vector<ManualArea> read_areas(const fs::path& path) {
  std::vector<ManualArea> areas;
  int number = 0;
  for (const std::u32string& line : read_list(path, "--areas")) {
    ++number;
    std::string plain = text::to_utf8(line);
    for (char& c : plain)
      if (c == ',' || c == ';' || c == '\t') c = ' ';
    std::istringstream fields(plain);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    const auto bad = [&](const std::string& why) {
      return BadOptionValue("area non valida nel file '" + path.string() + "' (" + text::to_utf8(line) + "): " + why);
    };
    if (words.size() != 5) throw bad("servono pagina x0 y0 x1 y1");
    const std::optional<int> page = number_of<int>(words[0]);
    if (!page || *page < 1) throw bad("la pagina è un numero da 1");
    double corner[4];
    for (int i = 0; i < 4; ++i) {
      const std::optional<double> value = number_of<double>(words[std::size_t(i) + 1]);
      if (!value || !std::isfinite(*value)) throw bad("'" + words[std::size_t(i) + 1] + "' non è un numero");
      corner[i] = *value;
    }
    ManualArea area;
    area.page = *page;
    area.rect = {corner[0], corner[1], corner[2], corner[3]};
    if (!(area.rect.x0 < area.rect.x1 && area.rect.y0 < area.rect.y1)) throw bad("serve x0 < x1 e y0 < y1");
    areas.push_back(area);
  }
  return areas;
}

std::string summary_json(const CliOptions& o, const Report& report) {
  nlohmann::ordered_json summary;
  summary["input"] = o.input;
  summary["output"] = o.dry_run ? nlohmann::ordered_json() : nlohmann::ordered_json(report.output_path.value_or(""));
  summary["esito"] = "ok";
  summary["stato"] = STATUS_OK;
  summary["simulazione"] = o.dry_run;
  const std::vector<Finding> findings = report.findings();
  summary["entita"] = findings.size();
  nlohmann::ordered_json by_type = nlohmann::ordered_json::object();
  for (const auto& [entity, count] : report.counts_by_entity()) by_type[entity] = count;
  summary["per_tipo"] = std::move(by_type);
  summary["verificato"] = !o.dry_run;
  summary["note"] = report.notes;
  summary["report"] = o.report ? nlohmann::ordered_json(*o.report) : nlohmann::ordered_json();
  return summary.dump();
}

namespace {

// A stream that drops what it is given (the summary under --quiet).
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

Bytes read_stream(std::istream& in) {
  Bytes bytes;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
  return bytes;
}

Bytes read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category());
  Bytes bytes = read_stream(in);
  if (in.bad()) throw std::system_error(EIO, std::generic_category());
  return bytes;
}

// Writes `bytes` to `path` through a new file beside it, renamed over it
// once complete, so that a failure leaves no partial output.
void write_file_whole(const fs::path& path, const Bytes& bytes) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::system_error(e, std::generic_category());
    }
    done += std::size_t(n);
  }
  const mode_t mask = ::umask(0);  // read back, then put back at once
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    throw std::system_error(e, std::generic_category());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    throw std::system_error(e, std::generic_category());
  }
}

}  // namespace

int anonymize_cmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Library& library) {
  return anonymize_cmd(args, std::cin, out, err, library);
}

std::vector<std::pair<std::string, std::u32string>> read_pseudonym_order(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::pair<std::string, std::u32string>> order;
  try {
    const nlohmann::json values = nlohmann::json::parse(in);
    for (const auto& item : values) order.emplace_back(item.at(0).get<std::string>(), text::from_utf8(item.at(1).get<std::string>()));
  } catch (const nlohmann::json::exception&) {
    throw BadOptionValue("elenco dei pseudonimi condivisi illeggibile: " + path.string());
  }
  return order;
}

namespace {

// The cores this process may run on.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int batch_cmd(const CliOptions& o, std::ostream& out, std::ostream& err) {
  const auto usage = [&err](const std::string& why) {
    err << "errore: " << why << "\n";
    return STATUS_USAGE;
  };
  if (o.output) return usage("con più documenti -o non si usa: indica la cartella delle uscite con --output-dir");
  if (std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end())
    return usage("lo standard input (-) vale per un solo documento");
  if (o.json) return usage("--json vale per un solo documento: con più documenti usa --report FILE (JSON Lines)");
  if (o.shared_pseudonyms && o.mode != MODE_PSEUDO) return usage("--shared-pseudonyms vale con --mode pseudo");
  if (o.pseudonym_map && !o.shared_pseudonyms) return usage("--pseudonym-map vale con --shared-pseudonyms");
  if (o.ner && !ner_available(o.ner_model)) {
    err << "errore: il modello NER '" << o.ner_model << "' non è disponibile.\n" << NER_INSTALL_HINT << "\n";
    return STATUS_UNAVAILABLE;
  }
  // The lists are read once here, so that a bad one stops the batch before it starts.
  try {
    if (o.terms) read_list(*o.terms, "--terms");
    if (o.keep) read_list(*o.keep, "--keep");
    if (o.areas) read_areas(*o.areas);
    if (o.pages) parse_pages(*o.pages);
  } catch (const BadOptionValue& e) {
    return usage(e.what());
  }
  std::vector<batch::Document> documents;
  try {
    documents = batch::collect(o.inputs, o.output_dir ? std::optional<fs::path>(*o.output_dir) : std::nullopt);
  } catch (const batch::BatchError& e) {
    return usage(e.what());
  }
  if (o.report) {
    for (const batch::Document& d : documents)
      if (same_file(*o.report, d.input) || same_file(*o.report, d.output))
        return usage("il file del report deve essere diverso dai PDF di ingresso e di uscita");
  }

  batch::Options options;
  options.jobs = o.jobs > 0 ? o.jobs : usable_cores();
  options.timeout_seconds = o.timeout;
  options.dry_run = o.dry_run;
  options.report = o.report ? std::optional<fs::path>(*o.report) : std::nullopt;
  options.resume = o.resume ? std::optional<fs::path>(*o.resume) : std::nullopt;
  options.shared_pseudonyms = o.shared_pseudonyms;
  options.pseudonym_map = o.pseudonym_map ? std::optional<fs::path>(*o.pseudonym_map) : std::nullopt;
  options.progress = !o.quiet && ::isatty(STDERR_FILENO) == 1 && &err == &std::cerr;
  options.quiet = o.quiet;
  std::vector<std::string>& pass = options.options;
  pass.insert(pass.end(), {"--mode", o.mode});
  if (o.ner) pass.push_back("--ner");
  if (o.ner_places) pass.push_back("--ner-luoghi");
  if (o.ner_model != DEFAULT_MODEL) pass.insert(pass.end(), {"--ner-model", o.ner_model});
  if (o.addresses) pass.push_back("--indirizzi");
  if (o.ocr) pass.push_back("--ocr");
  if (o.ocr_lang != DEFAULT_LANG) pass.insert(pass.end(), {"--ocr-lang", o.ocr_lang});
  if (o.entities) pass.insert(pass.end(), {"--entities", *o.entities});
  if (o.min_score > 0) pass.insert(pass.end(), {"--min-score", std::to_string(o.min_score)});
  if (o.terms) pass.insert(pass.end(), {"--terms", *o.terms});
  if (o.keep) pass.insert(pass.end(), {"--keep", *o.keep});
  if (o.pages) pass.insert(pass.end(), {"--pages", *o.pages});
  if (o.areas) pass.insert(pass.end(), {"--areas", *o.areas});
  // The program that runs each document: this one (tests put a stand-in).
  std::error_code ec;
  const char* child = ::getenv("VELATRO_BATCH_CHILD");
  options.program = child && *child ? fs::path(child) : fs::canonical("/proc/self/exe", ec);
  try {
    return batch::run(documents, options, out, err);
  } catch (const std::exception& e) {
    err << "errore: lotto non riuscito: " << e.what() << "\n";
    return STATUS_FAILED;
  }
}

namespace {

// The run of one parsed command line; errors go to `err` with their "errore: "
// prefix, the summary to `said`.
int run_command(const CliOptions& o, std::istream& in, std::ostream& out, std::ostream& said, std::ostream& err,
                std::ostream& terminal, const Library& library) {
  const bool from_stdin = o.input == "-";
  const bool to_stdout = !o.dry_run && o.output && *o.output == "-";
  const fs::path input = o.input;
  std::error_code ec;
  if (!from_stdin) {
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
  } else {
    if (!o.dry_run && !o.output) {
      err << "errore: con il PDF dallo standard input indica l'uscita con -o (- per lo standard output)\n";
      return STATUS_USAGE;
    }
    if (&in == &std::cin && ::isatty(STDIN_FILENO) == 1) {
      err << "errore: lo standard input è un terminale: invia il PDF con una pipe o con <\n";
      return STATUS_USAGE;
    }
  }
  if (to_stdout && &out == &std::cout && ::isatty(STDOUT_FILENO) == 1) {
    err << "errore: lo standard output è un terminale: reindirizzalo a un file o indica -o FILE\n";
    return STATUS_USAGE;
  }
  const fs::path output = to_stdout ? fs::path()
                          : o.output ? fs::path(*o.output)
                          : from_stdin ? fs::path()
                                       : detail::default_output_path(input);
  // The library refuses an output path that resolves to the input; another
  // name of the same file (a hard link) would be truncated by the save while
  // the document is still being read from it.
  if (!o.dry_run && !from_stdin && !to_stdout && same_file(input, output)) {
    err << "errore: il file di uscita deve essere diverso da quello di ingresso\n";
    return STATUS_USAGE;
  }
  if (o.report && ((!from_stdin && same_file(*o.report, input)) ||
                   (!o.dry_run && !to_stdout && same_file(*o.report, output)))) {
    err << "errore: il file del report deve essere diverso dal PDF di ingresso e da quello di "
           "uscita\n";
    return STATUS_USAGE;
  }

  Config config = detail::config_from(o);
  try {
    if (o.terms)
      for (std::u32string& term : read_list(*o.terms, "--terms")) config.terms.push_back({std::move(term)});
    if (o.keep) config.keep = read_list(*o.keep, "--keep");
    if (o.areas)
      for (ManualArea& area : read_areas(*o.areas)) config.areas.push_back(area);
    if (o.shared_pseudonym_order) config.pseudonym_order = read_pseudonym_order(*o.shared_pseudonym_order);
  } catch (const BadOptionValue& e) {
    err << "errore: " << e.what() << "\n";
    return STATUS_USAGE;
  }

  try {
    // Loads the chosen model, which then stays cached for the run.
    if (o.ner && !ner_available(o.ner_model)) {
      err << "errore: il modello NER '" << o.ner_model << "' non è disponibile.\n"
          << NER_INSTALL_HINT << "\n";
      return STATUS_UNAVAILABLE;
    }

    std::optional<Bytes> bytes;
    if (from_stdin) {
      bytes = read_stream(in);
    } else if (to_stdout) {
      bytes = read_whole_file(input);
    }
    if (o.pages) {
      std::set<int> pages;
      try {
        pages = parse_pages(*o.pages);
      } catch (const BadOptionValue& e) {
        err << "errore: " << e.what() << "\n";
        return STATUS_USAGE;
      }
      const std::vector<Rect> boxes = bytes ? page_boxes(Source(*bytes)) : page_boxes(Source(input));
      for (const int page : pages) {
        if (page > int(boxes.size())) {
          err << "errore: --pages: la pagina " << page << " non esiste, il documento ha " << boxes.size()
              << (boxes.size() == 1 ? " pagina\n" : " pagine\n");
          return STATUS_USAGE;
        }
        ManualArea area;
        area.page = page;
        area.rect = boxes[std::size_t(page) - 1];
        config.areas.push_back(area);
      }
    }

    Report report;
    Bytes produced;
    try {
      ProgressLine progress(terminal, !o.quiet && !o.json);
      config.progress = [&progress](Pass pass, int page, int pages) { progress.show(pass, page, pages); };
      if (o.dry_run) {
        report = bytes ? (library.analyze_bytes ? library.analyze_bytes(*bytes, config) : analyze(Source(*bytes), config))
                       : library.analyze(input, config);
      } else if (bytes) {
        auto done = library.anonymize_bytes ? library.anonymize_bytes(*bytes, config) : anonymize_bytes(*bytes, config);
        produced = std::move(done.first);
        report = std::move(done.second);
      } else {
        report = library.anonymize(input, output, config);
      }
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
    if (bytes) {
      report.input_path = o.input;
      if (!o.dry_run) {
        if (to_stdout) {
          out.write(reinterpret_cast<const char*>(produced.data()), std::streamsize(produced.size()));
          out.flush();
          if (!out) {
            err << "errore: impossibile scrivere il PDF sullo standard output\n";
            return STATUS_FAILED;
          }
          report.output_path = "-";
        } else {
          try {
            write_file_whole(output, produced);
          } catch (const std::system_error& e) {
            err << "errore: impossibile scrivere il PDF '" << output.string() << "': " << reason_of(e.code())
                << "\n";
            return STATUS_FAILED;
          }
          report.output_path = fs::absolute(output, ec).string();
        }
      }
    }

    if (o.json) {
      said << summary_json(o, report) << "\n";
    } else {
      detail::print_summary(said, report, o.dry_run, o.ner);
    }

    if (o.report) {
      try {
        detail::write_report(*o.report, report);
      } catch (const std::system_error& e) {
        said.flush();
        err << "errore: impossibile scrivere il report '" << *o.report
            << "': " << reason_of(e.code()) << "\n";
        return STATUS_FAILED;
      }
      if (!o.json) said << "report: " << *o.report << "\n";
    }
    return STATUS_OK;
  } catch (const fs::filesystem_error& e) {
    err << "errore: operazione sul file system non riuscita per '" << e.path1().string()
        << "': " << reason_of(e.code()) << "\n";
  } catch (const std::system_error& e) {
    err << "errore: impossibile leggere il file '" << o.input << "': " << reason_of(e.code()) << "\n";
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

}  // namespace

int anonymize_cmd(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                  const Library& library) {
  ParseOutcome parsed = detail::parse_command_line(args, out, err);
  if (!parsed.options) return parsed.status;
  const CliOptions& o = *parsed.options;
  std::error_code ec;
  if (o.inputs.size() > 1 || o.output_dir || (o.input != "-" && fs::is_directory(o.input, ec)))
    return batch_cmd(o, out, err);
  for (const char* option : {"--resume", "--shared-pseudonyms", "--pseudonym-map"}) {
    const bool given = (std::string_view(option) == "--resume" && o.resume) ||
                       (std::string_view(option) == "--shared-pseudonyms" && o.shared_pseudonyms) ||
                       (std::string_view(option) == "--pseudonym-map" && o.pseudonym_map);
    if (given) {
      err << "errore: " << option << " vale per un lotto di più documenti (più ingressi, una cartella o --output-dir)\n";
      return STATUS_USAGE;
    }
  }
  const bool to_stdout = !o.dry_run && o.output && *o.output == "-";
  // With the PDF on standard output, the summary goes to standard error.
  NullBuffer nothing;
  std::ostream quiet(&nothing);
  std::ostream& said = o.quiet ? quiet : to_stdout ? err : out;
  if (!o.json) return run_command(o, in, out, said, err, err, library);

  // For scripts: the outcome is one JSON object, also when the run fails.
  std::ostringstream errors;
  const int status = run_command(o, in, out, said, errors, err, library);
  err << errors.str();
  if (status != STATUS_OK) {
    std::string message = errors.str();
    if (message.rfind("errore: ", 0) == 0) message.erase(0, 8);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    nlohmann::ordered_json failed;
    failed["input"] = o.input;
    failed["esito"] = "errore";
    failed["stato"] = status;
    failed["messaggio"] = message;
    said << failed.dump() << "\n";
  }
  return status;
}

}  // namespace detail

int anonymize_cmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const detail::Library library{
      [](const fs::path& input, const Config& config) { return analyze(input, config); },
      [](const fs::path& input, const fs::path& output, const Config& config) {
        return anonymize(input, output, config);
      },
      [](const Bytes& input, const Config& config) { return analyze(Source(input), config); },
      [](const Bytes& input, const Config& config) { return anonymize_bytes(input, config); }};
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
