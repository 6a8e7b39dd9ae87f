// The capture devices behind "qtcap" (cameras, V4L2) and "qtaudiocap" (audio
// inputs, ALSA). A device delivers on a thread of its own until it is stopped;
// tests replace the factories with fake devices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One camera frame: 32-bit ARGB, height rows of BytesPerRow bytes (rows may
// carry bytes beyond Width * 4).
struct TVideoFrame {
  int Width = 0;
  int Height = 0;
  int BytesPerRow = 0;
  std::vector<uint8_t> Data;
};
using TVideoFrameRef = std::shared_ptr<const TVideoFrame>;

// Delivers a frame, or nullptr once when the device has stopped delivering.
using TVideoFrameSink = std::function<void(TVideoFrameRef frame)>;

class IVideoCaptureDevice {
 public:
  virtual ~IVideoCaptureDevice() = default;
  // Starts delivering frames scaled to width x height; false when the device
  // cannot be opened or set up.
  virtual bool Start(int width, int height, TVideoFrameSink sink) = 0;
  // Returns once no delivery runs and none will follow.
  virtual void Stop() = 0;
};

// The layout of a device's samples.
struct TAudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
};

enum : uint32_t {
  kAudioFormatFlagIsFloat = 0x1,
  kAudioFormatFlagIsBigEndian = 0x2,
  kAudioFormatFlagIsSignedInteger = 0x4,
  kAudioFormatFlagIsPacked = 0x8,
  kAudioFormatFlagIsNonInterleaved = 0x20,
};
// Linear PCM: the characters l, p, c, m.
constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;

// One buffer of samples: interleaved samples in one plane, or one plane per
// channel (kAudioFormatFlagIsNonInterleaved).
struct TAudioSampleBuffer {
  TAudioStreamBasicDescription Format;
  std::vector<std::vector<uint8_t>> Planes;
};
using TAudioSampleBufferRef = std::shared_ptr<const TAudioSampleBuffer>;
// Delivers a buffer, or nullptr once when the device has stopped delivering.
using TAudioBufferSink = std::function<void(TAudioSampleBufferRef buffer)>;

class IAudioCaptureDevice {
 public:
  virtual ~IAudioCaptureDevice() = default;
  virtual bool Start(TAudioBufferSink sink) = 0;
  virtual void Stop() = 0;
};

// The device of an index among the cameras / audio inputs, not yet started.
using TVideoDeviceFactory = std::function<std::unique_ptr<IVideoCaptureDevice>(int index)>;
using TAudioDeviceFactory = std::function<std::unique_ptr<IAudioCaptureDevice>(int index)>;
std::unique_ptr<IVideoCaptureDevice> CreateVideoCaptureDevice(int index);
std::unique_ptr<IAudioCaptureDevice> CreateAudioCaptureDevice(int index);
// Replaces the platform's devices; an empty factory restores them.
void SetVideoDeviceFactory(TVideoDeviceFactory factory);
void SetAudioDeviceFactory(TAudioDeviceFactory factory);

// The platform's devices: /dev/video<index>; ALSA's "default" for index 0 and
// the index-th other capture device of ALSA's list after it.
std::unique_ptr<IVideoCaptureDevice> CreateV4L2Device(int index);
std::unique_ptr<IAudioCaptureDevice> CreateAlsaDevice(int index);
