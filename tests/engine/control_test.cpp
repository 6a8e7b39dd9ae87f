// The converter's control: pause, resume, stop, the shared semaphore, the
// outcome, and what the state machine ignores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "media/errors.h"
#include "tests/engine/engine_support.h"

namespace {
// Packets of every stream of a file as ffprobe counts them.
int AllPackets(const std::string& file) {
  std::istringstream counts(CommandOutput("ffprobe -v error -count_packets -show_entries stream=nb_read_packets "
                                          "-of csv=p=0 " + ShellQuote(file)));
  int total = 0;
  for (std::string n; counts >> n;) total += std::atoi(n.c_str());  // "N/A" for a stream without any
  return total;
}

// Runs the conversion that setup describes (its handlers may stop it) and
// calls stop(c) on the test thread once Convert has returned. The events must
// be those of a stop or of a finish, never a failure, nothing counts as a
// conversion error (what a Stop cuts short is its doing) but the note
// `stopNote` where given, and the output is either gone or a file FFmpeg
// reads with media in it.
void ExpectStopOrFinish(const std::string& what, const std::function<void(TAVConverter&)>& setup,
                        const std::function<void(TAVConverter&)>& stop = [](TAVConverter&) {},
                        const std::string& stopNote = "") {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  setup(c);
  const std::string out = c.OutputFiles()[0];
  c.Convert();
  stop(c);
  ASSERT_TRUE(WaitIdle(c)) << what;
  const TAVConversionErrors met = c.ConversionErrors();
  const bool noted = !stopNote.empty() && met.LastReason == stopNote && c.Outcome() == coStopped;
  EXPECT_EQ(met.Count(), noted ? 1 : 0) << what << ": " << met.LastReason;
  if (c.Outcome() == coStopped) {
    EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << what;
  } else {
    EXPECT_EQ(c.Outcome(), coFinished) << what << ": " << rec.error;
    EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << what;
  }
  if (!std::filesystem::exists(out)) {
    EXPECT_EQ(c.Outcome(), coStopped) << what;
    return;
  }
  EXPECT_GT(AllPackets(out), 0) << what << ": a file without media";
  std::filesystem::remove(out);
}

// A conversion of one or two inputs, copied or encoded.
struct Conversion {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> maps;
  bool copy;
};

std::vector<Conversion> Conversions() {
  return {{"encode.mp4", {ClipMp4()}, {}, false},
          {"copy.mkv", {ClipMp4()}, {}, true},
          {"two_copied.mkv", {ClipMp4(), ClipMkv()}, {"0:v", "1:a"}, true},
          {"two_encoded.mp4", {ClipMp4(), ClipTs()}, {"0:v", "1:a"}, false}};
}

void SetupConversion(TAVConverter& c, const Conversion& k) {
  for (const std::string& in : k.inputs) c.InputFiles().Add(in);
  c.OutputFiles().Add(OutPath(k.name));
  for (const std::string& m : k.maps) c.ConvertOptions().StreamMaps().Add(m);
  c.ConvertOptions().VideoOptions().SetVideoStreamCopy(k.copy);
  c.ConvertOptions().AudioOptions().SetAudioStreamCopy(k.copy);
}

TEST(ConverterControl, IdleConverterIgnoresPauseResumeStop) {
  TAVConverter c;
  c.Pause();
  c.Resume();
  c.Stop();
  EXPECT_EQ(c.State(), csNone);
  EXPECT_EQ(c.Outcome(), coNone);
}

TEST(ConverterControl, PauseHoldsTheLoopUntilResume) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  std::string out = OutPath("paused.mkv");
  SetupCopy(c, ClipMp4(), out);
  std::atomic<int> steps{0};
  c.OnProgress = [&](void*) {
    if (++steps == 5) c.Pause();
  };
  c.Convert();
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return c.State() == csPaused; }, 10000));
  int seen = steps.load();
  TestHost().ProcessUntil([] { return false; }, 100);
  EXPECT_EQ(steps.load(), seen);
  c.Resume();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(c.Outcome(), coFinished);
  EXPECT_EQ(PacketCount(out, "v:0"), 50);
}

