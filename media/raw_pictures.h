// How a raw picture stream's pictures (one picture a packet) stand to the
// key frames before them, read from their headers. Decoding that starts at a
// key frame that is not an IDR drops the pictures that follow it in decoding
// order but are shown before it and refer to pictures before it (HEVC's RASL
// pictures; in H.264 the B pictures right after the key frame), and at an
// H.264 recovery point (intra refresh) every picture up to the one its
// message names: a stream timed by counting its pictures counts them in.
// The demuxers of H.263 and H.261 call every picture a key frame: H.263's
// header tells the intra ones, H.261's tells none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/av_headers.h"

enum class TRawPicture {
  Unknown,  // another codec, or no slice or picture header found
  Idr,      // a key frame nothing after it reaches before
  OpenKey,  // a key frame that later pictures may reach before (CRA, BLA, an I picture, a recovery point)
  Leading,  // dropped when decoding starts at the open key frame before it
  Other,    // decoded from the pictures before it
};

struct TRawPictureInfo {
  TRawPicture kind = TRawPicture::Unknown;
  // Whether later pictures may refer to it (H.264's nal_ref_idc).
  bool reference = true;
  // At an H.264 recovery point: decoding that starts here shows pictures
  // from the reference picture that many after this one on; -1 elsewhere.
  int recovery = -1;
};

TRawPictureInfo RawPictureOf(AVCodecID codec, const uint8_t* data, size_t size);

// Reads a raw stream's pictures once, in decoding order: which are key
// frames decoding may start at, and how many pictures after each, in the
// order shown, decoding from it does not show.
class TRawKeyCount {
 public:
  explicit TRawKeyCount(AVCodecID codec) : codec_(codec) {}
  // The next picture's packet; flagged: the demuxer calls it a key frame and
  // it can be sought. True when decoding may start at it.
  bool Next(const uint8_t* data, size_t size, bool flagged);
  // The pictures after the last key frame's number that decoding from it
  // does not show: the first it shows comes that many after its number.
  int64_t Dropped() const { return dropped_; }

 private:
  AVCodecID codec_;
  bool first_ = true;
  // Reference pictures still to come up to the first one shown from the
  // last key frame; 0 past it, while the pictures shown before it are
  // counted; -1 once they are.
  int left_ = -1;
  int64_t dropped_ = 0;
};
