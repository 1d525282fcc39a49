// Metadata that image data carries inside its own bytes: EXIF, XMP, IPTC and
// comments in the segments of a JPEG stream, metadata boxes and comments of
// JPEG 2000. A PDF copies such images byte for byte, so a camera's owner, a
// scanner operator or an editing program's notes travel with the picture.
// Stripping works on the compressed bytes and keeps every byte that decoding
// reads: the pixels come out the same.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace velatro {

enum class ImageCoding { jpeg, jpeg2000 };

// The image's bytes without its metadata, or none when it holds none (or is
// not laid out as its coding says, and is left as it is).
//
// JPEG: the application segments other than the JFIF header (its embedded
// thumbnail dropped), the ICC colour profile and Adobe's colour-transform
// marker go, with comment segments and whatever follows the end of the image.
// JPEG 2000 (a JP2 file or a bare codestream): every box other than the
// signature, file type, reader requirements, header, colour and layer boxes
// and the codestream goes, with the comments of the codestream's main header.
std::optional<std::vector<unsigned char>> image_without_metadata(std::span<const unsigned char> data,
                                                                 ImageCoding coding);

}  // namespace velatro
