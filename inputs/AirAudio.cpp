/*
 * Reads the "air" input. The header looks up the caller's parameter record by the input's name and
 * parses its twelve-number format line into a state record. It accepts only payload type 96 and
 * sets up one ALAC audio stream whose extradata is a 36-byte decoder configuration built from
 * those numbers. Each packet read then takes the next packet from the record's queue and stamps
 * it. The state record belongs to the input once the header succeeds, until CloseInputState frees
 * it.
 */
#include "inputs/AirAudio.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "inputs/capture_common.h"
#include "media/avlib.h"

namespace {
// Bytes WriteCookie writes: four 32-bit words (16), then eight single bytes (24), then three more
// words (36); the extradata buffer is this plus FFmpeg's input padding.
constexpr int kCookieSize = 36;

// Fields in the order of the format line; sscanf's count is not checked, so fields a short or
// empty line lacks stay 0.
struct AirAudioData {
  unsigned payload_type = 0, frame_length = 0, compatible_version = 0, bit_depth = 0;
  unsigned pb = 0, mb = 0, kb = 0, channels = 0, max_run = 0, max_frame_bytes = 0;
  unsigned avg_bit_rate = 0, sample_rate = 0;
  TAVPacketQueue* queue = nullptr;
};

// Writes v most significant byte first and returns the position just after it, so calls chain.
uint8_t* PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}

// The ALAC decoder's configuration ("magic cookie"), big-endian.
void WriteCookie(const AirAudioData& d, uint8_t* p) {
  p = PutBE32(p, kCookieSize);
  p = PutBE32(p, MKBETAG('a', 'l', 'a', 'c'));
  p = PutBE32(p, 0);
  p = PutBE32(p, d.frame_length);
  *p++ = 0;  // compatible version
  *p++ = static_cast<uint8_t>(d.bit_depth);
  *p++ = static_cast<uint8_t>(d.pb);
  *p++ = static_cast<uint8_t>(d.mb);
  *p++ = static_cast<uint8_t>(d.kb);
  *p++ = static_cast<uint8_t>(d.channels);
  *p++ = 0;  // max run, two bytes
  *p++ = 0;
  p = PutBE32(p, d.max_frame_bytes);
  p = PutBE32(p, d.avg_bit_rate);
  PutBE32(p, d.sample_rate);
}

// ALAC bit depths as FFmpeg sample formats, with 24-bit samples held in 32-bit ones; any other
// depth gives NONE, which SetCodecParameters refuses.
AVSampleFormat SampleFormatOfDepth(unsigned bit_depth) {
  switch (bit_depth) {
    case 8: return AV_SAMPLE_FMT_U8;
    case 16: return AV_SAMPLE_FMT_S16;
    case 24:
    case 32: return AV_SAMPLE_FMT_S32;
    default: return AV_SAMPLE_FMT_NONE;
  }
}

// Returns -1 for an unsupported depth before the stream is changed, and ENOMEM when the cookie
// cannot be allocated.
int SetCodecParameters(AVStream* st, const AirAudioData& d) {
  const AVSampleFormat fmt = SampleFormatOfDepth(d.bit_depth);
  if (fmt == AV_SAMPLE_FMT_NONE) return -1;
  SetAudioParameters(st, AV_CODEC_ID_ALAC, static_cast<int>(d.sample_rate), static_cast<int>(d.channels));
  AVCodecParameters* par = st->codecpar;
  par->format = fmt;
  par->frame_size = static_cast<int>(d.frame_length);
  par->bits_per_raw_sample = static_cast<int>(d.bit_depth);
  // av_mallocz zeroes the padding FFmpeg expects past the end of extradata.
  par->extradata = static_cast<uint8_t*>(av::av_mallocz(kCookieSize + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return AVERROR(ENOMEM);
  par->extradata_size = kCookieSize;
  WriteCookie(d, par->extradata);
  return 0;
}

int air_read_header(AVFormatContext* s) {
  return GuardCallback([&] {
    AVStream* st = NewCaptureStream(s);
    if (!st) return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    void* obj;
    // A null url is looked up as an empty name.
    int err = LookupReferencedObject(s->url ? s->url : "", obj);
    if (err < 0) return err;
    const auto* params = static_cast<const AirAudioParams*>(obj);
    if (!params->Queue) return AVERROR(EINVAL);
    auto d = std::make_unique<AirAudioData>();
    std::sscanf(params->FormatLine ? params->FormatLine : "", "%u %u %u %u %u %u %u %u %u %u %u %u",
                &d->payload_type, &d->frame_length, &d->compatible_version, &d->bit_depth, &d->pb, &d->mb,
                &d->kb, &d->channels, &d->max_run, &d->max_frame_bytes, &d->avg_bit_rate, &d->sample_rate);
    d->queue = params->Queue;
    // Example: the line "96 352 0 16 40 10 14 2 255 0 0 44100" passes here, while a missing line
    // leaves payload type 0 and is refused.
    if (d->payload_type != 96) return AVERROR_INVALIDDATA;
    err = SetCodecParameters(st, *d);
    if (err < 0) return err;
    // Ownership passes to the input only here; every earlier return frees d through the
    // unique_ptr.
    InputState<AirAudioData>(s) = d.release();
    return 0;
  });
}

int air_read_packet(AVFormatContext* s, AVPacket* pkt) {
  return GuardCallback([&] {
    // Any negative result from the queue's Get ends the read with -1.
    if (InputState<AirAudioData>(s)->queue->Get(pkt, 1) < 0) return -1;
    return StampPacket(pkt);
  });
}

}  // namespace

// Registers the input with its header and packet reads; closing frees the state record.
const AVInputFormat air_demuxer = MakeInputFormatRecord("air", air_read_header, air_read_packet, CloseInputState<AirAudioData>);
