/*
 * Hands out the X server's current cursor picture as a CursorImage. Each current() call first goes
 * through connect(), which keeps, drops or reopens the one connection held between calls; without
 * a connection or a picture the result is empty.
 */
#include "platform/linux/XFixesCursorSource.h"

#include <X11/extensions/Xfixes.h>

#include <cstdlib>

#include "TDCore/Clock.h"

namespace td::platform {

namespace {
constexpr int64_t kRetryMs = 5000;
}

std::unique_ptr<CursorSource> makeCursorSource() { return std::make_unique<XFixesCursorSource>(); }

bool XFixesCursorSource::connect() {
  // Another connection broke since: look whether this one lost its server too while it was idle.
  if (connection_ && X11Connection::losses() != lossesSeen_) {
    // Stored before the check, so one loss elsewhere costs one check here, not one per call.
    lossesSeen_ = X11Connection::losses();
    connection_->stillThere();
  }
  if (connection_ && !connection_->lost()) return true;
  connection_.reset();
  int64_t now = monotonicMs();
  if (now < nextAttemptMs_) return false;
  // Set before the attempt, so each failure below also waits: a try at 12000 ms blocks the next
  // until 17000.
  nextAttemptMs_ = now + kRetryMs;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  // Read before opening, so a loss counted meanwhile still shows as a difference on the next call.
  lossesSeen_ = X11Connection::losses();
  try {
    auto connection = X11Connection::open();
    int eventBase = 0, errorBase = 0, major = 5, minor = 0;
    if (!XFixesQueryExtension(connection->display(), &eventBase, &errorBase) ||
        !XFixesQueryVersion(connection->display(), &major, &minor) || major < 1)
      return false;
    connection_ = std::move(connection);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<CursorImage> XFixesCursorSource::current() {
  if (!connect()) return std::nullopt;
  XFixesCursorImage* cursor = XFixesGetCursorImage(connection_->display());
  if (!cursor) return std::nullopt;
  CursorImage image;
  image.pixelWidth = cursor->width;
  image.pixelHeight = cursor->height;
  image.width = cursor->width;
  image.height = cursor->height;
  image.hotX = cursor->xhot;
  image.hotY = cursor->yhot;
  image.at = PointerPosition{cursor->x, cursor->y};
  // The cast comes first because two 16-bit sizes multiplied as int could overflow.
  size_t count = size_t(cursor->width) * cursor->height;
  image.argb.resize(count);
  // XFixes hands each pixel in an unsigned long (64 bits on LP64), premultiplied ARGB.
  for (size_t i = 0; i < count; ++i) image.argb[i] = uint32_t(cursor->pixels[i]);
  // The picture belongs to the caller and is freed only once its pixels are copied.
  XFree(cursor);
  return image;
}

}  // namespace td::platform
