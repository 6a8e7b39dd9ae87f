// Odd and damaged inputs, outputs that cannot be written and control calls at
// awkward moments: each conversion ends in a finished file or in the error
// event, and never touches its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "media/registry.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/transcode_support.h"
#include "tests/support/file_size_limit.h"

namespace fs = std::filesystem;

namespace {
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
  ConvertRecord rec;
  TAVConvertOutcome outcome = coNone;
};

Outcome RunOne(const std::vector<std::string>& inputs, const std::string& output,
               const std::function<void(TAVConverter&)>& setup = {}) {
  Outcome r;
  TAVConverter c;
  Record(c, r.rec);
  for (const std::string& in : inputs) c.InputFiles().Add(in);
  c.OutputFiles().Add(output);
  if (setup) setup(c);
  c.Convert();
  EXPECT_TRUE(WaitIdle(c));
  r.outcome = c.Outcome();
  return r;
}

// Two seconds of video at a high bitrate (a few hundred kilobytes).
std::string BulkyClip() {
  return MakeMedia("bulky.mkv", "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -c:v mpeg4 -q:v 2");
}

// One second of video beside an audio stream that has no packet at all.
std::string NoAudioPackets() {
  return MakeMedia("no_audio_packets.mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi -i sine=d=1 "
                                           "-map 0 -map 1 -c:v libx264 -c:a aac -frames:a 0");
}

std::string FirstEvent(const ConvertRecord& rec) { return rec.events.empty() ? "" : rec.events.front(); }

void CopyStreams(TAVConverter& c) {
  c.ConvertOptions().VideoOptions().SetVideoStreamCopy(true);
  c.ConvertOptions().AudioOptions().SetAudioStreamCopy(true);
}
}  // namespace

// An output that names the source, by the same or another path, through a
// folder the conversion creates, a link or a scheme that wraps the file, is
// refused before anything is written: the source keeps every byte.
TEST(Robustness, OutputNamingTheInputIsRefused) {
  const std::string dir = OutPath("same");
  fs::create_directories(dir);
  const std::string src = dir + "/source.mp4";
  fs::copy_file(ClipMp4(), src, fs::copy_options::overwrite_existing);
  fs::create_symlink(src, dir + "/link.mp4");
  fs::create_hard_link(src, dir + "/hard.mp4");
  const std::string before = ReadAll(src);
  // A scheme of the system's own that reads the URL after its name.
  static const TAVUrlScheme wrapping{"wrapping", [](const std::string&, bool, AVIOContext**,
                                                   const AVIOInterruptCB*) { return AVERROR(ENOSYS); },
                                     [](AVIOContext*) {}};
  AddUrlSchemeRecord(&wrapping);
  RegisterOwnFormats();
  struct Case {
    std::string input, output;
  };
  const Case cases[] = {{src, src},
                        {src, dir + "/../same/source.mp4"},
                        {"file:" + src, src},
                        {dir + "/link.mp4", src},
                        {src, dir + "/link.mp4"},
                        {"wrapping:" + src, src},
                        {src, dir + "/new/../source.mp4"},
                        {src, dir + "/hard.mp4"},
                        {src, "file:" + src},
                        {"concat:" + ClipMkv() + "|" + src, src},
                        {"cache:" + src, src},
                        {"async:file:" + src, src},
                        {"subfile,,start,0,end,0,,:" + src, src},
                        {"crypto+file:" + src, src},
                        {"wrapping:cache:" + src, src},
                        {src, "crypto:" + src},
                        {src, "md5:" + src},
                        {src, "tee:" + dir + "/copy.mp4|" + src},
                        {ClipMkv(), src}};  // second input below
  for (const Case& k : cases) {
    std::vector<std::string> inputs{k.input};
    if (k.input == ClipMkv()) inputs.push_back(src);
    Outcome r = RunOne(inputs, k.output);
    EXPECT_EQ(r.outcome, coFailed) << k.input << " -> " << k.output;
    EXPECT_EQ(r.rec.events, std::vector<std::string>{"error"});
    EXPECT_EQ(r.rec.error.rfind("Output file " + k.output + " is the same file as input file ", 0), 0u) << r.rec.error;
    EXPECT_TRUE(ReadAll(src) == before) << "source changed by " << k.input << " -> " << k.output;
  }
}

