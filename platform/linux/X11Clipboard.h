#pragma once
// The X11 CLIPBOARD selection as the host's clipboard, on a connection and thread of its own.
// - Watching: XFixes reports every new owner of CLIPBOARD; its TARGETS tell what it offers. Its
//   text is then asked for as UTF8_STRING (or text/plain;charset=utf-8, or STRING when it has no
//   UTF-8), and its image as image/png, one after the other, into a property of a hidden window,
//   each read whole or, when large, incrementally (INCR). What is above the limit is drained but
//   not kept. An owner that cannot tell its TARGETS is asked for text only.
// - Owning: set takes the selection with a hidden window and serves TARGETS, TIMESTAMP and, for
//   text, UTF8_STRING, TEXT, text/plain;charset=utf-8 and STRING (Latin-1, other characters as
//   '?'), for an image image/png; in one property or, above kIncrChunk bytes, incrementally. Every
//   hand-over of the same content reads one shared, immutable copy of it (the Latin-1 form is
//   made once, on the first request for STRING), so many clients asking at once cost no more
//   memory than one. An incremental hand-over is dropped when its requestor window goes away
//   (DestroyNotify, or BadWindow on the next piece) or asks for no piece for the stall limit.
//
// Threading: start, set and the destructor on the owner's thread; everything X11 on the
// clipboard thread "tdhost.clipboard", which the destructor stops and joins. The callbacks run
// there.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clipboard.h"
#include "platform/linux/X11Connection.h"

namespace td::platform {

class X11Clipboard : public Clipboard {
 public:
  // Text and images are handed to requestors in pieces of this size when they are larger.
  static constexpr size_t kIncrChunk = 256 * 1024;
  // An incremental hand-over whose requestor asks for no piece for this long is dropped.
  static constexpr std::chrono::milliseconds kStallLimit{10000};

  explicit X11Clipboard(size_t limit, std::chrono::milliseconds stallLimit = kStallLimit);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::string start() override;
  void set(ClipboardContent content) override;
  bool lost() const override { return connection_ && connection_->lost(); }

  // Incremental hand-overs in progress (any thread).
  size_t transfersInProgress() const { return transfers_.load(); }
  // Bytes of the distinct texts and images those hand-overs read from (any thread).
  size_t bytesInTransfers() const { return transferBytes_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  using Shared = std::shared_ptr<const std::string>;
  // A text or image being handed to one requestor in pieces.
  struct Outgoing {
    Window requestor;
    Atom property;
    Atom type;
    Shared data;  // shared with the owned content and every other hand-over of it
    size_t offset = 0;
    Clock::time_point lastProgress;
  };
  // What we offer while we own the selection, each form made once.
  struct Owned {
    Shared text;    // UTF-8
    Shared latin1;  // the text as STRING, made on the first request for it
    Shared png;
  };
  // One target being read from the current owner.
  struct Incoming {
    bool incremental = false;
    bool latin1 = false;  // STRING rather than UTF-8
    std::string data;
    size_t total = 0;  // bytes seen, kept or not
  };
  // What the current owner offers, read one target after the other.
  struct Reading {
    Time time = CurrentTime;    // when the owner took the selection
    std::vector<Atom> targets{};  // still to read, in order
    ClipboardContent content{};   // what was read so far
  };

  void run();
  void handle(XEvent& event);
  void takeOwnership(ClipboardContent content);
  void startReading(Time time);
  void request(Atom target);
  void readNext();
  void onSelectionNotify(const XSelectionEvent& event);
  void onTargets(const XSelectionEvent& event);
  void readPiece();
  void finishTarget();
  void serve(const XSelectionRequestEvent& request);
  bool answer(const XSelectionRequestEvent& request, Atom property);
  void continueOutgoing(Window requestor, Atom property);
  void dropOutgoing(Window requestor);
  void endOutgoing(std::map<std::pair<Window, Atom>, Outgoing>::iterator it);
  int dropStalled();
  void countTransfers();
  Time serverTime();
  void wake();

  const size_t limit_;
  const std::chrono::milliseconds stallLimit_;
  std::unique_ptr<X11Connection> connection_;
  int wakeFd_ = -1;
  std::thread thread_;

  std::mutex mutex_;  // guards the two below, handed over from the owner's thread
  std::optional<ClipboardContent> pending_;
  bool stopping_ = false;

  // On the clipboard thread:
  Display* display_ = nullptr;
  Window window_ = 0;
  int fixesEvent_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0, text_ = 0, timestamp_ = 0, plainUtf8_ = 0, png_ = 0,
       property_ = 0;
  Owned owned_;  // our text and/or image while we own the selection
  bool owning_ = false;
  Time ownedSince_ = CurrentTime;
  std::optional<Reading> reading_;
  std::optional<Incoming> incoming_;
  Atom requested_ = 0;  // the target asked for by the pending conversion
  std::map<std::pair<Window, Atom>, Outgoing> outgoing_;
  std::atomic<size_t> transfers_{0};      // outgoing_.size(), for any thread
  std::atomic<size_t> transferBytes_{0};  // the distinct data of outgoing_, for any thread
};

}  // namespace td::platform
