#include "velatro/detectors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velatro/text.hpp"
#include "velatro/values.hpp"

namespace velatro {

void PrintTo(const Finding& f, std::ostream* os) {
  *os << f.entity() << "[" << f.start() << "," << f.end() << ") \"" << text::to_utf8(f.text())
      << "\" " << f.score() << " " << f.source();
}

namespace {

// What a test expects of a finding; the score and source follow from the
// entity for the default detectors.
struct Expected {
  std::string entity;
  std::size_t start;
  std::size_t end;
  std::u32string text;
};

double default_score(const std::string& entity) {
  if (entity == "TARGA") return 0.7;
  if (entity == "IP") return 0.8;
  if (entity == "TELEFONO") return 0.95;
  return 1.0;
}

std::vector<Finding> findings_of(const std::vector<Expected>& expected) {
  std::vector<Finding> out;
  for (const auto& e : expected) {
    out.emplace_back(e.entity, e.start, e.end, e.text, default_score(e.entity),
                     e.entity == "TELEFONO" ? "phonenumbers" : "pattern");
  }
  return out;
}

// Where `value` first occurs in `text`, as an expected finding.
Expected at(const std::string& entity, std::u32string_view text, std::u32string_view value) {
  const std::size_t start = text.find(value);
  EXPECT_NE(start, std::u32string_view::npos) << text::to_utf8(value);
  return {entity, start, start + value.size(), std::u32string(value)};
}

struct Case {
  const char* name;
  std::u32string text;
  std::vector<std::pair<std::string, std::u32string>> values;  // entity, value, in text order
};

// Text in, findings of the default list out.
TEST(DetectAll, DefaultDetectors) {
  const std::vector<Case> cases = {
      {"tax code", U"C.F.: RSSMRA80A01H501U.", {{"CODICE_FISCALE", U"RSSMRA80A01H501U"}}},
      {"tax code in lower case keeps its text",
       U"cf rssmra80a01h501u",
       {{"CODICE_FISCALE", U"rssmra80a01h501u"}}},
      {"tax code with a wrong check letter", U"RSSMRA80A01H501A", {}},
      {"tax code after an underscore", U"_RSSMRA80A01H501U", {}},
      {"tax code before an underscore", U"RSSMRA80A01H501U_", {}},
      {"tax code glued to accented letters", U"èRSSMRA80A01H501U RSSMRA80A01H501Uà", {}},
      {"tax code next to a no-break space",
       U"\u00A0RSSMRA80A01H501U\u00A0",
       {{"CODICE_FISCALE", U"RSSMRA80A01H501U"}}},
      {"e-mail",
       U"Scrivere a mario.rossi@example.it, grazie",
       {{"EMAIL", U"mario.rossi@example.it"}}},
      {"e-mail whose local part is a tax code",
       U"RSSMRA80A01H501U@pec.it",
       {{"EMAIL", U"RSSMRA80A01H501U@pec.it"}}},
      {"IBAN in groups of four beats the card digits",
       U"IBAN IT60 X054 2811 1010 0000 0123 456 presso",
       {{"IBAN", U"IT60 X054 2811 1010 0000 0123 456"}}},
      {"IBAN followed by a word in capitals",
       U"IBAN IT60X0542811101000000123456 BANCA",
       {{"IBAN", U"IT60X0542811101000000123456"}}},
      {"IBAN followed by words in capitals",
       U"IBAN IT60X0542811101000000123456 BANCA INTESA",
       {{"IBAN", U"IT60X0542811101000000123456"}}},
      {"IBAN in groups followed by capitals",
       U"IBAN IT60 X054 2811 1010 0000 0123 456 BANCA INTESA SPA",
       {{"IBAN", U"IT60 X054 2811 1010 0000 0123 456"}}},
      {"capitals that hold no IBAN", U"IT60 BANCA INTESA SPA", {}},
      {"IBAN in its fields", U"IBAN IT 60 X 05428 11101 000000123456.", {{"IBAN", U"IT 60 X 05428 11101 000000123456"}}},
      {"IBAN followed by nine capitals gives them back",
       U"IBAN IT60X0542811101000000123456 BANCARIAX",
       {{"IBAN", U"IT60X0542811101000000123456"}}},
      {"IBAN followed by lower case",
       U"IT60X0542811101000000123456 banca",
       {{"IBAN", U"IT60X0542811101000000123456"}}},
      {"IBAN in lower case", U"it60x0542811101000000123456", {}},
      {"card followed by more digits",
       U"Carta 4111 1111 1111 1111 2023",
       {{"CARTA_PAGAMENTO", U"4111 1111 1111 1111"}}},
      {"card with hyphens",
       U"n. 4111-1111-1111-1111.",
       {{"CARTA_PAGAMENTO", U"4111-1111-1111-1111"}}},
      {"card failing Luhn", U"4111 1111 1111 1112", {}},
      {"line numbers down a margin, passing Luhn", U"12 13 14 15 16 17 18 19", {}},
      {"page numbers glued with hyphens, passing Luhn", U"pagine 2-3-4-5-6-7-8-9-10-11-12-13", {}},
      {"American Express in groups 4-6-5",
       U"carta American Express 3449 914825 46251 scad.",
       {{"CARTA_PAGAMENTO", U"3449 914825 46251"}}},
      {"Diners in groups 4-6-4", U"Diners 3056 930902 5904.", {{"CARTA_PAGAMENTO", U"3056 930902 5904"}}},
      {"VAT number", U"P.IVA 01234567897", {{"PARTITA_IVA", U"01234567897"}}},
      {"VAT number with IT", U"P.IVA IT01234567897", {{"PARTITA_IVA", U"IT01234567897"}}},
      {"VAT number after IT and a blank", U"IT 01234567897", {{"PARTITA_IVA", U"01234567897"}}},
      {"VAT number glued to lower-case it", U"it01234567897", {}},
      {"VAT number in fullwidth digits",
       U"P.IVA ０１２３４５６７８９７",
       {{"PARTITA_IVA", U"０１２３４５６７８９７"}}},
      {"plate", U"targa AB 123 CD e AB123CD", {{"TARGA", U"AB 123 CD"}, {"TARGA", U"AB123CD"}}},
      {"plate in lower case", U"targa ab 123 cd", {}},
      {"IPv4", U"server 192.168.1.10 attivo", {{"IP", U"192.168.1.10"}}},
      {"IPv4 of five parts", U"1.2.3.4.5", {{"IP", U"1.2.3.4"}}},
      {"IPv4 out of range", U"256.1.1.1", {}},
      {"mobile phone", U"cell. 347 123 4567.", {{"TELEFONO", U"347 123 4567"}}},
      {"phone with prefix", U"Tel: +39 06 6982 0000", {{"TELEFONO", U"+39 06 6982 0000"}}},
      {"nothing", U"Il presente atto è stato letto.", {}},
      {"empty", U"", {}},
  };
  for (const auto& c : cases) {
    std::vector<Expected> expected;
    std::size_t from = 0;
    for (const auto& [entity, value] : c.values) {
      Expected e = at(entity, std::u32string_view(c.text).substr(from), value);
      e.start += from;
      e.end += from;
      from = e.end;
      expected.push_back(e);
    }
    EXPECT_EQ(detect_all(c.text), findings_of(expected)) << c.name;
  }
}

// Values whose check passes once one of OCR's usual confusions is put right:
// found as read, with the lower score of such readings.
TEST(DetectAll, ValuesReadByOcr) {
  const std::vector<Case> cases = {
      {"tax code read with O for 0", U"C.F. RSSMRA8OA01H501U.", {{"CODICE_FISCALE", U"RSSMRA8OA01H501U"}}},
      {"tax code read with l for 1", U"C.F. RSSMRA80A0lH501U", {{"CODICE_FISCALE", U"RSSMRA80A0lH501U"}}},
      {"tax code read with 5 for S", U"C.F. R5SMRA80A01H501U", {{"CODICE_FISCALE", U"R5SMRA80A01H501U"}}},
      {"tax code that no confusion puts right", U"C.F. RSSMRA80A01H501A", {}},
      {"tax code read with B for 6 twice", U"C.F. PNVVSTB4RB1Z900C", {{"CODICE_FISCALE", U"PNVVSTB4RB1Z900C"}}},
      {"tax code read with 5 and I for S and 1", U"C.F. RS5MRA80A01H50IU", {{"CODICE_FISCALE", U"RS5MRA80A01H50IU"}}},
      {"tax code whose misreads put right fail its check", U"C.F. PNVVSTB4RB1Z900D", {}},
      {"a code with four characters out of place", U"C.F. PNVVSTBBRBBZ900C", {}},
      {"tax code read with a letter too many", U"C.F. RSSMRAS80A01H501U, nato", {{"CODICE_FISCALE", U"RSSMRAS80A01H501U"}}},
      {"tax code read with a digit too many", U"C.F. RSSMRA800A01H501U", {{"CODICE_FISCALE", U"RSSMRA800A01H501U"}}},
      {"seventeen characters that no deletion makes a code", U"C.F. RSSMRAS80A01H501A", {}},
      {"IBAN read with l for 1", U"IBAN IT60X054281110l000000123456", {{"IBAN", U"IT60X054281110l000000123456"}}},
      {"IBAN read with O for 0",
       U"IBAN IT60 X054 2811 1010 0000 O123 456.",
       {{"IBAN", U"IT60 X054 2811 1010 0000 O123 456"}}},
      {"IBAN wrong in two places", U"IBAN IT60 X054 2811 1010 0OO0 0123 456.", {}},
      {"card read with l for 1", U"carta 4111 1111 1111 111l", {{"CARTA_PAGAMENTO", U"4111 1111 1111 111l"}}},
      {"card read with O for 0", U"carta 51O5 1051 0510 5100.", {{"CARTA_PAGAMENTO", U"51O5 1051 0510 5100"}}},
      {"line numbers with an S for a 5", U"righe 12 13 14 1S 16 17 18 19", {}},
      {"card with two letters", U"carta 4111 1111 1111 11ll", {}},
  };
  for (const auto& c : cases) {
    std::vector<Finding> expected;
    for (const auto& [entity, value] : c.values) {
      const std::size_t start = c.text.find(value);
      expected.emplace_back(entity, start, start + value.size(), value, OcrConfusionDetector::SCORE, "pattern");
    }
    EXPECT_EQ(detect_all(c.text), expected) << c.name;
  }
  // A code and the one-letter word after it are not a code read too long.
  const std::vector<Finding> code_and_word = detect_all(U"C.F. RSSMRA80A01H501U e nato");
  ASSERT_EQ(code_and_word.size(), 1u);
  EXPECT_EQ(code_and_word[0].text(), U"RSSMRA80A01H501U");
}

// A value that a line break splits is found whole: its offsets cover both
// pieces and its text reads the break (and the blanks around it) as one blank.
TEST(DetectAll, ValuesAcrossLineBreaks) {
  struct Wrapped {
    const char* name;
    std::u32string text;
    std::vector<std::pair<std::string, std::u32string>> found;  // entity, joined text, in text order
  };
  const std::vector<Wrapped> cases = {
      {"IBAN in groups", U"IBAN IT60 X054 2811\n1010 0000 0123 456.", {{"IBAN", U"IT60 X054 2811 1010 0000 0123 456"}}},
      {"IBAN in groups, blanks around the break",
       U"IBAN IT60 X054 2811 \n 1010 0000 0123 456.",
       {{"IBAN", U"IT60 X054 2811 1010 0000 0123 456"}}},
      {"IBAN cut inside a group", U"IT60X05428111010\n00000123456 presso", {{"IBAN", U"IT60X05428111010 00000123456"}}},
      {"IBAN wrapped before a bank in capitals",
       U"IBAN IT60 X054 2811 1010\n0000 0123 456 BANCA INTESA",
       {{"IBAN", U"IT60 X054 2811 1010 0000 0123 456"}}},
      {"IBAN over three lines of a narrow cell", U"1\nPaolo Greco\n011 614 4632\nIT75 U066 8935\n3520 3236 5301\n806\nsara@pec.it",
       {{"TELEFONO", U"011 614 4632"}, {"IBAN", U"IT75 U066 8935 3520 3236 5301 806"}, {"EMAIL", U"sara@pec.it"}}},
      {"IBAN over three lines, its last group short", U"IT14 E084 5837\n6614 0621 0882\n475\n4",
       {{"IBAN", U"IT14 E084 5837 6614 0621 0882 475"}}},
      {"tax code cut in two", U"C.F. RSSMRA80A01\nH501U, nato", {{"CODICE_FISCALE", U"RSSMRA80A01 H501U"}}},
      {"tax code cut after the surname", U"C.F. RSSMRA\n80A01H501U", {{"CODICE_FISCALE", U"RSSMRA 80A01H501U"}}},
      {"VAT number cut", U"P.IVA 0123456\n7897 con sede", {{"PARTITA_IVA", U"0123456 7897"}}},
      {"card in groups", U"carta 4111 1111\n1111 1111 scad.", {{"CARTA_PAGAMENTO", U"4111 1111 1111 1111"}}},
      {"card 4-6-5", U"carta 3449\n914825 46251 scad.", {{"CARTA_PAGAMENTO", U"3449 914825 46251"}}},
      {"card in hyphened groups, an amount on the next line",
       U"carta 5308-5702-\n8230-6927\n311.800,97", {{"CARTA_PAGAMENTO", U"5308-5702- 8230-6927"}}},
      {"card cut inside a group, an amount on the next line", U"carta 4307-8755-16\n55-6401\n356.320,56",
       {{"CARTA_PAGAMENTO", U"4307-8755-16 55-6401"}}},
      {"card followed by a number", U"carta 4111 1111 1111 1111 2020", {{"CARTA_PAGAMENTO", U"4111 1111 1111 1111"}}},
      {"digits in groups that fail the check however cut", U"carta 4111 1111 1111 1112 2020", {}},
      {"a number before a date whose day would make a card", U"Addebito utenza n. 05217602703\n19/02/1956\n08.26.40",
       {}},
      {"a card cut before a date", U"carta 4111 1111\n1111 1111\n19/02/1956", {{"CARTA_PAGAMENTO", U"4111 1111 1111 1111"}}},
      {"a compact card cut by a narrow cell", U"carta 41111111111\n11111 scad.", {{"CARTA_PAGAMENTO", U"41111111111 11111"}}},
      {"numbers of neighbouring cells, one line each",
       U"GE 788522\n3485413028\nfine",
       {{"TARGA", U"GE 788522"}, {"TELEFONO", U"3485413028"}}},
      {"phone after the area code", U"tel. 0521\n387598 ore", {{"TELEFONO", U"0521 387598"}}},
      {"phone after a hyphen", U"cell. 342-\n4947178", {{"TELEFONO", U"342- 4947178"}}},
      {"phone after +39", U"tel. +39\n070 369659 oppure", {{"TELEFONO", U"+39 070 369659"}}},
      {"plate", U"autovettura targata DT 427\nKW e", {{"TARGA", U"DT 427 KW"}}},
      {"e-mail after the at sign", U"scrivere a mario.rossi@\nexample.it grazie", {{"EMAIL", U"mario.rossi@ example.it"}}},
      {"e-mail at a dot", U"scrivere a mario.\nrossi@example.it grazie", {{"EMAIL", U"mario. rossi@example.it"}}},
      // A complete value that ends the line is not continued onto the next.
      {"phone ending its line", U"tel. 06 6982 1234\n12 marzo 2020", {{"TELEFONO", U"06 6982 1234"}}},
      {"e-mail ending its line", U"mario@example.it\nRoma", {{"EMAIL", U"mario@example.it"}}},
      {"e-mail cut inside its local part, after its label", U"e-mail elenacon\nti@studiolegale-conti.it, di",
       {{"EMAIL", U"elenacon ti@studiolegale-conti.it"}}},
      {"e-mail after a word that is no label", U"scrivere a\nmario@example.it grazie", {{"EMAIL", U"mario@example.it"}}},
      {"e-mail after two labels", U"e-mail pec\nmario@pec.it", {{"EMAIL", U"mario@pec.it"}}},
      {"e-mail in a narrow column", U"e-mail\nelenaferrari@po\nstacertificata.go\nv.it\n2", {{"EMAIL", U"elenaferrari@po stacertificata.go v.it"}}},
      {"e-mail cut in its domain in running text", U"scrivere a mario@exam\nple.it grazie",
       {{"EMAIL", U"mario@exam ple.it"}}},
      {"e-mail cut in its domain, a word before it", U"e-mail anna_costa@li\nbero.it.", {{"EMAIL", U"anna_costa@li bero.it"}}},
      {"e-mail cut in its top-level domain in a narrow column", U"e-mail\ngiulia_fontana@gmail.co\nm\n3",
       {{"EMAIL", U"giulia_fontana@gmail.co m"}}},
      {"e-mail ending its line, a short word after it", U"mario@gmail.com\nit", {{"EMAIL", U"mario@gmail.com"}}},
      {"e-mail ending its line, its last letters not alone", U"mario@gmail.co\nm. Rossi", {{"EMAIL", U"mario@gmail.co"}}},
      {"e-mail ending its sentence", U"scrivere a mario@example.it.\nSpese", {{"EMAIL", U"mario@example.it"}}},
      {"e-mail after a time", U"alle 16.21.\nmario.rossi@example.it", {{"EMAIL", U"mario.rossi@example.it"}}},
      {"words of a justified line on lines of their own", U"Tel. \n338 \n644 \n7162 \n- Fax", {{"TELEFONO", U"338 644 7162"}}},
      {"words of a justified line, a two-digit area code alone", U"recapito \ntelefonico \n+39 \n02 \n30618989, e-mail",
       {{"TELEFONO", U"+39 02 30618989"}}},
      {"a number of six digits continued by a group", U"Ricarica telefonica 010 683\n1867\n684.894,48",
       {{"TELEFONO", U"010 683 1867"}}},
      {"a number of six digits, a day on the next line", U"tel. 010 683\n12 marzo", {{"TELEFONO", U"010 683"}}},
      {"a date cut before its year", U"la nostra del 15/02\n/2007 (rif.", {}},
      {"a phone after a date, cut after its area code", U"del 15/02/2007 tel. 02\n2007 4421", {{"TELEFONO", U"02 2007 4421"}}},
      {"a phone whose last digit the line cuts", U"o il 0521-52808\n6; segnalazioni", {{"TELEFONO", U"0521-52808 6"}}},
      {"an address whose last digit the line cuts", U"Server di riferimento 10.148.234.10\n2.",
       {{"IP", U"10.148.234.10 2"}}},
      {"a phone ending its line, a number of the sentence after it", U"tel. 0521-528086\n12 unita'",
       {{"TELEFONO", U"0521-528086"}}},
      {"an address ending its line, a count after it", U"server 10.148.234.10\n2 volte.", {{"IP", U"10.148.234.10"}}},
      {"digits of a narrow cell, one per line", U"3\n4\n1\n9\n7\n9\n-\n0\n3\n-\n2\n5", {}},
      {"tax code ending its line", U"RSSMRA80A01H501U\nRSSMRA80A01H501U",
       {{"CODICE_FISCALE", U"RSSMRA80A01H501U"}, {"CODICE_FISCALE", U"RSSMRA80A01H501U"}}},
      {"words on both sides", U"Il presente atto\nè stato letto", {}},
      {"a number and a word", U"foglio 12\nparticella 345", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::u32string>> got;
    for (const Finding& f : detect_all(c.text)) {
      got.emplace_back(f.entity(), f.text());
      EXPECT_EQ(f.text(), detail::joined_text(c.text.substr(f.start(), f.length()))) << c.name;
    }
    EXPECT_EQ(got, c.found) << c.name;
  }
}

// Numbers that the telephone matcher accepts but that are references,
// amounts, times or codes, each beside a telephone number written the same
// way that stays one.
TEST(DetectAll, PhonesInContext) {
  struct Context {
    const char* name;
    std::u32string text;
    std::vector<std::u32string> phones;
  };
  const std::vector<Context> cases = {
      {"protocol number", U"protocollo: 02825279849 del", {}},
      {"protocol number, abbreviated", U"prot. n. 02825279849", {}},
      {"the same digits announced", U"tel. 02825279849", {U"02825279849"}},
      {"dotted reference", U"rif. 375.739979.29", {}},
      {"dotted without a word", U"pratica 375.739979.29 aperta", {}},
      {"dotted mobile announced", U"cell. 347.1234567", {U"347.1234567"}},
      {"a mobile in dotted pairs, unannounced", U"Rossi Anna 349.090.59.34 Milano", {U"349.090.59.34"}},
      {"after \"numero\", an area code set apart by a dot", U"indica il numero 02.78762756 e", {U"02.78762756"}},
      {"the number to call", U"indica il numero 0493025573 e l'indirizzo", {U"0493025573"}},
      {"a numbered reference", U"con il numero di protocollo 0493025573 del", {}},
      {"an area code set apart by a dot, unannounced", U"studio 02.78762756 orari", {U"02.78762756"}},
      {"dotted digits of no telephone shape", U"valore 123.456.78.90 del", {}},
      {"code glued to letters", U"sinistro LU-893020 del", {}},
      {"amount in thousands", U"pari a 3.471.218.663 euro", {}},
      {"amount before euro", U"pari a 3471218663 euro", {}},
      {"amount with decimals", U"somma di 1.234.567,89", {}},
      {"time", U"alle ore 09.53.25 del", {}},
      {"date", U"in data 12.03.2021 e", {}},
      {"date of a narrow cell, wrapped", U"valuta 35\n1990\n-01-\n22", {}},
      {"reference wrapped far from the window's start",
       U"Importo\n616.203,45\n28.05.1953\n00.56.25\nAddebito utenza n. 081395240\n15\n22.05.1961\n17.59.39\n"
       U"Pagamento carta 4307-8755-16\n55-6401\n356.320,56\n1978-07-18\n",
       {}},
      {"date of a narrow cell after an amount", U"146.346,05\n1975\n-10-\n25", {}},
      {"digits inside a dotted reference", U"(rif. 206.042711.91), le", {}},
      {"digits before a decimal comma", U"saldo 042711,50 euro", {}},
      {"a dotted number announced stays a phone", U"tel. 0521.387598.", {U"0521.387598"}},
      {"month and year of a date whose day ends the line", U"nata a Torino il 12/\n06/2013, codice", {}},
      {"month and year after a day with a dot", U"il 12.\n06.2013 e", {}},
      {"an area code and number on the next line stay a phone", U"telefono 12\n06/2013456", {U"06/2013456"}},
      {"cadastral data", U"foglio 12 particella 3456789 sub 6", {}},
      {"repertory and collection",
       U"Repertorio n. 0612345 Raccolta n. 06123456",
       {}},
      {"after n., a number with an area code set apart", U"al n. 06 6982 1234", {U"06 6982 1234"}},
      {"after n., a mobile number", U"al n. 347 123 4567", {U"347 123 4567"}},
      {"international prefix after euro", U"euro +39 347 123 4567", {U"+39 347 123 4567"}},
      {"plain landline", U"Roma, 06 6982 1234", {U"06 6982 1234"}},
      {"plain mobile", U"recapito 3471234567", {U"3471234567"}},
      {"numbers of table cells in a row", U"totali 3 73 63 16 16 6 e 8 4 8 2 12 24 0", {}},
      {"a mobile whose first group is not its prefix", U"totali 35 797 57 64", {}},
      {"international prefix in brackets", U"al numero (+39) 391 69 10 639 oppure", {U"(+39) 391 69 10 639"}},
      {"a bracketed number that is no prefix", U"somma (+12) e 391", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::u32string> got;
    for (const Finding& f : detect_all(c.text))
      if (f.entity() == "TELEFONO") got.push_back(f.text());
    EXPECT_EQ(got, c.phones) << c.name;
  }
}

TEST(DetectAll, PhoneOffsetsCountCodePoints) {
  // "à" is two bytes in UTF-8, the emoji four, the lone surrogate and the
  // value beyond Unicode stand for one code point each.
  std::u32string text = U"Città 😀 ";
  text.push_back(0xD800);
  text.push_back(0x110000);
  text += U" tel. 347 123 4567 fine";
  const std::size_t start = text.find(U"347");
  EXPECT_EQ(PhoneDetector().detect(text),
            (std::vector<Finding>{
                Finding("TELEFONO", start, start + 12, U"347 123 4567", 0.95, "phonenumbers")}));
  EXPECT_EQ(PhoneDetector().region(), "IT");
}

// The detector runs the matcher only on the stretches of text that can hold a
// number; the findings must be those of one run over the whole text.
TEST(PhoneDetector, SameFindingsAsOneRunOverTheWholeText) {
  const std::vector<std::u32string> texts = {
      U"Tel. 06 6982 1234 int. 12, fax 06 6982 1235 ext. 7, interno 4",
      U"chiamare il 347 123 4567 x 23 oppure +39 347 765 4321 доб 5 anexo 9 extension 3",
      U"Nato il 15/03/2023 alle 08:00, registrato 2023-03-15 08:00:00, pag. 211-227 (2003)",
      U"(+39) 06 6982 1234 / 06 6982 1235 [347 123 4567]",
      U"Telefono:3471234567;ext=12, cell.3471234567b, abc3471234567, 3471234567def",
      U"tel. ０６ ６９８２ １２３４ e ٠٦٦٩٨٢١٢٣٤ e 3471234567",
      U"Numeri: 02 1234 5678 - 02 8765 4321; 800 123 456; 199 123 456; 112; 118; 06-69821234",
      U"+39 06 6982 1234 x x 1 XX 2 #3 ~4",
      U"347 123 4567\n347 765 4321\r\n+44 20 7946 0000",
      U"euro 1.234,56 e % 3471234567 € 3471234567 $3471234567",
      U"BCDFGHJKLMPQRUVWYZ3471234567bcdfghjklmpqruvwyz 3471234567",
      U"06 6982 1234",
      U"",
      U"senza numeri",
  };
  for (const auto& text : texts) {
    for (const char* region : {"IT", "GB"}) {
      std::vector<Finding> expected = detail::match_phones(text, region);
      std::erase_if(expected, [&](const Finding& f) { return !detail::reads_as_phone(text, f.start(), f.end()); });
      EXPECT_EQ(PhoneDetector(region).detect(text), expected) << region << ": " << text::to_utf8(text);
    }
  }
}

TEST(DetectAll, VatNumberBeatsPhoneOnTheSameDigits) {
  // The VAT number is also an Italian landline number; same span, higher
  // priority. (After "P.IVA" the digits are no telephone number at all.)
  const std::u32string text = U"Sede: 06698200000";
  ASSERT_TRUE(is_valid_partita_iva(U"06698200000"));
  const auto phones = PhoneDetector().detect(text);
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].start(), 6u);
  EXPECT_EQ(detect_all(text),
            (std::vector<Finding>{Finding("PARTITA_IVA", 6, 17, U"06698200000")}));
}

TEST(DetectAll, ScoreThresholdIsAppliedBeforeOverlaps) {
  const std::u32string text = U"AB 123 CD e 10.0.0.1";
  EXPECT_EQ(detect_all(text, std::nullopt, 0.75),
            (std::vector<Finding>{Finding("IP", 12, 20, U"10.0.0.1", 0.8)}));
  EXPECT_EQ(detect_all(text, std::nullopt, 0.8).size(), 1u);
  EXPECT_EQ(detect_all(text, std::nullopt, 0.81).size(), 0u);
  EXPECT_EQ(detect_all(text).size(), 2u);

  // A low-scoring long finding below the threshold does not suppress a
  // shorter one above it.
  DetectorList list = {
      std::make_shared<RegexDetector>("PERSONA", U"\\w+ \\w+", std::nullopt, 0.5),
      std::make_shared<RegexDetector>("LUOGO", U"Roma", std::nullopt, 0.9),
  };
  EXPECT_EQ(detect_all(U"Roma Nord", list, 0.6),
            (std::vector<Finding>{Finding("LUOGO", 0, 4, U"Roma", 0.9)}));
  EXPECT_EQ(detect_all(U"Roma Nord", list),
            (std::vector<Finding>{Finding("PERSONA", 0, 9, U"Roma Nord", 0.5)}));
}

TEST(DetectAll, ExplicitAndEmptyLists) {
  const std::u32string text = U"RSSMRA80A01H501U mario@example.it";
  EXPECT_TRUE(detect_all(text, DetectorList{}).empty());
  DetectorList only_email = {std::make_shared<RegexDetector>("EMAIL", detail::EMAIL_PATTERN)};
  EXPECT_EQ(detect_all(text, only_email),
            (std::vector<Finding>{Finding("EMAIL", 17, 33, U"mario@example.it")}));
  EXPECT_EQ(detect_all(text, std::nullopt).size(), 2u);
}

TEST(DefaultDetectors, ListShapeAndFreshObjects) {
  const DetectorList a = default_detectors();
  const DetectorList b = default_detectors();
  ASSERT_EQ(a.size(), 16u);
  const std::vector<std::pair<std::string, double>> expected = {
      {"CODICE_FISCALE", 1.0}, {"EMAIL", 1.0}, {"IBAN", 1.0}, {"CARTA_PAGAMENTO", 1.0},
      {"PARTITA_IVA", 1.0},    {"TARGA", 0.7}, {"IP", 0.8}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto* regex = dynamic_cast<const RegexDetector*>(a[i].get());
    ASSERT_NE(regex, nullptr) << i;
    EXPECT_EQ(regex->entity(), expected[i].first);
    EXPECT_EQ(regex->score(), expected[i].second);
  }
  EXPECT_NE(dynamic_cast<const PhoneDetector*>(a[7].get()), nullptr);
  for (std::size_t i = 8; i < 11; ++i) {
    const auto* ocr = dynamic_cast<const OcrConfusionDetector*>(a[i].get());
    ASSERT_NE(ocr, nullptr) << i;
    EXPECT_EQ(ocr->entity(), (std::vector<std::string>{"CODICE_FISCALE", "IBAN", "CARTA_PAGAMENTO"}[i - 8]));
  }
  EXPECT_NE(dynamic_cast<const GroupedTaxCodeDetector*>(a[11].get()), nullptr);
  EXPECT_NE(dynamic_cast<const GroupedVatDetector*>(a[12].get()), nullptr);
  EXPECT_NE(dynamic_cast<const PlateDetector*>(a[13].get()), nullptr);
  EXPECT_NE(dynamic_cast<const IdentityDocumentDetector*>(a[14].get()), nullptr);
  EXPECT_NE(dynamic_cast<const Ipv6Detector*>(a[15].get()), nullptr);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i], b[i]);
  // A text layer's list: the same detectors without the OCR readings.
  const DetectorList layer = without_ocr_readings(a);
  ASSERT_EQ(layer.size(), 13u);
  for (const auto& d : layer) EXPECT_EQ(dynamic_cast<const OcrConfusionDetector*>(d.get()), nullptr);
  EXPECT_EQ(layer[7], a[7]);
}

