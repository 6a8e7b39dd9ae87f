// From where must a picture stream be decoded to give the picture on screen
// at a time? From a key frame that starts at or before it. The preview asks
// it for every picture it shows, a conversion with a start time for the first
// picture it writes; both get the one answer here.
//
// A demuxer's seek does not always land there. Transport and program streams
// are sought by position and land on any packet, often after the key frame
// of the interval that holds the time; demuxers that seek by decoding time
// land after the key frame whose reordered pictures are shown from the time
// on; a raw stream lands wherever its generic search stopped. So each landing
// is checked by reading the stream's packets up to its first key frame, and
// when that key frame starts after the time the search goes further back,
// doubling from a second, to the file's start at worst.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "media/av_headers.h"

// Microseconds to a stream's time base, rounded down: a time that falls
// inside a tick belongs to the frame that started in it. A time given to the
// microsecond (a position, a start time plus the file's start) may lie up to
// two microseconds before the frame it names: a frame that starts that close
// after it counts as started.
int64_t TicksAtOrBefore(int64_t us, AVRational tb);

// A seek by position in a program or transport stream lands inside a sound
// packet: its parser then takes pieces of frames for frames, which fail to
// decode, until it finds its way again. Sound is sought this much earlier,
// so that what fails lies before the time.
constexpr int64_t kSoundLandingMargin = AV_TIME_BASE;

// Whether a seek in the input lands inside packets, anywhere: a program or
// transport stream's.
bool LandsInsidePackets(const AVFormatContext* ic);

// A packet's time for finding key frames: its presentation time, else its
// decoding time.
int64_t KeyPacketTime(const AVPacket* pkt);

// Whether the input is a file that can be sought and read again: not a pipe,
// a capture or another input read once.
bool InputCanSeek(const AVFormatContext* ic);

// A raw stream (H.264, HEVC) carries no times: the demuxer counts them from
// the frame rate while it reads from the file's start, and a seek by time
// loses them and finds nothing, having read the whole file. Such an input is
// read from its start (a conversion) or sought by byte position to key
// frames counted once (the preview).
bool TimedOnlyFromStart(const AVFormatContext* ic);

// Whether the reader is one of a raw stream's: no seek or times of its own,
// only the index it builds while reading.
bool RawStreamReader(const AVInputFormat* f);

// A program or transport stream's packet carries a presentation time only
// where a picture begins in it. FFmpeg can guess the decoding time of the
// others, but not when a reordered picture is shown: asked to, it finds that
// in the packets after it, so that a copy can write every picture and a
// picture is timed as the others are. An AVI's reordered pictures carry
// none either: a copy needs FFmpeg's guess for them (a muxer refuses a
// picture without a presentation time), but pictures decoded keep the
// decoder's own times. FFmpeg's guess is off where H.264 or HEVC reorders
// further than one picture: their copies keep the decoding times alone,
// which MP4 takes and other containers refuse.
void FindMissingPresentationTimes(AVFormatContext* ic, bool copiesPictures = false);

// What the search reads its packets from: the input itself (a conversion),
// or a reader that gives the picture's packets alone (the preview).
class IKeyFramePackets {
 public:
  virtual ~IKeyFramePackets() = default;
  // The next packet into pkt; false at the end of the input, on a read error
  // or when reading should end.
  virtual bool ReadPacket(AVPacket* pkt) = 0;
  // The input was sought: what was read before belongs to another place.
  virtual void Sought() {}
};

class TKeyFrameSearch {
 public:
  enum class Landing {
    Failed,     // the input cannot seek there
    Key,        // each stream's first packet read is a key frame at or before the time
    FileStart,  // at the file's start: the first pictures come whatever their time
  };

