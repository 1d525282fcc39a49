// Values as offices write them beyond the plain patterns: tax codes and VAT
// numbers in groups, number plates of every series (motorcycles, mopeds,
// the provincial plates before 1994) and the numbers of identity documents
// after the words that announce them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/detector.hpp"

namespace velatro {

// Tax codes written in blocks split by one blank, dot or hyphen ("RSS MRA
// 80A01 H501U", "RSS-MRA-80A01-H501U"): capitals and digits only, in the
// layout of a tax code (see is_tax_code_layout) and with the right check
// letter. A code written in one block is left to the pattern detector.
class GroupedTaxCodeDetector final : public Detector {
 public:
  static constexpr std::string_view ENTITY = "CODICE_FISCALE";
  static constexpr double SCORE = 1.0;
  std::vector<Finding> detect(std::u32string_view text) const override;
};

// VAT numbers whose eleven digits are written in groups ("IT 01234 567 890",
// "01234.567.890"), found only after "IT" or after a word that announces a
// VAT number ("P.IVA", "partita IVA", "VAT"): digits in groups alone are as
// often the numbers of neighbouring table cells. The finding holds the "IT"
// in front when there is one.
class GroupedVatDetector final : public Detector {
 public:
  static constexpr std::string_view ENTITY = "PARTITA_IVA";
  static constexpr double SCORE = 1.0;
  std::vector<Finding> detect(std::u32string_view text) const override;
};

// Number plates other than the car plates of today: motorcycle plates (two
// letters, five digits), moped plates ("X2B 3CD"), the provincial plates
// before 1994 ("MI 1A2345", "ROMA A12345") and, after a word such as
// "targa" or "targato", the provincial plates of digits only ("ROMA 12345")
// and the five-character moped tags.
class PlateDetector final : public Detector {
 public:
  static constexpr std::string_view ENTITY = "TARGA";
  static constexpr double SCORE = 0.7;
  std::vector<Finding> detect(std::u32string_view text) const override;
};

// Numbers of identity cards (paper and electronic), passports and driving
// licences, found only after the words that announce them ("carta
// d'identità n.", "C.I. n.", "passaporto n.", "patente di guida n."), so
// that ordinary codes stay.
class IdentityDocumentDetector final : public Detector {
 public:
  static constexpr std::string_view ENTITY = "DOCUMENTO_IDENTITA";
  static constexpr double SCORE = 0.9;
  std::vector<Finding> detect(std::u32string_view text) const override;
};

// IPv6 addresses ("2001:db8:85a3::8a2e:370:7334"), of type IP like the
// dotted IPv4 addresses: hexadecimal groups and colons that make a valid
// address, with at least three groups, or two and a "::".
class Ipv6Detector final : public Detector {
 public:
  static constexpr std::string_view ENTITY = "IP";
  static constexpr double SCORE = 0.8;
  std::vector<Finding> detect(std::u32string_view text) const override;
};

// Whether `value` is an IPv6 address in its text form.
bool is_valid_ipv6(std::u32string_view value);

// The letters of the car and motorcycle plates issued since 1994: all but
// I, O, Q and U.
bool is_plate_letter(char32_t c) noexcept;

// A car plate of today ("AB 123 CD", "AB123CD"): its four letters are plate
// letters. "NO 105 NO" is not one.
bool is_valid_car_plate(std::u32string_view value);

namespace detail {

// Whether `code` is a province code that the plates before 1994 carry
// ("MI", "TO", "ROMA").
bool is_province_code(std::u32string_view code);

}  // namespace detail

}  // namespace velatro
