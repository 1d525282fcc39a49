// The application's name, tagline, description, attribution and version, and
// the banner built from them. Every front end takes these values from here.
#pragma once

#include <string>
#include <string_view>

// The attribution shown after "Powered by ". A build may set its own with
// -DVELATRO_POWERED_BY='"..."'.
#ifndef VELATRO_POWERED_BY
#define VELATRO_POWERED_BY "MuPDF"
#endif

namespace velatro::branding {

inline constexpr std::string_view APP_NAME = "Velatro";
inline constexpr std::string_view APP_TAGLINE = "Anonimizzazione PDF in locale";
inline constexpr std::string_view APP_DESCRIPTION =
    "Rileva e rimuove i dati personali da un PDF. Tutto avviene sul tuo computer: nessun file "
    "lascia la macchina.";
inline constexpr std::string_view POWERED_BY = VELATRO_POWERED_BY;
inline constexpr std::string_view POWERED_BY_LINE = "Powered by " VELATRO_POWERED_BY;
inline constexpr std::string_view VERSION = "0.2.2";
// The program's licence, as --version states it (the file LICENSE says it
// whole): MuPDF, linked in, is under the GNU AGPL.
inline constexpr std::string_view LICENCE_LINE =
    "Licenza: GNU AGPL 3.0 o successiva (il programma include MuPDF). Il modello dei nomi ha la "
    "licenza della sua scheda (MODEL_CARD.md).";

// "{APP_NAME} {version} — {APP_TAGLINE} · {POWERED_BY_LINE}".
std::string banner(std::string_view version = VERSION);

}  // namespace velatro::branding
