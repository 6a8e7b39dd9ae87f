// The benchmark programs run as programs: how vorlix-bench ends when the
// media libraries cannot be used, and which files vorlix-preview-bench times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
}  // namespace
