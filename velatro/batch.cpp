#include "velatro/batch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "velatro/frontend.hpp"
#include "velatro/velatro.hpp"

extern char** environ;

namespace velatro::batch {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

bool hidden(const fs::path& name) {
  const std::string s = name.filename().string();
  return !s.empty() && s.front() == '.';
}

bool ends_with_ci(const std::string& s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

// A signed envelope's name without its ".p7m" (once or more: signed
// twice): its output is the plain PDF it holds.
std::string without_envelope(std::string name) {
  while (name.size() > 4 && ends_with_ci(name, ".p7m")) name.resize(name.size() - 4);
  return name;
}

fs::path without_envelope(const fs::path& path) {
  return path.parent_path() / without_envelope(path.filename().string());
}

// NAME.pdf -> NAME.anon.pdf, beside it; NAME.pdf.p7m too.
fs::path beside(const fs::path& input) {
  const std::string name = without_envelope(input.filename().string());
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot != std::string::npos && dot != 0 ? name.substr(0, dot) : name;
  return input.parent_path() / (stem + ".anon.pdf");
}

fs::path normal(const fs::path& p) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : canonical;
}

bool within(const fs::path& path, const fs::path& folder) {
  const auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

}  // namespace

std::vector<Document> collect(const std::vector<std::string>& inputs, const std::optional<fs::path>& output_dir) {
  std::vector<Document> documents;
  const std::optional<fs::path> out_root = output_dir ? std::optional<fs::path>(normal(*output_dir)) : std::nullopt;
  for (const std::string& given : inputs) {
    const fs::path input = given;
    std::error_code ec;
    const fs::file_status status = fs::status(input, ec);
    if (fs::is_regular_file(status)) {
      documents.push_back({input, out_root ? *out_root / without_envelope(input.filename()) : beside(input), given});
      continue;
    }
    if (!fs::is_directory(status)) throw BatchError("file o cartella non trovati: " + given);
    const fs::path root = normal(input);
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(input, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) throw BatchError("impossibile leggere la cartella '" + given + "': " + frontend::reason_of(ec));
    for (; it != end; it.increment(ec)) {
      if (ec) throw BatchError("impossibile leggere la cartella '" + given + "': " + frontend::reason_of(ec));
      const fs::path& path = it->path();
      if (hidden(path) || (out_root && normal(path) == *out_root)) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink(ec) && !within(normal(path), root)) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec)) continue;
      const std::string name = path.filename().string();
      if (!ends_with_ci(name, ".pdf") && !ends_with_ci(name, ".p7m")) continue;
      if (!out_root && ends_with_ci(name, ".anon.pdf")) continue;  // an earlier run's output
      found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& path : found) {
      const fs::path relative = path.lexically_relative(input);
      documents.push_back({path, out_root ? *out_root / without_envelope(relative) : beside(path), path.string()});
    }
  }

  std::map<fs::path, std::string> inputs_seen;
  for (const Document& d : documents) inputs_seen.emplace(normal(d.input), d.shown);
  std::map<fs::path, std::string> outputs_seen;
  for (const Document& d : documents) {
    const fs::path output = normal(d.output);
    if (const auto clash = outputs_seen.find(output); clash != outputs_seen.end())
      throw BatchError("'" + clash->second + "' e '" + d.shown + "' scriverebbero lo stesso file di uscita: " +
                       d.output.string());
    if (const auto input = inputs_seen.find(output); input != inputs_seen.end() || same_file(d.input, d.output))
      throw BatchError("il file di uscita di '" + d.shown + "' sarebbe un file di ingresso: " + d.output.string());
    outputs_seen.emplace(output, d.shown);
  }
  return documents;
}

namespace detail {

std::optional<std::string> sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return std::nullopt;
  }
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) EVP_DigestUpdate(ctx, buffer, std::size_t(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool done = !in.bad() && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!done) return std::nullopt;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 0xF];
  }
  return hex;
}

