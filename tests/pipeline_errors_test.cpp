// Bad input and refused output: each gets an error of its own kind, nothing
// is written, and no document stays open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pipeline.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;
using fixtures::lines_pdf;
using fixtures::read_bytes;
using fixtures::write_bytes;

// `pdf` saved again with AES-256 encryption; an empty user password lets
// anybody open it.
std::vector<unsigned char> encrypted(const std::vector<unsigned char>& pdf, const char* user_password) {
  mupdf::Context c;
  fz_context* ctx = c.get();
  const mupdf::Document doc = mupdf::open_pdf(c, pdf);
  pdf_document* p = mupdf::pdf_of(doc);
  mupdf::Buffer buf(mupdf::guarded(ctx, [&] { return fz_new_buffer(ctx, 1024); }), {ctx});
  fz_buffer* b = buf.get();
  mupdf::guarded(ctx, [&] {
    pdf_write_options opts = pdf_default_write_options;
    opts.do_encrypt = PDF_ENCRYPT_AES_256;
    opts.permissions = -1;
    std::strcpy(opts.upwd_utf8, user_password);
    std::strcpy(opts.opwd_utf8, "notaio-proprietario");
    fz_output* out = nullptr;
    fz_var(out);
    fz_try(ctx) {
      out = fz_new_output_with_buffer(ctx, b);
      pdf_write_document(ctx, p, out, &opts);
      fz_close_output(ctx, out);
    }
    fz_always(ctx) { fz_drop_output(ctx, out); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, b, &data);
  return {data, data + size};
}

std::vector<unsigned char> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// `pdf` with every `from` replaced by `to`.
std::vector<unsigned char> replaced(const std::vector<unsigned char>& pdf, const std::string& from, const std::string& to) {
  std::string s(pdf.begin(), pdf.end());
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return bytes_of(s);
}

enum class Kind { NoText, Pdf, None };

// The kind of error `call` raises, with its message.
std::pair<Kind, std::string> outcome(const std::function<void()>& call) {
  try {
    call();
    return {Kind::None, ""};
  } catch (const NoExtractableText& e) {
    return {Kind::NoText, e.what()};
  } catch (const PdfError& e) {
    return {Kind::Pdf, e.what()};
  }
}

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BadInput, ClearErrorNothingWrittenNothingLeftOpen) {
  const auto good = lines_pdf({{"C.F. RSSMRA80A01H501U"}});
  const std::string locked_message = "il PDF è protetto da password: rimuovi la protezione e riprova";
  struct Case {
    const char* name;
    std::vector<unsigned char> input;
    Kind kind;
    std::string message;  // empty: any
  };
  const Case cases[] = {
      {"damaged: cut in half", {good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)}, Kind::NoText, ""},
      {"not a PDF", bytes_of("Atto di compravendita\nParte venditrice: ...\n"), Kind::Pdf, ""},
      {"begins with %PDF and holds nothing", bytes_of("%PDF-1.7\nnon è un PDF\n%%EOF\n"), Kind::Pdf, ""},
      {"empty file", {}, Kind::Pdf, ""},
      {"encrypted with a user password", encrypted(good, "segreta"), Kind::Pdf, locked_message},
      {"no pages", lines_pdf({}), Kind::NoText, ""},
      {"page tree claiming 2^31-1 pages", replaced(good, "/Count 1", "/Count 2147483647"), Kind::Pdf, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir tmp;
    const fs::path input = tmp / "ingresso.pdf";
    write_bytes(input, c.input);
    const auto before = entries_of(tmp.path());
    const std::size_t descriptors = fixtures::open_descriptor_count();

    const std::function<void()> calls[] = {
        [&] { analyze(input); },
        [&] { analyze(c.input); },
        [&] { anonymize(input, tmp / "nuova/cartella/uscita.pdf"); },
        [&] { anonymize_bytes(c.input); },
    };
    for (const auto& call : calls) {
      const auto [kind, message] = outcome(call);
      EXPECT_EQ(kind, c.kind) << message;
      EXPECT_FALSE(message.empty());
      if (!c.message.empty()) {
        EXPECT_EQ(message, c.message);
      }
    }
    EXPECT_EQ(entries_of(tmp.path()), before);
    EXPECT_EQ(read_bytes(input), c.input);
    EXPECT_EQ(fixtures::open_descriptor_count(), descriptors);
  }
}

TEST(BadInput, MissingInputFile) {
  fixtures::TempDir tmp;
  EXPECT_THROW(analyze(tmp / "manca.pdf"), PdfError);
  EXPECT_THROW(anonymize(tmp / "manca.pdf", tmp / "out/uscita.pdf"), PdfError);
  EXPECT_TRUE(entries_of(tmp.path()).empty());
}

TEST(BadInput, EncryptedWithoutUserPasswordIsRead) {
  const auto [bytes, report] = anonymize_bytes(encrypted(lines_pdf({{"C.F. RSSMRA80A01H501U"}}), ""));
  EXPECT_EQ(report.findings().size(), 1u);
  EXPECT_EQ(fixtures::all_text(bytes).find("RSSMRA80A01H501U"), std::string::npos);
}

TEST(BadOutput, TheInputItselfIsRefusedBeforeAnythingIsOpened) {
  fixtures::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // Not a PDF: opening it would fail with another error.
  const std::string content = "contenuto da non toccare";
  write_bytes(root / "atto.pdf", content);
  fs::create_directory(root / "sub");
  fs::create_symlink(root / "atto.pdf", root / "collegamento.pdf");
  fs::create_directory_symlink(root, root / "cartella-collegata");
  fs::create_hard_link(root / "atto.pdf", root / "stesso-file.pdf");
  const auto time = fs::last_write_time(root / "atto.pdf");
  fixtures::ScopedCurrentDir here(root);

  struct Case {
    const char* name;
    fs::path input;
    fs::path output;
  };
  const Case cases[] = {
      {"same path", root / "atto.pdf", root / "atto.pdf"},
      {"relative and absolute", "atto.pdf", root / "atto.pdf"},
      {"through ./", "atto.pdf", "./atto.pdf"},
      {"through ..", "atto.pdf", "sub/../atto.pdf"},
      {"through a link to the file", "atto.pdf", "collegamento.pdf"},
      {"input through a link", "collegamento.pdf", "atto.pdf"},
      {"through a linked folder", "atto.pdf", "cartella-collegata/atto.pdf"},
      {"a second name of the same file", "atto.pdf", "stesso-file.pdf"},
  };
  const auto before = entries_of(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      anonymize(c.input, c.output);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "il file di uscita deve essere diverso da quello di ingresso");
    }
  }
  EXPECT_EQ(entries_of(root), before);
  EXPECT_EQ(read_bytes(root / "atto.pdf"), bytes_of(content));
  EXPECT_EQ(fs::last_write_time(root / "atto.pdf"), time);
}

