// The presets of every built-in entry: an audio-only preset and an audio and
// video preset whose settings are small enumerations, translated through fixed
// tables into FFmpeg encoder and muxer names when applied; and the x264
// settings that every H.264 preset applies.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "media/errors.h"
#include "presets/AVProfile.h"

// Each enumeration holds its ordinal in 32 bits; the preset file stores the
// ordinal, and any 32-bit value can be loaded into a field.
enum class TCustomVideoEncoder : int32_t {
  H263, H264, MPEG4, WMV2, MPEG2VIDEO, MSMPEGV3, RV20, XVID, FLV, VP8, HEVC
};
enum class TCustomAudioEncoder : int32_t {
  AAC, WMAV2, AC3, MP2, MP3, PCM_S16LE, RA1, AMR_NB, VORBIS
};
enum class TCustomAVFormat : int32_t {
  F_NONE, F_RM, F_MP4, F_ASF, F_AVI, F_3GP, F_3GP2, F_FLV, F_MOV, F_PSP, F_IPOD,
  F_SVCD, F_VCD, F_VOB, F_DVD, F_WEBM, F_AC3, F_MKV
};
enum class TCustomFrameRate : int32_t { rOriginal, r1499, r20, r2397, r24, r25, r2997, r30 };
enum class TCustomAudioChannels : int32_t { mono1, stereo2 };
enum class TAVAspectRatio : int32_t { AR_NONE, AR4_3 };
enum class TPreset : int32_t {
  ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow, placebo
};
enum class TAVFrameSize : int32_t {
  fsOriginal, fsNtsc, fsPal, fsQntsc, fsIPaq, fsPsp, fsSpal, fsIPhone, fsSqcif, fsQcif,
  fsCif, fs4cif, fs16cif, fsQqvga, fsQvga, fsVga, fsSvga, fsXga, fsUxga, fsQxga, fsSxga,
  fsQsxga, fsHsxga, fsWvga, fsWxga, fsWsxga, fsWuxga, fsWoxga, fsWqsxga, fsWquxga,
  fsWhsxga, fsWhuxga, fsCga, fsEga, fsHd480, fsHd720, fsHd1080, fsMceHd
};

struct TAVRate {
  int32_t num;
  int32_t den;
};
struct TAVSize {
  int32_t width;
  int32_t height;
};

// Encoder labels: the value names themselves.
extern const std::array<const char*, 11> AVVideoEncoderNames;
extern const std::array<const char*, 9> AVAudioEncoderNames;
// FFmpeg encoder of each video encoder value, and whether it runs on one thread.
extern const std::array<const char*, 11> AVVideoCodecNames;
extern const std::array<bool, 11> AVVideoOneThread;
// FFmpeg encoder of each audio encoder value.
extern const std::array<const char*, 9> AVAudioCodecNames;
// FFmpeg muxer of each container value; F_NONE has none (empty).
extern const std::array<const char*, 18> AVFormatNames;
extern const std::array<TAVRate, 8> AVFrameRateValues;
extern const std::array<const char*, 8> AVFrameRateNames;
extern const std::array<const char*, 10> AVPresetNames;
extern const std::array<TAVSize, 38> AVFrameSizes;

// The entry of a table for an ordinal, or the error "Assertion failure" when
// the ordinal lies outside the table.
template <class Table, class Enum>
const typename Table::value_type& TableEntry(const Table& table, Enum ordinal);

// The picture format a device plays, as the named encoder writes it: the first
// 8-bit 4:2:0 format in the encoder's own list; -1 (AV_PIX_FMT_NONE) for an
// encoder that has none or is not in this FFmpeg, which then keeps FFmpeg's
// choice.
int32_t PlayablePixelFormat(const char* encoder);

class TAVCustomAudioProfile : public TAVProfile {
 public:
  TAVCustomAudioProfile() = default;
  const char* ClassName() const override { return "TAVCustomAudioProfile"; }

