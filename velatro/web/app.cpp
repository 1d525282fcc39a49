#include "velatro/web/app.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "velatro/branding.hpp"
#include "velatro/velatro.hpp"

namespace velatro::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The "options" field is small JSON; a client cannot make the server hold
// more than this much of it.
constexpr std::size_t MAX_OPTIONS_BYTES = std::size_t{8} * 1024 * 1024;

// Runs of the library at once, whatever the number of requests: each run can
// hold a large document in memory and keeps one core busy.
std::size_t run_pool_size() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 2, 8);
}

// The pool shared by every request of every application in the process. It
// lives until the process ends: its threads wait for work and hold nothing.
httplib::ThreadPool& run_pool() {
  static httplib::ThreadPool* pool = new httplib::ThreadPool(run_pool_size());
  return *pool;
}

// JSON text for an answer: one line, non-ASCII as it is, ill-formed UTF-8
// replaced rather than refused.
std::string json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Every answer of the server may hold what a document says (values, page
// images, the PDF itself, an error that quotes its text): no cache keeps it,
// and no browser reads it as anything but its declared type.
void set_no_store(httplib::Response& res) {
  res.set_header(std::string(NO_STORE.first), std::string(NO_STORE.second));
  res.set_header("X-Content-Type-Options", "nosniff");
}

void answer_detail(httplib::Response& res, int status, const std::string& detail) {
  res.status = status;
  res.headers.clear();
  ordered_json body = ordered_json::object();
  body["detail"] = detail;
  res.set_content(json_text(body), "application/json");
  set_no_store(res);
}

// The entity types in ascending code-point order.
std::vector<std::string> entity_codes() {
  std::vector<std::string> codes;
  for (const auto& [code, label] : LABELS) codes.emplace_back(code);
  std::sort(codes.begin(), codes.end());
  return codes;
}

bool is_mode(const std::string& mode) {
  return mode == MODE_BLACKBOX || mode == MODE_LABEL || mode == MODE_PSEUDO;
}

// Body of the answers that the HTTP server makes on its own (unknown path,
// unreadable request...): the same {"detail": ...} form as every other error.
std::string server_detail(int status) {
  switch (status) {
    case 404:
      return "Risorsa non trovata.";
    case 405:
      return "Metodo non consentito.";
    case 413:
      return "File troppo grande (massimo " + std::to_string(MAX_BYTES / 1024 / 1024) + " MB).";
    default:
      return status < 500 ? "Richiesta non valida." : "Errore interno del server.";
  }
}

ordered_json info_payload(const ErrorLog& log) {
  // An engine whose check fails for any reason counts as unavailable: the
  // page must still load.
  auto checked = [&log](const char* what, auto check) {
    try {
      return static_cast<bool>(check());
    } catch (const std::exception& e) {
      if (log) log(std::string("controllo ") + what + " non riuscito: " + e.what());
      return false;
    }
  };
  ordered_json info = ordered_json::object();
  info["name"] = std::string(branding::APP_NAME);
  info["tagline"] = std::string(branding::APP_TAGLINE);
  info["description"] = std::string(branding::APP_DESCRIPTION);
  info["poweredBy"] = std::string(branding::POWERED_BY);
  info["version"] = std::string(branding::VERSION);
  info["nerAvailable"] = checked("NER", [] { return ner_available(DEFAULT_MODEL); });
  info["nerModel"] = DEFAULT_MODEL;
  info["ocrAvailable"] = checked("OCR", [] { return ocr_available(DEFAULT_LANG); });
  info["entities"] = entity_codes();
  return info;
}

// The report's JSON form with "nome_file" after "pagine".
ordered_json analysis_answer(const Report& report, const std::optional<std::string>& filename) {
  const ordered_json dict = report.to_dict();
  const ordered_json name =
      filename ? ordered_json(text::to_utf8(text::from_utf8(*filename))) : ordered_json(nullptr);
  ordered_json out = ordered_json::object();
  for (auto it = dict.begin(); it != dict.end(); ++it) {
    out[it.key()] = it.value();
    if (it.key() == "pagine") out["nome_file"] = name;
  }
  if (!out.contains("nome_file")) out["nome_file"] = name;
  return out;
}

// The exact marks of the redaction pass per page, with the page sizes and a
// few words around each finding, for the page's preview.
ordered_json preview_answer(const MarkPlan& plan) {
  ordered_json pages = ordered_json::array();
  for (const PlannedPage& page : plan.pages) {
    ordered_json marks = ordered_json::array();
    for (const PlannedMark& mark : page.marks) {
      ordered_json item = ordered_json::object();
      item["tipo"] = mark.entity;
      item["valore"] = mark.value;
      item["rettangolo"] = {mark.rect.x0, mark.rect.y0, mark.rect.x1, mark.rect.y1};
      item["area"] = mark.area;
      marks.push_back(std::move(item));
    }
    ordered_json item = ordered_json::object();
    item["pagina"] = page.number;
    item["larghezza"] = page.width;
    item["altezza"] = page.height;
    item["segni"] = std::move(marks);
    item["contesti"] = page.contexts;
    pages.push_back(std::move(item));
  }
  ordered_json out = ordered_json::object();
  out["pagine"] = std::move(pages);
  return out;
}

// Zoom of a rendered preview page: 1.5 (108 dpi) reads well on screen.
constexpr double PREVIEW_ZOOM = 1.5;

void handle_upload(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader, bool anonymise, detail::RunRegistry& runs) {
  detail::Upload upload;
  Config config;
  // A run that the client named can be stopped by a cancel request; it is
  // registered before its upload is read, so that a cancel during the upload
  // counts too.
  std::unique_ptr<detail::RunRegistry::Entry> registered;
  try {
    if (req.has_param("run")) registered = runs.add(req.get_param_value("run"));
    upload = detail::read_pdf(req, reader);
    config = detail::config_from(nlohmann::json::parse(upload.options.value_or("{}")));
  } catch (const detail::HttpError& e) {
    answer_detail(res, e.status(), e.what());
    return;
  }

  Report report;
  Bytes output;
  // "?anteprima=1": the analysis answer also gives what the redaction pass
  // would mark.
  const bool preview = !anonymise && req.has_param("anteprima") && req.get_param_value("anteprima") != "0";
  std::optional<ordered_json> planned;
  // A client that goes away stops the run: nobody would read its answer.
  const std::optional<detail::ConnectionWatch> connection =
      detail::ConnectionWatch::find(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
  try {
    detail::run_cancellable([&](std::function<bool()> cancel_check) {
      config.cancel_check = [cancel_check = std::move(cancel_check), &connection] {
        return cancel_check() || (connection && connection->gone());
      };
      if (anonymise) {
        std::tie(output, report) = anonymize_bytes(upload.data, config);
      } else if (preview) {
        MarkPlan plan = plan_marks(Source(std::move(upload.data)), config);
        planned = preview_answer(plan);
        report = std::move(plan.report);
      } else {
        report = analyze(Source(std::move(upload.data)), config);
      }
    }, registered ? registered->flag() : nullptr);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (const auto answer = detail::failure_answer(error)) {
      answer_detail(res, answer->first, answer->second);
      return;
    }
    throw;
  }

  res.status = 200;
  set_no_store(res);
  if (!anonymise) {
    ordered_json answer = analysis_answer(report, upload.filename);
    if (planned) answer["anteprima"] = std::move(*planned);
    res.set_content(report_json_compact(answer), "application/json");
    return;
  }
  res.set_header("Content-Disposition", detail::content_disposition(upload.filename));
  res.set_header(std::string(REDACTED_HEADER), std::to_string(report.findings().size()));
  if (!report.unread_pages.empty()) {
    std::string pages;
    for (const int page : report.unread_pages) pages += (pages.empty() ? "" : ",") + std::to_string(page);
    res.set_header(std::string(UNREAD_PAGES_HEADER), pages);
  }
  auto body = std::make_shared<const Bytes>(std::move(output));
  res.set_content_provider(
      body->size(), "application/pdf",
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(reinterpret_cast<const char*>(body->data()) + offset, length);
      });
}

// The same text in lower case (ASCII letters only): host names and origins
// compare without regard to case.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// An address without the brackets of an IPv6 literal, an IPv4 address mapped
// into IPv6 as the IPv4 address.
std::string bare_address(std::string address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  if (ascii_lower(address).rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos)
    address = address.substr(7);
  return ascii_lower(address);
}

bool loopback_address(const std::string& address) {
  return address == "::1" || address.rfind("127.", 0) == 0;
}

bool state_changing(const std::string& method) { return method != "GET" && method != "HEAD"; }

// Refuses, before routing and before any body is read, what this server must
// not answer: a request for another host, a request of another site's page,
// an upload that declares more bytes than the limit allows.
httplib::Server::HandlerResponse screen_request(const httplib::Request& req, httplib::Response& res,
                                                const std::vector<std::string>& host_names) {
  const std::string host = req.get_header_value("Host");
  const auto refuse = [&res](int status, const std::string& detail) {
    answer_detail(res, status, detail);
    // The body, if any, is not read: the connection cannot carry another
    // request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  };
  if (!detail::host_allowed(host, req.local_addr, req.local_port, host_names))
    return refuse(403, "Richiesta rifiutata: è indirizzata a un altro server (" +
                           (host.empty() ? std::string("nessun Host") : host) + ").");
  if (state_changing(req.method) &&
      !detail::same_origin(req.get_header_value("Origin"), req.get_header_value("Sec-Fetch-Site"), host))
    return refuse(403, "Richiesta rifiutata: proviene da un'altra pagina web.");
  if (req.has_header("Content-Length")) {
    const std::string declared = req.get_header_value("Content-Length");
    const bool digits = !declared.empty() && declared.size() <= 18 &&
                        std::all_of(declared.begin(), declared.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoull(declared) > detail::MAX_REQUEST_BYTES)
      return refuse(413, "File troppo grande (massimo " + std::to_string(MAX_BYTES / 1024 / 1024) + " MB).");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// One page of the upload as a PNG image ("?pagina=N", from 1), rendered in
// memory on the request's own thread: quick, and never behind the runs.
void handle_page_image(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  detail::Upload upload;
  int number = 0;
  try {
    const std::string asked = req.get_param_value("pagina");
    const bool digits = !asked.empty() && asked.size() <= 9 &&
                        std::all_of(asked.begin(), asked.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (number = std::stoi(asked)) < 1) throw detail::HttpError(400, "Numero di pagina non valido.");
    upload = detail::read_pdf(req, reader);
  } catch (const detail::HttpError& e) {
    answer_detail(res, e.status(), e.what());
    return;
  }
  const PageImage image = page_image(upload.data, number, PREVIEW_ZOOM);
  if (image.png.empty()) {
    answer_detail(res, 404, "Pagina inesistente: il documento ha " + std::to_string(image.pages) + " pagine.");
    return;
  }
  const Bytes& png = image.png;
  res.status = 200;
  set_no_store(res);
  res.set_content(std::string(png.begin(), png.end()), "image/png");
}

// Characters of a file name that may stand inside the quoted filename
// parameter as they are: printable ASCII except the quotation mark and the
// backslash (which the parameter would need escaped) and the slash (a path).
bool plain_name_char(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/';
}

// RFC 5987 attr-char.
bool attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace detail {

// A message as a sentence: first letter in capitals, a full stop at the end.
std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// The failure of an unexpected error, in words for the page, and the line
// for the log. The answer's status stays 500.
std::string internal_detail(std::exception_ptr error, std::string& log_line) {
  try {
    std::rethrow_exception(error);
  } catch (const PdfError& e) {
    log_line = std::string("PDF non elaborabile: ") + e.what();
    // Our own refusals (a password, a document that is not a PDF) say what
    // to do; MuPDF's messages are technical English and stay in the log.
    if (!e.from_mupdf() && *e.what() != '\0') return sentence(e.what());
    return "Il PDF non può essere elaborato: il file è danneggiato o non è supportato.";
  } catch (const TesseractError& e) {
    log_line = std::string("OCR non riuscito: ") + e.what();
    return e.what();
  } catch (const nlohmann::json::exception& e) {
    log_line = std::string("opzioni non valide: ") + e.what();
    return "Opzioni non valide.";
  } catch (const std::invalid_argument& e) {
    log_line = std::string("opzioni non valide: ") + e.what();
    return "Opzioni non valide.";
  } catch (const std::bad_alloc&) {
    log_line = "memoria insufficiente";
    return "Memoria insufficiente per elaborare il PDF.";
  } catch (const std::system_error& e) {
    log_line = e.what();
    return "Errore interno del server.";
  } catch (const std::exception& e) {
    log_line = e.what();
    return "Errore interno del server.";
  } catch (...) {
    log_line = "errore sconosciuto";
    return "Errore interno del server.";
  }
}


bool host_allowed(const std::string& host, const std::string& local_addr, int local_port,
                  const std::vector<std::string>& host_names) {
  std::string name;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    if (close + 1 == host.size()) {
      port = "80";  // no port named: the default one
    } else {
      if (host[close + 1] != ':') return false;
      port = host.substr(close + 2);
    }
  } else {
    const std::size_t colon = host.rfind(':');
    name = host.substr(0, colon);
    port = colon == std::string::npos ? "80" : host.substr(colon + 1);
  }
  if (name.empty()) return false;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) != local_port)
    return false;
  const std::string asked = bare_address(name);
  const std::string local = bare_address(local_addr);
  if (!local.empty() && asked == local) return true;
  if (asked == "localhost" && loopback_address(local)) return true;
  return std::any_of(host_names.begin(), host_names.end(),
                     [&asked](const std::string& known) { return !known.empty() && bare_address(known) == asked; });
}

bool same_origin(const std::string& origin, const std::string& fetch_site, const std::string& host) {
  // "same-site" is another port or subdomain: another application all the same.
  const std::string site = ascii_lower(fetch_site);
  if (site == "cross-site" || site == "same-site") return false;
  if (origin.empty()) return true;
  return ascii_lower(origin) == "http://" + ascii_lower(host);
}

fs::path index_path() {
  const fs::path relative = fs::path("web") / "static" / "index.html";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path share(VELATRO_SHARE_SUBDIR);
    const fs::path file = (share.is_absolute() ? share : exe.parent_path() / ".." / share) / relative;
    if (fs::is_regular_file(file, ec)) return file.lexically_normal();
  }
  return fs::path(VELATRO_SOURCE_DIR) / "velatro" / relative;
}

std::string index_html(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                            "pagina dell'interfaccia non leggibile: " + path.string());
  }
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::system_error(EIO, std::generic_category(),
                            "pagina dell'interfaccia non leggibile: " + path.string());
  }
  return page;
}