// A muxer that writes files of its own (segments and playlists, numbered
// pictures, the outputs of a tee) is refused any of them that is an input,
// before anything is written to it: the conversion fails and says which.
TEST(Robustness, FilesAMuxerWritesSpareTheInputs) {
  struct Case {
    const char* folder;
    const char* input;  // made from the clip with the options below
    const char* make;
    const char* output;  // in the folder; "|" parts of a tee too
    const char* format;  // forced muxer, or ""
  };
  const Case cases[] = {{"hls", "clip0.ts", "-c copy -f mpegts", "clip.m3u8", ""},
                        {"dash", "init-stream0.m4s", "-c copy -f mp4", "out.mpd", ""},
                        {"segment", "part0.mkv", "-c copy", "part%d.mkv", "segment"},
                        {"images", "f1.jpg", "-frames:v 1", "f%d.jpg", ""},
                        {"tee", "src.mkv", "-c copy", "a.mkv|@/src.mkv", "tee"}};
  for (const Case& k : cases) {
    const std::string dir = OutPath(std::string("spare_") + k.folder);
    fs::create_directories(dir);
    const std::string src = dir + "/" + k.input;
    ASSERT_FALSE(ToolConvert(ClipMp4(), k.make, std::string("spare_") + k.folder + "/" + k.input).empty()) << src;
    const std::string before = ReadAll(src);
    std::string output = dir + "/" + k.output;
    if (auto at = output.find('@'); at != std::string::npos) output.replace(at, 1, dir);
    Outcome r = RunOne({src}, output, [&k](TAVConverter& c) {
      c.ConvertOptions().SetOutputFormat(k.format);
      if (std::string(k.format) != "tee") return;
      // The tee muxer names no codecs of its own: its streams are mapped and copied.
      CopyStreams(c);
      c.ConvertOptions().StreamMaps().Add("0:0");
      c.ConvertOptions().StreamMaps().Add("0:1");
    });
    EXPECT_EQ(r.outcome, coFailed) << output;
    EXPECT_EQ(FirstEvent(r.rec), "error") << output;
    EXPECT_EQ(r.rec.error, "Output file " + output + " would write " + src + ", which is the same file as input file " +
                               src)
        << r.rec.lastError;
    EXPECT_TRUE(ReadAll(src) == before) << "source changed by " << output;
    // Nothing the refused output wrote stays: no playlist naming the input
    // as its segment, no manifest, no other segment or picture.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != fs::path(src)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << output << " left " << ::testing::PrintToString(left);
  }
}

// Writes beyond a few kilobytes fail as on a full disk (a file size limit
// for the process, with its signal ignored). The conversion fails with the
// cause in its message, whether the failure shows while packets are written
// or only when the trailer flushes what the muxer buffered; the file that
// could not be finished is not left behind.
TEST(Robustness, FailingWritesAreAFailure) {
  struct Case {
    const char* name;
    bool copy, audio_only;
  };
  const Case cases[] = {{"encode", false, false}, {"copy", true, false}, {"small_at_trailer", false, true}};
  for (const char* ext : {".mp4", ".mkv"}) {
    for (const Case& k : cases) {
      const std::string out = OutPath(std::string("full_") + k.name + ext);
      const std::string input = k.audio_only ? ClipMp4() : BulkyClip();  // made before the limit
      Outcome r;
      {
        FileSizeLimit limit(4096);
        r = RunOne({input}, out, [&](TAVConverter& c) {
          if (k.copy) CopyStreams(c);
          c.ConvertOptions().VideoOptions().SetVideoDisable(k.audio_only);
        });
      }
      EXPECT_EQ(r.outcome, coFailed) << out;
      EXPECT_EQ(FirstEvent(r.rec), "error") << out;
      EXPECT_NE(r.rec.error.find("File too large"), std::string::npos) << r.rec.error;
      EXPECT_FALSE(fs::exists(out)) << out;
    }
  }
}

// The full-disk device: refused at the header (mp4 writes and flushes it at
// once) or when the trailer flushes; never a finished conversion.
TEST(Robustness, FullDeviceIsAFailure) {
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* format : {"mp4", "matroska", "avi"}) {
    for (bool copy : {false, true}) {
      Outcome r = RunOne({ClipMp4()}, "/dev/full", [&](TAVConverter& c) {
        c.ConvertOptions().SetOutputFormat(format);
        if (copy) CopyStreams(c);
      });
      EXPECT_EQ(r.outcome, coFailed) << format;
      EXPECT_EQ(FirstEvent(r.rec), "error") << format;
      EXPECT_NE(r.rec.error.find("/dev/full: No space left on device"), std::string::npos) << r.rec.error;
    }
  }
}

