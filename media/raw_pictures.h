// How a raw H.264 or HEVC picture (Annex B, one picture a packet) stands to
// the key frame before it, read from its first slice's NAL header. Decoding
// that starts at a key frame that is not an IDR drops the pictures that
// follow it in decoding order but are shown before it and refer to pictures
// before it (HEVC's RASL pictures; in H.264 the B pictures right after the
// key frame): a stream timed by counting its pictures counts them in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/av_headers.h"

enum class TRawPicture {
  Unknown,  // another codec, or no slice found
  Idr,      // a key frame nothing after it reaches before
  OpenKey,  // a key frame that later pictures may reach before (CRA, BLA, an I picture)
  Leading,  // dropped when decoding starts at the open key frame before it
  Other,
};

TRawPicture RawPictureOf(AVCodecID codec, const uint8_t* data, size_t size);
