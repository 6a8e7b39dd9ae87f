/*
 * Turns packet times into microseconds and sums, per stream index, how far each stream's times
 * advanced between jumps, keeping the longest sum.
 */
#include "media/stream_runs.h"

#include <algorithm>

#include "media/avlib.h"

int64_t PacketTimeUs(const AVFormatContext* ic, const AVPacket* pkt) {
  const int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  if (t == AV_NOPTS_VALUE || pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= ic->nb_streams)
    return AV_NOPTS_VALUE;
  return av::av_rescale_q(t, ic->streams[pkt->stream_index]->time_base, AV_TIME_BASE_Q);
}

void TStreamRuns::Note(const AVFormatContext* ic, const AVPacket* pkt) {
  const int64_t t = PacketTimeUs(ic, pkt);
  if (t == AV_NOPTS_VALUE) return;
  if (runs_.size() <= static_cast<size_t>(pkt->stream_index)) runs_.resize(static_cast<size_t>(pkt->stream_index) + 1);
  Run& run = runs_[static_cast<size_t>(pkt->stream_index)];
  // Times 0, 1, 0.5, 1.5 s give a run of 1.5 s, since 0.5 lies under the high of 1; a following 10
  // s is a jump and only resets the high.
  if (run.last == AV_NOPTS_VALUE || t - run.last > kLongestStep || run.last - t > kLongestStep) {
    run.high = t;
  } else if (t > run.high) {
    run.ran += t - run.high;
    run.high = t;
  }
  run.last = t;
  longest_ = std::max(longest_, run.ran);
}
