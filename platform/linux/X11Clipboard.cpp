/*
 * Carries the X CLIPBOARD selection both ways on one thread, which runs the event loop once
 * start() has set up the connection, the atoms and a hidden window. When XFIXES reports a new
 * owner, the thread asks for its targets, reads its text and PNG one after the other and passes
 * them to onChange as one copy. In the other direction set() leaves content under mutex_ and rings
 * an eventfd; the thread then claims the selection and answers requests from owned_. Data above
 * kIncrChunk goes out in pieces, tracked in outgoing_ by requestor window and property.
 */
#include "platform/linux/X11Clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <iterator>

namespace td::platform {

namespace {

// Latin-1 (the STRING target) to UTF-8 and back; characters outside Latin-1 become '?'.
std::string latin1ToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += char(c);
    } else {
      // A Latin-1 byte is its own code point, so from 0x80 up it takes two UTF-8 bytes: 0xE9
      // becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string utf8ToLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes to step over, so a longer character yields a single '?'.
    // A stray continuation byte counts as length 1 and also becomes '?'.
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // Two-byte characters up to lead byte 0xC3 end at U+00FF, the last of Latin-1. C3 A9 gives (3
    // << 6) | 0x29 = 0xE9; E2 82 AC has length 3 and gives '?'. A lead byte cut off at the end of
    // the text gives '?' too.
    if (length == 2 && i + 1 < text.size() && c <= 0xc3)
      out += char(((c & 0x1f) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3f));
    else
      out += length == 1 && c < 0x80 ? char(c) : '?';
    i += length;
  }
  return out;
}

// Whole properties are read up to this many 32-bit units at once.
constexpr long kReadUnits = 0x1fffffff;

}  // namespace

std::unique_ptr<Clipboard> makeClipboard(size_t limit) { return std::make_unique<X11Clipboard>(limit); }

X11Clipboard::X11Clipboard(size_t limit, std::chrono::milliseconds stallLimit)
    : limit_(limit), stallLimit_(stallLimit) {}

// The order matters: the thread is told to stop, woken out of poll and joined, and only then are
// the descriptor it polls and the window it uses taken away. On a broken connection the window is
// left alone, since the server drops it with the connection.
X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
  if (display_ && window_ && !connection_->lost()) XDestroyWindow(display_, window_);
}

// Returns an empty string on success, otherwise the reason. The thread starts last, when the
// fields it reads are set; from then on the X connection is used there.
std::string X11Clipboard::start() {
  try {
    connection_ = X11Connection::open();
  } catch (const std::exception& error) {
    return error.what();
  }
  display_ = connection_->display();
  int errorBase = 0;
  if (!XFixesQueryExtension(display_, &fixesEvent_, &errorBase)) return "the X server has no XFIXES extension";
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return "cannot create an event descriptor";

  clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
  utf8_ = XInternAtom(display_, "UTF8_STRING", False);
  targets_ = XInternAtom(display_, "TARGETS", False);
  incr_ = XInternAtom(display_, "INCR", False);
  text_ = XInternAtom(display_, "TEXT", False);
  timestamp_ = XInternAtom(display_, "TIMESTAMP", False);
  plainUtf8_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
  png_ = XInternAtom(display_, "image/png", False);
  property_ = XInternAtom(display_, "TD_CLIPBOARD", False);

  XSetWindowAttributes attributes{};
  // Property changes on this window carry two things: the pieces of an incremental read and the
  // answer to serverTime().
  attributes.event_mask = PropertyChangeMask;
  // The window is never mapped; it exists to own the selection and to receive converted data in
  // property_.
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                          CopyFromParent, CWEventMask, &attributes);
  XFixesSelectSelectionInput(display_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
  // What is on the clipboard already counts as copied now.
  if (XGetSelectionOwner(display_, clipboard_) != None) startReading(CurrentTime);
  XFlush(display_);
  thread_ = std::thread([this] { run(); });
  return {};
}

