// Failures of a conversion: what the error event carries, the message box
// when no handler takes it, and the converter's state afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "engine/transcoder.h"
#include "media/av_headers.h"
#include "media/errors.h"

#include "tests/engine/engine_support.h"

namespace {
// Adds a non-fatal expectation that the outcome is coFailed, so callers still go on to check the
// events and messages after a mismatch.
ConvertRecord RunFailing(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                         const std::vector<std::string>& maps = {}) {
  TAVConvertOutcome outcome = coNone;
  ConvertRecord rec = RunConversion(inputs, outputs, maps, &outcome);
  EXPECT_EQ(outcome, coFailed);
  return rec;
}

// Writes 65536 pseudo-random bytes from a fixed seed, so the file is identical on every run. Each
// byte is the top 8 bits of the 32-bit unsigned state, whose wraparound on overflow is well
// defined.
std::string RandomFile() {
  std::string path = OutPath("random.mp4");
  std::ofstream f(path, std::ios::binary);
  uint32_t x = 12345;
  for (int i = 0; i < 65536; ++i) {
    x = x * 1103515245u + 12345u;
    f.put(static_cast<char>(x >> 24));
  }
  return path;
}

// Keeps the first half of the MP4 clip's bytes. Later tests expect opening it to fail with "moov
// atom not found" as the last error line.
std::string TruncatedFile() {
  std::string path = OutPath("truncated.mp4");
  std::ifstream in(ClipMp4(), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size() / 2));
  return path;
}

