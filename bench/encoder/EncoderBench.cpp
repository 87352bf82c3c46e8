// The host's encoder path (BGRA picture -> libyuv I420 -> x264) against ffmpeg with the same x264
// settings, on the same screen-like pictures, in one run.
//
// Pictures: a desktop with a terminal whose text scrolls (a line every 4 frames) and a text
// window dragged across the screen, drawn with cairo. The drawing is not timed. For each size the
// program measures, per frame, the wall time and the CPU time (getrusage of the process, all
// threads) of LowLatencyH264Encoder::encode, then feeds the same pictures to
// `ffmpeg -f rawvideo -pix_fmt bgra ... -c:v libx264 -preset ultrafast -tune zerolatency`
// through a pipe and reads ffmpeg's CPU time from wait4 (its start-up cost taken out by a second,
// short run).
//
// Usage: encoder_bench [--frames N] [--fps N] [--kbps N] [--sizes 1920x1080,2560x1440] [--ffmpeg PATH]
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <libyuv/convert.h>

#include "TDCore/LowLatencyH264Encoder.h"

extern char** environ;

namespace {

using td::rtc::PixelBuffer;
using td::rtc::PixelBufferPool;
using td::rtc::PixelFormat;

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double cpuMs(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::lround(p * double(v.size() - 1)));
  return v[i];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

const char* kWords[] = {"const", "auto", "frame", "encoder", "return", "session", "buffer", "width", "height",
                        "if", "for", "while", "std::vector", "pixel", "x264_encoder_encode", "libyuv::ARGBToI420",
                        "=", "->", "+=", "{", "}", "(nullptr)", "42", "0x1f", "timestampNs", "//", "TODO:"};

std::string textLine(unsigned seed, int words) {
  std::string s;
  unsigned x = seed * 2654435761u + 7;
  for (int i = 0; i < words; ++i) {
    x = x * 1664525u + 1013904223u;
    s += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
    s += ' ';
  }
  return s;
}

// Draws the desktop for frame t into a BGRA pixel buffer (cairo ARGB32 has the same byte order).
class Desktop {
 public:
  Desktop(int w, int h) : w_(w), h_(h) {}

  void draw(PixelBuffer& out, int t) {
    cairo_surface_t* s =
        cairo_image_surface_create_for_data(out.data(0), CAIRO_FORMAT_ARGB32, w_, h_, out.stride(0));
    cairo_t* cr = cairo_create(s);
    // Background: a flat colour with a soft vertical gradient, like a wallpaper.
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, h_);
    cairo_pattern_add_color_stop_rgb(bg, 0, 0.16, 0.22, 0.32);
    cairo_pattern_add_color_stop_rgb(bg, 1, 0.09, 0.12, 0.18);
    cairo_set_source(cr, bg);
    cairo_paint(cr);
    cairo_pattern_destroy(bg);
    // Top bar with a clock that changes every second.
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
    cairo_rectangle(cr, 0, 0, w_, 28);
    cairo_fill(cr);
    cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14);
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    char clock[32];
    std::snprintf(clock, sizeof clock, "10:%02d:%02d", (t / 3600) % 60, (t / 60) % 60);
    cairo_move_to(cr, w_ - 90, 19);
    cairo_show_text(cr, clock);

    // Terminal: left half, text scrolling up one line every 4 frames.
    const int tx = 40, ty = 60, tw = w_ / 2 - 60, th = h_ - 120;
    window(cr, tx, ty, tw, th, "terminal");
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
    cairo_rectangle(cr, tx, ty + 30, tw, th - 30);
    cairo_fill(cr);
    cairo_set_font_size(cr, 15);
    const int lineHeight = 19, lines = (th - 40) / lineHeight, first = t / 4;
    for (int i = 0; i < lines; ++i) {
      unsigned n = unsigned(first + i);
      cairo_set_source_rgb(cr, n % 7 == 0 ? 0.5 : 0.8, n % 5 == 0 ? 0.9 : 0.8, n % 7 == 0 ? 0.5 : 0.8);
      cairo_move_to(cr, tx + 8, ty + 50 + i * lineHeight);
      cairo_show_text(cr, textLine(n, 4 + int(n % 9)).c_str());
    }

