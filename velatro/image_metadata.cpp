#include "velatro/image_metadata.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace velatro {

namespace {

using Bytes = std::vector<unsigned char>;
using View = std::span<const unsigned char>;

bool starts_with(View data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

std::uint32_t be16(const unsigned char* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
std::uint64_t be64(const unsigned char* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back((unsigned char)(value >> (8 * i)));
}

// ---- JPEG -------------------------------------------------------------------------

constexpr unsigned char SOI = 0xD8, EOI = 0xD9, SOS = 0xDA, COM = 0xFE, APP0 = 0xE0, APP2 = 0xE2, APP14 = 0xEE;

// The length of the JFIF header without its thumbnail: "JFIF\0", version,
// units, two densities and the thumbnail's size.
constexpr std::size_t JFIF_HEADER = 14;

// What becomes of one marker segment (its payload after the length):
// kept, dropped, or (the JFIF header) cut to its fixed part.
enum class Keep { whole, none, jfif_header };

Keep kept_segment(unsigned char marker, View payload) {
  if (marker == COM) return Keep::none;
  if (marker == APP0) {
    if (!starts_with(payload, std::string_view("JFIF\0", 5)) || payload.size() < JFIF_HEADER) return Keep::none;
    return payload.size() == JFIF_HEADER && payload[12] == 0 && payload[13] == 0 ? Keep::whole : Keep::jfif_header;
  }
  if (marker == APP2) return starts_with(payload, std::string_view("ICC_PROFILE\0", 12)) ? Keep::whole : Keep::none;
  if (marker == APP14) return starts_with(payload, "Adobe") ? Keep::whole : Keep::none;
  if (marker > APP0 && marker <= 0xEF) return Keep::none;
  return Keep::whole;
}

std::optional<Bytes> jpeg_without_metadata(View d) {
  const std::size_t n = d.size();
  if (n < 4 || d[0] != 0xFF || d[1] != SOI) return std::nullopt;
  Bytes out(d.begin(), d.begin() + 2);
  out.reserve(n);
  bool dropped = false;
  std::size_t pos = 2;
  while (pos < n) {
    if (d[pos] != 0xFF) return std::nullopt;  // no marker where one belongs
    while (pos < n && d[pos] == 0xFF) ++pos;    // fill bytes
    if (pos == n) break;
    const unsigned char marker = d[pos++];
    if (marker == EOI) {
      out.push_back(0xFF);
      out.push_back(EOI);
      dropped = dropped || pos < n;  // whatever a program appended to the image
      break;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a segment
      out.push_back(0xFF);
      out.push_back(marker);
      continue;
    }
    if (pos + 2 > n) return std::nullopt;
    const std::size_t length = be16(&d[pos]);
    if (length < 2 || pos + length > n) return std::nullopt;
    const View payload = d.subspan(pos + 2, length - 2);
    switch (kept_segment(marker, payload)) {
      case Keep::whole:
        out.push_back(0xFF);
        out.push_back(marker);
        out.insert(out.end(), d.begin() + std::ptrdiff_t(pos), d.begin() + std::ptrdiff_t(pos + length));
        break;
      case Keep::jfif_header:
        out.push_back(0xFF);
        out.push_back(marker);
        put_be(out, JFIF_HEADER + 2, 2);
        out.insert(out.end(), payload.begin(), payload.begin() + JFIF_HEADER - 2);
        out.push_back(0);  // no thumbnail
        out.push_back(0);
        dropped = true;
        break;
      case Keep::none:
        dropped = true;
        break;
    }
    pos += length;
    if (marker == SOS) {
      // The entropy-coded data runs to the next marker: a 0xFF that is
      // neither stuffed (0xFF 0x00) nor a restart marker.
      const std::size_t start = pos;
      while (pos < n && !(d[pos] == 0xFF && pos + 1 < n && d[pos + 1] != 0x00 &&
                          !(d[pos + 1] >= 0xD0 && d[pos + 1] <= 0xD7)))
        ++pos;
      out.insert(out.end(), d.begin() + std::ptrdiff_t(start), d.begin() + std::ptrdiff_t(pos));
    }
  }
  if (!dropped) return std::nullopt;
  return out;
}

// ---- JPEG 2000 --------------------------------------------------------------------

constexpr unsigned char J2K_SOC = 0x4F, J2K_SOT = 0x90, J2K_COM = 0x64;

// The codestream without the comment segments of its main header (from the
// start marker to the first tile); none when it has none or is malformed.
std::optional<Bytes> codestream_without_comments(View d) {
  const std::size_t n = d.size();
  if (n < 4 || d[0] != 0xFF || d[1] != J2K_SOC) return std::nullopt;
  Bytes out(d.begin(), d.begin() + 2);
  std::size_t pos = 2;
  bool dropped = false;
  for (;;) {
    if (pos + 4 > n || d[pos] != 0xFF) return std::nullopt;
    const unsigned char marker = d[pos + 1];
    if (marker == J2K_SOT) break;
    const std::size_t length = be16(&d[pos + 2]);
    if (length < 2 || pos + 2 + length > n) return std::nullopt;
    if (marker == J2K_COM)
      dropped = true;
    else
      out.insert(out.end(), d.begin() + std::ptrdiff_t(pos), d.begin() + std::ptrdiff_t(pos + 2 + length));
    pos += 2 + length;
  }
  if (!dropped) return std::nullopt;
  out.insert(out.end(), d.begin() + std::ptrdiff_t(pos), d.end());
  return out;
}

// Boxes that describe the image (signature, file type, reader requirements,
// header, colour and layers) or hold it (the codestream). Every other box
// (XML, UUID and its lists, intellectual property, labels, associations,
// data references) is metadata, or points at files elsewhere.
bool kept_box(std::string_view type) {
  for (std::string_view kept : {"jP  ", "ftyp", "rreq", "jp2h", "jp2c", "jpch", "jplh"})
    if (type == kept) return true;
  return false;
}

std::optional<Bytes> jp2_without_metadata(View d) {
  const std::size_t n = d.size();
  Bytes out;
  out.reserve(n);
  bool dropped = false;
  std::size_t pos = 0;
  while (pos < n) {
    if (pos + 8 > n) return std::nullopt;
    std::uint64_t length = be32(&d[pos]);
    std::size_t header = 8;
    if (length == 1) {
      if (pos + 16 > n) return std::nullopt;
      length = be64(&d[pos + 8]);
      header = 16;
    } else if (length == 0) {
      length = n - pos;  // the last box runs to the end
    }
    if (length < header || length > n - pos) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(&d[pos + 4]), 4);
    const View body = d.subspan(pos + header, std::size_t(length) - header);
    if (!kept_box(type)) {
      dropped = true;
    } else if (type == "jp2c") {
      if (const std::optional<Bytes> clean = codestream_without_comments(body)) {
        dropped = true;
        const bool to_end = be32(&d[pos]) == 0;
        if (to_end) put_be(out, 0, 4);
        else if (header == 16) put_be(out, 1, 4);
        else put_be(out, clean->size() + 8, 4);
        out.insert(out.end(), type.begin(), type.end());
        if (header == 16) put_be(out, clean->size() + 16, 8);
        out.insert(out.end(), clean->begin(), clean->end());
      } else {
        out.insert(out.end(), d.begin() + std::ptrdiff_t(pos), d.begin() + std::ptrdiff_t(pos + length));
      }
    } else {
      out.insert(out.end(), d.begin() + std::ptrdiff_t(pos), d.begin() + std::ptrdiff_t(pos + length));
    }
    pos += std::size_t(length);
  }
  if (!dropped) return std::nullopt;
  return out;
}

constexpr unsigned char JP2_SIGNATURE[] = {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

}  // namespace

std::optional<std::vector<unsigned char>> image_without_metadata(std::span<const unsigned char> data,
                                                                 ImageCoding coding) {
  if (coding == ImageCoding::jpeg) return jpeg_without_metadata(data);
  if (data.size() >= sizeof JP2_SIGNATURE && std::memcmp(data.data(), JP2_SIGNATURE, sizeof JP2_SIGNATURE) == 0)
    return jp2_without_metadata(data);
  return codestream_without_comments(data);
}

}  // namespace velatro
