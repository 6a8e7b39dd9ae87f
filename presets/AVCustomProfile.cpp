/*
 * Custom audio and video conversion profiles: each turns its enum settings into converter options
 * by indexing tables with the enum's ordinal, and saves and loads them as index-suffixed keys of
 * one INI section. The video profile builds on the audio one: its apply, save and load each run
 * the audio version first, then add or overwrite video settings. That order undoes the audio
 * step's disabling of video and its IsVideo false. For H.264 a temporary x264 profile adds its
 * preset, and each video encoder is held to its first 8-bit 4:2:0 pixel format.
 */
#include "presets/AVCustomProfile.h"

#include <cfenv>
#include <cmath>

#include "engine/AVConverter.h"
#include "media/avlib.h"
#include "presets/IniFile.h"

// Display labels of the video encoders, in the same order as AVVideoCodecNames and
// AVVideoOneThread, so one ordinal indexes all three.
const std::array<const char*, 11> AVVideoEncoderNames = {
    "H263", "H264", "MPEG4", "WMV2", "MPEG2VIDEO", "MSMPEGV3", "RV20", "XVID", "FLV", "VP8", "HEVC"};
const std::array<const char*, 9> AVAudioEncoderNames = {
    "AAC", "WMAV2", "AC3", "MP2", "MP3", "PCM_S16LE", "RA1", "AMR_NB", "VORBIS"};
const std::array<const char*, 11> AVVideoCodecNames = {
    "h263", "libx264", "mpeg4", "wmv2", "mpeg2video", "msmpeg4", "rv20", "libxvid", "flv", "libvpx",
    "libx265"};
const std::array<bool, 11> AVVideoOneThread = {true,  false, false, true, false, false,
                                               true,  false, true,  true, false};
// This FFmpeg has no "libfaac": AAC uses FFmpeg's own encoder.
const std::array<const char*, 9> AVAudioCodecNames = {
    "aac", "wmav2", "ac3", "mp2", "libmp3lame", "pcm_s16le", "real_144", "libopencore_amrnb",
    "libvorbis"};
// Index 0, the empty name, stands for no format: ApplyProfile then leaves the output format
// unchanged.
const std::array<const char*, 18> AVFormatNames = {
    "",    "rm",  "mp4", "asf", "avi", "3gp", "3g2",  "flv", "mov",
    "psp", "ipod", "svcd", "vcd", "vob", "dvd", "webm", "ac3", "matroska"};
// Exact rates in the order of AVFrameRateNames; the {0, 0} entry at index 0 goes with Original and
// is never applied.
const std::array<TAVRate, 8> AVFrameRateValues = {{
    {0, 0}, {15000, 1001}, {20, 1}, {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}}};
const std::array<const char*, 8> AVFrameRateNames = {
    "Original", "14.99", "20", "23.97", "24", "25", "29.97", "30"};
const std::array<const char*, 10> AVPresetNames = {
    "ultrafast", "superfast", "veryfast", "faster", "fast",
    "medium",    "slow",      "slower",   "veryslow", "placebo"};
// The same width and height can appear twice ({852, 480}); FrameSize returns the first index that
// matches.
const std::array<TAVSize, 38> AVFrameSizes = {{
    {0, 0},       {720, 480},   {720, 576},   {352, 240},   {240, 240},   {368, 208},
    {768, 576},   {480, 320},   {128, 96},    {176, 144},   {352, 288},   {704, 576},
    {1408, 1152}, {160, 120},   {320, 240},   {640, 480},   {800, 600},   {1024, 768},
    {1600, 1200}, {2048, 1536}, {1280, 1024}, {2560, 2048}, {5120, 4096}, {852, 480},
    {1366, 768},  {1600, 1024}, {1920, 1200}, {2560, 1600}, {3200, 2048}, {3840, 2400},
    {6400, 4096}, {7680, 4800}, {320, 200},   {640, 350},   {852, 480},   {1280, 720},
    {1920, 1080}, {1440, 1080}}};

