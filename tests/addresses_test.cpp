// Postal addresses and dates of birth: what the two detectors find in deed
// sentences and what they leave, the option that adds them to a run, and a
// whole anonymisation of the sample deed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "velatro/addresses.hpp"
#include "velatro/detectors.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pseudonyms.hpp"
#include "velatro/redact.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;
using fixtures::all_text;
using fixtures::lines_pdf;

struct Case {
  std::u32string text;
  std::vector<std::u32string> found;  // the texts of the findings, in order
};

std::vector<std::u32string> texts_of(const std::vector<Finding>& findings) {
  std::vector<std::u32string> out;
  for (const Finding& f : findings) out.push_back(f.text());
  return out;
}

std::string shown(const std::u32string& s) { return text::to_utf8(s); }

void expect_cases(const Detector& detector, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::vector<Finding> findings = detector.detect(c.text);
    EXPECT_EQ(texts_of(findings), c.found) << shown(c.text);
    for (const Finding& f : findings) {
      // Offsets and text agree, whatever the detector.
      EXPECT_EQ(c.text.substr(f.start(), f.length()), f.text()) << shown(c.text);
    }
  }
}

TEST(AddressDetector, FindsWholeAddresses) {
  const std::vector<Case> cases = {
      // street types, abbreviations and capitals
      {U"residente in Moncalieri (TO), Strada Revigliasco n. 21, codice fiscale",
       {U"Strada Revigliasco n. 21"}},
      {U"con sede in Torino, Via Nizza n. 150, partita IVA", {U"Via Nizza n. 150"}},
      {U"Via Don Giovanni Minzoni n. 12 int. 5, 10024 Moncalieri (TO)",
       {U"Via Don Giovanni Minzoni n. 12 int. 5, 10024 Moncalieri (TO)"}},
      {U"domiciliato in Corso Vittorio Emanuele II 21/A", {U"Corso Vittorio Emanuele II 21/A"}},
      {U"abitante in Via XX Settembre 3", {U"Via XX Settembre 3"}},
      {U"con studio in Piazza dell'Unità d'Italia civico 7", {U"Piazza dell'Unità d'Italia civico 7"}},
      {U"sito in Torino, V.le Europa n.21.", {U"V.le Europa n.21"}},
      {U"C.so Francia 112/bis, Torino", {U"C.so Francia 112/bis"}},
      {U"P.za Castello, 5 - 10121 Torino (TO)", {U"P.za Castello, 5 - 10121 Torino (TO)"}},
      {U"Piazzale Loreto 2", {U"Piazzale Loreto 2"}},
      {U"Largo Augusto 8", {U"Largo Augusto 8"}},
      {U"Vicolo del Pozzo 4", {U"Vicolo del Pozzo 4"}},
      {U"Str. del Portone 120", {U"Str. del Portone 120"}},
      {U"Contrada Fontanelle snc", {U"Contrada Fontanelle snc"}},
      {U"C.da Pantano s.n.c.", {U"C.da Pantano s.n.c."}},
      {U"Località Pian del Re 3", {U"Località Pian del Re 3"}},
      {U"Loc. Borgata Bassa n. 2", {U"Loc. Borgata Bassa n. 2"}},
      {U"Frazione Moriondo 14", {U"Frazione Moriondo 14"}},
      {U"Fraz. San Martino 9", {U"Fraz. San Martino 9"}},
      {U"Borgo Pinti 40", {U"Borgo Pinti 40"}},
      {U"Lungomare Colombo 101", {U"Lungomare Colombo 101"}},
      {U"Lungotevere dei Mellini 44", {U"Lungotevere dei Mellini 44"}},
      {U"Salita Santa Brigida 7", {U"Salita Santa Brigida 7"}},
      {U"Traversa Pisacane 3", {U"Traversa Pisacane 3"}},
      {U"Calle Larga 22", {U"Calle Larga 22"}},
      {U"Rione Sanità 5", {U"Rione Sanità 5"}},
      {U"Viale dei Mille, 15", {U"Viale dei Mille, 15"}},
      {U"residente in via Garibaldi 5", {U"via Garibaldi 5"}},
      {U"RESIDENTE IN VIA MADAMA CRISTINA N. 47", {U"VIA MADAMA CRISTINA N. 47"}},
      {U"Via G. Verdi 3", {U"Via G. Verdi 3"}},
      {U"Via 4 Novembre 12", {U"Via 4 Novembre 12"}},
      {U"Piazza 1° Maggio n. 2", {U"Piazza 1° Maggio n. 2"}},
      {U"Via Roma, 3, Torino (TO)", {U"Via Roma, 3, Torino (TO)"}},
      {U"Via Garibaldi numero 7 scala B", {U"Via Garibaldi numero 7 scala B"}},
      // a name that would otherwise look like a person's stays one address
      {U"Via Mario Rossi 3", {U"Via Mario Rossi 3"}},
      // across line breaks
      {U"nel mio studio in Via\nPietro Micca n. 9.\nAvanti a me", {U"Via\nPietro Micca n. 9"}},
      {U"residente in Moncalieri (TO), Strada\nRevigliasco n. 21, codice", {U"Strada\nRevigliasco n. 21"}},
      {U"Via Roma n.\n12, 10100\nTorino", {U"Via Roma n.\n12, 10100\nTorino"}},
      // without a number, after the words that introduce an address
      {U"residente in Via Roma, coniugato", {U"Via Roma"}},
      {U"domiciliata presso Corso Italia, ove", {U"Corso Italia"}},
      {U"con sede Piazza Castello", {U"Piazza Castello"}},
      {U"residente Strada del Drosso", {U"Strada del Drosso"}},
      // two in one sentence
      {U"da Via Roma 1 a Via Milano 2", {U"Via Roma 1", U"Via Milano 2"}},
  };
  expect_cases(AddressDetector(), cases);
}

