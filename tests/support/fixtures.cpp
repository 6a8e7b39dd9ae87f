#include "tests/support/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>

#include "media/avlib.h"

namespace {
std::string MakeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vorlix-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) std::abort();
  return templ;
}

// Loads the libraries before the first test and installs the plain host.
class LibsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    SetHost(&TestHost());
    LoadLibs();
  }
  void TearDown() override {
    UnloadLibs();
    std::error_code ec;
    std::filesystem::remove_all(TestTempDir(), ec);
  }
};

[[maybe_unused]] auto* const gEnv = ::testing::AddGlobalTestEnvironment(new LibsEnvironment);
}  // namespace

PlainHost& TestHost() {
  static PlainHost host;
  return host;
}

const std::string& TestTempDir() {
  static const std::string dir = MakeTempDir();
  return dir;
}

int RunCommand(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string CommandOutput(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

std::string StubLibraryFolder(const std::string& dirName, const std::string& fileName) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TestTempDir()) / dirName;
  fs::create_directories(dir);
  fs::copy_file(VORLIX_STUBLIB, dir / fileName, fs::copy_options::overwrite_existing);
  return dir.string();
}

std::string StubMissingName() { return VORLIX_STUB_MISSING; }

std::string CommittedFixture(const std::string& relative) { return std::string(VORLIX_FIXTURES) + "/" + relative; }

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs) {
  std::string path = TestTempDir() + "/" + name;
  if (!std::filesystem::exists(path)) {
    std::string cmd = "ffmpeg -nostdin -y -loglevel error " + ffmpegArgs + " " + ShellQuote(path);
    if (RunCommand(cmd) != 0) ADD_FAILURE() << "fixture failed: " << cmd;
  }
  return path;
}

std::string ProbeEntry(const std::string& file, const std::string& entry, const std::string& streams) {
  std::string cmd = "ffprobe -v error ";
  if (!streams.empty()) cmd += "-select_streams " + streams + " ";
  cmd += "-show_entries " + entry + " -of default=noprint_wrappers=1:nokey=1 " + ShellQuote(file);
  std::string out = CommandOutput(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

int ProbeStreamCount(const std::string& file, const std::string& kind) {
  std::string cmd = "ffprobe -v error ";
  if (!kind.empty()) cmd += "-select_streams " + kind + " ";
  cmd += "-show_entries stream=index -of csv=p=0 " + ShellQuote(file);
  std::string out = CommandOutput(cmd);
  int n = 0;
  for (char c : out)
    if (c == '\n') ++n;
  return n;
}

std::string Flipped(const std::string& src, const std::string& name, const std::vector<long>& offsets, int count) {
  const std::string path = TestTempDir() + "/" + name;
  std::filesystem::copy_file(src, path, std::filesystem::copy_options::overwrite_existing);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (long at : offsets) {
    for (int i = 0; i < count; ++i) {
      f.seekg(at + i);
      const int c = f.get();
      f.seekp(at + i);
      f.put(static_cast<char>(c ^ 0xFF));
    }
  }
  return path;
}

std::vector<long> PacketPositions(const std::string& file, const std::string& stream) {
  std::istringstream out(CommandOutput("ffprobe -v error -select_streams " + stream +
                                       " -show_entries packet=pos -of csv=p=0 " + ShellQuote(file)));
  std::vector<long> positions;
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) positions.push_back(std::atol(line.c_str()));
  return positions;
}