// Callable while the thread is busy: it holds the lock just for the move. Of several calls made
// before the thread looks, the last one wins.
void X11Clipboard::set(ClipboardContent content) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::move(content);
  }
  wake();
}

void X11Clipboard::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
}

void X11Clipboard::run() {
  pthread_setname_np(pthread_self(), "tdhost.clipboard");
  // The first descriptor wakes the loop for the X server, the second for set() and the destructor.
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    while (!connection_->lost() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    if (connection_->lost()) return;
    // The stall limit also sets how long poll may sleep, so a requestor that went silent is
    // dropped without any event arriving; -1 waits without limit.
    const int timeout = dropStalled();
    // Flushes what is still to be sent; events that came in meanwhile are handled before waiting,
    // since the descriptor stays quiet for what Xlib has already read.
    if (XPending(display_) > 0) continue;
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter; otherwise poll would return at once on every turn.
      uint64_t count = 0;
      [[maybe_unused]] auto got = read(wakeFd_, &count, sizeof count);
      std::optional<ClipboardContent> content;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // The content is taken out under the lock but used after it is released, because
        // takeOwnership can wait up to two seconds for the server and set() would block for that
        // long.
        content.swap(pending_);
      }
      if (content) takeOwnership(std::move(*content));
    }
  }
}

void X11Clipboard::handle(XEvent& event) {
  if (event.type == fixesEvent_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // XFIXES reports our own claims as well; reading those would hand our own content back as a
    // copy. With no owner there is nothing to read.
    if (notify.selection != clipboard_ || notify.owner == window_ || notify.owner == None) return;
    owning_ = false;
    // Hand-overs under way hold their own share of the data, so they run on after owned_ is
    // emptied.
    owned_ = {};
    startReading(notify.selection_timestamp);
    return;
  }
  switch (event.type) {
    case SelectionNotify:
      onSelectionNotify(event.xselection);
      break;
    case SelectionRequest:
      serve(event.xselectionrequest);
      break;
    case SelectionClear:
      if (event.xselectionclear.selection == clipboard_) {
        owning_ = false;
        owned_ = {};
      }
      break;
    // A new value on our window is the next incoming piece. A deletion is a requestor asking for
    // its next outgoing piece; deletions on our own window find no entry in outgoing_ and do
    // nothing.
    case PropertyNotify:
      if (event.xproperty.window == window_ && event.xproperty.atom == property_ &&
          event.xproperty.state == PropertyNewValue && incoming_ && incoming_->incremental)
        readPiece();
      else if (event.xproperty.state == PropertyDelete)
        continueOutgoing(event.xproperty.window, event.xproperty.atom);
      break;
    case DestroyNotify:
      dropOutgoing(event.xdestroywindow.window);
      break;
    default:
      break;
  }
}

// ---- reading what another program copied ----

void X11Clipboard::startReading(Time time) {
  // A copy made while an earlier one is still being read replaces it; the unfinished one is not
  // reported.
  reading_ = Reading{.time = time};
  request(targets_);
}

void X11Clipboard::request(Atom target) {
  incoming_.reset();
  // Remembered so that onSelectionNotify can ignore an answer for another target.
  requested_ = target;
  // Removes leftovers, so that what is read from the property later comes from this request.
  XDeleteProperty(display_, window_, property_);
  XConvertSelection(display_, clipboard_, target, property_, window_, reading_->time);
}

// The next target the owner offers, or, when all are read, the copy reported whole.
void X11Clipboard::readNext() {
  // Targets are read strictly one at a time because they all arrive in the same property.
  if (!reading_->targets.empty()) {
    const Atom target = reading_->targets.front();
    reading_->targets.erase(reading_->targets.begin());
    request(target);
    return;
  }
  ClipboardContent content = std::move(reading_->content);
  reading_.reset();
  // Runs on the clipboard thread, after the reading state is cleared. It is called even when no
  // target could be read, with empty content.
  if (onChange) onChange(std::move(content));
}

