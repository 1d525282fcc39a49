// The desktop launcher: its sockets, standard streams, server thread, parser,
// the browser fallback and the readiness failure of the built program, and the
// native window on a virtual display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#if VELATRO_TEST_X11
#include <X11/Xlib.h>
#endif

#include "velatro/cli.hpp"
#include "support/pipeline_fixtures.hpp"
#include "support/ports.hpp"
#include "velatro/desktop.hpp"

extern char** environ;

namespace velatro::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How long a test waits for a child before giving up on it (a hang guard,
// not a measurement).
constexpr auto PATIENCE = std::chrono::seconds(60);

using fixtures::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A TCP socket on 127.0.0.1 holding `port` (0: any), listening or only bound,
// optionally open to other sockets of this user that ask for port reuse.
class HeldPort {
 public:
  HeldPort(int port, bool listening, bool reuse_port = false)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int yes = 1;
    if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_, 4) != 0)) {
      throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(errno));
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// ---- readiness ----------------------------------------------------------------

TEST(WaitUntilUp, TrueForAListeningSocketFalseForAClosedPort) {
  HeldPort open(0, true);
  EXPECT_TRUE(detail::wait_until_up("127.0.0.1", open.port(), 5.0));
  EXPECT_TRUE(detail::wait_until_up("localhost", open.port(), 5.0));

  int closed = 0;
  {
    HeldPort gone(0, false);  // bound, never listening: connections are refused
    EXPECT_FALSE(detail::wait_until_up("127.0.0.1", gone.port(), 0.4));
    closed = gone.port();
  }
  EXPECT_FALSE(detail::wait_until_up("127.0.0.1", closed, 0.4));
}

// ---- standard streams -------------------------------------------------------

// Runs `body` in a forked child and returns its exit status.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

std::string fd_target(int fd) {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

TEST(EnsureStdio, MissingOrUnwritableStreamsGoToTheNullDevice) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(fd);
    // Closed: afterwards writing succeeds and lands in the null device.
    EXPECT_EQ(in_child([fd] {
                ::close(fd);
                detail::ensure_stdio();
                if (::write(fd, "x\n", 2) != 2) return 10;
                if (fd_target(fd) != "/dev/null") return 11;
                if (fd == STDOUT_FILENO) {
                  std::cout << "ancora viva" << std::endl;
                  if (!std::cout.good()) return 12;
                }
                return 0;
              }),
              0);
    // Open for reading only: no usable stream either.
    EXPECT_EQ(in_child([fd] {
                const int reading = ::open("/dev/zero", O_RDONLY);
                ::dup2(reading, fd);
                detail::ensure_stdio();
                return ::write(fd, "x\n", 2) == 2 && fd_target(fd) == "/dev/null" ? 0 : 10;
              }),
              0);
  }
}

TEST(EnsureStdio, AnExistingStreamIsLeftAlone) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int status = in_child([&] {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[1]);
    detail::ensure_stdio();
    detail::ensure_stdio();  // again: changes nothing
    return ::write(STDOUT_FILENO, "ciao", 4) == 4 ? 0 : 10;
  });
  ::close(pipe_fds[1]);
  char buffer[16] = {};
  const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "ciao");
}

// ---- server -----------------------------------------------------------------

// A small application standing in for the web interface.
detail::AppFactory info_app() {
  return [] {
    auto app = std::make_unique<httplib::Server>();
    app->Get("/api/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"Velatro"})", "application/json");
    });
    return app;
  };
}

TEST(Server, AnswersAfterStartAndStopsAnsweringAfterStop) {
  detail::Server server("127.0.0.1", 0, info_app());
  ASSERT_TRUE(server.start());
  const int port = server.port();
  httplib::Client client("127.0.0.1", port);
  const auto answer = client.Get("/api/info");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"name":"Velatro"})");
  // The client holds a kept-alive connection: the server stops all the same.
  server.stop();
  server.stop();  // a second stop changes nothing
  EXPECT_TRUE(server.wait_stopped(30.0));
  EXPECT_FALSE(detail::wait_until_up("127.0.0.1", port, 0.4));
}

