#pragma once
// The host's input sink when it streams the real screen: turns the viewers' input messages into
// system input events, keeping the state a real device implies: where the pointer is, which
// buttons are held (to choose drag events), which modifiers are down (to flag every event) and
// the last click (to count double and triple clicks). Pointer coordinates arrive normalised to
// the streamed picture and are mapped onto the captured display's bounds, read at each event.
// A key that carries the character the viewer's layout produced ("key"), and committed text
// ("tx"), are typed as characters when the host's layout would give something else. Such a key
// repeats as the viewer's keyboard repeats it (each "kd" with `repeat` types the character
// again), and a key bound for its character stays bound until the key is released; a key pressed
// as itself is held down, and this computer's own auto-repeat repeats it, so its repeats are
// ignored.
//
//
// Viewers are untrusted and may send faster than events can be applied (typing a character that
// needs a key bound for it takes milliseconds, and longer once every spare key is in use), so
// what waits is bounded: a "tx" types at most kMaxTextCharacters characters, and at most
// kMaxPending events and kMaxPendingCharacters characters wait at once. Beyond that new presses,
// wheels, texts and typed keys are dropped and pointer moves are merged into a waiting move (or
// dropped), while a release of a key or button that is down is always kept, so nothing stays held.
// The first drop of an overload is logged, and the total once the injector has caught up.
//
// Each source (viewer, see InputSink::handleFrom) has its own line of waiting events, and the
// lines take turns: one event, or one slice of kTextSlice characters of a text, at a time. A long
// text of one viewer thus never holds up another viewer's input for longer than a slice, while each
// viewer's own events keep their order. While a text waits for a spare key to be free again, the
// other lines go on. Control characters in a text other than Tab, line feed and carriage return
// are dropped.
//
// Threading: handle(), load() and flush() may be called from any thread (handle() only takes
// `mutex_` for a moment, never waits for the system); everything else runs on the serial queue
// "tdhost.input", where the applied state lives. `mutex_` guards the waiting events and the counts.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TDCore/FrameSource.h"
#include "TDCore/InputSink.h"
#include "TDCore/SerialQueue.h"
#include "platform/EventPoster.h"

namespace td {

class InputInjector : public InputSink {
 public:
  // bounds: the captured display's bounds in global points (the capturer's displayBounds).
  // The most a single wheel message may scroll on each axis, in pixels (at about 100 pixels per
  // wheel notch, 40 notches): larger deltas are clamped to it, so no message floods the system
  // with wheel events.
  static constexpr int32_t kMaxWheelPixels = 4000;
  // The most characters one "tx" types; the rest are dropped. An input method, dictation or the
  // touch keyboard commits a word or a sentence at a time, and the page splits nothing longer than
  // this (it cuts its own commits here too), so only a misbehaving viewer reaches it.
  static constexpr size_t kMaxTextCharacters = 1024;
  // The most events waiting to be applied. The fastest honest source is a drag or a wheel at the
  // browser's event rate (60-240 a second) or a burst of keys from the touch keyboard (a word of up
  // to 64 characters, four events a character): a plain event takes tens of microseconds, so an
  // honest viewer keeps a handful waiting and never comes near this.
  static constexpr size_t kMaxPending = 1024;
  // The most characters waiting to be typed ("tx" texts and keys typed by their character). A
  // character the keymap lacks is typed on a key bound for it, a few dozen keys at a time, and a
  // key is bound again only 100 ms after its last press: 1024 distinct CJK characters take about
  // 1.5 s on Xvfb. This lets one full text wait behind one being typed, and keeps the wait for what
  // comes after a flood to seconds (other viewers' input goes between the slices meanwhile).
  static constexpr size_t kMaxPendingCharacters = kMaxTextCharacters;
  // How many buttons handle() remembers as held, and keys typed by their character on this side
  // (one viewer's HeldInput allows 16 buttons; nobody holds more than ten keys).
  static constexpr size_t kMaxHeld = 256;

  // What is waiting and what was dropped so far.
  struct Load {
    size_t pending = 0;            // events waiting
    size_t pendingCharacters = 0;  // of which characters to type
    uint64_t dropped = 0;          // events dropped while the injector was behind
    uint64_t merged = 0;           // pointer moves merged into a waiting one
    uint64_t cutCharacters = 0;    // characters cut from texts longer than kMaxTextCharacters
  };