void check_pdf(const Upload& upload) {
  if (upload.size == 0) throw HttpError(400, "File vuoto.");
  if (upload.size > MAX_BYTES) {
    throw HttpError(413, "File troppo grande (massimo " + std::to_string(MAX_BYTES / 1024 / 1024) +
                             " MB).");
  }
  // Readers take a PDF whose header comes after some other bytes (a mail
  // gateway's or a scanner's), within the first kilobyte; so does the
  // command line.
  static constexpr std::string_view MAGIC = "%PDF";
  const std::size_t head = std::min<std::size_t>(upload.data.size(), HEADER_SEARCH_BYTES + MAGIC.size());
  const auto end = upload.data.begin() + std::ptrdiff_t(head);
  // A signed envelope (.p7m) is a DER sequence, or the same in PEM or
  // base64: the library takes the PDF out of it, or says why it cannot.
  const std::string_view start(reinterpret_cast<const char*>(upload.data.data()),
                               std::min<std::size_t>(upload.data.size(), 16));
  const bool envelope =
      (!start.empty() && start[0] == 0x30) || start.starts_with("-----BEGIN") || start.starts_with("MI");
  if (!envelope && std::search(upload.data.begin(), end, MAGIC.begin(), MAGIC.end()) == end) {
    throw HttpError(415, "Il file non sembra un PDF.");
  }
}