TEST(ConverterControl, StopFinishesAPlayableFile) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  std::string out = OutPath("stopped.mp4");
  SetupCopy(c, ClipMp4(), out);
  std::atomic<int> steps{0};
  TAVConvertOutcome atComplete = coNone;
  c.OnProgress = [&](void*) {
    if (++steps == 40) c.Stop();
  };
  c.OnComplete = [&](void*) {
    rec.events.push_back("complete");
    atComplete = c.Outcome();
  };
  c.Convert();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(atComplete, coStopped);
  int packets = PacketCount(out, "v:0");
  EXPECT_GT(packets, 0);
  EXPECT_LT(packets, 50);
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -xerror -i " + ShellQuote(out) + " -f null -"), 0);
}

TEST(ConverterControl, PauseThenStopLeavesTheSemaphoreBalanced) {
  TAVSemaphore sem(1);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("pausestop.mkv"));
  std::atomic<int> steps{0};
  c.OnProgress = [&](void*) {
    if (++steps == 3) c.Pause();
  };
  c.Convert(&sem);
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return c.State() == csPaused; }, 10000));
  EXPECT_EQ(sem.Available(), 1);
  c.Stop();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"}));
  EXPECT_EQ(sem.Available(), 1);
}

// A Stop right after Convert, before the worker waits for its slot, is a
// stop and no failure; the semaphore ends as it began.
TEST(ConverterControl, StopBeforeTheSlotIsAStop) {
  TAVSemaphore sem(1);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("stop-before-slot.mkv"));
  c.Convert(&sem);
  c.Stop();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << rec.error;
  EXPECT_EQ(c.Outcome(), coStopped);
  EXPECT_EQ(sem.Available(), 1);
}

// A pause asked before the conversion takes its slot stands: no slot is held
// while paused, and the conversion goes on after Resume.
TEST(ConverterControl, PauseBeforeTheSlotStands) {
  TAVSemaphore sem(1);
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("pause-before-slot.mkv"));
  c.Convert(&sem);
  c.Pause();
  TestHost().ProcessUntil([] { return false; }, 300);
  EXPECT_EQ(c.State(), csPaused);
  EXPECT_EQ(sem.Available(), 1);
  c.Resume();
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(sem.Available(), 1);
}

// The first converter holds the only slot: the second waits, and converts
// once the first one has ended.
TEST(ConverterControl, SharedSemaphoreRunsOneConversionAtATime) {
  TAVSemaphore sem(1);
  ConvertRecord r1, r2;
  TAVConverter first, second;
  Record(first, r1);
  Record(second, r2);
  SetupCopy(first, ClipMp4(), OutPath("sem1.mkv"));
  SetupCopy(second, ClipMp4(), OutPath("sem2.mkv"));
  std::atomic<bool> release{false};
  std::atomic<bool> firstDone{false};
  std::atomic<bool> secondRanBeforeFirstEnded{false};
  first.OnProgress = [&](void*) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  first.OnComplete = [&](void*) {
    r1.events.push_back("complete");
    firstDone = true;
  };
  second.OnProgress = [&](void*) {
    if (!firstDone) secondRanBeforeFirstEnded = true;
  };
  first.Convert(&sem);
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return sem.Available() == 0; }, 10000));
  second.Convert(&sem);
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return second.State() == csWaiting; }, 10000));
  release = true;
  ASSERT_TRUE(WaitIdle(first));
  ASSERT_TRUE(WaitIdle(second));
  EXPECT_FALSE(secondRanBeforeFirstEnded);
  EXPECT_EQ(r1.events, std::vector<std::string>{"complete"});
  EXPECT_EQ(r2.events, std::vector<std::string>{"complete"});
  EXPECT_EQ(sem.Available(), 1);
}

