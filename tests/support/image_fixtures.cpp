#include "support/image_fixtures.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <jpeglib.h>
#include <openjpeg.h>
}

namespace velatro::fixtures {

namespace {

unsigned char gradient(int x, int y, int channel) { return (unsigned char)((x * 16 + y * 8 + channel * 80) & 0xFF); }

}  // namespace

std::vector<unsigned char> jpeg_bytes(int width, int height, const std::vector<JpegSegment>& segments, bool adobe) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  for (const JpegSegment& s : segments)
    jpeg_write_marker(&cinfo, s.marker, reinterpret_cast<const JOCTET*>(s.payload.data()), unsigned(s.payload.size()));
  std::vector<unsigned char> row(std::size_t(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = int(cinfo.next_scanline);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) row[std::size_t(x) * 3 + std::size_t(c)] = gradient(x, y, c);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<unsigned char> bytes(out, out + size);
  std::free(out);
  return bytes;
}

namespace {

struct MemoryStream {
  std::vector<unsigned char> bytes;
  std::size_t pos = 0;
};

OPJ_SIZE_T write_to(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (s->bytes.size() < s->pos + n) s->bytes.resize(s->pos + n);
  std::memcpy(s->bytes.data() + s->pos, buffer, n);
  s->pos += n;
  return n;
}

OPJ_OFF_T skip_in(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  s->pos += std::size_t(n);
  if (s->bytes.size() < s->pos) s->bytes.resize(s->pos);
  return n;
}

OPJ_BOOL seek_to(OPJ_OFF_T at, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  s->pos = std::size_t(at);
  if (s->bytes.size() < s->pos) s->bytes.resize(s->pos);
  return OPJ_TRUE;
}

}  // namespace

std::vector<unsigned char> jp2_bytes(int width, int height, const std::string& comment) {
  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  params.tcp_numlayers = 1;
  params.tcp_rates[0] = 0;  // lossless
  params.cp_disto_alloc = 1;
  params.numresolution = 2;
  std::string text = comment;
  if (!text.empty()) params.cp_comment = text.data();
  opj_image_cmptparm_t components[3];
  std::memset(components, 0, sizeof components);
  for (opj_image_cmptparm_t& c : components) {
    c.dx = c.dy = 1;
    c.w = OPJ_UINT32(width);
    c.h = OPJ_UINT32(height);
    c.prec = 8;
  }
  opj_image_t* image = opj_image_create(3, components, OPJ_CLRSPC_SRGB);
  if (!image) throw std::runtime_error("opj_image_create");
  image->x1 = OPJ_UINT32(width);
  image->y1 = OPJ_UINT32(height);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) image->comps[c].data[y * width + x] = gradient(x, y, c);
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
  MemoryStream memory;
  opj_stream_t* stream = opj_stream_default_create(OPJ_FALSE);
  opj_stream_set_user_data(stream, &memory, nullptr);
  opj_stream_set_write_function(stream, write_to);
  opj_stream_set_skip_function(stream, skip_in);
  opj_stream_set_seek_function(stream, seek_to);
  const bool ok = opj_setup_encoder(codec, &params, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("JPEG 2000 encoding failed");
  return memory.bytes;
}

std::string jp2_box(const std::string& type, const std::string& body) {
  const std::size_t n = body.size() + 8;
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + type + body;
}

}  // namespace velatro::fixtures
