// Compressed images made in code for tests: JPEG with segments of one's own
// choosing (EXIF, XMP, comments...) and JPEG 2000 files.
#pragma once

#include <string>
#include <vector>

namespace velatro::fixtures {

// One marker segment to write after the encoder's own headers: its marker
// code (0xE1 for APP1, 0xFE for a comment...) and its payload.
struct JpegSegment {
  int marker;
  std::string payload;
};

// A `width` x `height` colour JPEG (a gradient), with the JFIF header, the
// Adobe marker when `adobe`, then `segments`.
std::vector<unsigned char> jpeg_bytes(int width, int height, const std::vector<JpegSegment>& segments = {},
                                      bool adobe = false);

// A `width` x `height` colour JPEG 2000 file (JP2 boxes, lossless), whose
// codestream carries `comment` in its main header when not empty.
std::vector<unsigned char> jp2_bytes(int width, int height, const std::string& comment = "");

// A JPEG 2000 box: 4 bytes of length, 4 of type, the body.
std::string jp2_box(const std::string& type, const std::string& body);

}  // namespace velatro::fixtures
