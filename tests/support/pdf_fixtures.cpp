#include "support/pdf_fixtures.hpp"

#include <charconv>
#include <fstream>
#include <stdexcept>

namespace velatro::fixtures {

namespace {

using mupdf::guarded;

// Locale-independent number for a content stream.
std::string num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  (void)ec;
  return std::string(buf, end);
}

std::string color_op(const Rgb& c, const char* op) {
  return num(c.r) + " " + num(c.g) + " " + num(c.b) + " " + op + "\n";
}

// UTF-8 to a hex string of Windows-1252 codes (what a simple font with
// WinAnsiEncoding shows).
std::string winansi_hex(const std::string& utf8) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "<";
  const char* p = utf8.c_str();
  while (*p) {
    int rune = 0;
    p += fz_chartorune(&rune, p);
    int code = fz_windows_1252_from_unicode(rune);
    if (code < 0) code = '?';
    out += digits[(code >> 4) & 15];
    out += digits[code & 15];
  }
  return out + ">";
}

struct PageBuild {
  std::string content;
  std::vector<std::string> fonts;  // base-14 names, index = /F<n>
  int images = 0;
};

int font_index(PageBuild& b, const std::string& name) {
  for (std::size_t i = 0; i < b.fonts.size(); ++i)
    if (b.fonts[i] == name) return int(i);
  b.fonts.push_back(name);
  return int(b.fonts.size() - 1);
}

void append_paths(std::string& content, const std::vector<PathSpec>& paths, double h) {
  for (const PathSpec& p : paths) {
    if (p.kind == PathSpec::FillRect) {
      content += "q " + color_op(p.color, "rg") + num(p.where.x0) + " " + num(h - p.where.y1) + " " +
                 num(p.where.width()) + " " + num(p.where.height()) + " re f Q\n";
    } else {
      content += "q " + color_op(p.color, "RG") + num(p.line_width) + " w " + num(p.where.x0) + " " +
                 num(h - p.where.y0) + " m " + num(p.where.x1) + " " + num(h - p.where.y1) + " l S Q\n";
    }
  }
}

void append_lines(PageBuild& b, std::string& content, const std::vector<TextLine>& lines, double h) {
  for (const TextLine& l : lines) {
    content += "BT " + num(l.x) + " " + num(h - l.baseline) + " Td\n";
    for (const TextRun& r : l.runs)
      content += "/F" + std::to_string(font_index(b, r.font)) + " " + num(r.size) + " Tf " + winansi_hex(r.text) + " Tj\n";
    content += "ET\n";
  }
}