std::vector<std::pair<std::u32string, std::string>> pseudonym_labels(
    const std::vector<std::pair<std::string, std::u32string>>& values) {
  std::map<std::pair<std::string, std::u32string>, int> numbers;
  std::map<std::string, int> counters;
  std::vector<std::pair<std::u32string, std::string>> labels;
  for (const auto& [entity, value] : values) {
    const auto [it, added] = numbers.try_emplace({entity, text::case_fold(text::remove_ws(value))}, 0);
    if (!added) continue;
    it->second = ++counters[entity];
    std::string base = "[" + entity + "]";
    for (const auto& [code, label] : LABELS)
      if (code == entity) base = std::string(label);
    const std::size_t first = base.find_first_not_of("[]");
    base = first == std::string::npos ? std::string() : base.substr(first, base.find_last_not_of("[]") - first + 1);
    labels.emplace_back(value, "[" + base + " " + std::to_string(it->second) + "]");
  }
  return labels;
}

}  // namespace detail

namespace {

// What a child left: its status and its two outputs.
struct ChildResult {
  int status = -1;      // exit status, or -1
  int signal = 0;       // the signal that ended it, or 0
  bool timed_out = false;
  bool stopped = false;  // ended because the batch was stopped
  std::string out;
  std::string err;
};

// The running children, to stop them all at once.
class Children {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (stopping_) ::kill(-pid, SIGKILL);
    pids_.insert(pid);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.erase(pid);
  }
  void stop_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> pids_;
  bool stopping_ = false;
};

// Runs `program` with `args` in a process group of its own, standard input
// the null device, default signals and mask, reading its standard output and
// error; kills it (and what it started) after `timeout` or when the batch
// stops.
ChildResult run_child(const fs::path& program, const std::vector<std::string>& args, std::chrono::seconds timeout,
                      Children& children) {
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &mask);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> storage = {program.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "impossibile avviare " + program.string() + ": " +
                 frontend::reason_of(std::error_code(spawned, std::generic_category()));
    return result;
  }
  children.add(pid);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    const int ready = ::poll(fds, 2, killed ? 1000 : int(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) break;
    if (!killed && children.stopping()) {
      result.stopped = true;
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (sinks[i]->size() < (1u << 20)) sinks[i]->append(buffer, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);  // whatever it started and left behind
  children.remove(pid);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

// Removes what a child that did not finish may have left of `output`: the
// output itself (written but not verified) and the files it was being written
// into.
void remove_unfinished(const fs::path& output, bool existed_before) {
  std::error_code ec;
  if (!existed_before) fs::remove(output, ec);
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  const std::string prefix = "." + output.filename().string() + ".";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) fs::remove(it->path(), ec);
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The kind of a failed document for the summary.
std::string failure_kind(const ordered_json& line) {
  const std::string kind = line.value("tipo_errore", "");
  if (!kind.empty()) return kind;
  switch (line.value("stato", 1)) {
    case STATUS_USAGE:
      return "non leggibili come file";
    case STATUS_NO_TEXT:
      return "senza testo (scansioni senza --ocr)";
    case STATUS_LEAK:
      return "verifica non superata";
    case STATUS_UNAVAILABLE:
      return "componente mancante";
    default:
      return "danneggiati o non elaborabili";
  }
}

// What a signal that ended a child says, in Italian.
std::string signal_reason(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return ", accesso non valido alla memoria";
    case SIGABRT:
      return ", arresto anomalo";
    case SIGFPE:
      return ", errore aritmetico";
    case SIGKILL:
      return ", terminato dal sistema, forse per memoria esaurita";
    default:
      return "";
  }
}

// One document run in its child: its line of the report.
ordered_json run_document(const Document& d, const Options& o, const fs::path& work, std::size_t index,
                          const std::optional<fs::path>& pseudonyms, Children& children, bool analysis_only) {
  const fs::path report = work / ("report-" + std::to_string(index) + ".json");
  std::vector<std::string> args = {d.input.string()};
  const bool dry = o.dry_run || analysis_only;
  if (dry) {
    args.push_back("--dry-run");
  } else {
    args.insert(args.end(), {"-o", d.output.string()});
  }
  args.insert(args.end(), {"--json", "--report", report.string()});
  args.insert(args.end(), o.options.begin(), o.options.end());
  if (pseudonyms && !dry) args.insert(args.end(), {"--pseudonimi-condivisi", pseudonyms->string()});

  std::error_code ec;
  const bool existed = fs::exists(d.output, ec);
  const ChildResult child = run_child(o.program, args, std::chrono::seconds(o.timeout_seconds), children);

  ordered_json line = ordered_json::object();
  if (const std::string text = read_text(report); !text.empty()) {
    try {
      line = ordered_json::parse(text);
    } catch (const nlohmann::json::exception&) {
    }
  }
  fs::remove(report, ec);
  ordered_json summary;
  try {
    const std::string first = child.out.substr(0, child.out.find('\n'));
    summary = ordered_json::parse(first);
  } catch (const nlohmann::json::exception&) {
  }
  line["input"] = d.shown;
  line["output"] = dry ? ordered_json() : ordered_json(d.output.string());
  const bool ok = !child.timed_out && !child.stopped && child.signal == 0 && child.status == STATUS_OK &&
                  summary.is_object() && summary.value("esito", "") == "ok";
  line["esito"] = ok ? "ok" : "errore";
  if (child.stopped) {
    line["stato"] = 130;
    line["messaggio"] = "interrotto: il lotto è stato fermato";
    line["tipo_errore"] = "interrotti";
  } else if (child.timed_out) {
    line["stato"] = STATUS_FAILED;
    line["messaggio"] = "tempo scaduto: il documento non è stato completato in " + std::to_string(o.timeout_seconds) +
                        " secondi";
    line["tipo_errore"] = "tempo scaduto";
  } else if (child.signal != 0) {
    line["stato"] = STATUS_FAILED;
    line["messaggio"] = "l'elaborazione si è interrotta per un errore grave (segnale " + std::to_string(child.signal) +
                        signal_reason(child.signal) + ")";
    line["tipo_errore"] = "elaborazione interrotta";
  } else if (child.status < 0) {
    line["stato"] = STATUS_FAILED;
    line["messaggio"] = child.err;
    line["tipo_errore"] = "elaborazione interrotta";
  } else {
    line["stato"] = child.status;
    line["messaggio"] = summary.is_object() ? summary.value("messaggio", "") : std::string();
    if (!ok && line["messaggio"].get<std::string>().empty()) {
      std::string err = child.err;
      if (err.rfind("errore: ", 0) == 0) err.erase(0, 8);
      while (!err.empty() && err.back() == '\n') err.pop_back();
      line["messaggio"] = err;
    }
  }
  if (ok) {
    line.erase("tipo_errore");
  } else if (!dry) {
    remove_unfinished(d.output, existed);
  }
  if (summary.is_object() && summary.contains("per_tipo")) line["per_tipo"] = summary["per_tipo"];
  if (const std::optional<std::string> sha = detail::sha256_of(d.input)) line["sha256"] = *sha;
  line["dimensione"] = fs::file_size(d.input, ec);
  if (ec) line["dimensione"] = nullptr;
  return line;
}

// The earlier report of --resume: its lines by input.
std::map<std::string, ordered_json> read_resume(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw BatchError("impossibile leggere il report da riprendere '" + path.string() +
                     "': " + frontend::reason_of(std::error_code(errno, std::generic_category())));
  }
  std::map<std::string, ordered_json> lines;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.empty()) continue;
    try {
      ordered_json line = ordered_json::parse(text);
      if (line.is_object() && line.contains("input") && line["input"].is_string()) {
        const std::string input = line["input"].get<std::string>();
        lines[input] = std::move(line);
      }
    } catch (const nlohmann::json::exception&) {
      // A line cut by a batch that was stopped while writing it: that
      // document runs again.
    }
  }
  return lines;
}