  explicit InputInjector(std::function<Rect()> bounds);
  InputInjector(std::function<Rect()> bounds, std::unique_ptr<platform::EventPoster> poster,
                std::function<double()> wallClock = nullptr);
  ~InputInjector() override;

  void handle(const InputEvent& event) override;
  void handleFrom(uint64_t source, const InputEvent& event) override;

  // Whether posted events can take effect (X11: the XTest extension is available). Waits for
  // the input queue.
  bool canPostEvents();

  // Waits until every event handed in so far has been applied (tests, shutdown).
  void flush();

  // At the end of the process: undoes the poster's temporary changes for typing (spare keys bound
  // to characters) on the input queue, waiting for that at most `bound`. False when it did not
  // finish in time (the queue was stuck); the caller goes on regardless.
  bool undoTemporaryChanges(std::chrono::milliseconds bound);

  Load load();

  // The code points of UTF-8 text (malformed bytes skipped), and the one printable character of
  // a key's text, if it is exactly one.
  static std::vector<char32_t> utf8Characters(const std::string& text);
  static std::optional<char32_t> singleCharacter(const std::string& text);
  // How long after typing the poster is asked to undo its temporary key bindings.
  static constexpr std::chrono::milliseconds kTidyDelay{500};
  // The most characters of a text typed before the other sources get their turn.
  static constexpr size_t kTextSlice = 16;

 private:
  struct Point {
    double x = 0, y = 0;
  };
  struct Click {
    int64_t button = -1;
    double at = 0;
    Point pos;
    int64_t count = 0;
  };

  // Puts the event in line when it may wait (true: a drain should run); merges a move into a
  // waiting one or drops the event otherwise (firstDrop: the first drop since the queue was last
  // empty). Under mutex_.
  struct Waiting {
    InputEvent event;
    std::vector<char32_t> text;  // of a "tx": its characters, from the first not yet typed
    size_t characters = 0;       // characters still to type
    std::optional<std::chrono::steady_clock::time_point> notBefore;  // a text waiting for a spare key
    uint64_t number = 0;         // in the order of admission
  };
  bool admit(uint64_t source, Waiting waiting, bool& firstDrop);
  void startDrain();
  void drain(uint64_t ticket);
  std::optional<std::pair<uint64_t, Waiting>> nextTurn(uint64_t ticket, std::optional<uint64_t>& caughtUp);
  void putBack(uint64_t source, Waiting waiting);
  void dropWaitingText();
  void apply(const InputEvent& event);
  bool applyTypedKey(const InputEvent& event);
  void typeSlice(Waiting& waiting);
  void afterTyping();
  static platform::MouseButton buttonFor(int64_t b);

  std::function<Rect()> bounds_;
  std::unique_ptr<platform::EventPoster> poster_;
  std::function<double()> wallClock_;
  // Under mutex_:
  std::mutex mutex_;
  std::map<uint64_t, std::deque<Waiting>> waiting_;  // by source; no empty lines
  std::deque<uint64_t> turns_;                       // the sources in waiting_, next turn first
  size_t waitingEvents_ = 0;
  size_t waitingCharacters_ = 0;
  bool draining_ = false;     // a drain() is queued, running, or waiting for a spare key
  bool sleeping_ = false;     // ... waiting for a spare key (on a timer)
  uint64_t drainTicket_ = 0;  // only the drain of the current ticket goes on
  bool closed_ = false;       // undoTemporaryChanges() ran: nothing more is applied
  bool dropText_ = false;     // on the way out: texts are no longer typed
  uint64_t admitted_ = 0;         // events admitted so far: the number of the latest
  std::set<uint64_t> unapplied_;  // the numbers of admitted events not yet applied (lines take
                                  // turns, so they are not applied in the order of their numbers)
  std::set<std::string> keysHeld_;  // keys and buttons whose press was admitted and not yet released
  std::set<int64_t> buttonsHeld_;
  bool behind_ = false;  // dropping since the last time the queue ran empty
  uint64_t droppedBehind_ = 0;
  Load counts_;
  // On queue_:
  std::optional<Point> position_;  // none until the first event with both coordinates
  std::set<int64_t> buttonsDown_;
  uint64_t flags_ = 0;
  Click lastClick_;
  std::map<std::string, char32_t> typedKeys_;  // held keys whose press typed this character instead
  bool tidyPending_ = false;
  SerialQueue queue_{"tdhost.input"};  // last: its thread stops before the state goes away
};

}  // namespace td
