#include "velatro/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

extern char** environ;

namespace velatro {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool open() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string describe_errno(int err) {
  switch (err) {
    case ENOENT: return "file non trovato";
    case EACCES: return "permesso negato";
    case ENOEXEC: return "formato eseguibile non riconosciuto";
    case ENOMEM: return "memoria insufficiente";
    case EMFILE:
    case ENFILE: return "troppi file aperti";
    case EAGAIN: return "risorse di sistema esaurite";
    default: return "errore di sistema " + std::to_string(err);
  }
}

[[noreturn]] void fail_system(const std::string& what, int err) {
  throw ProgramError(what + ": " + describe_errno(err));
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    fail_system("impossibile preparare la comunicazione con il programma", errno);
}

// Pipe whose two ends are closed on exec; the child's end is duplicated onto
// its standard descriptor by the spawn file actions.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    fail_system("impossibile preparare la comunicazione con il programma", errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

// Standard input travels over a socket pair so that writing to a program that
// has stopped reading yields EPIPE (MSG_NOSIGNAL) instead of a SIGPIPE that
// would end this whole process.
std::pair<Fd, Fd> make_input_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    fail_system("impossibile preparare la comunicazione con il programma", errno);
  ::shutdown(fds[0], SHUT_RD);
  ::shutdown(fds[1], SHUT_WR);
  return {Fd(fds[0]), Fd(fds[1])};  // {ours to write, child's to read}
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The children of run_program that have not been reaped yet. A child leaves
// the set, under the lock, before or as it is reaped, so that a process id
// in the set is never one that the system may have given to another process.
std::mutex g_children_mutex;
std::set<pid_t>& running_children() {
  static auto* children = new std::set<pid_t>;  // lives until exit, for end_running_programs
  return *children;
}

// Reaps the child on every path out of run_program; a child still running
// when an exception leaves is killed first, so none is left behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    std::lock_guard lock(g_children_mutex);
    running_children().insert(pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait_blocking();
    }
  }

  // True once the child has ended; fills `status`.
  bool try_wait() {
    int status = 0;
    pid_t r;
    std::lock_guard lock(g_children_mutex);
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != 0) running_children().erase(pid_);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
    } else if (r < 0) {
      reaped_ = true;  // ECHILD: someone else reaped it; nothing to report
      status_ = 0;
      lost_ = true;
    }
    return reaped_;
  }

  void kill_and_wait() {
    ::kill(pid_, SIGKILL);
    wait_blocking();
  }

  int status() const noexcept { return status_; }
  bool lost() const noexcept { return lost_; }

 private:
  // The child has been killed: it leaves the set, then is waited for.
  void wait_blocking() noexcept {
    {
      std::lock_guard lock(g_children_mutex);
      running_children().erase(pid_);
    }
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_ = status;
  }

  pid_t pid_;
  bool reaped_ = false;
  bool lost_ = false;
  int status_ = 0;
};

class SpawnActions {
 public:
  SpawnActions() {
    if (int err = ::posix_spawn_file_actions_init(&actions_))
      fail_system("impossibile avviare il programma", err);
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void dup2(int fd, int target) {
    if (int err = ::posix_spawn_file_actions_adddup2(&actions_, fd, target))
      fail_system("impossibile avviare il programma", err);
  }
  void open(int target, const char* path, int flags) {
    if (int err = ::posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0))
      fail_system("impossibile avviare il programma", err);
  }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  // The child starts with default signal dispositions and nothing blocked,
  // whatever this process has changed (a server may ignore SIGPIPE).
  SpawnAttributes() {
    if (int err = ::posix_spawnattr_init(&attr_)) fail_system("impossibile avviare il programma", err);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const noexcept { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

ProgramResult run_program(const std::filesystem::path& program, bool search_path,
                          const std::vector<std::string>& args, const ProgramRun& run) {
  const std::string name = program.filename().string();
  const auto deadline = Clock::now() + run.timeout;

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(program.string());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto argv = c_strings(argv_strings);
  auto env_strings = child_environment(run.env);
  auto envp = c_strings(env_strings);

  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  Fd in_write, in_read;
  if (run.input) std::tie(in_write, in_read) = make_input_channel();

  SpawnActions actions;
  if (run.input)
    actions.dup2(in_read.get(), STDIN_FILENO);
  else
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(out_write.get(), STDOUT_FILENO);
  actions.dup2(err_write.get(), STDERR_FILENO);
  SpawnAttributes attributes;

  pid_t pid = -1;
  const int spawn_err =
      search_path ? ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data())
                  : ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
  if (spawn_err != 0) fail_system("impossibile avviare " + name, spawn_err);
  Child child(pid);

  in_read.reset();
  out_write.reset();
  err_write.reset();
  set_nonblocking(out_read.get());
  set_nonblocking(err_read.get());

  ProgramResult result;
  std::string_view pending = run.input.value_or(std::string_view{});
  if (in_write.open() && pending.empty()) in_write.reset();

  const auto remaining_ms = [&]() -> int {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
  };
  const auto time_out = [&]() {
    child.kill_and_wait();
    throw ProgramError(name + " non ha terminato entro il tempo massimo ed è stato interrotto");
  };

  char buffer[65536];
  while (out_read.open() || err_read.open()) {
    pollfd fds[3];
    int count = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_read.open()) { out_i = count; fds[count++] = {out_read.get(), POLLIN, 0}; }
    if (err_read.open()) { err_i = count; fds[count++] = {err_read.get(), POLLIN, 0}; }
    if (in_write.open()) { in_i = count; fds[count++] = {in_write.get(), POLLOUT, 0}; }

    const int wait_ms = remaining_ms();
    if (wait_ms == 0) time_out();
    const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail_system("errore nella comunicazione con " + name, errno);
    }
    if (ready == 0) continue;  // the deadline check above ends the loop

    if (in_i >= 0 && fds[in_i].revents) {
      const ssize_t n = ::send(in_write.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) in_write.reset();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        in_write.reset();  // the program stopped reading (EPIPE): keep collecting its output
      }
    }
    for (auto [index, fd, sink] : {std::tuple{out_i, &out_read, &result.out},
                                   std::tuple{err_i, &err_read, &result.err}}) {
      if (index < 0 || !fds[index].revents) continue;
      const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      if (n > 0) {
        sink->append(buffer, static_cast<std::size_t>(n));
        if (result.out.size() + result.err.size() > run.max_output) {
          child.kill_and_wait();
          throw ProgramError(name + " ha prodotto troppi dati in uscita ed è stato interrotto");
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        fd->reset();
      }
    }
  }
  in_write.reset();

  // Both outputs are closed; the program normally ends right now.
  auto pause = std::chrono::microseconds(200);
  while (!child.try_wait()) {
    if (Clock::now() >= deadline) time_out();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  if (child.lost()) {
    // Only possible when this process ignores SIGCHLD: the status is gone,
    // and a success must not be assumed.
    throw ProgramError("impossibile conoscere l'esito di " + name);
  }
  if (WIFEXITED(child.status())) {
    result.exit_status = WEXITSTATUS(child.status());
  } else {
    result.exit_status = -1;
    result.term_signal = WIFSIGNALED(child.status()) ? WTERMSIG(child.status()) : 0;
  }
  return result;
}

void end_running_programs() noexcept {
  std::lock_guard lock(g_children_mutex);
  for (const pid_t pid : running_children()) ::kill(pid, SIGKILL);
}

}  // namespace velatro
