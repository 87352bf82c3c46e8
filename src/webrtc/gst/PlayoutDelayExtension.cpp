/*
 * Implements an RTP header extension as a GObject type whose class functions the payloader calls
 * through the base class. The delays are stored in the instance as 10 ms units when it is made,
 * and then packed into three bytes for each write.
 */
#include "webrtc/gst/PlayoutDelayExtension.h"

#include <algorithm>

namespace {

struct TdPlayoutDelay {
  GstRTPHeaderExtension parent;
  guint minUnits;  // 10 ms units
  guint maxUnits;
};

struct TdPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};

// The macro generates td_playout_delay_get_type and expects the class_init and init functions
// below under exactly these names.
G_DEFINE_TYPE(TdPlayoutDelay, td_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

gssize writeExtension(GstRTPHeaderExtension* ext, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
                      guint8* data, gsize size) {
  // A negative result tells the base class that nothing was written.
  if (size < 3) return -1;
  auto* self = reinterpret_cast<TdPlayoutDelay*>(ext);
  // Two 12-bit numbers share the middle byte. For 100 ms and 4000 ms the units are 0x00A and
  // 0x190, giving the bytes 00 A1 90.
  data[0] = guint8(self->minUnits >> 4);
  data[1] = guint8(((self->minUnits & 0xf) << 4) | (self->maxUnits >> 8));
  data[2] = guint8(self->maxUnits & 0xff);
  return 3;
}

// Checks the length only; received delays are not kept.
gboolean readExtension(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize size, GstBuffer*) {
  return size >= 3;
}

void td_playout_delay_class_init(TdPlayoutDelayClass* klass) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  auto* element = GST_ELEMENT_CLASS(klass);
  ext->get_supported_flags = supportedFlags;
  ext->get_max_size = maxSize;
  ext->write = writeExtension;
  ext->read = readExtension;
  gst_element_class_set_static_metadata(element, "Playout delay RTP header extension", GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver for a fixed playout delay", "Tarn Desktop");
  gst_rtp_header_extension_class_set_uri(ext, td::rtc::kPlayoutDelayUri);
}

// An instance created by name or URI keeps these zeros, as only makePlayoutDelayExtension sets
// other values.
void td_playout_delay_init(TdPlayoutDelay* self) {
  self->minUnits = 0;
  self->maxUnits = 0;
}

}  // namespace

namespace td::rtc {

void registerPlayoutDelayExtension() {
  gst_element_register(nullptr, "tdrtphdrextplayoutdelay", GST_RANK_MARGINAL, td_playout_delay_get_type());
}

GstRTPHeaderExtension* makePlayoutDelayExtension(int minMs, int maxMs) {
  auto* self = static_cast<TdPlayoutDelay*>(g_object_new(td_playout_delay_get_type(), nullptr));
  // The upper limit gives 4095 units, the largest 12-bit value. Division rounds down, so 15 ms
  // becomes one unit.
  self->minUnits = guint(std::clamp(minMs, 0, 40950) / 10);
  self->maxUnits = guint(std::clamp(maxMs, 0, 40950) / 10);
  return GST_RTP_HEADER_EXTENSION(self);
}

}  // namespace td::rtc