namespace {

// Every profile key lives in this one section, told apart by the profile's index appended to the
// key name.
const char* const kSection = "Profile";

// kbit/s to bit/s, rounded to the nearest integer with halves to even; a
// value outside the 32-bit range is refused rather than wrapped.
int32_t AudioBitsPerSecond(double kbits) {
  double bits = kbits * 1000.0;
  // The negated comparison also refuses NaN; any value inside the bound rounds to a value int32_t
  // can hold.
  if (!(std::fabs(bits) < 2147483647.5)) throw EAVError("Invalid floating point operation");
  int saved = std::fegetround();
  // Rounding to nearest breaks ties to even, so exact halves go to the even integer: 2.5 bits give
  // 2, 3.5 give 4. The caller's rounding mode is restored afterwards.
  std::fesetround(FE_TONEAREST);
  double rounded = std::nearbyint(bits);
  std::fesetround(saved);
  return static_cast<int32_t>(rounded);
}

// The label of an ordinal, empty when the ordinal lies outside the table.
template <class Table, class Enum>
std::string LabelOf(const Table& table, Enum ordinal) {
  auto i = static_cast<int64_t>(ordinal);
  // A negative ordinal or one past the table's end yields an empty label instead of reading
  // outside the table.
  return i >= 0 && i < static_cast<int64_t>(table.size()) ? table[static_cast<size_t>(i)] : "";
}

template <class Enum>
Enum ReadOrdinal(const TIniFile& ini, const std::string& key, Enum current) {
  // The current value is the default, so a missing key keeps the setting. A stored integer is cast
  // to the enum unchanged.
  return static_cast<Enum>(ini.ReadInteger(kSection, key, static_cast<int>(current)));
}

bool IsEightBit420(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av::av_pix_fmt_desc_get(format);
  const uint64_t other = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_ALPHA |
                         AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT;
  // Accepts three components with chroma halved both ways and 8-bit luma, with no RGB, palette,
  // alpha, hardware, bitstream or float flags. yuv420p passes; yuv422p fails the vertical chroma
  // test, and yuv420p10 fails the depth.
  return d && d->nb_components == 3 && d->log2_chroma_w == 1 && d->log2_chroma_h == 1 &&
         d->comp[0].depth == 8 && !(d->flags & other);
}

}  // namespace

int32_t PlayablePixelFormat(const char* encoder) {
  const AVCodec* codec = av::avcodec_find_encoder_by_name(encoder);
  if (!codec || !codec->pix_fmts) return AV_PIX_FMT_NONE;
  // Takes the first suitable format in the encoder's own list order. An unknown encoder, or one
  // listing no formats, gives AV_PIX_FMT_NONE, and the caller then sets no format.
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (IsEightBit420(*f)) return *f;
  return AV_PIX_FMT_NONE;
}

std::string TAVCustomAudioProfile::AudioEncoderName() const {
  return LabelOf(AVAudioEncoderNames, FAudioEncoder);
}

bool TAVCustomAudioProfile::ApplyProfile(TAVConverter& AVConverter) {
  TAVConvertOptions& opts = AVConverter.ConvertOptions();
  opts.VideoOptions().SetVideoDisable(true);
  opts.SubtitleOptions().SetSubtitleDisable(true);
  TAudioOptions& audio = opts.AudioOptions();
  // With audio copied, no encoder, format, bitrate, rate, channel or advanced option is set, but
  // video and subtitles remain disabled.
  if (audio.AudioStreamCopy()) return true;

  audio.SetEncoderAudioCodecName(TableEntry(AVAudioCodecNames, FAudioEncoder));
  const char* muxer = TableEntry(AVFormatNames, FFormat);
  if (FFormat != TCustomAVFormat::F_NONE) opts.SetOutputFormat(muxer);
  audio.SetBitrate(AudioBitsPerSecond(FAudioBitrate));
  audio.SetAudioSampleRate(FSampleRate);
  // Any other channel setting leaves the channel count as it was.
  if (FAudioChannels == TCustomAudioChannels::mono1)
    audio.SetAudioChannels(1);
  else if (FAudioChannels == TCustomAudioChannels::stereo2)
    audio.SetAudioChannels(2);
  // The profile's advanced options are set after the fixed settings, in list order.
  for (int i = 0; i < FOptions.Count(); ++i)
    opts.SetAdvancedOption(FOptions.Names(i), FOptions.ValueFromIndex(i));
  return true;
}

