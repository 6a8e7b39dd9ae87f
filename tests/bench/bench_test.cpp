// vorlix-bench run as a program: how it ends when the media libraries cannot
// be used.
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
}  // namespace
