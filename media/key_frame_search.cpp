#include "media/key_frame_search.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "media/avlib.h"
#include "media/stream_runs.h"

namespace {
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// How far before a frame's start a time given to the microsecond may lie
// and still name that frame: one microsecond cut from the time itself, and
// up to one more from the file's start added to it.
constexpr int64_t kMicrosecondSlack = 2;

// A decoder gives its first picture after a few packets, as many as it holds
// back to reorder and has threads; past these, its time is not learnt.
constexpr int kMaxPacketsToFirstPicture = 64;
}  // namespace

int64_t KeyPacketTime(const AVPacket* pkt) { return pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts; }

bool InputCanSeek(const AVFormatContext* ic) {
  return ic->pb && (ic->pb->seekable & AVIO_SEEKABLE_NORMAL) && !(ic->iformat->flags & AVFMT_NOFILE);
}

bool LandsInsidePackets(const AVFormatContext* ic) { return ic->iformat->flags & AVFMT_TS_DISCONT; }

bool RawStreamReader(const AVInputFormat* f) {
  return (f->flags & AVFMT_GENERIC_INDEX) && !f->read_seek && !f->read_seek2 && !f->read_timestamp;
}

namespace {
// Codecs whose pictures may be shown more than one picture after they are
// decoded. FFmpeg's guess at a missing presentation time is the decoding
// time of the next picture that is not a B-frame, which is right only
// where a picture waits for one other.
bool ReordersDeeply(const AVFormatContext* ic) {
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters* par = ic->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC))
      return true;
  }
  return false;
}
}  // namespace

void FindMissingPresentationTimes(AVFormatContext* ic, bool copiesPictures) {
  const bool timed = !RawStreamReader(ic->iformat) && !(ic->iformat->flags & AVFMT_NOTIMESTAMPS);
  if (LandsInsidePackets(ic) || (copiesPictures && timed && !ReordersDeeply(ic))) ic->flags |= AVFMT_FLAG_GENPTS;
}

bool TimedOnlyFromStart(const AVFormatContext* ic) {
  return ic->start_time == AV_NOPTS_VALUE && RawStreamReader(ic->iformat);
}

int64_t TicksAtOrBefore(int64_t us, AVRational tb) {
  if (us <= std::numeric_limits<int64_t>::max() - kMicrosecondSlack) us += kMicrosecondSlack;
  const int64_t t = av::av_rescale_q_rnd(us, kMicroseconds, tb, AV_ROUND_DOWN);
  // FFmpeg answers the smallest value for a time the time base cannot hold.
  return t == std::numeric_limits<int64_t>::min() && us > 0 ? std::numeric_limits<int64_t>::max() : t;
}