void TAVCustomAudioProfile::DoSaveProfile(TIniFile& AIni, int Index) const {
  TAVProfile::DoSaveProfile(AIni, Index);
  std::string n = std::to_string(Index);
  // The video profile calls this first and then rewrites IsVideo as true under the same key.
  AIni.WriteBool(kSection, "IsVideo" + n, false);
  AIni.WriteInteger(kSection, "SampleRate" + n, FSampleRate);
  AIni.WriteInteger(kSection, "AudioEncoder" + n, static_cast<int>(FAudioEncoder));
  AIni.WriteInteger(kSection, "AudioChannels" + n, static_cast<int>(FAudioChannels));
  AIni.WriteFloat(kSection, "AudioBitrate" + n, FAudioBitrate);
  AIni.WriteInteger(kSection, "Format" + n, static_cast<int>(FFormat));
  AIni.WriteString(kSection, "Options" + n, FOptions.CommaText());
}

void TAVCustomAudioProfile::DoLoadProfile(TIniFile& AIni, int Index) {
  TAVProfile::DoLoadProfile(AIni, Index);
  std::string n = std::to_string(Index);
  // Each read falls back to the present value, so keys missing from the file leave their settings
  // unchanged.
  SetSampleRate(AIni.ReadInteger(kSection, "SampleRate" + n, FSampleRate));
  SetAudioEncoder(ReadOrdinal(AIni, "AudioEncoder" + n, FAudioEncoder));
  SetAudioChannels(ReadOrdinal(AIni, "AudioChannels" + n, FAudioChannels));
  SetAudioBitrate(AIni.ReadFloat(kSection, "AudioBitrate" + n, FAudioBitrate));
  SetFormat(ReadOrdinal(AIni, "Format" + n, FFormat));
  FOptions.SetCommaText(AIni.ReadString(kSection, "Options" + n, FOptions.CommaText()));
}

TAVFrameSize TAVCustomVideoProfile::FrameSize() const {
  for (size_t i = 0; i < AVFrameSizes.size(); ++i)
    if (AVFrameSizes[i].width == FFrameWidth && AVFrameSizes[i].height == FFrameHeight)
      return static_cast<TAVFrameSize>(i);
  // A width and height pair found in no table entry reports the original size.
  return TAVFrameSize::fsOriginal;
}

std::string TAVCustomVideoProfile::VideoEncoderName() const {
  return LabelOf(AVVideoEncoderNames, FVideoEncoder);
}

double TAVCustomVideoProfile::VideoFrameRate() const {
  if (FFrameRate == TCustomFrameRate::rOriginal) return 0;
  double rate = 0;
  // Parses the rate's label, so 29.97 comes back as 29.97, while ApplyProfile sets the exact
  // 30000/1001.
  return TryStrToFloat(LabelOf(AVFrameRateNames, FFrameRate), rate) ? rate : 0;
}