// Whether an earlier line shows the document done, unchanged since.
bool done_before(const ordered_json& line, const Document& d) {
  if (line.value("esito", "") != "ok") return false;
  std::error_code ec;
  const auto size = fs::file_size(d.input, ec);
  if (ec || !line.contains("dimensione") || !line["dimensione"].is_number_unsigned() ||
      line["dimensione"].get<std::uintmax_t>() != size)
    return false;
  if (!line.contains("output") || line["output"].is_null()) return false;
  if (line["output"].get<std::string>() != d.output.string() || !fs::is_regular_file(d.output, ec)) return false;
  const std::optional<std::string> sha = detail::sha256_of(d.input);
  return sha && line.value("sha256", "") == *sha;
}

// A private folder for the children's reports and the shared pseudonyms.
class WorkFolder {
 public:
  WorkFolder() {
    std::string name = (fs::temp_directory_path() / "velatro-lotto-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    path_ = name;
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string duration_text(double seconds) {
  if (seconds < 90) return std::to_string(int(seconds + 0.5)) + " s";
  return std::to_string(int(seconds / 60 + 0.5)) + " min";
}

// Runs every document of `todo` on `jobs` threads, each with its child; tells
// `done` each line as it comes (on the worker's thread, under a lock).
template <class Done>
void run_all(const std::vector<Document>& documents, const std::vector<std::size_t>& todo, const Options& o,
             const fs::path& work, const std::optional<fs::path>& pseudonyms, bool analysis_only,
             Children& children, Done&& done, const frontend::BlockedStopSignals& signals,
             const std::function<void()>& tick, bool& interrupted) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> running{0};
  std::mutex mutex;
  const int jobs = std::max(1, std::min<int>(o.jobs, int(todo.size())));
  std::vector<std::thread> workers;
  running = jobs;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      for (std::size_t k; (k = next++) < todo.size();) {
        if (children.stopping()) break;
        const std::size_t i = todo[k];
        ordered_json line = run_document(documents[i], o, work, i, pseudonyms, children, analysis_only);
        std::lock_guard lock(mutex);
        done(i, std::move(line));
      }
      --running;
    });
  }
  while (running > 0) {
    if (signals.wait(std::chrono::milliseconds(200)) != 0) {
      interrupted = true;
      children.stop_all();
    }
    std::lock_guard lock(mutex);
    tick();
  }
  for (std::thread& t : workers) t.join();
}

}  // namespace