std::string form_file_name(const std::string& sent) {
  std::string name;
  name.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == '%' && i + 2 < sent.size()) {
      const std::string_view code(sent.data() + i + 1, 2);
      const char decoded = code == "22" ? '"' : code == "0D" ? '\r' : code == "0A" ? '\n' : '\0';
      if (decoded != '\0') {
        name += decoded;
        i += 2;
        continue;
      }
    }
    name += sent[i];
  }
  return name;
}

Upload read_pdf(const httplib::Request& req, const httplib::ContentReader& reader,
                std::chrono::steady_clock::duration time_limit) {
  Upload upload;
  enum class Part { file, options, other };
  Part part = Part::other;
  bool options_too_large = false;
  // A client that sends a byte now and then would hold a connection thread
  // for as long as it liked: the whole upload has a time limit.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool too_slow = false;
  const auto in_time = [&] { return !(too_slow = std::chrono::steady_clock::now() > deadline); };

  if (req.is_multipart_form_data()) {
    const bool complete = reader(
        [&](const httplib::MultipartFormData& header) {
          if (!in_time()) return false;
          // The first part of each name counts; later ones are read and dropped.
          if (header.name == "file" && !upload.has_file) {
            part = Part::file;
            upload.has_file = true;
            if (!header.filename.empty()) upload.filename = form_file_name(header.filename);
          } else if (header.name == "options" && !upload.options) {
            part = Part::options;
            upload.options.emplace();
          } else {
            part = Part::other;
          }
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (!in_time()) return false;
          if (part == Part::file) {
            // Beyond MAX_BYTES only the count matters.
            upload.size += length;
            const std::size_t room = MAX_BYTES + 1 - std::min(upload.data.size(), MAX_BYTES + 1);
            const std::size_t kept = std::min(room, length);
            upload.data.insert(upload.data.end(), reinterpret_cast<const unsigned char*>(data),
                               reinterpret_cast<const unsigned char*>(data) + kept);
          } else if (part == Part::options) {
            if (upload.options->size() + length > MAX_OPTIONS_BYTES) {
              options_too_large = true;
              return false;
            }
            upload.options->append(data, length);
          }
          return true;
        });
    if (options_too_large) throw HttpError(413, "Opzioni troppo grandi.");
    if (too_slow)
      throw HttpError(408, "Caricamento troppo lento: interrotto dopo " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
                               " secondi.");
    if (!complete) throw HttpError(400, "Caricamento incompleto o non leggibile.");
  }
  if (!upload.has_file) throw HttpError(422, "Nessun file ricevuto: manca il campo \"file\".");
  check_pdf(upload);
  return upload;
}

bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return !value.empty();
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

Config config_from(const nlohmann::json& options) {
  if (!options.is_object()) throw std::invalid_argument("le opzioni non sono un oggetto JSON");
  Config config;

  if (const auto mode = options.find("mode"); mode != options.end()) {
    if (!mode->is_string() || !is_mode(mode->get_ref<const std::string&>())) {
      const std::string shown =
          mode->is_string() ? mode->get_ref<const std::string&>()
                            : mode->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      throw HttpError(400, "Modalità non valida: " + shown);
    }
    config.mode = mode->get<std::string>();
  }
  auto flag = [&options](const char* name) {
    const auto it = options.find(name);
    return it != options.end() && truthy(*it);
  };
  config.use_ner = flag("ner");
  config.ner_include_places = flag("nerPlaces");
  if (const auto model = options.find("nerModel"); model != options.end() && !model->is_null()) {
    const bool valid = model->is_string() && !model->get_ref<const std::string&>().empty() &&
                       model->get_ref<const std::string&>().size() <= 128 &&
                       std::all_of(model->get_ref<const std::string&>().begin(), model->get_ref<const std::string&>().end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
    if (!valid)
      throw HttpError(400, "Modello dei nomi non valido: " +
                               model->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    config.ner_model = model->get<std::string>();
  }
  config.use_addresses = flag("addresses");
  config.use_ocr = flag("ocr");
  if (const auto score = options.find("minScore"); score != options.end() && !score->is_null()) {
    const double value = score->is_number() ? score->get<double>() : -1.0;
    if (!(value >= 0.0 && value <= 1.0))  // NaN fails too
      throw HttpError(400, "Soglia di confidenza non valida: " +
                               score->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                               " (serve un numero fra 0 e 1)");
    config.min_score = value;
  }

  // Marks added by hand: terms as strings or {"text", "type"}, areas as
  // [page, x0, y0, x1, y1] or {"page", "rect", "type"}. A type must be one of
  // the entity codes.
  const auto entity_of = [](const nlohmann::json& item) -> std::string {
    const auto type = item.is_object() ? item.find("type") : item.end();
    if (!item.is_object() || type == item.end() || type->is_null()) return MANUAL_ENTITY;
    const std::string code = type->is_string() ? type->get<std::string>() : type->dump();
    const std::vector<std::string> codes = entity_codes();
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) throw HttpError(400, "Tipo non valido: " + code);
    return code;
  };
  if (const auto terms = options.find("terms"); terms != options.end() && !terms->is_null()) {
    if (!terms->is_array()) throw std::invalid_argument("\"terms\" non è un elenco");
    for (const auto& item : *terms) {
      const nlohmann::json& value = item.is_object() ? item.value("text", nlohmann::json()) : item;
      if (!value.is_string()) throw std::invalid_argument("\"terms\" vuole testi");
      std::u32string text = text::collapse_ws(text::from_utf8(value.get<std::string>()));
      if (text.empty()) continue;
      config.terms.push_back({std::move(text), entity_of(item)});
    }
  }
  if (const auto areas = options.find("areas"); areas != options.end() && !areas->is_null()) {
    if (!areas->is_array()) throw std::invalid_argument("\"areas\" non è un elenco");
    for (const auto& item : *areas) {
      nlohmann::json numbers = nlohmann::json::array();
      if (item.is_object()) {
        numbers.push_back(item.value("page", nlohmann::json()));
        for (const auto& n : item.value("rect", nlohmann::json::array())) numbers.push_back(n);
      } else {
        numbers = item;
      }
      if (!numbers.is_array() || numbers.size() != 5 ||
          !std::all_of(numbers.begin(), numbers.end(), [](const auto& v) { return v.is_number(); }) ||
          !numbers[0].is_number_integer())
        throw std::invalid_argument("\"areas\" vuole [pagina, x0, y0, x1, y1]");
      const double page = numbers[0].get<double>();
      if (page < 1 || page > std::numeric_limits<int>::max()) continue;  // names no page
      ManualArea area;
      area.page = numbers[0].get<int>();
      area.rect = {numbers[1].get<double>(), numbers[2].get<double>(), numbers[3].get<double>(), numbers[4].get<double>()};
      if (!std::isfinite(area.rect.x0) || !std::isfinite(area.rect.y0) || !std::isfinite(area.rect.x1) ||
          !std::isfinite(area.rect.y1) || area.rect.empty())
        continue;
      area.entity = entity_of(item);
      config.areas.push_back(std::move(area));
    }
  }

  if (const auto exclude = options.find("exclude"); exclude != options.end()) {
    if (!exclude->is_array()) throw std::invalid_argument("\"exclude\" non è un elenco");
    for (const auto& entry : *exclude) {
      if (!entry.is_array() || entry.size() != 3 ||
          !std::all_of(entry.begin(), entry.end(), [](const auto& v) { return v.is_number_integer(); })) {
        throw std::invalid_argument("\"exclude\" vuole terne di interi [pagina, inizio, fine]");
      }
      // Values out of range name no finding and are left out.
      auto in_range = [](const nlohmann::json& v, auto low, auto high) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
        const std::int64_t n = v.get<std::int64_t>();
        return n >= static_cast<std::int64_t>(low) &&
               (high > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                n <= static_cast<std::int64_t>(high));
      };
      constexpr auto INT_MAX_U = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
      constexpr auto SIZE_MAX_U = static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max());
      if (!in_range(entry[0], std::numeric_limits<int>::min(), INT_MAX_U) ||
          !in_range(entry[1], 0, SIZE_MAX_U) || !in_range(entry[2], 0, SIZE_MAX_U)) {
        continue;
      }
      config.exclude.emplace(entry[0].get<int>(), entry[1].get<std::size_t>(),
                             entry[2].get<std::size_t>());
    }
  }
  return config;
}