    // A document window dragged across the screen (6 px right, 3 px down a frame, bouncing).
    const int dw = w_ / 3, dh = h_ / 2;
    const int rangeX = w_ - dw, rangeY = h_ - dh - 30;
    int px = (t * 6) % (2 * rangeX), py = (t * 3) % (2 * rangeY);
    if (px > rangeX) px = 2 * rangeX - px;
    if (py > rangeY) py = 2 * rangeY - py;
    window(cr, px, 30 + py, dw, dh, "document");
    cairo_set_source_rgb(cr, 0.98, 0.98, 0.97);
    cairo_rectangle(cr, px, 30 + py + 30, dw, dh - 30);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
    cairo_rectangle(cr, px + 16, 30 + py + 46, dw - 32, 40);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 13);
    for (int i = 0; i < (dh - 120) / 17; ++i) {
      cairo_move_to(cr, px + 16, 30 + py + 110 + i * 17);
      cairo_show_text(cr, textLine(unsigned(1000 + i), 6 + i % 5).c_str());
    }
    cairo_destroy(cr);
    cairo_surface_flush(s);
    cairo_surface_destroy(s);
  }

 private:
  static void window(cairo_t* cr, int x, int y, int w, int h, const char* title) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_rectangle(cr, x + 6, y + 6, w, h);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.87);
    cairo_rectangle(cr, x, y, w, 30);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_set_font_size(cr, 14);
    cairo_move_to(cr, x + 12, y + 20);
    cairo_show_text(cr, title);
  }

  int w_, h_;
};

struct Options {
  int frames = 300;
  int fps = 60;
  int kbps = 20000;
  std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {2560, 1440}};
  std::string ffmpeg = "ffmpeg";
};

struct Result {
  std::vector<double> wall, cpu, convert;
  size_t bytes = 0;
  double ffmpegCpuPerFrame = -1;
  double ffmpegWall = -1;
};

