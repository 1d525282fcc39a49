#include "velatro/web/serve.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <ostream>
#include <thread>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include "velatro/branding.hpp"
#include "velatro/frontend.hpp"
#include "velatro/velatro.hpp"
#include "velatro/web/app.hpp"

namespace velatro::web {
namespace {

// Delay between printing the address and opening the browser.
constexpr auto BROWSER_DELAY = std::chrono::seconds(1);

// After a stop signal, how long requests still being answered may take before
// the process ends without them. Nothing is lost: uploads and results live
// only in memory.
constexpr auto STOP_GRACE = std::chrono::seconds(2);

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The one-shot timer that opens the browser; cancelled when the command ends
// first.
class BrowserTimer {
 public:
  explicit BrowserTimer(std::string url)
      : thread_([this, url = std::move(url)] {
          std::unique_lock lock(mutex_);
          if (!cancel_.wait_for(lock, BROWSER_DELAY, [this] { return cancelled_; })) {
            lock.unlock();
            frontend::reap_in_background(frontend::open_browser(url));
          }
        }) {}
  ~BrowserTimer() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cancel_.notify_all();
    thread_.join();
  }
  BrowserTimer(const BrowserTimer&) = delete;
  BrowserTimer& operator=(const BrowserTimer&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cancel_;
  bool cancelled_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

struct ParseOutcome {
  std::optional<ServeOptions> options;
  int status = STATUS_OK;
};

ParseOutcome parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ParseOutcome outcome;
  ServeOptions options;
  auto app = build_serve_parser(options);

  if (const auto status = frontend::parse_arguments(*app, args, out, err)) {
    outcome.status = *status;
    return outcome;
  }
  outcome.options = std::move(options);
  return outcome;
}

}  // namespace

std::unique_ptr<CLI::App> build_serve_parser(ServeOptions& o) {
  auto app = std::make_unique<CLI::App>("Avvia l'interfaccia web locale.", "velatro serve");
  frontend::italian_help(*app);

  app->add_option("--host", o.host, "default 127.0.0.1 (solo questo computer)")
      ->type_name("INDIRIZZO");
  // Port 0 would let the system pick one, which the printed address could
  // not name.
  app->add_option("--port", o.port)->check(CLI::Range(1, 65535).description(""))->type_name("PORTA");
  app->add_flag("--no-browser", o.no_browser, "non aprire il browser all'avvio");
  app->set_help_flag("-h,--help", "mostra questo aiuto ed esce");
  return app;
}

std::string server_url(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool is_local_host(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare == "localhost" || bare == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, bare.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

void close_connections(int port) noexcept {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> sockets;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (port_of(local) != port) continue;
    sockaddr_storage peer{};
    length = sizeof peer;
    // Only connected sockets: the listening socket has no peer.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    sockets.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
}

int serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ParseOutcome parsed = parse(args, out, err);
  if (!parsed.options) return parsed.status;
  const ServeOptions& o = *parsed.options;

  const std::string url = server_url(o.host, o.port);
  out << branding::banner(branding::VERSION) << "\n"
      << "Interfaccia aperta su " << url << "  (Ctrl+C per chiudere)\n"
      << std::flush;

  if (!is_local_host(o.host)) {
    err << "avviso: con --host " << o.host
        << " l'interfaccia è raggiungibile da altri computer della rete, senza cifratura né "
           "password.\n"
        << std::flush;
  }

  // Before any thread starts; a stop signal that arrives after the server
  // ended is consumed rather than delivered when the mask is lifted.
  const frontend::BlockedStopSignals signals(/*discard_pending=*/true);
  std::optional<BrowserTimer> browser;
  if (!o.no_browser) browser.emplace(url);

  // Warnings only: no access log; an unexpected failure of a request is told
  // on standard error, one line at a time.
  auto log_mutex = std::make_shared<std::mutex>();
  auto app = create_app([&err, log_mutex](const std::string& line) {
    std::lock_guard lock(*log_mutex);
    err << "avviso: " << line << "\n" << std::flush;
  }, {o.host});
  app->new_task_queue = [] { return new httplib::ThreadPool(MAX_CONNECTIONS); };
  app->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);

  std::atomic<bool> ended{false};
  bool listened = false;
  std::thread server([&] {
    listened = app->listen(o.host, o.port);
    ended = true;
  });
  bool stopping = false;
  std::chrono::steady_clock::time_point deadline;
  while (!ended.load()) {
    if (!stopping && signals.wait(std::chrono::milliseconds(200))) {
      stopping = true;
      // A recognition under way would keep its engine running after the
      // command has ended.
      end_external_programs();
      deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    }
    if (!stopping) continue;
    // The server may not be listening yet when the signal comes: ask again
    // until it has ended. Idle connections would hold it for the whole
    // keep-alive timeout.
    app->stop();
    close_connections(o.port);
    if (std::chrono::steady_clock::now() > deadline) {
      // A run still going (OCR can take minutes) is dropped with the process.
      out.flush();
      err.flush();
      std::_Exit(STATUS_OK);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.join();
  browser.reset();

  if (!listened && !stopping) {
    err << "errore: impossibile avviare il server su " << url
        << ": indirizzo non valido o porta già in uso.\n";
    return STATUS_FAILED;
  }
  return STATUS_OK;
}

int serve(const std::vector<std::string>& args) { return serve(args, std::cout, std::cerr); }

}  // namespace velatro::web
