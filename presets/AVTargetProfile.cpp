/*
 * Writes the fixed settings of the VCD, SVCD, DVD, DV and DV50 presets, and of the image-sequence
 * preset, into a converter's options. The three MPEG disc presets share ApplyDisc, each driven by
 * one TDiscSettings record. Every target preset ends with ApplyTargetFrameRate, which looks up the
 * rate by the ordinal of Target. A target other than pal, ntsc or film gets no frame size,
 * keyframe interval or pixel format. The frame-rate lookup then raises "Assertion failure" after
 * the earlier settings have already been written.
 */
#include "presets/AVTargetProfile.h"

#include "engine/AVConverter.h"
#include "media/av_headers.h"

// Indexed by the TAVTarget ordinal: pal is 25/1, ntsc is 30000/1001 (about 29.97) and film is
// 24000/1001 (about 23.976).
const std::array<TAVRate, 3> AVTargetFrameRates = {{{25, 1}, {30000, 1001}, {24000, 1001}}};

namespace {

// What an MPEG disc preset writes; sizes by standard, then the rate-control
// and muxer options ("" leaves an option out).
struct TDiscSettings {
  const char* videoCodec;
  const char* audioCodec;
  const char* muxer;
  TAVSize palSize;
  TAVSize ntscSize;
  int32_t videoBitrate;
  int32_t audioBitrate;
  const char* maxrate;
  const char* minrate;
  const char* bufsize;
  const char* scanOffset;
  const char* packetSize;
  const char* muxRate;
  int32_t sampleRate;
};

// Bitrates are in bits per second, and the rate-control and muxer values are passed on as text.
// VCD's scan_offset is an empty string, so that option is left out.
const TDiscSettings kVcd = {"mpeg1video", "mp2", "vcd", {352, 288}, {352, 240}, 1150000, 224000,
                            "1150000", "1150000", "327680", "", "2324", "1411200", 44100};
const TDiscSettings kSVcd = {"mpeg2video", "mp2", "svcd", {480, 576}, {480, 480}, 2040000, 224000,
                             "2516000", "0", "1835008", "1", "2324", "", 44100};
const TDiscSettings kDvd = {"mpeg2video", "ac3", "dvd", {720, 576}, {720, 480}, 6000000, 448000,
                            "9000000", "0", "1835008", "", "2048", "10080000", 48000};

// Film uses the NTSC frame sizes.
bool IsNtscOrFilm(TAVTarget t) { return t == TAVTarget::ntsc || t == TAVTarget::film; }

// Writes the size of the standard (width first); false for an unknown standard.
bool ApplyTargetSize(TVideoOptions& video, TAVTarget target, TAVSize pal, TAVSize ntsc) {
  if (target != TAVTarget::pal && !IsNtscOrFilm(target)) return false;
  const TAVSize& size = target == TAVTarget::pal ? pal : ntsc;
  video.SetFrameWidth(size.width);
  video.SetFrameHeight(size.height);
  return true;
}

void AddOption(TAVConvertOptions& opts, const char* name, const char* value) {
  // Only the first character is checked, so an empty value adds no option at all rather than an
  // empty one.
  if (*value) opts.SetAdvancedOption(name, value);
}

// The steps shared by the VCD, SVCD and DVD presets, up to the sample rate.
void ApplyDisc(TAVConvertOptions& opts, TAVTarget target, const TDiscSettings& s) {
  TVideoOptions& video = opts.VideoOptions();
  TAudioOptions& audio = opts.AudioOptions();
  video.SetEncoderVideoCodecName(s.videoCodec);
  audio.SetEncoderAudioCodecName(s.audioCodec);
  opts.SetOutputFormat(s.muxer);
  // The keyframe interval is added as a new line, even when one exists.
  if (ApplyTargetSize(video, target, s.palSize, s.ntscSize))
    opts.OutputOptions().Add(target == TAVTarget::pal ? "g=15" : "g=18");
  video.SetBitrate(s.videoBitrate);
  audio.SetBitrate(s.audioBitrate);
  AddOption(opts, "maxrate", s.maxrate);
  AddOption(opts, "minrate", s.minrate);
  AddOption(opts, "bufsize", s.bufsize);
  AddOption(opts, "scan_offset", s.scanOffset);
  AddOption(opts, "packetsize", s.packetSize);
  AddOption(opts, "muxrate", s.muxRate);
  // The sample rate is the last shared step; VCD then adds its own settings after ApplyDisc
  // returns.
  audio.SetAudioSampleRate(s.sampleRate);
}

}  // namespace

