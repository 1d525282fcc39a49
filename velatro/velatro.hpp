// Velatro's public surface, all that the front ends use: the options of a run
// and the names to fill them (config.hpp), the error kinds (errors.hpp), the
// report (models.hpp), the library calls (pipeline.hpp), the text helpers
// that turn a report's texts into UTF-8 (text.hpp), and the few calls below.
#pragma once

#include <filesystem>
#include <span>
#include <vector>
#include <string>

#include "velatro/config.hpp"
#include "velatro/errors.hpp"
#include "velatro/models.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/text.hpp"

namespace velatro {

// Whether name detection can run with `model`: the engine is built in and the
// model loads (it then stays cached). Never throws for a missing engine or
// model.
bool ner_available(const std::string& model = DEFAULT_MODEL);

// Whether OCR can run in `lang`: the engine runs and knows the language.
// Never throws.
bool ocr_available(const std::string& lang = DEFAULT_LANG);

// One page of a PDF held in memory as a PNG image.
struct PageImage {
  int pages = 0;  // pages of the document
  Bytes png;      // empty when the document has no page `number`
};
// Renders page `number` (from 1) at `zoom` (1 = 72 dpi). Throws PdfError when
// the document cannot be opened or the page cannot be rendered.
PageImage page_image(std::span<const unsigned char> pdf, int number, double zoom);

// The box of every page of a document (page space, points), in page order.
// Throws PdfError when the document cannot be opened.
std::vector<Rect> page_boxes(const Source& source);

// Whether two paths name one file: the same path once made absolute with
// ".", ".." and symbolic links resolved (the file need not exist), or two
// existing names of one file (hard links, bind mounts). The check that
// anonymize() makes before writing. Never throws.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Ends at once every external program (OCR) started for a run of this
// process; those runs then fail. For a process about to end. Never throws.
void end_external_programs() noexcept;

}  // namespace velatro