void X11Clipboard::onSelectionNotify(const XSelectionEvent& event) {
  if (event.selection != clipboard_ || event.requestor != window_ || !reading_ || event.target != requested_) return;
  if (requested_ == targets_) {
    onTargets(event);
    return;
  }
  if (event.property == None) {
    // No UTF-8 from this owner: plain Latin-1 then. Otherwise this kind is not to be had.
    if (requested_ == utf8_)
      request(XA_STRING);
    else
      readNext();
    return;
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Property lengths count 4-byte units, rounded up here to cover the limit: 1000 bytes give 252
  // units, or 1008 bytes. A property of 5000 bytes then returns items = 1008 and after = 3992.
  const long units = long(limit_ / 4 + 2);
  if (XGetWindowProperty(display_, window_, property_, 0, units, False, AnyPropertyType, &type, &format, &items,
                         &after, &data) != Success) {
    readNext();
    return;
  }
  incoming_ = Incoming{};
  if (type == incr_) {
    // Deleting the property asks the owner for the first piece.
    incoming_->incremental = true;
  } else if (data && format == 8) {
    // The full size is known even when just part was read, so an oversized property is reported by
    // its size and its data is not kept.
    incoming_->total = items + after;
    if (incoming_->total <= limit_) incoming_->data.assign(reinterpret_cast<char*>(data), items);
    incoming_->latin1 = type == XA_STRING;
  }
  if (data) XFree(data);
  // Tells the owner that the data was taken. For an incremental transfer the pieces follow as
  // property events, and readPiece() finishes the target instead of the line below.
  XDeleteProperty(display_, window_, property_);
  if (!incoming_->incremental) finishTarget();
}

// The owner's list of targets decides what is read: its best text target, then image/png.
void X11Clipboard::onTargets(const XSelectionEvent& event) {
  if (event.property == None) {
    // An owner that cannot list its targets: text as before TARGETS existed.
    reading_->targets = {utf8_};
    readNext();
    return;
  }
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool utf8 = false, plainUtf8 = false, latin1 = false, png = false;
  if (XGetWindowProperty(display_, window_, property_, 0, 1024, True, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 32) {
    // 32-bit property items come back as longs.
    const auto* atoms = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      const Atom atom = Atom(atoms[i]);
      utf8 |= atom == utf8_;
      plainUtf8 |= atom == plainUtf8_;
      latin1 |= atom == XA_STRING;
      png |= atom == png_;
    }
  }
  if (data) XFree(data);
  reading_->targets.clear();
  // At most one text target is read, the first available of UTF8_STRING, text/plain in UTF-8 and
  // STRING. STRING comes last because it cannot hold characters outside Latin-1.
  if (utf8 || plainUtf8 || latin1) reading_->targets.push_back(utf8 ? utf8_ : plainUtf8 ? plainUtf8_ : XA_STRING);
  if (png) reading_->targets.push_back(png_);
  readNext();
}

void X11Clipboard::readPiece() {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The True argument deletes the property once it is read, which asks the owner for the next
  // piece.
  if (XGetWindowProperty(display_, window_, property_, 0, kReadUnits, True, AnyPropertyType, &type, &format, &items,
                         &after, &data) != Success)
    return;
  const size_t bytes = data && format == 8 ? items : 0;
  if (bytes > 0) {
    incoming_->latin1 = type == XA_STRING;
    // The total keeps growing after the data is thrown away, so the reported size is the real one.
    // With a limit of 1000, pieces of 600 and 600 give 1200, and nothing more is stored.
    incoming_->total += bytes;
    if (incoming_->total <= limit_)
      incoming_->data.append(reinterpret_cast<char*>(data), bytes);
    else
      incoming_->data.clear();  // drained to the end, not kept
  }
  if (data) XFree(data);
  if (bytes == 0) finishTarget();  // the empty piece ends the transfer
}

void X11Clipboard::finishTarget() {
  // Moved out and reset first, since readNext() may start the next request, which uses incoming_
  // again.
  Incoming done = std::move(*incoming_);
  incoming_.reset();
  ClipboardContent& content = reading_->content;
  if (requested_ == png_) {
    if (done.total > limit_)
      content.pngTooLarge = done.total;
    else
      content.png = std::move(done.data);
  } else if (done.total > limit_) {
    content.textTooLarge = done.total;
  } else {
    content.text = done.latin1 ? latin1ToUtf8(done.data) : std::move(done.data);
  }
  readNext();
}

// ---- owning the selection ----

Time X11Clipboard::serverTime() {
  // A zero-length append to a property of our window comes back with the server's time.
  XChangeProperty(display_, window_, timestamp_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
  XEvent event;
  struct Match {
    Window window;
    Atom atom;
  } match{window_, timestamp_};
  // Takes just the matching event off the queue; the others stay for run(). When nothing matches,
  // XCheckIfEvent also flushes the append to the server.
  auto matches = [](Display*, XEvent* e, XPointer arg) -> Bool {
    auto* m = reinterpret_cast<Match*>(arg);
    return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
  };
  // Not XIfEvent: on a connection that breaks meanwhile it would spin for ever. A server that
  // does not answer within the limit leaves the time unknown (CurrentTime).
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!connection_->lost()) {
    if (XCheckIfEvent(display_, &event, matches, reinterpret_cast<XPointer>(&match))) return event.xproperty.time;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    // Sleeps at most 100 ms at a time, so the loop looks at the connection and the deadline again
    // even when nothing arrives.
    poll(&fd, 1, int(std::min<int64_t>(left, 100)));
  }
  return CurrentTime;
}

void X11Clipboard::takeOwnership(ClipboardContent content) {
  // Also drops the Latin-1 text cached for the previous content.
  owned_ = {};
  // Shared ownership lets an incremental hand-over finish with the old content after newer content
  // replaces it here.
  if (content.text) owned_.text = std::make_shared<const std::string>(std::move(*content.text));
  if (content.png) owned_.png = std::make_shared<const std::string>(std::move(*content.png));
  ownedSince_ = serverTime();
  XSetSelectionOwner(display_, clipboard_, window_, ownedSince_);
  // XSetSelectionOwner reports no failure, and the server ignores a claim older than the last
  // change of owner, so the owner is asked for again.
  owning_ = XGetSelectionOwner(display_, clipboard_) == window_;
}

// Each request gets a reply, because the requestor is waiting for one; a property of None means
// refused.
void X11Clipboard::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Old clients name no property: the target's name is used for it.
  const Atom property = request.property != None ? request.property : request.target;
  // answer() writes the data before the reply is sent, so the requestor finds the property filled
  // when the notice arrives.
  if (request.selection == clipboard_ && owning_ && answer(request, property)) reply.property = property;
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

// Puts the requested form of the content into the requestor's property, or begins an incremental
// hand-over. False means the target is not on offer or the requestor's window is gone.
bool X11Clipboard::answer(const XSelectionRequestEvent& request, Atom property) {
  const Atom target = request.target;
  if (target == targets_) {
    std::vector<Atom> list = {targets_, timestamp_};
    if (owned_.text) list.insert(list.end(), {utf8_, plainUtf8_, text_, XA_STRING});
    if (owned_.png) list.push_back(png_);
    // Xlib takes format 32 data as an array of longs, which is the size of Atom, so the list can
    // go in as it stands.
    XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
    return true;
  }
  if (target == timestamp_) {
    long time = long(ownedSince_);
    XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&time), 1);
    return true;
  }
  Atom type;
  Shared data;
  if ((target == utf8_ || target == text_) && owned_.text) {
    type = utf8_;
    data = owned_.text;
  } else if (target == plainUtf8_ && owned_.text) {
    type = plainUtf8_;
    data = owned_.text;
  } else if (target == XA_STRING && owned_.text) {
    type = XA_STRING;
    // Converted on the first request for STRING and kept for later ones.
    if (!owned_.latin1) owned_.latin1 = std::make_shared<const std::string>(utf8ToLatin1(*owned_.text));
    data = owned_.latin1;
  } else if (target == png_ && owned_.png) {
    type = png_;
    data = owned_.png;
  } else {
    return false;
  }
  if (data->size() > kIncrChunk) {
    // Incremental: announce the size; each deletion of the property by the requestor asks for
    // the next piece, and the end of its window ends the hand-over.
    long size = long(data->size());
    const bool started = connection_->succeeds([&] {
      // Events are selected before the property is written; the other way round, a quick deletion
      // by the requestor could be missed and the transfer would stall.
      XSelectInput(display_, request.requestor, PropertyChangeMask | StructureNotifyMask);
      XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
    });
    if (!started) return false;  // the requestor is gone already
    // The offset starts at 0 because the property holds just the size so far; the first deletion
    // brings the first data. Keying by window and property lets one window receive text and PNG at
    // the same time.
    outgoing_[{request.requestor, property}] =
        Outgoing{request.requestor, property, type, std::move(data), 0, Clock::now()};
    countTransfers();
    return true;
  }
  XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data->data()), int(data->size()));
  return true;
}

