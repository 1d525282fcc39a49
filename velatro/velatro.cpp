#include "velatro/velatro.hpp"

#include <system_error>

#include "velatro/mupdf.hpp"
#include "velatro/ner.hpp"
#include "velatro/ocr.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/process.hpp"

namespace velatro {

namespace fs = std::filesystem;

bool ner_available(const std::string& model) { return ner::is_available(model); }

bool ocr_available(const std::string& lang) { return is_available(lang); }

PageImage page_image(std::span<const unsigned char> pdf, int number, double zoom) {
  const detail::OpenDocument opened{pdf};
  PageImage image;
  image.pages = mupdf::count_pages(opened.doc());
  if (number < 1 || number > image.pages) return image;
  const mupdf::Page page = mupdf::load_page(opened.doc(), number - 1);
  image.png = mupdf::png_from_pixmap(mupdf::render_page(page, zoom));
  return image;
}

std::vector<Rect> page_boxes(const Source& source) {
  const detail::OpenDocument opened{source};
  std::vector<Rect> boxes;
  const int pages = mupdf::count_pages(opened.doc());
  boxes.reserve(std::size_t(pages));
  for (int i = 0; i < pages; ++i) boxes.push_back(mupdf::page_bounds(mupdf::load_page(opened.doc(), i)));
  return boxes;
}

bool same_file(const fs::path& a, const fs::path& b) {
  auto resolved = [](const fs::path& p) {
    try {
      return detail::resolved_path(p);
    } catch (const std::exception&) {
      std::error_code ec;
      return fs::absolute(p, ec).lexically_normal();
    }
  };
  try {
    return detail::same_file(resolved(a), resolved(b));
  } catch (const std::exception&) {
    return false;
  }
}

void end_external_programs() noexcept { end_running_programs(); }

}  // namespace velatro
