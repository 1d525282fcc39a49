#include "velatro/desktop.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include "velatro/branding.hpp"
#include "velatro/frontend.hpp"
#include "velatro/velatro.hpp"

#if VELATRO_HAVE_WEB
#include <httplib.h>

#include "velatro/web/app.hpp"
#endif

#if VELATRO_HAVE_WINDOW
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif


namespace velatro::desktop {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether `fd` is open for writing.
bool writable(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  const int mode = flags & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

// One non-blocking connection attempt to `address`, given up after
// `timeout`.
bool try_connect(const addrinfo& address, std::chrono::nanoseconds timeout) {
  Fd sock(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                   address.ai_protocol));
  if (sock.get() < 0) return false;
  if (::connect(sock.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const Clock::time_point give_up = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{sock.get(), POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    return error == 0;
  }
}

// One connection attempt to every address of host and port in turn.
bool probe(const std::string& host, int port, std::chrono::nanoseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  bool up = false;
  for (const addrinfo* a = found; a != nullptr && !up; a = a->ai_next) {
    up = try_connect(*a, timeout);
  }
  ::freeaddrinfo(found);
  return up;
}

std::atomic<int> g_running_servers{0};

volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

namespace detail {

std::pair<int, int> window_size(int area_width, int area_height) {
  const auto fit = [](int wanted, int area, int least) {
    if (area <= 0) return wanted;
    return std::max(std::min(wanted, area - area / 10), std::min(least, area));
  };
  return {fit(WINDOW_WIDTH, area_width, 480), fit(WINDOW_HEIGHT, area_height, 360)};
}

void ensure_stdio() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (writable(fd)) continue;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) continue;
    if (null != fd) {
      // dup2 clears close-on-exec on the copy, as a standard stream wants.
      ::dup2(null, fd);
      ::close(null);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
  // Writes that failed before are forgotten: the streams work from now on.
  std::clearerr(stdout);
  std::clearerr(stderr);
  std::cout.clear();
  std::cerr.clear();
}

bool wait_until_up(const std::string& host, int port, double timeout_s) {
  const Clock::time_point deadline = Clock::now() + seconds(timeout_s);
  while (Clock::now() < deadline) {
    if (probe(host, port, seconds(PROBE_TIMEOUT_S))) return true;
    std::this_thread::sleep_for(seconds(PROBE_PAUSE_S));
  }
  return false;
}

// ---- server ----------------------------------------------------------------

struct Server::State {
  std::string host;
  int port = 0;
  AppFactory make_app;
#if VELATRO_HAVE_WEB
  std::unique_ptr<httplib::Server> server;
#endif
  std::atomic<bool> stop_requested{false};
  bool started = false;  // main thread only
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool finished = false;  // the thread has ended; under `mutex`
};

Server::Server(std::string host, int port, AppFactory make_app)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->port = port;
  state_->make_app = std::move(make_app);
}

Server::~Server() { stop(); }

#if VELATRO_HAVE_WEB

bool Server::start() {
  State& s = *state_;
  if (s.started || s.stop_requested) return false;
  s.server = s.make_app ? s.make_app() : web::create_app();
  if (!s.server) return false;
  httplib::Server& server = *s.server;
  server.set_keep_alive_timeout(KEEP_ALIVE_S);
  server.set_logger(httplib::Logger{});  // no access log
  // Address reuse only: httplib's default, port reuse, would let a second
  // server of the same user bind this port too and share its connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Bound here rather than on the thread: a port that another program holds
  // is then known at once, instead of passing the readiness check because
  // that program answers. Port 0 is bound as such and the system's choice
  // read back from the socket: a port found free beforehand could be taken
  // by someone else before the bind.
  if (s.port == 0) {
    const int bound = server.bind_to_any_port(s.host);
    if (bound <= 0) return false;
    s.port = bound;
  } else if (!server.bind_to_port(s.host, s.port)) {
    return false;
  }
  s.started = true;
  ++g_running_servers;
  {
    // The stop signals (Ctrl+C) reach the main thread, not the server's.
    const frontend::BlockedStopSignals blocked;
    std::thread thread;
    try {
      thread = std::thread([state = state_]() mutable {
        state->server->listen_after_bind();
        {
          std::lock_guard lock(state->mutex);
          state->finished = true;
        }
        state->cv.notify_all();
        state.reset();  // the last owner tears the server down here, not at exit
        --g_running_servers;
      });
    } catch (...) {
      --g_running_servers;
      s.started = false;
      throw;
    }
    thread.detach();
  }
  // httplib's stop() only acts on a server whose loop has begun: wait for the
  // loop (its first step), so that no stop() from now on is lost.
  while (!s.server->is_running() && !wait_stopped(0.001)) {
  }
  return true;
}

void Server::stop() {
  State& s = *state_;
  if (s.stop_requested.exchange(true)) return;
  if (s.started) s.server->stop();
}

#else

bool Server::start() { return false; }

void Server::stop() { state_->stop_requested = true; }

#endif

int Server::port() const { return state_->port; }

bool Server::wait_stopped(double timeout_s) const {
  const State& s = *state_;
  if (!s.started) return true;
  std::unique_lock lock(s.mutex);
  return s.cv.wait_for(lock, seconds(timeout_s), [&] { return s.finished; });
}

int running_servers() { return g_running_servers.load(); }

int finish(int status) {
  // A server that has just been stopped needs a moment to close its
  // workers; one serving a long run, or a browser's idle connection, longer.
  const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(500);
  while (running_servers() > 0 && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (running_servers() == 0) return status;
  end_external_programs();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// ---- window and browser -----------------------------------------------------

std::string window_title() {
  return std::string(branding::APP_NAME) + " \u2014 " + std::string(branding::APP_TAGLINE);
}

#if VELATRO_HAVE_WINDOW

namespace {

struct WindowRun {
  const WindowHooks* hooks = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool failed = false;
  guint close_timer = 0;
  std::vector<WebKitDownload*> downloads;  // each with a reference held
};

// The window being shown; main thread only.
WindowRun* g_window = nullptr;

extern "C" void on_destroy(GtkWidget*, gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  run.window = nullptr;
  gtk_main_quit();
}

extern "C" void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer data) {
  // The page can no longer be shown: give up the window for the browser.
  auto& run = *static_cast<WindowRun*>(data);
  run.failed = true;
  if (run.window != nullptr) gtk_widget_destroy(run.window);
}

extern "C" void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  if (event == WEBKIT_LOAD_FINISHED && run.hooks->on_loaded) run.hooks->on_loaded();
}

extern "C" gboolean on_close_timer(gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  run.close_timer = 0;
  if (run.window != nullptr) gtk_window_close(GTK_WINDOW(run.window));
  return G_SOURCE_REMOVE;
}

// The save dialog for a download, starting from the name that the server
// suggests in the Downloads folder. None when the user cancels.
std::optional<std::string> ask_destination(GtkWidget* window, const std::string& suggested) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Salva il PDF", window != nullptr ? GTK_WINDOW(window) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Salva", "_Annulla");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    gtk_file_chooser_set_current_folder(files, dir);
  }
  if (!suggested.empty()) gtk_file_chooser_set_current_name(files, suggested.c_str());
  std::optional<std::string> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(files)) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(chooser);
  return chosen;
}

