// Postal addresses and dates of birth in Italian page text: two detectors
// that a run adds on request (Config::use_addresses), after the default ones.
#pragma once

#include <string_view>
#include <vector>

#include "velatro/detector.hpp"
#include "velatro/models.hpp"
#include "velatro/patterns.hpp"

namespace velatro {

struct Config;

// Italian postal addresses: a street type (Via, V.le, Corso, Piazza, Strada,
// Località, ...; in any case), a street name that starts with a capital or
// with particles before one ("dei Mille", "dell'Unità d'Italia", "XX
// Settembre", "4 Novembre"), then a house number ("n. 12", "21/A", "civico
// 7", "snc") with an optional "int. 5" or "scala B" and an optional postcode,
// municipality and province ("10024 Moncalieri (TO)"). A line break may fall
// anywhere between the words. Without a house number a street counts only
// right after "in", "presso", "residente", "domiciliato" or "con sede", and
// not in the phrases "in via esclusiva", "in via preliminare" and the like.
// Holds only its compiled pattern; safe to use from several threads.
class AddressDetector final : public Detector {
 public:
  static constexpr std::string_view ENTITY = "INDIRIZZO";
  static constexpr double SCORE = 0.85;

  AddressDetector();
  std::vector<Finding> detect(std::u32string_view text) const override;

 private:
  PatternPtr pattern_;
};

// Dates of birth: the date after "nato", "nata", "nati", "nate", "nato/a"
// (optionally "a PLACE (PR)", then "il", "in data" or nothing), after "data di
// nascita" and "d.n.", and the further dates of "nati a X il ... e a Y il ...".
// Dates in digits (14/06/1968, 14.06.1968, 14-06-1968) or with the month in
// words, the day and the year in digits or in words ("1° marzo 1970",
// "quattordici giugno millenovecentosessantotto"). Only the date is reported;
// every other date stays. Safe to use from several threads.
class BirthDateDetector final : public Detector {
 public:
  static constexpr std::string_view ENTITY = "DATA_NASCITA";
  static constexpr double SCORE = 0.9;

  BirthDateDetector();
  std::vector<Finding> detect(std::u32string_view text) const override;

 private:
  PatternPtr lead_;  // a birth cue and its date
  PatternPtr more_;  // "e a PLACE il DATE" right after a date found
};

// Appends the two detectors when `config.use_addresses` is set; otherwise
// leaves the list as it is.
void append_address_detectors(DetectorList& list, const Config& config);

}  // namespace velatro