// A song with its cover picture: a QuickTime file, which stores no cover,
// gets the audio alone (no one-frame video track); an mp3 keeps the cover.
TEST(Robustness, CoverPictureIntoAVideoFileOrASong) {
  const std::string song = MakeMedia("cover.mp3",
                                     "-f lavfi -i sine=d=1 -f lavfi -i testsrc2=s=64x64:d=0.04 -map 0 -map 1 "
                                     "-c:a libmp3lame -c:v png -frames:v 1 -disposition:v attached_pic");
  const std::string mov = OutPath("cover.mov");
  Outcome r = RunOne({song}, mov);
  EXPECT_EQ(r.outcome, coFinished) << r.rec.error;
  EXPECT_EQ(ProbeStreamCount(mov, "v"), 0);
  EXPECT_EQ(ProbeStreamCount(mov, "a"), 1);
  const std::string mp3 = OutPath("cover_again.mp3");
  r = RunOne({song}, mp3);
  EXPECT_EQ(r.outcome, coFinished) << r.rec.error;
  EXPECT_EQ(ProbeEntry(mp3, "stream_disposition=attached_pic", "v:0"), "1");
}

// Damaged or odd inputs that still hold something: the conversion finishes
// with what can be read.
TEST(Robustness, DamagedInputsConvertWhatTheyHold) {
  const std::string clip = ReadAll(ClipMkv());
  auto write = [](const std::string& name, const std::string& bytes) {
    const std::string path = OutPath(name);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  std::string junk = clip.substr(0, 4096);
  for (int i = 0; i < 65536; ++i) junk += static_cast<char>((i * 7919) >> 3);
  const std::string ts = ReadAll(ClipTs());
  struct Case {
    std::string input;
    const char* output;
  };
  const Case cases[] = {
      {write("cut.mkv", clip.substr(0, clip.size() / 2)), "cut_mkv.mp4"},
      {write("cut.ts", ts.substr(0, ts.size() / 2)), "cut_ts.mkv"},
      {write("lying.avi", ReadAll(ClipMp4())), "lying.mkv"},
      {write("junk_after_header.mkv", junk), "junk.mp4"},
      {NoAudioPackets(), "no_audio_packets.mp4"},
      {MakeMedia("tone.mp3", "-f lavfi -i sine=d=1"), "tone.flv"},
  };
  for (const Case& k : cases) {
    const std::string out = OutPath(k.output);
    Outcome r = RunOne({k.input}, out);
    EXPECT_EQ(r.outcome, coFinished) << k.input << ": " << r.rec.error;
    EXPECT_EQ(r.rec.events, std::vector<std::string>{"complete"}) << k.input;
    EXPECT_GT(ProbeStreamCount(out), 0) << out;
  }
}

// A float WAV whose data holds samples that are no numbers (NaN, +Inf,
// -Inf) or far beyond any level (the largest float, 1e9).
std::string DamagedFloatWav() {
  std::string bytes = ReadAll(MakeMedia("float.wav", "-f lavfi -i sine=d=1 -ac 2 -c:a pcm_f32le"));
  const size_t data = bytes.find("data") + 8;
  const uint32_t damage[] = {0x7fc00000u, 0x7f800000u, 0xff800000u, 0x7f7fffffu, 0x4e6e6b28u};
  for (size_t i = 0; i < 30; ++i) {
    const uint32_t v = damage[i % 5];
    std::memcpy(&bytes[data + (1000 + 7 * i) * 4], &v, 4);
  }
  const std::string path = OutPath("damaged_float.wav");
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Samples that are no numbers or far beyond any level never reach an encoder
// (the MP3 encoder aborts the whole process on them, others fail): encoders
// of float samples get silence in their place, with one line in the log for
// the stream.
TEST(Robustness, DamagedFloatSamplesBecomeSilence) {
  struct Case {
    const char* codec;
    const char* output;
    int warnings;  // encoders of integer samples get the resampler's conversion
  };
  const Case cases[] = {{"libmp3lame", "nan.mp3", 1}, {"aac", "nan.m4a", 1},      {"libvorbis", "nan.ogg", 1},
                        {"libopus", "nan.opus", 1},   {"ac3", "nan.ac3", 1},       {"mp2", "nan.mp2", 0},
                        {"flac", "nan.flac", 0},      {"pcm_f32le", "nan.wav", 1}, {"pcm_f64le", "nan64.wav", 1}};
  const std::string wav = DamagedFloatWav();
  for (const Case& k : cases) {
    const std::string out = OutPath(k.output);
    std::atomic<int> warnings{0};
    Outcome r = RunOne({wav}, out, [&](TAVConverter& c) {
      c.ConvertOptions().AudioOptions().SetEncoderAudioCodecName(k.codec);
      c.ConvertOptions().AudioOptions().SetBitrate(128000);
      c.OnLog = [&warnings](void*, int, const std::string& line) {
        if (line.find("no numbers") != std::string::npos) ++warnings;
      };
    });
    EXPECT_EQ(r.outcome, coFinished) << k.codec << ": " << r.rec.error << ": " << r.rec.lastError;
    EXPECT_EQ(warnings.load(), k.warnings) << k.codec;
    EXPECT_LE(MaxVolume(out), 0.5) << k.codec;  // a NaN left in the output reads as "nan"
  }
}

// Control calls made at once after Convert, while the files are opened: the
// conversion ends stopped or finished, never hangs, and reports each end once.
TEST(Robustness, ControlCallsDuringOpening) {
  const std::vector<std::vector<std::string>> sequences = {
      {"stop"}, {"pause", "resume"}, {"pause", "stop"}, {"stop", "resume", "pause"}, {"pause", "pause", "resume", "stop"}};
  for (const auto& calls : sequences) {
    for (bool copy : {false, true}) {
      const std::string out = OutPath(copy ? "early_copy.mkv" : "early.mp4");
      TAVConverter c;
      ConvertRecord rec;
      Record(c, rec);
      c.InputFiles().Add(ClipMp4());
      c.OutputFiles().Add(out);
      if (copy) CopyStreams(c);
      c.Convert();
      for (const std::string& call : calls) {
        if (call == "stop") c.Stop();
        if (call == "pause") c.Pause();
        if (call == "resume") c.Resume();
      }
      c.Resume();  // a pause that outlived the calls
      ASSERT_TRUE(WaitIdle(c)) << calls.front();
      ASSERT_FALSE(rec.events.empty());
      EXPECT_EQ(rec.events.back(), "complete");
      EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "complete"), 1);
      if (c.Outcome() == coStopped) {
        EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "stopped"), 1);
      } else {
        EXPECT_EQ(c.Outcome(), coFinished) << rec.error;
        EXPECT_EQ(ProbeStreamCount(out), 2);
      }
    }
  }
  // Destroyed at once after Convert: stops and waits for its worker.
  for (int i = 0; i < 3; ++i) {
    TAVConverter c;
    c.InputFiles().Add(ClipMp4());
    c.OutputFiles().Add(OutPath("destroyed_at_once.mp4"));
    c.Convert();
  }
}