// Where a download from the page (the anonymised PDF) goes.
extern "C" gboolean on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  const std::string name = suggested != nullptr ? suggested : "";
  const std::optional<std::string> path = run.hooks->choose_destination
                                              ? run.hooks->choose_destination(name)
                                              : ask_destination(run.window, name);
  gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    webkit_download_cancel(download);
  } else {
    // The dialog has asked before replacing a file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  }
  return TRUE;
}

extern "C" void on_download_finished(WebKitDownload* download, gpointer data) {
  auto& run = *static_cast<WindowRun*>(data);
  // "failed" (a cancel included) comes before "finished".
  const bool saved = g_object_get_data(G_OBJECT(download), "velatro-failed") == nullptr;
  // The page offered the file; only the window knows whether it was saved.
  if (run.view != nullptr) {
    const char* script = saved ? "window.velatroDownloadEnded && window.velatroDownloadEnded(true)"
                               : "window.velatroDownloadEnded && window.velatroDownloadEnded(false)";
    webkit_web_view_evaluate_javascript(run.view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (run.hooks->on_download_end) run.hooks->on_download_end(saved);
}

extern "C" void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), "velatro-failed", GINT_TO_POINTER(1));
}

extern "C" void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<WindowRun*>(data)->downloads.push_back(
      static_cast<WebKitDownload*>(g_object_ref(download)));
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

}  // namespace

bool window_available() { return true; }

bool open_native_window(const std::string& url, const WindowHooks& hooks) {
  if (g_window != nullptr) return false;  // one window at a time
  try {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    const std::string title = window_title();
    WindowRun run;
    run.hooks = &hooks;

    GtkWidget* view = webkit_web_view_new();
    if (view == nullptr) return false;
    run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(run.window), title.c_str());
    GdkRectangle area{0, 0, 0, 0};
    if (GdkDisplay* display = gdk_display_get_default())
      if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                         : gdk_display_get_monitor(display, 0))
        gdk_monitor_get_workarea(monitor, &area);
    const auto [width, height] = detail::window_size(area.width, area.height);
    gtk_window_set_default_size(GTK_WINDOW(run.window), width, height);
    gtk_container_add(GTK_CONTAINER(run.window), view);
    run.view = WEBKIT_WEB_VIEW(view);

    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    const gulong download_handler =
        g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &run);
    g_signal_connect(run.window, "destroy", G_CALLBACK(on_destroy), &run);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &run);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(run.window);
    if (hooks.close_after_s) {
      run.close_timer =
          g_timeout_add(static_cast<guint>(*hooks.close_after_s * 1000), on_close_timer, &run);
    }
    g_window = &run;
    gtk_main();
    g_window = nullptr;

    if (run.close_timer != 0) g_source_remove(run.close_timer);
    // The shared web context and its downloads outlive the window: leave
    // nothing pointing here.
    g_signal_handler_disconnect(context, download_handler);
    for (WebKitDownload* download : run.downloads) {
      g_signal_handlers_disconnect_by_data(download, &run);
      g_object_unref(download);
    }
    return !run.failed;
  } catch (...) {
    g_window = nullptr;
    return false;
  }
}

