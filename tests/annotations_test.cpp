// Text that annotations and form fields show or hold: found like page text,
// removed with what covers it, and never left behind by a run that reports
// success.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/annotated_pdf.hpp"
#include "support/pipeline_fixtures.hpp"
#include "velatro/errors.hpp"
#include "velatro/ocr.hpp"
#include "velatro/pdftext.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/redact.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::AnnotSpec;
using fixtures::lines_pdf;
using fixtures::with_annotations;

const std::string CF = "RSSMRA80A01H501U";
const Rect AWAY{300, 600, 560, 630};       // far from the page's lines
const Rect ON_FIRST_LINE{60, 85, 300, 105};  // over the first line (baseline 100)

// What a produced PDF still shows or holds, page 0 and the form.
struct Contents {
  std::string shown;                // what the first page draws, comments and fields included
  std::vector<std::string> held;    // texts of the first page's annotations and fields
  std::vector<std::string> fields;  // values of the form's fields
  int annotations = 0;              // annotations and widgets of the first page
};

Contents contents_of(const Bytes& pdf) {
  const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
  const mupdf::Page page = mupdf::load_page(opened.doc(), 0);
  Contents c;
  c.shown = text::to_utf8(mupdf::page_plain_text(page));
  c.held = mupdf::annotation_texts(page);
  c.fields = mupdf::form_field_values(opened.doc());
  fz_context* ctx = mupdf::context_of(page);
  pdf_page* pp = mupdf::pdf_of(page);
  for (pdf_annot* a = pdf_first_annot(ctx, pp); a; a = pdf_next_annot(ctx, a)) ++c.annotations;
  for (pdf_annot* w = pdf_first_widget(ctx, pp); w; w = pdf_next_widget(ctx, w)) ++c.annotations;
  c.annotations += int(mupdf::link_uris(page).size());
  return c;
}

bool mentions(const Contents& c, const std::string& value) {
  const auto in = [&](const std::vector<std::string>& texts) {
    for (const std::string& t : texts)
      if (t.find(value) != std::string::npos) return true;
    return false;
  };
  return c.shown.find(value) != std::string::npos || in(c.held) || in(c.fields);
}

TEST(Annotations, ValuesShownOrHeldByAnnotationsAndFieldsLeaveTheOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<AnnotSpec> annots;
    std::string value;        // must be found and gone
    std::size_t findings;
    int annotations_left;
    std::string kept = "";   // must stay
  };
  const Case cases[] = {
      {"value only in a comment", {"Atto di prova"}, {{AnnotSpec::FreeText, AWAY, "Nota: C.F. " + CF}}, CF, 1, 0},
      {"value in the text, repeated in a comment", {"C.F. " + CF},
       {{AnnotSpec::FreeText, AWAY, "Nota: C.F. " + CF}}, CF, 2, 0},
      {"value only in a filled form field", {"Atto di prova"}, {{AnnotSpec::TextField, AWAY, CF}}, CF, 1, 0},
      {"value in the text, held by a note that does not show it", {"C.F. " + CF},
       {{AnnotSpec::TextNote, Rect{400, 600, 420, 620}, "verificare " + CF}}, CF, 1, 0},
      {"a link to a found address", {"scrivere a mario.rossi@example.it"},
       {{AnnotSpec::Link, Rect{400, 600, 500, 620}, "mailto:mario.rossi@example.it"}}, "mario.rossi@example.it", 1,
       0},
      {"comment over a removed value", {"C.F. " + CF}, {{AnnotSpec::FreeText, ON_FIRST_LINE, "Visto"}}, CF, 1, 0},
      {"comment away from every value stays", {"C.F. " + CF}, {{AnnotSpec::FreeText, AWAY, "Visto"}}, CF, 1, 1,
       "Visto"},
      {"note away from every value stays", {"C.F. " + CF},
       {{AnnotSpec::TextNote, Rect{400, 600, 420, 620}, "controllare le date"}}, CF, 1, 1, "controllare le date"},
      // MuPDF's redaction takes away the links it covers.
      {"link over a removed value goes", {"C.F. " + CF},
       {{AnnotSpec::Link, ON_FIRST_LINE, "https://www.example.it/atti"}}, CF, 1, 0},
      {"link away from every value stays", {"C.F. " + CF},
       {{AnnotSpec::Link, AWAY, "https://www.example.it/atti"}}, CF, 1, 1, "https://www.example.it/atti"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = with_annotations(lines_pdf({c.lines}), 0, c.annots);
    ASSERT_TRUE(mentions(contents_of(input), c.value));
    const auto [output, report] = anonymize_bytes(input);
    EXPECT_EQ(report.findings().size(), c.findings);
    EXPECT_TRUE(report.leaked.empty());
    const Contents left = contents_of(output);
    EXPECT_FALSE(mentions(left, c.value)) << left.shown;
    EXPECT_EQ(left.annotations, c.annotations_left);
    if (!c.kept.empty()) {
      EXPECT_TRUE(mentions(left, c.kept));
    }
    // A comment or field removed whole takes whatever else it showed: the
    // report says so. A link shows no text of its own.
    const bool removed_whole = c.annotations_left == 0 && c.annots[0].kind != AnnotSpec::Link;
    const std::string note =
        "rimossi per intero 1 tra commenti e campi del modulo che contenevano dati trovati o stavano sotto un "
        "oscuramento: il testo che mostravano non compare più nel PDF anonimizzato";
    EXPECT_EQ(std::count(report.notes.begin(), report.notes.end(), note), removed_whole ? 1 : 0);
  }
}