TEST(Server, ListensOnTheGivenPortOrOnOneThatTheSystemPicks) {
  const int fixed = fixtures::reserved_port();
  detail::Server given("127.0.0.1", fixed, info_app());
  detail::Server any("127.0.0.1", 0, info_app());
  detail::Server another("127.0.0.1", 0, info_app());
  EXPECT_EQ(any.port(), 0);  // not bound yet
  for (detail::Server* server : {&given, &any, &another}) ASSERT_TRUE(server->start());
  EXPECT_EQ(given.port(), fixed);
  EXPECT_GT(any.port(), 0);
  EXPECT_GT(another.port(), 0);
  EXPECT_NE(any.port(), another.port());
  for (const int port : {given.port(), any.port(), another.port()}) {
    SCOPED_TRACE(port);
    const auto answer = httplib::Client("127.0.0.1", port).Get("/api/info");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

TEST(Server, StopRightAfterStartIsNotLost) {
  // The stop flag is set before the serving loop may have had its first turn.
  for (int i = 0; i < 20; ++i) {
    detail::Server server("127.0.0.1", 0, info_app());
    ASSERT_TRUE(server.start());
    server.stop();
    EXPECT_TRUE(server.wait_stopped(30.0));
  }
}

TEST(Server, RefusesAPortThatIsTakenAndAStartAfterStop) {
  const struct {
    const char* name;
    bool listening;
    bool reuse_port;
  } holders[] = {
      {"another program listens", true, false},
      {"another program holds the port", false, false},
      {"another server of this user listens, open to port reuse", true, true},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    HeldPort taken(0, h.listening, h.reuse_port);
    detail::Server server("127.0.0.1", taken.port(), info_app());
    EXPECT_FALSE(server.start());
    EXPECT_TRUE(server.wait_stopped(0.0));
  }
  detail::Server stopped("127.0.0.1", 0, info_app());
  stopped.stop();
  EXPECT_FALSE(stopped.start());
}

TEST(Server, DestroyingItStopsTheServer) {
  int port = 0;
  {
    detail::Server server("127.0.0.1", 0, info_app());
    ASSERT_TRUE(server.start());
    port = server.port();
    EXPECT_TRUE(detail::wait_until_up("127.0.0.1", port, 5.0));
  }
  // The thread ends on its own once the flag is set; give it the time it needs.
  for (int i = 0; i < 300 && detail::running_servers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(detail::running_servers(), 0);
  EXPECT_FALSE(detail::wait_until_up("127.0.0.1", port, 0.4));
}

TEST(Server, ServesTheWebInterfaceByDefault) {
  detail::Server server("127.0.0.1", 0);
  ASSERT_TRUE(server.start());
  httplib::Client client("127.0.0.1", server.port());
  const auto answer = client.Get("/api/info");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(answer->body, HasSubstr(R"("name":"Velatro")"));
}

// ---- parser -----------------------------------------------------------------

TEST(Parser, OptionsHelpAndUsageErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    bool browser;
    std::optional<int> port;
    std::string out;  // expected prefix of standard output
    std::string err;  // expected prefix of standard error
  } cases[] = {
      {{}, 0, false, std::nullopt, "", ""},
      {{"--browser"}, 0, true, std::nullopt, "", ""},
      {{"--port", "0"}, 0, false, 0, "", ""},
      {{"--port", "8123"}, 0, false, 8123, "", ""},
      {{"--port=8123", "--browser"}, 0, true, 8123, "", ""},
      {{"--brow"}, 0, true, std::nullopt, "", ""},
      {{"--browser", "atto.pdf"}, 0, true, std::nullopt, "", ""},
      {{"--help"},
       0,
       false,
       std::nullopt,
       "Avvia Velatro come applicazione desktop.\nUso: velatro-gui",
       ""},
      {{"-h"}, 0, false, std::nullopt, "Avvia Velatro come applicazione desktop.", ""},
      {{"--port", "x"}, 2, false, std::nullopt, "", "Uso: velatro-gui [OPZIONI] [FILE]\nerrore: "},
      {{"--port", "70000"}, 2, false, std::nullopt, "", "Uso: velatro-gui [OPZIONI] [FILE]\nerrore: "},
      {{"--port", "-1"}, 2, false, std::nullopt, "", "Uso: velatro-gui [OPZIONI] [FILE]\nerrore: "},
      {{"--port"}, 2, false, std::nullopt, "", "Uso: velatro-gui [OPZIONI] [FILE]\nerrore: "},
      {{"--finestra"}, 2, false, std::nullopt, "", "Uso: velatro-gui [OPZIONI] [FILE]\nerrore: "},
      {{"atto.pdf", "altro.pdf"}, 2, false, std::nullopt, "", "Uso: velatro-gui [OPZIONI] [FILE]\nerrore: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    std::ostringstream err;
    const detail::ParseOutcome parsed = detail::parse_args(c.args, out, err);
    const bool help = !c.out.empty();
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.args.has_value(), c.status == 0 && !help);
    if (parsed.args) {
      EXPECT_EQ(parsed.args->browser, c.browser);
      EXPECT_EQ(parsed.args->port, c.port);
    }
    if (c.args == std::vector<std::string>{"--browser", "atto.pdf"}) {
      ASSERT_TRUE(parsed.args);
      EXPECT_EQ(parsed.args->file, "atto.pdf");
    }
    EXPECT_THAT(out.str(), StartsWith(c.out));
    EXPECT_THAT(err.str(), StartsWith(c.err));
    if (c.err.empty()) {
      EXPECT_EQ(err.str(), "");
    }
  }
}

TEST(Parser, MainEndsWithTheParserStatus) {
  EXPECT_EQ(desktop::main({"--help"}), 0);
  EXPECT_EQ(desktop::main({"--port", "x"}), 2);
#if VELATRO_HAVE_WEB
  // `velatro gui` hands its arguments over unchanged.
  EXPECT_EQ(velatro::main({"gui", "--port", "x"}), 2);
#endif
}

TEST(Window, TitleNamesTheApplication) {
  EXPECT_EQ(detail::window_title(), "Velatro \u2014 Anonimizzazione PDF in locale");
}

// ---- the built program --------------------------------------------------------

// A running program with its standard output on a pipe.
class Program {
 public:
  // The environment is this process's own with `env` applied: "NAME=value"
  // sets a variable, a bare "NAME" removes it.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
          bool with_stdio = true) {
    std::vector<std::string> argv_storage(args);
    std::vector<char*> argv;
    for (std::string& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (const std::string& given : env) {
      if (given.find('=') != std::string::npos) env_storage.push_back(given);
    }
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const std::string& given : env) overridden |= given.substr(0, given.find('=')) == name;
      if (!overridden) env_storage.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_ = pipe_fds[0];
    // Standard error goes to a file in memory: nobody has to drain it while
    // the program runs, and it is there to show when a test fails.
    err_ = ::memfd_create("stderr", MFD_CLOEXEC);
    if (err_ < 0) throw std::runtime_error("memfd_create");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (with_stdio) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err_, 2);
    } else {
      posix_spawn_file_actions_addclose(&actions, 1);
      posix_spawn_file_actions_addclose(&actions, 2);
    }
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(out_);
      ::close(err_);
      throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                               std::strerror(spawned));
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads standard output until it holds `text` or ends; returns what it read.
  const std::string& read_until(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      if (!read_some(100)) break;
    }
    return output_;
  }

  void interrupt() { ::kill(pid_, SIGINT); }

  // Asks the program to end and waits for it.
  void terminate() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait();
  }

  // The exit status, or 128 + signal; -1 when the program does not end.
  int wait() {
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (!ended() && std::chrono::steady_clock::now() < give_up) read_some(20);
    return status_.value_or(-1);
  }

  // Whether the program has ended; collects its status and the rest of its
  // output when it has.
  bool ended() {
    if (status_) return true;
    int wstatus = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
    pid_ = -1;
    while (read_some(0)) {
    }
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return true;
  }

  const std::string& output() const { return output_; }

  // What standard error has received so far.
  std::string errors() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(err_, buffer, sizeof buffer, at);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

  // The state of the program for a failure message: its exit status (or
  // that it still runs), its standard output and its standard error.
  std::string describe() {
    if (!ended()) read_some(0);
    std::ostringstream text;
    if (status_) {
      text << "exit status " << *status_;
    } else {
      text << "still running";
    }
    text << "\n--- standard output ---\n" << output_ << "\n--- standard error ---\n" << errors();
    return text.str();
  }

 private:
  // Appends what standard output has within `timeout_ms`; false at its end
  // or when nothing came.
  bool read_some(int timeout_ms) {
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return timeout_ms > 0;
    char buffer[4096];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string output_;
  std::optional<int> status_;
};

