// The places of a PDF that hold text outside what its pages draw: outline
// titles, field tooltips and defaults, structure-tree alternate texts,
// marked-content properties, metadata streams, page-piece data and embedded
// files. Scrubbing removes the run's found values from them; reading them
// back lets the output check search them too.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/mupdf.hpp"
#include "velatro/page_search.hpp"

namespace velatro {

// A found value (white space collapsed) and the text that takes its place in
// the document's strings (UTF-8), with the rule of where the value occurs
// (matching_for its type): a code or a number also wherever its characters
// stand with other blanks or in other case.
struct Replacement {
  std::u32string value;
  std::string with;
  Matching matching = Matching::words;
};

// Removes the run's found values from every text string of the document's
// objects (strings that are objects of their own included), from rich text
// (/RC, /RV), destination names, and the marked-content properties of its
// content streams (/ActualText, /Alt, /E); drops the appearance streams that
// draw a value (those no viewer shows by default: rollover and down looks,
// states not selected, hidden annotations, fields that no page lists), and
// what cannot be scrubbed: XMP metadata streams of every object, page-piece
// data (/PieceInfo), nested information dictionaries (/PTEX.InfoDict), page
// thumbnails, embedded files and file attachments (with their popups),
// JavaScript, the authors and dates of comments and the dates of pages, and
// the metadata inside JPEG and JPEG 2000 data. User names in file paths
// become "utente". Returns the notes for the user (Italian), e.g. how many
// attachments went.
std::vector<std::string> scrub_document(const mupdf::Document& doc, const std::vector<Replacement>& values);

// Breaks every loop in a chain of /Parent links outside the page tree (a
// form field that is its own ancestor): MuPDF fails on the whole page when it
// reads such a field. The link that closes the loop goes. Returns how many
// loops were broken.
int repair_parent_loops(const mupdf::Document& doc);

// The document's default view hides an optional-content layer.
bool has_hidden_layers(const mupdf::Document& doc);

// Every text string that the document's objects hold (outline titles, field
// tooltips, alternate texts, file names...), rich text as shown, destination
// names, the text every appearance stream draws (shown or not), and the
// strings of the marked-content properties of its content streams, UTF-8.
std::vector<std::string> document_strings(const mupdf::Document& doc);

// What every string of the document's objects holds when it is read as
// binary data rather than as text (a signature's certificate, a UTF-16
// string without its byte order mark, hexadecimal digits): see
// detail::binary_texts. Binary strings are searched as these texts.
std::vector<std::string> binary_string_texts(const mupdf::Document& doc);

// How many signed signature fields the document has; -1 when it has none
// but still holds signature data (validation data, the permissions of a
// signature).
int signatures_in(const mupdf::Document& doc);

// The note for the user about signatures removed from a PDF; `signatures`
// as signatures_in counts them.
std::string signatures_removed_note(int signatures);

// What the output must not carry whatever the run found, one entry per kind
// ("{kind}: {what}"): entries of the information dictionary, XMP metadata,
// page-piece data, nested information dictionaries, page thumbnails, dates
// of changes, embedded files, JavaScript, authors and dates of comments,
// digital signatures and their validation data,
// user names in file paths, metadata inside image data.
std::vector<std::string> private_places_left(const mupdf::Document& doc);

namespace detail {

// The texts that binary data may hold: the names in the certificates of
// CMS or PKCS#7 signed data or of an X.509 certificate (OpenSSL), and the
// bytes read as Latin-1, as UTF-8 and as UTF-16 of either byte order at
// either alignment, each code point that is not printable standing as a
// line break; for a string of hexadecimal digits, also the texts of the
// bytes they stand for.
std::vector<std::string> binary_texts(std::span<const unsigned char> bytes);

// `utf8` with every occurrence of a value replaced: values are compared
// without regard to letter case (simple case folding) on the text with its
// white space collapsed, and a value whose rule is Matching::compact also
// wherever that rule finds it. None when no value occurs.
std::optional<std::string> replaced_values(std::string_view utf8, const std::vector<Replacement>& values);

// What stands for a user name removed from a file path.
inline constexpr std::string_view USER_PLACEHOLDER = "utente";

// `utf8` with the user name of every path into a user's home folder
// ("C:\Users\mario\atto.docx", "/home/mario/atto.odt") replaced by
// USER_PLACEHOLDER; none when it holds no such path.
std::optional<std::string> without_user_names(std::string_view utf8);

}  // namespace detail
}  // namespace velatro
