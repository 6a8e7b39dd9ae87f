/*
 * Implements the helpers the input tests share: a handle registered for a scope, an in-memory
 * bitmap and stream, raw file reads and writes, opening one of the system's own input formats, a
 * polling thread for fake devices, and timing and recording measurements. OpenedInput allocates
 * its packet at construction and gets its context from Open. Each Read unreferences the previous
 * packet before reading, so Next copies the bytes of the latest read only. ConvertOwnInput sets
 * the input format and recording time before any caller setup runs, and FramesRecorded counts
 * whole frames in what that conversion writes.
 */
#include "tests/inputs/inputs_support.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "media/avlib.h"
#include "media/handles.h"
#include "media/registry.h"

// The handle is registered at construction and unregistered in the destructor, so the object can
// be found by its number only while this value lives.
ScopedHandle::ScopedHandle(void* obj) : handle_(RegisterObjectHandle(obj)) {}
ScopedHandle::~ScopedHandle() { UnregisterObjectHandle(handle_); }

TestBitmap::TestBitmap(int w, int h, uint32_t fill) : w_(w), h_(h) { Fill(fill); }
void TestBitmap::SetWidth(int w) {
  w_ = w;
  // Resizing keeps the existing bytes and zeroes any new ones rather than refilling them; e.g. 16
  // x 8 gives 512 bytes.
  pixels.resize(static_cast<size_t>(w_) * h_ * 4);
}
void TestBitmap::SetHeight(int h) {
  h_ = h;
  pixels.resize(static_cast<size_t>(w_) * h_ * 4);
}
uint8_t* TestBitmap::Map(bool, int& pitch) {
  // Rows are packed with no padding, four bytes per pixel; the bool argument is ignored.
  pitch = w_ * 4;
  return pixels.data();
}
void TestBitmap::Fill(uint32_t value) {
  pixels.resize(static_cast<size_t>(w_) * h_ * 4);
  // The value's four bytes are copied in host order into each pixel, not reordered per channel.
  for (size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], &value, 4);
}

int32_t MemoryStream::Read(void* Buffer, int32_t Count) {
  // n starts as the bytes left after pos, capped by Count; e.g. 10 bytes, pos 7 and Count 8 give
  // 3.
  int64_t n = std::min<int64_t>(Count, Size() - pos);
  // Each read uses up one scripted chunk while any remain; after that, only Count and the
  // remaining data limit a read.
  if (nextChunk < chunks.size()) {
    int chunk = chunks[nextChunk++];
    if (chunk < 0) throw std::runtime_error("read failed");
    n = std::min<int64_t>(n, chunk);
  }
  // At or past the end, or with a zero chunk, nothing is copied and pos stays put.
  if (n <= 0) return 0;
  std::memcpy(Buffer, data.data() + pos, n);
  pos += n;
  return static_cast<int32_t>(n);
}

int32_t MemoryStream::Write(const void* Buffer, int32_t Count) {
  // A write past the end grows the data, so a seek beyond the end followed by a write leaves zero
  // bytes in the gap.
  if (pos + Count > Size()) data.resize(pos + Count);
  std::memcpy(data.data() + pos, Buffer, Count);
  pos += Count;
  return Count;
}

int64_t MemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // The position is not clamped; after a seek past the end, reads return 0.
  pos = Origin == soBeginning ? Offset : Origin == soCurrent ? pos + Offset : Size() + Offset;
  return pos;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int OpenOwnInput(const std::string& format, const std::string& url, AVFormatContext** ctx) {
  *ctx = nullptr;
  const AVInputFormat* fmt = FindOwnInputFormat(format);
  // An unknown format name returns the demuxer-not-found error before FFmpeg is called, leaving
  // *ctx null.
  if (!fmt) return AVERROR_DEMUXER_NOT_FOUND;
  return av::avformat_open_input(ctx, url.c_str(), fmt, nullptr);
}

int ReadPacket(AVFormatContext* ctx, AVPacket* pkt) {
  // Unreferencing first releases the previous packet's buffers, so repeated reads into one packet
  // do not pile them up.
  av::av_packet_unref(pkt);
  return av::av_read_frame(ctx, pkt);
}

OpenedInput::OpenedInput() : pkt(av::av_packet_alloc()) {}
OpenedInput::~OpenedInput() {
  av::av_packet_free(&pkt);
  av::avformat_close_input(&ctx);
}
std::vector<uint8_t> OpenedInput::Next() {
  // Any negative result, end of stream or error, gives an empty vector, which callers treat as the
  // end.
  if (Read() < 0) return {};
  return std::vector<uint8_t>(pkt->data, pkt->data + pkt->size);
}

void DeviceThread::Start(std::function<void()> step) {
  // step is captured by value, so the caller's function may go out of scope; this is captured too,
  // which is why the destructor calls Stop.
  thread_ = std::thread([this, step] {
    while (!stop_) {
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}
void DeviceThread::Stop() {
  // stop_ is checked only between steps, so Stop waits for a running step to return before the
  // join ends.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

ConvertRecord ConvertOwnInput(const std::string& format, const std::string& filename, const std::string& output,
                              double recordingSeconds, const std::function<void(TAVConverter&)>& setup) {
  return RunCopy(filename, output, [&](TAVConverter& c) {
    c.ConvertOptions().InputFormats().Add(format);
    // Seconds become microseconds; e.g. 0.2 gives 200000.
    c.ConvertOptions().SetRecordingTime(static_cast<int64_t>(recordingSeconds * 1000000));
    // setup runs after the format and time are set, so it can change either.
    if (setup) setup(c);
  });
}

double SecondsForReads(OpenedInput& in, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (in.Read() < 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int FramesRecorded(const std::string& format, const std::string& filename, size_t frameBytes, double seconds) {
  const std::string out = OutPath(format + "_paced.rgb");
  ConvertRecord rec = ConvertOwnInput(format, filename, out, seconds);
  // Anything other than a single "complete" event, such as an error or a stop, gives -1.
  if (rec.events != std::vector<std::string>{"complete"}) return -1;
  // Integer division drops a partial last frame; e.g. 128-byte frames and a 1300-byte file give
  // 10.
  return static_cast<int>(ReadFileBytes(out).size() / frameBytes);
}
