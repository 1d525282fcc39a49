// The local HTTP interface: one browser page and a small JSON API through
// which that page has a PDF analysed and anonymised.
//
// Uploads and produced PDFs stay in memory for the time of one request and are
// never written to disk; the application keeps nothing between requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "velatro/velatro.hpp"

namespace velatro::web {

// Largest accepted upload, in bytes.
inline constexpr std::size_t MAX_BYTES = std::size_t{50} * 1024 * 1024;

// Added to the successful answers of "/", "/api/analyze" and "/api/anonymize"
// so that neither browser nor cache keeps the page, a report or a produced PDF.
inline constexpr std::pair<std::string_view, std::string_view> NO_STORE{"Cache-Control",
                                                                         "no-store, max-age=0"};

// Response header of "/api/anonymize": the number of findings, in decimal.
inline constexpr std::string_view REDACTED_HEADER = "X-Velatro-Redacted";
// Scanned pages left unread (OCR off), comma-separated numbers from 1; absent
// when every page was read.
inline constexpr std::string_view UNREAD_PAGES_HEADER = "X-Velatro-Unread-Pages";

// The answer to a scanned PDF sent without OCR.
inline constexpr std::string_view SCANNED_PDF_DETAIL =
    "nessun testo estraibile: il PDF sembra una scansione. Attiva l'OCR (opzione 'PDF scansionato') per "
    "elaborarlo.";

// Seconds after which a server of this application closes an idle connection.
inline constexpr int KEEP_ALIVE_SECONDS = 75;
// The longest an upload may take to arrive (50 MB at 0.4 MB/s).
inline constexpr int UPLOAD_SECONDS = 120;
// Threads that serve connections.
inline constexpr int CONNECTION_THREADS = 64;

// Where the application reports an unexpected failure (one line, no line
// break). Empty: nowhere.
using ErrorLog = std::function<void(const std::string& line)>;

// A new, independent application with every route installed, not yet
// listening: the caller binds it (listen, bind_to_port...) and stops it.
// Two applications share nothing but what the library shares.
//
// Only requests addressed to this server are answered: their Host must name
// the address the connection reached (or "localhost" on a loopback address,
// or one of `host_names`, the names the server was started with) with the
// port it reached. A page of another site can therefore neither reach the
// server through a name of its own (DNS rebinding) nor post to it: a POST
// whose Origin names another site, or that the browser marks as sent from
// another site (Sec-Fetch-Site), is refused with 403.
//
// `start_file`, when not empty, is a PDF that the launcher was asked to open:
// GET "/api/file" answers it (its name in X-Velatro-File-Name, percent-encoded
// UTF-8), so that the page starts with it chosen.
std::unique_ptr<httplib::Server> create_app(ErrorLog error_log = {},
                                            std::vector<std::string> host_names = {},
                                            std::filesystem::path start_file = {});

namespace detail {

// A refusal or failure answered with {"detail": message}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Where the page lives: the share directory installed beside the program
// when it holds the page, otherwise the source tree.
std::filesystem::path index_path();

// The page, read afresh. Throws std::system_error when it cannot be read.
std::string index_html(const std::filesystem::path& path = index_path());

// Whether `host` (a Host header: a name or address and a port) names the
// server that `local_addr` and `local_port` are the address and port of.
// "localhost" counts for a loopback address; `host_names` are further names
// (compared without regard to case).
bool host_allowed(const std::string& host, const std::string& local_addr, int local_port,
                  const std::vector<std::string>& host_names);

// Whether a state-changing request with these Origin and Sec-Fetch-Site
// values (empty: absent) comes from the server's own page, which the page's
// accepted `host` serves. Requests without either (not from a browser
// page) pass.
bool same_origin(const std::string& origin, const std::string& fetch_site, const std::string& host);

// The largest request body of an upload route: the file and room for the
// form's headers and options. A longer declared Content-Length is refused
// before the body is read.
inline constexpr std::size_t MAX_REQUEST_BYTES = MAX_BYTES + std::size_t{1024} * 1024;
// How far into an upload its "%PDF" header may stand, as readers allow.
inline constexpr std::size_t HEADER_SEARCH_BYTES = 1024;

// One upload as read from a multipart request.
struct Upload {
  Bytes data;                           // at most MAX_BYTES + 1 bytes are kept
  std::size_t size = 0;                 // bytes received for the file part
  bool has_file = false;                // a part named "file" was sent
  std::optional<std::string> filename;  // as the client sent it; none without one
  std::optional<std::string> options;   // the "options" field, none when absent
};

// The file name of a multipart part as the user named it: browsers send a
// quotation mark, a carriage return and a line feed in it as "%22", "%0D" and
// "%0A" (the only escapes of the form encoding), which are turned back here.
std::string form_file_name(const std::string& sent);

// Throws HttpError for an empty upload (400), one above MAX_BYTES (413) and
// one without "%PDF" in its first HEADER_SEARCH_BYTES (415), checked in that
// order.
void check_pdf(const Upload& upload);

// Reads the multipart body of `request` into memory and checks the file part
// (check_pdf). A request without a "file" part is refused with 422.
// An upload that takes longer than `time_limit` is refused with 408.
Upload read_pdf(const httplib::Request& request, const httplib::ContentReader& reader,
                std::chrono::steady_clock::duration time_limit = std::chrono::seconds(UPLOAD_SECONDS));

// JSON truth: false, null, 0, "", [] and {} are false; everything else true.
bool truthy(const nlohmann::json& value);

// The Config of one run from the parsed "options" object. Throws HttpError
// (400) for a mode outside the three, std::invalid_argument for an "exclude"
// that is not an array of three-integer arrays, and nlohmann's errors for a
// value that is not an object.
Config config_from(const nlohmann::json& options);

// The flag that stops one run.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The connection a request came on, watched for its client going away (a
// reload, a closed tab, a client that gave up): a run nobody waits for is
// stopped at its next page, and its worker freed. Found from the request's
// own addresses among this process's sockets; the server keeps that socket
// open until the request's handler returns, so it cannot be another's.
class ConnectionWatch {
 public:
  // The socket whose local and peer addresses are these; none when no socket
  // of this process has them.
  static std::optional<ConnectionWatch> find(const std::string& local_addr, int local_port,
                                             const std::string& remote_addr, int remote_port);
  explicit ConnectionWatch(int fd) : fd_(fd) {}
  // Whether the client has closed its side of the connection (or the
  // connection broke). Never blocks.
  bool gone() const;

