#include "Capture/CursorWatcher.h"

#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <chrono>

#include "TDCore/Log.h"

namespace td {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(50);

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

CursorWatcher::CursorWatcher(std::function<double()> screenWidth)
    : CursorWatcher(std::move(screenWidth), platform::makeCursorSource()) {}

CursorWatcher::CursorWatcher(std::function<double()> screenWidth, std::unique_ptr<platform::CursorSource> source)
    : screenWidth_(std::move(screenWidth)), source_(std::move(source)), self_(std::make_shared<CursorWatcher*>(this)) {}

CursorWatcher::~CursorWatcher() { stop(); }

void CursorWatcher::start() {
  if (timer_) return;
  timer_ = repeating(kPollInterval, [this] { poll(); });
  followPointer();
  std::weak_ptr<CursorWatcher*> weak = self_;
  MainQueue::post([weak] {
    if (auto self = weak.lock(); self && (*self)->timer_) (*self)->poll();
  });
}

void CursorWatcher::stop() {
  timer_.reset();
  tracker_.reset();  // joins the tracker's thread; reports it posted find the tracker gone
}

void CursorWatcher::followPointer() {
  auto tracker = platform::makePointerTracker();
  std::weak_ptr<CursorWatcher*> weak = self_;
  tracker->onMove = [weak](platform::PointerPosition pointer) {
    MainQueue::post([weak, pointer] {
      if (auto self = weak.lock(); self && (*self)->tracker_) (*self)->pointerMoved(pointer);
    });
  };
  if (std::string error = tracker->start(moveInterval); !error.empty()) {
    if (!trackerFailureLogged_) log("the pointer's position is not shown to viewers: " + error);
    trackerFailureLogged_ = true;
    return;
  }
  tracker_ = std::move(tracker);
}

void CursorWatcher::pointerMoved(platform::PointerPosition pointer) {
  pointer_ = pointer;
  updatePosition();
}

void CursorWatcher::updatePosition() {
  geometry_ = captureGeometry ? captureGeometry() : std::nullopt;
  if (!pointer_) return;
  CursorPosition position = positionIn(*pointer_, geometry_);
  if (position == position_) return;
  position_ = position;
  if (onPosition) onPosition(position);
}

CursorPosition CursorWatcher::positionIn(platform::PointerPosition pointer, const std::optional<CaptureGeometry>& g) {
  CursorPosition position{.t = "pos"};
  const int dx = pointer.x - (g ? g->x : 0), dy = pointer.y - (g ? g->y : 0);
  if (!g || g->pictureWidth <= 0 || g->pictureHeight <= 0 || dx < 0 || dy < 0 || dx >= g->width || dy >= g->height) {
    position.hidden = true;
    return position;
  }
  // Unscaled, a picture pixel is a desktop pixel (the picture may leave out an odd last column).
  const double sx = g->scaled ? double(g->pictureWidth) / g->width : 1.0;
  const double sy = g->scaled ? double(g->pictureHeight) / g->height : 1.0;
  position.x = std::min(dx * sx, double(g->pictureWidth));
  position.y = std::min(dy * sy, double(g->pictureHeight));
  position.w = g->pictureWidth;
  position.h = g->pictureHeight;
  return position;
}

void CursorWatcher::poll() {
  // The captured area or the picture size changed: the same pointer is elsewhere in the picture,
  // and the server may have moved it with the screen.
  if (captureGeometry && captureGeometry() != geometry_) {
    updatePosition();
    if (tracker_) tracker_->refresh();
  }
  if (!source_) return;
  // The streamed display changed width (a new screen size): the same cursor is drawn at a new
  // scale, so the viewers get the shape again with the new width.
  if (current_ && screenWidth_) {
    double width = std::max(1.0, screenWidth_());
    if (width != current_->sw) {
      current_->sw = width;
      if (onChange) onChange(*current_);
    }
  }
  std::optional<platform::CursorImage> image = source_->current();
  // The pointer can move without a motion report (a program warped it): the image tells where it
  // is, and the tracker is asked to look again, so that positions keep coming from one place in order.
  if (image && image->at && image->at != pointer_) {
    if (tracker_) tracker_->refresh();
    else pointerMoved(*image->at);
  }
  if (!image || image->width <= 0 || image->height <= 0) return;
  // The same bitmap, size and hot spot as last time make the same PNG: skip drawing and compressing it.
  if (lastImage_ && image->argb == lastImage_->argb && image->pixelWidth == lastImage_->pixelWidth &&
      image->pixelHeight == lastImage_->pixelHeight && image->width == lastImage_->width &&
      image->height == lastImage_->height && image->hotX == lastImage_->hotX && image->hotY == lastImage_->hotY)
    return;
  lastImage_ = std::move(image);
  const platform::CursorImage& current = *lastImage_;
  std::optional<std::string> png = renderPng(current);
  if (!png) return;
  if (*png == lastPng_ && current.hotX == lastHotX_ && current.hotY == lastHotY_) return;
  lastPng_ = std::move(*png);
  lastHotX_ = current.hotX;
  lastHotY_ = current.hotY;

  CursorShape shape;
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(lastPng_.data()), lastPng_.size());
  shape.png = base64;
  g_free(base64);
  shape.w = current.width;
  shape.h = current.height;
  shape.hx = current.hotX;
  shape.hy = current.hotY;
  shape.sw = std::max(1.0, screenWidth_ ? screenWidth_() : 0.0);
  current_ = shape;
  if (onChange) onChange(shape);
}

std::optional<std::string> CursorWatcher::renderPng(const platform::CursorImage& image) {
  int outWidth = int(2 * image.width), outHeight = int(2 * image.height);
  if (outWidth <= 0 || outHeight <= 0 || image.pixelWidth <= 0 || image.pixelHeight <= 0 ||
      image.argb.size() < size_t(image.pixelWidth) * size_t(image.pixelHeight))
    return std::nullopt;

  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, image.pixelWidth);
  std::string pixels(size_t(stride) * size_t(image.pixelHeight), '\0');
  for (int row = 0; row < image.pixelHeight; ++row)
    std::copy_n(image.argb.data() + size_t(row) * image.pixelWidth, image.pixelWidth,
                reinterpret_cast<uint32_t*>(pixels.data() + size_t(row) * stride));
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(pixels.data()), CAIRO_FORMAT_ARGB32, image.pixelWidth, image.pixelHeight, stride);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, outWidth, outHeight);
  std::optional<std::string> result;
  if (cairo_surface_status(source) == CAIRO_STATUS_SUCCESS && cairo_surface_status(target) == CAIRO_STATUS_SUCCESS) {
    // Draw in points onto a bitmap of two pixels per point.
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, 2.0, 2.0);
    cairo_scale(cr, image.width / image.pixelWidth, image.height / image.pixelHeight);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    std::string png;
    if (cairo_surface_write_to_png_stream(target, appendPng, &png) == CAIRO_STATUS_SUCCESS) result = std::move(png);
  }
  cairo_surface_destroy(target);
  cairo_surface_destroy(source);
  return result;
}

}  // namespace td
