#include "velatro/line_art.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace velatro {

namespace {

using Processor = mupdf::Handle<pdf_processor, pdf_drop_processor>;

// Slack when testing that a path lies inside an area, in points: the path's
// bounds and the areas come through different float round trips.
constexpr float CONTAINS_SLACK_PT = 0.01f;

struct GState {
  fz_matrix ctm = fz_identity;
  float linewidth = 1.0f;
  int linejoin = 0;
  int linecap = 0;
  float miterlimit = 10.0f;
};

struct PathOp {
  enum Kind { Move, Line, Curve, CurveV, CurveY, Close, Rectangle } kind;
  float a[6];
};

enum class Paint { Stroke, CloseStroke, Fill, FillEvenOdd, FillStroke, FillStrokeEvenOdd, CloseFillStroke,
                   CloseFillStrokeEvenOdd, None };

// Where the stream being filtered lives: resources, the forms above it, and
// a private copy of its resources once a form in them is replaced.
struct StreamFilter {
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  const std::vector<fz_rect>* areas = nullptr;  // page space
  fz_matrix page_ctm = fz_identity;             // the page's PDF user space to page space
  pdf_obj* resources = nullptr;                 // borrowed
  int depth = 0;
  std::vector<int>* ancestry = nullptr;         // object numbers of the forms being filtered
  pdf_processor* next = nullptr;                // where kept operators go

