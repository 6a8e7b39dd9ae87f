// Option plumbing: name=value lines into FFmpeg's dictionaries, the options
// that reach one codec, the output format check and the kept parameters.
#include <gtest/gtest.h>

#include <thread>

#include "engine/transcoder.h"
#include "media/avlib.h"
#include "tests/engine/engine_support.h"

namespace {
std::string DictValue(AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av::av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<none>";
}

TEST(OptionPlumbing, LinesRouteToCodecAndFormatDictionaries) {
  TAVConverter c;
  TAVTranscoder& t = c.Transcoder();
  // A "flags" value starting with "+" is appended to the earlier one, giving
  // "+global_header+qscale". A second "g" replaces the first, so 25 wins. An unknown name, a name
  // with a leading space and a line without "=" land in neither dictionary. "probesize" goes only
  // to format_opts.
  TStringList lines{"flags=+global_header", "flags=+qscale", "g=12", "g=25", "vcodec_nonsense=1",
                    " b=800k", "probesize=5000", "noequals"};
  t.ApplyAdvancedOptions(lines);
  EXPECT_EQ(DictValue(t.codec_opts, "flags"), "+global_header+qscale");
  EXPECT_EQ(DictValue(t.codec_opts, "g"), "25");
  EXPECT_EQ(DictValue(t.codec_opts, "vcodec_nonsense"), "<none>");
  EXPECT_EQ(DictValue(t.codec_opts, " b"), "<none>");
  EXPECT_EQ(DictValue(t.format_opts, "probesize"), "5000");
  EXPECT_EQ(DictValue(t.codec_opts, "probesize"), "<none>");
  // Releasing and setting up again leaves codec_opts null, so nothing from the lines above carries
  // over.
  t.uninit_opts();
  t.init_opts();
  EXPECT_EQ(t.codec_opts, nullptr);
}

TEST(OptionPlumbing, CodecOptionsReachOnlyCodecsThatTakeThem) {
  TAVConverter c;
  TAVTranscoder& t = c.Transcoder();
  t.ApplyAdvancedOptions(TStringList{"b=800k", "ar=22050", "g=30"});
  // Passing true filters for an encoder of that codec id. The subtitle and decoder calls below
  // find nothing that fits and get null back.
  AVDictionary* video = t.filter_codec_opts(t.codec_opts, AV_CODEC_ID_MPEG4, true);
  AVDictionary* audio = t.filter_codec_opts(t.codec_opts, AV_CODEC_ID_MP2, true);
  AVDictionary* subtitle = t.filter_codec_opts(t.codec_opts, AV_CODEC_ID_SUBRIP, true);
  AVDictionary* decoder = t.filter_codec_opts(t.codec_opts, AV_CODEC_ID_MPEG4, false);
  EXPECT_EQ(DictValue(video, "b"), "800k");
  EXPECT_EQ(DictValue(video, "g"), "30");
  EXPECT_EQ(DictValue(video, "ar"), "<none>");
  // "b" is the video bit rate, though audio encoders know the option too.
  EXPECT_EQ(DictValue(audio, "b"), "<none>");
  EXPECT_EQ(DictValue(audio, "ar"), "22050");
  EXPECT_EQ(DictValue(audio, "g"), "<none>");
  EXPECT_EQ(subtitle, nullptr);
  EXPECT_EQ(decoder, nullptr);
  // The filtered dictionaries belong to the test, which frees them before reusing the variables in
  // the loop.
  av::av_dict_free(&video);
  av::av_dict_free(&audio);
  // The audio bit rate, "ab", reaches audio encoders only, whichever line
  // comes first.
  for (const TStringList& lines : {TStringList{"ab=64k", "b=800k"}, TStringList{"b=800k", "ab=64k"}}) {
    // Resetting between the two line orders keeps each pass's options from mixing with the last
    // pass's.
    t.uninit_opts();
    t.init_opts();
    t.ApplyAdvancedOptions(lines);
    video = t.filter_codec_opts(t.codec_opts, AV_CODEC_ID_MPEG4, true);
    audio = t.filter_codec_opts(t.codec_opts, AV_CODEC_ID_MP2, true);
    EXPECT_EQ(DictValue(video, "b"), "800k");
    EXPECT_EQ(DictValue(video, "ab"), "<none>");
    EXPECT_EQ(DictValue(audio, "ab"), "64k");
    EXPECT_EQ(DictValue(audio, "b"), "<none>");
    av::av_dict_free(&video);
    av::av_dict_free(&audio);
  }
}

TEST(OptionPlumbing, KeptOutputParametersSurviveZeroOptions) {
  TAVConverter c;
  TAVTranscoder& t = c.Transcoder();
  c.ConvertOptions().VideoOptions().SetFrameWidth(320);
  c.ConvertOptions().VideoOptions().SetFrameHeight(240);
  c.ConvertOptions().AudioOptions().SetAudioSampleFmt(sfS16);
  t.InitOutputParams();
  // On the second pass the width 640 replaces 320. The zero height keeps the earlier 240, and the
  // unchanged sample format stays S16.
  c.ConvertOptions().VideoOptions().SetFrameWidth(640);
  c.ConvertOptions().VideoOptions().SetFrameHeight(0);
  t.InitOutputParams();
  EXPECT_EQ(t._FrameWidth, 640);
  EXPECT_EQ(t._FrameHeight, 240);
  EXPECT_EQ(t._AudioSampleFmt, AV_SAMPLE_FMT_S16);
}

// Bit rates become output option lines before the outputs open; a copy
// conversion does not mind them.
TEST(OptionPlumbing, BitrateAndThreadLinesJoinTheOutputOptions) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("opts.mkv"));
  // The 128000 bit rate comes back as an "ab" output line with no "threads" line beside it. After
  // completion both stream lists are emptied.
  c.ConvertOptions().AudioOptions().SetBitrate(128000);
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(c.ConvertOptions().OutputOptions().Values("ab"), "128000");
  EXPECT_EQ(c.ConvertOptions().OutputOptions().IndexOfName("threads"), -1);
  EXPECT_TRUE(c.Transcoder().input_streams.empty());
  EXPECT_TRUE(c.Transcoder().output_streams.empty());
}

// Without Synchronous the completion events run on the main thread; with
// it, on the worker.
TEST(OptionPlumbing, SynchronousDecidesWhereCompletionRuns) {
  // Each pass builds a fresh converter; without Synchronous, OnComplete must report the main
  // thread.
  for (bool sync : {false, true}) {
    ConvertRecord rec;
    TAVConverter c;
    Record(c, rec);
    c.InputFiles().Add(ClipMp4());
    c.OutputFiles().Add(OutPath("sync.mkv"));
    c.ConvertOptions().VideoOptions().SetVideoStreamCopy(true);
    c.ConvertOptions().SetSynchronous(sync);
    bool onMain = false;
    c.OnComplete = [&](void*) { onMain = TestHost().IsMainThread(); };
    c.Convert();
    ASSERT_TRUE(WaitIdle(c));
    EXPECT_EQ(onMain, !sync);
  }
}
}  // namespace
