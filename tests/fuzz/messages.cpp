// The wire messages: the text is decoded as each of the three messages; whatever decodes encodes
// again (unless a number is not finite) and decodes to the same value.
#include "FuzzSupport.h"
#include "TDCore/Messages.h"

using namespace td;
using fuzz::require;

namespace {

template <typename Message, typename Decode>
void roundTrip(const std::optional<Message>& decoded, Decode decode) {
  if (!decoded) return;
  auto encoded = JSON::encode(*decoded);
  if (!encoded) return;  // a number too large to be finite
  require(fuzz::isUtf8(*encoded), "an encoded message is valid UTF-8");
  auto again = decode(*encoded);
  require(again.has_value(), "an encoded message decodes");
  require(*again == *decoded, "a message survives encoding and decoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  roundTrip(JSON::decodeSignal(text), JSON::decodeSignal);
  roundTrip(JSON::decodeInput(text), JSON::decodeInput);
  roundTrip(JSON::decodeCursor(text), JSON::decodeCursor);
  roundTrip(JSON::decodeCursorPosition(text), JSON::decodeCursorPosition);
  return 0;
}
