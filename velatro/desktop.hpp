// The desktop launcher `velatro-gui` (also `velatro gui`): runs the local HTTP
// interface on a background thread and shows it in a native window, or in the
// default browser when no window can be shown.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "velatro/frontend.hpp"  // exit statuses

namespace httplib {
class Server;
}

namespace velatro::desktop {

// Seconds allowed for the server to start answering.
inline constexpr double READY_TIMEOUT_S = 15.0;
// Seconds allowed for one connection attempt of the readiness check.
inline constexpr double PROBE_TIMEOUT_S = 0.5;
// Seconds between two connection attempts of the readiness check.
inline constexpr double PROBE_PAUSE_S = 0.15;
// The address the server binds and the URL names.
inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
// Size of the native window, on a screen that has room for it.
inline constexpr int WINDOW_WIDTH = 980;
inline constexpr int WINDOW_HEIGHT = 820;
// Seconds after which the server closes an idle connection.
inline constexpr int KEEP_ALIVE_S = 75;

// The launcher's entry: `args` are the arguments after the program name
// (`velatro gui` hands over everything after "gui"). Parses them and returns
// the status of `run`. When a server thread is still busy at the end (a run
// that outlives the window), the process is ended here with that status
// instead of returning: see detail::finish.
int main(const std::vector<std::string>& args);

// Starts the server on `host` and `port` (a free one when none or 0), waits
// until it answers, shows the interface in the native window or the browser,
// and stops the server. Returns 0, or 1 when the server did not start: its
// port cannot be bound (taken by another program...) or it does not answer.
// `file`, when given, is the PDF that the page starts with (as if chosen).
int run(const std::string& host = std::string(DEFAULT_HOST), std::optional<int> port = std::nullopt,
        bool prefer_browser = false, const std::string& file = {});

namespace detail {

// The window's size on a screen whose work area (without panels and docks)
// is `area_width` by `area_height`: WINDOW_WIDTH by WINDOW_HEIGHT, made
// smaller to leave a margin of a twentieth of the area on small screens
// (1366 by 768 has a work area of about 1366 by 740), never below 480 by 360.
// A work area of 0 (unknown) keeps the full size.
std::pair<int, int> window_size(int area_width, int area_height);


// Points standard output and standard error at the null device when the
// process has no usable stream there (closed, or not open for writing); an
// existing stream is left alone. Safe to run again.
void ensure_stdio();

// Whether a TCP connection to host and port succeeded before `timeout_s`
// seconds (monotonic) ran out: one attempt of at most PROBE_TIMEOUT_S after
// another, PROBE_PAUSE_S apart.
bool wait_until_up(const std::string& host, int port, double timeout_s = READY_TIMEOUT_S);

// Makes the application that the server serves.
using AppFactory = std::function<std::unique_ptr<httplib::Server>()>;

// The HTTP server on a background thread that does not keep the process
// alive. The thread shares ownership of the server, so it may outlive this
// object; destroying the object stops the server.
class Server {
 public:
  // The application comes from `make_app` (by default the web interface's);
  // keep-alive KEEP_ALIVE_S, no access log, no connection limit.
  Server(std::string host, int port, AppFactory make_app = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host and port (port 0: one that the system picks) and starts the
  // thread that serves until stop(). False when the address cannot be bound
  // (taken by another program, not a local address...): then nothing runs.
  bool start();

  // The port given, or once started on port 0 the one the server listens on.
  int port() const;

  // Sets the server's stop flag and returns at once. Safe to call more than
  // once, and before or without start().
  void stop();

  // Waits at most `timeout_s` seconds for the server thread (with its
  // workers) to end; true when it has ended or never started.
  bool wait_stopped(double timeout_s) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Number of server threads that are still running in this process.
int running_servers();

// Returns `status` once every server thread has ended (waiting a moment for
// the last one to finish shutting down). When one is still busy after that,
// e.g. a long anonymisation whose window has been closed, flushes the output
// and ends the process at once with `status`, so that nothing is torn down
// under the running work.
int finish(int status);

// "Velatro — Anonimizzazione PDF in locale".
std::string window_title();

// Whether this build can show the native window at all.
bool window_available();

// What can be plugged into the native window; the launcher plugs nothing.
struct WindowHooks {
  // Called on the window's loop once the page has finished loading.
  std::function<void()> on_loaded;
  // Where a download from the page goes: a file path, or none to cancel it.
  // Unset: a save dialog asks the user.
  std::function<std::optional<std::string>(const std::string& suggested_name)> choose_destination;
  // Called on the window's loop when a download has ended; true when saved.
  std::function<void(bool saved)> on_download_end;
  // The window closes itself after that many seconds.
  std::optional<double> close_after_s;
};

// Shows `url` in a native window and runs its loop on the calling thread
// until the window is closed; true then. False at once when the build has no
// window facility or no display can be opened, and false after any failure
// of the window (also once it had appeared).
bool open_native_window(const std::string& url, const WindowHooks& hooks = {});

// Closes the window that open_native_window shows, if any; for its hooks.
void close_native_window();

// Ends the process that renders the page of that window, as a crash would;
// for tests of the window's failure.
void end_page_process();

// Prints the URL and how to end, opens the browser, then waits in steps of one
// second until SIGINT (Ctrl+C) arrives, which ends the wait normally.
void open_browser_and_wait(const std::string& url, std::ostream& out);

// The launcher's parsed arguments, or the status to end with (help: 0, usage
// errors: 2) after the parser has printed.
struct ParsedArgs {
  bool browser = false;
  std::optional<int> port;
  std::string file;  // the PDF to open (`velatro-gui FILE`); empty: none
};
struct ParseOutcome {
  std::optional<ParsedArgs> args;
  int status = STATUS_OK;
};
ParseOutcome parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace detail
}  // namespace velatro::desktop