TKeyFrameSearch::TKeyFrameSearch(AVFormatContext* ic, std::vector<int> streams, int64_t at, Options options)
    : ic_(ic), streams_(std::move(streams)), shown_time_(options.shownTime),
      decode_untimed_key_(options.decodeUntimedKey) {
  lead_ = options.lead >= 0 ? options.lead : streams_.at(0);
  lead_at_ = at;
  const AVStream* lead = ic_->streams[lead_];
  const AVRational tb = lead->time_base;
  at_us_ = av::av_rescale_q(at, tb, kMicroseconds) + kMicrosecondSlack;
  for (int s : streams_)
    at_.push_back(s == lead_ ? at : av::av_rescale_q_rnd(at, tb, ic_->streams[s]->time_base, AV_ROUND_DOWN));
  begins_ = std::move(options.begins);
  begins_.resize(streams_.size(), AV_NOPTS_VALUE);
  file_start_ = ic_->start_time != AV_NOPTS_VALUE ? av::av_rescale_q_rnd(ic_->start_time, kMicroseconds, tb, AV_ROUND_DOWN)
                : lead->start_time != AV_NOPTS_VALUE ? lead->start_time
                                                     : 0;
  second_ = std::max<int64_t>(av::av_rescale_q(AV_TIME_BASE, kMicroseconds, tb), 1);
  // Formats whose times may jump (transport and program streams) are sought
  // by position, and a seek by time to their start can land past a first
  // key frame that carries no decoding time: their start is a byte position.
  by_position_ = LandsInsidePackets(ic_) && !(ic_->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
                 InputCanSeek(ic_);
}

bool TKeyFrameSearch::SeekBack(int64_t back) {
  landing_ts_ = lead_at_ - back;
  landing_flags_ = AVSEEK_FLAG_BACKWARD;
  int by = lead_;
  int64_t ts = landing_ts_;
  // Before the lead's first key frame its own packets give a seek by
  // position nothing to land by: a transport stream lands inside that key
  // frame's packet and reads on from the next one. Another stream that runs
  // there is sought by instead.
  const auto lead = std::find(streams_.begin(), streams_.end(), lead_);
  const int64_t begin = lead != streams_.end() ? begins_[static_cast<size_t>(lead - streams_.begin())] : AV_NOPTS_VALUE;
  if (by_position_ && begin != AV_NOPTS_VALUE && ts < begin) {
    const AVRational tb = ic_->streams[lead_]->time_base;
    for (unsigned i = 0; i < ic_->nb_streams; ++i) {
      const AVStream* st = ic_->streams[i];
      if (static_cast<int>(i) == lead_ || st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE ||
          !(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS))
        continue;
      const int64_t there = av::av_rescale_q_rnd(ts, tb, st->time_base, AV_ROUND_DOWN);
      if (st->start_time > there) continue;
      by = static_cast<int>(i);
      ts = there;
      break;
    }
  }
  const AVStream* st = ic_->streams[by];
  if (by_position_ && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    ts -= av::av_rescale_q(kSoundLandingMargin, kMicroseconds, st->time_base);
    landing_ts_ -= av::av_rescale_q(kSoundLandingMargin, kMicroseconds, ic_->streams[lead_]->time_base);
  }
  if (av::av_seek_frame(ic_, by, ts, landing_flags_) < 0) return false;
  landing_pos_ = by_position_ ? av::avio_seek(ic_->pb, 0, SEEK_CUR) : -1;
  return true;
}

bool TKeyFrameSearch::SeekToFileStart() {
  if (by_position_) {
    // Clipped to where the file's data begins.
    landing_ts_ = 0;
    landing_flags_ = AVSEEK_FLAG_BYTE;
    if (av::av_seek_frame(ic_, -1, 0, AVSEEK_FLAG_BYTE) >= 0) {
      landing_pos_ = av::avio_seek(ic_->pb, 0, SEEK_CUR);
      return true;
    }
  }
  // From a second before the start: decoding times run ahead of the
  // presentation times the start is given in. A demuxer that finds nothing
  // before it goes to the first key frame after it.
  landing_ts_ = file_start_ - second_;
  landing_pos_ = -1;
  for (int flags : {AVSEEK_FLAG_BACKWARD, 0}) {
    landing_flags_ = flags;
    if (av::av_seek_frame(ic_, lead_, landing_ts_, flags) >= 0) return true;
  }
  return false;
}

TKeyFrameSearch::Landing TKeyFrameSearch::Next(IKeyFramePackets& packets, AVPacket* pkt) {
  if (done_) return Landing::Failed;
  const int64_t span = lead_at_ > file_start_ ? lead_at_ - file_start_ : 0;
  for (;;) {
    back_ = back_ < 0 ? 0 : back_ == 0 ? std::min(second_, span) : back_ > span / 2 ? span : back_ * 2;
    // Nothing found between the time and the start, or no index to seek
    // back in: decoding starts at the file's start.
    const bool fromStart = back_ >= span || !SeekBack(back_);
    if (fromStart) {
      done_ = true;
      landed_on_key_ = true;
      if (!SeekToFileStart()) return Landing::Failed;
      packets.Sought();
      return Landing::FileStart;
    }
    packets.Sought();
    if (Scan(packets, pkt) == Check::Fits && ShownByTime(packets, pkt)) return Landing::Key;
  }
}

bool TKeyFrameSearch::ShownByTime(IKeyFramePackets& packets, const AVPacket* key) {
  if (!decode_untimed_key_ || key->pts != AV_NOPTS_VALUE) return true;
  const auto found = std::find(streams_.begin(), streams_.end(), key->stream_index);
  if (found == streams_.end()) return true;
  const AVStream* st = ic_->streams[key->stream_index];
  const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* dec = codec ? av::avcodec_alloc_context3(codec) : nullptr;
  AVPacket* pkt = av::av_packet_alloc();
  if (pkt && av::av_packet_ref(pkt, key) < 0) av::av_packet_free(&pkt);
  AVFrame* frame = av::av_frame_alloc();
  int64_t shown = AV_NOPTS_VALUE;
  if (dec && pkt && frame && av::avcodec_parameters_to_context(dec, st->codecpar) >= 0) {
    dec->pkt_timebase = st->time_base;
    // As many threads as the conversion's decoder: threads change which
    // packet's time a picture held back gets.
    dec->thread_count = 0;
    if (av::avcodec_open2(dec, codec, nullptr) >= 0) {
      // Up to the first picture out, or the end of the stream's packets.
      for (int sent = 0; sent < kMaxPacketsToFirstPicture; ++sent) {
        const bool more = sent == 0 || packets.ReadPacket(pkt);
        if (more && pkt->stream_index != key->stream_index) {
          --sent;
          continue;
        }
        av::avcodec_send_packet(dec, more ? pkt : nullptr);
        if (av::avcodec_receive_frame(dec, frame) >= 0) {
          shown = frame->best_effort_timestamp;
          break;
        }
        if (!more) break;
      }
    }
  }
  av::av_frame_free(&frame);
  av::av_packet_free(&pkt);
  av::avcodec_free_context(&dec);
  return shown == AV_NOPTS_VALUE || shown <= at_[static_cast<size_t>(found - streams_.begin())];
}

TKeyFrameSearch::Check TKeyFrameSearch::Scan(IKeyFramePackets& packets, AVPacket* pkt) {
  std::vector<Check> state(streams_.size(), Check::Pending);
  std::vector<bool> came(streams_.size(), false);
  size_t pending = state.size();
  bool first = true;
  TStreamRuns runs;
  // The earliest time read from the landing on, microseconds.
  int64_t earliest = std::numeric_limits<int64_t>::max();
  key_us_ = AV_NOPTS_VALUE;
  while (packets.ReadPacket(pkt)) {
    if (pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < ic_->nb_streams &&
        KeyPacketTime(pkt) != AV_NOPTS_VALUE)
      earliest = std::min(earliest, av::av_rescale_q(KeyPacketTime(pkt), ic_->streams[pkt->stream_index]->time_base,
                                                     kMicroseconds));
    const auto found = std::find(streams_.begin(), streams_.end(), pkt->stream_index);
    const size_t i = static_cast<size_t>(found - streams_.begin());
    if (found == streams_.end() || state[i] != Check::Pending) {
      // A picture stream that does not come while the others run the span
      // begins later: nothing of it to decode from here. One that had begun
      // by the time ended or pauses before the landing (a transport stream
      // sought by its last pictures lands after their key frame): the
      // picture on screen at the time lies further back. One whose packets
      // come is read on to its key frame however far back that lies. A
      // landing past the time (a seek by pictures that ended before it) is
      // none.
      runs.Note(ic_, pkt);
      av::av_packet_unref(pkt);
      if (runs.Longest() < kLateStreamSpan) continue;
      bool waiting = false;
      for (size_t k = 0; k < state.size(); ++k) {
        if (state[k] != Check::Pending || came[k]) continue;
        if (begins_[k] != AV_NOPTS_VALUE && begins_[k] <= at_[k]) return Check::Fails;
        waiting = true;
        // Its decoding starts at its first key frame, where known.
        if (begins_[k] == AV_NOPTS_VALUE) continue;
        const int64_t us = av::av_rescale_q(begins_[k], ic_->streams[streams_[k]]->time_base, kMicroseconds);
        key_us_ = key_us_ == AV_NOPTS_VALUE ? us : std::min(key_us_, us);
      }
      if (!waiting) continue;
      return earliest <= at_us_ ? Check::Fits : Check::Fails;
    }
    came[i] = true;
    const bool key = pkt->flags & AV_PKT_FLAG_KEY;
    if (i == 0 && first) landed_on_key_ = key;
    if (i == 0) first = false;
    const int64_t t = KeyPacketTime(pkt);
    if (key) {
      const bool timeLost = shown_time_ && pkt->pts == AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE;
      // The stream's first key frame is where its decoding starts, however
      // late after the time it lies.
      const bool starts = begins_[i] != AV_NOPTS_VALUE && t != AV_NOPTS_VALUE && t <= begins_[i];
      state[i] = !timeLost && (t == AV_NOPTS_VALUE || t <= at_[i] || starts) ? Check::Fits : Check::Fails;
      if (state[i] == Check::Fits && t != AV_NOPTS_VALUE) {
        const int64_t d = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : t;
        const int64_t us = av::av_rescale_q(d, ic_->streams[pkt->stream_index]->time_base, kMicroseconds);
        key_us_ = key_us_ == AV_NOPTS_VALUE ? us : std::min(key_us_, us);
      }
    } else if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > at_[i]) {
      // Packets come in decoding order, and no frame starts before it is
      // decoded: past the time, no key frame that starts at or before it
      // follows.
      state[i] = Check::Fails;
    }
    if (state[i] == Check::Fails) {
      av::av_packet_unref(pkt);
      return Check::Fails;
    }
    if (state[i] == Check::Fits && --pending == 0) return Check::Fits;
    // Packets before the key frame cannot be decoded from here; with several
    // streams the key frames are read again after Rewind.
    av::av_packet_unref(pkt);
  }
  return Check::Fails;
}

