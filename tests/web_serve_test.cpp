// `velatro serve`: its parser, its address, and the built program serving and
// stopping on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>
#include <nlohmann/json.hpp>

#include "support/pipeline_fixtures.hpp"
#include "support/ports.hpp"
#include "velatro/branding.hpp"
#include "velatro/web/app.hpp"
#include "velatro/web/serve.hpp"

extern char** environ;

namespace velatro::web {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends one keep-alive request on `fd` and reads its whole answer.
std::string request_keep_alive(int fd, const std::string& path) {
  // The Host names the server's address and port, as a browser's does.
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ntohs(peer.sin_port)) +
                              "\r\nConnection: keep-alive\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t at = answer.find("Content-Length: ");
    if (at == std::string::npos) break;
    const std::size_t length = std::stoul(answer.substr(at + 16));
    if (answer.size() >= end + 4 + length) break;
  }
  return answer;
}

// ---- parser and address ----------------------------------------------------

TEST(ServeParser, DefaultsAndValues) {
  const struct {
    std::vector<std::string> args;
    std::string host;
    int port;
    bool no_browser;
  } cases[] = {
      {{}, "127.0.0.1", 8080, false},
      {{"--host", "0.0.0.0", "--port", "9000", "--no-browser"}, "0.0.0.0", 9000, true},
      {{"--port=65535"}, "127.0.0.1", 65535, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServeOptions options;
    auto parser = build_serve_parser(options);
    std::vector<std::string> reversed(c.args.rbegin(), c.args.rend());
    parser->parse(reversed);
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.no_browser, c.no_browser);
  }
}