// While the first converter is paused, its slot lets the waiting one run.
TEST(ConverterControl, PauseGivesTheSlotToAWaitingConverter) {
  TAVSemaphore sem(1);
  ConvertRecord r1, r2;
  TAVConverter first, second;
  Record(first, r1);
  Record(second, r2);
  SetupCopy(first, ClipMp4(), OutPath("semp1.mkv"));
  SetupCopy(second, ClipMp4(), OutPath("semp2.mkv"));
  std::atomic<int> steps{0};
  first.OnProgress = [&](void*) {
    if (++steps == 2) first.Pause();
  };
  first.Convert(&sem);
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return first.State() == csPaused; }, 10000));
  second.Convert(&sem);
  ASSERT_TRUE(WaitIdle(second));
  EXPECT_EQ(r2.events, std::vector<std::string>{"complete"});
  EXPECT_EQ(first.State(), csPaused);
  first.Resume();
  ASSERT_TRUE(WaitIdle(first));
  EXPECT_EQ(r1.events, std::vector<std::string>{"complete"});
  EXPECT_EQ(sem.Available(), 1);
}

TEST(ConverterControl, ConvertWhileRunningIsIgnored) {
  ConvertRecord rec;
  TAVConverter c;
  Record(c, rec);
  SetupCopy(c, ClipMp4(), OutPath("twice.mkv"));
  std::atomic<bool> release{false};
  c.OnProgress = [&](void*) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  c.Convert();
  ASSERT_TRUE(TestHost().ProcessUntil([&] { return c.State() == csRunning; }, 10000));
  c.Convert();
  release = true;
  ASSERT_TRUE(WaitIdle(c));
  EXPECT_EQ(rec.events, std::vector<std::string>{"complete"});
}

// Destroying a converter mid-conversion stops it and waits for its worker
// while the worker's calls to the main thread are still served.
TEST(ConverterControl, DestroyWhileConvertingStopsAndWaits) {
  ConvertRecord rec;
  {
    TAVConverter c;
    Record(c, rec);
    SetupCopy(c, ClipMp4(), OutPath("destroyed.mkv"));
    std::atomic<bool> looping{false};
    c.OnProgress = [&](void*) {
      looping = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    c.Convert();
    ASSERT_TRUE(TestHost().ProcessUntil([&] { return looping.load(); }, 10000));
  }
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"}));
}
}  // namespace

