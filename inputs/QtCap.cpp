/*
 * Captures camera frames as a raw ARGB video demuxer. qt_read_header parses index, width and
 * height from the URL and fixes the stream at that size with the "pal" rate. It then starts the
 * device, whose thread puts each frame into the slot in QtData. qt_read_packet takes the next
 * frame and copies it into a packet. QtData's destructor stops the device first, which keeps the
 * sink's raw pointer valid.
 */
#include "inputs/QtCap.h"

#include <cstring>
#include <memory>

#include "inputs/capture_common.h"
#include "inputs/capture_devices.h"
#include "inputs/capture_slot.h"
#include "media/StringList.h"
#include "media/avlib.h"

namespace {
struct QtData {
  TCaptureSlot<TVideoFrame> slot;
  std::unique_ptr<IVideoCaptureDevice> device;
  // The device stops before the slot it delivers into goes away.
  ~QtData() {
    if (device) device->Stop();
  }
};

int qt_read_header(AVFormatContext* s) {
  return GuardCallback([&] {
    auto d = std::make_unique<QtData>();
    AVStream* st = NewCaptureStream(s);
    if (!st) return AVERROR(ENOMEM);
    int index, width, height;
    if (!ParseParameters(s->url ? s->url : "", index, width, height)) return AVERROR(EINVAL);
    // Sizes whose frame is empty, negative or beyond int are refused, e.g. 0x240.
    if (FrameBytes(width, height) <= 0) return AVERROR(EINVAL);
    SetRawVideoParameters(st, AV_PIX_FMT_ARGB, width, height, "pal");
    d->device = CreateVideoCaptureDevice(index);
    QtData* data = d.get();
    if (!d->device || !d->device->Start(width, height, [data](TVideoFrameRef f) { data->slot.Put(std::move(f)); }))
      return -1;
    InputState<QtData>(s) = d.release();
    return 0;
  });
}

int qt_read_packet(AVFormatContext* s, AVPacket* pkt) {
  return GuardCallback([&] {
    QtData& d = *InputState<QtData>(s);
    TVideoFrameRef frame;
    int err = d.slot.Take(s->interrupt_callback, frame);
    if (err < 0) return err;
    // The packet holds Height rows of BytesPerRow bytes as delivered, so any row padding stays in
    // it. The product is checked against the frame's data before copying.
    const int64_t bytes = static_cast<int64_t>(frame->BytesPerRow) * frame->Height;
    if (bytes < 0 || bytes > static_cast<int64_t>(frame->Data.size())) return AVERROR(EINVAL);
    if (av::av_new_packet(pkt, static_cast<int>(bytes)) < 0) return AVERROR(EIO);
    if (bytes > 0) std::memcpy(pkt->data, frame->Data.data(), bytes);
    return StampPacket(pkt);
  });
}

}  // namespace

bool ParseParameters(const std::string& text, int& index, int& width, int& height) {
  index = 0, width = 320, height = 240;
  TStringList items;
  items.SetDelimitedText(text);
  // Any other item count, e.g. "1", keeps all defaults and still succeeds.
  if (items.Count() != 3) return true;
  int32_t v[3];
  for (int i = 0; i < 3; ++i)
    if (!ReadReferenceText(items[i], v[i])) return false;
  index = v[0], width = v[1], height = v[2];
  return true;
}

const AVInputFormat qtcap_demuxer = MakeInputFormatRecord("qtcap", qt_read_header, qt_read_packet, CloseInputState<QtData>);
