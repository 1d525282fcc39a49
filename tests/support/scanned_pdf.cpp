#include "support/scanned_pdf.hpp"

#include <string>

namespace velatro::fixtures {

namespace {

using mupdf::guarded;
using Image = mupdf::Handle<fz_image, fz_drop_image>;

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The pixmap as an image object of 1 bit per pixel, DeviceGray (0 black).
pdf_obj* add_bilevel_image(fz_context* ctx, pdf_document* out, const mupdf::Pixmap& pixmap) {
  const fz_pixmap* pix = pixmap.get();
  const int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix), n = fz_pixmap_components(ctx, pix);
  const int stride = fz_pixmap_stride(ctx, pix);
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  const int row_bytes = (w + 7) / 8;
  std::vector<unsigned char> bits(std::size_t(row_bytes) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* px = samples + std::ptrdiff_t(y) * stride + x * n;
      int grey = 0;
      for (int c = 0; c < n; ++c) grey += px[c];
      if (grey >= 128 * n) bits[std::size_t(y) * row_bytes + x / 8] |= (unsigned char)(0x80 >> (x % 8));
    }
  mupdf::Buffer data(guarded(ctx, [&] { return fz_new_buffer_from_copied_data(ctx, bits.data(), bits.size()); }), {ctx});
  return guarded(ctx, [&] {
    pdf_obj* dict = pdf_new_dict(ctx, out, 6);
    pdf_obj* ref = nullptr;
    fz_try(ctx) {
      pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(XObject));
      pdf_dict_put(ctx, dict, PDF_NAME(Subtype), PDF_NAME(Image));
      pdf_dict_put_int(ctx, dict, PDF_NAME(Width), w);
      pdf_dict_put_int(ctx, dict, PDF_NAME(Height), h);
      pdf_dict_put(ctx, dict, PDF_NAME(ColorSpace), PDF_NAME(DeviceGray));
      pdf_dict_put_int(ctx, dict, PDF_NAME(BitsPerComponent), 1);
      ref = pdf_add_stream(ctx, out, data.get(), dict, 0);
    }
    fz_always(ctx) { pdf_drop_obj(ctx, dict); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return ref;
  });
}

void add_image_page(fz_context* ctx, pdf_document* out, const mupdf::Pixmap& pixmap, const Rect& bounds,
                    ScanColour colour) {
  Image image(colour == ScanColour::rgb
                  ? guarded(ctx, [&] { return fz_new_image_from_pixmap(ctx, pixmap.get(), nullptr); })
                  : nullptr,
              {ctx});
  mupdf::Obj ref(colour == ScanColour::rgb ? guarded(ctx, [&] { return pdf_add_image(ctx, out, image.get()); })
                                            : add_bilevel_image(ctx, out, pixmap),
                 {ctx});
  mupdf::Obj res(guarded(ctx, [&] { return pdf_new_dict(ctx, out, 1); }), {ctx});
  guarded(ctx, [&] {
    pdf_obj* xobjects = pdf_dict_put_dict(ctx, res.get(), PDF_NAME(XObject), 1);
    pdf_dict_puts(ctx, xobjects, "Im0", ref.get());
  });
  const std::string content =
      "q " + num(bounds.width()) + " 0 0 " + num(bounds.height()) + " 0 0 cm /Im0 Do Q\n";
  mupdf::Buffer contents(guarded(ctx, [&] {
    return fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.data()),
                                          content.size());
  }), {ctx});
  const fz_rect mediabox = fz_make_rect(0, 0, float(bounds.width()), float(bounds.height()));
  mupdf::Obj page(guarded(ctx, [&] { return pdf_add_page(ctx, out, mediabox, 0, res.get(), contents.get()); }),
                  {ctx});
  guarded(ctx, [&] { pdf_insert_page(ctx, out, -1, page.get()); });
}

}  // namespace

std::vector<unsigned char> make_scanned_pdf(const DocSpec& spec, int dpi, ScanColour colour) {
  mupdf::Context c;
  fz_context* ctx = c.get();
  const mupdf::Document original = open_fixture(c, spec);
  pdf_document* pdf = guarded(ctx, [&] { return pdf_create_document(ctx); });
  mupdf::Document scanned(&pdf->super, {ctx});
  for (int i = 0; i < mupdf::count_pages(original); ++i) {
    const auto page = mupdf::load_page(original, i);
    add_image_page(ctx, pdf, mupdf::render_page(page, dpi / 72.0), mupdf::page_bounds(page), colour);
  }
  return mupdf::write_document(scanned, {.garbage = 0, .compress = true, .clean = false});
}

std::vector<unsigned char> make_pdf_with_picture(const PageSpec& page, const PageSpec& picture, const Rect& where,
                                                 int dpi) {
  mupdf::Context c;
  fz_context* ctx = c.get();
  const mupdf::Document drawn = open_fixture(c, doc({picture}));
  const mupdf::Pixmap pixels = mupdf::render_page(mupdf::load_page(drawn, 0), dpi / 72.0);
  const mupdf::Document out = open_fixture(c, doc({page}));
  pdf_document* pdf = mupdf::pdf_of(out);
  Image image(guarded(ctx, [&] { return fz_new_image_from_pixmap(ctx, pixels.get(), nullptr); }), {ctx});
  mupdf::Obj ref(guarded(ctx, [&] { return pdf_add_image(ctx, pdf, image.get()); }), {ctx});
  // PDF user space: y up from the page's bottom.
  const std::string content = "q " + num(where.width()) + " 0 0 " + num(where.height()) + " " + num(where.x0) + " " +
                              num(page.height - where.y1) + " cm /Picture Do Q\n";
  mupdf::Buffer contents(guarded(ctx, [&] {
    return fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.data()),
                                          content.size());
  }), {ctx});
  guarded(ctx, [&] {
    pdf_obj* page_obj = pdf_lookup_page_obj(ctx, pdf, 0);
    pdf_obj* res = pdf_dict_get(ctx, page_obj, PDF_NAME(Resources));
    pdf_obj* xobjects = pdf_dict_get(ctx, res, PDF_NAME(XObject));
    if (!xobjects) xobjects = pdf_dict_put_dict(ctx, res, PDF_NAME(XObject), 1);
    pdf_dict_puts(ctx, xobjects, "Picture", ref.get());
    pdf_obj* stream = pdf_add_stream(ctx, pdf, contents.get(), nullptr, 0);
    pdf_obj* old = pdf_dict_get(ctx, page_obj, PDF_NAME(Contents));
    pdf_obj* list = pdf_new_array(ctx, pdf, 2);
    if (pdf_is_array(ctx, old)) {
      for (int i = 0; i < pdf_array_len(ctx, old); ++i) pdf_array_push(ctx, list, pdf_array_get(ctx, old, i));
    } else if (old) {
      pdf_array_push(ctx, list, old);
    }
    pdf_array_push_drop(ctx, list, stream);
    pdf_dict_put_drop(ctx, page_obj, PDF_NAME(Contents), list);
  });
  return mupdf::write_document(out, {.garbage = 0, .compress = true, .clean = false});
}

}  // namespace velatro::fixtures
