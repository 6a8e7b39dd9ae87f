/*
 * Reads the two bitmap inputs. The header resolves the input's name either to a bare bitmap or to
 * a parameter record, sizes an RGBA stream from the bitmap's width and height, and stores a state
 * record that the input owns until close. Reads of "bmpcap" wait on the pacer at the stream's
 * frame rate, then copy the shared bitmap under a lock common to all such inputs. Reads of
 * "bmpcap2" poll the callback every 20 ms and copy whichever bitmap it hands over. Both copy
 * exactly the frame size fixed at open and stamp the packet.
 */
#include "inputs/BitmapCap.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "inputs/capture_common.h"
#include "media/avlib.h"

namespace {
// frame_size is fixed at open from the bitmap's size; each later copy is checked against the
// bitmap as it is then.
struct BitmapCapData {
  IGUIBitmap* bitmap = nullptr;
  TGetBitmapCallback callback;
  int frame_size = 0;
  TFramePacer pacer;  // "bmpcap" only: its bitmap always holds a picture
};

// One lock for every "bmpcap" input: two of them never copy at the same time.
std::recursive_mutex BitmapCapLock;

// Copies the frame from bitmap into a new packet. A bitmap that shrank below
// the frame size would be read past its end: that read fails instead.
int CopyFrame(IGUIBitmap& bitmap, int frame_size, AVPacket* pkt) {
  if (FrameBytes(bitmap.Width(), bitmap.Height()) < frame_size) return AVERROR(EINVAL);
  // A failed allocation is reported as EIO here, not ENOMEM.
  if (av::av_new_packet(pkt, frame_size) < 0) return AVERROR(EIO);
  CopyBmpToData(pkt->data, bitmap, frame_size);
  return 0;
}

// record_form picks bmpcap2's parameter record over bmpcap's bare bitmap handle.
int bitmap_read_header_priv(AVFormatContext* s, bool record_form) {
  void* obj;
  int err = LookupReferencedObject(s->url ? s->url : "", obj);
  if (err < 0) return err;
  auto data = std::make_unique<BitmapCapData>();
  if (record_form) {
    const auto* params = static_cast<const BitmapCapParams*>(obj);
    data->bitmap = params->Bitmap;
    data->callback = params->Callback;
    // Both are needed: the bitmap sizes the stream and the callback supplies every frame.
    if (!data->bitmap || !data->callback) return AVERROR(EINVAL);
  } else {
    data->bitmap = static_cast<IGUIBitmap*>(obj);
  }
  AVStream* st = NewCaptureStream(s);
  if (!st) return AVERROR(ENOMEM);
  const int width = data->bitmap->Width(), height = data->bitmap->Height();
  data->frame_size = FrameBytes(width, height);
  // A negative size from FrameBytes refuses the input.
  if (data->frame_size < 0) return AVERROR(EINVAL);
  SetRawVideoParameters(st, AV_PIX_FMT_RGBA, width, height, "ntsc");
  // Only bmpcap is paced; bmpcap2 waits on its callback instead.
  if (!record_form) data->pacer.SetRate(st->r_frame_rate);
  InputState<BitmapCapData>(s) = data.release();
  return 0;
}

int bitmap_read_header(AVFormatContext* s) {
  return GuardCallback([&] { return bitmap_read_header_priv(s, false); });
}

int bitmap_read_header2(AVFormatContext* s) {
  return GuardCallback([&] { return bitmap_read_header_priv(s, true); });
}

int bitmap_read_packet(AVFormatContext* s, AVPacket* pkt) {
  return GuardCallback([&] {
    BitmapCapData& d = *InputState<BitmapCapData>(s);
    // The pacer is given the input's interrupt callback, and a negative result ends the read.
    int err = d.pacer.Wait(s->interrupt_callback);
    if (err < 0) return err;
    {
      // The lock covers only the copy; stamping happens after it is released.
      std::lock_guard<std::recursive_mutex> lock(BitmapCapLock);
      err = CopyFrame(*d.bitmap, d.frame_size, pkt);
      if (err < 0) return err;
    }
    return StampPacket(pkt);
  });
}

int bitmap_read_packet2(AVFormatContext* s, AVPacket* pkt) {
  return GuardCallback([&] {
    BitmapCapData& d = *InputState<BitmapCapData>(s);
    IGUIBitmap* bitmap = nullptr;
    bool ready = false;
    // Each round resets ready so that only this call's answer counts; the loop has no time limit.
    for (;;) {
      ready = false;
      d.callback(bitmap, ready);
      if (ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A ready report that gives no bitmap refuses the read.
    if (!bitmap) return AVERROR(EINVAL);
    // This copy takes no lock; a bitmap smaller than the size fixed at open fails in CopyFrame.
    int err = CopyFrame(*bitmap, d.frame_size, pkt);
    if (err < 0) return err;
    return StampPacket(pkt);
  });
}

}  // namespace

// Both inputs free their state record with the same close.
const AVInputFormat bmpcap_demuxer =
    MakeInputFormatRecord("bmpcap", bitmap_read_header, bitmap_read_packet, CloseInputState<BitmapCapData>);
const AVInputFormat bmpcap2_demuxer =
    MakeInputFormatRecord("bmpcap2", bitmap_read_header2, bitmap_read_packet2, CloseInputState<BitmapCapData>);