TEST(BadOutput, AFolderThatCannotBeMadeOrAFolderInsteadOfAFile) {
  fixtures::TempDir tmp;
  write_bytes(tmp / "atto.pdf", lines_pdf({{"C.F. RSSMRA80A01H501U"}}));
  write_bytes(tmp / "file.txt", std::string("un file, non una cartella"));
  fs::create_directory(tmp / "cartella-vuota");
  fs::create_directory(tmp / "cartella");
  write_bytes(tmp / "cartella/nota.txt", std::string("nota"));
  const auto before = entries_of(tmp.path());
  const std::size_t descriptors = fixtures::open_descriptor_count();

  EXPECT_THROW(anonymize(tmp / "atto.pdf", tmp / "file.txt/sotto/uscita.pdf"), fs::filesystem_error);
  EXPECT_THROW(anonymize(tmp / "atto.pdf", tmp / "cartella-vuota"), fs::filesystem_error);
  EXPECT_THROW(anonymize(tmp / "atto.pdf", tmp / "cartella"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(tmp / "cartella-vuota"));

  EXPECT_EQ(entries_of(tmp.path()), before);
  EXPECT_EQ(fixtures::open_descriptor_count(), descriptors);
}

TEST(BadOutput, OnlyARegularFileIsReplaced) {
  fixtures::TempDir tmp;
  write_bytes(tmp / "atto.pdf", lines_pdf({{"C.F. RSSMRA80A01H501U"}}));
  ASSERT_EQ(::mkfifo((tmp / "tubo").c_str(), 0600), 0);
  const auto before = entries_of(tmp.path());

  // A pipe (or a device such as /dev/null) is not deleted and replaced by a
  // plain file.
  EXPECT_THROW(anonymize(tmp / "atto.pdf", tmp / "tubo"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_fifo(tmp / "tubo"));
  EXPECT_EQ(entries_of(tmp.path()), before);
}

TEST(BadOutput, ASaveThatFailsHalfWayLeavesTheFolderAsItWas) {
  fixtures::TempDir tmp;
  write_bytes(tmp / "atto.pdf", lines_pdf({{"C.F. RSSMRA80A01H501U"}, {"Seconda pagina"}, {"Terza pagina"}}));
  write_bytes(tmp / "uscita.pdf", std::string("file precedente"));
  const auto before = entries_of(tmp.path());

  // Files may not grow beyond 600 bytes for the length of the run: the save
  // fails once it has written that much, as on a full disk.
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  small.rlim_cur = 600;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(anonymize(tmp / "atto.pdf", tmp / "uscita.pdf"), fs::filesystem_error);
  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  ::sigaction(SIGXFSZ, &previous_action, nullptr);

  EXPECT_EQ(entries_of(tmp.path()), before);
  EXPECT_EQ(read_bytes(tmp / "uscita.pdf"), bytes_of("file precedente"));
}

// The first page names an IBAN; pages 2 and 3 carry it again, cut by the page
// break, where neither page finds it. The output still shows it across the
// break, so the check must withhold the output.
std::vector<unsigned char> value_across_a_page_break() {
  return lines_pdf({
      {"Accredito sul conto IBAN IT60 X054 2811 1010 0000 0123 456"},
      {"Si ripete il conto:", "IT60 X054 2811"},
      {"1010 0000 0123 456", "intestato alla parte venditrice."},
  });
}

TEST(Verification, AValueStillReadableWithholdsTheOutput) {
  const std::vector<std::string> leaked = {"IBAN: IT60 X054 2811 1010 0000 0123 456"};
  const std::string message = "verifica fallita: 1 entità ancora presenti nel PDF di uscita";

  // Memory: an error, and no bytes.
  try {
    anonymize_bytes(value_across_a_page_break());
    ADD_FAILURE() << "no error";
  } catch (const VerificationFailed& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(e.leaked(), leaked);
  }

  // File: the output is deleted, also when a file stood there before.
  fixtures::TempDir tmp;
  write_bytes(tmp / "atto.pdf", value_across_a_page_break());
  write_bytes(tmp / "uscita.pdf", std::string("file precedente"));
  try {
    anonymize(tmp / "atto.pdf", tmp / "uscita.pdf");
    ADD_FAILURE() << "no error";
  } catch (const VerificationFailed& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(e.leaked(), leaked);
  }
  EXPECT_FALSE(fs::exists(tmp / "uscita.pdf"));
  EXPECT_TRUE(fs::exists(tmp / "atto.pdf"));

  // The output is read back as a PDF whatever its name says it is.
  for (const char* name : {"uscita.html", "uscita.png", "uscita"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(anonymize(tmp / "atto.pdf", tmp / name), VerificationFailed);
    EXPECT_FALSE(fs::exists(tmp / name));
  }
}

}  // namespace
}  // namespace velatro
