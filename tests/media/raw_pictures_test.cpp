#include "media/raw_pictures.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
  const char* name;
  AVCodecID codec;
  std::vector<uint8_t> bytes;
  TRawPicture want;
};

// Slice headers written bit by bit: first_mb_in_slice and slice_type as
// Exp-Golomb codes, with the bytes that prevent start codes where they fall.
const Case kCases[] = {
    {"h264 IDR", AV_CODEC_ID_H264, {0, 0, 0, 1, 0x65, 0x88, 0x80}, TRawPicture::Idr},
    {"h264 I after SPS and PPS", AV_CODEC_ID_H264,
     {0, 0, 0, 1, 0x67, 0x64, 0, 0x0c, 0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x41, 0x88, 0, 0, 3, 0, 2}, TRawPicture::OpenKey},
    {"h264 B", AV_CODEC_ID_H264, {0, 0, 1, 0x01, 0x9c, 0, 0, 3, 0, 8}, TRawPicture::Leading},
    {"h264 P", AV_CODEC_ID_H264, {0, 0, 1, 0x41, 0x98, 0, 0, 3, 0, 8}, TRawPicture::Other},
    // first_mb_in_slice 2^22-1: 22 zeros, read across two prevention bytes
    {"h264 B, prevention bytes in the header", AV_CODEC_ID_H264, {0, 0, 1, 0x01, 0, 0, 3, 2, 0, 0, 3, 1, 0xe0},
     TRawPicture::Leading},
    {"h264 I, prevention bytes in the header", AV_CODEC_ID_H264, {0, 0, 1, 0x21, 0, 0, 3, 2, 0, 0, 3, 3, 0x80},
     TRawPicture::OpenKey},
    {"h264 header cut short", AV_CODEC_ID_H264, {0, 0, 1, 0x41, 0}, TRawPicture::Unknown},
    {"h264 no slice", AV_CODEC_ID_H264, {0, 0, 1, 0x67, 0x64, 0, 0x0c}, TRawPicture::Unknown},
    {"hevc CRA after VPS", AV_CODEC_ID_HEVC, {0, 0, 0, 1, 0x40, 1, 0xc, 0, 0, 1, 0x2a, 1, 0xaf}, TRawPicture::OpenKey},
    {"hevc IDR_W_RADL", AV_CODEC_ID_HEVC, {0, 0, 1, 0x26, 1, 0xaf}, TRawPicture::Idr},
    {"hevc IDR_N_LP", AV_CODEC_ID_HEVC, {0, 0, 1, 0x28, 1, 0xaf}, TRawPicture::Idr},
    {"hevc BLA", AV_CODEC_ID_HEVC, {0, 0, 1, 0x20, 1, 0xaf}, TRawPicture::OpenKey},
    {"hevc RASL_N", AV_CODEC_ID_HEVC, {0, 0, 1, 0x10, 1, 0xaf}, TRawPicture::Leading},
    {"hevc RASL_R", AV_CODEC_ID_HEVC, {0, 0, 1, 0x12, 1, 0xaf}, TRawPicture::Leading},
    {"hevc RADL, decoded", AV_CODEC_ID_HEVC, {0, 0, 1, 0x0c, 1, 0xaf}, TRawPicture::Other},
    {"hevc TRAIL_R", AV_CODEC_ID_HEVC, {0, 0, 1, 0x02, 1, 0xaf}, TRawPicture::Other},
    {"another codec", AV_CODEC_ID_MPEG2VIDEO, {0, 0, 1, 0xb3, 0x14}, TRawPicture::Unknown},
    {"empty", AV_CODEC_ID_H264, {}, TRawPicture::Unknown},
};

TEST(RawPictures, KindOfTheFirstSlice) {
  for (const Case& c : kCases)
    EXPECT_EQ(RawPictureOf(c.codec, c.bytes.data(), c.bytes.size()), c.want) << c.name;
}

}  // namespace
