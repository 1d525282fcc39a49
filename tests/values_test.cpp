// Values as Italian offices write them: tax codes and VAT numbers in groups,
// plates of every series, identity documents after their words, and the
// look-alikes that must stay.
#include "velatro/values.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velatro/detectors.hpp"
#include "velatro/text.hpp"
#include "velatro/validators.hpp"

namespace velatro {
namespace {

// (entity, text) of every finding of the default list on a text layer.
using Found = std::vector<std::pair<std::string, std::string>>;

Found found_in(std::u32string_view text) {
  Found out;
  for (const Finding& f : detect_all(text, without_ocr_readings(default_detectors())))
    out.emplace_back(f.entity(), text::to_utf8(f.text()));
  return out;
}

struct Case {
  const char* context;
  Found expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(found_in(text::from_utf8(c.context)), c.expected) << c.context;
}

// A tax code with the right check letter for its first fifteen characters.
std::string with_check(const std::string& first15) {
  return first15 + codice_fiscale_check_char(text::from_utf8(first15));
}

TEST(TaxCodeLayout, RealCodesAndWordsOfSixteenLetters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"RSSMRA80A01H501U", true},
      {"rssmra80a01h501u", true},
      {with_check("BNCLRA85T41F205"), true},   // a woman: day 41
      {with_check("RSSMRA80A01H50M"), true},   // omocodia: the last digit
      {with_check("RSSMRA80A0MHRNM"), true},   // omocodia: four digits, from the right
      {with_check("RSSMRA80A01HR01"), false},  // a letter with a digit after it
      {with_check("RSSMRAL0A01H501"), false},  // omocodia never reaches the year's first digit
      {with_check("RSSMRA80F01H501"), false},  // F is no month
      {with_check("RSSMRA80A32H501"), false},  // day 32
      {with_check("RSSMRA80A00H501"), false},  // day 0
      {"alternativamente", false},
      {"applicativamente", false},
      {"impacchettamento", false},
      {"RSSMRA80A01H501", false},
  };
  for (const auto& [code, layout] : cases) EXPECT_EQ(is_tax_code_layout(text::from_utf8(code)), layout) << code;
  EXPECT_TRUE(is_plausible_codice_fiscale(U"RSSMRA80A01H501U"));
  EXPECT_FALSE(is_plausible_codice_fiscale(U"RSSMRA80A01H501A"));
}

TEST(TaxCodes, InGroupsAndNotInWords) {
  check({
      {"C.F. RSS MRA 80A01 H501U, nato a Roma", {{"CODICE_FISCALE", "RSS MRA 80A01 H501U"}}},
      {"codice fiscale RSS-MRA-80A01-H501U", {{"CODICE_FISCALE", "RSS-MRA-80A01-H501U"}}},
      {"codice fiscale RSS.MRA.80A01.H501U.", {{"CODICE_FISCALE", "RSS.MRA.80A01.H501U"}}},
      {"C.F.: RSSM RA80 A01H 501U", {{"CODICE_FISCALE", "RSSM RA80 A01H 501U"}}},
      {"codice fiscale RSSMRA80A01 H501U", {{"CODICE_FISCALE", "RSSMRA80A01 H501U"}}},
      {"codice fiscale RSS MRA\n80A01 H501U residente", {{"CODICE_FISCALE", "RSS MRA 80A01 H501U"}}},
      {"codice fiscale GRR\nFNC 62P58 C351V, quale erede", {{"CODICE_FISCALE", "GRR FNC 62P58 C351V"}}},
      {"codice fiscale MSS\nFNC  81B28  C351A,  titolare", {{"CODICE_FISCALE", "MSS FNC  81B28  C351A"}}},
      {"C.F. RSS    MRA 80A01 H501U", {}},             // four blanks: no longer one code
      {"C.F. RSS MRA 80A01 H501A", {}},             // wrong check letter
      {"C.F. rss mra 80a01 h501u", {}},             // blocks in lower case
      {"C.F. RSS MRA 80A01 H501U 7", {{"CODICE_FISCALE", "RSS MRA 80A01 H501U"}}},
      {"C.F. XRSS MRA 80A01 H501U", {}},            // seventeen characters
      // Words of sixteen letters whose check letter happens to be right.
      {"alternativamente, applicativamente, impacchettamento", {}},
      {"IN ALTERNATIVAMENTE", {}},
  });
}