// Audio whose sample rate and channel count change halfway (two recordings
// joined): the filters are rebuilt for the new format and both halves reach
// the output.
TEST(Robustness, AudioFormatChangeMidStream) {
  auto joined = [](const std::string& name, const std::string& codecs) {
    const std::string first = MakeMedia("first_" + name, "-f lavfi -i sine=d=1:sample_rate=44100 " + codecs + " -ac 1");
    const std::string second = MakeMedia("second_" + name, "-f lavfi -i sine=d=1:sample_rate=22050 " + codecs + " -ac 2");
    return MakeMedia(name, "-i " + ShellQuote("concat:" + first + "|" + second) + " -c copy");
  };
  struct Case {
    std::string input;
    const char* output;
  };
  const std::string ts = joined("joined.ts", "-f lavfi -i testsrc2=s=160x120:r=25:d=1 -c:v mpeg2video -c:a mp2");
  const Case cases[] = {{joined("joined.mp2", "-c:a mp2"), "joined.wav"}, {ts, "joined.mkv"}, {ts, "joined.mp4"}};
  for (const Case& k : cases) {
    const std::string out = OutPath(k.output);
    Outcome r = RunOne({k.input}, out);
    EXPECT_EQ(r.outcome, coFinished) << out << ": " << r.rec.error;
    EXPECT_GT(StreamDuration(out, "a:0"), 1.8) << out;
  }
}