  std::vector<GState> gstates{GState{}};
  std::vector<PathOp> path;
  int clip = 0;                       // 0, 1 for W, 2 for W*
  int removed = 0;
  mupdf::Obj private_resources;       // copy of `resources` with replaced forms
  int renamed = 0;
  char error[256] = {0};
};

struct LineArtProcessor {
  pdf_processor super;
  StreamFilter* filter;
};

StreamFilter& filter_of(pdf_processor* proc) { return *reinterpret_cast<LineArtProcessor*>(proc)->filter; }

// Runs C++ code inside a MuPDF callback: no C++ exception may cross MuPDF's C
// frames, so one is caught here and raised again as a MuPDF error once every
// C++ object of the block is gone.
template <class F>
void run_cpp(fz_context* ctx, StreamFilter& f, F&& body) {
  bool failed = false;
  try {
    body();
  } catch (const std::exception& e) {
    std::snprintf(f.error, sizeof f.error, "%s", e.what());
    failed = true;
  } catch (...) {
    std::snprintf(f.error, sizeof f.error, "errore interno");
    failed = true;
  }
  if (failed) fz_throw(ctx, FZ_ERROR_GENERIC, "%s", f.error);
}

// ---- operators passed through unchanged --------------------------------------

template <class T>
struct Forward;

template <class... A>
struct Forward<void (*)(fz_context*, pdf_processor*, A...)> {
  template <void (*pdf_processor::*Op)(fz_context*, pdf_processor*, A...)>
  static void call(fz_context* ctx, pdf_processor* proc, A... args) {
    pdf_processor* next = filter_of(proc).next;
    if (next->*Op) (next->*Op)(ctx, next, args...);
  }
};

#define VELATRO_FORWARD(op) \
  p->op = next->op ? &Forward<decltype(pdf_processor::op)>::template call<&pdf_processor::op> : nullptr

// ---- graphics state ------------------------------------------------------------

void op_q(fz_context* ctx, pdf_processor* proc) {
  StreamFilter& f = filter_of(proc);
  run_cpp(ctx, f, [&] { f.gstates.push_back(f.gstates.back()); });
  if (f.next->op_q) f.next->op_q(ctx, f.next);
}

void op_Q(fz_context* ctx, pdf_processor* proc) {
  StreamFilter& f = filter_of(proc);
  if (f.gstates.size() > 1) f.gstates.pop_back();
  if (f.next->op_Q) f.next->op_Q(ctx, f.next);
}

void op_cm(fz_context* ctx, pdf_processor* proc, float a, float b, float c, float d, float e, float g) {
  StreamFilter& f = filter_of(proc);
  f.gstates.back().ctm = fz_concat(fz_make_matrix(a, b, c, d, e, g), f.gstates.back().ctm);
  if (f.next->op_cm) f.next->op_cm(ctx, f.next, a, b, c, d, e, g);
}

void op_w(fz_context* ctx, pdf_processor* proc, float w) {
  StreamFilter& f = filter_of(proc);
  f.gstates.back().linewidth = w;
  if (f.next->op_w) f.next->op_w(ctx, f.next, w);
}

void op_j(fz_context* ctx, pdf_processor* proc, int j) {
  StreamFilter& f = filter_of(proc);
  f.gstates.back().linejoin = j;
  if (f.next->op_j) f.next->op_j(ctx, f.next, j);
}

void op_J(fz_context* ctx, pdf_processor* proc, int cap) {
  StreamFilter& f = filter_of(proc);
  f.gstates.back().linecap = cap;
  if (f.next->op_J) f.next->op_J(ctx, f.next, cap);
}

void op_M(fz_context* ctx, pdf_processor* proc, float m) {
  StreamFilter& f = filter_of(proc);
  f.gstates.back().miterlimit = m;
  if (f.next->op_M) f.next->op_M(ctx, f.next, m);
}

// ---- path construction: held back until the painting operator ------------------

void record(fz_context* ctx, pdf_processor* proc, PathOp op) {
  StreamFilter& f = filter_of(proc);
  run_cpp(ctx, f, [&] { f.path.push_back(op); });
}

void op_m(fz_context* ctx, pdf_processor* proc, float x, float y) { record(ctx, proc, {PathOp::Move, {x, y}}); }
void op_l(fz_context* ctx, pdf_processor* proc, float x, float y) { record(ctx, proc, {PathOp::Line, {x, y}}); }
void op_c(fz_context* ctx, pdf_processor* proc, float a, float b, float c, float d, float e, float g) {
  record(ctx, proc, {PathOp::Curve, {a, b, c, d, e, g}});
}
void op_v(fz_context* ctx, pdf_processor* proc, float a, float b, float c, float d) {
  record(ctx, proc, {PathOp::CurveV, {a, b, c, d}});
}
void op_y(fz_context* ctx, pdf_processor* proc, float a, float b, float c, float d) {
  record(ctx, proc, {PathOp::CurveY, {a, b, c, d}});
}
void op_h(fz_context* ctx, pdf_processor* proc) { record(ctx, proc, {PathOp::Close, {}}); }
void op_re(fz_context* ctx, pdf_processor* proc, float x, float y, float w, float h) {
  record(ctx, proc, {PathOp::Rectangle, {x, y, w, h}});
}
void op_W(fz_context*, pdf_processor* proc) { filter_of(proc).clip = 1; }
void op_Wstar(fz_context*, pdf_processor* proc) { filter_of(proc).clip = 2; }

// How far a stroke reaches beyond the path's own points, in user space.
// Tighter than MuPDF's stroke bounds, which always allow for the longest
// miter: a straight line has no join, and a rectangle's corners are right
// angles whose miters reach half the width times the square root of 2.
float stroke_reach(const GState& gs, const std::vector<PathOp>& path) {
  const float half = gs.linewidth / 2;
  constexpr float SQRT2 = 1.41421356f;
  float reach = half * (gs.linecap == 2 ? SQRT2 : 1.0f);  // square caps reach out diagonally
  int segments = 0;
  bool closed = false;
  bool only_rectangles = true;
  for (const PathOp& op : path) {
    if (op.kind == PathOp::Move) continue;
    if (op.kind == PathOp::Close) closed = true;
    if (op.kind != PathOp::Rectangle) only_rectangles = false;
    segments += op.kind == PathOp::Rectangle ? 4 : 1;
  }
  const bool joins = segments >= 2 || closed;
  if (joins) {
    if (only_rectangles)
      reach = std::max(reach, half * SQRT2);
    else if (gs.linejoin == 0)
      reach = std::max(reach, half * std::max(1.0f, gs.miterlimit));
  }
  return reach;
}

// The painted extent of the held path in page space. Plain C inside: it runs
// within MuPDF's error handling.
fz_rect path_bounds(fz_context* ctx, const PathOp* ops, std::size_t n) {
  fz_rect bounds = fz_empty_rect;
  fz_var(bounds);
  fz_path* path = fz_new_path(ctx);
  fz_try(ctx) {
    for (std::size_t i = 0; i < n; ++i) {
      const float* a = ops[i].a;
      switch (ops[i].kind) {
        case PathOp::Move: fz_moveto(ctx, path, a[0], a[1]); break;
        case PathOp::Line: fz_lineto(ctx, path, a[0], a[1]); break;
        case PathOp::Curve: fz_curveto(ctx, path, a[0], a[1], a[2], a[3], a[4], a[5]); break;
        case PathOp::CurveV: fz_curvetov(ctx, path, a[0], a[1], a[2], a[3]); break;
        case PathOp::CurveY: fz_curvetoy(ctx, path, a[0], a[1], a[2], a[3]); break;
        case PathOp::Close: fz_closepath(ctx, path); break;
        case PathOp::Rectangle: fz_rectto(ctx, path, a[0], a[1], a[0] + a[2], a[1] + a[3]); break;
      }
    }
    bounds = fz_bound_path(ctx, path, nullptr, fz_identity);
  }
  fz_always(ctx) { fz_drop_path(ctx, path); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return bounds;
}

fz_rect painted_bounds(fz_context* ctx, const StreamFilter& f, bool stroked) {
  const GState& gs = f.gstates.back();
  const float reach = stroked ? stroke_reach(gs, f.path) : 0.0f;
  fz_rect bounds = path_bounds(ctx, f.path.data(), f.path.size());
  bounds.x0 -= reach;
  bounds.y0 -= reach;
  bounds.x1 += reach;
  bounds.y1 += reach;
  return fz_transform_rect(bounds, fz_concat(gs.ctm, f.page_ctm));
}

bool inside_an_area(const StreamFilter& f, const fz_rect& r) {
  if (fz_is_empty_rect(r) && !(r.x0 <= r.x1 && r.y0 <= r.y1)) return false;
  for (const fz_rect& a : *f.areas)
    if (r.x0 >= a.x0 - CONTAINS_SLACK_PT && r.y0 >= a.y0 - CONTAINS_SLACK_PT && r.x1 <= a.x1 + CONTAINS_SLACK_PT &&
        r.y1 <= a.y1 + CONTAINS_SLACK_PT)
      return true;
  return false;
}

void replay_path(fz_context* ctx, const StreamFilter& f) {
  pdf_processor* next = f.next;
  for (const PathOp& op : f.path) {
    const float* a = op.a;
    switch (op.kind) {
      case PathOp::Move: if (next->op_m) next->op_m(ctx, next, a[0], a[1]); break;
      case PathOp::Line: if (next->op_l) next->op_l(ctx, next, a[0], a[1]); break;
      case PathOp::Curve: if (next->op_c) next->op_c(ctx, next, a[0], a[1], a[2], a[3], a[4], a[5]); break;
      case PathOp::CurveV: if (next->op_v) next->op_v(ctx, next, a[0], a[1], a[2], a[3]); break;
      case PathOp::CurveY: if (next->op_y) next->op_y(ctx, next, a[0], a[1], a[2], a[3]); break;
      case PathOp::Close: if (next->op_h) next->op_h(ctx, next); break;
      case PathOp::Rectangle: if (next->op_re) next->op_re(ctx, next, a[0], a[1], a[2], a[3]); break;
    }
  }
  if (f.clip == 1 && next->op_W) next->op_W(ctx, next);
  if (f.clip == 2 && next->op_Wstar) next->op_Wstar(ctx, next);
}

void paint(fz_context* ctx, pdf_processor* proc, Paint kind) {
  StreamFilter& f = filter_of(proc);
  bool drop = false;
  // A path that also clips keeps its place; "n" paints nothing.
  if (f.clip == 0 && kind != Paint::None && !f.path.empty()) {
    const bool stroked = kind != Paint::Fill && kind != Paint::FillEvenOdd;
    drop = inside_an_area(f, painted_bounds(ctx, f, stroked));
  }
  if (drop) {
    ++f.removed;
  } else {
    replay_path(ctx, f);
    pdf_processor* n = f.next;
    switch (kind) {
      case Paint::Stroke: if (n->op_S) n->op_S(ctx, n); break;
      case Paint::CloseStroke: if (n->op_s) n->op_s(ctx, n); break;
      case Paint::Fill: if (n->op_f) n->op_f(ctx, n); break;
      case Paint::FillEvenOdd: if (n->op_fstar) n->op_fstar(ctx, n); break;
      case Paint::FillStroke: if (n->op_B) n->op_B(ctx, n); break;
      case Paint::FillStrokeEvenOdd: if (n->op_Bstar) n->op_Bstar(ctx, n); break;
      case Paint::CloseFillStroke: if (n->op_b) n->op_b(ctx, n); break;
      case Paint::CloseFillStrokeEvenOdd: if (n->op_bstar) n->op_bstar(ctx, n); break;
      case Paint::None: if (n->op_n) n->op_n(ctx, n); break;
    }
  }
  f.path.clear();
  f.clip = 0;
}

void op_S(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::Stroke); }
void op_s(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::CloseStroke); }
void op_f(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::Fill); }
void op_fstar(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::FillEvenOdd); }
void op_B(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::FillStroke); }
void op_Bstar(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::FillStrokeEvenOdd); }
void op_b(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::CloseFillStroke); }
void op_bstar(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::CloseFillStrokeEvenOdd); }
void op_n(fz_context* ctx, pdf_processor* p) { paint(ctx, p, Paint::None); }