void X11Clipboard::continueOutgoing(Window requestor, Atom property) {
  auto it = outgoing_.find({requestor, property});
  if (it == outgoing_.end()) return;
  Outgoing& out = it->second;
  // Content of two and a half chunks goes out as one chunk, one chunk, half a chunk and then 0
  // bytes, as the offset has reached the size.
  const size_t piece = std::min(kIncrChunk, out.data->size() - out.offset);
  const bool written = connection_->succeeds([&] {
    XChangeProperty(display_, requestor, property, out.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(out.data->data() + out.offset), int(piece));
  });
  if (!written) {
    // This erases the entry that it and out refer to, so neither may be used afterwards.
    dropOutgoing(requestor);  // BadWindow: the requestor went away before its end was reported
    return;
  }
  out.offset += piece;
  // Each piece restarts the stall limit, so a slow requestor is kept as long as it goes on asking.
  out.lastProgress = Clock::now();
  if (piece == 0) endOutgoing(it);  // the empty piece just written ends the transfer
}

void X11Clipboard::endOutgoing(std::map<std::pair<Window, Atom>, Outgoing>::iterator it) {
  // Copied first, since the key goes away with the erased entry.
  const Window requestor = it->first.first;
  outgoing_.erase(it);
  countTransfers();
  const bool more = std::any_of(outgoing_.begin(), outgoing_.end(),
                                [&](const auto& entry) { return entry.first.first == requestor; });
  // Its events are no longer wanted (an error, if the window has gone, is of no interest).
  if (!more) XSelectInput(display_, requestor, NoEventMask);
}