TEST(AddressDetector, LeavesWhatIsNotAnAddress) {
  const std::vector<Case> cases = {
      {U"Via libera al progetto da parte del Comune.", {}},
      {U"VIA\nLa parte venditrice dichiara", {}},
      {U"Via Madama Cristina, salvo altri.", {}},  // no number, no word that introduces it
      {U"Confini: proprietà Ghiglione e Via Madama Cristina.", {}},
      {U"la via giudiziale resta preclusa", {}},
      {U"in via giudiziale o stragiudiziale", {}},
      {U"IN VIA ESCLUSIVA E PRELIMINARE", {}},
      {U"in Via Preliminare rispetto al contratto", {}},
      {U"la manifestazione si è svolta in piazza la domenica", {}},
      {U"in piazza, 3 persone", {}},
      {U"nel corso del 2023 le parti", {}},
      {U"comunicato via PEC n. 3 volte", {}},
      {U"trasmesso via fax 2 volte", {}},
      {U"per Euro 245.000,00 in Piazza", {}},
      {U"largo 3 metri e lungo 5", {}},
      {U"pagati per Via Roma 12.000 euro", {}},
      {U"la Viabilità 3 del piano", {}},
      {U"Art. 1 - Oggetto", {}},
      // a register's surname and given name: the surname is a street word
      {U"PIAZZA Federica\nPalermo\n20/11/1952", {}},
  };
  expect_cases(AddressDetector(), cases);
}

// Long runs of blanks and of capitalised words, with no number at the end:
// matching gives up at once instead of trying every way to split them.
TEST(AddressDetector, GivesUpQuicklyOnTextThatAlmostMatches) {
  std::u32string text = U"residente in Via";
  for (int i = 0; i < 40; ++i) text += std::u32string(60, U' ') + U"Roma\n" + std::u32string(30, U' ');
  text += U"n. x";
  std::u32string caps;
  for (int i = 0; i < 200; ++i) caps += U"VIA DEI MILLE DI ROMA E ";
  for (const std::u32string& t : {text, caps}) {
    EXPECT_NO_THROW(AddressDetector().detect(t));
    EXPECT_NO_THROW(BirthDateDetector().detect(U"nato a " + t + U" il 3 marzo"));
  }
}

