/*
 * Holds helpers shared by the capture inputs. They parse numeric handles from URL text, look up
 * the objects those handles name, build the demuxer record and its single microsecond-based
 * stream, fill codec parameters, pace reads and stamp packets. ReadReferenceText underlies both
 * handle lookup and device-index parsing. TFramePacer keeps its next due time across calls to
 * Wait, and SetRate must come first for a nonzero spacing.
 */
#include "inputs/capture_common.h"

#include <algorithm>
#include <climits>

#include "media/avlib.h"
#include "media/handles.h"

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits from p to the end in base 16 (any 32-bit pattern) or 10 (a magnitude
// up to 2^31); false on a stray character, no digit or overflow.
bool ReadDigits(const std::string& t, size_t p, bool hex, uint64_t& magnitude) {
  if (p >= t.size()) return false;
  // Hex allows any 32-bit pattern. Decimal allows 2^31 so that a negated value can reach
  // INT32_MIN.
  const uint64_t limit = hex ? 0xFFFFFFFFull : 0x80000000ull;
  magnitude = 0;
  for (; p < t.size(); ++p) {
    int d = hex ? HexDigit(t[p]) : (t[p] >= '0' && t[p] <= '9' ? t[p] - '0' : -1);
    if (d < 0) return false;
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // The limit is checked after every digit, so the 64-bit accumulator cannot overflow.
    if (magnitude > limit) return false;
  }
  return true;
}
}  // namespace

bool ReadReferenceText(const std::string& text, int32_t& value) {
  size_t p = 0;
  while (p < text.size() && text[p] == ' ') ++p;
  bool negative = false;
  // Only one sign is taken; a second one fails later as a stray character.
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  bool hex = false;
  // A lone $, x or X prefix means hex, and so does 0x.
  if (p < text.size() && (text[p] == '$' || text[p] == 'x' || text[p] == 'X')) {
    hex = true;
    p += 1;
  } else if (p + 1 < text.size() && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X')) {
    hex = true;
    p += 2;
  }
  uint64_t magnitude;
  if (!ReadDigits(text, p, hex, magnitude)) return false;
  // Hex patterns need no range check: "$FFFFFFFF" reads as -1.
  if (!hex && !negative && magnitude > INT32_MAX) return false;
  uint32_t bits = static_cast<uint32_t>(magnitude);
  // Negation is done in unsigned arithmetic: "-5" gives 0xFFFFFFFB, which is -5, and "-2147483648"
  // gives INT32_MIN.
  if (negative) bits = 0u - bits;
  value = static_cast<int32_t>(bits);
  return true;
}

int LookupReferencedObject(const std::string& text, void*& obj) {
  int32_t handle;
  if (!ReadReferenceText(text, handle)) return AVERROR(EINVAL);
  obj = LookupObjectHandle(handle);
  return obj ? 0 : AVERROR(ENOENT);
}

AVInputFormat MakeInputFormatRecord(const char* name, int (*read_header)(AVFormatContext*),
                                    int (*read_packet)(AVFormatContext*, AVPacket*),
                                    int (*read_close)(AVFormatContext*)) {
  AVInputFormat f{};
  f.name = name;
  // AVFMT_NOFILE keeps FFmpeg from opening the URL itself. The private data has room for one
  // pointer.
  f.flags = AVFMT_NOFILE;
  f.priv_data_size = sizeof(void*);
  f.read_header = read_header;
  f.read_packet = read_packet;
  f.read_close = read_close;
  return f;
}

AVStream* NewCaptureStream(AVFormatContext* s) {
  AVStream* st = av::avformat_new_stream(s, nullptr);
  if (!st) return nullptr;
  // Microseconds match the wall-clock stamps that StampPacket writes. 64 wrap bits turn off wrap
  // correction.
  st->time_base = AVRational{1, 1000000};
  st->pts_wrap_bits = 64;
  return st;
}

void SetRawVideoParameters(AVStream* st, AVPixelFormat pix_fmt, int width, int height, const char* rate) {
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->codec_tag = 0;
  par->bits_per_coded_sample = 32;
  par->format = pix_fmt;
  par->width = width;
  par->height = height;
  AVRational frame_rate{0, 1};
  if (av::av_parse_video_rate(&frame_rate, rate) >= 0) st->r_frame_rate = frame_rate;
}

void TFramePacer::SetRate(AVRational rate) {
  // A 25/1 rate gives 40000 microseconds. An invalid rate gives 0, and Wait then never delays.
  period_ = rate.num > 0 && rate.den > 0 ? static_cast<int64_t>(rate.den) * 1000000 / rate.num : 0;
}

int TFramePacer::Wait(const AVIOInterruptCB& interrupt) {
  // Sleeps in short steps so that a stop is not held up by a slow rate.
  constexpr int64_t kStep = 20000;
  int64_t now = av::av_gettime_relative();
  // The first call returns at once and starts the schedule from now.
  if (next_ == AV_NOPTS_VALUE) next_ = now;
  while (now < next_) {
    if (interrupt.callback && interrupt.callback(interrupt.opaque)) return AVERROR_EXIT;
    av::av_usleep(static_cast<unsigned>(std::min(next_ - now, kStep)));
    now = av::av_gettime_relative();
  }
  // A late reader owes no missed grabs. If due at 0 with period 40000 but called at 100000, the
  // next grab is due at 100000, not 40000.
  next_ = std::max(next_ + period_, now);
  return 0;
}

void SetAudioParameters(AVStream* st, AVCodecID codec_id, int sample_rate, int channels) {
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = codec_id;
  par->sample_rate = sample_rate;
  par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  par->ch_layout.nb_channels = channels;
}

int StampPacket(AVPacket* pkt, int64_t captured) {
  // Without a capture time the packet gets the current wall clock in microseconds.
  pkt->pts = captured != AV_NOPTS_VALUE ? captured : av::av_gettime();
  pkt->stream_index = 0;
  // The non-negative size serves as read_packet's success value.
  return pkt->size;
}

int FrameBytes(int width, int height) {
  int64_t bytes = static_cast<int64_t>(width) * height * 4;
  // The product is formed in 64 bits first. 40000 by 40000 would overflow int, so it is refused.
  if (width < 0 || height < 0 || bytes > INT_MAX) return -1;
  return static_cast<int>(bytes);
}
