/*
 * Checks a PNG's outer structure without unpacking the picture: signature, chunk framing, IHDR
 * first and once, sides within range, and IEND as the very last bytes. checkPng walks from chunk
 * to chunk with one offset and returns either a reason for refusal or the width and height read
 * from IHDR. CRC fields are stepped over, not compared.
 */
#include "TDCore/PngCheck.h"

#include "TDCore/Messages.h"

namespace td {

namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
// Length, type, and the CRC that follows the data.
constexpr size_t kChunkHeader = 8;
constexpr size_t kChunkCrc = 4;

uint32_t bigEndian(std::string_view bytes, size_t at) {
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended. The bytes
  // 00 00 01 00 give 256.
  auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

PngCheck refuse(const char* why) { return PngCheck{.problem = why}; }

}  // namespace

PngCheck checkPng(std::string_view file) {
  if (file.size() > kClipboardLimit) return refuse("larger than 1 MiB");
  if (file.substr(0, kSignature.size()) != kSignature) return refuse("no PNG signature");

  size_t at = kSignature.size();
  PngCheck result;
  bool first = true;
  for (;;) {
    // The offset stays within the file, because the length check below reserves room for data and
    // CRC, so this subtraction cannot wrap.
    if (file.size() - at < kChunkHeader + kChunkCrc) return refuse("a chunk is cut off");
    const uint32_t length = bigEndian(file, at);
    const std::string_view type = file.substr(at + 4, 4);
    // The length is at most 2^31 - 1 and must leave room for the CRC inside the file.
    if (length > 0x7fffffffu || length > file.size() - at - kChunkHeader - kChunkCrc)
      return refuse("a chunk runs past the end of the file");
    for (char c : type)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return refuse("a chunk type is not four letters");
    const size_t data = at + kChunkHeader;
    if (first) {
      if (type != "IHDR") return refuse("the first chunk is not IHDR");
      if (length != 13) return refuse("IHDR is not 13 bytes long");
      result.width = bigEndian(file, data);
      result.height = bigEndian(file, data + 4);
      if (result.width < 1 || result.height < 1 || result.width > kPngMaxSide || result.height > kPngMaxSide)
        return refuse("the picture is empty or larger than 16384 pixels on a side");
      first = false;
    } else if (type == "IHDR") {
      return refuse("a second IHDR");
    }
    if (type == "IEND" && length != 0) return refuse("IEND is not empty");
    // The smallest walk goes 8, 33, 45: signature, then 8 + 13 + 4 for IHDR, then 12 for an empty
    // IEND.
    at = data + length + kChunkCrc;
    if (type == "IEND") return at == file.size() ? result : refuse("bytes after IEND");
  }
}

}  // namespace td