TEST(Annotations, AValueThatNoMarkReachesIsReplacedInTheForm) {
  // A form field without a widget on any page: no mark reaches its value,
  // which is replaced where the form holds it.
  const Bytes input =
      with_annotations(lines_pdf({{"C.F. " + CF}}), 0, {{AnnotSpec::LoneField, AWAY, "titolare " + CF}});
  const auto [output, report] = anonymize_bytes(input);
  const Contents left = contents_of(output);
  EXPECT_FALSE(mentions(left, CF));
  EXPECT_EQ(left.fields, std::vector<std::string>{"titolare [CODICE FISCALE]"});
}

TEST(Annotations, TheCheckReadsWhatAnnotationsAndFieldsShowOrHold) {
  struct Case {
    const char* name;
    std::vector<AnnotSpec> annots;
    bool leaked;
  };
  const Case cases[] = {
      {"comment showing it", {{AnnotSpec::FreeText, AWAY, "C.F. " + CF}}, true},
      {"note holding it", {{AnnotSpec::TextNote, AWAY, "C.F. " + CF}}, true},
      {"field showing it", {{AnnotSpec::TextField, AWAY, CF}}, true},
      {"field on no page", {{AnnotSpec::LoneField, AWAY, CF}}, true},
      {"link to it", {{AnnotSpec::Link, AWAY, "https://example.it/?cf=" + CF}}, true},
      {"comment without it", {{AnnotSpec::FreeText, AWAY, "Visto"}}, false},
  };
  Report report;
  report.pages.push_back(PageReport{1, {Finding("CODICE_FISCALE", 0, 16, text::from_utf8(CF))}, 20});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes produced = with_annotations(lines_pdf({{"Atto di prova"}}), 0, c.annots);
    EXPECT_EQ(verify(produced, report).size(), c.leaked ? 1u : 0u);
  }
}

TEST(Annotations, TextShownOnlyByAnnotationsIsText) {
  const Bytes pdf = with_annotations(lines_pdf({{}}), 0, {{AnnotSpec::FreeText, AWAY, "C.F. " + CF}});
  const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
  EXPECT_TRUE(has_extractable_text(opened.doc()));
  const LoadedPage page(opened.doc(), 0);
  EXPECT_TRUE(page.has_text());
  EXPECT_FALSE(page.has_content_text());
  EXPECT_NE(extract_page(page).text().find(text::from_utf8(CF)), std::u32string::npos);
  const Report report = analyze(pdf);
  ASSERT_EQ(report.findings().size(), 1u);
}

TEST(Annotations, AScanWithACommentOnItIsStillAScan) {
  fixtures::PageSpec scan;
  scan.images.push_back({Rect{0, 0, 595, 842}, 16, 16, {1, 1, 1}});
  const Bytes pdf =
      with_annotations(fixtures::make_pdf(fixtures::doc({scan})), 0, {{AnnotSpec::FreeText, AWAY, "Visto"}});
  const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
  const LoadedPage page(opened.doc(), 0);
  EXPECT_TRUE(page.has_text());
  EXPECT_TRUE(page_is_scanned(page));
  EXPECT_TRUE(page_is_scanned(mupdf::load_page(opened.doc(), 0)));
}

TEST(Annotations, RemovedFieldsLeaveTheForm) {
  const Bytes pdf = with_annotations(lines_pdf({{"Atto di prova"}}), 0,
                                     {{AnnotSpec::TextField, AWAY, "primo"}, {AnnotSpec::TextField, ON_FIRST_LINE, "secondo"}});
  const mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, pdf);
  {
    const mupdf::Page page = mupdf::load_page(doc, 0);
    remove_annotations_under(page, {ON_FIRST_LINE});
  }
  EXPECT_EQ(mupdf::form_field_values(doc), std::vector<std::string>{"primo"});
}

