#include "velatro/models.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace velatro {
namespace {

// A two-page report: three findings on page 1, none on the empty page 2.
Report small_report() {
  Report report;
  report.input_path = "/tmp/atto «1».pdf";
  PageReport first;
  first.number = 1;
  first.chars = 120;
  first.findings = {
      Finding("IBAN", 3, 12, U"IT60 X054"),
      Finding("TELEFONO", 20, 35, U"06 \"1234\"\n5678\\", 0.95, "phonenumbers"),
      Finding("CODICE_FISCALE", 40, 47, U"città\t\x01", 0.8),
  };
  PageReport second;
  second.number = 2;
  report.pages = {first, second};
  return report;
}

TEST(Finding, DefaultsAndDerivedLength) {
  const Finding f("EMAIL", 4, 19, U"mario@rossi.it");
  EXPECT_EQ(f.score(), 1.0);
  EXPECT_EQ(f.source(), "pattern");
  EXPECT_EQ(f.length(), 15u);
}

TEST(Finding, EqualityAndHashCoverAllSixFields) {
  const Finding base("IBAN", 1, 5, U"IT60", 1.0, "pattern");
  const std::vector<Finding> different = {
      Finding("CODICE_FISCALE", 1, 5, U"IT60", 1.0, "pattern"),
      Finding("IBAN", 0, 5, U"IT60", 1.0, "pattern"),
      Finding("IBAN", 1, 6, U"IT60", 1.0, "pattern"),
      Finding("IBAN", 1, 5, U"it60", 1.0, "pattern"),
      Finding("IBAN", 1, 5, U"IT60", 0.9, "pattern"),
      Finding("IBAN", 1, 5, U"IT60", 1.0, "phonenumbers"),
  };
  std::unordered_set<Finding> set = {base, Finding("IBAN", 1, 5, U"IT60")};
  EXPECT_EQ(set.size(), 1u);
  for (const Finding& other : different) {
    EXPECT_NE(base, other);
    set.insert(other);
  }
  EXPECT_EQ(set.size(), 1 + different.size());
}

TEST(Report, FindingsAndCountsByEntity) {
  Report report;
  PageReport p1;
  p1.number = 1;
  p1.findings = {Finding("IP", 0, 7, U"1.2.3.4"), Finding("IBAN", 10, 37, U"x"),
                 Finding("PERSONA", 40, 45, U"Rossi")};
  PageReport p2;
  p2.number = 2;
  p2.findings = {Finding("PARTITA_IVA", 0, 11, U"01234567897"),
                 Finding("CODICE_FISCALE", 12, 28, U"RSSMRA80A01H501U"),
                 Finding("CARTA_PAGAMENTO", 30, 46, U"4111111111111111"),
                 Finding("IP", 50, 57, U"1.2.3.4")};
  report.pages = {p1, PageReport{3, {}, 0}, p2};

  const std::vector<Finding> all = report.findings();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].entity(), "IP");
  EXPECT_EQ(all[2].entity(), "PERSONA");
  EXPECT_EQ(all[3].entity(), "PARTITA_IVA");
  EXPECT_EQ(all[6].start(), 50u);

  const auto counts = report.counts_by_entity();
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"CARTA_PAGAMENTO", 1}, {"CODICE_FISCALE", 1}, {"IBAN", 1}, {"IP", 2},
      {"PARTITA_IVA", 1},     {"PERSONA", 1}};
  EXPECT_EQ((std::vector<std::pair<std::string, std::size_t>>(counts.begin(), counts.end())),
            expected);

  const auto dict = report.to_dict();
  EXPECT_EQ(dict["totale_entita"], 7);
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict["per_tipo"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"CARTA_PAGAMENTO", "CODICE_FISCALE", "IBAN", "IP",
                                            "PARTITA_IVA", "PERSONA"}));
}

TEST(ReportJson, IndentedLayoutIsByteExact) {
  const std::string expected = R"({
  "input": "/tmp/atto «1».pdf",
  "output": null,
  "totale_entita": 3,
  "per_tipo": {
    "CODICE_FISCALE": 1,
    "IBAN": 1,
    "TELEFONO": 1
  },
  "ocr_usato": false,
  "verifica_superata": true,
  "residui": [],
  "pagine": [
    {
      "pagina": 1,
      "caratteri": 120,
      "entita": [
        {
          "tipo": "IBAN",
          "testo": "IT60 X054",
          "start": 3,
          "end": 12,
          "score": 1.0,
          "origine": "pattern"
        },
        {
          "tipo": "TELEFONO",
          "testo": "06 \"1234\"\n5678\\",
          "start": 20,
          "end": 35,
          "score": 0.95,
          "origine": "phonenumbers"
        },
        {
          "tipo": "CODICE_FISCALE",
          "testo": "città\t\u0001",
          "start": 40,
          "end": 47,
          "score": 0.8,
          "origine": "pattern"
        }
      ]
    },
    {
      "pagina": 2,
      "caratteri": 0,
      "entita": []
    }
  ],
  "pagine_non_lette": [],
  "pagine_immagini_non_lette": [],
  "avvisi": []
})";
  EXPECT_EQ(report_json_indented(small_report().to_dict()), expected);
}

