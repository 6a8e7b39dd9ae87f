/*
 * Tests the stream: and buffer: URL schemes, both by opening them directly and by running whole
 * conversions through them. SchemeContext opens an AVIOContext through a scheme, calls its
 * read_packet and seek callbacks directly, and closes it when it goes out of scope. Stream tests
 * put an in-memory MemoryStream behind a ScopedHandle and write that handle's text into the URL.
 * Buffer tests wrap such a stream, a file or a network or pipe source, and check that short inner
 * reads still fill whole blocks and that Stop ends a read that is waiting inside.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "inputs/BufferProtocol.h"
#include "media/avlib.h"
#include "media/errors.h"
#include "tests/engine/quiet_pipe.h"
#include "tests/engine/quiet_server.h"
#include "tests/inputs/inputs_support.h"

namespace {
// A context opened by one of the system's own schemes, closed by it.
struct SchemeContext {
  const TAVUrlScheme& scheme;
  AVIOContext* pb = nullptr;
  // Holds scheme.open's result; when open fails, pb is expected to stay null, as the invalid-URL
  // loop checks.
  int err;
  SchemeContext(const TAVUrlScheme& s, const std::string& url, bool write = false) : scheme(s) {
    err = scheme.open(url, write, &pb, nullptr);
  }
  ~SchemeContext() {
    // Only a context that open actually produced is closed.
    if (pb) scheme.close(pb);
  }
  // These call the scheme's callbacks with no AVIO buffering in between, so each result is exactly
  // what the scheme returned.
  int Read(uint8_t* buf, int size) { return pb->read_packet(pb->opaque, buf, size); }
  int64_t Seek(int64_t pos, int whence) { return pb->seek(pb->opaque, pos, whence); }
};

// Byte p holds p mod 256 (uint8_t wraps), so reading a byte's value tells where in the stream it
// came from.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}
}  // namespace

TEST(StreamProtocol, NamesAStreamObjectAndRewindsIt) {
  MemoryStream stream;
  stream.data = Counting(100);
  // The position is moved away from zero before opening, so the check after open shows that
  // opening rewinds the stream.
  stream.pos = 40;
  ScopedHandle h(static_cast<TStream*>(&stream));
  SchemeContext c(stream_protocol, "stream:" + h.Text() + ".mp4");
  ASSERT_EQ(c.err, 0);
  EXPECT_EQ(stream.pos, 0);
  // AVSEEK_SIZE asks for the total length, 100, rather than moving the position.
  EXPECT_EQ(c.Seek(0, AVSEEK_SIZE), 100);
  EXPECT_EQ(c.Seek(10, SEEK_SET), 10);
  // SEEK_CUR is relative to the 10 just set, giving 15.
  EXPECT_EQ(c.Seek(5, SEEK_CUR), 15);
  // SEEK_END counts from 100, so -20 gives 80; the AVSEEK_FORCE bit ORed into whence must not
  // change the result.
  EXPECT_EQ(c.Seek(-20, SEEK_END | AVSEEK_FORCE), 80);
  uint8_t buf[50];
  // From 80, only 20 of the 100 bytes remain, so a 50-byte request returns 20, and the first byte
  // is 80 by Counting's pattern.
  EXPECT_EQ(c.Read(buf, 50), 20);
  EXPECT_EQ(buf[0], 80);
  // At the end, a read returns AVERROR_EOF and not 0.
  EXPECT_EQ(c.Read(buf, 50), AVERROR_EOF);

  // Rejected: a handle that is not an integer, an empty handle, and a number other than the
  // registered handle; each must fail and leave pb null.
  for (const std::string& bad : {std::string("stream:12.34.mp4"), std::string("stream:"), "stream:" + Format("%d", h.Handle() + 1000)}) {
    AVIOContext* pb = nullptr;
    EXPECT_LT(stream_protocol.open(bad, false, &pb, nullptr), 0) << bad;
    EXPECT_EQ(pb, nullptr);
  }
}

TEST(StreamProtocol, ConversionWritesIntoAndReadsFromStreams) {
  MemoryStream written;
  ScopedHandle hw(static_cast<TStream*>(&written));
  // Output side: the converter writes the MP4 straight into the memory stream.
  ConvertRecord rec = RunCopy({ClipMp4()}, "stream:" + hw.Text() + ".mp4");
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  const std::string copy = OutPath("from_stream_output.mp4");
  // The bytes go to disk because the probe helpers take a file path.
  WriteFileBytes(copy, written.data);
  EXPECT_EQ(ProbeStreamCount(copy, "v"), 1);
  EXPECT_EQ(ProbeStreamCount(copy, "a"), 1);

  MemoryStream source;
  source.data = ReadFileBytes(ClipMp4());
  ScopedHandle hs(static_cast<TStream*>(&source));
  const std::string out = OutPath("from_stream_input.mkv");
  // Input side: the whole clip is served from memory, and every video packet must come through.
  rec = RunCopy({"stream:" + hs.Text() + ".mp4"}, out);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(PacketCount(out, "v:0"), PacketCount(ClipMp4(), "v:0"));
}

// chunks lists how much each successive inner read delivers, with -1 standing for a failed read;
// first and second are the results expected from two 65536-byte buffer reads.
TEST(BufferProtocol, FillsEveryBlockFromShortInnerReads) {
  struct Case {
    std::vector<int> chunks;
    size_t size;
    int first, second;
  } cases[] = {
      {{1000, 30000, 34536}, 70000, 65536, 70000 - 65536},
      {{1000}, 1000, 1000, AVERROR_EOF},
      {{1000, -1}, 70000, -1, -1},
  };
  // Case 1: inner reads of 1000, 30000 and 34536 add up to exactly 65536, so the first read
  // returns one full block and the second the remaining 4464 of 70000. Case 2: 1000 bytes, then
  // EOF. Case 3: the inner error after 1000 bytes is returned in place of the partial block, and
  // again on the next read.
  for (const Case& k : cases) {
    MemoryStream stream;
    stream.data = Counting(k.size);
    stream.chunks = k.chunks;
    ScopedHandle h(static_cast<TStream*>(&stream));
    SchemeContext c(buffer_protocol, "buffer:stream:" + h.Text());
    ASSERT_EQ(c.err, 0);
    std::vector<uint8_t> buf(65536);
    // The chunk count is printed to tell the cases apart.
    EXPECT_EQ(c.Read(buf.data(), 65536), k.first) << k.chunks.size();
    // Contents are compared only when bytes were returned.
    if (k.first > 0) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + k.first, stream.data.begin()));
    }
    EXPECT_EQ(c.Read(buf.data(), 65536), k.second) << k.chunks.size();
  }
  AVIOContext* pb = nullptr;
  // A missing file gives ENOENT, and opening for writing is refused with ENOSYS.
  EXPECT_EQ(buffer_protocol.open("buffer:/nonexistent/a.mp4", false, &pb, nullptr), AVERROR(ENOENT));
  EXPECT_EQ(buffer_protocol.open("buffer:" + OutPath("w.mp4"), true, &pb, nullptr), AVERROR(ENOSYS));
}

TEST(BufferProtocol, ConversionReadsAFileThroughIt) {
  const std::string out = OutPath("from_buffer.mkv");
  // A plain file path wrapped in buffer: must convert with every video and audio packet kept.
  ConvertRecord rec = RunCopy({"buffer:" + ClipMp4()}, out);
  ASSERT_EQ(rec.events, std::vector<std::string>{"complete"}) << rec.error;
  EXPECT_EQ(PacketCount(out, "v:0"), PacketCount(ClipMp4(), "v:0"));
  EXPECT_EQ(PacketCount(out, "a:0"), PacketCount(ClipMp4(), "a:0"));
}

// A network read and a named pipe inside: each waits for more data.
TEST(BufferProtocol, StopEndsAStalledReadInside) {
  // Runs once with a network source and once with a named pipe, both of which stall after their
  // start.
  for (bool piped : {false, true}) {
    ConvertRecord rec;
    TAVConverter c;
    Record(c, rec);
    // Gone before the converter: a read still waiting then sees the end.
    std::unique_ptr<QuietServer> server;
    std::unique_ptr<QuietPipe> pipe;
    if (piped)
      pipe = std::make_unique<QuietPipe>(ClipMkv(), 2000, false);
    else
      server = std::make_unique<QuietServer>(2000);
    const std::string inner = piped ? pipe->Url() : server->Url();
    c.InputFiles().Add("buffer:" + inner);
    c.OutputFiles().Add(OutPath("buffer-stalled.mkv"));
    c.Convert();
    // The predicate never holds, so the host runs for the full 300 period, letting the conversion
    // start and block in the inner read.
    TestHost().ProcessUntil([] { return false; }, 300);
    // Timing starts at Stop, so the bound covers only how long stopping takes.
    auto t0 = std::chrono::steady_clock::now();
    c.Stop();
    ASSERT_TRUE(WaitIdle(c, 10000)) << inner;
    // Stop must end the stalled read within a second, far short of the 10000 wait allowed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << inner;
    EXPECT_EQ(c.State(), csNone);
    // A stop reports "stopped" followed by "complete".
    EXPECT_EQ(rec.events, (std::vector<std::string>{"stopped", "complete"})) << inner << ": " << rec.error;
  }
}