  // How a search goes beyond its streams and time.
  struct Options {
    // A key frame that lost its presentation time (read from the middle of
    // a program stream's packet that carried it) is no place to start: a
    // copy cannot write it.
    bool shownTime = false;
    // The stream the seeks go by; -1 for the first stream looked in. Pictures
    // that begin after the time are sought by a stream that has begun: a
    // seek by their own index lands where they begin, past the others'
    // packets before it.
    int lead = -1;
    // Where each stream looked in has its first key frame (its time base),
    // AV_NOPTS_VALUE where unknown: that key frame is where the stream's
    // decoding starts however late it lies after the time.
    std::vector<int64_t> begins;
    // A key frame whose packet tells no presentation time (an AVI's, of
    // pictures shown out of decoding order) is decoded to learn when its
    // picture is shown: the decoder times it by a later packet, and the
    // pictures shown before it belong to the key frame before. The reading
    // after the landing is then gone too; Rewind reads it again. (The
    // preview decodes every landing itself.)
    bool decodeUntimedKey = false;
  };

  // Looks for the time `at` (in the time base of the stream the seeks go
  // by) in the picture streams given.
  TKeyFrameSearch(AVFormatContext* ic, std::vector<int> streams, int64_t at, Options options);
  TKeyFrameSearch(AVFormatContext* ic, std::vector<int> streams, int64_t at)
      : TKeyFrameSearch(ic, std::move(streams), at, Options()) {}

  // Seeks to the next place, further back than the last one, and reads on to
  // where decoding may start. For Key, pkt holds the first stream's key frame
  // (the packets of the checked streams before it were dropped); the other
  // packets read are gone: Rewind reads them again. A stream that has no
  // packet while the others run kLateStreamSpan from the landing does not
  // hold the landing back where it begins after the time; where its first
  // key frame (Options::begins) lies before the time, its pictures ended or
  // pause before the landing, and the search goes further back.
  Landing Next(IKeyFramePackets& packets, AVPacket* pkt);

  // After a FileStart landing: reads on to each stream's first key frame
  // (until the packets run well past the time), for KeyTime, and puts the
  // input back at the file's start. False when the input refuses to go back.
  bool FindFirstKeys(IKeyFramePackets& packets, AVPacket* pkt);

  // Puts the input back where the reading of the last Key landing began, so
  // that every stream's packets are read again from there. False when the
  // input refuses.
  bool Rewind();

  // Where on the file's time line (microseconds) the reading of the last
  // landing begins: packets read from there may lie far before the time.
  int64_t LandingTime() const;

  // Whether the first packet of the first stream after the last seek was a
  // key frame: the demuxer's seeks land on key frames.
  bool LandedOnKey() const { return landed_on_key_; }

  // The earliest decoding time (microseconds on the file's time line) of
  // the key frames where decoding starts from the last Key landing (or
  // FindFirstKeys found), at or before the time or the streams' first ones
  // after it: where a muxer places the first picture among the other
  // streams' packets. AV_NOPTS_VALUE where none was found.
  int64_t KeyTime() const { return key_us_; }

 private:
  enum class Check { Pending, Fits, Fails };
  bool SeekBack(int64_t back);
  bool ShownByTime(IKeyFramePackets& packets, const AVPacket* key);
  bool SeekToFileStart();
  Check Scan(IKeyFramePackets& packets, AVPacket* pkt);

  AVFormatContext* ic_;
  std::vector<int> streams_;
  std::vector<int64_t> at_;      // the time in each stream's time base
  std::vector<int64_t> begins_;  // each stream's first key frame, if known
  int lead_ = 0;                 // the stream the seeks go by
  int64_t lead_at_ = 0;          // the time in its time base
  int64_t at_us_ = 0;            // and in microseconds, with the slack of a time given in them
  int64_t file_start_ = 0;       // in its time base
  int64_t second_ = 1;           // one second in it
  int64_t back_ = -1;        // how far before the time the last seek went; -1 before the first
  bool done_ = false;        // the file's start was reached
  bool landed_on_key_ = true;
  bool shown_time_ = false;
  bool decode_untimed_key_ = false;
  bool by_position_ = false;  // seek to the file's start by byte position
  // How the last landing was sought, and where its reading began.
  int64_t landing_ts_ = 0;
  int landing_flags_ = 0;
  int64_t landing_pos_ = -1;
  int64_t key_us_ = AV_NOPTS_VALUE;
};