const std::string GUI = std::string(VELATRO_BINARY_DIR) + "/velatro-gui";
const std::string CLI = std::string(VELATRO_BINARY_DIR) + "/velatro";

// A directory with a stand-in for xdg-open that records the URL it is given.
class FakeDesktop {
 public:
  FakeDesktop() {
    const fs::path script = dir_.path() / "xdg-open";
    const std::string dir = dir_.path().string();
    std::ofstream(script) << "#!/bin/sh\n"
                          << "awk '{print $1, $5}' /proc/$$/stat > '" << dir << "/helper'\n"
                          << "grep SigIgn /proc/$$/status >> '" << dir << "/helper'\n"
                          << "printf '%s' \"$1\" > '" << dir << "/opened.tmp'\n"
                          << "mv '" << dir << "/opened.tmp' '" << dir << "/opened'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  // Environment of a program run on this desktop: the stand-in first on the
  // path, and no display, so that no native window can open.
  std::vector<std::string> env() const {
    const char* path = ::getenv("PATH");
    return {"PATH=" + dir_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
            "DISPLAY", "WAYLAND_DISPLAY"};
  }
  fs::path opened() const { return dir_.path() / "opened"; }
  // What the stand-in saw of its own process: "pid process-group" and its
  // ignored signals.
  std::string helper() const { return read_file(dir_.path() / "helper"); }
  // The URL given to xdg-open, once it has been called.
  std::string wait_opened() const {
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (!fs::exists(opened()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(opened());
  }

 private:
  TempDir dir_;
};

// An X server without a screen (Xvfb) on a display number that it picks
// itself, so that tests running at once do not collide.
class VirtualDisplay {
 public:
  static bool available() { return ::system("command -v Xvfb >/dev/null 2>&1") == 0; }
  VirtualDisplay()
      : server_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                {}) {
    const std::string& number = server_.read_until("\n");
    if (number.empty() || number.back() != '\n') throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number.substr(0, number.size() - 1);
  }
  ~VirtualDisplay() { server_.terminate(); }  // it removes its lock file
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return display_; }

 private:
  Program server_;
  std::string display_;
};

#if VELATRO_HAVE_WEB

TEST(BuiltProgram, BrowserFallbackPrintsTheUrlOpensItAndEndsOnCtrlC) {
  const int fixed = fixtures::reserved_port();
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::optional<int> port;  // expected in the URL; none: any free port
    bool on_display = false;  // a display where the window could open
  } cases[] = {
      {"--browser", {GUI, "--browser"}, std::nullopt},
      {"--browser with a display", {GUI, "--browser"}, std::nullopt, true},
      {"no window facility", {GUI}, std::nullopt},
      {"--port 0", {GUI, "--browser", "--port", "0"}, std::nullopt},
      {"fixed port", {GUI, "--browser", "--port", std::to_string(fixed)}, fixed},
      {"velatro gui", {CLI, "gui", "--browser"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    std::vector<std::string> env = desktop.env();
    std::optional<VirtualDisplay> display;
    if (c.on_display) {
      if (!VirtualDisplay::available()) continue;
      display.emplace();
      std::erase(env, "DISPLAY");
      env.push_back("DISPLAY=" + display->name());
    }
    Program program(c.args, env);
    const std::string prefix = "Velatro: interfaccia disponibile su ";
    const std::string hint = "Chiudi questa finestra (o premi Ctrl+C) per terminare.\n";
    program.read_until(hint);
    const std::string url = desktop.wait_opened();
    program.interrupt();
    EXPECT_EQ(program.wait(), 0) << program.describe();
    EXPECT_EQ(program.output(), prefix + url + "\n" + hint);
    // The helper leads a process group of its own (Ctrl+C in the terminal
    // does not reach the browser) and does not inherit an ignored SIGPIPE.
    std::istringstream helper(desktop.helper());
    long pid = 0;
    long group = -1;
    std::string label;
    std::string ignored;
    helper >> pid >> group >> label >> ignored;
    EXPECT_EQ(pid, group);
    EXPECT_EQ(label, "SigIgn:");
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
    EXPECT_THAT(url, StartsWith("http://127.0.0.1:"));
    EXPECT_THAT(url, EndsWith("/"));
    const int port = std::stoi(url.substr(std::strlen("http://127.0.0.1:")));
    if (c.port) {
      EXPECT_EQ(port, *c.port);
    } else {
      EXPECT_GT(port, 0);
    }
  }
}

TEST(BuiltProgram, EndsOnCtrlCWhileABrowserKeepsAConnectionOpen) {
  // An idle kept-alive connection holds a server worker for up to 75 seconds;
  // the program must not wait for it.
  FakeDesktop desktop;
  Program program({GUI, "--browser"}, desktop.env());
  const std::string url = desktop.wait_opened();
  const int port = std::stoi(url.substr(std::strlen("http://127.0.0.1:")));
  httplib::Client browser("127.0.0.1", port);
  browser.set_keep_alive(true);
  const auto answer = browser.Get("/api/info");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  program.interrupt();
  EXPECT_EQ(program.wait(), 0);
  EXPECT_THAT(program.output(), EndsWith("per terminare.\n"));
}

TEST(BuiltProgram, RunsWithoutStandardStreams) {
  // As started from a desktop without a console.
  FakeDesktop desktop;
  Program program({GUI, "--browser"}, desktop.env(), /*with_stdio=*/false);
  EXPECT_THAT(desktop.wait_opened(), StartsWith("http://127.0.0.1:"));
  program.interrupt();
  EXPECT_EQ(program.wait(), 0);
}

#if VELATRO_TEST_X11

// Xlib's default error handler ends the process. The launcher creates and
// destroys windows of its own while the test walks the window tree, so a
// window listed by XQueryTree may be gone by the time it is asked about:
// that error is expected, any other one is not.
extern "C" int ignore_gone_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  ADD_FAILURE() << "X error: " << text << " (request " << static_cast<int>(error->request_code)
                << ")";
  return 0;
}

// A connection to an X display, with the handler above for its errors.
class XConnection {
 public:
  explicit XConnection(const std::string& name)
      : display_(XOpenDisplay(name.c_str())), previous_(XSetErrorHandler(ignore_gone_windows)) {}
  ~XConnection() {
    if (display_ != nullptr) XCloseDisplay(display_);
    XSetErrorHandler(previous_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
  XErrorHandler previous_;
};

// The top-level window of `display` whose title is `title`, or 0.
Window find_window(Display* display, const std::string& title) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && found == 0; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(display, children[i], name, 0, 1024, False, utf8, &type, &format,
                             &items, &after, &value) == Success &&
          value != nullptr) {
        if (std::string(reinterpret_cast<char*>(value), items) == title) found = children[i];
        XFree(value);
      }
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

TEST(BuiltProgram, ShowsTheWindowAndEndsWhenItIsClosed) {
  if (!detail::window_available()) GTEST_SKIP() << "built without the native window";
  if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualDisplay screen;
  FakeDesktop desktop;
  std::vector<std::string> env = desktop.env();
  std::erase(env, "DISPLAY");
  env.push_back("DISPLAY=" + screen.name());
  const int port = fixtures::reserved_port();
  Program program({GUI, "--port", std::to_string(port)}, env);

  const XConnection connection(screen.name());
  Display* display = connection.get();
  ASSERT_NE(display, nullptr);
  Window window = 0;
  const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
  while (window == 0 && !program.ended() && std::chrono::steady_clock::now() < give_up) {
    window = find_window(display, "Velatro \u2014 Anonimizzazione PDF in locale");
    if (window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(window, 0u) << "no window with the title; the program: " << program.describe();
  // The title comes with the window's creation, a moment before it is shown.
  XWindowAttributes attributes{};
  while ((XGetWindowAttributes(display, window, &attributes) == 0 ||
          attributes.map_state != IsViewable) &&
         !program.ended() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(attributes.map_state, IsViewable) << "the window is not shown; the program: "
                                              << program.describe();
  EXPECT_EQ(attributes.width, WINDOW_WIDTH);
  EXPECT_EQ(attributes.height, WINDOW_HEIGHT);
  EXPECT_TRUE(detail::wait_until_up("127.0.0.1", port, 5.0)) << program.describe();

  // What a window manager sends when the user closes the window.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &close);
  XFlush(display);

  EXPECT_EQ(program.wait(), 0) << program.describe();
  EXPECT_EQ(program.output(), "");  // no browser fallback
  EXPECT_FALSE(fs::exists(desktop.opened()));
}

#endif

TEST(BuiltProgram, FailsWhenTheGivenPortIsTaken) {
  for (const bool listening : {false, true}) {
    // Also when another program answers on the port: that is not our server.
    SCOPED_TRACE(listening ? "another program listens" : "the port is held");
    HeldPort taken(0, listening);
    FakeDesktop desktop;
    const std::string port = std::to_string(taken.port());
    Program program({GUI, "--browser", "--port", port}, desktop.env());
    EXPECT_EQ(program.wait(), 1) << program.describe();
    EXPECT_EQ(program.output(), "Errore: il servizio locale non si \u00e8 avviato: la porta " + port +
                                    " di 127.0.0.1 \u00e8 gi\u00e0 in uso o non \u00e8 utilizzabile.\n");
    EXPECT_FALSE(fs::exists(desktop.opened()));
  }
}

#endif

// ---- native window -------------------------------------------------------------

// Window tests run in this same program started again: on a virtual display,
// or without any display; the toolkit keeps what it learnt at its first start.
constexpr const char* IN_CHILD = "VELATRO_TEST_WINDOW_CHILD";

// Runs the test `name` of this program again in a child with `env` applied;
// returns the child's status.
int rerun_test(const std::string& name, std::vector<std::string> env) {
  env.push_back(std::string(IN_CHILD) + "=1");
  Program program({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name}, env);
  const int status = program.wait();
  if (status != 0) ADD_FAILURE() << program.describe();
  return status;
}

// Runs the test `name` again on a virtual display.
void rerun_on_virtual_display(const std::string& name) {
  if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualDisplay display;
  EXPECT_EQ(rerun_test(name, {"DISPLAY=" + display.name(), "WAYLAND_DISPLAY"}), 0);
}

TEST(Window, WithoutADisplayItAnswersFalse) {
  if (::getenv(IN_CHILD) == nullptr) {
    EXPECT_EQ(rerun_test("Window.WithoutADisplayItAnswersFalse", {"DISPLAY", "WAYLAND_DISPLAY"}),
              0);
    return;
  }
  detail::WindowHooks hooks;
  hooks.close_after_s = 5.0;
  EXPECT_FALSE(detail::open_native_window("http://127.0.0.1:9/", hooks));
}

TEST(Window, OpensShowsThePageAndReturnsTrueWhenClosed) {
  if (!detail::window_available()) GTEST_SKIP() << "built without the native window";
  if (::getenv(IN_CHILD) == nullptr) {
    rerun_on_virtual_display("Window.OpensShowsThePageAndReturnsTrueWhenClosed");
    return;
  }

  // On the virtual display: a page served locally, the window closes itself
  // once the page has loaded.
  std::atomic<int> page_requests{0};
  detail::Server server("127.0.0.1", 0, [&page_requests] {
    auto app = std::make_unique<httplib::Server>();
    app->Get("/", [&page_requests](const httplib::Request&, httplib::Response& res) {
      ++page_requests;
      res.set_content("<!doctype html><title>Velatro</title><p>Pagina di prova</p>",
                      "text/html; charset=utf-8");
    });
    return app;
  });
  ASSERT_TRUE(server.start());
  const int port = server.port();
  detail::WindowHooks hooks;
  hooks.on_loaded = detail::close_native_window;
  hooks.close_after_s = 30.0;  // in case the page never loads
  EXPECT_TRUE(detail::open_native_window("http://127.0.0.1:" + std::to_string(port) + "/", hooks));
  EXPECT_GE(page_requests.load(), 1);
}

TEST(Window, AnswersFalseWhenThePageProcessEndsAfterTheWindowAppeared) {
  if (!detail::window_available()) GTEST_SKIP() << "built without the native window";
  if (::getenv(IN_CHILD) == nullptr) {
    rerun_on_virtual_display("Window.AnswersFalseWhenThePageProcessEndsAfterTheWindowAppeared");
    return;
  }
  detail::Server server("127.0.0.1", 0, [] {
    auto app = std::make_unique<httplib::Server>();
    app->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Velatro</title>", "text/html; charset=utf-8");
    });
    return app;
  });
  ASSERT_TRUE(server.start());
  const int port = server.port();
  detail::WindowHooks hooks;
  hooks.on_loaded = detail::end_page_process;
  hooks.close_after_s = 30.0;  // in case the page never loads
  EXPECT_FALSE(detail::open_native_window("http://127.0.0.1:" + std::to_string(port) + "/", hooks));
}

TEST(Window, SavesADownloadOfThePageWhereTheChoiceSays) {
  if (!detail::window_available()) GTEST_SKIP() << "built without the native window";
  if (::getenv(IN_CHILD) == nullptr) {
    rerun_on_virtual_display("Window.SavesADownloadOfThePageWhereTheChoiceSays");
    return;
  }

  // The page hands over a produced PDF the way the interface does: an object
  // URL of the answer in a link with a download name.
  detail::Server server("127.0.0.1", 0, [] {
    auto app = std::make_unique<httplib::Server>();
    app->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>Velatro</title><script>
        addEventListener("load", () => {
          const blob = new Blob(["%PDF-1.4 prova"], {type: "application/pdf"});
          const link = document.createElement("a");
          link.href = URL.createObjectURL(blob);
          link.download = "atto.anon.pdf";
          document.body.appendChild(link);
          link.click();
        });
        </script>)",
                      "text/html; charset=utf-8");
    });
    return app;
  });
  ASSERT_TRUE(server.start());
  const int port = server.port();
  TempDir dir;
  std::string suggested;
  std::optional<bool> saved;
  detail::WindowHooks hooks;
  hooks.choose_destination = [&](const std::string& name) -> std::optional<std::string> {
    suggested = name;
    return (dir.path() / "scelto.pdf").string();
  };
  hooks.on_download_end = [&](bool ok) {
    saved = ok;
    detail::close_native_window();
  };
  hooks.close_after_s = 30.0;
  EXPECT_TRUE(detail::open_native_window("http://127.0.0.1:" + std::to_string(port) + "/", hooks));
  EXPECT_EQ(suggested, "atto.anon.pdf");
  EXPECT_EQ(saved, true);
  EXPECT_EQ(read_file(dir.path() / "scelto.pdf"), "%PDF-1.4 prova");
}

// The window fits the screen it opens on: a 1366 by 768 laptop shows its
// bottom buttons.
TEST(DesktopWindow, FitsTheWorkArea) {
  const struct {
    int width, height;
    std::pair<int, int> size;
  } cases[] = {
      {0, 0, {WINDOW_WIDTH, WINDOW_HEIGHT}},  // unknown: the full size
      {1920, 1040, {WINDOW_WIDTH, WINDOW_HEIGHT}},
      {1366, 740, {WINDOW_WIDTH, 666}},
      {1024, 600, {922, 540}},
      {400, 300, {400, 300}},  // never past the screen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(detail::window_size(c.width, c.height), c.size);
  }
}

}  // namespace
}  // namespace velatro::desktop
