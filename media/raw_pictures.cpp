#include "media/raw_pictures.h"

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
  TBits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // false past the end.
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
      if (byte_ >= 2 && byte_ < size_ && data_[byte_] == 3 && data_[byte_ - 1] == 0 && data_[byte_ - 2] == 0) ++byte_;
    }
    if (byte_ >= size_) return -1;
    return (data_[byte_] >> (7 - bit_++)) & 1;
  }
  const uint8_t* data_;
  size_t size_;
  size_t byte_ = 0;
  int bit_ = 0;
};

TRawPicture H264Picture(const uint8_t* data, size_t size) {
  for (size_t at = NextNal(data, size, 0); at < size; at = NextNal(data, size, at)) {
    const int type = data[at] & 0x1f;
    if (type == 5) return TRawPicture::Idr;
    if (type != 1) continue;
    TBits bits(data + at + 1, size - at - 1);
    uint32_t firstMb = 0, sliceType = 0;
    if (!bits.Ue(firstMb) || !bits.Ue(sliceType)) return TRawPicture::Unknown;
    switch (sliceType % 5) {
      case 1: return TRawPicture::Leading;  // B: leading when right after an open key frame
      case 2:
      case 4: return TRawPicture::OpenKey;  // I, SI
      default: return TRawPicture::Other;
    }
  }
  return TRawPicture::Unknown;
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

}  // namespace

TRawPicture RawPictureOf(AVCodecID codec, const uint8_t* data, size_t size) {
  if (!data) return TRawPicture::Unknown;
  if (codec == AV_CODEC_ID_H264) return H264Picture(data, size);
  if (codec == AV_CODEC_ID_HEVC) return HevcPicture(data, size);
  return TRawPicture::Unknown;
}
