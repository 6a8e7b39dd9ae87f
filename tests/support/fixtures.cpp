/*
 * Builds test media and probes it by running the ffmpeg and ffprobe command lines through the
 * shell, and patches transport streams byte by byte to make damaged inputs. A gtest global
 * environment installs the shared host and loads the libraries before any test, then unloads them
 * and removes the temp folder after the last. Every generated file lands in one folder made on the
 * first call to TestTempDir, and MakeMedia reuses a file already there, so each fixture is built
 * once per test program. The PES editors read a whole file, find picture PES headers with
 * PicturePesHeaders, rewrite bytes in memory and write the result as a new file.
 */
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>

#include "media/avlib.h"

namespace {
std::string MakeTempDir() {
  // mkdtemp replaces the trailing XXXXXX in place through data(), so the string becomes the new
  // folder's path; failure aborts because every fixture depends on this folder.
  std::string templ = (std::filesystem::temp_directory_path() / "vorlix-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) std::abort();
  return templ;
}

// Loads the libraries before the first test and installs the plain host.
class LibsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The host is in place before LoadLibs runs.
    SetHost(&TestHost());
    LoadLibs();
  }
  void TearDown() override {
    UnloadLibs();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(TestTempDir(), ec);
  }
};

// Registered during static initialization, so it is set up before the first test; gtest takes
// ownership of the environment.
[[maybe_unused]] auto* const gEnv = ::testing::AddGlobalTestEnvironment(new LibsEnvironment);
}  // namespace

PlainHost& TestHost() {
  // Constructed on the first call and shared by all tests.
  static PlainHost host;
  return host;
}

const std::string& TestTempDir() {
  // Made once, on the first call; later calls return the same path.
  static const std::string dir = MakeTempDir();
  return dir;
}

int RunCommand(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // A shell that did not exit normally, for instance one killed by a signal, yields -1 instead of
  // a status.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string CommandOutput(const std::string& cmd) {
  std::string out;
  // pclose runs as the deleter, so the pipe is closed on every return; a failed popen gives an
  // empty string.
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
  // overwrite_existing lets later calls prepare the same folder again.
  fs::copy_file(VORLIX_STUBLIB, dir / fileName, fs::copy_options::overwrite_existing);
  return dir.string();
}

std::string StubMissingName() { return VORLIX_STUB_MISSING; }

std::string CommittedFixture(const std::string& relative) { return std::string(VORLIX_FIXTURES) + "/" + relative; }

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Each ' closes the quote, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs) {
  std::string path = TestTempDir() + "/" + name;
  // An existing file is reused whatever the arguments, so each name must stand for one argument
  // set; ffmpegArgs goes to the shell unquoted, so callers quote their own values.
  if (!std::filesystem::exists(path)) {
    std::string cmd = "ffmpeg -nostdin -y -loglevel error " + ffmpegArgs + " " + ShellQuote(path);
    // A failed command records a non-fatal failure, and the path is still returned.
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
  // A stream with side data (MPEG-2's buffer sizes) adds an empty line.
  std::istringstream out(CommandOutput(cmd));
  int n = 0;
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) ++n;
  return n;
}

std::string Flipped(const std::string& src, const std::string& name, const std::vector<long>& offsets, int count) {
  const std::string path = TestTempDir() + "/" + name;
  std::filesystem::copy_file(src, path, std::filesystem::copy_options::overwrite_existing);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (long at : offsets) {
    for (int i = 0; i < count; ++i) {
      // A seek comes before each get and each put because the stream switches between reading and
      // writing at the same byte; XOR with 0xFF inverts all eight bits, so flipping the same range
      // twice restores the file.
      f.seekg(at + i);
      const int c = f.get();
      f.seekp(at + i);
      f.put(static_cast<char>(c ^ 0xFF));
    }
  }
  return path;
}