TEST(BirthDateDetector, FindsDatesOfBirth) {
  const std::vector<Case> cases = {
      {U"LORENZO BERTOLINO, nato a Torino il 14 giugno 1968, residente", {U"14 giugno 1968"}},
      {U"nata a Cuneo il 3 febbraio 1985", {U"3 febbraio 1985"}},
      {U"nato a Pinerolo (TO) il 14/06/1968", {U"14/06/1968"}},
      {U"nato a Torino il 14.06.1968", {U"14.06.1968"}},
      {U"nata a Bari il 14-06-68", {U"14-06-68"}},
      {U"nata il 1° marzo 1970", {U"1° marzo 1970"}},
      {U"nato a Reggio nell'Emilia il giorno 2 aprile 1950", {U"2 aprile 1950"}},
      {U"nato a San Giovanni in Persiceto (BO) in data 05/11/1977", {U"05/11/1977"}},
      {U"nata a Bucarest (Romania) il 9 luglio 1990", {U"9 luglio 1990"}},
      {U"nato a Torino, il 14 giugno 1968", {U"14 giugno 1968"}},
      {U"NATO A TORINO IL 14 GIUGNO 1968", {U"14 GIUGNO 1968"}},
      {U"nato/a a Roma il 3.2.1985", {U"3.2.1985"}},
      {U"nato il quattordici giugno millenovecentosessantotto",
       {U"quattordici giugno millenovecentosessantotto"}},
      {U"nata il giorno tre del mese di febbraio dell'anno millenovecentottantacinque",
       {U"tre del mese di febbraio dell'anno millenovecentottantacinque"}},
      {U"nato a Torino il 14\ngiugno 1968", {U"14\ngiugno 1968"}},
      {U"nato a\nTorino il 14 giugno 1968", {U"14 giugno 1968"}},
      {U"data di nascita: 14/06/1968", {U"14/06/1968"}},
      {U"Data di nascita 14 giugno 1968", {U"14 giugno 1968"}},
      {U"luogo e data di nascita: Torino, 14/06/1968", {U"14/06/1968"}},
      {U"Mario Rossi, d.n. 14/06/1968", {U"14/06/1968"}},
      {U"D.N.: 01.01.1950", {U"01.01.1950"}},
      {U"nati rispettivamente a Torino il 1° marzo 1970 e a Cuneo il 2 aprile 1972",
       {U"1° marzo 1970", U"2 aprile 1972"}},
      {U"nati il 3 marzo 1970 e il 4 aprile 1972", {U"3 marzo 1970", U"4 aprile 1972"}},
      {U"nato a Torino il 14 giugno 1968 e a Milano residente", {U"14 giugno 1968"}},
  };
  expect_cases(BirthDateDetector(), cases);
}

TEST(BirthDateDetector, LeavesOtherDates) {
  const std::vector<Case> cases = {
      {U"L'anno duemilaventiquattro, il giorno dodici del mese di marzo, in Torino", {}},
      {U"atto a rogito Notaio Giuseppe Rinaudo in data 9\nmaggio 2003, repertorio n. 120.447", {}},
      {U"trascritto il 28 maggio 2003 ai numeri 21.904/14.312", {}},
      {U"bonifico bancario eseguito in data 15 gennaio 2024", {}},
      {U"ai sensi del D.L. 4 luglio 2006 n. 223", {}},
      {U"edificato in data anteriore al 1° settembre 1967", {}},
      {U"registrato a Torino il 20/03/2024 al n. 1234", {}},
      {U"il contratto nato il giorno della firma", {}},
      {U"nato a Torino, residente in Cuneo dal 12 marzo 2020", {}},
      {U"la somma di Euro 14.06 dovuta", {}},
      // a date of birth, then a date of something else
      {U"nato a Torino il 14 giugno 1968 e il 3 marzo 2020 ha acquistato", {U"14 giugno 1968"}},
  };
  expect_cases(BirthDateDetector(), cases);
}

TEST(AddressOption, AddsBothDetectorsOnlyWhenAsked) {
  Config plain;
  const DetectorList without = build_detectors(plain);
  EXPECT_EQ(without.size(), default_detectors().size());

  Config asked;
  asked.use_addresses = true;
  const DetectorList with = build_detectors(asked);
  ASSERT_EQ(with.size(), without.size() + 2);

  const std::u32string line = U"nato a Torino il 14 giugno 1968, residente in Via Roma 3";
  const auto found_without = detect_all(line, without);
  EXPECT_TRUE(found_without.empty());
  const auto found_with = detect_all(line, with);
  ASSERT_EQ(found_with.size(), 2u);
  EXPECT_EQ(found_with[0].entity(), "DATA_NASCITA");
  EXPECT_EQ(found_with[1].entity(), "INDIRIZZO");

  // Read alone, these digits could pass for a number of Naples: the date of
  // birth must win whatever the telephone detector makes of them.
  const std::u32string napoli = U"nato a Napoli il 08-03-1971";
  for (const Finding& f : detect_all(napoli, without)) EXPECT_EQ(f.entity(), "TELEFONO");
  const auto date = detect_all(napoli, with);
  ASSERT_EQ(date.size(), 1u);
  EXPECT_EQ(date[0].entity(), "DATA_NASCITA");
}

