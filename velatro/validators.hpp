// Checksum validators that confirm the candidates of the pattern detectors.
// Pure functions: no state, nothing thrown on any input, every malformed value
// is false.
#pragma once

#include <functional>
#include <string_view>

namespace velatro {

// A predicate over the exact matched text.
using Validator = std::function<bool(std::u32string_view value)>;

// Italian personal tax code: 16 ASCII letters and digits (after stripping,
// upper-casing and removing blanks) with the right check letter.
bool is_valid_codice_fiscale(std::u32string_view value);
// The layout of a real tax code (after stripping, upper-casing and removing
// blanks): 16 letters and digits, letters where the name, the month, the
// town and the check stand, a month letter of the calendar (A B C D E H L M
// P R S T), digits where the year, the day and the town number stand, a day
// of 1 to 31 (41 to 71 for women). Omocodia replaces those digits with the
// letters L to V from the right, so letters stand there only as a run that
// ends at the fifteenth character, and the first digit of the year is always
// a digit. A word of sixteen letters ("alternativamente") has no such layout.
bool is_tax_code_layout(std::u32string_view value);
// A tax code in its layout with the right check letter: what the detectors
// report.
bool is_plausible_codice_fiscale(std::u32string_view value);
// The check letter (A-Z) of the first 15 characters of a tax code. Characters
// other than 0-9 and A-Z (after upper-casing) add nothing to the sum; the
// validator never passes any.
char codice_fiscale_check_char(std::u32string_view first15);
// Italian VAT number: optional "IT" prefix, 11 decimal digits, Luhn-like
// check digit. Blanks and dots are ignored.
bool is_valid_partita_iva(std::u32string_view value);
// IBAN by ISO 7064 MOD 97-10 of a country that issues IBANs, with that
// country's length; white space is ignored.
bool is_valid_iban(std::u32string_view value);
// Card number: 13 to 19 decimal digits (anything else ignored) passing Luhn.
bool is_valid_luhn(std::u32string_view value);
// A card number as written: Luhn holds, and its digits are in one block or
// in the groups a card is printed in (4-4-4-4 with a last group of up to six,
// 4-6-5, 4-6-4). A row of line or page numbers ("12 13 14 ... 19") or the
// numbers of neighbouring table cells ("136 136 136 1 5 25") pass Luhn once
// in ten and are not cards.
bool is_valid_card(std::u32string_view value);
// Dotted IPv4 address: four non-empty parts of decimal digits, each at most 255.
bool is_valid_ipv4(std::u32string_view value);

namespace detail {
// Value of a tax-code character at an even position (second, fourth, ...).
int cf_even(char32_t ch) noexcept;
}  // namespace detail

}  // namespace velatro