TEST(ServeCommand, HelpAndUsageErrorsStartNoServer) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // substrings
    std::string err_prefix;
  } cases[] = {
      {{"--help"}, 0,
       {"Avvia l'interfaccia web locale.", "velatro serve", "default 127.0.0.1 (solo questo computer)",
        "non aprire il browser all'avvio", "--port"},
       ""},
      // A long option may be shortened while it stays unambiguous.
      {{"--hel"}, 0, {"Avvia l'interfaccia web locale."}, ""},
      {{"--port", "porta"}, 2, {}, "Uso: velatro serve"},
      {{"--port", "0"}, 2, {}, "Uso: velatro serve"},
      {{"--port", "65536"}, 2, {}, "Uso: velatro serve"},
      {{"--porta", "80"}, 2, {}, "Uso: velatro serve"},
      {{"atto.pdf"}, 2, {}, "Uso: velatro serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    EXPECT_EQ(serve(c.args, out, err), c.status);
    for (const std::string& part : c.out) EXPECT_THAT(out.str(), HasSubstr(part));
    if (c.err_prefix.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_THAT(err.str(), StartsWith(c.err_prefix));
      EXPECT_THAT(err.str(), HasSubstr("\nerrore: "));
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(ServeCommand, Address) {
  EXPECT_EQ(server_url("127.0.0.1", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(server_url("localhost", 1), "http://localhost:1");
  EXPECT_EQ(server_url("::1", 9000), "http://[::1]:9000");
  EXPECT_EQ(server_url("[::1]", 9000), "http://[::1]:9000");
}

TEST(ServeCommand, LocalHosts) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]"}) {
    EXPECT_TRUE(is_local_host(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "192.168.1.10", "::", "esempio.it", "128.0.0.1", ""}) {
    EXPECT_FALSE(is_local_host(host)) << host;
  }
}

// A stopped server waits for its idle keep-alive connections; closing them
// lets it end at once, and touches no other socket.
TEST(ServeCommand, ClosingConnectionsEndsIdleKeepAlive) {
  auto app = create_app();
  const int port = app->bind_to_any_port("127.0.0.1");
  std::thread thread([&] { app->listen_after_bind(); });
  while (!app->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  ASSERT_THAT(request_keep_alive(idle, "/api/info"), StartsWith("HTTP/1.1 200"));

  // A connection of this process to another server stays open.
  auto other = create_app();
  const int other_port = other->bind_to_any_port("127.0.0.1");
  std::thread other_thread([&] { other->listen_after_bind(); });
  while (!other->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int elsewhere = connect_to(other_port);
  ASSERT_GE(elsewhere, 0);
  ASSERT_THAT(request_keep_alive(elsewhere, "/api/info"), StartsWith("HTTP/1.1 200"));

  app->stop();
  close_connections(port);
  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // the server side closed it
  thread.join();

  EXPECT_THAT(request_keep_alive(elsewhere, "/api/info"), StartsWith("HTTP/1.1 200"));
  ::close(idle);
  ::close(elsewhere);
  other->stop();
  close_connections(other_port);
  other_thread.join();
}

// ---- the built program ---------------------------------------------------------

// The built `velatro` with standard output and error on pipes.
class Child {
 public:
  // `path`, when given, replaces PATH in the program's environment.
  explicit Child(const std::vector<std::string>& args, const std::string& path = "") {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> storage = {std::string(VELATRO_BINARY_DIR) + "/velatro"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
      if (path.empty() || std::string_view(*e).substr(0, 5) != "PATH=") env_storage.emplace_back(*e);
    }
    if (!path.empty()) env_storage.push_back("PATH=" + path);
    std::vector<char*> envp;
    for (std::string& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output, without its line break; empty when none
  // comes within 30 seconds.
  std::string line() {
    while (true) {
      const std::size_t end = out_buffer_.find('\n');
      if (end != std::string::npos) {
        std::string l = out_buffer_.substr(0, end);
        out_buffer_.erase(0, end + 1);
        return l;
      }
      if (!read_some(out_, out_buffer_)) return "";
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when the program has not ended within 30 seconds
  // (it is then killed).
  int wait() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // What is left on standard output and error once the program has ended.
  std::string rest_of_out() {
    while (read_some(out_, out_buffer_)) {
    }
    return std::exchange(out_buffer_, {});
  }
  std::string err() {
    std::string all;
    while (read_some(err_, all)) {
    }
    return all;
  }

 private:
  static bool read_some(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
};

// Asks /api/info until the server answers (it starts listening just after
// printing its address).
std::string info_when_up(int port) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      const std::string answer = request_keep_alive(fd, "/api/info");
      ::close(fd);
      return answer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

TEST(ServeProgram, ServesAndStopsCleanlyOnASignal) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const int port = fixtures::reserved_port();
    Child child({"serve", "--no-browser", "--port", std::to_string(port)});
    EXPECT_EQ(child.line(), branding::banner(branding::VERSION));
    EXPECT_EQ(child.line(), "Interfaccia aperta su http://127.0.0.1:" + std::to_string(port) +
                                "  (Ctrl+C per chiudere)");

    const std::string answer = info_when_up(port);
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 200"));
    const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["name"], "Velatro");

    // A browser keeps idle connections open; they must not hold the stop.
    const int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    ASSERT_THAT(request_keep_alive(idle, "/"), StartsWith("HTTP/1.1 200"));

    child.signal(sig);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.rest_of_out(), "");
    EXPECT_EQ(child.err(), "");
    ::close(idle);
  }
}

// The browser is opened once, a moment after the address is printed, with
// the address as one argument; --no-browser opens none.
TEST(ServeProgram, OpensTheBrowserUnlessToldNot) {
  fixtures::TempDir tmp;
  const fs::path opened = tmp / "aperto.txt";
  fixtures::write_bytes(tmp / "xdg-open",
                        "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + opened.string() + "'\n");
  fs::permissions(tmp / "xdg-open", fs::perms::owner_all);
  const std::string path = tmp.path().string() + ":/usr/bin:/bin";

  for (const bool no_browser : {false, true}) {
    SCOPED_TRACE(no_browser ? "--no-browser" : "browser");
    fs::remove(opened);
    const int port = fixtures::reserved_port();
    std::vector<std::string> args = {"serve", "--port", std::to_string(port)};
    if (no_browser) args.push_back("--no-browser");
    Child child(args, path);
    ASSERT_EQ(child.line(), branding::banner(branding::VERSION));
    ASSERT_THAT(child.line(), StartsWith("Interfaccia aperta su "));
    ASSERT_THAT(info_when_up(port), StartsWith("HTTP/1.1 200"));
    if (no_browser) {
      // Well past the moment the browser would have been opened.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_FALSE(fs::exists(opened));
    } else {
      for (int i = 0; i < 1500 && !fs::exists(opened); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(fs::exists(opened));
      std::ifstream in(opened);
      const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(calls, "http://127.0.0.1:" + std::to_string(port) + "|");
    }
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(ServeProgram, AnAddressInUseIsAnError) {
  // Something else listens on the port already: a plain socket, or another
  // server of this application.
  for (const bool application : {false, true}) {
    SCOPED_TRACE(application ? "application" : "socket");
    int port = 0;
    int busy = -1;
    std::unique_ptr<httplib::Server> app;
    std::thread thread;
    if (application) {
      app = create_app();
      port = app->bind_to_any_port("127.0.0.1");
      thread = std::thread([&] { app->listen_after_bind(); });
    } else {
      busy = fixtures::listening_socket(port);
    }

    Child child({"serve", "--no-browser", "--port", std::to_string(port)});
    EXPECT_EQ(child.line(), branding::banner(branding::VERSION));
    EXPECT_THAT(child.line(), StartsWith("Interfaccia aperta su "));
    EXPECT_EQ(child.wait(), 1);
    EXPECT_THAT(child.err(), StartsWith("errore: impossibile avviare il server su http://127.0.0.1:" +
                                        std::to_string(port)));
    if (app) {
      while (!app->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      app->stop();
      thread.join();
    } else {
      ::close(busy);
    }
  }
}

}  // namespace
}  // namespace velatro::web
