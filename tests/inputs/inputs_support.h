// Support for the input tests: objects named by handle, a bitmap and a memory
// stream of plain memory, direct opening of an input, and conversions that
// copy what an input delivers into a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "inputs/StreamProtocol.h"
#include "media/av_headers.h"
#include "media/avhelpers.h"
#include "tests/engine/engine_support.h"

// Registers an object for the life of the value; Text() is its file name.
class ScopedHandle {
 public:
  explicit ScopedHandle(void* obj);
  ~ScopedHandle();
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  int32_t Handle() const { return handle_; }
  std::string Text() const { return std::to_string(handle_); }

 private:
  int32_t handle_;
};

// A bitmap of packed 32-bit pixels (pitch width * 4), filled with one value.
class TestBitmap : public IGUIBitmap {
 public:
  TestBitmap(int w, int h, uint32_t fill = 0);
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  void SetWidth(int w) override;
  void SetHeight(int h) override;
  uint8_t* Map(bool, int& pitch) override;
  void Unmap() override {}
  void Fill(uint32_t value);
  std::vector<uint8_t> pixels;

 private:
  int w_, h_;
};

// A stream over a byte vector. Reads can be cut into scripted chunks: read i
// moves at most chunks[i] bytes; a negative chunk throws (a failing stream).
class MemoryStream : public TStream {
 public:
  std::vector<uint8_t> data;
  int64_t pos = 0;
  std::vector<int> chunks;
  size_t nextChunk = 0;
  int64_t Size() override { return static_cast<int64_t>(data.size()); }
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Opens url with one of the system's own input formats; the FFmpeg result.
int OpenOwnInput(const std::string& format, const std::string& url, AVFormatContext** ctx);
// Reads the next packet into pkt (unreferenced first); the FFmpeg result.
int ReadPacket(AVFormatContext* ctx, AVPacket* pkt);

// An input and a packet to read into, both released at the end.
struct OpenedInput {
  AVFormatContext* ctx = nullptr;
  AVPacket* pkt;
  OpenedInput();
  ~OpenedInput();
  OpenedInput(const OpenedInput&) = delete;
  OpenedInput& operator=(const OpenedInput&) = delete;
  int Open(const std::string& format, const std::string& url) { return OpenOwnInput(format, url, &ctx); }
  int Read() { return ReadPacket(ctx, pkt); }
  // The next packet's bytes; empty when the read fails.
  std::vector<uint8_t> Next();
  const AVCodecParameters& Par() const { return *ctx->streams[0]->codecpar; }
};

// The thread of a fake capture device: step runs every 2 ms until Stop.
class DeviceThread {
 public:
  ~DeviceThread() { Stop(); }
  void Start(std::function<void()> step);
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Converts what the input delivers for recordingSeconds into output, every
// stream copied. setup may add settings before the conversion starts.
ConvertRecord ConvertOwnInput(const std::string& format, const std::string& filename, const std::string& output,
                              double recordingSeconds,
                              const std::function<void(TAVConverter&)>& setup = nullptr);

// Seconds that n reads of an opened input take back to back; -1 when one fails.
double SecondsForReads(OpenedInput& in, int n);
// Frames of frameBytes each that a recording of the input holds (raw video).
int FramesRecorded(const std::string& format, const std::string& filename, size_t frameBytes, double seconds);