namespace {
// A Stop at each stage of a conversion, found by the first log line of that
// stage or by a step of the loop: the opening of the input, its probing, the
// opening of the output, the filter set-up, the encoder set-up, the first
// packets, the middle of the stream, the flushing of the encoder, the trailer
// and the close. Each ends as a stop or a finish.
TEST(ConverterControl, StopAtEachStageEndsAsAStop) {
  const char* stages[] = {"Opening '",
                          "Before avformat_find_stream_info",
                          "After avformat_find_stream_info",
                          "query_formats",
                          "using cpu capabilities",
                          "frame=  45 QP",  // the encoder flushed after the loop
                          "end duration",   // the trailer of a Matroska file
                          "bytes written"};  // the output closed
  for (const Conversion& k : Conversions()) {
    for (const char* stage : stages) {
      ExpectStopOrFinish(std::string(k.name) + " at " + stage, [&](TAVConverter& c) {
        SetupConversion(c, k);
        c.SetLogLevel(llDebug);
        c.OnLog = [&c, stage](void*, int, const std::string& text) {
          if (text.find(stage) != std::string::npos) c.Stop();
        };
      });
    }
    for (int step : {1, 2, 5, 30}) {
      ExpectStopOrFinish(std::string(k.name) + " at step " + std::to_string(step), [&](TAVConverter& c) {
        SetupConversion(c, k);
        c.OnProgress = [&c, step, n = 0](void*) mutable {
          if (++n == step) c.Stop();
        };
      });
    }
  }
}

// A Stop from the controlling thread at varied times after Convert: from the
// opening through the reading of the packets (which, with two inputs, come
// from reader threads) to the end. Each ends as a stop or a finish, and every
// packet is freed once (the sanitizer build checks).
TEST(ConverterControl, StopAtAnyTimeEndsAsAStop) {
  for (const Conversion& k : Conversions()) {
    for (int round = 0; round < 12; ++round) {
      const int delayUs = round < 6 ? round * 2000 : (round - 5) * 37000;
      ExpectStopOrFinish(
          std::string(k.name) + " after " + std::to_string(delayUs) + " us",
          [&](TAVConverter& c) { SetupConversion(c, k); },
          [delayUs](TAVConverter& c) {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            c.Stop();
          });
    }
  }
}

// A Stop early in a conversion with a start, in a file whose pictures begin
// after the prober's reach: while the search and the second readers look for
// them (at each opening of the file, at spread log lines and times), it ends
// as a stop or a finish with no error; once sound was converted, the
// pictures not begun by then are named.
TEST(ConverterControl, StopWhileLatePicturesAreLookedForEndsCleanly) {
  const std::string mkv =
      MakeMedia("stop_late16.mkv", "-f lavfi -i sine=d=24 -f lavfi -i testsrc2=s=160x120:r=25:d=3 -filter_complex "
                                   "[1:v]setpts=PTS+16/TB[v] -map [v] -map 0:a -c:v libx264 -preset ultrafast -c:a aac");
  const std::string ts = MakeMedia("stop_late16.ts", "-i " + ShellQuote(mkv) + " -map 0 -c copy");
  for (const std::string& in : {mkv, ts}) {
    auto setup = [&in](TAVConverter& c) {
      c.InputFiles().Add(in);
      c.OutputFiles().Add(OutPath("stop_late16.mp4"));
      c.ConvertOptions().SetStartTime(10000000);
    };
    const struct {
      const char* text;  // "" for any line
      int nth;
    } lines[] = {{"Opening '", 1}, {"Opening '", 2}, {"Opening '", 3}, {"", 10},  {"", 20},
                 {"", 40},         {"", 80},         {"", 160},        {"", 320}};
    const std::string notBegun =
        "Input stream #0:0 had not begun when the conversion was stopped: the output has none of it";
    for (const auto& at : lines) {
      ExpectStopOrFinish(
          Format("%s at line %d of \"%s\"", in.c_str(), at.nth, at.text),
          [&](TAVConverter& c) {
            setup(c);
            c.SetLogLevel(llDebug);
            c.OnLog = [&c, at, n = 0](void*, int, const std::string& text) mutable {
              if (text.find(at.text) != std::string::npos && ++n == at.nth) c.Stop();
            };
          },
          [](TAVConverter&) {}, notBegun);
    }
    for (int round = 0; round < 16; ++round) {
      const int delayUs = round * 1500;
      ExpectStopOrFinish(
          in + " after " + std::to_string(delayUs) + " us", setup,
          [delayUs](TAVConverter& c) {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            c.Stop();
          },
          notBegun);
    }
  }
}

// Pause and Resume, or Stop, called over and over from several threads while
// conversions end: the converter always comes back to idle and converts again.
TEST(ConverterControl, ControlCallsRacingTheEndLeaveTheConverterIdle) {
  TAVConverter c;
  SetupCopy(c, ClipMp4(), OutPath("racing_the_end.mkv"));
  // Events on the worker: the callers do nothing but call.
  c.ConvertOptions().SetSynchronous(true);
  for (bool stop : {false, true}) {
    std::atomic<bool> done{false};
    std::atomic<bool> completed{false};
    c.OnComplete = [&](void*) { completed = true; };
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&] {
        while (!done) {
          if (!stop) {
            c.Pause();
            c.Resume();
          } else if (completed) {
            c.Stop();
          }
        }
      });
    int stuck = -1;
    for (int round = 0; round < 40 && stuck < 0; ++round) {
      completed = false;
      c.Convert();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (c.State() != csNone && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (c.State() != csNone) stuck = round;
    }
    done = true;
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(stuck, -1) << "no worker, yet state " << c.State() << " in round " << stuck
                         << (stop ? " (stop)" : " (pause)");
    if (stuck >= 0) return;
  }
}
}  // namespace