// ---- forms -----------------------------------------------------------------------

struct Filtered {
  mupdf::Buffer content;
  mupdf::Obj resources;  // a private copy when forms inside were replaced, else null
  int removed = 0;
};

Filtered filter_stream(fz_context* ctx, pdf_document* doc, pdf_obj* stream, pdf_obj* resources, fz_matrix ctm,
                       fz_matrix page_ctm, const std::vector<fz_rect>& areas, int depth, std::vector<int>& ancestry);

// Replaces the form that `name` draws by a filtered copy when the filter
// removes something from it; returns the name to draw, or null to keep it.
pdf_obj* replace_form(StreamFilter& f, const char* name, pdf_obj* form, pdf_obj* fallback_resources,
                      std::string& new_name) {
  fz_context* ctx = f.ctx;
  const int num = pdf_to_num(ctx, form);
  if (f.depth >= mupdf::MAX_FORM_NESTING) return nullptr;  // refused before the page is read
  for (int seen : *f.ancestry)
    if (num != 0 && seen == num) return nullptr;
  pdf_obj* form_resources = mupdf::guarded(ctx, [&] { return pdf_xobject_resources(ctx, form); });
  if (!form_resources) form_resources = fallback_resources;
  const fz_matrix form_ctm =
      fz_concat(mupdf::guarded(ctx, [&] { return pdf_xobject_matrix(ctx, form); }), f.gstates.back().ctm);

  f.ancestry->push_back(num);
  Filtered inner =
      filter_stream(ctx, f.doc, form, form_resources, form_ctm, f.page_ctm, *f.areas, f.depth + 1, *f.ancestry);
  f.ancestry->pop_back();
  f.removed += inner.removed;
  if (inner.removed == 0 && !inner.resources) return nullptr;

  // A copy of the form with the filtered content, private to this page.
  pdf_document* doc = f.doc;
  mupdf::Obj dict(mupdf::guarded(ctx, [&] { return pdf_copy_dict(ctx, form); }), {ctx});
  mupdf::guarded(ctx, [&] {
    pdf_dict_del(ctx, dict.get(), PDF_NAME(Filter));
    pdf_dict_del(ctx, dict.get(), PDF_NAME(DecodeParms));
    pdf_dict_del(ctx, dict.get(), PDF_NAME(Length));
    if (inner.resources) pdf_dict_put(ctx, dict.get(), PDF_NAME(Resources), inner.resources.get());
  });
  mupdf::Obj copy(mupdf::guarded(ctx, [&] { return pdf_add_stream(ctx, doc, inner.content.get(), dict.get(), 0); }),
                  {ctx});

  // Draw it under a fresh name from a private copy of this stream's resources.
  if (!f.private_resources) {
    pdf_obj* base = f.resources;
    f.private_resources = mupdf::Obj(mupdf::guarded(ctx, [&] {
      pdf_obj* res = base ? pdf_copy_dict(ctx, base) : pdf_new_dict(ctx, doc, 2);
      pdf_obj* xobjects = pdf_dict_get(ctx, res, PDF_NAME(XObject));
      if (xobjects) {
        pdf_obj* private_xobjects = pdf_copy_dict(ctx, xobjects);
        pdf_dict_put_drop(ctx, res, PDF_NAME(XObject), private_xobjects);
      } else {
        pdf_dict_put_dict(ctx, res, PDF_NAME(XObject), 2);
      }
      return res;
    }), {ctx});
  }
  pdf_obj* xobjects = mupdf::guarded(ctx, [&] { return pdf_dict_get(ctx, f.private_resources.get(), PDF_NAME(XObject)); });
  for (;;) {
    new_name = std::string(name) + "_v" + std::to_string(++f.renamed);
    const char* candidate = new_name.c_str();
    if (!mupdf::guarded(ctx, [&] { return pdf_dict_gets(ctx, xobjects, candidate); })) break;
  }
  const char* key = new_name.c_str();
  mupdf::guarded(ctx, [&] { pdf_dict_puts(ctx, xobjects, key, copy.get()); });
  return copy.get();  // kept alive by the resources dictionary
}