namespace {

// The numeric form of a socket address and its port.
std::optional<std::pair<std::string, int>> numeric(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host)) return std::nullopt;
    return std::pair{std::string(host), int(ntohs(in.sin_port))};
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host)) return std::nullopt;
    return std::pair{std::string(host), int(ntohs(in6.sin6_port))};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConnectionWatch> ConnectionWatch::find(const std::string& local_addr, int local_port,
                                                     const std::string& remote_addr, int remote_port) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    int fd = -1;
    const std::string name = it->path().filename().string();
    const auto [stop, parse] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parse != std::errc() || stop != name.data() + name.size()) continue;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    const auto here = numeric(local), there = numeric(peer);
    if (!here || !there || here->second != local_port || there->second != remote_port) continue;
    if (bare_address(here->first) != bare_address(local_addr) || bare_address(there->first) != bare_address(remote_addr))
      continue;
    return ConnectionWatch(fd);
  }
  return std::nullopt;
}

bool ConnectionWatch::gone() const {
  pollfd watched{fd_, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void run_cancellable(const std::function<void(std::function<bool()> cancel_check)>& work,
                     CancelFlag cancelled) {
  // The flag is raised by a cancel request naming the run; the caller's
  // cancel check may add its own reasons (a client gone).
  if (!cancelled) cancelled = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  run_pool().enqueue([&work, &done, cancelled] {
    try {
      work([cancelled] { return cancelled->load(std::memory_order_relaxed); });
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

RunRegistry::Entry::~Entry() {
  std::lock_guard lock(registry_->mutex_);
  registry_->runs_.erase(id_);
}

std::unique_ptr<RunRegistry::Entry> RunRegistry::add(const std::string& id) {
  const bool valid = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) throw HttpError(400, "Identificativo dell'operazione non valido.");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  if (!runs_.emplace(id, flag).second)
    throw HttpError(409, "Un'operazione con questo identificativo è già in corso.");
  return std::make_unique<Entry>(this, id, flag);
}

bool RunRegistry::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(id);
  if (it == runs_.end()) return false;
  it->second->store(true, std::memory_order_relaxed);
  return true;
}

std::size_t RunRegistry::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

std::optional<std::pair<int, std::string>> failure_answer(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const NoExtractableText&) {
    // The library's message names the command line's option too; a user of
    // the page has only the page's own.
    return std::pair{422, std::string(SCANNED_PDF_DETAIL)};
  } catch (const NerUnavailable& e) {
    return std::pair{503, std::string(e.what())};
  } catch (const OcrUnavailable& e) {
    return std::pair{503, std::string(e.what())};
  } catch (const Cancelled&) {
    return std::pair{499, std::string("Operazione interrotta.")};
  } catch (const PdfError& e) {
    // Our own refusals of the user's file (a password) are no server fault;
    // MuPDF's own failures stay internal errors with their log line.
    if (e.from_mupdf() || e.out_of_memory() || *e.what() == '\0') return std::nullopt;
    return std::pair{422, sentence(e.what())};
  } catch (const VerificationFailed& e) {
    std::string leaks;
    for (const std::string& leak : e.leaked()) leaks.append(leaks.empty() ? "" : "; ").append(leak);
    return std::pair{500, std::string(e.what()) + ". Il file non è stato prodotto: " + leaks};
  } catch (...) {
    return std::nullopt;
  }
}

std::string content_disposition(const std::optional<std::string>& filename) {
  std::string name = filename.value_or("");
  // A signed envelope ("atto.pdf.p7m") comes back as the plain PDF it held.
  const auto ends_with = [&name](std::string_view ext) {
    return name.size() >= ext.size() &&
           std::equal(ext.begin(), ext.end(), name.end() - std::ptrdiff_t(ext.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
  };
  while (ends_with(".p7m")) name.resize(name.size() - 4);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".pdf") == 0) name.resize(name.size() - 4);
  if (name.empty() && (!filename || filename->empty())) name = "documento";
  const std::string full = text::to_utf8(text::from_utf8(name + ".anon.pdf"));

  std::string plain;
  for (unsigned char c : full) {
    if (plain_name_char(c)) {
      plain += static_cast<char>(c);
    } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
      plain += '_';  // one mark per character, none for UTF-8 continuation bytes
    }
  }
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (plain != full) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    value += "; filename*=UTF-8''";
    for (unsigned char c : full) {
      if (attr_char(c)) {
        value += static_cast<char>(c);
      } else {
        value += '%';
        value += HEX[c >> 4];
        value += HEX[c & 0xF];
      }
    }
  }
  return value;
}

}  // namespace detail

