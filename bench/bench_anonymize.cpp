// Anonymisation of a generated 50-page deed holding about 1,000 distinct
// values, against MuPDF's own tools doing the two things every anonymisation
// must do at the least: reading the structured text of every page
// (`mutool draw -F stext`) and rewriting the file compacted
// (`mutool clean -gggg -z`).
//
//   build/bench_anonymize                 the comparisons, then Google Benchmark figures
//   build/bench_anonymize --ratio_only    only the comparison
//   build/bench_anonymize --names_ratio_only  only the cost of name detection
//   build/bench_anonymize --keep_file     leave the generated deed in the temp directory
//
// The comparison runs, in turn and 9 times, this program anonymising the deed
// in a process of its own (`--anonymize IN OUT`) and the two mutool commands
// one after the other, on the same file. It prints the medians of wall time and
// of processor time (user + system; steadier on a shared machine) of each,
// their ratios, and the peak resident memory (ru_maxrss) of each process.
//
// The cost of names is measured the same way: the anonymisation of the deed
// with name detection (`--anonymize-names IN OUT`, loading of the model and of
// the name lexicon included) against the one without, in turn, 9 times each.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "text_pages.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/text.hpp"
#include "velatro/validators.hpp"

extern char** environ;

namespace {

using namespace velatro;
namespace fs = std::filesystem;

constexpr int PAGES = 50;
constexpr int LINES_PER_PAGE = 48;
constexpr int NEW_VALUES_PER_PAGE = 20;  // 1,000 distinct values in all
constexpr int REPEATS_PER_PAGE = 4;      // earlier values named again

// A small deterministic generator, the same on every platform.
struct Lcg {
  unsigned long long state;
  unsigned next(unsigned bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return unsigned(state >> 33) % bound;
  }
  char letter() { return char('A' + next(26)); }
  char digit() { return char('0' + next(10)); }
};

const char* const WORDS[] = {"atto", "di", "compravendita", "il", "notaio", "nato", "a", "codice", "residente", "in",
                             "via", "numero", "repertorio", "raccolta", "parte", "venditrice", "acquirente", "signor",
                             "dichiara", "immobile", "sito", "foglio", "particella", "subalterno", "euro", "prezzo",
                             "pagato", "mediante", "bonifico", "presso", "la", "banca", "quale", "rilascia", "quietanza"};

std::string filler(Lcg& rng, std::size_t length) {
  std::string s;
  while (s.size() < length) {
    if (!s.empty()) s += ' ';
    s += WORDS[rng.next(sizeof WORDS / sizeof *WORDS)];
  }
  return s;
}

std::string tax_code(Lcg& rng) {
  std::string s;
  for (int i = 0; i < 6; ++i) s += rng.letter();
  s += rng.digit();
  s += rng.digit();
  s += "ABCDEHLMPRST"[rng.next(12)];
  s += char('0' + rng.next(3));
  s += rng.digit();
  s += rng.letter();
  for (int i = 0; i < 3; ++i) s += rng.digit();
  s += codice_fiscale_check_char(text::from_utf8(s));
  return s;
}

std::string vat_number(Lcg& rng) {
  std::string s;
  for (int i = 0; i < 10; ++i) s += rng.digit();
  for (char check = '0'; check <= '9'; ++check)
    if (is_valid_partita_iva(text::from_utf8(s + check))) return s + check;
  return s + '0';
}

std::string iban(Lcg& rng) {
  std::string bban(1, rng.letter());
  for (int i = 0; i < 22; ++i) bban += rng.digit();
  for (int check = 2; check <= 98; ++check) {
    char cd[3];
    std::snprintf(cd, sizeof cd, "%02d", check);
    const std::string candidate = std::string("IT") + cd + bban;
    if (is_valid_iban(text::from_utf8(candidate))) return candidate;
  }
  return "IT00" + bban;
}

// One new value of the kind `i` picks, with the words that introduce it.
std::string value_line(Lcg& rng, int i, std::string& value) {
  char buf[64];
  switch (i % 7) {
    case 0: value = tax_code(rng); return "codice fiscale " + value;
    case 1: value = vat_number(rng); return "partita IVA " + value;
    case 2: value = iban(rng); return "IBAN " + value;
    case 3:
      std::snprintf(buf, sizeof buf, "parte%d.rogito%u@example.it", i, rng.next(1000));
      value = buf;
      return "posta " + value;
    case 4:
      std::snprintf(buf, sizeof buf, "34%u %03u %04u", 5 + rng.next(3), 100 + rng.next(900), rng.next(10000));
      value = buf;
      return "cellulare " + value;
    case 5:
      value = {rng.letter(), rng.letter(), ' ', rng.digit(), rng.digit(), rng.digit(), ' ', rng.letter(), rng.letter()};
      return "targa " + value;
    default:
      std::snprintf(buf, sizeof buf, "10.%u.%u.%u", i / 250, i % 250, 1 + rng.next(250));
      value = buf;
      return "indirizzo IP " + value;
  }
}

// Text lines of every page: filler, with the page's new values and a few
// earlier ones spread among them.
std::vector<std::vector<std::string>> deed_lines() {
  Lcg rng{20240601};
  std::vector<std::string> earlier;
  std::vector<std::vector<std::string>> pages;
  int next_value = 0;
  for (int p = 0; p < PAGES; ++p) {
    std::vector<std::string> lines;
    for (int l = 0; l < LINES_PER_PAGE; ++l) {
      std::string line = filler(rng, 20 + rng.next(20));
      if (l % 2 == 1 && l / 2 < NEW_VALUES_PER_PAGE) {
        std::string value;
        line += " " + value_line(rng, next_value++, value);
        earlier.push_back(value);
      } else if (l >= 2 * NEW_VALUES_PER_PAGE && l < 2 * NEW_VALUES_PER_PAGE + REPEATS_PER_PAGE && !earlier.empty()) {
        line += " come sopra " + earlier[rng.next(unsigned(earlier.size()))];
      }
      line += " " + filler(rng, 10);
      lines.push_back(line.substr(0, 96));
    }
    pages.push_back(std::move(lines));
  }
  return pages;
}

std::string pdf_string(const std::string& s) {
  std::string out = "(";
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

std::vector<unsigned char> make_deed_pdf() {
  mupdf::Context c;
  fz_context* ctx = c.get();
  pdf_document* pdf = mupdf::guarded(ctx, [&] { return pdf_create_document(ctx); });
  mupdf::Document doc(&pdf->super, {ctx});
  for (const auto& lines : deed_lines()) {
    std::string content;
    for (std::size_t l = 0; l < lines.size(); ++l)
      content += "BT /F" + std::to_string(l % 2) + " 10 Tf 50 " + std::to_string(800 - int(l) * 16) + " Td " +
                 pdf_string(lines[l]) + " Tj ET\n";
    velatro::bench::add_two_font_page(ctx, pdf, content);
  }
  return mupdf::write_document(doc, {.garbage = 4, .compress = true, .clean = false});
}

const fs::path& deed_file() {
  static const fs::path path = fs::temp_directory_path() / "velatro_bench_anonymize.pdf";
  return path;
}

int generate(const char* path) {
  const auto bytes = make_deed_pdf();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return 0;
}

fs::path scratch(const char* name) { return fs::temp_directory_path() / name; }

// ---- in-process figures ------------------------------------------------------------

void BM_Analyze(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(analyze(deed_file()));
  state.SetItemsProcessed(state.iterations() * PAGES);
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);

void BM_Anonymize(benchmark::State& state) {
  static const char* const MODES[] = {"blackbox", "label", "pseudo"};
  Config config;
  config.mode = MODES[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(anonymize(deed_file(), scratch("velatro_bench_out.pdf"), config));
  state.SetLabel(config.mode);
  state.SetItemsProcessed(state.iterations() * PAGES);
}
BENCHMARK(BM_Anonymize)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// ---- whole processes -------------------------------------------------------------------

struct ProcessRun {
  double ms = 0;      // wall time
  double cpu_ms = 0;  // user and system time
  long max_rss_kib = 0;
  bool ok = false;
};

double ms_of(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// Runs a program and waits for it. Its peak memory is read through GNU time
// when it is installed: the kernel counts into a child's peak the memory of
// the process that started it, and GNU time is a small starter. Without it
// the figure is an upper bound (this program's own size is included).
ProcessRun run(std::vector<std::string> args) {
  const fs::path peak_file = scratch("velatro_bench_peak.txt");
  const bool gnu_time = fs::exists("/usr/bin/time");
  if (gnu_time) args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()});
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The children's messages (MuPDF's warnings) would only clutter the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto t1 = std::chrono::steady_clock::now();
  ProcessRun out{std::chrono::duration<double, std::milli>(t1 - t0).count(),
                 ms_of(usage.ru_utime) + ms_of(usage.ru_stime), usage.ru_maxrss,
                 WIFEXITED(status) && WEXITSTATUS(status) == 0};
  if (gnu_time) {
    std::ifstream peak(peak_file);
    if (!(peak >> out.max_rss_kib)) out.ok = false;
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_comparison(const std::string& self) {
  const std::string in = deed_file().string();
  const std::string ours_out = scratch("velatro_bench_ours.pdf").string();
  const std::string clean_out = scratch("velatro_bench_clean.pdf").string();
  std::vector<double> ours, draw, clean, reference, ours_cpu, reference_cpu;
  long ours_rss = 0, draw_rss = 0, clean_rss = 0;
  for (int round = 0; round < 9; ++round) {
    const ProcessRun a = run({self, "--anonymize", in, ours_out});
    const ProcessRun d = run({"mutool", "draw", "-q", "-F", "stext", "-o", "/dev/null", in});
    const ProcessRun c = run({"mutool", "clean", "-gggg", "-z", in, clean_out});
    if (!a.ok || !d.ok || !c.ok) {
      std::printf("a run failed (anonymize %d, mutool draw %d, mutool clean %d)\n", a.ok, d.ok, c.ok);
      return;
    }
    ours.push_back(a.ms);
    draw.push_back(d.ms);
    clean.push_back(c.ms);
    reference.push_back(d.ms + c.ms);
    ours_cpu.push_back(a.cpu_ms);
    reference_cpu.push_back(d.cpu_ms + c.cpu_ms);
    ours_rss = std::max(ours_rss, a.max_rss_kib);
    draw_rss = std::max(draw_rss, d.max_rss_kib);
    clean_rss = std::max(clean_rss, c.max_rss_kib);
  }
  const double o = median(ours), r = median(reference);
  std::printf("anonymize, %d pages: velatro %.1f ms; mutool draw -F stext %.1f ms + mutool clean -gggg -z %.1f ms "
              "= %.1f ms; ratio %.2f (medians of wall time)\n",
              PAGES, o, median(draw), median(clean), r, o / r);
  std::printf("processor time (user + system): velatro %.1f ms, reference %.1f ms; ratio %.2f (medians)\n",
              median(ours_cpu), median(reference_cpu), median(ours_cpu) / median(reference_cpu));
  std::printf("peak memory (ru_maxrss): velatro %ld KiB, mutool draw %ld KiB, mutool clean %ld KiB\n", ours_rss,
              draw_rss, clean_rss);
  fs::remove(ours_out);
  fs::remove(clean_out);
  fs::remove(scratch("velatro_bench_peak.txt"));
}

void print_names_comparison(const std::string& self) {
  const std::string in = deed_file().string();
  const std::string out = scratch("velatro_bench_ours.pdf").string();
  std::vector<double> plain, names, plain_cpu, names_cpu;
  long plain_rss = 0, names_rss = 0;
  for (int round = 0; round < 9; ++round) {
    const ProcessRun p = run({self, "--anonymize", in, out});
    const ProcessRun n = run({self, "--anonymize-names", in, out});
    if (!p.ok || !n.ok) {
      std::printf("a run failed (without names %d, with names %d)\n", p.ok, n.ok);
      return;
    }
    plain.push_back(p.ms);
    names.push_back(n.ms);
    plain_cpu.push_back(p.cpu_ms);
    names_cpu.push_back(n.cpu_ms);
    plain_rss = std::max(plain_rss, p.max_rss_kib);
    names_rss = std::max(names_rss, n.max_rss_kib);
  }
  std::printf("anonymize, %d pages: with names %.1f ms, without %.1f ms; ratio %.2f (medians of wall time)\n", PAGES,
              median(names), median(plain), median(names) / median(plain));
  std::printf("processor time (user + system): with names %.1f ms, without %.1f ms; ratio %.2f (medians)\n",
              median(names_cpu), median(plain_cpu), median(names_cpu) / median(plain_cpu));
  std::printf("peak memory (ru_maxrss): with names %ld KiB, without %ld KiB\n", names_rss, plain_rss);
  fs::remove(out);
  fs::remove(scratch("velatro_bench_peak.txt"));
}

// The child of the comparisons: one anonymisation, nothing else.
int anonymize_once(const char* in, const char* out, bool names) {
  try {
    Config config;
    config.use_ner = names;
    const Report report = anonymize(in, out, config);
    if (report.findings().size() < 1000) std::fprintf(stderr, "only %zu findings\n", report.findings().size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--anonymize") == 0) return anonymize_once(argv[2], argv[3], false);
  if (argc == 4 && std::strcmp(argv[1], "--anonymize-names") == 0) return anonymize_once(argv[2], argv[3], true);
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) return generate(argv[2]);
  bool ratio_only = false;
  bool names_ratio_only = false;
  bool keep_file = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ratio_only") == 0)
      ratio_only = true;
    else if (std::strcmp(argv[i], "--names_ratio_only") == 0)
      names_ratio_only = true;
    else if (std::strcmp(argv[i], "--keep_file") == 0)
      keep_file = true;
    else
      args.push_back(argv[i]);
  }
  // Every MuPDF run happens in a child process until the comparison is done,
  // so that this process stays small: a child's peak memory also counts the
  // memory of the process that started it.
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (!run({self, "--generate", deed_file().string()}).ok) {
    std::printf("cannot generate %s\n", deed_file().c_str());
    return 1;
  }
  if (!names_ratio_only) print_comparison(self);
  if (!ratio_only) print_names_comparison(self);
  if (!ratio_only && !names_ratio_only) {
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ignored;
  fs::remove(scratch("velatro_bench_out.pdf"), ignored);
  if (keep_file)
    std::printf("file: %s\n", deed_file().c_str());
  else
    fs::remove(deed_file(), ignored);
  return 0;
}
