#include "velatro/frontend.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <thread>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

extern char** environ;

namespace velatro::frontend {

namespace fs = std::filesystem;

void italian_help(CLI::App& app) {
  auto formatter = std::make_shared<CLI::Formatter>();
  formatter->label("Usage", "Uso");
  formatter->label("OPTIONS", "OPZIONI");
  formatter->label("Positionals", "Argomenti");
  formatter->label("REQUIRED", "(obbligatorio)");
  formatter->label("Excludes", "esclude");
  formatter->label("Needs", "richiede");
  formatter->column_width(30);
  app.formatter(formatter);
  app.option_defaults()->group("Opzioni");
}

std::vector<std::string> expand_long_prefixes(std::vector<std::string> args,
                                              const std::vector<std::string>& long_names) {
  for (std::string& arg : args) {
    if (arg == "--") break;
    if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) continue;
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (std::find(long_names.begin(), long_names.end(), name) != long_names.end()) continue;
    const std::string* match = nullptr;
    int matches = 0;
    for (const std::string& candidate : long_names) {
      if (candidate.compare(0, name.size(), name) == 0) {
        match = &candidate;
        ++matches;
      }
    }
    if (matches == 1) {
      arg = "--" + *match + (eq == std::string::npos ? std::string() : arg.substr(eq));
    }
  }
  return args;
}

namespace {

// The words after the first ": " of a CLI11 message, or the whole message.
std::string after_colon(const std::string& message) {
  const std::size_t colon = message.find(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

// The long options of which `arg` ("--x" or "--x=v") is a prefix, when more
// than one.
std::vector<std::string> ambiguous(const std::string& arg, const std::vector<std::string>& long_names) {
  if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) return {};
  const std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
  std::vector<std::string> matches;
  for (const std::string& candidate : long_names)
    if (candidate.compare(0, name.size(), name) == 0) matches.push_back("--" + candidate);
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  return matches.size() > 1 ? matches : std::vector<std::string>{};
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) out.append(out.empty() ? "" : separator).append(item);
  return out;
}

}  // namespace

std::string italian_reason(const CLI::ParseError& e, const CLI::App& app) {
  std::vector<std::string> long_names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& name : opt->get_lnames()) long_names.push_back(name);
  }
  const std::string message = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // "The following argument(s) was/were not expected: a b", in the order
    // given (the parser took them last first).
    std::vector<std::string> extras;
    std::istringstream words(after_colon(message));
    for (std::string word; words >> word;) extras.insert(extras.begin(), word);
    if (extras.empty()) return "argomento inatteso";
    const std::string& first = extras.front();
    if (const std::vector<std::string> choices = ambiguous(first, long_names); !choices.empty())
      return "opzione ambigua: " + first + " (può essere " + joined(choices, ", ") + ")";
    if (first.size() > 1 && first[0] == '-') return "opzione sconosciuta: " + first;
    return (extras.size() == 1 ? "argomento in più: " : "argomenti in più: ") + joined(extras, " ") +
           " (si elabora un solo PDF alla volta)";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    // "input is required", "--x is required"
    const std::size_t space = message.find(' ');
    const std::string name = message.substr(0, space);
    if (name.rfind('-', 0) == 0) return "manca l'opzione obbligatoria " + name;
    const CLI::Option* positional = app.get_option_no_throw(name);
    if (positional && !positional->get_description().empty())
      return "manca l'argomento obbligatorio: " + positional->get_description();
    return "manca l'argomento obbligatorio " + name;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    // "--output: 1 required PDF missing", "--x: Expected ... argument(s)"
    const std::size_t colon = message.find(':');
    const std::string name = message.substr(0, colon);
    std::string kind;
    if (const std::size_t required = message.find(" required "); required != std::string::npos) {
      const std::size_t begin = required + 10, end = message.find(" missing", begin);
      kind = message.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      kind = kind.substr(0, kind.find(':'));
    }
    return "manca il valore di " + name + (kind.empty() ? "" : " (" + kind + ")");
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e)) {
    // "--mode: x not in {a,b,c}", or the Italian text of the project's own checks.
    const std::size_t colon = message.find(": ");
    const std::string name = message.substr(0, colon);
    const std::string rest = after_colon(message);
    // "Value 0 not in range 1 to 1024"
    if (const std::size_t range = rest.find(" not in range "); range != std::string::npos && rest.rfind("Value ", 0) == 0) {
      std::string bounds = rest.substr(range + 14);
      if (const std::size_t to = bounds.find(" to "); to != std::string::npos) bounds.replace(to, 4, " a ");
      return "valore non ammesso per " + name + ": " + rest.substr(6, range - 6) + " (da " + bounds + ")";
    }
    if (const std::size_t not_in = rest.find(" not in {"); not_in != std::string::npos) {
      std::string choices = rest.substr(not_in + 9);
      if (!choices.empty() && choices.back() == '}') choices.pop_back();
      std::string listed;
      for (char c : choices) listed += c == ',' ? std::string(", ") : std::string(1, c);
      return "valore non ammesso per " + name + ": " + rest.substr(0, not_in) + " (ammessi: " + listed + ")";
    }
    return message;
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    // "Could not convert: --x = v"
    const std::string rest = after_colon(message);
    const std::size_t equals = rest.find(" = ");
    if (equals == std::string::npos) return "valore non valido: " + rest;
    return "valore non valido per " + rest.substr(0, equals) + ": " + rest.substr(equals + 3);
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
    // "--a excludes --b"
    const std::size_t excludes = message.find(" excludes ");
    if (excludes == std::string::npos) return "opzioni incompatibili";
    return "opzioni incompatibili: " + message.substr(0, excludes) + " e " + message.substr(excludes + 10);
  }
  if (dynamic_cast<const CLI::RequiresError*>(&e)) return "opzione incompleta: " + message.substr(0, message.find(' '));
  return "riga di comando non riconosciuta";
}

