// The places of a PDF that hold text outside what its pages draw: outline
// titles, field tooltips and defaults, structure-tree alternate texts,
// marked-content properties, metadata streams, page-piece data and embedded
// files. Scrubbing removes the run's found values from them; reading them
// back lets the output check search them too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/mupdf.hpp"

namespace velatro {

// A found value (white space collapsed) and the text that takes its place in
// the document's strings (UTF-8).
struct Replacement {
  std::u32string value;
  std::string with;
};

// Removes the run's found values from every text string of the document's
// objects and from the marked-content properties of its content streams
// (/ActualText, /Alt, /E), and drops what cannot be scrubbed: XMP metadata
// streams of every object, page-piece data (/PieceInfo), nested information
// dictionaries (/PTEX.InfoDict), embedded files and file attachments.
// Returns the notes for the user (Italian), e.g. how many attachments went.
std::vector<std::string> scrub_document(const mupdf::Document& doc, const std::vector<Replacement>& values);

// Breaks every loop in a chain of /Parent links outside the page tree (a
// form field that is its own ancestor): MuPDF fails on the whole page when it
// reads such a field. The link that closes the loop goes. Returns how many
// loops were broken.
int repair_parent_loops(const mupdf::Document& doc);

// The document's default view hides an optional-content layer.
bool has_hidden_layers(const mupdf::Document& doc);

// Every text string that the document's objects hold (outline titles, field
// tooltips, alternate texts, file names...) and the strings of the
// marked-content properties of its content streams, UTF-8.
std::vector<std::string> document_strings(const mupdf::Document& doc);

// What the output must not carry whatever the run found, one entry per kind
// ("{kind}: {what}"): entries of the information dictionary, XMP metadata,
// page-piece data, nested information dictionaries, embedded files.
std::vector<std::string> private_places_left(const mupdf::Document& doc);

namespace detail {

// `utf8` with every occurrence of a value replaced: values are compared
// without regard to letter case (simple case folding) on the text with its
// white space collapsed. None when no value occurs.
std::optional<std::string> replaced_values(std::string_view utf8, const std::vector<Replacement>& values);

}  // namespace detail
}  // namespace velatro