TEST(RegexDetector, RejectedMatchStillConsumesItsCharacters) {
  // The 17 digits fail Luhn as a whole; the valid 16-digit card inside them
  // is not tried again.
  const RegexDetector card("CARTA_PAGAMENTO", detail::CARD_PATTERN, Validator(is_valid_luhn));
  EXPECT_TRUE(card.detect(U"4111111111111111 1").empty());
  const RegexDetector plain("X", U"\\d+", std::nullopt, 0.3, {});
  EXPECT_EQ(plain.detect(U"a1 22"),
            (std::vector<Finding>{Finding("X", 1, 2, U"1", 0.3), Finding("X", 3, 5, U"22", 0.3)}));
  const RegexDetector caseless("X", U"rossi", std::nullopt, 1.0, {.case_insensitive = true});
  EXPECT_EQ(caseless.detect(U"ROSSI").size(), 1u);
}

TEST(ResolveOverlaps, RankingAndSelection) {
  struct Case {
    const char* name;
    std::vector<Finding> in;
    std::vector<Finding> out;
  };
  const Finding iban("IBAN", 5, 32, U"i");
  const Finding card("CARTA_PAGAMENTO", 10, 29, U"c");
  const Finding piva("PARTITA_IVA", 0, 11, U"p");
  const Finding phone("TELEFONO", 0, 11, U"t", 0.95, "phonenumbers");
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"longer wins", {card, iban}, {iban}},
      {"same span: priority", {phone, piva}, {piva}},
      {"same length and priority: higher score",
       {Finding("LUOGO", 0, 4, U"a", 0.5), Finding("ORGANIZZAZIONE", 2, 6, U"b", 0.6)},
       {Finding("ORGANIZZAZIONE", 2, 6, U"b", 0.6)}},
      {"all equal but start: earlier wins",
       {Finding("LUOGO", 2, 6, U"b"), Finding("LUOGO", 0, 4, U"a")},
       {Finding("LUOGO", 0, 4, U"a")}},
      {"unknown types count 0",
       {Finding("ALTRO", 0, 4, U"a"), Finding("INDIRIZZO", 1, 5, U"b")},
       {Finding("INDIRIZZO", 1, 5, U"b")}},
      {"touching spans both stay, ordered by start",
       {Finding("IP", 4, 8, U"b"), Finding("IP", 0, 4, U"a")},
       {Finding("IP", 0, 4, U"a"), Finding("IP", 4, 8, U"b")}},
      {"a value that loses makes the winner grow over both, chained",
       {Finding("EMAIL", 0, 10, U"e"), Finding("TELEFONO", 8, 20, U"t"),
        Finding("TARGA", 18, 25, U"g")},
       {Finding("TELEFONO", 0, 25, U"t")}},
      {"the grown winner's text is the union's when both texts fit their spans",
       {Finding("TELEFONO", 2, 8, U"345678"), Finding("IP", 0, 4, U"1234")},
       {Finding("TELEFONO", 0, 8, U"12345678")}},
      {"a value beats the name that took it in; the name keeps its own words",
       {Finding("PERSONA", 0, 20, U"Bonfanti Beatrice CY", 0.85, "ner"), Finding("TARGA", 18, 27, U"CY 642 LH", 0.7)},
       {Finding("PERSONA", 0, 17, U"Bonfanti Beatrice", 0.85, "ner"), Finding("TARGA", 18, 27, U"CY 642 LH", 0.7)}},
      {"a name that loses to a longer value keeps its pieces outside it",
       {Finding("PERSONA", 0, 11, U"Mario Rossi", 0.85, "ner"),
        Finding("EMAIL", 6, 24, U"Rossi@example.it x", 1.0)},
       {Finding("PERSONA", 0, 5, U"Mario", 0.85, "ner"), Finding("EMAIL", 6, 24, U"Rossi@example.it x", 1.0)}},
      {"a name inside a value goes",
       {Finding("PERSONA", 0, 5, U"mario", 0.85, "ner"), Finding("EMAIL", 0, 16, U"mario@example.it")},
       {Finding("EMAIL", 0, 16, U"mario@example.it")}},
      {"other types are still dropped whole",
       {Finding("LUOGO", 0, 6, U"a"), Finding("ORGANIZZAZIONE", 4, 8, U"b")},
       {Finding("LUOGO", 0, 6, U"a")}},
      {"duplicates keep the first",
       {Finding("IP", 0, 4, U"a", 0.8, "x"), Finding("IP", 0, 4, U"a", 0.8, "y")},
       {Finding("IP", 0, 4, U"a", 0.8, "x")}},
      {"NaN score ranks last",
       {Finding("IP", 0, 4, U"a", std::nan("")), Finding("IP", 0, 4, U"b", 0.1)},
       {Finding("IP", 0, 4, U"b", 0.1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_overlaps(c.in), c.out) << c.name;
  EXPECT_EQ(priority_of("IBAN"), 100);
  EXPECT_EQ(priority_of("INDIRIZZO"), 35);
  EXPECT_EQ(priority_of("LUOGO"), 0);
}

// Arbitrary text, odd code points included, never makes detection fail, and
// what comes back is always well formed: inside the text, ordered, without
// overlaps, each pattern finding holding exactly its page text.
TEST(DetectAll, ArbitraryTextGivesWellFormedFindings) {
  const std::u32string alphabet =
      U"0123456789０１٣ ITitABCDEFXZ.-@_+()/\n\t\u00A0\u2028àÀ€%#x;=ext";
  const std::vector<char32_t> odd = {0, 0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF, 0xFFFD, 0x0301};
  std::mt19937 random(20240611);
  const DetectorList list = default_detectors();
  for (int round = 0; round < 300; ++round) {
    std::u32string text;
    const std::size_t length = random() % 120;
    for (std::size_t i = 0; i < length; ++i) {
      const auto pick = random() % 100;
      text.push_back(pick < 4 ? odd[random() % odd.size()] : alphabet[random() % alphabet.size()]);
    }
    // Seed some near-values so the validators and the matcher get work.
    if (round % 3 == 0) text += U" RSSMRA80A01H501U 347 123 4567 IT60X0542811101000000123456";
    std::vector<Finding> findings;
    ASSERT_NO_THROW(findings = detect_all(text, list)) << text::to_utf8(text);
    std::size_t previous_end = 0;
    for (const Finding& f : findings) {
      EXPECT_LE(previous_end, f.start());
      EXPECT_LT(f.start(), f.end());
      EXPECT_LE(f.end(), text.size());
      // Line breaks inside a value read as one blank.
      EXPECT_EQ(f.text(), detail::joined_text(text.substr(f.start(), f.length())));
      previous_end = f.end();
    }
  }
}

// A realistic page with one value of each type, scanned from two threads at
// once with their own lists (as two runs would) and with one shared list.
TEST(DetectAll, SafeFromTwoThreads) {
  const std::u32string page =
      U"Il sig. Mario Rossi, C.F. RSSMRA80A01H501U, residente in Roma, tel. 347 123 4567, "
      U"e-mail mario.rossi@example.it, IBAN IT60 X054 2811 1010 0000 0123 456, carta "
      U"4111 1111 1111 1111, P.IVA 01234567897, targa AB 123 CD, indirizzo 10.0.0.1.";
  const std::vector<Finding> expected = detect_all(page);
  ASSERT_EQ(expected.size(), 8u);
  const DetectorList shared = default_detectors();
  auto worker = [&](bool own_list, int* mismatches) {
    const DetectorList own = default_detectors();
    for (int i = 0; i < 100; ++i) {
      if (detect_all(page, own_list ? own : shared) != expected) ++*mismatches;
    }
  };
  int m1 = 0, m2 = 0, m3 = 0, m4 = 0;
  {
    std::thread a(worker, true, &m1), b(worker, true, &m2);
    a.join();
    b.join();
  }
  {
    std::thread a(worker, false, &m3), b(worker, false, &m4);
    a.join();
    b.join();
  }
  EXPECT_EQ(m1 + m2 + m3 + m4, 0);
}

}  // namespace
}  // namespace velatro