bool TKeyFrameSearch::FindFirstKeys(IKeyFramePackets& packets, AVPacket* pkt) {
  // Decoding starts at each stream's first key frame, whatever its time: the
  // earliest of them, until the packets run past the time (a stream whose
  // first key frame lies beyond it begins after the time).
  key_us_ = AV_NOPTS_VALUE;
  std::vector<bool> found(streams_.size(), false);
  size_t pending = found.size();
  while (pending > 0 && packets.ReadPacket(pkt)) {
    const int64_t t = KeyPacketTime(pkt);
    const bool known = pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < ic_->nb_streams;
    const int64_t us =
        known && t != AV_NOPTS_VALUE ? av::av_rescale_q(t, ic_->streams[pkt->stream_index]->time_base, kMicroseconds)
                                     : AV_NOPTS_VALUE;
    const auto it = std::find(streams_.begin(), streams_.end(), pkt->stream_index);
    const size_t i = static_cast<size_t>(it - streams_.begin());
    if (it != streams_.end() && !found[i] && (pkt->flags & AV_PKT_FLAG_KEY)) {
      found[i] = true;
      --pending;
      const int64_t d = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : t;
      if (d != AV_NOPTS_VALUE) {
        const int64_t dus = av::av_rescale_q(d, ic_->streams[pkt->stream_index]->time_base, kMicroseconds);
        key_us_ = key_us_ == AV_NOPTS_VALUE ? dus : std::min(key_us_, dus);
      }
    }
    av::av_packet_unref(pkt);
    if (us != AV_NOPTS_VALUE && us > at_us_ + kLateStreamSpan) break;
  }
  av::av_packet_unref(pkt);
  if (!Rewind()) return false;
  packets.Sought();
  return true;
}

int64_t TKeyFrameSearch::LandingTime() const {
  const AVRational tb = ic_->streams[lead_]->time_base;
  const int64_t ts = landing_flags_ == AVSEEK_FLAG_BYTE ? file_start_ : landing_ts_;
  return av::av_rescale_q(ts, tb, kMicroseconds);
}

bool TKeyFrameSearch::Rewind() {
  if (landing_pos_ >= 0) return av::av_seek_frame(ic_, -1, landing_pos_, AVSEEK_FLAG_BYTE) >= 0;
  return av::av_seek_frame(ic_, lead_, landing_ts_, landing_flags_) >= 0;
}