 private:
  int fd_;
};

// Runs `work` on a worker thread of a pool shared by every request and waits
// for it; `work` gets the run's cancel check, which answers whether
// `cancelled` (a new flag when null) has been raised. Exceptions of `work`
// reach the caller.
void run_cancellable(const std::function<void(std::function<bool()> cancel_check)>& work,
                     CancelFlag cancelled = nullptr);

// The runs of one application under way, by the identifier that the client
// gave each upload request ("run" in its query), so that a later request can
// raise that run's flag. Safe to use from several threads.
class RunRegistry {
 public:
  // A registered run; leaves the registry when it goes.
  class Entry {
   public:
    Entry(RunRegistry* registry, std::string id, CancelFlag flag)
        : registry_(registry), id_(std::move(id)), flag_(std::move(flag)) {}
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    const CancelFlag& flag() const noexcept { return flag_; }

   private:
    RunRegistry* registry_;
    std::string id_;
    CancelFlag flag_;
  };

  // Registers the run `id` with a new flag. Throws HttpError: 400 for an
  // identifier that is not 1 to 64 letters, digits, '-' and '_'; 409 when a
  // run with that identifier is under way.
  std::unique_ptr<Entry> add(const std::string& id);
  // Raises the flag of run `id`; false when no such run is under way.
  bool cancel(const std::string& id);
  // Runs under way.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CancelFlag> runs_;
};

// The answer for a failure of a run: status and "detail", or none when the
// failure has no answer of its own (then it is an internal error).
std::optional<std::pair<int, std::string>> failure_answer(std::exception_ptr error);
// The words for the page of a failure that failure_answer leaves to a 500,
// and the line for the log in `log_line`.
std::string internal_detail(std::exception_ptr error, std::string& log_line);

// The Content-Disposition value for the anonymised upload `filename`.
std::string content_disposition(const std::optional<std::string>& filename);

}  // namespace detail
}  // namespace velatro::web
