#include "media/raw_pictures.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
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
    // An SEI before the slice: a recovery point (20 frames on) makes a P
    // picture a key frame; a message of another kind does not.
    {"h264 P at a recovery point", AV_CODEC_ID_H264,
     {0, 0, 1, 0x06, 0x06, 0x02, 0x0a, 0xc0, 0x80, 0, 0, 1, 0x41, 0x98, 0, 0, 3, 0, 8}, TRawPicture::OpenKey},
    {"h264 P after user data", AV_CODEC_ID_H264,
     {0, 0, 1, 0x06, 0x05, 0x03, 0x06, 0x06, 0x06, 0x80, 0, 0, 1, 0x41, 0x98, 0, 0, 3, 0, 8}, TRawPicture::Other},
    // Picture start code, temporal reference, PTYPE with the CIF format and
    // the coding type, or PLUSPTYPE with and without its optional part.
    {"h263 intra", AV_CODEC_ID_H263, {0, 0, 0x80, 0x02, 0x08, 0}, TRawPicture::Idr},
    {"h263 inter", AV_CODEC_ID_H263, {0, 0, 0x80, 0x02, 0x0a, 0}, TRawPicture::Other},
    {"h263 extended, intra", AV_CODEC_ID_H263, {0, 0, 0x80, 0x02, 0x1c, 0x80, 0, 0, 0}, TRawPicture::Idr},
    {"h263 extended, inter", AV_CODEC_ID_H263, {0, 0, 0x80, 0x02, 0x1c, 0x80, 0, 0x04, 0}, TRawPicture::Other},
    {"h263 extended without the optional part, inter", AV_CODEC_ID_H263, {0, 0, 0x80, 0x02, 0x1c, 0x10, 0},
     TRawPicture::Other},
    {"h263 header cut short", AV_CODEC_ID_H263, {0, 0, 0x80, 0x02}, TRawPicture::Unknown},
    {"another codec", AV_CODEC_ID_MPEG2VIDEO, {0, 0, 1, 0xb3, 0x14}, TRawPicture::Unknown},
    {"empty", AV_CODEC_ID_H264, {}, TRawPicture::Unknown},
};

const std::vector<uint8_t>& Named(const std::string& name) {
  for (const Case& c : kCases)
    if (c.name == name) return c.bytes;
  throw std::out_of_range(name);
}

TEST(RawPictures, KindOfTheFirstSlice) {
  for (const Case& c : kCases)
    EXPECT_EQ(RawPictureOf(c.codec, c.bytes.data(), c.bytes.size()).kind, c.want) << c.name;
  const std::vector<uint8_t>&recovery = Named("h264 P at a recovery point"), &b = Named("h264 B");
  EXPECT_EQ(RawPictureOf(AV_CODEC_ID_H264, recovery.data(), recovery.size()).recovery, 20);
  EXPECT_FALSE(RawPictureOf(AV_CODEC_ID_H264, b.data(), b.size()).reference);
}

// Pictures in decoding order, each flagged or not by the demuxer: the key
// frames decoding may start at, and how many pictures from the last one's
// number on decoding from it does not show.
TEST(RawPictures, KeyFramesAndThePicturesTheyDoNotShow) {
  using Bytes = std::vector<uint8_t>;
  const Bytes &idr = Named("h264 IDR"), &i = Named("h264 I after SPS and PPS"), &b = Named("h264 B"),
              &p = Named("h264 P"), &recovery = Named("h264 P at a recovery point");
  const Bytes &intra263 = Named("h263 intra"), &inter263 = Named("h263 inter");
  struct Picture {
    const Bytes* bytes;
    bool flagged;
    bool key;
  };
  const struct {
    const char* name;
    AVCodecID codec;
    std::vector<Picture> pictures;
    int64_t dropped;
  } cases[] = {
      {"an IDR", AV_CODEC_ID_H264, {{&idr, true, true}, {&b, false, false}, {&p, false, false}}, 0},
      {"an open GOP's B pictures", AV_CODEC_ID_H264,
       {{&idr, true, true}, {&p, false, false}, {&i, true, true}, {&b, false, false}, {&b, false, false},
        {&p, false, false}, {&b, false, false}},
       2},
      // Up to the 20th reference picture after it, B pictures not counted,
      // and the B pictures right after that one, which are shown before it.
      {"an intra refresh's recovery point", AV_CODEC_ID_H264,
       [&] {
         std::vector<Picture> v{{&idr, true, true}, {&recovery, true, true}};
         for (int n = 0; n < 20; ++n) v.insert(v.end(), {{&p, false, false}, {&b, false, false}});
         v.insert(v.end(), {{&b, false, false}, {&p, false, false}, {&b, false, false}});
         return v;
       }(),
       20 * 2 - 1 + 2},
      {"a key frame the demuxer cannot seek to", AV_CODEC_ID_H264, {{&idr, true, true}, {&idr, false, false}}, 0},
      {"H.263's intra pictures", AV_CODEC_ID_H263,
       {{&intra263, true, true}, {&inter263, true, false}, {&intra263, true, true}, {&inter263, true, false}}, 0},
      {"H.261's first picture", AV_CODEC_ID_H261, {{&p, true, true}, {&p, true, false}, {&p, true, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRawKeyCount count(c.codec);
    for (size_t n = 0; n < c.pictures.size(); ++n) {
      const Picture& picture = c.pictures[n];
      EXPECT_EQ(count.Next(picture.bytes->data(), picture.bytes->size(), picture.flagged), picture.key) << n;
    }
    EXPECT_EQ(count.Dropped(), c.dropped);
  }
}

}  // namespace
