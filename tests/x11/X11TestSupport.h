#pragma once
// Helpers shared by the X11 tests: a drawing client, frame collection, start-and-wait.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef CursorShape  // X.h's constant would hide the message type

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TDCore/Clock.h"
#include "TDCore/FrameSource.h"

namespace td::test {

// A plain X client that draws on the root window and can define RandR monitors.
class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the test display");
    root_ = DefaultRootWindow(display_);
    gc_ = XCreateGC(display_, root_, 0, nullptr);
  }
  ~XClient() {
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  Window root() const { return root_; }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, root_, gc_, x, y, unsigned(w), unsigned(h));
    XSync(display_, False);
  }

  // Replaces the automatic monitor of the screen by user-defined ones (they last while this client
  // is connected). The first one takes over the screen's output, which retires the automatic one.
  void setMonitors(const std::vector<Rect>& monitors) {
    XRRScreenResources* resources = XRRGetScreenResources(display_, root_);
    RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : None;
    if (resources) XRRFreeScreenResources(resources);
    for (size_t i = 0; i < monitors.size(); ++i) {
      bool takesOutput = i == 0 && output != None;
      XRRMonitorInfo* m = XRRAllocateMonitor(display_, takesOutput ? 1 : 0);
      std::string name = "TEST" + std::to_string(i);
      m->name = XInternAtom(display_, name.c_str(), False);
      m->x = int(monitors[i].x);
      m->y = int(monitors[i].y);
      m->width = int(monitors[i].width);
      m->height = int(monitors[i].height);
      m->mwidth = m->mheight = 100;
      if (takesOutput) m->outputs[0] = output;
      XRRSetMonitor(display_, root_, m);
      XRRFreeMonitors(m);
    }
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window root_;
  GC gc_;
};

// Screen sizes through RandR modes of the test server's one output (Xvfb calls it "screen"), set
// by the xrandr program as a user would. Xvfb's screen can shrink from its start size and grow
// back to it, not beyond.
inline bool runXrandr(const std::string& args) {
  return std::system(("xrandr " + args + " >/dev/null 2>&1").c_str()) == 0;
}
inline std::string modeName(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }
// Makes a mode of that size available (not needed for the start size, which has one).
inline bool addMode(int width, int height) {
  const std::string name = modeName(width, height);
  const auto timing = [](int side) {
    return std::to_string(side) + " " + std::to_string(side + 8) + " " + std::to_string(side + 16) + " " +
           std::to_string(side + 24);
  };
  return runXrandr("--newmode " + name + " 60 " + timing(width) + " " + timing(height)) &&
         runXrandr("--addmode screen " + name);
}
inline bool switchMode(int width, int height) { return runXrandr("--output screen --mode " + modeName(width, height)); }

struct Frame {
  std::shared_ptr<rtc::PixelBuffer> buffer;  // a copy of the picture
  int64_t timestamp;
  int64_t receivedAt;
  const rtc::PixelBuffer* source;  // the buffer the source handed on (for telling re-sends apart)
};

// A copy of a picture, so that a log keeps what it saw without holding the source's buffers (a
// held buffer tells the capturer that its consumer is still busy).
inline std::shared_ptr<rtc::PixelBuffer> copyPicture(const rtc::PixelBuffer& b) {
  auto copy = rtc::PixelBufferPool::create(b.format(), b.width(), b.height(), 0)->acquire();
  for (int p = 0; p < b.planeCount(); ++p) {
    const bool chroma = p > 0;
    const int rows = chroma ? (b.height() + 1) / 2 : b.height();
    const size_t bytes = b.format() == rtc::PixelFormat::BGRA ? size_t(b.width()) * 4
                         : chroma                              ? size_t(b.width() + 1) / 2
                                                               : size_t(b.width());
    for (int y = 0; y < rows; ++y)
      std::memcpy(copy->data(p) + size_t(y) * copy->stride(p), b.data(p) + size_t(y) * b.stride(p), bytes);
  }
  return copy;
}

// Collects the frames a source hands on (as copies: the source's buffers are let go at once).
class FrameLog {
 public:
  void attach(FrameSource& source) {
    source.onFrame = [this](const std::shared_ptr<rtc::PixelBuffer>& buffer, int64_t ts) {
      auto copy = copyPicture(*buffer);
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({std::move(copy), ts, monotonicNs(), buffer.get()});
      cv_.notify_all();
    };
  }
  // Waits until more than `count` frames arrived; returns the frame number count (0-based).
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  // Waits for a frame after the first `after` frames whose pick() is true.
  std::shared_ptr<rtc::PixelBuffer> waitForMatch(size_t after, const std::function<bool(const rtc::PixelBuffer&)>& pick,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = after;
    for (;;) {
      while (next < frames_.size()) {
        if (pick(*frames_[next].buffer)) return frames_[next].buffer;
        ++next;
      }
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && next >= frames_.size()) return nullptr;
    }
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

// Starts the source and waits for the completion: empty on success, else the error text.
inline std::string startAndWait(FrameSource& source) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  source.start([done](std::string error) { done->set_value(std::move(error)); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "start did not complete";
  return result.get();
}

inline int lumaAt(const rtc::PixelBuffer& b, int x, int y) { return b.data(0)[size_t(y) * b.stride(0) + x]; }

}  // namespace td::test
