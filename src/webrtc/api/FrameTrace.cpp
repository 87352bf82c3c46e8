/*
 * Appends one text line per mark to a file opened on first use; a null sink means tracing stays
 * off for the whole run.
 */
#include "webrtc/api/FrameTrace.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace td::rtc::FrameTrace {

namespace {

struct Sink {
  std::mutex mutex;
  std::unique_ptr<FILE, decltype(&std::fclose)> file{nullptr, &std::fclose};
};

Sink* sink() {
  // Initialized once even when threads race here, so a failed open is not retried.
  static Sink* const instance = [] () -> Sink* {
    const char* path = std::getenv("TD_FRAME_TRACE");
    if (!path || !*path) return nullptr;
    auto* s = new Sink;  // lives until the process exits, so that late marks find it
    s->file.reset(std::fopen(path, "a"));
    if (!s->file) {
      delete s;
      return nullptr;
    }
    return s;
  }();
  return instance;
}

}  // namespace

bool enabled() { return sink() != nullptr; }

void mark(const char* stage, int64_t ns, int64_t key) {
  Sink* s = sink();
  if (!s) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  std::fprintf(s->file.get(), "%s %" PRId64 " %" PRId64 "\n", stage, ns, key);
  // Keeps the lines already marked if the process later crashes.
  std::fflush(s->file.get());
}

}  // namespace td::rtc::FrameTrace