TEST(ReportJson, CompactLayoutIsByteExact) {
  const std::string expected =
      R"({"input": "/tmp/atto «1».pdf", "output": null, "totale_entita": 3, "per_tipo": )"
      R"({"CODICE_FISCALE": 1, "IBAN": 1, "TELEFONO": 1}, "ocr_usato": false, )"
      R"("verifica_superata": true, "residui": [], "pagine": [{"pagina": 1, "caratteri": 120, )"
      R"("entita": [{"tipo": "IBAN", "testo": "IT60 X054", "start": 3, "end": 12, "score": 1.0, )"
      R"("origine": "pattern"}, {"tipo": "TELEFONO", "testo": "06 \"1234\"\n5678\\", "start": 20, )"
      R"("end": 35, "score": 0.95, "origine": "phonenumbers"}, {"tipo": "CODICE_FISCALE", )"
      R"("testo": "città\t\u0001", "start": 40, "end": 47, "score": 0.8, "origine": "pattern"}]}, )"
      R"({"pagina": 2, "caratteri": 0, "entita": []}], "pagine_non_lette": [], "pagine_immagini_non_lette": [], "avvisi": []})";
  EXPECT_EQ(report_json_compact(small_report().to_dict()), expected);
}

TEST(ReportJson, EmptyReportAndOutputPath) {
  Report report;
  report.input_path = "<memoria>";
  report.output_path = "/tmp/out.pdf";
  report.used_ocr = true;
  EXPECT_EQ(report_json_compact(report.to_dict()),
            R"({"input": "<memoria>", "output": "/tmp/out.pdf", "totale_entita": 0, )"
            R"("per_tipo": {}, "ocr_usato": true, "verifica_superata": true, "residui": [], )"
            R"("pagine": [], "pagine_non_lette": [], "pagine_immagini_non_lette": [], "avvisi": []})");
  report.unread_pages = {2, 5};
  report.notes = {"le pagine 2 e 5 sono scansionate"};
  EXPECT_EQ(report_json_compact(report.to_dict()["pagine_non_lette"]), "[2, 5]");
  EXPECT_EQ(report_json_compact(report.to_dict()["avvisi"]), R"(["le pagine 2 e 5 sono scansionate"])");
  report.leaked = {"EMAIL: a@b.it"};
  const auto dict = report.to_dict();
  EXPECT_EQ(dict["verifica_superata"], false);
  EXPECT_EQ(report_json_compact(dict["residui"]), R"(["EMAIL: a@b.it"])");
  EXPECT_EQ(report_json_indented(dict["residui"]), "[\n  \"EMAIL: a@b.it\"\n]");
}

TEST(ReportJson, ScoresAreRoundedAndAlwaysFractional) {
  struct Case {
    double score;
    const char* written;
  };
  const std::vector<Case> cases = {
      {1.0, "1.0"},      {0.95, "0.95"},    {0.85, "0.85"},       {0.8, "0.8"},
      {0.7, "0.7"},      {0.0, "0.0"},      {0.12345, "0.123"},   {0.9999, "1.0"},
      {0.0005, "0.001"}, {0.0625, "0.062"}, {0.8449999, "0.845"}, {1.0 / 3, "0.333"},
  };
  for (const auto& [score, written] : cases) {
    Report report;
    report.pages = {PageReport{1, {Finding("IP", 0, 1, U"x", score)}, 1}};
    const auto dict = report.to_dict();
    EXPECT_EQ(report_json_compact(dict["pagine"][0]["entita"][0]["score"]), written) << score;
  }
}

TEST(ReportJson, StringEscapes) {
  struct Case {
    std::string in;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"à è ì ò ù € «»", "\"à è ì ò ù € «»\""},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\u2028\u2029", "\"\u2028\u2029\""},
      {"😀", "\"😀\""},
      // Bytes that are not UTF-8 become U+FFFD so the document stays readable.
      {"a\xff"
       "b\xe2\x82",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
  };
  for (const auto& [in, written] : cases) {
    EXPECT_EQ(report_json_compact(nlohmann::ordered_json(in)), written);
  }
}

TEST(ReportJson, OtherValueKinds) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["neg"] = -3;
  v["big"] = 18446744073709551615ull;
  v["t"] = true;
  v["obj"] = {{"a", 1}, {"b", nlohmann::ordered_json::array({1, 2})}};
  v["inf"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(report_json_compact(v),
            R"({"neg": -3, "big": 18446744073709551615, "t": true, "obj": {"a": 1, "b": [1, 2]}, )"
            R"("inf": null})");
  EXPECT_EQ(report_json_indented(v["obj"]), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace velatro
