// `velatro serve`: runs the web interface in the foreground of a terminal.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace velatro::web {

// Connections that `velatro serve` serves at once; later ones wait their turn.
inline constexpr int MAX_CONNECTIONS = 20;

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  bool no_browser = false;
};

// The parser of `velatro serve`, writing into `options`, which must outlive it.
std::unique_ptr<CLI::App> build_serve_parser(ServeOptions& options);

// The serve command; `args` are the arguments after "serve". Returns the exit
// status: 0 once the server has stopped (Ctrl+C, SIGTERM), 2 for a usage
// error, 1 when the address cannot be served.
int serve(const std::vector<std::string>& args);
int serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The address of a server on `host` and `port`, without a trailing slash
// (an IPv6 address in brackets).
std::string server_url(const std::string& host, int port);

// Whether `host` keeps the server on this computer (a loopback address or
// "localhost").
bool is_local_host(const std::string& host);

// Shuts down every connected TCP socket of this process whose local port is
// `port`: the connections that a server on that port holds. An HTTP server
// keeps an idle keep-alive connection open, and its worker waiting, for up to
// the keep-alive timeout; after the server's stop this lets it end at once.
// A request being answered loses its connection. Never throws.
void close_connections(int port) noexcept;

}  // namespace velatro::web