TEST(VatNumbers, InGroupsOnlyAfterITOrTheirWords) {
  check({
      {"P.IVA IT 01234 567 897", {{"PARTITA_IVA", "IT 01234 567 897"}}},
      {"con sede in Milano, IT 01234 567 897", {{"PARTITA_IVA", "IT 01234 567 897"}}},
      {"partita IVA 01234 567 897 e telefono", {{"PARTITA_IVA", "01234 567 897"}}},
      {"C.F./P.IVA: 012.345.678.97", {{"PARTITA_IVA", "012.345.678.97"}}},
      {"Partita I.V.A. 01234-567-897", {{"PARTITA_IVA", "01234-567-897"}}},
      {"P. IVA IT-01234567897", {{"PARTITA_IVA", "01234567897"}}},
      {"P.IVA IT 01234 567 898", {}},                  // wrong check digit
      {"P.IVA 01234 567 897 12", {}},                  // more digits in groups after it
      {"P.IVA 0 1234567897", {}},                      // a group of one digit
      {"P.IVA IT 01234\n567 897\n9 novembre 2020", {{"PARTITA_IVA", "IT 01234 567 897"}}},
      {"codice fiscale e numero di iscrizione al Registro delle Imprese 01234 567 897, in persona",
       {{"PARTITA_IVA", "01234 567 897"}}},
      {"iscrizione al Registro delle Im-\nprese 01234 567 897, in persona", {{"PARTITA_IVA", "01234 567 897"}}},
      {"partita IVA  01234  567  897 e", {{"PARTITA_IVA", "01234  567  897"}}},
      {"partita IVA\n \n 01234 567 897", {{"PARTITA_IVA", "01234 567 897"}}},
      // No word announces it: the digits read as a telephone number.
      {"quote 01234 567 897 del totale", {{"TELEFONO", "01234 567 897"}}},
  });
}

TEST(Plates, EverySeries) {
  check({
      {"DM 99292\n\n0039 389\n5811726\nDUMITRESCU", {{"TARGA", "DM 99292"}, {"TELEFONO", "0039 389 5811726"}}},
      {"FBBR-\nSR02E41L219K\nLH 09050\n391 0300068\nLIN Mei",
       {{"CODICE_FISCALE", "FBBR- SR02E41L219K"}, {"TARGA", "LH 09050"}, {"TELEFONO", "391 0300068"}}},
      {"targa AB 123 CD", {{"TARGA", "AB 123 CD"}}},
      {"motociclo Honda targato BX 34567", {{"TARGA", "BX 34567"}}},
      {"motociclo AB12345 di colore nero", {{"TARGA", "AB12345"}}},
      {"ciclomotore targa X2B 3CD", {{"TARGA", "X2B 3CD"}}},
      {"ciclomotore X22/222 del 2008", {{"TARGA", "X22/222"}}},
      {"ciclomotore con contrassegno 27/8YG", {{"TARGA", "27/8YG"}}},
      {"autovettura Fiat Panda MI 1A2345", {{"TARGA", "MI 1A2345"}}},
      {"Fiat 500 ROMA A12345 del 1980", {{"TARGA", "ROMA A12345"}}},
      {"autovettura targata ROMA 12345", {{"TARGA", "ROMA 12345"}}},
      {"autovettura RM 2C0310", {{"TARGA", "RM 2C0310"}}},
      {"targa TO 4567", {{"TARGA", "TO 4567"}}},
      {"PA 491702 Fiat Uno", {{"TARGA", "PA 491702"}}},
      {"ROMA 70342", {{"TARGA", "ROMA 70342"}}},
      {"motociclo DM 99292", {{"TARGA", "DM 99292"}}},
      {"ciclomotore XLFTKH", {{"TARGA", "XLFTKH"}}},
      {"Bonfanti Beatrice CY 642 LH", {{"TARGA", "CY 642 LH"}}},
  });
}

