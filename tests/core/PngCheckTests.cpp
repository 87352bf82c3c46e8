// The clipboard image check: what passes and what is refused before an image reaches anyone.
#include <gtest/gtest.h>

#include <string>

#include "TDCore/Messages.h"
#include "TDCore/PngCheck.h"

namespace td {
namespace {

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Most significant byte first, as PNG stores its numbers: 640 is 0x280 and becomes 00 00 02 80.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A chunk with the given length field (by default the data's), type, data and a CRC of zeros
// (the check does not verify CRCs: the X clients and browsers that decode the picture do).
std::string chunk(const std::string& type, const std::string& data, std::optional<uint32_t> length = std::nullopt) {
  // The length, type and CRC take four bytes each, so a chunk is 12 bytes longer than its data. A
  // false length changes only the field, never the data.
  return be32(length.value_or(uint32_t(data.size()))) + type + data + std::string(4, '\0');
}

std::string ihdr(uint32_t width, uint32_t height) {
  // Width and height take eight of the 13 bytes that IHDR must have. The last five mean 8 bits per
  // channel, RGBA and the default methods; their count is given because they contain NULs.
  return chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5));
}

std::string png(uint32_t width, uint32_t height, const std::string& middle = chunk("IDAT", "xyz")) {
  return kSignature + ihdr(width, height) + middle + chunk("IEND", "");
}

TEST(PngCheck, AcceptsSaneFilesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string file;
    bool ok;
  };
  // Source of data for the two size cases. A file without middle chunks has 8 + 25 + 12 = 45
  // bytes, so IDAT data of the limit minus 57 fills it exactly, and one more byte is too many.
  const std::string big(kClipboardLimit, 'a');
  // The length 0xfffffff0 is there for sums in 32 bits: with the chunk's offset of 33 and its 12
  // extra bytes it would wrap to 29, which looks like a place inside the file.
  const Case cases[] = {
      {"small picture", png(1, 1), true},
      {"largest side", png(16384, 16384), true},
      {"several chunks", png(640, 480, chunk("tEXt", "a=b") + chunk("IDAT", "1") + chunk("IDAT", "")), true},
      {"a whole MiB", png(8, 8, chunk("IDAT", big.substr(0, kClipboardLimit - png(8, 8, "").size() - 12))), true},
      {"one byte over a MiB", png(8, 8, chunk("IDAT", big.substr(0, kClipboardLimit - png(8, 8, "").size() - 11))), false},
      {"empty", "", false},
      {"signature only", kSignature, false},
      {"signature then HTML", kSignature + "<html><script>alert(1)</script></html>", false},
      {"wrong signature", "\x89PNG\r\n\x1a\x0b" + png(1, 1).substr(8), false},
      {"50000 wide", png(50000, 50000), false},
      {"16385 high", png(1, 16385), false},
      {"zero width", png(0, 10), false},
      {"top bit width", png(0x80000001u, 10), false},
      {"IHDR not first", kSignature + chunk("tEXt", "a") + ihdr(1, 1) + chunk("IEND", ""), false},
      {"IHDR of 12 bytes", kSignature + chunk("IHDR", std::string(12, '\1')) + chunk("IEND", ""), false},
      {"IHDR length says 13 of 12", kSignature + chunk("IHDR", std::string(12, '\1'), 13), false},
      {"second IHDR", png(1, 1, ihdr(2, 2)), false},
      {"no IEND", kSignature + ihdr(1, 1) + chunk("IDAT", "x"), false},
      {"chunk longer than the file", png(1, 1, chunk("IDAT", "xyz", 1000)), false},
      {"chunk length near 2^32", png(1, 1, chunk("IDAT", "xyz", 0xfffffff0u)), false},
      {"chunk cut before its CRC", kSignature + ihdr(1, 1) + be32(0) + "IEND", false},
      {"type not letters", png(1, 1, chunk("ID T", "x")), false},
      {"bytes after IEND", png(1, 1) + "tail", false},
      {"IEND with data", kSignature + ihdr(1, 1) + chunk("IEND", "x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PngCheck check = checkPng(c.file);
    // The problem text is null for a file that passed, and a null must not be streamed, hence the
    // substitute.
    EXPECT_EQ(bool(check), c.ok) << (check.problem ? check.problem : "passed");
  }
  const PngCheck sized = checkPng(png(640, 480));
  ASSERT_TRUE(sized);
  // The sides differ, so swapping them would be noticed.
  EXPECT_EQ(sized.width, 640u);
  EXPECT_EQ(sized.height, 480u);
}

}  // namespace
}  // namespace td
