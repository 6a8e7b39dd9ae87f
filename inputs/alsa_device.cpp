// Audio inputs through ALSA: interleaved capture where the device allows it,
// in the first sample format of a preferred list that it takes, read period
// by period on a thread of the device's own.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inputs/capture_devices.h"

namespace {
// Ties an ALSA format to the flags and bit width written into each buffer's description.
struct SampleLayout {
  snd_pcm_format_t format;
  uint32_t flags;
  uint32_t bits;
};

// Formats with a PCM codec of their own, the most common first.
constexpr SampleLayout kLayouts[] = {
    {SND_PCM_FORMAT_S16_LE, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 16},
    {SND_PCM_FORMAT_FLOAT_LE, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32},
    {SND_PCM_FORMAT_S32_LE, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 32},
    {SND_PCM_FORMAT_U8, kAudioFormatFlagIsPacked, 8},
    {SND_PCM_FORMAT_S8, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 8},
    {SND_PCM_FORMAT_S16_BE,
     kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked, 16},
    {SND_PCM_FORMAT_FLOAT64_LE, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 64},
};

// "default" for index 0, else the index-th other capture device ALSA lists.
std::string DeviceName(int index) {
  if (index == 0) return "default";
  void** hints = nullptr;
  // Only hints named other than "default" are counted, and only if their IOID is absent or
  // "Input"; index 2 picks the second such hint. An empty result, also for a negative index, makes
  // Start fail.
  if (index < 0 || snd_device_name_hint(-1, "pcm", &hints) < 0) return {};
  std::string found;
  int n = 0;
  for (void** h = hints; *h && found.empty(); ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    if (name && std::strcmp(name, "default") != 0 && (!ioid || std::strcmp(ioid, "Input") == 0) && ++n == index)
      found = name;
    // ALSA allocates each hint string, and free also accepts the null ones.
    free(name);
    free(ioid);
  }
  snd_device_name_free_hint(hints);
  return found;
}

class TAlsaDevice : public IAudioCaptureDevice {
 public:
  explicit TAlsaDevice(std::string name) : name_(std::move(name)) {}
  ~TAlsaDevice() override { Stop(); }

  bool Start(TAudioBufferSink sink) override {
    // The sink is stored before the open so that Run always has a sink to report to.
    sink_ = std::move(sink);
    if (name_.empty() || snd_pcm_open(&pcm_, name_.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0) {
      pcm_ = nullptr;
      return false;
    }
    if (!Configure() || snd_pcm_prepare(pcm_) < 0 || snd_pcm_start(pcm_) < 0) {
      Release();
      return false;
    }
    // The thread starts only after prepare and start succeed, so Run always reads a running
    // handle.
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() override {
    stop_ = true;
    // The thread is joined before the handle is closed, so Run never reads a closed device. A
    // second call, as from the destructor, finds nothing to join or close.
    if (thread_.joinable()) thread_.join();
    Release();
  }

 private:
  bool ChooseFormat(snd_pcm_hw_params_t* hw) {
    for (const SampleLayout& l : kLayouts)
      if (snd_pcm_hw_params_set_format(pcm_, hw, l.format) == 0) {
        desc_.mFormatFlags = l.flags;
        desc_.mBitsPerChannel = l.bits;
        return true;
      }
    return false;
  }

  bool Configure() {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm_, hw) < 0) return false;
    // Interleaved access is tried first. Planar is the fallback and later marks the description
    // non-interleaved.
    if (snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
      if (snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED) < 0) return false;
      planar_ = true;
    }
    if (!ChooseFormat(hw)) return false;
    // These are starting values only. The _near calls write back what the device grants, and the
    // description records those values.
    unsigned rate = 44100, channels = 2;
    snd_pcm_uframes_t period = 1024;
    if (snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, nullptr) < 0 ||
        snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr) < 0 || snd_pcm_hw_params(pcm_, hw) < 0)
      return false;
    period_ = period;
    desc_.mSampleRate = rate;
    desc_.mFormatID = kAudioFormatLinearPCM;
    if (planar_) desc_.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    desc_.mChannelsPerFrame = channels;
    // In planar layout a frame counts one channel's sample: 16-bit stereo is 2 bytes planar and 4
    // interleaved.
    desc_.mBytesPerFrame = planar_ ? desc_.mBitsPerChannel / 8 : desc_.mBitsPerChannel / 8 * channels;
    desc_.mBytesPerPacket = desc_.mBytesPerFrame;
    desc_.mFramesPerPacket = 1;
    return true;
  }

  // One period of samples (none after a recovered overrun); false when the
  // device failed for good.
  bool ReadPeriod(TAudioSampleBuffer& buf) {
    const size_t sample = desc_.mBitsPerChannel / 8;
    const size_t planes = planar_ ? desc_.mChannelsPerFrame : 1;
    // For 1024 frames of 16-bit stereo, interleaved gives one 4096-byte plane and planar gives two
    // planes of 2048.
    const size_t plane_bytes = period_ * sample * (planar_ ? 1 : desc_.mChannelsPerFrame);
    buf.Planes.assign(planes, std::vector<uint8_t>(plane_bytes));
    std::vector<void*> ptrs;
    for (auto& p : buf.Planes) ptrs.push_back(p.data());
    snd_pcm_sframes_t n = planar_ ? snd_pcm_readn(pcm_, ptrs.data(), period_)
                                  : snd_pcm_readi(pcm_, ptrs[0], period_);
    if (n < 0) {
      buf.Planes.clear();
      // An overrun is recovered and not reported. The cleared planes make Run skip this period.
      return snd_pcm_recover(pcm_, static_cast<int>(n), 1) == 0;
    }
    // Short reads shrink each plane: 512 of 1024 frames cuts a 4096-byte plane to 2048.
    for (auto& p : buf.Planes) p.resize(plane_bytes / period_ * static_cast<size_t>(n));
    return true;
  }

  void Run() {
    while (!stop_) {
      // The 100 ms timeout bounds how long the loop takes to notice stop_.
      int r = snd_pcm_wait(pcm_, 100);
      if (r == 0) continue;
      if (r < 0 && snd_pcm_recover(pcm_, r, 1) < 0) break;
      auto buf = std::make_shared<TAudioSampleBuffer>();
      buf->Format = desc_;
      if (!ReadPeriod(*buf)) break;
      // Empty periods, after a recovery or a zero-frame read, are not delivered.
      if (!buf->Planes.empty() && !buf->Planes[0].empty()) sink_(std::move(buf));
    }
    // A null buffer tells the sink the device ended on its own. A requested stop sends none.
    if (!stop_) sink_(nullptr);
  }

  void Release() {
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

  std::string name_;
  snd_pcm_t* pcm_ = nullptr;
  bool planar_ = false;
  snd_pcm_uframes_t period_ = 0;
  TAudioStreamBasicDescription desc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  TAudioBufferSink sink_;
};
}  // namespace

std::unique_ptr<IAudioCaptureDevice> CreateAlsaDevice(int index) {
  return std::make_unique<TAlsaDevice>(DeviceName(index));
}
