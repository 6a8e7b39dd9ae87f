/*
 * Hands out capture devices made by a factory that tests install, or the platform's V4L2 and ALSA
 * devices when no factory is set. One mutex guards both factory slots.
 */
#include "inputs/capture_devices.h"

#include <mutex>

namespace {
std::mutex gFactoryLock;
TVideoDeviceFactory gVideoFactory;
TAudioDeviceFactory gAudioFactory;
}  // namespace

std::unique_ptr<IVideoCaptureDevice> CreateVideoCaptureDevice(int index) {
  TVideoDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    // The factory is copied under the lock and called outside it. A slow factory then blocks no
    // other Create or Set, and a factory that calls Set itself does not deadlock on gFactoryLock.
    factory = gVideoFactory;
  }
  return factory ? factory(index) : CreateV4L2Device(index);
}

std::unique_ptr<IAudioCaptureDevice> CreateAudioCaptureDevice(int index) {
  TAudioDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    factory = gAudioFactory;
  }
  return factory ? factory(index) : CreateAlsaDevice(index);
}

void SetVideoDeviceFactory(TVideoDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryLock);
  gVideoFactory = std::move(factory);
}

void SetAudioDeviceFactory(TAudioDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryLock);
  gAudioFactory = std::move(factory);
}
