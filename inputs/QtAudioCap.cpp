/*
 * Captures audio from an input device as a demuxer. qt_read_header starts the device, whose thread
 * puts each buffer into the slot in QtAudioData. It then waits for the first buffer to fix codec,
 * rate and channels. qt_read_packet takes buffers in delivery order, logs newly dropped ones and
 * copies each into a packet, interleaving planar layouts. The slot is shared between the device
 * thread and the reader, and the layout that ExamineFirstBuffer records governs every later read.
 */
#include "inputs/QtAudioCap.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "inputs/capture_common.h"
#include "inputs/capture_slot.h"
#include "media/avlib.h"

namespace {
// How far the reading may fall behind the device before buffers are dropped.
constexpr int64_t kQueuedMicroseconds = 2 * 1000000;

// A buffer's length in microseconds, from its own description; a buffer
// whose description gives no length fills the whole queue.
int64_t BufferMicroseconds(const TAudioSampleBuffer& buf) {
  const TAudioStreamBasicDescription& f = buf.Format;
  // With 44100 Hz, 2 channels and 16 bits this is 176400 bytes a second, so a 4096-byte buffer
  // lasts about 23220 microseconds.
  const double bytes_per_second = f.mSampleRate * f.mChannelsPerFrame * (f.mBitsPerChannel / 8);
  // The test is negated so that a NaN rate also lands here.
  if (!(bytes_per_second >= 1)) return kQueuedMicroseconds;
  return static_cast<int64_t>(std::llround(static_cast<double>(SampleBytes(buf)) * 1000000 / bytes_per_second));
}

struct QtAudioData {
  bool interleaved = false;
  unsigned bytes_per_sample = 0;
  // The slot measures buffers with BufferMicroseconds against the two-second limit.
  TCaptureSlot<TAudioSampleBuffer> slot{BufferMicroseconds, kQueuedMicroseconds};
  int64_t reported_drops = 0;
  std::unique_ptr<IAudioCaptureDevice> device;
  // The device stops before the slot it delivers into goes away.
  ~QtAudioData() {
    if (device) device->Stop();
  }
};

// Fixes the stream's format from the device's first buffer.
int ExamineFirstBuffer(AVFormatContext* s, QtAudioData& d, AVStream* st) {
  TAudioSampleBufferRef first;
  int err = d.slot.First(s->interrupt_callback, first);
  // An interrupt keeps AVERROR_EXIT, so the caller sees a stop rather than a device failure.
  if (err < 0) return err == AVERROR_EXIT ? err : -1;
  const TAudioStreamBasicDescription& f = first->Format;
  const AVCodecID codec_id = PCMCodecOfDescription(f);
  if (codec_id == AV_CODEC_ID_NONE) return -1;
  // Every later read interleaves by these two values, which come from this first buffer only.
  d.interleaved = !(f.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
  d.bytes_per_sample = f.mBitsPerChannel / 8;
  SetAudioParameters(st, codec_id, static_cast<int>(std::nearbyint(f.mSampleRate)),
                     static_cast<int>(f.mChannelsPerFrame));
  return 0;
}

int qt_read_header(AVFormatContext* s) {
  return GuardCallback([&] {
    auto d = std::make_unique<QtAudioData>();
    AVStream* st = NewCaptureStream(s);
    if (!st) return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    int32_t index;
    if (!ReadReferenceText(s->url ? s->url : "", index)) return AVERROR(EINVAL);
    d->device = CreateAudioCaptureDevice(index);
    QtAudioData* data = d.get();
    // The sink holds a raw pointer. It stays valid because QtAudioData's destructor stops the
    // device before the slot is destroyed, and that also holds when a later step here fails.
    if (!d->device || !d->device->Start([data](TAudioSampleBufferRef b) { data->slot.Put(std::move(b)); }))
      return -1;
    int err = ExamineFirstBuffer(s, *d, st);
    if (err < 0) return err;
    // The state is stored only once the first buffer has come. Any earlier failure frees it, which
    // stops the device.
    InputState<QtAudioData>(s) = d.release();
    return 0;
  });
}

int qt_read_packet(AVFormatContext* s, AVPacket* pkt) {
  return GuardCallback([&] {
    QtAudioData& d = *InputState<QtAudioData>(s);
    TAudioSampleBufferRef buf;
    int64_t arrived = AV_NOPTS_VALUE;
    int err = d.slot.Take(s->interrupt_callback, buf, &arrived);
    if (err < 0) return err;
    const int64_t dropped = d.slot.Dropped();
    // A warning is logged only on reads where the running total has grown since the last warning.
    if (dropped != d.reported_drops) {
      d.reported_drops = dropped;
      av::av_log(s, AV_LOG_WARNING, "%lld audio buffers dropped in all: reading fell %g s behind the device\n",
                 static_cast<long long>(dropped), kQueuedMicroseconds / 1e6);
    }
    const size_t bytes = SampleBytes(*buf);
    // av_new_packet takes an int size, hence the bound.
    if (bytes > INT32_MAX || av::av_new_packet(pkt, static_cast<int>(bytes)) < 0) return AVERROR(EIO);
    InterleaveSamples(*buf, d.interleaved, d.bytes_per_sample, pkt->data);
    // Stamped when it came, not when it was read: a reader that fell behind
    // reads its queue in a burst, and the sound must keep its own timing.
    return StampPacket(pkt, arrived);
  });
}

AVCodecID FloatCodec(unsigned bits, bool big) {
  if (bits == 32) return big ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE;
  if (bits == 64) return big ? AV_CODEC_ID_PCM_F64BE : AV_CODEC_ID_PCM_F64LE;
  return AV_CODEC_ID_NONE;
}

AVCodecID IntegerCodec(unsigned bits, bool is_signed, bool big, bool packed) {
  switch (bits) {
    case 8: return is_signed ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_U8;
    case 16:
      // Signed 16-bit non-packed little-endian maps to the planar codec. Unsigned non-packed 16 or
      // 32 bits has no codec.
      if (is_signed) return big ? AV_CODEC_ID_PCM_S16BE : packed ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_PCM_S16LE_PLANAR;
      return big ? AV_CODEC_ID_PCM_U16BE : packed ? AV_CODEC_ID_PCM_U16LE : AV_CODEC_ID_NONE;
    case 32:
      if (is_signed) return big ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
      return big ? AV_CODEC_ID_PCM_U32BE : packed ? AV_CODEC_ID_PCM_U32LE : AV_CODEC_ID_NONE;
    default: return AV_CODEC_ID_NONE;
  }
}
}  // namespace

AVCodecID PCMCodecOfDescription(const TAudioStreamBasicDescription& desc) {
  if (desc.mFormatID != kAudioFormatLinearPCM) return AV_CODEC_ID_NONE;
  const uint32_t flags = desc.mFormatFlags;
  const bool big = flags & kAudioFormatFlagIsBigEndian;
  if (flags & kAudioFormatFlagIsFloat) return FloatCodec(desc.mBitsPerChannel, big);
  return IntegerCodec(desc.mBitsPerChannel, flags & kAudioFormatFlagIsSignedInteger, big,
                      flags & kAudioFormatFlagIsPacked);
}

size_t SampleBytes(const TAudioSampleBuffer& buf) {
  size_t total = 0;
  for (const auto& plane : buf.Planes) total += plane.size();
  return total;
}

void InterleaveSamples(const TAudioSampleBuffer& buf, bool interleaved, unsigned bytes_per_sample, uint8_t* out) {
  // A zero sample size would never advance the planar loop, so such buffers are copied plane after
  // plane.
  if (interleaved || bytes_per_sample == 0) {
    for (const auto& plane : buf.Planes) out = std::copy(plane.begin(), plane.end(), out);
    return;
  }
  // This takes bytes_per_sample from each plane in turn. Two 4-byte planes L and R with 2-byte
  // samples give L0 R0 L1 R1, and a plane that is used up is skipped.
  std::vector<size_t> pos(buf.Planes.size(), 0);
  size_t total = SampleBytes(buf);
  while (total > 0) {
    for (size_t i = 0; i < buf.Planes.size() && total > 0; ++i) {
      const auto& plane = buf.Planes[i];
      if (pos[i] >= plane.size()) continue;
      // Trailing bytes of a plane that are shorter than a sample are copied as they are.
      const size_t n = std::min<size_t>(bytes_per_sample, plane.size() - pos[i]);
      std::memcpy(out, plane.data() + pos[i], n);
      out += n, pos[i] += n, total -= n;
    }
  }
}

const AVInputFormat qtaudiocap_demuxer =
    MakeInputFormatRecord("qtaudiocap", qt_read_header, qt_read_packet, CloseInputState<QtAudioData>);