std::unique_ptr<httplib::Server> create_app(ErrorLog error_log, std::vector<std::string> host_names,
                                            fs::path start_file) {
  auto app = std::make_unique<httplib::Server>();
  auto log = std::make_shared<const ErrorLog>(std::move(error_log));

  app->set_pre_routing_handler(
      [names = std::move(host_names)](const httplib::Request& req, httplib::Response& res) {
        return screen_request(req, res, names);
      });

  app->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(detail::index_html(), "text/html; charset=utf-8");
    set_no_store(res);
    // The page loads nothing from anywhere and talks only to this server.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "img-src 'self' data: blob:; connect-src 'self'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
    res.set_header("Referrer-Policy", "no-referrer");
  });

  app->Get("/api/file", [start_file](const httplib::Request&, httplib::Response& res) {
    if (start_file.empty()) {
      answer_detail(res, 404, "Nessun file indicato all'avvio.");
      return;
    }
    std::error_code ec;
    const auto size = fs::file_size(start_file, ec);
    if (ec) {
      answer_detail(res, 404, "Il file indicato all'avvio non si può leggere: " + start_file.string());
      return;
    }
    if (size > MAX_BYTES) {
      answer_detail(res, 413, "File troppo grande (massimo " + std::to_string(MAX_BYTES / 1024 / 1024) + " MB).");
      return;
    }
    std::ifstream in(start_file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
      answer_detail(res, 404, "Il file indicato all'avvio non si può leggere: " + start_file.string());
      return;
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : start_file.filename().string()) {
      if (attr_char(c) && c != '%') {
        name += static_cast<char>(c);
      } else {
        name += '%';
        name += HEX[c >> 4];
        name += HEX[c & 0xF];
      }
    }
    set_no_store(res);
    res.set_header("X-Velatro-File-Name", name);
    res.set_content(std::move(bytes), "application/pdf");
  });

  app->Get("/api/info", [log](const httplib::Request&, httplib::Response& res) {
    res.set_content(json_text(info_payload(*log)), "application/json");
    set_no_store(res);
  });

  auto runs = std::make_shared<detail::RunRegistry>();
  app->Post("/api/analyze", [runs](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    handle_upload(req, res, reader, false, *runs);
  });
  app->Post("/api/anonymize", [runs](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    handle_upload(req, res, reader, true, *runs);
  });
  app->Post("/api/page", [](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { handle_page_image(req, res, reader); });
  // Stops the run that the client started with "?run={id}": the library
  // gives up at the start of its next page and the run's request is answered
  // 499.
  app->Post("/api/cancel", [runs](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("run");
    if (!runs->cancel(id)) {
      answer_detail(res, 404, "Nessuna operazione in corso con questo identificativo.");
      return;
    }
    ordered_json body = ordered_json::object();
    body["interrotta"] = true;
    res.set_content(json_text(body), "application/json");
    set_no_store(res);
  });

  // An unexpected failure ends the request with 500, never the server.
  app->set_exception_handler(
      [log](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        std::string line;
        const std::string words = detail::internal_detail(error, line);
        answer_detail(res, 500, words);
        if (*log) {
          try {
            (*log)("errore interno su " + req.method + " " + req.path + ": " + line);
          } catch (...) {
          }
        }
      });

  // Answers the server makes by itself get the same {"detail": ...} body.
  app->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    answer_detail(res, res.status, server_detail(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));

  // The server's own default also lets a second server bind the same port
  // (SO_REUSEPORT), which would then share the requests with this one.
  // Only a quick restart on a port whose old connections linger is allowed.
  app->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  app->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  // Connections wait for their runs on threads of their own (the runs have
  // their pool): enough of them that slow or idle clients leave room for the
  // page's own requests.
  app->new_task_queue = [] { return new httplib::ThreadPool(CONNECTION_THREADS); };
  return app;
}

}  // namespace velatro::web
