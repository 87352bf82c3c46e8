// A viewer's input channel: each line of the input is one message, decoded as the host decodes
// the "input" data channel's text and applied by the input injector, whose events go to a poster
// that checks them instead of posting them: pointer events stay on the shared display, wheel
// events within the per-message limit, keys among those of the key map.
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "Input/InputInjector.h"
#include "TDCore/KeyMap.h"
#include "TDCore/Messages.h"

using namespace td;
using fuzz::require;
using platform::MouseButton;
using platform::MouseEventType;

namespace {

// A shared display right of and below the global origin, as a second monitor is.
constexpr Rect kDisplay{1920, 100, 1280, 720};

class CheckingPoster : public platform::EventPoster {
 public:
  bool canPost() override { return true; }
  void postMouse(MouseEventType, double x, double y, MouseButton, int64_t clicks, uint64_t) override {
    require(x >= kDisplay.x && x <= kDisplay.x + kDisplay.width, "the pointer stays on the display (x)");
    require(y >= kDisplay.y && y <= kDisplay.y + kDisplay.height, "the pointer stays on the display (y)");
    require(clicks >= 0, "a click count is not negative");
  }
  void postScroll(int32_t vertical, int32_t horizontal, uint64_t) override {
    require(vertical >= -InputInjector::kMaxWheelPixels && vertical <= InputInjector::kMaxWheelPixels &&
                horizontal >= -InputInjector::kMaxWheelPixels && horizontal <= InputInjector::kMaxWheelPixels,
            "one wheel message scrolls within the limit");
    require(vertical != 0 || horizontal != 0, "no empty wheel event");
  }
  void postKey(uint16_t key, bool, uint64_t) override { require(known(key), "a key of the key map"); }
  void postFlagsChanged(uint16_t key, bool, uint64_t) override { require(known(key), "a modifier of the key map"); }

 private:
  static bool known(uint16_t key) {
    for (const auto& [name, code] : KeyMap::virtualKey())
      if (code == key) return true;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::text(data, size);
  double clock = 1000;
  InputInjector injector([] { return kDisplay; }, std::make_unique<CheckingPoster>(), [&] { return clock += 0.1; });
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (auto event = JSON::decodeInput(line)) injector.handle(*event);
  }
  injector.flush();
  return 0;
}
