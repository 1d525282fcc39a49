// PDFs written object by object, for layouts that the fixture builder does
// not make (objects shared between pages, patterns, resources inherited from
// the page tree), and the readings of an output by tools other than our own.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velatro::fixtures {

// A stream object's body: `dict_entries` and the /Length of `data`.
std::string stream_object(const std::string& dict_entries, const std::string& data);

// A PDF of the given objects (number to body), with a correct
// cross-reference table. The catalogue is object 1.
std::vector<unsigned char> raw_pdf(const std::map<int, std::string>& objects);

// The same of objects numbered 1, 2, ... in order, as text, with
// `trailer_extra` in the trailer's dictionary.
std::string raw_pdf_text(const std::vector<std::string>& objects, const std::string& trailer_extra = "");

// Runs a shell command (a test's own, with paths it made) and returns its
// standard output.
std::string run(const std::string& command);

// The text poppler's pdftotext reads from a PDF, every page.
std::string pdftotext(const std::vector<unsigned char>& pdf);

// The whole file as qpdf writes it with every stream uncompressed and no
// object streams.
std::string qdf(const std::vector<unsigned char>& pdf);

// Whether `uncompressed` (a qdf() reading) holds `value` (ASCII), as literal
// bytes, as a hex string, or in UTF-16 (big endian, as PDF text strings, or
// little endian).
bool file_holds(const std::string& uncompressed, const std::string& value);

}  // namespace velatro::fixtures