// An output that receives no packet at all is a failure, not a finished
// conversion: some muxers leave an empty file, others a container without media.
TEST(Robustness, AnOutputWithoutMediaIsAFailure) {
  for (const char* ext : {".ts", ".mkv"}) {
    const std::string out = OutPath(std::string("no_media") + ext);
    Outcome r = RunOne({NoAudioPackets()}, out, [](TAVConverter& c) {
      CopyStreams(c);
      c.ConvertOptions().StreamMaps().Add("0:1");
    });
    EXPECT_EQ(r.outcome, coFailed) << out;
    EXPECT_EQ(r.rec.events, (std::vector<std::string>{"error", "complete"})) << out;
    EXPECT_EQ(r.rec.error, "Output file " + out + " is empty: nothing could be read from the input");
    EXPECT_FALSE(fs::exists(out)) << "a bare container stays behind: " << out;
  }
  // A size limit that the header alone reaches is the user's choice, not a failure.
  const std::string out = OutPath("header_only.mkv");
  Outcome r = RunOne({ClipMp4()}, out, [](TAVConverter& c) { c.ConvertOptions().SetLimitFileSize(10); });
  EXPECT_EQ(r.outcome, coFinished) << r.rec.error;
}

// A stop before any media packet reached the output leaves no file behind,
// whatever the container, nor the folders made for it; a folder or a file
// that was there before the conversion stays.
TEST(Robustness, AStopBeforeAnyMediaLeavesNoFile) {
  enum Before { kNothing, kFolder, kFile };
  for (const char* ext : {".mp4", ".mov", ".mp3", ".mkv", ".avi", ".ts", ".ogg", ".wav"}) {
    for (Before before : {kNothing, kFolder, kFile}) {
      const std::string dir = OutPath("before" + std::to_string(before) + (ext + 1));
      const std::string out = dir + "/sub/stopped" + ext;
      if (before != kNothing) fs::create_directories(dir + "/sub");
      if (before == kFile) std::ofstream(out) << "was here";
      Outcome r = RunOne({NoAudioPackets()}, out, [](TAVConverter& c) {
        c.ConvertOptions().StreamMaps().Add("0:1");
        c.OnProgress = [&c](void*) { c.Stop(); };
      });
      EXPECT_EQ(r.outcome, coStopped) << out << ": " << r.rec.error;
      EXPECT_EQ(r.rec.events, (std::vector<std::string>{"stopped", "complete"})) << out;
      EXPECT_EQ(fs::exists(out), before == kFile) << out;
      EXPECT_EQ(fs::exists(dir + "/sub"), before != kNothing) << out;
      EXPECT_EQ(fs::exists(dir), before != kNothing) << out;
    }
  }
  // A folder reached through one the conversion makes ("new/../kept") was
  // there before: it stays, and the one made goes.
  {
    const std::string base = OutPath("dotdot");
    fs::create_directories(base + "/kept");
    const std::string out = base + "/new/../kept/stopped.mp4";
    Outcome r = RunOne({NoAudioPackets()}, out, [](TAVConverter& c) {
      c.ConvertOptions().StreamMaps().Add("0:1");
      c.OnProgress = [&c](void*) { c.Stop(); };
    });
    EXPECT_EQ(r.outcome, coStopped) << r.rec.error;
    EXPECT_TRUE(fs::is_directory(base + "/kept"));
    EXPECT_FALSE(fs::exists(base + "/kept/stopped.mp4"));
    EXPECT_FALSE(fs::exists(base + "/new"));
  }
  // A stop that comes after the loop, while the trailer of an output without
  // media is written, is a stop too, and the bare container goes.
  const std::string out = OutPath("stopped_at_trailer.mkv");
  Outcome r = RunOne({NoAudioPackets()}, out, [](TAVConverter& c) {
    CopyStreams(c);
    c.ConvertOptions().StreamMaps().Add("0:1");
    c.SetLogLevel(llDebug);
    c.OnLog = [&c](void*, int, const std::string& text) {
      if (text.find("end duration") != std::string::npos) c.Stop();
    };
  });
  EXPECT_EQ(r.outcome, coStopped) << r.rec.error;
  EXPECT_EQ(r.rec.events, (std::vector<std::string>{"stopped", "complete"}));
  EXPECT_FALSE(fs::exists(out));
}