void X11Clipboard::countTransfers() {
  // Hand-overs of the same content share one string, so its bytes count once: two requestors
  // fetching the same 5 MB make 2 transfers and 5 MB.
  std::vector<const std::string*> distinct;
  size_t bytes = 0;
  for (const auto& [key, out] : outgoing_) {
    if (std::find(distinct.begin(), distinct.end(), out.data.get()) != distinct.end()) continue;
    distinct.push_back(out.data.get());
    bytes += out.data->size();
  }
  transfers_.store(outgoing_.size());
  transferBytes_.store(bytes);
}

void X11Clipboard::dropOutgoing(Window requestor) {
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    // The iterator moves on before endOutgoing erases the current entry; erasing from a map leaves
    // the other iterators valid.
    auto current = it++;
    if (current->first.first == requestor) endOutgoing(current);
  }
}

// Drops the hand-overs that made no progress for the stall limit; gives the milliseconds until
// the next one would (-1: none left).
int X11Clipboard::dropStalled() {
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    auto current = it++;
    // With a stall limit of 1000 ms and the last piece 400 ms ago, 600 ms are left; the smallest
    // such remainder becomes the poll timeout.
    const auto deadline = current->second.lastProgress + stallLimit_;
    if (deadline <= now)
      endOutgoing(current);
    else
      next = std::min(next, deadline);
  }
  if (next == Clock::time_point::max()) return -1;
  // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return at once and the loop
  // spin until the deadline.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return int(std::min<long long>(wait, INT_MAX));
}

}  // namespace td::platform
