#pragma once
// Helpers of the video tests: synthetic pictures, Annex B parsing and an independent decoder
// (libavcodec) to check what the encoders produce.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "webrtc/api/VideoCodec.h"

namespace td::test {

// A screen-like BGRA picture: a gradient background, a few "text" stripes and a box whose
// position depends on t, so that consecutive pictures differ a little.
inline std::shared_ptr<rtc::PixelBuffer> drawBgra(rtc::PixelBufferPool& pool, int t) {
  auto b = pool.acquire();
  const int w = b->width(), h = b->height();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->data(0) + size_t(y) * b->stride(0);
    for (int x = 0; x < w; ++x) {
      uint8_t* p = row + 4 * x;
      p[0] = uint8_t(x * 255 / w);        // B
      p[1] = uint8_t(y * 255 / h);        // G
      p[2] = uint8_t((x + y) * 127 / (w + h) + 64);  // R
      p[3] = 255;
      if ((y / 6) % 3 == 1 && (x / 4) % 5 != 0 && x > w / 8 && x < w / 2) p[0] = p[1] = p[2] = 20;  // "text"
    }
  }
  const int bx = (t * 7) % std::max(1, w - w / 4), by = (t * 3) % std::max(1, h - h / 4);
  for (int y = by; y < by + h / 4 && y < h; ++y)
    for (int x = bx; x < bx + w / 4 && x < w; ++x) {
      uint8_t* p = b->data(0) + size_t(y) * b->stride(0) + 4 * x;
      p[0] = 40, p[1] = 40, p[2] = 230;  // red box
    }
  return b;
}

// Noise that changes every picture: hard to compress, so rate control shows in the sizes.
inline std::shared_ptr<rtc::PixelBuffer> drawNoise(rtc::PixelBufferPool& pool, uint32_t seed) {
  auto b = pool.acquire();
  uint32_t s = seed * 2654435761u + 1;
  for (int y = 0; y < b->height(); ++y) {
    uint8_t* row = b->data(0) + size_t(y) * b->stride(0);
    for (int x = 0; x < b->width() * 4; ++x) {
      s = s * 1664525u + 1013904223u;
      row[x] = uint8_t(s >> 24);
    }
  }
  return b;
}

inline rtc::VideoFrame frameOf(std::shared_ptr<rtc::PixelBuffer> buffer, int index) {
  rtc::VideoFrame f;
  f.buffer = std::move(buffer);
  f.timestampNs = 1'000'000'000LL + int64_t(index) * 33'333'333;
  f.rtpTimestamp = uint32_t(1000 + index * 3000);
  return f;
}

struct Nal {
  int type = 0;
  const uint8_t* data = nullptr;  // after the start code, header byte first
  size_t size = 0;
};

// The NAL units of an Annex B stream (3- or 4-byte start codes).
inline std::vector<Nal> nalUnits(const std::vector<uint8_t>& b) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<Nal> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    while (end > starts[k] && b[end - 1] == 0) --end;  // trailing zero of a 4-byte start code
    out.push_back(Nal{b[starts[k]] & 0x1f, b.data() + starts[k], end - starts[k]});
  }
  return out;
}

inline std::vector<int> nalTypes(const std::vector<uint8_t>& b) {
  std::vector<int> t;
  for (auto& n : nalUnits(b)) t.push_back(n.type);
  return t;
}

struct SpsHead {
  int profileIdc = -1;
  int constraints = -1;  // constraint_set0..5 flags byte
  int levelIdc = -1;
};

inline SpsHead spsHead(const std::vector<uint8_t>& b) {
  for (auto& n : nalUnits(b))
    if (n.type == 7 && n.size >= 4) return SpsHead{n.data[1], n.data[2], n.data[3]};
  return {};
}

struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed planes
  uint8_t lumaAt(int x, int yy) const { return y[size_t(yy) * width + x]; }
};

// libavcodec's decoder, without frame threading, so each access unit gives its picture at once.
class AvDecoder {
 public:
  explicit AvDecoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ok_ = codec && avcodec_open2(ctx_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AvDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }

  // Pictures that came out for this access unit; errors counts rejected input.
  std::vector<DecodedPicture> decode(const std::vector<uint8_t>& data) {
    std::vector<DecodedPicture> out;
    std::vector<uint8_t> padded(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), data.data(), data.size());
    packet_->data = padded.data();
    packet_->size = int(data.size());
    if (avcodec_send_packet(ctx_, packet_) < 0) ++errors;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      DecodedPicture p;
      p.width = frame_->width;
      p.height = frame_->height;
      auto plane = [&](int i, int w, int h, std::vector<uint8_t>& dst) {
        dst.resize(size_t(w) * h);
        for (int r = 0; r < h; ++r) std::memcpy(dst.data() + size_t(r) * w, frame_->data[i] + size_t(r) * frame_->linesize[i], w);
      };
      plane(0, p.width, p.height, p.y);
      plane(1, (p.width + 1) / 2, (p.height + 1) / 2, p.u);
      plane(2, (p.width + 1) / 2, (p.height + 1) / 2, p.v);
      if (frame_->decode_error_flags) ++errors;
      out.push_back(std::move(p));
      av_frame_unref(frame_);
    }
    packet_->data = nullptr;
    packet_->size = 0;
    return out;
  }
  int errors = 0;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

// BT.601 limited-range luma of a BGRA pixel, as libyuv's ARGBToI420 computes it (within rounding).
inline int expectedLuma(const rtc::PixelBuffer& bgra, int x, int y) {
  const uint8_t* p = bgra.data(0) + size_t(y) * bgra.stride(0) + 4 * x;
  return int(std::lround(16 + (65.481 * p[2] + 128.553 * p[1] + 24.966 * p[0]) / 255.0));
}

// Mean absolute luma difference between a decoded picture and the BGRA source (same size).
inline double lumaError(const DecodedPicture& d, const rtc::PixelBuffer& bgra) {
  double sum = 0;
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) sum += std::abs(int(d.lumaAt(x, y)) - expectedLuma(bgra, x, y));
  return sum / (double(d.width) * d.height);
}

}  // namespace td::test