Result runOurs(const Options& o, int w, int h) {
  Result r;
  auto pool = PixelBufferPool::create(PixelFormat::BGRA, w, h, 3);
  auto scratch = PixelBufferPool::create(PixelFormat::I420, w, h, 1)->acquire();
  Desktop desktop(w, h);
  td::LowLatencyH264Encoder encoder(td::rtc::VideoCodecInfo{"H264", {{"profile-level-id", "42e034"}}, {}});
  encoder.setCallback([&](const td::rtc::EncodedImage& image, const td::rtc::CodecSpecificInfo&) {
    r.bytes += image.size();
    return true;
  });
  td::rtc::VideoEncoderSettings settings;
  settings.width = w;
  settings.height = h;
  settings.startBitrateKbps = uint32_t(o.kbps);
  settings.maxFramerate = uint32_t(o.fps);
  if (encoder.startEncode(settings, 2) != 0) {
    std::fprintf(stderr, "encoder failed to start at %dx%d\n", w, h);
    std::exit(1);
  }
  for (int i = 0; i < o.frames; ++i) {
    auto buffer = pool->acquire();
    desktop.draw(*buffer, i);
    td::rtc::VideoFrame frame;
    frame.buffer = buffer;
    frame.timestampNs = int64_t(i) * 1000000000 / o.fps;
    frame.rtpTimestamp = uint32_t(i * 90000 / o.fps);
    const double c0 = cpuMs(), t0 = nowMs();
    encoder.encode(frame, {});
    const double t1 = nowMs(), c1 = cpuMs();
    r.wall.push_back(t1 - t0);
    r.cpu.push_back(c1 - c0);
    // The conversion alone, on the same picture, for the break-down.
    const double k0 = nowMs();
    libyuv::ARGBToI420(buffer->data(0), buffer->stride(0), scratch->data(0), scratch->stride(0), scratch->data(1),
                       scratch->stride(1), scratch->data(2), scratch->stride(2), w, h);
    r.convert.push_back(nowMs() - k0);
  }
  return r;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

// ffmpeg's CPU time (ms) for the first `frames` pictures, or a negative value when it failed.
double runFfmpeg(const Options& o, int w, int h, int frames, double* wallMs) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string rate = std::to_string(o.fps);
  const std::string kbps = std::to_string(o.kbps) + "k";
  const std::string buf = std::to_string(o.kbps / 2) + "k";
  // The encoder's own settings: baseline, ultrafast, zero latency, ABR with a half-second VBV at
  // the same rate, infinite key-frame interval, no scene-cut key frames.
  std::vector<std::string> args = {o.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "rawvideo",
                                   "-pix_fmt", "bgra", "-s", size, "-r", rate, "-i", "pipe:0", "-an", "-c:v",
                                   "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                                   "baseline", "-b:v", kbps, "-maxrate", kbps, "-bufsize", buf, "-x264-params",
                                   "keyint=infinite:scenecut=0", "-f", "null", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, o.ffmpeg.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  if (rc != 0) {
    close(pipeFds[1]);
    std::fprintf(stderr, "cannot run %s: %s\n", o.ffmpeg.c_str(), std::strerror(rc));
    return -1;
  }
  auto pool = PixelBufferPool::create(PixelFormat::BGRA, w, h, 2);
  Desktop desktop(w, h);
  const double t0 = nowMs();
  bool ok = true;
  for (int i = 0; i < frames && ok; ++i) {
    auto buffer = pool->acquire();
    desktop.draw(*buffer, i);
    for (int y = 0; y < h && ok; ++y) ok = writeAll(pipeFds[1], buffer->data(0) + size_t(y) * buffer->stride(0), size_t(w) * 4);
  }
  close(pipeFds[1]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (wallMs) *wallMs = nowMs() - t0;
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed (status %d)\n", status);
    return -1;
  }
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// ffmpeg's CPU per frame without its start-up and encoder set-up: the difference between a run
// of all frames and a run of the first few, divided by the difference in frames.
void measureFfmpeg(const Options& o, int w, int h, Result& r) {
  const int few = std::max(1, std::min(10, o.frames / 4));
  const double all = runFfmpeg(o, w, h, o.frames, &r.ffmpegWall);
  const double start = o.frames > few ? runFfmpeg(o, w, h, few, nullptr) : 0;
  if (all < 0 || start < 0) return;
  r.ffmpegCpuPerFrame = o.frames > few ? (all - start) / (o.frames - few) : all / o.frames;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--frames")
      o.frames = std::max(1, std::atoi(next().c_str()));
    else if (a == "--fps")
      o.fps = std::max(1, std::atoi(next().c_str()));
    else if (a == "--kbps")
      o.kbps = std::max(100, std::atoi(next().c_str()));
    else if (a == "--ffmpeg")
      o.ffmpeg = next();
    else if (a == "--sizes") {
      o.sizes.clear();
      std::string list = next();
      size_t pos = 0;
      while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int w = 0, h = 0;
        if (std::sscanf(item.c_str(), "%dx%d", &w, &h) == 2 && w > 1 && h > 1) o.sizes.emplace_back(w, h);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: encoder_bench [--frames N] [--fps N] [--kbps N] [--sizes WxH,...] [--ffmpeg PATH]\n");
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = parse(argc, argv);
  std::printf("encoder path: BGRA -> libyuv I420 -> x264 (ultrafast, zerolatency, baseline, ABR %d kbit/s, VBV %d kbit)\n",
              o.kbps, o.kbps / 2);
  std::printf("content: cairo desktop, scrolling terminal + dragged window, %d frames at %d fps per size\n", o.frames,
              o.fps);
  std::printf("ffmpeg: same pictures through a pipe, -f rawvideo -pix_fmt bgra, -pix_fmt yuv420p -c:v libx264 same settings\n\n");
  std::printf("%-10s | %-46s | %-13s | %-17s\n", "", "TarnDesktop path: convert+encode, ms/frame", "libyuv only",
              "ffmpeg libx264");
  std::printf("%-10s | %8s %8s %9s %9s %8s | %6s %6s | %8s %8s\n", "size", "wall p50", "wall p95", "cpu p50",
              "cpu p95", "cpu mean", "p50", "p95", "cpu mean", "ratio");
  for (auto [w, h] : o.sizes) {
    Result r = runOurs(o, w, h);
    measureFfmpeg(o, w, h, r);
    const double ourMean = mean(r.cpu);
    char size[24];
    std::snprintf(size, sizeof size, "%dx%d", w, h);
    char ff[24] = "n/a", ratio[24] = "n/a";
    if (r.ffmpegCpuPerFrame > 0) {
      std::snprintf(ff, sizeof ff, "%.2f", r.ffmpegCpuPerFrame);
      std::snprintf(ratio, sizeof ratio, "%.2f", ourMean / r.ffmpegCpuPerFrame);
    }
    std::printf("%-10s | %8.2f %8.2f %9.2f %9.2f %8.2f | %6.2f %6.2f | %8s %8s\n", size, percentile(r.wall, 0.5),
                percentile(r.wall, 0.95), percentile(r.cpu, 0.5), percentile(r.cpu, 0.95), ourMean,
                percentile(r.convert, 0.5), percentile(r.convert, 0.95), ff, ratio);
    std::printf("%-10s |   stream %.1f kB/frame, %.2f Mbit/s at %d fps; ffmpeg wall incl. drawing %.0f ms\n", "",
                double(r.bytes) / o.frames / 1024, double(r.bytes) * 8 * o.fps / o.frames / 1e6, o.fps,
                r.ffmpegWall);
  }
  std::printf("\ncpu = getrusage CPU time of all threads per frame; ratio = our cpu mean / ffmpeg cpu mean (lower is better)\n");
  return 0;
}