// The PDF `pdf` with its form's field tree changed by `damage`, which gets the
// form's /Fields array and its first field.
Bytes with_field_tree(const Bytes& pdf, const std::function<void(fz_context*, pdf_document*, pdf_obj*, pdf_obj*)>& damage) {
  const mupdf::Context ctx;
  const mupdf::Document doc = mupdf::open_pdf(ctx, pdf);
  fz_context* c = ctx.get();
  pdf_document* pdf_doc = mupdf::pdf_of(doc);
  pdf_obj* form = pdf_dict_getp(c, pdf_trailer(c, pdf_doc), "Root/AcroForm");
  pdf_obj* fields = pdf_dict_get(c, form, PDF_NAME(Fields));
  damage(c, pdf_doc, fields, pdf_array_get(c, fields, 0));
  return mupdf::write_document(doc, {0, false, false});
}

// A chain of `depth` fields under `fields`, each with its next one as kid
// `fan_out` times.
void add_field_chain(fz_context* c, pdf_document* doc, pdf_obj* fields, int depth, int fan_out) {
  pdf_obj* below = pdf_add_new_dict(c, doc, 1);
  pdf_dict_put_text_string(c, below, PDF_NAME(T), "fondo");
  for (int k = 0; k < depth; ++k) {
    pdf_obj* field = pdf_add_new_dict(c, doc, 2);
    pdf_dict_put_text_string(c, field, PDF_NAME(T), ("livello" + std::to_string(k)).c_str());
    pdf_obj* kids = pdf_dict_put_array(c, field, PDF_NAME(Kids), fan_out);
    for (int i = 0; i < fan_out; ++i) pdf_array_push(c, kids, below);
    pdf_drop_obj(c, below);
    below = field;
  }
  pdf_array_push(c, fields, below);
  pdf_drop_obj(c, below);
}

TEST(Annotations, FieldRemovedFromADamagedFieldTree) {
  using Damage = std::function<void(fz_context*, pdf_document*, pdf_obj*, pdf_obj*)>;
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"field is its own kid",
       [](fz_context* c, pdf_document*, pdf_obj*, pdf_obj* field) {
         pdf_array_push(c, pdf_dict_put_array(c, field, PDF_NAME(Kids), 1), field);
       }},
      {"two fields are each other's kid",
       [](fz_context* c, pdf_document* doc, pdf_obj*, pdf_obj* field) {
         pdf_obj* other = pdf_add_new_dict(c, doc, 2);
         pdf_array_push(c, pdf_dict_put_array(c, other, PDF_NAME(Kids), 1), field);
         pdf_array_push(c, pdf_dict_put_array(c, field, PDF_NAME(Kids), 1), other);
         pdf_drop_obj(c, other);
       }},
      {"the form's field list is a field's kids",
       [](fz_context* c, pdf_document* doc, pdf_obj* fields, pdf_obj* field) {
         pdf_obj* shared = pdf_add_object(c, doc, fields);
         pdf_dict_putp(c, pdf_trailer(c, doc), "Root/AcroForm/Fields", shared);
         pdf_dict_put(c, field, PDF_NAME(Kids), shared);
         pdf_drop_obj(c, shared);
       }},
      {"fields shared by 40 levels of parents",  // 2^40 ways down
       [](fz_context* c, pdf_document* doc, pdf_obj* fields, pdf_obj*) { add_field_chain(c, doc, fields, 40, 2); }},
  };
  const Bytes pdf = with_annotations(lines_pdf({{"Atto di prova"}}), 0, {{AnnotSpec::TextField, AWAY, CF}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [produced, report] = anonymize_bytes(with_field_tree(pdf, c.damage));
    ASSERT_EQ(report.findings().size(), 1u);
    EXPECT_FALSE(mentions(contents_of(produced), CF));
  }
}

TEST(Annotations, FieldTreeTooDeepIsRefused) {
  const Bytes pdf = with_field_tree(
      with_annotations(lines_pdf({{"Atto di prova"}}), 0, {{AnnotSpec::TextField, AWAY, CF}}),
      [](fz_context* c, pdf_document* doc, pdf_obj* fields, pdf_obj*) { add_field_chain(c, doc, fields, 5000, 1); });
  try {
    anonymize_bytes(pdf);
    ADD_FAILURE() << "no error";
  } catch (const PdfError& e) {
    EXPECT_STREQ(e.what(),
                 "i campi del modulo del PDF sono annidati troppo in profondità: il file sembra danneggiato");
  }
}

}  // namespace
}  // namespace velatro