  int32_t SampleRate() const { return FSampleRate; }
  void SetSampleRate(int32_t v) { FSampleRate = v; }
  TCustomAudioEncoder AudioEncoder() const { return FAudioEncoder; }
  void SetAudioEncoder(TCustomAudioEncoder v) { FAudioEncoder = v; }
  TCustomAudioChannels AudioChannels() const { return FAudioChannels; }
  void SetAudioChannels(TCustomAudioChannels v) { FAudioChannels = v; }
  double AudioBitrate() const { return FAudioBitrate; }
  void SetAudioBitrate(double v) { FAudioBitrate = v; }
  TCustomAVFormat Format() const { return FFormat; }
  void SetFormat(TCustomAVFormat v) { FFormat = v; }
  const TStringList& Options() const { return FOptions; }
  TStringList& Options() { return FOptions; }
  void SetOptions(const TStringList& v) { FOptions.Assign(v); }

  std::string AudioEncoderName() const;

  bool ApplyProfile(TAVConverter& AVConverter) override;

 protected:
  void DoSaveProfile(TIniFile& AIni, int Index) const override;
  void DoLoadProfile(TIniFile& AIni, int Index) override;

 private:
  int32_t FSampleRate = 0;
  TCustomAudioEncoder FAudioEncoder = TCustomAudioEncoder::AAC;
  double FAudioBitrate = 0;
  TCustomAudioChannels FAudioChannels = TCustomAudioChannels::mono1;
  TCustomAVFormat FFormat = TCustomAVFormat::F_NONE;
  TStringList FOptions;
};

class TAVCustomVideoProfile : public TAVCustomAudioProfile {
 public:
  TAVCustomVideoProfile() = default;
  const char* ClassName() const override { return "TAVCustomVideoProfile"; }

  int32_t FrameWidth() const { return FFrameWidth; }
  void SetFrameWidth(int32_t v) { FFrameWidth = v; }
  int32_t FrameHeight() const { return FFrameHeight; }
  void SetFrameHeight(int32_t v) { FFrameHeight = v; }
  TCustomVideoEncoder VideoEncoder() const { return FVideoEncoder; }
  void SetVideoEncoder(TCustomVideoEncoder v) { FVideoEncoder = v; }
  TCustomFrameRate FrameRate() const { return FFrameRate; }
  void SetFrameRate(TCustomFrameRate v) { FFrameRate = v; }
  int32_t VideoBitrate() const { return FVideoBitrate; }
  void SetVideoBitrate(int32_t v) { FVideoBitrate = v; }
  int32_t Pass() const { return FPass; }
  void SetPass(int32_t v) { FPass = v; }
  TAVAspectRatio FrameAspectRatio() const { return FFrameAspectRatio; }
  void SetFrameAspectRatio(TAVAspectRatio v) { FFrameAspectRatio = v; }

  // The first named size equal to FrameWidth x FrameHeight, else fsOriginal.
  TAVFrameSize FrameSize() const;
  std::string VideoEncoderName() const;
  // The number the frame rate's label spells (29.97), 0 for rOriginal.
  double VideoFrameRate() const;

  bool ApplyProfile(TAVConverter& AVConverter) override;
  // The x264 settings of an H.264 preset.
  void SetH264Setting(TAVConverter& AVConverter);

 protected:
  void DoSaveProfile(TIniFile& AIni, int Index) const override;
  void DoLoadProfile(TIniFile& AIni, int Index) override;

 private:
  int32_t FFrameWidth = 0;
  TCustomVideoEncoder FVideoEncoder = TCustomVideoEncoder::H263;
  TCustomFrameRate FFrameRate = TCustomFrameRate::rOriginal;
  int32_t FVideoBitrate = 0;
  int32_t FFrameHeight = 0;
  int32_t FPass = 0;
  TAVAspectRatio FFrameAspectRatio = TAVAspectRatio::AR_NONE;
};

// The x264 speed preset, applied as the output option "preset".
class TAVX264Profile : public TAVProfile {
 public:
  TAVX264Profile();
  const char* ClassName() const override { return "TAVX264Profile"; }

  TPreset preset() const { return Fpreset; }
  void Setpreset(TPreset v) { Fpreset = v; }

  bool ApplyProfile(TAVConverter& AVConverter) override;

 private:
  TPreset Fpreset = TPreset::medium;
};

template <class Table, class Enum>
const typename Table::value_type& TableEntry(const Table& table, Enum ordinal) {
  auto i = static_cast<int64_t>(ordinal);
  if (i < 0 || i >= static_cast<int64_t>(table.size())) throw EAVError("Assertion failure");
  return table[static_cast<size_t>(i)];
}