std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err) {
  std::vector<std::string> long_names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& name : opt->get_lnames()) long_names.push_back(name);
  }
  std::vector<std::string> reversed = expand_long_prefixes(args, long_names);
  std::reverse(reversed.begin(), reversed.end());  // CLI11 takes them last first

  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e, out, err);
    if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())) {
      err << formatter->make_usage(&app, app.get_name());
    }
    err << "errore: argomenti non validi: " << italian_reason(e, app) << "\n";
    return STATUS_USAGE;
  }
  return std::nullopt;
}

std::string reason_of(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (static_cast<std::errc>(code.value())) {
      case std::errc::permission_denied:
      case std::errc::operation_not_permitted:
        return "permesso negato";
      case std::errc::no_such_file_or_directory:
        return "file o cartella inesistente";
      case std::errc::not_a_directory:
        return "una parte del percorso non è una cartella";
      case std::errc::is_a_directory:
        return "è una cartella";
      case std::errc::no_space_on_device:
        return "spazio esaurito sul disco";
      case std::errc::file_too_large:
        return "file troppo grande";
      case std::errc::read_only_file_system:
        return "file system in sola lettura";
      case std::errc::filename_too_long:
        return "nome troppo lungo";
      case std::errc::file_exists:
        return "esiste già";
      case std::errc::too_many_symbolic_link_levels:
        return "troppi collegamenti simbolici";
      case std::errc::io_error:
        return "errore di lettura o scrittura del dispositivo";
      case std::errc::invalid_argument:
        return "non è un file normale";
      case std::errc::cross_device_link:
        return "cartelle su dischi diversi";
      default:
        break;
    }
  }
  return "errore di sistema " + std::to_string(code.value());
}

int open_browser(const std::string& url) noexcept {
  try {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    // The opener and the browser it starts say nothing on our terminal.
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Default dispositions (the HTTP server ignores SIGPIPE process-wide) and
    // mask (the caller may block the stop signals).
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigset_t mask;
    sigemptyset(&mask);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &mask);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? static_cast<int>(pid) : -1;
  } catch (...) {
    return -1;
  }
}

void reap_in_background(int pid) noexcept {
  if (pid <= 0) return;
  try {
    // An opener may stay until the browser closes.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child stays a zombie until this process ends.
  }
}

BlockedStopSignals::BlockedStopSignals(bool discard_pending) : discard_pending_(discard_pending) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

BlockedStopSignals::~BlockedStopSignals() {
  if (discard_pending_) {
    timespec none{0, 0};
    while (::sigtimedwait(&set_, nullptr, &none) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int BlockedStopSignals::wait(std::chrono::milliseconds timeout, siginfo_t* info) const {
  const timespec ts{static_cast<time_t>(timeout.count() / 1000),
                    static_cast<long>(timeout.count() % 1000) * 1000000L};
  const int sig = ::sigtimedwait(&set_, info, &ts);
  return sig == SIGINT || sig == SIGTERM ? sig : 0;
}

int run_beside(const std::string& name, const std::vector<std::string>& args, std::ostream& err) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path program = self.parent_path() / name;
  if (ec || ::access(program.c_str(), X_OK) != 0) {
    err << "errore: l'applicazione desktop non è installata: manca il programma '" << name << "'";
    if (!ec) err << " in " << self.parent_path().string();
    err << ".\n";
    return STATUS_UNAVAILABLE;
  }
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const BlockedStopSignals signals(/*discard_pending=*/true);
  const pid_t parent = ::getpid();
  err.flush();
  const pid_t child = ::fork();
  if (child < 0) {
    err << "errore: impossibile avviare '" << program.string()
        << "': " << reason_of(std::error_code(errno, std::generic_category())) << "\n";
    return STATUS_FAILED;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  while (true) {
    // The terminal sends its signals (Ctrl+C) to the whole foreground group,
    // the program included; passed on as well, a second one could end it
    // after it has restored the default action.
    siginfo_t info{};
    if (const int sig = signals.wait(std::chrono::milliseconds(20), &info); sig != 0 && info.si_code != SI_KERNEL) {
      ::kill(child, sig);
    }
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    } else if (done < 0 && errno != EINTR) {
      return STATUS_FAILED;
    }
  }
}

}  // namespace velatro::frontend
