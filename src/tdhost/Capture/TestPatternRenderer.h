#pragma once
// Draws the test pattern picture and keeps the viewer input that it shows.
// Not thread-safe: confined to its owner's queue (TestPatternSource's "tdhost.testpattern").
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "TDCore/Messages.h"
#include "webrtc/api/PixelBuffer.h"

typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace td {

class TestPatternRenderer {
 public:
  static constexpr int width = 1280;
  static constexpr int height = 720;

  TestPatternRenderer();
  ~TestPatternRenderer();
  TestPatternRenderer(const TestPatternRenderer&) = delete;
  TestPatternRenderer& operator=(const TestPatternRenderer&) = delete;

  // Counts one more frame and draws it into buffer (BGRA, width × height) in place. Returns false,
  // drawing nothing and counting nothing, when the buffer does not fit or cannot be drawn into.
  bool render(rtc::PixelBuffer& buffer);

  // Applies one viewer input event to the state drawn on the next frames.
  void apply(const InputEvent& event);

  // The five text lines of the current state: line 1 carries frame() and the clock of now.
  // render() draws exactly these, after counting its frame.
  std::array<std::string, 5> lines() const;

  int64_t frame() const { return frame_; }

 private:
  struct Point {
    double x = 0, y = 0;
  };

  int64_t frame_ = 0;
  std::optional<Point> pointer_;
  std::set<int64_t> buttons_;
  std::string lastKey_ = "-";
  std::set<std::string> keysDown_;
  Point scroll_;

  // Text drawing, made once: a font map and context of our own, one layout per font size.
  PangoFontMap* fontMap_ = nullptr;
  PangoContext* context_ = nullptr;
  PangoLayout* titleLayout_ = nullptr;
  PangoLayout* lineLayout_ = nullptr;
};

}  // namespace td