void op_Do_form(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj* form, pdf_obj* page_resources) {
  StreamFilter& f = filter_of(proc);
  pdf_obj* replacement = nullptr;
  char replacement_name[256] = {0};
  run_cpp(ctx, f, [&] {
    std::string new_name;
    replacement = replace_form(f, name, form, page_resources, new_name);
    if (replacement) std::snprintf(replacement_name, sizeof replacement_name, "%s", new_name.c_str());
  });
  if (f.next->op_Do_form) {
    if (replacement)
      f.next->op_Do_form(ctx, f.next, replacement_name, replacement, page_resources);
    else
      f.next->op_Do_form(ctx, f.next, name, form, page_resources);
  }
}

void close_line_art(fz_context* ctx, pdf_processor* proc) { pdf_close_processor(ctx, filter_of(proc).next); }

pdf_processor* new_line_art_processor(fz_context* ctx, StreamFilter* filter) {
  pdf_processor* next = filter->next;
  auto* self = static_cast<LineArtProcessor*>(pdf_new_processor(ctx, sizeof(LineArtProcessor)));
  self->filter = filter;
  pdf_processor* p = &self->super;
  p->close_processor = close_line_art;
  p->drop_processor = nullptr;

  VELATRO_FORWARD(op_d);
  VELATRO_FORWARD(op_ri);
  VELATRO_FORWARD(op_i);
  VELATRO_FORWARD(op_gs_begin);
  VELATRO_FORWARD(op_gs_BM);
  VELATRO_FORWARD(op_gs_ca);
  VELATRO_FORWARD(op_gs_CA);
  VELATRO_FORWARD(op_gs_SMask);
  VELATRO_FORWARD(op_gs_end);
  VELATRO_FORWARD(op_BT);
  VELATRO_FORWARD(op_ET);
  VELATRO_FORWARD(op_Tc);
  VELATRO_FORWARD(op_Tw);
  VELATRO_FORWARD(op_Tz);
  VELATRO_FORWARD(op_TL);
  VELATRO_FORWARD(op_Tf);
  VELATRO_FORWARD(op_Tr);
  VELATRO_FORWARD(op_Ts);
  VELATRO_FORWARD(op_Td);
  VELATRO_FORWARD(op_TD);
  VELATRO_FORWARD(op_Tm);
  VELATRO_FORWARD(op_Tstar);
  VELATRO_FORWARD(op_TJ);
  VELATRO_FORWARD(op_Tj);
  VELATRO_FORWARD(op_squote);
  VELATRO_FORWARD(op_dquote);
  VELATRO_FORWARD(op_d0);
  VELATRO_FORWARD(op_d1);
  VELATRO_FORWARD(op_CS);
  VELATRO_FORWARD(op_cs);
  VELATRO_FORWARD(op_SC_pattern);
  VELATRO_FORWARD(op_sc_pattern);
  VELATRO_FORWARD(op_SC_shade);
  VELATRO_FORWARD(op_sc_shade);
  VELATRO_FORWARD(op_SC_color);
  VELATRO_FORWARD(op_sc_color);
  VELATRO_FORWARD(op_G);
  VELATRO_FORWARD(op_g);
  VELATRO_FORWARD(op_RG);
  VELATRO_FORWARD(op_rg);
  VELATRO_FORWARD(op_K);
  VELATRO_FORWARD(op_k);
  VELATRO_FORWARD(op_BI);
  VELATRO_FORWARD(op_sh);
  VELATRO_FORWARD(op_Do_image);
  VELATRO_FORWARD(op_MP);
  VELATRO_FORWARD(op_DP);
  VELATRO_FORWARD(op_BMC);
  VELATRO_FORWARD(op_BDC);
  VELATRO_FORWARD(op_EMC);
  VELATRO_FORWARD(op_BX);
  VELATRO_FORWARD(op_EX);
  VELATRO_FORWARD(op_gs_OP);
  VELATRO_FORWARD(op_gs_op);
  VELATRO_FORWARD(op_gs_OPM);
  VELATRO_FORWARD(op_gs_UseBlackPtComp);
  VELATRO_FORWARD(op_END);

  p->op_w = op_w;
  p->op_j = op_j;
  p->op_J = op_J;
  p->op_M = op_M;
  p->op_q = op_q;
  p->op_Q = op_Q;
  p->op_cm = op_cm;
  p->op_m = op_m;
  p->op_l = op_l;
  p->op_c = op_c;
  p->op_v = op_v;
  p->op_y = op_y;
  p->op_h = op_h;
  p->op_re = op_re;
  p->op_S = op_S;
  p->op_s = op_s;
  p->op_F = op_f;  // "F" is "f"
  p->op_f = op_f;
  p->op_fstar = op_fstar;
  p->op_B = op_B;
  p->op_Bstar = op_Bstar;
  p->op_b = op_b;
  p->op_bstar = op_bstar;
  p->op_n = op_n;
  p->op_W = op_W;
  p->op_Wstar = op_Wstar;
  p->op_Do_form = op_Do_form;
  return p;
}