TEST(Plates, LookAlikesStay) {
  check({
      {"NO 105 NO", {}},                          // I, O, Q and U are on no plate of today
      {"SI 123 NO", {}},
      {"RG 12345/2020", {}},                       // a docket number
      {"R.G. n. 12345 del 2020", {}},
      {"prot. n. AB 12345", {}},                    // a protocol number
      {"SS 12345 strada statale", {}},
      {"TO 4567", {}},                              // provincial digits, few and unannounced
      {"CAP 00185 ROMA", {}},
      {"nel foglio AB 12345,50", {}},
      {"NA 123 45", {}},
  });
}

TEST(IdentityDocuments, AfterTheirWords) {
  const std::string D = "DOCUMENTO_IDENTITA";
  check({
      {"identificato mediante carta d'identità n. AX 1234567 rilasciata dal Comune di Milano",
       {{D, "AX 1234567"}}},
      {"carta d’identità n. AB1234567", {{D, "AB1234567"}}},
      {"carta di identità elettronica n. CA12345AB rilasciata il 12/03/2020", {{D, "CA12345AB"}}},
      {"C.I. n. CA00000AA", {{D, "CA00000AA"}}},
      {"C.I. AY7654321 del Comune di Roma", {{D, "AY7654321"}}},
      {"Documento: CI n. AY7654321", {{D, "AY7654321"}}},
      {"CIE numero CA12345AB", {{D, "CA12345AB"}}},
      {"carta d'identità elettronica n. CF 34759 PF", {{D, "CF 34759 PF"}}},
      {"carta d'identita' n. AX1234567", {{D, "AX1234567"}}},
      {"passaporto n. YA1234567 rilasciato dalla Questura di Roma", {{D, "YA1234567"}}},
      {"passaporto della Repubblica Italiana n. YB7654321", {{D, "YB7654321"}}},
      {"patente di guida n. MI1234567A rilasciata dalla Prefettura di Milano", {{D, "MI1234567A"}}},
      {"patente n. U1A12345B rilasciata da MIT-UCO il 3 maggio 2019", {{D, "U1A12345B"}}},
      {"patente di guida cat. B n. U1H23456K", {{D, "U1H23456K"}}},
      {"identificato mediante carta d'identità numero 12345678 rilasciata", {{D, "12345678"}}},
      {"documento di riconoscimento: passaporto YA1234567", {{D, "YA1234567"}}},
      {"carta d'identità n. AX 1234567\nrilasciata dal Comune di Roma", {{D, "AX 1234567"}}},
  });
}

TEST(IdentityDocuments, OrdinaryCodesStay) {
  check({
      {"codice prodotto AX1234567 del listino", {}},
      {"esibisce il passaporto, che resta agli atti", {}},
      {"con patente di guida e libretto di circolazione", {}},
      {"ci ha detto che il modello AX1234567 non serve", {}},
      {"CI 12345678 non serve", {}},                         // "CI" without a number word
      {"carta d'identità rilasciata il 12/03/2015", {}},
      {"passaporto n. 12/2020", {}},
      // The word of another value closes the search.
      {"carta d'identità e codice fiscale RSSMRA80A01H501U", {{"CODICE_FISCALE", "RSSMRA80A01H501U"}}},
  });
}