// A transport stream cut before its program table: it opens, but no stream is found.
std::string NoStreamFile() {
  const std::string ts = MakeMedia("whole.ts", "-f lavfi -i testsrc2=s=160x120:d=1 -c:v mpeg2video");
  const std::string path = OutPath("no-stream.ts");
  std::ifstream in(ts, std::ios::binary);
  // The buffer is zero-filled before the read, and its full length is written whatever the read
  // returned.
  std::string data(2 * 188, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

// One parameter row: name becomes the test's suffix, and path builds the input only when the test
// runs, not when the suite is instantiated.
struct BadInput {
  const char* name;
  std::string (*path)();
  const char* message;  // %s: the path
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

// The opening fails: error event, no completion, idle converter; the message
// tells why in FFmpeg's words.
TEST_P(BadInputTest, EndsInTheErrorEvent) {
  const BadInput& k = GetParam();
  const std::string path = k.path();
  // Only the error event may appear: no "complete" or "stopped" follows it.
  ConvertRecord rec = RunFailing({path}, {OutPath("bad.mkv")});
  EXPECT_EQ(rec.events, std::vector<std::string>{"error"});
  EXPECT_EQ(rec.error, Format(k.message, path.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(BadInput{"missing", [] { return OutPath("no-such-file.mp4"); },
                               "Could not open file:%s error(No such file or directory)!"},
                      BadInput{"random_bytes", RandomFile,
                               "Could not open file:%s error(Invalid data found when processing input)!"},
                      BadInput{"truncated", TruncatedFile,
                               "Could not open file:%s error(Invalid data found when processing input)!"},
                      BadInput{"no_stream", NoStreamFile, "Could not find codec parameters:End of file!"}),
    [](const auto& info) { return std::string(info.param.name); });

// An output that cannot be opened says why: here its folder is a file.
TEST(ConversionErrors, UnwritableOutputTellsTheCause) {
  // An existing regular file is used as the output's folder, so creating the output beneath it
  // fails with "Not a directory".
  const std::string file = OutPath("plain-file");
  std::ofstream(file) << "x";
  ConvertRecord rec = RunFailing({ClipMp4()}, {file + "/out.mkv"});
  EXPECT_EQ(rec.error, "Could not write to file " + file + "/out.mkv: Not a directory");
}

// The reason FFmpeg logs for a refused encoder or header travels once, as the
// last error line beside the message, not a second time inside it.
TEST(ConversionErrors, FailureReasonIsGivenOnce) {
  struct Case {
    const char* output;
    std::function<void(TAVConverter&)> setup;
    const char* message;
    const char* reason;
  };
  // Each case fails at a different step. The ljpeg case fails when the video encoder opens, and
  // the MP3 case fails when the header is written with the clip's AAC copied in.
  const Case cases[] = {
      {"limited.avi",
       [](TAVConverter& c) {
         c.ConvertOptions().VideoOptions().SetVideoStreamCopy(false);
         c.ConvertOptions().VideoOptions().SetEncoderVideoCodecName("ljpeg");
         c.ConvertOptions().SetAdvancedOption("threads", "1");
       },
       "Error while opening codec for output stream - maybe incorrect parameters such as bit_rate, rate, width or "
       "height",
       "Non full-range YUV is non-standard"},
      {"aac_in.mp3", [](TAVConverter& c) { c.ConvertOptions().VideoOptions().SetVideoDisable(true); },
       "Could not write header for output file  (incorrect codec parameters ?)",
       "Exactly one MP3 audio stream is required"}};
  for (const Case& k : cases) {
    ConvertRecord rec = RunCopy(ClipMp4(), OutPath(k.output), k.setup);
    EXPECT_EQ(rec.events.front(), "error") << k.output;
    EXPECT_EQ(rec.error, k.message);
    EXPECT_NE(rec.lastError.find(k.reason), std::string::npos) << rec.lastError;
    // Joined as the message box joins them, the reason must appear exactly once. find and rfind
    // return the same position only for a single occurrence; the absent case is already rejected
    // by the previous check.
    const std::string shown = rec.error + ":" + rec.lastError;
    EXPECT_EQ(shown.find(k.reason), shown.rfind(k.reason)) << shown;
  }
}

TEST(ConversionErrors, FailsBeforeOpeningWithoutInputOrOutput) {
  // With no inputs, the check fails before any file is opened. The second run checks that the
  // missing output likewise gives a lone error event.
  ConvertRecord rec = RunFailing({}, {OutPath("none.mkv")});
  EXPECT_EQ(rec.error, "At least one input file must be specified");
  rec = RunFailing({ClipMp4()}, {});
  EXPECT_EQ(rec.events, std::vector<std::string>{"error"});
  EXPECT_EQ(rec.error, "At least one output file must be specified");
}

TEST(ConversionErrors, StreamMapCountIsCheckedBeforeAnyHeader) {
  std::string out = OutPath("maps.mkv");
  // One map is given for a clip with video and audio. Unlike the other failures here, "complete"
  // follows the error, and no output file is created.
  ConvertRecord rec = RunFailing({ClipMp4()}, {out}, {"0"});
  EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "complete"}));
  EXPECT_EQ(rec.error, "Number of stream maps must match number of output streams");
  EXPECT_FALSE(std::filesystem::exists(out));  // no header, nothing left behind
}

// Both cases fail after the output is set up but before its header is written: the MP4 muxer
// refuses pcm_s16le, and the ac3 encoder refuses a 1234 Hz rate.
TEST(ConversionErrors, FailureBeforeTheHeaderLeavesNoEmptyFile) {
  struct Case {
    const char* name;
    std::function<void(TAVConverter&)> setup;
  } cases[] = {
      {"refused-by-muxer.mp4",
       [](TAVConverter& c) {
         c.ConvertOptions().AudioOptions().SetAudioStreamCopy(false);
         c.ConvertOptions().AudioOptions().SetEncoderAudioCodecName("pcm_s16le");
       }},
      {"refused-by-encoder.mkv",
       [](TAVConverter& c) {
         c.ConvertOptions().AudioOptions().SetAudioStreamCopy(false);
         c.ConvertOptions().AudioOptions().SetEncoderAudioCodecName("ac3");
         c.ConvertOptions().AudioOptions().SetAudioSampleRate(1234);
       }},
  };
  for (const Case& k : cases) {
    const std::string out = OutPath(k.name);
    ConvertRecord rec = RunCopy(ClipMp4(), out, k.setup);
    // Asserting here keeps front() from being read on an empty vector.
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.front(), "error") << k.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << k.name;
  }
  // A file that was there before is the caller's: it is not removed.
  const std::string existing = OutPath("was-there.mp4");
  std::ofstream(existing) << "x";
  // Reuses the muxer-refusal case against a file created beforehand; only its existence is
  // checked, not the run's events.
  RunCopy(ClipMp4(), existing, cases[0].setup);
  EXPECT_TRUE(std::filesystem::exists(existing));
}

// The same converter runs twice with Record wired once, so events from both runs pile up in rec.
TEST(ConversionErrors, UnknownBitstreamFilterAndFormat) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  c.InputFiles().Add(ClipMp4());
  c.OutputFiles().Add(OutPath("bsf.mkv"));
  c.ConvertOptions().VideoOptions().SetVideoStreamCopy(true);
  // The list ends with a comma after a valid filter name; the run is expected to end in "Unknown
  // bitstream filter".
  c.ConvertOptions().FilterOptions().SetVideoBitstreamFilters("h264_mp4toannexb,");
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.error, "Unknown bitstream filter");

  // Clearing the filters leaves the unknown output format as the only fault in the second run.
  c.ConvertOptions().FilterOptions().SetVideoBitstreamFilters("");
  c.ConvertOptions().SetOutputFormat("nonesuch");
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.error, "Unknown Output format nonesuch");
  EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "error"}));
}