bool TAVCustomVideoProfile::ApplyProfile(TAVConverter& AVConverter) {
  // The audio apply disables video, so it must run first, before video is turned on again below.
  bool result = TAVCustomAudioProfile::ApplyProfile(AVConverter);
  TAVConvertOptions& opts = AVConverter.ConvertOptions();
  TVideoOptions& video = opts.VideoOptions();
  video.SetVideoDisable(false);

  const char* encoder = TableEntry(AVVideoCodecNames, FVideoEncoder);
  video.SetEncoderVideoCodecName(encoder);
  // Left alone, an encoder that takes the source's format would write 4:4:4,
  // 4:2:2 or 10-bit pictures from such sources, which the devices refuse.
  const int32_t playable = PlayablePixelFormat(encoder);
  if (playable != AV_PIX_FMT_NONE) video.SetFramePixFormat(playable);
  if (AVVideoOneThread[static_cast<size_t>(FVideoEncoder)]) opts.SetThreadCount(1);
  if (FVideoEncoder == TCustomVideoEncoder::H264) SetH264Setting(AVConverter);

  // A zero or negative width or height leaves that dimension unset.
  if (FFrameWidth > 0) video.SetFrameWidth(FFrameWidth);
  if (FFrameHeight > 0) video.SetFrameHeight(FFrameHeight);
  // A 32-bit product, as the option holds it.
  video.SetBitrate(static_cast<int32_t>(static_cast<int64_t>(FVideoBitrate) * 1000));
  // Only the 4:3 setting sets an aspect ratio; any other value leaves it unset.
  if (FFrameAspectRatio == TAVAspectRatio::AR4_3) video.SetFrameAspectRatio(4.0f / 3.0f);
  video.SetPass(FPass);
  if (FFrameRate != TCustomFrameRate::rOriginal) {
    // With the 29.97 setting, for example, the rate becomes 30000/1001.
    const TAVRate& rate = TableEntry(AVFrameRateValues, FFrameRate);
    video.FrameRate().Setnum(rate.num);
    video.FrameRate().Setden(rate.den);
  }
  return result;
}

void TAVCustomVideoProfile::SetH264Setting(TAVConverter& AVConverter) {
  // A temporary profile used only to add its preset option; it is freed on return.
  auto x264 = std::make_unique<TAVX264Profile>();
  x264->Setpreset(TPreset::faster);
  x264->ApplyProfile(AVConverter);
  TAVConvertOptions& opts = AVConverter.ConvertOptions();
  // The preset's own pass, written later in the video apply, replaces this one.
  opts.VideoOptions().SetPass(1);
  opts.SetAdvancedOption("mbd", "rd");
  // These are set after the preset option, so they are added to whatever the preset sets.
  opts.SetAdvancedOption("level", "41");
}

void TAVCustomVideoProfile::DoSaveProfile(TIniFile& AIni, int Index) const {
  TAVCustomAudioProfile::DoSaveProfile(AIni, Index);
  std::string n = std::to_string(Index);
  AIni.WriteBool(kSection, "IsVideo" + n, true);
  AIni.WriteInteger(kSection, "FrameWidth" + n, FFrameWidth);
  AIni.WriteInteger(kSection, "FrameHeight" + n, FFrameHeight);
  AIni.WriteInteger(kSection, "VideoEncoder" + n, static_cast<int>(FVideoEncoder));
  AIni.WriteInteger(kSection, "FrameRate" + n, static_cast<int>(FFrameRate));
  AIni.WriteInteger(kSection, "VideoBitrate" + n, FVideoBitrate);
}

void TAVCustomVideoProfile::DoLoadProfile(TIniFile& AIni, int Index) {
  TAVCustomAudioProfile::DoLoadProfile(AIni, Index);
  std::string n = std::to_string(Index);
  SetFrameWidth(AIni.ReadInteger(kSection, "FrameWidth" + n, FFrameWidth));
  SetFrameHeight(AIni.ReadInteger(kSection, "FrameHeight" + n, FFrameHeight));
  SetVideoEncoder(ReadOrdinal(AIni, "VideoEncoder" + n, FVideoEncoder));
  SetFrameRate(ReadOrdinal(AIni, "FrameRate" + n, FFrameRate));
  SetVideoBitrate(AIni.ReadInteger(kSection, "VideoBitrate" + n, FVideoBitrate));
}

TAVX264Profile::TAVX264Profile() {
  SetDescription("H264 Profile");
  SetExtension(".mp4");
}

bool TAVX264Profile::ApplyProfile(TAVConverter& AVConverter) {
  // Sets only the preset option, named by the preset's ordinal in AVPresetNames; faster gives
  // "faster".
  AVConverter.ConvertOptions().SetAdvancedOption("preset", TableEntry(AVPresetNames, Fpreset));
  return true;
}