TAVTargetProfile::TAVTargetProfile(const char* description, const char* extension) {
  SetDescription(description);
  SetExtension(extension);
}

TAVVcdProfile::TAVVcdProfile() : TAVTargetProfile("VCD", ".mpg") {}
TAVSVcdProfile::TAVSVcdProfile() : TAVTargetProfile("SVCD", ".mpg") {}
TAVDvdProfile::TAVDvdProfile() : TAVTargetProfile("DVD", ".vob") {}
TAVDvProfile::TAVDvProfile() : TAVTargetProfile("DV", ".dv") {}
TAVDv50Profile::TAVDv50Profile() : TAVTargetProfile("DV50", ".dv") {}

void TAVTargetProfile::ApplyTargetFrameRate(TAVConverter& AVConverter) const {
  // For ntsc this writes num 30000 and den 1001 into the converter's existing rational; an ordinal
  // outside 0 to 2 raises before either is set.
  const TAVRate& rate = TableEntry(AVTargetFrameRates, FTarget);
  TRational& frameRate = AVConverter.ConvertOptions().VideoOptions().FrameRate();
  frameRate.Setnum(rate.num);
  frameRate.Setden(rate.den);
}

bool TAVVcdProfile::ApplyProfile(TAVConverter& AVConverter) {
  TAVConvertOptions& opts = AVConverter.ConvertOptions();
  ApplyDisc(opts, Target(), kVcd);
  // Only VCD sets two audio channels and a mux preload of 0.44; SVCD and DVD leave both as they
  // were.
  opts.AudioOptions().SetAudioChannels(2);
  opts.MuxerOptions().SetMuxPreload(0.44f);
  ApplyTargetFrameRate(AVConverter);
  return true;
}

bool TAVSVcdProfile::ApplyProfile(TAVConverter& AVConverter) {
  ApplyDisc(AVConverter.ConvertOptions(), Target(), kSVcd);
  ApplyTargetFrameRate(AVConverter);
  return true;
}

bool TAVDvdProfile::ApplyProfile(TAVConverter& AVConverter) {
  ApplyDisc(AVConverter.ConvertOptions(), Target(), kDvd);
  ApplyTargetFrameRate(AVConverter);
  return true;
}

bool TAVDvProfile::ApplyProfile(TAVConverter& AVConverter) {
  TAVConvertOptions& opts = AVConverter.ConvertOptions();
  TVideoOptions& video = opts.VideoOptions();
  opts.SetOutputFormat("dv");
  // PAL DV is 720x576 in 4:2:0, and NTSC or film DV is 720x480 in 4:1:1; the pixel format is set
  // only when the size was.
  if (ApplyTargetSize(video, Target(), {720, 576}, {720, 480}))
    video.SetFramePixFormat(Target() == TAVTarget::pal ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P);
  opts.AudioOptions().SetAudioSampleRate(48000);
  opts.AudioOptions().SetAudioChannels(2);
  ApplyTargetFrameRate(AVConverter);
  return true;
}

bool TAVDv50Profile::ApplyProfile(TAVConverter& AVConverter) {
  // DV50 writes only the 4:2:2 pixel format and the frame rate; container, size and audio keep
  // whatever the options already held.
  AVConverter.ConvertOptions().VideoOptions().SetFramePixFormat(AV_PIX_FMT_YUV422P);
  ApplyTargetFrameRate(AVConverter);
  return true;
}

TAVImageProfile::TAVImageProfile() { SetDescription("Image Sequence Profile"); }

bool TAVImageProfile::ApplyProfile(TAVConverter& AVConverter) {
  AVConverter.ConvertOptions().SetThreadCount(1);
  return true;
}
