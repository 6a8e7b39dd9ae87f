#include "media/raw_pictures.h"

#include <algorithm>
#include <utility>

namespace {

// The NAL unit after the start code at or after `from`; size when none.
size_t NextNal(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
  return size;
}

// Reads Exp-Golomb codes from a NAL unit's payload, skipping the bytes that
// prevent start codes.
class TBits {
 public:
  // escaped: the payload of an H.264 or HEVC NAL unit, whose bytes 0, 0, 3
  // stand for 0, 0.
  TBits(const uint8_t* data, size_t size, bool escaped = true) : data_(data), size_(size), escaped_(escaped) {}
  // false past the end.
  bool Bits(int count, uint32_t& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      const int bit = Bit();
      if (bit < 0) return false;
      value = (value << 1) | static_cast<uint32_t>(bit);
    }
    return true;
  }
  bool Ue(uint32_t& value) {
    int zeros = 0;
    int bit;
    while ((bit = Bit()) == 0)
      if (++zeros > 31) return false;
    if (bit < 0) return false;
    uint32_t v = 0;
    for (int i = 0; i < zeros; ++i) {
      if ((bit = Bit()) < 0) return false;
      v = (v << 1) | static_cast<uint32_t>(bit);
    }
    value = (1u << zeros) - 1 + v;
    return true;
  }

 private:
  int Bit() {
    if (bit_ == 8) {
      bit_ = 0;
      ++byte_;
      if (escaped_ && byte_ >= 2 && byte_ < size_ && data_[byte_] == 3 && data_[byte_ - 1] == 0 &&
          data_[byte_ - 2] == 0)
        ++byte_;
    }
    if (byte_ >= size_) return -1;
    return (data_[byte_] >> (7 - bit_++)) & 1;
  }
  const uint8_t* data_;
  size_t size_;
  size_t byte_ = 0;
  int bit_ = 0;
  bool escaped_;
};

// The frames counted by a recovery point message in an SEI NAL unit's
// payload; -1 where it holds none.
int RecoveryFrames(const uint8_t* data, size_t size) {
  TBits bits(data, size);
  for (;;) {
    uint32_t type = 0, length = 0, byte = 0;
    do {
      if (!bits.Bits(8, byte)) return -1;
      type += byte;
    } while (byte == 0xFF);
    do {
      if (!bits.Bits(8, byte)) return -1;
      length += byte;
    } while (byte == 0xFF);
    if (type == 6) {
      // frame_num counts at most 2^16 pictures.
      uint32_t frames = 0;
      return bits.Ue(frames) && frames < (1u << 16) ? static_cast<int>(frames) : -1;
    }
    for (uint32_t i = 0; i < length; ++i)
      if (!bits.Bits(8, byte)) return -1;
  }
}

TRawPictureInfo H264Picture(const uint8_t* data, size_t size) {
  int recovery = -1;
  for (size_t at = NextNal(data, size, 0); at < size; at = NextNal(data, size, at)) {
    const int type = data[at] & 0x1f;
    const bool reference = (data[at] >> 5) & 3;
    if (type == 6) {
      // An SEI before the slice: a recovery point's holds in this picture.
      const size_t next = NextNal(data, size, at);
      const int frames = RecoveryFrames(data + at + 1, (next < size ? next - 3 : size) - at - 1);
      if (frames >= 0) recovery = frames;
    }
    if (type == 5) return {TRawPicture::Idr, reference, -1};
    if (type != 1) continue;
    TBits bits(data + at + 1, size - at - 1);
    uint32_t firstMb = 0, sliceType = 0;
    if (!bits.Ue(firstMb) || !bits.Ue(sliceType)) return {};
    switch (sliceType % 5) {
      case 1: return {TRawPicture::Leading, reference, -1};  // B: leading when right after an open key frame
      case 2:
      case 4: return {TRawPicture::OpenKey, reference, std::max(recovery, 0)};  // I, SI
      default:
        // A P picture is a key frame at a recovery point (intra refresh).
        if (recovery >= 0) return {TRawPicture::OpenKey, reference, recovery};
        return {TRawPicture::Other, reference, -1};
    }
  }
  return {};
}

TRawPicture HevcPicture(const uint8_t* data, size_t size) {
  for (size_t at = NextNal(data, size, 0); at < size; at = NextNal(data, size, at)) {
    const int type = (data[at] >> 1) & 0x3f;
    if (type >= 32) continue;  // parameter sets, SEI, delimiters
    if (type == 8 || type == 9) return TRawPicture::Leading;  // RASL
    if (type == 19 || type == 20) return TRawPicture::Idr;
    if (type >= 16 && type <= 21) return TRawPicture::OpenKey;  // BLA, CRA
    return TRawPicture::Other;
  }
  return TRawPicture::Unknown;
}

// An H.263 picture header: its start code, the temporal reference, then the
// type, where a plain PTYPE or an extended PLUSPTYPE has it. An intra picture
// is one nothing after it reaches before.
TRawPicture H263Picture(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + 3 <= size; ++at) {
    if (data[at] != 0 || data[at + 1] != 0 || (data[at + 2] & 0xfc) != 0x80) continue;
    TBits bits(data + at + 2, size - at - 2, false);
    uint32_t skipped = 0, format = 0, type = 0, update = 0;
    // The start code's last bits, the temporal reference, PTYPE's two fixed
    // bits, split screen, document camera, freeze release; the format.
    if (!bits.Bits(6 + 8 + 5, skipped) || !bits.Bits(3, format)) return TRawPicture::Unknown;
    if (format != 7) {
      if (!bits.Bits(1, type)) return TRawPicture::Unknown;
      return type == 0 ? TRawPicture::Idr : TRawPicture::Other;
    }
    // PLUSPTYPE: the update flag, the optional part it announces, the type.
    if (!bits.Bits(3, update) || (update == 1 && !bits.Bits(18, skipped)) || !bits.Bits(3, type))
      return TRawPicture::Unknown;
    return type == 0 ? TRawPicture::Idr : TRawPicture::Other;
  }
  return TRawPicture::Unknown;
}

}  // namespace

TRawPictureInfo RawPictureOf(AVCodecID codec, const uint8_t* data, size_t size) {
  if (!data) return {};
  if (codec == AV_CODEC_ID_H264) return H264Picture(data, size);
  if (codec == AV_CODEC_ID_HEVC) return {HevcPicture(data, size), true, -1};
  if (codec == AV_CODEC_ID_H263) return {H263Picture(data, size), true, -1};
  return {};
}

bool TRawKeyCount::Next(const uint8_t* data, size_t size, bool flagged) {
  const bool first = std::exchange(first_, false);
  if (!flagged && left_ < 0) return false;
  // H.261 tells no picture type, and its pictures mix intra and inter
  // blocks: only a stream's first, coded whole, is sure to decode alone.
  if (codec_ == AV_CODEC_ID_H261) return flagged && first;
  const TRawPictureInfo picture = RawPictureOf(codec_, data, size);
  if (flagged && picture.kind != TRawPicture::Other && picture.kind != TRawPicture::Leading) {
    dropped_ = 0;
    left_ = picture.kind == TRawPicture::OpenKey ? std::max(picture.recovery, 0) : -1;
    return true;
  }
  if (left_ > 0) {
    // Up to the first picture shown, which later pictures may refer to.
    ++dropped_;
    if (picture.reference) --left_;
  } else if (left_ == 0 && picture.kind == TRawPicture::Leading) {
    ++dropped_;  // shown before it
  } else {
    left_ = -1;
  }
  return false;
}