Filtered filter_stream(fz_context* ctx, pdf_document* doc, pdf_obj* stream, pdf_obj* resources, fz_matrix ctm,
                       fz_matrix page_ctm, const std::vector<fz_rect>& areas, int depth, std::vector<int>& ancestry) {
  Filtered out{mupdf::Buffer(mupdf::guarded(ctx, [&] { return fz_new_buffer(ctx, 4096); }), {ctx}), mupdf::Obj(nullptr, {ctx}), 0};
  StreamFilter f;
  f.ctx = ctx;
  f.doc = doc;
  f.areas = &areas;
  f.page_ctm = page_ctm;
  f.resources = resources;
  f.depth = depth;
  f.ancestry = &ancestry;
  f.gstates.back().ctm = ctm;
  fz_buffer* buf = out.content.get();
  Processor next(mupdf::guarded(ctx, [&] { return pdf_new_buffer_processor(ctx, buf, 0); }), {ctx});
  f.next = next.get();
  Processor self(mupdf::guarded(ctx, [&] { return new_line_art_processor(ctx, &f); }), {ctx});
  pdf_processor* proc = self.get();
  mupdf::guarded(ctx, [&] {
    // The declaration names the two objects the other way round; the
    // implementation takes the resources first, then the content stream.
    pdf_process_contents(ctx, proc, doc, resources, stream, nullptr);
    pdf_close_processor(ctx, proc);
  });
  out.removed = f.removed;
  out.resources = std::move(f.private_resources);
  return out;
}

}  // namespace