void close_native_window() {
  if (g_window != nullptr && g_window->window != nullptr) {
    gtk_window_close(GTK_WINDOW(g_window->window));
  }
}

void end_page_process() {
  if (g_window != nullptr && g_window->window != nullptr) {
    webkit_web_view_terminate_web_process(g_window->view);
  }
}

#else

bool window_available() { return false; }

bool open_native_window(const std::string&, const WindowHooks&) { return false; }

void close_native_window() {}

void end_page_process() {}

#endif

void open_browser_and_wait(const std::string& url, std::ostream& out) {
  // Ctrl+C ends the wait from the moment the user is told about it.
  struct sigaction on_int {};
  on_int.sa_handler = on_interrupt;
  sigemptyset(&on_int.sa_mask);
  on_int.sa_flags = 0;  // no restart: the pause below ends at once
  struct sigaction previous {};
  g_interrupted = 0;
  ::sigaction(SIGINT, &on_int, &previous);

  out << branding::APP_NAME << ": interfaccia disponibile su " << url << "\n"
      << "Chiudi questa finestra (o premi Ctrl+C) per terminare." << std::endl;

  pid_t helper = frontend::open_browser(url);
  while (g_interrupted == 0) {
    timespec step{1, 0};
    ::nanosleep(&step, nullptr);
    if (helper > 0 && ::waitpid(helper, nullptr, WNOHANG) != 0) helper = -1;
  }
  if (helper > 0) ::waitpid(helper, nullptr, WNOHANG);

  ::sigaction(SIGINT, &previous, nullptr);
  g_interrupted = 0;
}

// ---- command line -----------------------------------------------------------

ParseOutcome parse_args(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  ParsedArgs parsed;
  CLI::App app("Avvia " + std::string(branding::APP_NAME) + " come applicazione desktop.",
               "velatro-gui");
  frontend::italian_help(app);
  app.add_flag("--browser", parsed.browser, "apri nel browser invece della finestra nativa");
  app.add_option("--port", parsed.port, "porta fissa (default: libera)")
      ->check(CLI::Range(0, 65535))
      ->type_name("PORTA");
  app.add_option("FILE", parsed.file, "il PDF da aprire")->type_name("");
  app.set_help_flag("-h,--help", "mostra questo aiuto ed esce");

  ParseOutcome outcome;
  if (const auto status = frontend::parse_arguments(app, args, out, err)) {
    outcome.status = *status;
    return outcome;
  }
  outcome.args = parsed;
  return outcome;
}

}  // namespace detail

int run(const std::string& host, std::optional<int> port, bool prefer_browser, const std::string& file) {
  detail::ensure_stdio();
  const int wanted = port.value_or(0);  // 0: a free one

  detail::ensure_stdio();
  detail::AppFactory make_app;
#if VELATRO_HAVE_WEB
  if (!file.empty()) make_app = [file] { return web::create_app({}, {}, file); };
#endif
  detail::Server server(host, wanted, make_app);
  // The server's stop flag is set on every way out, an exception included:
  // by the calls below and, failing those, by the destructor.
  if (!server.start()) {
    server.stop();
    if (wanted != 0) {
      std::cout << "Errore: il servizio locale non si \u00e8 avviato: la porta " << wanted
                << " di " << host << " \u00e8 gi\u00e0 in uso o non \u00e8 utilizzabile."
                << std::endl;
    } else {
      std::cout << "Errore: il servizio locale non si \u00e8 avviato: nessuna porta libera su "
                << host << "." << std::endl;
    }
    return STATUS_NOT_READY;
  }
  if (!detail::wait_until_up(host, server.port())) {
    server.stop();
    std::cout << "Errore: il servizio locale non si \u00e8 avviato in tempo." << std::endl;
    return STATUS_NOT_READY;
  }

  const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/";
  if (prefer_browser || !detail::open_native_window(url)) {
    detail::open_browser_and_wait(url, std::cout);
  }
  server.stop();
  // The window is gone: a recognition under way has nobody to answer.
  end_external_programs();
  return STATUS_OK;
}

int main(const std::vector<std::string>& args) {
  detail::ParseOutcome parsed = detail::parse_args(args, std::cout, std::cerr);
  if (!parsed.args) return parsed.status;
  int status = STATUS_NOT_READY;
  try {
    status = run(std::string(DEFAULT_HOST), parsed.args->port, parsed.args->browser, parsed.args->file);
  } catch (const std::exception& e) {
    std::cerr << "errore: " << e.what() << "\n";
  }
  return detail::finish(status);
}

}  // namespace velatro::desktop
