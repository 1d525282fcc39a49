#include "velatro/validators.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velatro/text.hpp"

namespace velatro {
namespace {

struct Case {
  std::u32string value;
  bool valid;
};

// The same digits in the fullwidth forms U+FF10..U+FF19.
std::u32string fullwidth(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out) {
    if (c >= U'0' && c <= U'9') c = c - U'0' + 0xFF10;
  }
  return out;
}

void check(bool (*validator)(std::u32string_view), const std::vector<Case>& cases) {
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(validator(value), valid) << '"' << text::to_utf8(value) << '"';
  }
}

TEST(Validators, CodiceFiscale) {
  check(is_valid_codice_fiscale,
        {
            {U"RSSMRA80A01H501U", true},
            {U"RSSMRA80A01H501A", false},
            {U"RSSMRA80A01H501Z", false},
            {U"rssmra80a01h501u", true},
            {U"RSSMRA 80A01 H501U", true},
            {U"  RSSMRA80A01H501U\n", true},  // stripped
            {U"RSSMRA\t80A01H501U", false},   // only blanks are removed
            {U"RSSMRA\u00A080A01H501U", false},
            {U"ÀSSMRA80A01H501U", false},
            {U"RSSMRA80A01H50\uFF11U", false},  // fullwidth 1
            {U"RSSMRA8\u0660A01H501U", false},  // Arabic-Indic 0
            {U"RSSMRA80A01H501", false},
            {U"RSSMRA80A01H501UU", false},
            {U"", false},
            {U"RSSMRA80A01H5O1U", false},  // letter O for zero: wrong check
            {std::u32string{U'R', 0xD800, U'S'}, false},
            // Omocodia: a digit replaced by a letter gives a code with its own
            // check letter.
            {U"RSSMRA80A01H50MM", true},
            {U"RSSMRA80A01H50MU", false},
        });
}

TEST(Validators, CodiceFiscaleCheckChar) {
  EXPECT_EQ(codice_fiscale_check_char(U"RSSMRA80A01H501"), 'U');
  EXPECT_EQ(codice_fiscale_check_char(U"rssmra80a01h501"), 'U');
  // Every sum modulo 26 gives a letter, also for the extremes.
  EXPECT_EQ(codice_fiscale_check_char(U""), 'A');
  EXPECT_EQ(codice_fiscale_check_char(U"B"), 'A');  // odd value of B is 0
  EXPECT_EQ(codice_fiscale_check_char(U"AZ"), 'A' + (1 + 25) % 26);
  // A code built with the check letter passes the validator.
  const std::u32string first15 = U"BNCGPP75R41F205";
  const std::u32string code = first15 + char32_t(codice_fiscale_check_char(first15));
  EXPECT_TRUE(is_valid_codice_fiscale(code));
  EXPECT_EQ(detail::cf_even(U'0'), 0);
  EXPECT_EQ(detail::cf_even(U'9'), 9);
  EXPECT_EQ(detail::cf_even(U'A'), 0);
  EXPECT_EQ(detail::cf_even(U'Z'), 25);
}

TEST(Validators, PartitaIva) {
  check(is_valid_partita_iva, {
                                  {U"01234567897", true},
                                  {U"IT01234567897", true},
                                  {U"it 01234567897", true},
                                  {U"0123.4567.897", true},
                                  {U" 01234567897 ", true},
                                  {fullwidth(U"01234567897"), true},
                                  {U"IT" + fullwidth(U"01234567897"), true},
                                  {U"ITIT01234567897", false},  // prefix removed once
                                  {U"I T01234567897", false},   // prefix removed before the blanks
                                  {U"01234567890", false},
                                  {U"0123456789", false},
                                  {U"012345678970", false},
                                  {U"0123456789A", false},
                                  {U"01234-567897", false},
                                  {U"", false},
                                  {U"00000000000", true},
                              });
}

TEST(Validators, Iban) {
  check(is_valid_iban,
        {
            {U"IT60 X054 2811 1010 0000 0123 456", true},
            {U"GB82 WEST 1234 5698 7654 32", true},
            {U"IT60X0542811101000000123456", true},
            {U"it60x0542811101000000123456", true},
            {U"gb82west12345698765432", true},
            {U"IT60\u00A0X054\t2811\n1010 0000 0123 456", true},  // any white space goes
            {U"IT61X0542811101000000123456", false},
            {U"IT60X0542811101000000123457", false},
            {U"6T60X0542811101000000123456", false},
            {U"ITX0X0542811101000000123456", false},
            {U"IT60X05428111010000001234-6", false},
            {U"IT60X05428111010000001234À6", false},
            // 14 and 35 characters are refused whatever the check digits say.
            {U"NO561234567890", false},
            {U"XX651111111111111111111111111111111", false},
            {U"NO9386011117947", true},                     // 15 characters
            // The check digits agree, but no country XX or SR issues IBANs.
            {U"XX32111111111111111111111111111111", false},
            {U"SR29E41L219KLH090503910300068", false},
            {U"LC55HEMM000100010012001200023015", true},
            // The check digits agree, the length is not the country's.
            {U"IT24X05428111010000001234567", false},
            {U"IT90X054281110100000012345", false},
            {U"NO37860111179470", false},
            {U"IT" + fullwidth(U"60") + U"X0542811101000000123456", true},
            {U"", false},
        });
}

TEST(Validators, Luhn) {
  check(is_valid_luhn, {
                           {U"4111 1111 1111 1111", true},
                           {U"4111-1111-1111-1111", true},
                           {U"4111111111111111", true},
                           {U"4111111111111112", false},
                           {U"411111111117", false},          // Luhn holds, only 12 digits
                           {U"4111111111119", true},          // 13 digits
                           {U"4111111111111111110", true},    // 19 digits
                           {U"41111111111111111115", false},  // 20 digits
                           {fullwidth(U"4111111111111111"), true},
                           {U"4111/1111/1111/1111", true},  // every non-digit is ignored
                           {U"", false},
                       });
}

TEST(Validators, CardAsWritten) {
  check(is_valid_card, {
                           {U"4111 1111 1111 1111", true},
                           {U"4111111111111111", true},
                           {U"3449 914825 46251", true},       // American Express, 4-6-5
                           {U"4307-8755-16 55-6401", true},    // one group split by a blank
                           {U"4111 1111 1111 1112", false},    // Luhn fails
                           {U"12 13 14 15 16 17 18 19", false},  // line numbers, Luhn holds
                           {U"2-3-4-5-6-7-8-9-10-11-12-13", false},
                           {U"136 136 136 1 5 17", false},     // table cells, Luhn holds
                           {U"3056 930902 5904", true},        // Diners, 4-6-4
                           {U"4111 11111 111 1111", false},    // no printed layout
                       });
}

TEST(Validators, Ipv4) {
  check(is_valid_ipv4, {
                           {U"192.168.1.10", true},
                           {U"192.168.001.010", true},
                           {U"0.0.0.0", true},
                           {U"255.255.255.255", true},
                           {U"0000255.1.1.1", true},
                           {U"256.1.1.1", false},
                           {U"1.2.3", false},
                           {U"1..2.3", false},
                           {U".1.2.3", false},
                           {U"1.2.3.", false},
                           {U"1.2.3.4.5", false},
                           {U" 1.2.3.4", false},
                           {U"1.2.3.4 ", false},
                           {U"1.2.3.a", false},
                           {U"99999999999999999999.1.1.1", false},
                           {fullwidth(U"10.0.0.1"), true},
                           {U"", false},
                       });
}

}  // namespace
}  // namespace velatro