int remove_covered_line_art(const mupdf::Page& page, const std::vector<Rect>& areas) {
  if (areas.empty()) return 0;
  fz_context* ctx = mupdf::context_of(page);
  pdf_page* pdf = mupdf::pdf_of(page);
  if (!pdf) return 0;
  pdf_document* doc = pdf->doc;
  std::vector<fz_rect> fz_areas;
  for (const Rect& r : areas) fz_areas.push_back(mupdf::fz_from_rect(r));

  fz_matrix page_ctm = fz_identity;
  mupdf::guarded(ctx, [&] { pdf_page_transform(ctx, pdf, nullptr, &page_ctm); });
  pdf_obj* contents = mupdf::guarded(ctx, [&] { return pdf_page_contents(ctx, pdf); });
  pdf_obj* resources = mupdf::guarded(ctx, [&] { return pdf_page_resources(ctx, pdf); });
  if (!contents) return 0;

  std::vector<int> ancestry;
  Filtered result = filter_stream(ctx, doc, contents, resources, fz_identity, page_ctm, fz_areas, 0, ancestry);
  if (result.removed == 0) return 0;

  mupdf::guarded(ctx, [&] {
    pdf_obj* stream = pdf_add_stream(ctx, doc, result.content.get(), nullptr, 0);
    pdf_dict_put_drop(ctx, pdf->obj, PDF_NAME(Contents), stream);
    if (result.resources) pdf_dict_put(ctx, pdf->obj, PDF_NAME(Resources), result.resources.get());
  });
  return result.removed;
}

}  // namespace velatro
