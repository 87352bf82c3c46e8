// The update feed: any text decodes to a feed or is refused with std::invalid_argument (what the
// updater catches); a decoded feed encodes and decodes to the same feed.
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "TDCore/UpdateFeed.h"

using namespace td;
using fuzz::require;

namespace {
bool same(const UpdateFeed& a, const UpdateFeed& b) {
  return a.version == b.version && a.build == b.build && a.url == b.url && a.sha256 == b.sha256 &&
         a.size == b.size && a.signature == b.signature && a.minimumSystemVersion == b.minimumSystemVersion;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::text(data, size));
  UpdateFeed feed;
  try {
    feed = UpdateFeed::decode(text);
  } catch (const std::invalid_argument& refused) {
    require(refused.what()[0] != '\0', "a refusal says why");
    return 0;
  }
  UpdateFeed again;
  try {
    again = UpdateFeed::decode(feed.encode());
  } catch (const std::invalid_argument&) {
    require(false, "an encoded feed decodes");
  }
  require(same(feed, again), "a feed survives encoding and decoding");
  return 0;
}
