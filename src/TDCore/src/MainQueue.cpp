#include "TDCore/MainQueue.h"

#include "PostAndWait.h"

#include <glib.h>

#include <cstdlib>
#include <thread>

// GLib hands a job from the posting thread to the main thread under its own locks, which
// ThreadSanitizer cannot see (GLib is not instrumented and locks with futexes). The job's address
// marks that hand-over for it: released when posted, acquired where the main loop runs and frees it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TD_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TD_TSAN 1
#endif
#ifdef TD_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace td {

namespace {
std::thread::id mainThreadId = std::this_thread::get_id();

struct Job {
  std::function<void()> fn;
};

void handOver(Job* job) {
#ifdef TD_TSAN
  __tsan_release(job);
#else
  (void)job;
#endif
}

void takeOver(Job* job) {
#ifdef TD_TSAN
  __tsan_acquire(job);
#else
  (void)job;
#endif
}

gboolean runJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  takeOver(job);
  job->fn();
  return G_SOURCE_REMOVE;
}

void destroyJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  takeOver(job);
  delete job;
}

// Attaches a source that runs and then frees job on the main thread.
void attach(GSource* source, Job* job) {
  g_source_set_callback(source, runJob, job, destroyJob);
  handOver(job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}
}  // namespace

namespace MainQueue {

void adoptCurrentThread() {
  mainThreadId = std::this_thread::get_id();
  // The main loop's context (and its wake-up descriptor) exists before any other thread does, so
  // threads started later see it made. Made lazily instead, by the first thread to post, the
  // others would get it through GLib's own once-lock, which ThreadSanitizer cannot see.
  g_main_context_default();
}

bool isMainThread() { return std::this_thread::get_id() == mainThreadId; }

void post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  attach(source, new Job{std::move(fn)});
}

void sync(const std::function<void()>& fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  postAndWait(post, fn);
}

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  GSource* source = g_timeout_source_new(guint(delay.count() < 0 ? 0 : delay.count()));
  attach(source, new Job{std::move(fn)});
}

void run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  std::abort();  // never reached: nothing quits the main loop
}

}  // namespace MainQueue

struct RepeatingTimer::State {
  std::function<void()> tick;
  guint sourceId = 0;
};

namespace {
gboolean tickTimer(gpointer data) {
  // Keep the state alive while the tick runs, even if the tick cancels the timer.
  auto state = *static_cast<std::shared_ptr<RepeatingTimer::State>*>(data);
  if (state->sourceId == 0) return G_SOURCE_REMOVE;
  if (state->tick) state->tick();
  return state->sourceId == 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}
void destroyTimerState(gpointer data) { delete static_cast<std::shared_ptr<RepeatingTimer::State>*>(data); }
}  // namespace

RepeatingTimer::RepeatingTimer(std::chrono::milliseconds interval, std::function<void()> tick)
    : state_(std::make_shared<State>()) {
  state_->tick = std::move(tick);
  GSource* source = g_timeout_source_new(guint(interval.count()));
  g_source_set_callback(source, tickTimer, new std::shared_ptr<State>(state_), destroyTimerState);
  state_->sourceId = g_source_attach(source, nullptr);
  g_source_unref(source);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
  if (state_->sourceId != 0) {
    guint id = state_->sourceId;
    state_->sourceId = 0;
    if (GSource* s = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(s);
  }
}

std::unique_ptr<RepeatingTimer> repeating(std::chrono::milliseconds every, std::function<void()> tick) {
  return std::make_unique<RepeatingTimer>(every, std::move(tick));
}

}  // namespace td