void add_page(fz_context* ctx, pdf_document* doc, const PageSpec& spec) {
  PageBuild b;
  const double h = spec.height;
  for (std::size_t i = 0; i < spec.images.size(); ++i) {
    const ImageSpec& im = spec.images[i];
    b.content += "q " + num(im.where.width()) + " 0 0 " + num(im.where.height()) + " " + num(im.where.x0) + " " +
                 num(h - im.where.y1) + " cm /Im" + std::to_string(i) + " Do Q\n";
  }
  append_paths(b.content, spec.paths, h);
  append_lines(b, b.content, spec.lines, h);
  std::vector<std::string> form_contents;
  for (std::size_t i = 0; i < spec.forms.size(); ++i) {
    std::string content;
    append_paths(content, spec.forms[i].paths, h);
    append_lines(b, content, spec.forms[i].lines, h);
    form_contents.push_back(std::move(content));
    b.content += "q /Fm" + std::to_string(i) + " Do Q\n";
  }
  b.content += spec.raw_content;

  using Font = mupdf::Handle<fz_font, fz_drop_font>;
  using Pixmap = mupdf::Handle<fz_pixmap, fz_drop_pixmap>;
  using Image = mupdf::Handle<fz_image, fz_drop_image>;

  mupdf::Obj res(guarded(ctx, [&] { return pdf_new_dict(ctx, doc, 2); }), {ctx});
  pdf_obj* font_dict = guarded(ctx, [&] { return pdf_dict_put_dict(ctx, res.get(), PDF_NAME(Font), 4); });
  for (std::size_t i = 0; i < b.fonts.size(); ++i) {
    const char* name = b.fonts[i].c_str();
    Font font(guarded(ctx, [&] { return fz_new_base14_font(ctx, name); }), {ctx});
    mupdf::Obj ref(guarded(ctx, [&] { return pdf_add_simple_font(ctx, doc, font.get(), PDF_SIMPLE_ENCODING_LATIN); }),
                   {ctx});
    const std::string key = "F" + std::to_string(i);
    guarded(ctx, [&] { pdf_dict_puts(ctx, font_dict, key.c_str(), ref.get()); });
  }
  pdf_obj* xobjects = guarded(ctx, [&] { return pdf_dict_put_dict(ctx, res.get(), PDF_NAME(XObject), 4); });
  for (std::size_t i = 0; i < spec.images.size(); ++i) {
    const ImageSpec& im = spec.images[i];
    Pixmap pix(guarded(ctx, [&] { return fz_new_pixmap(ctx, fz_device_rgb(ctx), im.width, im.height, nullptr, 0); }),
               {ctx});
    unsigned char* samples = fz_pixmap_samples(ctx, pix.get());
    const int stride = fz_pixmap_stride(ctx, pix.get());
    for (int y = 0; y < im.height; ++y)
      for (int x = 0; x < im.width; ++x) {
        const Rgb& c = (im.right && x >= im.width / 2) ? *im.right : im.color;
        unsigned char* px = samples + y * stride + x * 3;
        px[0] = (unsigned char)(c.r * 255 + 0.5);
        px[1] = (unsigned char)(c.g * 255 + 0.5);
        px[2] = (unsigned char)(c.b * 255 + 0.5);
      }
    Image image(guarded(ctx, [&] { return fz_new_image_from_pixmap(ctx, pix.get(), nullptr); }), {ctx});
    mupdf::Obj ref(guarded(ctx, [&] { return pdf_add_image(ctx, doc, image.get()); }), {ctx});
    const std::string key = "Im" + std::to_string(i);
    guarded(ctx, [&] { pdf_dict_puts(ctx, xobjects, key.c_str(), ref.get()); });
  }
  // Forms share the page's fonts through their own copy of the font dictionary.
  for (std::size_t i = 0; i < form_contents.size(); ++i) {
    const std::string& fc = form_contents[i];
    mupdf::Buffer buf(guarded(ctx, [&] {
      return fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(fc.data()), fc.size());
    }), {ctx});
    const fz_rect bbox = fz_make_rect(0, 0, float(spec.width), float(spec.height));
    mupdf::Obj form(guarded(ctx, [&] {
      pdf_obj* form_res = pdf_new_dict(ctx, doc, 1);
      pdf_obj* ref = nullptr;
      fz_try(ctx) {
        pdf_dict_put(ctx, form_res, PDF_NAME(Font), font_dict);
        ref = pdf_new_xobject(ctx, doc, bbox, fz_identity, form_res, buf.get());
      }
      fz_always(ctx) { pdf_drop_obj(ctx, form_res); }
      fz_catch(ctx) { fz_rethrow(ctx); }
      return ref;
    }), {ctx});
    const std::string key = "Fm" + std::to_string(i);
    guarded(ctx, [&] { pdf_dict_puts(ctx, xobjects, key.c_str(), form.get()); });
  }
  const std::string& content = b.content;
  mupdf::Buffer contents(guarded(ctx, [&] {
    return fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  }), {ctx});
  const fz_rect mediabox = fz_make_rect(0, 0, float(spec.width), float(spec.height));
  mupdf::Obj page(guarded(ctx, [&] { return pdf_add_page(ctx, doc, mediabox, spec.rotate, res.get(), contents.get()); }), {ctx});
  guarded(ctx, [&] { pdf_insert_page(ctx, doc, -1, page.get()); });
}