TEST(Distractors, DeedNumbersDatesAmountsAndCadastralData) {
  check({
      {"Repertorio n. 12.345 Raccolta n. 6.789", {}},
      {"Rep. N. 45678 Racc. N. 12345", {}},
      {"foglio 12, particella 345, subalterno 6, categoria A/2, rendita catastale Euro 1.234,56", {}},
      {"Foglio 23 Mappale 1234 Sub. 5 Cat. C/6 Cl. 2 mq 15", {}},
      {"legge 28 febbraio 1985 n. 47, D.P.R. 6 giugno 2001 n. 380, D.Lgs. 196/2003", {}},
      {"prot. n. 2023/0012345 del 12/03/2023", {}},
      {"il prezzo di euro 150.000,00 in data 12 marzo 2015 alle ore 10:30", {}},
      {"R.G. n. 12345/2020, sentenza n. 123/2021", {}},
      // Numbers of neighbouring table cells, Luhn holding by chance.
      {"136 136 136 1 5 17", {}},
  });
}

// A name detector whose span runs into the value after the name.
class GreedyNames final : public Detector {
 public:
  std::vector<Finding> detect(std::u32string_view text) const override {
    std::vector<Finding> out;
    for (std::u32string_view name : {std::u32string_view(U"Carmela De Simone DSM CML"),
                                     std::u32string_view(U"Bonfanti Beatrice CY")})
      if (const std::size_t at = text.find(name); at != std::u32string_view::npos)
        out.emplace_back("PERSONA", at, at + name.size(), std::u32string(name), 0.85, "ner");
    return out;
  }
};

TEST(Overlaps, NamesThatRunIntoValuesKeepTheirOwnWords) {
  DetectorList detectors = without_ocr_readings(default_detectors());
  detectors.push_back(std::make_shared<GreedyNames>());
  const std::vector<std::pair<std::u32string, Found>> cases = {
      {U"Carmela De Simone DSM CML\n71A68 D612M, residente",
       {{"PERSONA", "Carmela De Simone"}, {"CODICE_FISCALE", "DSM CML 71A68 D612M"}}},
      {U"intestato a Bonfanti Beatrice CY 642 LH.", {{"PERSONA", "Bonfanti Beatrice"}, {"TARGA", "CY 642 LH"}}},
  };
  for (const auto& [text, expected] : cases) {
    Found found;
    for (const Finding& f : detect_all(text, detectors)) found.emplace_back(f.entity(), text::to_utf8(f.text()));
    EXPECT_EQ(found, expected) << text::to_utf8(text);
  }
}

TEST(Ipv6, AddressesAndTimes) {
  check({
      {"accesso dall'indirizzo 2001:db8:85a3::8a2e:370:7334 alle ore", {{"IP", "2001:db8:85a3::8a2e:370:7334"}}},
      {"IP 2001:db8:832::3efb.", {{"IP", "2001:db8:832::3efb"}}},
      {"server fe80::1ff:fe23:4567:890a:", {{"IP", "fe80::1ff:fe23:4567:890a"}}},
      {"Anna Maria\n2001:db8:8a2\n::995e\nNO 105 NO", {{"IP", "2001:db8:8a2 ::995e"}}},
      {"alle ore 10:30:00 del", {}},
      {"ore 12::30", {}},
      {"rapporto 1:2:3", {}},
      {"codice 2001:db8:xyz::1", {}},
  });
  EXPECT_TRUE(is_valid_ipv6(U"fe80::1"));
  EXPECT_FALSE(is_valid_ipv6(U"::1"));  // one group: too little to tell from other text
  EXPECT_FALSE(is_valid_ipv6(U"1:2:3:4:5:6:7:8:9"));
}

TEST(Validators, CarPlateLetters) {
  EXPECT_TRUE(is_valid_car_plate(U"AB 123 CD"));
  EXPECT_TRUE(is_valid_car_plate(U"ZZ999ZZ"));
  EXPECT_FALSE(is_valid_car_plate(U"NO 105 NO"));
  EXPECT_FALSE(is_valid_car_plate(U"AB 123 CU"));
  EXPECT_FALSE(is_valid_car_plate(U"AB 12 CD"));
  EXPECT_TRUE(detail::is_province_code(U"ROMA"));
  EXPECT_TRUE(detail::is_province_code(U"RM"));
  EXPECT_FALSE(detail::is_province_code(U"XY"));
}

}  // namespace
}  // namespace velatro
