#include "media/stream_end.h"

#include <algorithm>
#include <vector>

#include "media/avlib.h"
#include "media/avlog.h"
#include "media/key_frame_search.h"
#include "media/named_file.h"
#include "media/stream_runs.h"

namespace {
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};
constexpr int64_t kFirstTail = 1 << 20;
constexpr int64_t kLongestTail = 16 << 20;

// Where the packets read from a file's tail end, held against a damaged
// time among them: a packet's time counts once the one read before or after
// it in its stream lies within a step of it. A stream whose times all lie
// further apart (pictures seconds apart) counts every one.
class TTailEnd {
 public:
  // A packet of the stream read: its time and its end, microseconds.
  void Note(size_t stream, int64_t t, int64_t end) {
    if (streams_.size() <= stream) streams_.resize(stream + 1);
    Stream& s = streams_[stream];
    const bool near = s.last != AV_NOPTS_VALUE && t - s.last <= kLongestStep && s.last - t <= kLongestStep;
    if (near) {
      if (!s.lastCounted) s.counted = Later(s.counted, s.lastEnd);
      s.counted = Later(s.counted, end);
    }
    s.lastCounted = near;
    s.any = Later(s.any, end);
    s.last = t;
    s.lastEnd = end;
  }

  // AV_NOPTS_VALUE where no packet was read.
  int64_t End() const {
    int64_t end = AV_NOPTS_VALUE;
    for (const Stream& s : streams_) end = Later(end, s.counted != AV_NOPTS_VALUE ? s.counted : s.any);
    return end;
  }

 private:
  static int64_t Later(int64_t a, int64_t b) {
    return a == AV_NOPTS_VALUE ? b : b == AV_NOPTS_VALUE ? a : std::max(a, b);
  }
  struct Stream {
    int64_t last = AV_NOPTS_VALUE;  // the time of the packet read last
    int64_t lastEnd = AV_NOPTS_VALUE;
    bool lastCounted = false;
    int64_t counted = AV_NOPTS_VALUE;  // the end of the packets counted
    int64_t any = AV_NOPTS_VALUE;      // and of all
  };
  std::vector<Stream> streams_;
};
}  // namespace

int64_t StreamEndFromTail(const std::string& file, int id) {
  if (file.empty()) return AV_NOPTS_VALUE;
  const TQuietLog quiet;
  const AVInputFormat* fmt = nullptr;
  AVDictionary* opts = nullptr;
  ReadFileAsNamed(file, &fmt, &opts);
  AVFormatContext* tail = nullptr;
  const int err = av::avformat_open_input(&tail, file.c_str(), fmt, &opts);
  av::av_dict_free(&opts);
  if (err < 0) return AV_NOPTS_VALUE;
  int64_t end = AV_NOPTS_VALUE;
  AVPacket* pkt = av::av_packet_alloc();
  const int64_t size = tail->pb ? av::avio_size(tail->pb) : -1;
  if (pkt && size > 0) {
    for (int64_t back = kFirstTail; end == AV_NOPTS_VALUE; back *= 2) {
      if (av::av_seek_frame(tail, -1, std::max<int64_t>(size - back, 0), AVSEEK_FLAG_BYTE) < 0) break;
      TTailEnd read;
      while (av::av_read_frame(tail, pkt) >= 0) {
        // A program stream lists its streams as their packets come: they
        // are told apart by their ids, not their order.
        const AVStream* st = tail->streams[pkt->stream_index];
        const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        const AVMediaType type = st->codecpar->codec_type;
        const bool counted = id == kEveryStream ? type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO : st->id == id;
        if (counted && t != AV_NOPTS_VALUE)
          read.Note(static_cast<size_t>(pkt->stream_index), av::av_rescale_q(t, st->time_base, kMicroseconds),
                    av::av_rescale_q(t + std::max<int64_t>(pkt->duration, 0), st->time_base, kMicroseconds));
        av::av_packet_unref(pkt);
      }
      end = read.End();
      if (back >= size || back >= kLongestTail) break;
    }
  }
  av::av_packet_free(&pkt);
  av::avformat_close_input(&tail);
  return end;
}

bool MayHoldLatePictures(const AVFormatContext* ic) {
  if (!(ic->ctx_flags & AVFMTCTX_NOHEADER) || !InputCanSeek(ic)) return false;
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return false;
  return true;
}

AVFormatContext* OpenForLatePictures(const std::string& file, const AVInputFormat* fmt, const AVDictionary* opts,
                                     const AVIOInterruptCB& interrupt,
                                     const std::function<AVDictionary**(AVFormatContext*)>& infoOptions) {
  AVFormatContext* ic = av::avformat_alloc_context();
  if (!ic) return nullptr;
  ic->interrupt_callback = interrupt;
  AVDictionary* deeper = nullptr;
  av::av_dict_copy(&deeper, opts, 0);
  av::av_dict_set(&deeper, "analyzeduration", "50000000", 0);
  av::av_dict_set(&deeper, "probesize", "50000000", 0);
  const int opened = av::avformat_open_input(&ic, file.c_str(), fmt, &deeper);
  av::av_dict_free(&deeper);
  if (opened < 0) return nullptr;  // FFmpeg freed the context
  AVDictionary** info = infoOptions ? infoOptions(ic) : nullptr;
  const unsigned listed = ic->nb_streams;
  const bool probed = av::avformat_find_stream_info(ic, info) >= 0;
  for (unsigned i = 0; i < listed && info; ++i) av::av_dict_free(&info[i]);
  av::av_freep(&info);
  if (probed && !MayHoldLatePictures(ic)) return ic;
  av::avformat_close_input(&ic);
  return nullptr;
}

int64_t FileEnd(const AVFormatContext* ic, const std::string& file) {
  if (ic->duration == AV_NOPTS_VALUE) {
    // A file that tells no length (Matroska written to a pipe has neither
    // its duration nor its index): where its packets end, read from its
    // tail, where a seek by position keeps their times.
    const AVInputFormat* f = ic->iformat;
    if (RawStreamReader(f) || (f->flags & AVFMT_NO_BYTE_SEEK) || !InputCanSeek(ic)) return AV_NOPTS_VALUE;
    return StreamEndFromTail(file, kEveryStream);
  }
  const int64_t start = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  int64_t end = start + ic->duration;
  if (!(ic->iformat->flags & AVFMT_TS_DISCONT) || !InputCanSeek(ic)) return end;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
        (st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS))
      continue;
    const int64_t last = StreamEndFromTail(file, st->id);
    if (last != AV_NOPTS_VALUE) end = std::max(end, last);
  }
  return end;
}