TEST(AddressOption, AnAddressOutranksTheNameInsideIt) {
  const std::u32string line = U"residente in Via Mario Rossi 3";
  std::vector<Finding> findings = AddressDetector().detect(line);
  findings.emplace_back("PERSONA", 17, 28, U"Mario Rossi", 0.85, "ner:test");
  const auto kept = resolve_overlaps(findings);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].entity(), "INDIRIZZO");
  EXPECT_EQ(kept[0].text(), U"Via Mario Rossi 3");
}

TEST(AddressOption, LabelsAndPseudonyms) {
  EXPECT_EQ(label_for("INDIRIZZO"), "[INDIRIZZO]");
  EXPECT_EQ(label_for("DATA_NASCITA"), "[DATA DI NASCITA]");
  PseudonymMap map;
  EXPECT_EQ(map.label_for("DATA_NASCITA", U"14 giugno 1968"), "[DATA DI NASCITA 1]");
  EXPECT_EQ(map.label_for("INDIRIZZO", U"Via Roma 3"), "[INDIRIZZO 1]");
  // Below the types confirmed by a checksum, above telephone numbers: after
  // "nato il", 08-03-1971 is a date even though it reads as a number of Naples.
  EXPECT_LT(priority_of("DATA_NASCITA"), priority_of("PARTITA_IVA"));
  EXPECT_GT(priority_of("DATA_NASCITA"), priority_of("TELEFONO"));
}

TEST(AddressOption, TheEntityFilterStillApplies) {
  const auto pdf = lines_pdf({{"nato a Torino il 14 giugno 1968,", "residente in Via Roma n. 3."}});
  Config config;
  config.use_addresses = true;
  config.entities = std::set<std::string>{"DATA_NASCITA"};
  const Report report = analyze(pdf, config);
  ASSERT_EQ(report.findings().size(), 1u);
  EXPECT_EQ(report.findings()[0].entity(), "DATA_NASCITA");
}

TEST(AddressOption, AnAddressWrappedOnTwoLinesLeavesTheOutput) {
  const auto pdf = lines_pdf({{"Il venditore, residente in Torino, Via", "Pietro Micca n. 9, dichiara"}});
  Config config;
  config.use_addresses = true;
  config.mode = "label";
  const auto [bytes, report] = anonymize_bytes(pdf, config);
  ASSERT_EQ(report.findings().size(), 1u);
  EXPECT_EQ(report.findings()[0].text(), U"Via\nPietro Micca n. 9");
  const std::string out = all_text(bytes);
  EXPECT_EQ(out.find("Micca"), std::string::npos) << out;
  EXPECT_NE(out.find("dichiara"), std::string::npos) << out;
  EXPECT_NE(out.find("[INDIRIZZO]"), std::string::npos) << out;
}

TEST(AddressOption, SampleDeedKeepsNoResidenceOrBirthDate) {
  const fs::path deed = fs::path(VELATRO_TEST_DIR) / ".." / "samples" / "atto_compravendita.pdf";
  Config config;
  config.use_addresses = true;
  const auto [bytes, report] = anonymize_bytes(fixtures::read_bytes(deed), config);
  // Compare with blanks collapsed: the deed wraps some values onto two lines.
  std::string out;
  for (char c : all_text(bytes)) {
    if (c == '\n' || c == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  for (const char* gone : {"Strada Revigliasco n. 21", "Revigliasco", "Corso Francia n. 112",
                           "14 giugno 1968", "3 febbraio 1985", "22 settembre 1975", "Pietro Micca",
                           "Via Nizza n. 150", "Via Madama Cristina n. 47"}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  }
  for (const char* kept : {"il giorno dodici del mese di marzo", "28 maggio 2003", "15 gennaio 2024",
                           "1° settembre 1967", "23 dicembre 2005"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept;
  }
}

}  // namespace
}  // namespace velatro
