// The benchmark programs run as programs: how vorlix-bench ends when the
// media libraries cannot be used, which files vorlix-preview-bench times and
// what it prints for each position shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/fixtures.h"

namespace {
struct BadLibrary {
  const char* name;
  std::string (*folder)();  // put first on the loader's search path
  std::string (*message)();
};

class BenchLibraryTest : public ::testing::TestWithParam<BadLibrary> {};

// The loader's message, and a failure exit rather than an abort.
TEST_P(BenchLibraryTest, IsReportedWithTheLoadersMessage) {
  const BadLibrary& k = GetParam();
  const std::string clip = MakeMedia("clip.mkv", "-f lavfi -i testsrc2=s=160x120:d=1");
  const std::string err = TestTempDir() + "/" + k.name + ".err";
  const std::string cmd = "LD_LIBRARY_PATH=" + ShellQuote(k.folder()) + " " + ShellQuote(VORLIX_BENCH) + " -i " +
                          ShellQuote(clip) + " -o " + ShellQuote(TestTempDir() + "/out.mkv") + " 2>" +
                          ShellQuote(err);
  EXPECT_EQ(RunCommand(cmd), 1);
  std::ifstream in(err);
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(printed.find(k.message()), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, BenchLibraryTest,
    ::testing::Values(BadLibrary{"lacking_a_function", [] { return StubLibraryFolder("stub", "libavutil.so.57"); },
                                 [] { return "Load " + StubMissingName() + " failed!"; }},
                      BadLibrary{"not_a_library",
                                 [] {
                                   const std::string dir = TestTempDir() + "/empty";
                                   std::filesystem::create_directories(dir);
                                   std::ofstream(dir + "/libavutil.so.57");
                                   return dir;
                                 },
                                 [] { return std::string("Can not load libavutil.so.57 error:"); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct PreviewFile {
  const char* name;
  std::string (*file)();
  int exitCode;
  const char* printed;  // on stdout for a timed file, on stderr for a refused one
};

class PreviewBenchTest : public ::testing::TestWithParam<PreviewFile> {};

// A file whose length is unknown has no times to pick: it is refused with a
// message, not timed at random times read from the unset length.
TEST_P(PreviewBenchTest, TimesAFileOrSaysWhyNot) {
  const PreviewFile& k = GetParam();
  const std::string err = TestTempDir() + "/" + k.name + ".err";
  const std::string out = CommandOutput(ShellQuote(VORLIX_PREVIEW_BENCH) + " " + ShellQuote(k.file()) + " 3 2>" +
                                        ShellQuote(err) + "; echo \"exit $?\"");
  std::ifstream in(err);
  const std::string printed = out + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("exit " + std::to_string(k.exitCode) + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(k.printed), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Files, PreviewBenchTest,
    ::testing::Values(PreviewFile{"timed", [] { return MakeMedia("clip.mp4", "-f lavfi -i testsrc2=s=160x120:d=2"); },
                                  0, "\"positions\":3,"},
                      PreviewFile{"unknown_length",
                                  [] { return CommittedFixture("damaged/damaged-unknown-length.avi"); },
                                  1, "its length is unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

// With --each, a line per position shown before the JSON line: the time
// asked and the shown frame's time as ffprobe prints it, which is the time of
// the frame on screen then (a transport stream with key frames 10 s apart,
// whose times start late).
TEST(PreviewBenchEachTest, PrintsTheFrameShownForEveryPosition) {
  const std::string clip =
      MakeMedia("each.ts", "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -c:v libx264 -preset ultrafast "
                           "-x264-params keyint=250:min-keyint=250:scenecut=0");
  std::vector<std::string> frames;
  std::istringstream probe(CommandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                         "frame=best_effort_timestamp_time -of csv=p=0 " + ShellQuote(clip)));
  for (std::string line; std::getline(probe, line);)
    if (!line.empty()) frames.push_back(line.substr(0, line.find(',')));  // a first frame's side data adds a field
  ASSERT_EQ(frames.size(), 300u);
  const double start = std::atof(ProbeEntry(clip, "format=start_time").c_str());
  std::istringstream out(CommandOutput(ShellQuote(VORLIX_PREVIEW_BENCH) + " --each " + ShellQuote(clip) +
                                       " 10 7 2>/dev/null"));
  int lines = 0;
  std::string line;
  for (; std::getline(out, line) && line.rfind("asked=", 0) == 0; ++lines) {
    SCOPED_TRACE(line);
    double asked = 0;
    char frame[32] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "asked=%lf frame=%31s", &asked, frame), 2);
    size_t n = 0;
    while (n + 1 < frames.size() && std::atof(frames[n + 1].c_str()) <= start + asked + 1e-7) ++n;
    EXPECT_EQ(frame, frames[n]);
  }
  // Ten random positions, then a start and ten steps of the slider.
  EXPECT_EQ(lines, 21);
  EXPECT_EQ(line.rfind("{\"file\":", 0), 0u) << line;
}
}  // namespace
