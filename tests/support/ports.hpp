// A fixed TCP port for a program that a test starts with `--port`.
#pragma once

namespace velatro::fixtures {

// A port on 127.0.0.1 that a server asking for address reuse (SO_REUSEADDR)
// can bind, and that the system will not hand out to anyone else for about a
// minute: the port is left with a closed connection in TIME_WAIT. A port
// merely found free and released could be handed to another process (any
// bind to port 0) before the program under test binds it.
// Throws std::system_error when the sockets cannot be set up.
int reserved_port();

// A socket listening on a port of 127.0.0.1 that the system chose, and that
// port. The caller closes the socket. Throws std::system_error.
int listening_socket(int& port);

}  // namespace velatro::fixtures