struct BadSetting {
  const char* name;
  std::function<void(TAVConverter&)> setup;
  const char* message;
};

class BadSettingTest : public ::testing::TestWithParam<BadSetting> {};

// A setting the opening refuses ends in the error event with its own text.
TEST_P(BadSettingTest, EndsInTheErrorEvent) {
  const BadSetting& k = GetParam();
  ConvertRecord rec = RunCopy(ClipMp4(), OutPath("setting.mkv"), k.setup);
  EXPECT_EQ(rec.events, std::vector<std::string>{"error"});
  EXPECT_EQ(rec.error, k.message);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettingTest,
    ::testing::Values(
        // The demuxer name is looked up as written, blanks included.
        BadSetting{"padded_input_format", [](TAVConverter& c) { c.ConvertOptions().InputFormats().Add(" mov "); },
                   "Unknow input format  mov "},
        BadSetting{"program_not_found", [](TAVConverter& c) { c.ConvertOptions().SetProgramID(5); },
                   "Specified program id not found"},
        BadSetting{"map_beyond_inputs", [](TAVConverter& c) { c.ConvertOptions().StreamMaps().Add("3"); },
                   "Invalid input file index:3"},
        BadSetting{"video_encoder_for_audio",
                   [](TAVConverter& c) {
                     c.ConvertOptions().AudioOptions().SetAudioStreamCopy(false);
                     c.ConvertOptions().AudioOptions().SetEncoderAudioCodecName("mpeg4");
                   },
                   "Invalid codec type"},
        BadSetting{"unknown_encoder",
                   [](TAVConverter& c) {
                     c.ConvertOptions().AudioOptions().SetAudioStreamCopy(false);
                     c.ConvertOptions().AudioOptions().SetEncoderAudioCodecName("nonesuch");
                   },
                   "Unknown Codec Name nonesuch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a handler that takes the error, a message box joins the error and
// FFmpeg's last error line with a colon; the line survives the conversion.
TEST(ConversionErrors, UnhandledErrorShowsMessageWithLastErrorLine) {
  // The host's message list is shared between tests, so it is cleared before the exact count below
  // and cleared again at the end.
  TestHost().ClearMessages();
  TAVConverter c;
  bool handled_before = true;
  // Handled is only read, never set. It arrives false and stays false, which is what makes the
  // converter show the message box.
  c.OnError = [&](void*, const std::string&, const std::string&, bool& Handled) { handled_before = Handled; };
  std::vector<std::string> logged;
  c.OnLog = [&](void*, int level, const std::string& line) {
    // In FFmpeg's scale, lower levels are more severe, so this keeps error and fatal lines only.
    if (level <= AV_LOG_ERROR) logged.push_back(line);
  };
  c.InputFiles().Add(TruncatedFile());
  c.OutputFiles().Add(OutPath("unhandled.mkv"));
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_FALSE(handled_before);
  std::string last = c.LastErrorMessage();
  EXPECT_NE(last.find("moov atom not found"), std::string::npos) << last;
  ASSERT_FALSE(logged.empty());
  // The kept last error line equals the last error-level line passed to OnLog.
  EXPECT_EQ(logged.back(), last);
  auto messages = TestHost().Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The box text is the error message, a colon, then the last error line.
  EXPECT_EQ(messages[0], "Could not open file:" + OutPath("truncated.mp4") +
                             " error(Invalid data found when processing input)!:" + last);

  // Only error lines (level 16 or worse) replace it.
  c.DoLog(AV_LOG_WARNING, "a warning");
  EXPECT_EQ(c.LastErrorMessage(), last);
  // DoLog works after the run as well, and an error-level line replaces the kept line at once.
  c.DoLog(AV_LOG_ERROR, "an error");
  EXPECT_EQ(c.LastErrorMessage(), "an error");
  TestHost().ClearMessages();
}

// The log level chooses what the log event shows; the last error line is
// kept whatever it is, for the error box.
TEST(ConversionErrors, LastErrorLineIsKeptBelowTheLogLevel) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  // llFatal limits what OnLog receives. The counter adds 1 for each line less severe than fatal,
  // so it must stay 0.
  c.SetLogLevel(llFatal);
  int shown_above_fatal = 0;
  c.OnLog = [&](void*, int level, const std::string&) { shown_above_fatal += level > AV_LOG_FATAL; };
  c.InputFiles().Add(TruncatedFile());
  c.OutputFiles().Add(OutPath("fatal-only.mkv"));
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(shown_above_fatal, 0);
  EXPECT_NE(c.LastErrorMessage().find("moov atom not found"), std::string::npos) << c.LastErrorMessage();
  // The error event carries the same line the converter keeps, even though OnLog never showed it.
  EXPECT_EQ(rec.lastError, c.LastErrorMessage());
}

TEST(ConversionErrors, HandledErrorShowsNoMessage) {
  TestHost().ClearMessages();
  // RunFailing goes through Record, which marks errors handled, so the host must receive no
  // message.
  ConvertRecord rec = RunFailing({OutPath("no-such-file.mp4")}, {OutPath("x.mkv")});
  EXPECT_EQ(rec.events, std::vector<std::string>{"error"});
  EXPECT_TRUE(TestHost().Messages().empty());
}

// A failure in the middle of the opening releases what was opened: the next
// conversion of the same converter starts from empty tables.
TEST(ConversionErrors, FailedOpeningReleasesEverything) {
  // A semaphore with one unit is passed to Convert; after the failed run, Available must read 1
  // again.
  TAVSemaphore sem(1);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("second-bad.mkv"));
  // The clip is the first input and the missing file the second, so opening fails after one input
  // was already opened.
  c.InputFiles().Add(OutPath("no-such-file.mp4"));
  c.Convert(&sem);
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, std::vector<std::string>{"error"});
  // The converter's input tables must also be empty, so nothing from the half-finished opening is
  // left over.
  EXPECT_EQ(sem.Available(), 1);
  EXPECT_TRUE(c.Transcoder().input_files.empty());
  EXPECT_TRUE(c.Transcoder().input_streams.empty());

  // Index 1 is the missing file, so only the clip is left as input.
  c.InputFiles().Delete(1);
  c.Convert(&sem);
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"error", "complete"})) << rec.error;
  // 50 packets is 2 s of video at 25 fps, the whole clip.
  EXPECT_EQ(PacketCount(OutPath("second-bad.mkv"), "v:0"), 50);
}

// A progress handler that raises shows its message; the conversion goes on.
TEST(ConversionErrors, FailingProgressHandlerIsShownAndIgnored) {
  TestHost().ClearMessages();
  ConvertRecord rec = RunCopy(ClipMp4(), OutPath("progress-raise.mkv"), [](TAVConverter& c) {
    // calls is the lambda's own counter, kept across calls by mutable; the third progress call
    // throws.
    c.OnProgress = [calls = 0](void*) mutable {
      if (++calls == 3) throw EAVError("progress failed");
    };
  });
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"});
  // The thrown message reaches the host once, and the conversion still completes with every
  // packet.
  EXPECT_EQ(TestHost().Messages(), std::vector<std::string>{"progress failed"});
  EXPECT_EQ(PacketCount(OutPath("progress-raise.mkv"), "v:0"), 50);
  TestHost().ClearMessages();
}
}  // namespace
