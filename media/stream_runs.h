// How far the streams of an input have run while one of its streams is
// looked for: a stream the prober saw no packet of may begin long after the
// others (pictures 12 s after the sound), or never (a programme listing a
// track that is off the air). Both the conversion and the preview give up
// on it once the others have run a fixed span without it.
#pragma once

#include <cstdint>
#include <vector>

#include "media/av_headers.h"

// How far the other streams may run while a stream's first packet is looked
// for (microseconds). Pictures that begin 12 s after the sound are common in
// recordings cut from a broadcast and are still found, with room for the
// muxers' interleaving; a stream that never comes costs no more than this,
// and a live input starts its output after this much.
constexpr int64_t kLateStreamSpan = 15 * static_cast<int64_t>(AV_TIME_BASE);

// Steps of a stream's time stamps longer than this either way (microseconds)
// are jumps of its time line (a damaged time, a discontinuity), not running
// time.
constexpr int64_t kLongestStep = 2 * static_cast<int64_t>(AV_TIME_BASE);

// A packet's time in microseconds: its decoding time, else its presentation
// time; AV_NOPTS_VALUE when it has neither.
int64_t PacketTimeUs(const AVFormatContext* ic, const AVPacket* pkt);

// Each stream's run is what its time stamps gained step by step. A step of
// more than a couple of seconds either way (a damaged time, a discontinuity
// of the time line) is not running time, and reordered presentation times
// count only their highest.
class TStreamRuns {
 public:
  void Note(const AVFormatContext* ic, const AVPacket* pkt);
  // The longest run of any stream.
  int64_t Longest() const { return longest_; }

 private:
  struct Run {
    int64_t last = AV_NOPTS_VALUE;  // the latest time stamp
    int64_t high = AV_NOPTS_VALUE;  // the highest since the latest jump
    int64_t ran = 0;
  };
  std::vector<Run> runs_;
  int64_t longest_ = 0;
};