namespace {
std::string WholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where the PES headers of a transport stream's picture packets begin
// (00 00 01 E0), in file order.
std::vector<size_t> PicturePesHeaders(const std::string& ts) {
  std::vector<size_t> headers;
  // Steps through whole 188-byte packets; a trailing partial packet is ignored.
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(ts[at + i]); };
    // 0x47 is the sync byte, and 0x40 in byte 1 is the payload unit start flag.
    if (b(0) != 0x47 || !(b(1) & 0x40)) continue;  // no payload start
    size_t pes = 4;
    // Byte 4 holds the adaptation field's length, so the payload begins after that length byte and
    // the field.
    if (b(3) & 0x20) pes += 1 + b(4);  // adaptation field
    // 19 bytes cover the start code, length, two flag bytes, header length, then a PTS and a DTS
    // of five bytes each.
    if (pes + 19 > 188 || b(pes) != 0 || b(pes + 1) != 0 || b(pes + 2) != 1 || b(pes + 3) != 0xE0) continue;
    headers.push_back(at + pes);
  }
  return headers;
}
}  // namespace

std::string FirstKeyFrameWithoutDecodingTime(const std::string& name) {
  // One B-frame: the key frame decodes before it shows, and its PES header
  // carries both times.
  const std::string src = MakeMedia(
      "dts_" + name, "-f lavfi -i testsrc2=s=160x120:r=25:d=12 -f lavfi -i sine=d=12 -c:v libx264 -preset ultrafast "
                     "-x264-params keyint=125:min-keyint=125:scenecut=0:bframes=1:b-pyramid=none -c:a mp2 -shortest");
  std::string ts = WholeFile(src);
  const std::vector<size_t> headers = PicturePesHeaders(ts);
  // The lambda indexes headers[0], so it may only run after the empty check below, which
  // short-circuits.
  auto b = [&](size_t i) -> unsigned char& { return reinterpret_cast<unsigned char&>(ts[headers[0] + i]); };
  // The top two bits of byte 7 are PTS_DTS_flags; 11 means both times are present.
  if (!headers.empty() && (b(7) & 0xC0) == 0xC0) {
    // PTS_DTS_flags 11 -> 10, the PTS prefix 0011 -> 0010, the DTS bytes
    // stuffing: the header keeps its length.
    b(7) = static_cast<unsigned char>((b(7) & 0x3F) | 0x80);
    b(9) = static_cast<unsigned char>((b(9) & 0x0F) | 0x20);
    // Bytes 14 to 18 held the DTS.
    for (size_t i = 14; i < 19; ++i) b(i) = 0xFF;
  }
  const std::string path = TestTempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << ts;
  return path;
}

std::string WildPresentationTime(const std::string& src, const std::string& name, size_t fromEnd, int64_t ticks) {
  std::string ts = WholeFile(src);
  const std::vector<size_t> headers = PicturePesHeaders(ts);
  // fromEnd counts from 1; 0, or a value above the number of headers found, leaves the output an
  // unchanged copy.
  if (fromEnd > 0 && fromEnd <= headers.size()) {
    auto* p = reinterpret_cast<unsigned char*>(&ts[headers[headers.size() - fromEnd]]);
    // Bit 7 of this flags byte marks a PTS as present.
    if (p[7] & 0x80) {
      // 33 bits in five bytes: 3 after the prefix, then 15 and 15, each
      // followed by a marker bit.
      unsigned char* t = p + 9;
      int64_t pts = static_cast<int64_t>((t[0] >> 1) & 7) << 30 | static_cast<int64_t>(t[1]) << 22 |
                    static_cast<int64_t>(t[2] >> 1) << 15 | static_cast<int64_t>(t[3]) << 7 | (t[4] >> 1);
      // Masking to 33 bits wraps the way the clock does: 2^33-1 plus 1 becomes 0, and a negative
      // ticks that goes below 0 wraps to the top.
      pts = (pts + ticks) & ((static_cast<int64_t>(1) << 33) - 1);
      // Each byte keeps its fixed bits: 0xF1 preserves t[0]'s prefix and marker while bits 32 to
      // 30 go into bits 3 to 1, and t[2] and t[4] set their low marker bit to 1.
      t[0] = static_cast<unsigned char>((t[0] & 0xF1) | ((pts >> 29) & 0x0E));
      t[1] = static_cast<unsigned char>(pts >> 22);
      t[2] = static_cast<unsigned char>(((pts >> 14) & 0xFE) | 1);
      t[3] = static_cast<unsigned char>(pts >> 7);
      t[4] = static_cast<unsigned char>(((pts << 1) & 0xFE) | 1);
    }
  }
  const std::string path = TestTempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << ts;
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