void add_metadata(fz_context* ctx, pdf_document* doc, const DocSpec& spec) {
  for (const auto& [key, value] : spec.info) {
    const std::string& k = key;
    const std::string& v = value;
    guarded(ctx, [&] {
      pdf_obj* trailer = pdf_trailer(ctx, doc);
      pdf_obj* info = pdf_dict_get(ctx, trailer, PDF_NAME(Info));
      if (!info) {
        info = pdf_add_new_dict(ctx, doc, 8);
        pdf_dict_put_drop(ctx, trailer, PDF_NAME(Info), info);
      }
      pdf_dict_puts_drop(ctx, info, k.c_str(), pdf_new_text_string(ctx, v.c_str()));
    });
  }
  if (spec.xmp) {
    const std::string& xmp = *spec.xmp;
    guarded(ctx, [&] {
      fz_buffer* buf = nullptr;
      pdf_obj* dict = nullptr;
      fz_var(buf);
      fz_var(dict);
      fz_try(ctx) {
        buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(xmp.data()), xmp.size());
        dict = pdf_new_dict(ctx, doc, 2);
        pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(Metadata));
        pdf_dict_put(ctx, dict, PDF_NAME(Subtype), PDF_NAME(XML));
        pdf_obj* ref = pdf_add_stream(ctx, doc, buf, dict, 0);
        pdf_dict_put_drop(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)), PDF_NAME(Metadata), ref);
      }
      fz_always(ctx) {
        pdf_drop_obj(ctx, dict);
        fz_drop_buffer(ctx, buf);
      }
      fz_catch(ctx) { fz_rethrow(ctx); }
    });
  }
}

}  // namespace

TextLine line(double x, double baseline, std::string text, double size, std::string font) {
  return TextLine{x, baseline, {TextRun{std::move(text), std::move(font), size}}};
}

PageSpec text_page(std::vector<TextLine> lines) {
  PageSpec page;
  page.lines = std::move(lines);
  return page;
}

DocSpec doc(std::vector<PageSpec> pages) {
  DocSpec spec;
  spec.pages = std::move(pages);
  return spec;
}

std::vector<unsigned char> make_pdf(const DocSpec& spec) {
  mupdf::Context c;
  fz_context* ctx = c.get();
  pdf_document* pdf = guarded(ctx, [&] { return pdf_create_document(ctx); });
  mupdf::Document doc(&pdf->super, {ctx});
  for (const PageSpec& page : spec.pages) add_page(ctx, pdf, page);
  add_metadata(ctx, pdf, spec);
  // Uncompressed, no garbage collection: the bytes stay readable in a test's
  // failure output and nothing the fixture asked for is dropped.
  return mupdf::write_document(doc, {.garbage = 0, .compress = false, .clean = false});
}

void write_pdf(const std::filesystem::path& path, const DocSpec& spec) {
  const std::vector<unsigned char> bytes = make_pdf(spec);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

mupdf::Document open_fixture(const mupdf::Context& ctx, const DocSpec& spec) {
  return mupdf::open_pdf(ctx, make_pdf(spec));
}

}  // namespace velatro::fixtures

namespace velatro::fixtures {

namespace {

// A device that notes the paths and images a page draws. Callbacks must not
// let C++ exceptions into MuPDF: a failure is noted and raised afterwards.
struct Recorder {
  fz_device super;
  std::vector<DrawnPath>* paths;
  std::vector<DrawnImage>* images;
  int failed;
};

Recorder& recorder_of(fz_device* dev) { return *reinterpret_cast<Recorder*>(dev); }

void note_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
  Recorder& r = recorder_of(dev);
  const fz_rect box = fz_bound_path(ctx, path, stroke, ctm);
  try {
    r.paths->push_back({mupdf::rect_from_fz(box), stroke != nullptr});
  } catch (...) {
    r.failed = 1;
  }
}

void on_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*,
                  const float*, float, fz_color_params) {
  note_path(ctx, dev, path, nullptr, ctm);
}

void on_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                    fz_colorspace*, const float*, float, fz_color_params) {
  note_path(ctx, dev, path, stroke, ctm);
}

void on_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float, fz_color_params) {
  Recorder& r = recorder_of(dev);
  fz_pixmap* pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
  fz_pixmap* rgb = nullptr;
  fz_try(ctx) {
    rgb = fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 0);
    mupdf::Pixmap owned(fz_keep_pixmap(ctx, rgb), {ctx});
    try {
      r.images->push_back({mupdf::rect_from_fz(fz_transform_rect(fz_unit_rect, ctm)), mupdf::rgb_image_from_pixmap(owned)});
    } catch (...) {
      r.failed = 1;
    }
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, rgb);
    fz_drop_pixmap(ctx, pix);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