int run(const std::vector<Document>& documents, const Options& o, std::ostream& out, std::ostream& err) {
  if (documents.empty()) {
    err << "errore: nessun PDF da elaborare negli ingressi indicati\n";
    return STATUS_USAGE;
  }
  std::map<std::string, ordered_json> earlier;
  if (o.resume) {
    try {
      earlier = read_resume(*o.resume);
    } catch (const BatchError& e) {
      err << "errore: " << e.what() << "\n";
      return STATUS_USAGE;
    }
  }
  if (o.pseudonym_map) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*o.pseudonym_map, ec))) {
      err << "errore: il file delle corrispondenze '" << o.pseudonym_map->string()
          << "' esiste già: non lo si sovrascrive (contiene dati personali)\n";
      return STATUS_USAGE;
    }
  }
  std::ofstream report;
  if (o.report) {
    report.open(*o.report, std::ios::binary | std::ios::trunc);
    if (!report) {
      err << "errore: impossibile scrivere il report '" << o.report->string()
          << "': " << frontend::reason_of(std::error_code(errno, std::generic_category())) << "\n";
      return STATUS_USAGE;
    }
  }

  // Stop signals are waited for here; the children get their default ones.
  const frontend::BlockedStopSignals signals(true);
  const WorkFolder work;
  Children children;
  bool interrupted = false;
  const auto started = std::chrono::steady_clock::now();

  std::vector<std::optional<ordered_json>> lines(documents.size());
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto it = earlier.find(documents[i].shown);
    if (it != earlier.end() && done_before(it->second, documents[i])) {
      ordered_json line = it->second;
      line["ripreso"] = true;
      lines[i] = std::move(line);
    } else {
      todo.push_back(i);
    }
  }
  std::size_t written = 0, finished = 0, failures = 0, pages = 0;
  const std::size_t resumed = documents.size() - todo.size();
  const auto flush_lines = [&] {
    while (written < lines.size() && lines[written]) {
      if (report) report << lines[written]->dump() << "\n" << std::flush;
      ++written;
    }
  };
  bool shown = false;
  const auto tick = [&] {
    if (!o.progress) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string line = "documenti " + std::to_string(finished + resumed) + " di " + std::to_string(documents.size()) +
                       " · pagine " + std::to_string(pages) + " · errori " + std::to_string(failures);
    if (finished > 0 && finished < todo.size())
      line += " · tempo restante ~" + duration_text(elapsed / double(finished) * double(todo.size() - finished));
    err << "\r\x1b[K" << line << std::flush;
    shown = true;
  };

  // Shared pseudonyms: a first pass finds every value, numbered in batch
  // order, then every document is anonymised with those numbers.
  std::optional<fs::path> pseudonym_file;
  if (o.shared_pseudonyms && !o.dry_run) {
    std::vector<std::optional<ordered_json>> analyses(documents.size());
    std::vector<std::size_t> all(documents.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    run_all(documents, all, o, work.path(), std::nullopt, true, children,
            [&](std::size_t i, ordered_json line) { analyses[i] = std::move(line); }, signals, [] {}, interrupted);
    std::vector<std::pair<std::string, std::u32string>> values;
    for (const auto& analysis : analyses) {
      if (!analysis || !analysis->contains("pagine")) continue;
      for (const auto& page : (*analysis)["pagine"])
        for (const auto& f : page.value("entita", ordered_json::array()))
          if (f.contains("tipo") && f.contains("testo"))
            values.emplace_back(f["tipo"].get<std::string>(), text::from_utf8(f["testo"].get<std::string>()));
    }
    ordered_json order = ordered_json::array();
    for (const auto& [entity, value] : values) order.push_back({entity, text::to_utf8(value)});
    pseudonym_file = work.path() / "pseudonimi.json";
    {
      const int fd = ::open(pseudonym_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw std::system_error(errno, std::generic_category());
      const std::string text = order.dump();
      const bool complete = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      ::close(fd);
      if (!complete) throw std::system_error(EIO, std::generic_category());
    }
    if (o.pseudonym_map) {
      ordered_json map = ordered_json::array();
      for (const auto& [value, label] : detail::pseudonym_labels(values))
        map.push_back({{"valore", text::to_utf8(value)}, {"pseudonimo", label}});
      const int fd = ::open(o.pseudonym_map->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        err << "errore: impossibile scrivere il file delle corrispondenze '" << o.pseudonym_map->string()
            << "': " << frontend::reason_of(std::error_code(errno, std::generic_category())) << "\n";
        return STATUS_FAILED;
      }
      const std::string text = map.dump(2) + "\n";
      const bool complete = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      ::close(fd);
      if (!complete) {
        err << "errore: impossibile scrivere il file delle corrispondenze '" << o.pseudonym_map->string() << "'\n";
        return STATUS_FAILED;
      }
    }
  }

  if (!interrupted) {
    run_all(
        documents, todo, o, work.path(), pseudonym_file, false, children,
        [&](std::size_t i, ordered_json line) {
          ++finished;
          if (line.value("esito", "") != "ok") ++failures;
          if (line.contains("pagine") && line["pagine"].is_array()) pages += line["pagine"].size();
          lines[i] = std::move(line);
          flush_lines();
        },
        signals, tick, interrupted);
  }
  flush_lines();
  if (shown) err << "\r\x1b[K" << std::flush;

  // The summary.
  std::size_t ok = 0;
  std::map<std::string, std::size_t> failed_by_kind;
  std::map<std::string, std::uint64_t> entities;
  for (const auto& line : lines) {
    if (!line) continue;
    if (line->value("esito", "") == "ok") {
      ++ok;
      if (line->contains("per_tipo"))
        for (const auto& [type, count] : (*line)["per_tipo"].items()) entities[type] += count.get<std::uint64_t>();
    } else {
      ++failed_by_kind[failure_kind(*line)];
    }
  }
  const std::size_t not_run = std::count_if(lines.begin(), lines.end(), [](const auto& l) { return !l; });
  if (!o.quiet) {
    out << "Documenti: " << documents.size() << (o.dry_run ? ", analizzati " : ", anonimizzati e verificati ") << ok;
    if (resumed > 0) out << " (" << resumed << " già fatti in precedenza)";
    out << "\n";
    for (const auto& [kind, count] : failed_by_kind) out << "  non riusciti, " << kind << ": " << count << "\n";
    if (not_run > 0) out << "  non elaborati (lotto interrotto): " << not_run << "\n";
    if (!entities.empty()) {
      out << (o.dry_run ? "Entità da oscurare:\n" : "Entità oscurate:\n");
      for (const auto& [type, count] : entities) {
        std::string padded = type;
        if (padded.size() < 18) padded.append(18 - padded.size(), ' ');
        out << "  " << padded << " " << count << "\n";
      }
    }
    if (o.report) out << "report: " << o.report->string() << "\n";
    if (o.pseudonym_map && pseudonym_file) out << "corrispondenze: " << o.pseudonym_map->string() << "\n";
  }
  if (interrupted) {
    const std::size_t concluded = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
      return l && l->value("tipo_errore", "") != "interrotti";
    });
    err << "errore: lotto interrotto: conclusi " << concluded << " documenti su " << documents.size()
        << "; lo stesso comando con --resume REPORT lo completa\n";
    return 130;
  }
  return ok == documents.size() ? STATUS_OK : STATUS_FAILED;
}

}  // namespace velatro::batch