void record(const mupdf::Page& page, std::vector<DrawnPath>* paths, std::vector<DrawnImage>* images) {
  fz_context* ctx = mupdf::context_of(page);
  const int failed = guarded(ctx, [&] {
    Recorder* dev = nullptr;
    int f = 0;
    fz_var(dev);
    fz_var(f);
    fz_try(ctx) {
      dev = static_cast<Recorder*>(static_cast<void*>(fz_new_device_of_size(ctx, sizeof(Recorder))));
      dev->paths = paths;
      dev->images = images;
      if (paths) {
        dev->super.fill_path = on_fill_path;
        dev->super.stroke_path = on_stroke_path;
      }
      if (images) dev->super.fill_image = on_fill_image;
      fz_run_page_contents(ctx, page.get(), &dev->super, fz_identity, nullptr);
      fz_close_device(ctx, &dev->super);
      f = dev->failed;
    }
    fz_always(ctx) { fz_drop_device(ctx, dev ? &dev->super : nullptr); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return f;
  });
  if (failed) throw std::runtime_error("recording the page failed");
}

}  // namespace

std::vector<DrawnPath> drawn_paths(const mupdf::Page& page) {
  std::vector<DrawnPath> out;
  record(page, &out, nullptr);
  return out;
}

std::vector<DrawnImage> drawn_images(const mupdf::Page& page) {
  std::vector<DrawnImage> out;
  record(page, nullptr, &out);
  return out;
}

namespace {

constexpr double COURIER_ADVANCE = 0.6;  // em

std::string pdf_string(char c) {
  if (c == '(' || c == ')' || c == '\\') return std::string("(\\") + c + ")";
  return std::string("(") + c + ")";
}

std::string text_start(const OddText& t) {
  return "BT /F" + std::to_string(t.font) + " " + num(t.size) + " Tf ";
}

}  // namespace

std::string drawn_backwards(const OddText& t) {
  std::string out = text_start(t) + "\n";
  for (std::size_t i = t.text.size(); i-- > 0;)
    out += "1 0 0 1 " + num(t.x + double(i) * COURIER_ADVANCE * t.size) + " " + num(t.page_height - t.baseline) +
           " Tm " + pdf_string(t.text[i]) + " Tj\n";
  return out + "ET\n";
}

std::string drawn_every_other(const OddText& t) {
  std::string out = text_start(t) + "\n";
  for (std::size_t start : {0, 1})
    for (std::size_t i = start; i < t.text.size(); i += 2)
      out += "1 0 0 1 " + num(t.x + double(i) * COURIER_ADVANCE * t.size) + " " + num(t.page_height - t.baseline) +
             " Tm " + pdf_string(t.text[i]) + " Tj\n";
  return out + "ET\n";
}

std::string drawn_stepping_back(const OddText& t) {
  std::string out = text_start(t) + num(t.x) + " " + num(t.page_height - t.baseline) + " Td [";
  int pen = 0;  // thousandths of an em from the start
  for (std::size_t i = t.text.size(); i-- > 0;) {
    const int target = int(i) * 600;
    out += std::to_string(pen - target) + " " + pdf_string(t.text[i]) + " ";
    pen = target + 600;
  }
  return out + "] TJ ET\n";
}

std::string letter_spaced(const OddText& t, double spacing) {
  std::string body;
  for (char c : t.text) body += pdf_string(c).substr(1, pdf_string(c).size() - 2);
  return text_start(t) + num(spacing) + " Tc " + num(t.x) + " " + num(t.page_height - t.baseline) + " Td (" + body +
         ") Tj 0 Tc ET\n";
}

std::string kerned(const OddText& t, int gap, int word_gap) {
  std::string out = text_start(t) + num(t.x) + " " + num(t.page_height - t.baseline) + " Td [";
  bool first = true;
  for (char c : t.text) {
    if (c == ' ') {
      out += std::to_string(-word_gap) + " ";
      first = true;
      continue;
    }
    if (!first) out += std::to_string(-gap) + " ";
    out += pdf_string(c) + " ";
    first = false;
  }
  return out + "] TJ ET\n";
}

std::u32string text_of_page(const std::vector<unsigned char>& pdf, int number) {
  mupdf::Context ctx;
  auto doc = mupdf::open_pdf(ctx, pdf);
  return mupdf::page_plain_text(mupdf::load_page(doc, number));
}

}  // namespace velatro::fixtures
