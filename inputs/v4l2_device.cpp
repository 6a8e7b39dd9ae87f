// Cameras through V4L2: memory-mapped streaming of an uncompressed format the
// device offers, scaled and converted to ARGB with swscale on a thread of the
// device's own.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <memory>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "inputs/capture_devices.h"
#include "media/avlib.h"

namespace {
// Repeats the call while a signal interrupts it, so callers see only real failures; errno comes
// from the last try.
int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// The uncompressed V4L2 formats swscale reads, in order of preference.
AVPixelFormat PixelFormatOfFourcc(uint32_t fourcc) {
  // Maps a V4L2 fourcc to the FFmpeg pixel format with the same layout. AV_PIX_FMT_NONE marks
  // every other format, and Configure skips those.
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: return AV_PIX_FMT_YUYV422;
    case V4L2_PIX_FMT_UYVY: return AV_PIX_FMT_UYVY422;
    case V4L2_PIX_FMT_YUV420: return AV_PIX_FMT_YUV420P;
    case V4L2_PIX_FMT_NV12: return AV_PIX_FMT_NV12;
    case V4L2_PIX_FMT_RGB24: return AV_PIX_FMT_RGB24;
    case V4L2_PIX_FMT_BGR24: return AV_PIX_FMT_BGR24;
    case V4L2_PIX_FMT_GREY: return AV_PIX_FMT_GRAY8;
    default: return AV_PIX_FMT_NONE;
  }
}

// Owns the device file, the driver buffers mapped into memory and the swscale context from Start
// until Stop or destruction. Run's thread reads all of them, so Stop must join that thread before
// Release tears them down.
class TV4L2Device : public IVideoCaptureDevice {
 public:
  explicit TV4L2Device(int index) : path_("/dev/video" + std::to_string(index)) {}
  ~TV4L2Device() override { Stop(); }

  // The file is opened non-blocking so that Run's poll decides when to dequeue. If any setup step
  // fails, Release undoes whatever the earlier steps did.
  bool Start(int width, int height, TVideoFrameSink sink) override {
    width_ = width, height_ = height, sink_ = std::move(sink);
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || !Configure() || !MapBuffers() || !StartStreaming()) {
      Release();
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  // Setting stop_ before the join makes Run return within one 100 ms poll, and after a Stop the
  // sink gets no end marker. The destructor calls Stop as well, so Stop must cope with a device
  // that was never started.
  void Stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Release();
  }

 private:
  struct Buffer {
    void* start = MAP_FAILED;
    size_t length = 0;
  };

  bool Configure() {
    v4l2_capability cap{};
    if (Ioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0) return false;
    // device_caps describes this device node alone when the driver fills it in; otherwise the
    // capabilities of the whole device are used.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    uint32_t chosen = 0;
    // The first format in the driver's own list that PixelFormatOfFourcc maps is chosen.
    for (desc.index = 0; !chosen && Ioctl(fd_, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
      if (PixelFormatOfFourcc(desc.pixelformat) != AV_PIX_FMT_NONE) chosen = desc.pixelformat;
    if (!chosen) return false;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(width_);
    fmt.fmt.pix.height = static_cast<uint32_t>(height_);
    fmt.fmt.pix.pixelformat = chosen;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // S_FMT rewrites fmt with what the driver actually granted, and the fields below are read back
    // from it.
    if (Ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return false;
    // The driver may pick another size: swscale scales to the one asked for.
    const AVPixelFormat src = PixelFormatOfFourcc(fmt.fmt.pix.pixelformat);
    // The driver may answer with a different pixel format; if that format has no mapping, setup
    // ends.
    if (src == AV_PIX_FMT_NONE) return false;
    src_width_ = static_cast<int>(fmt.fmt.pix.width);
    src_height_ = static_cast<int>(fmt.fmt.pix.height);
    src_format_ = src;
    // bytesperline may exceed the packed row width, and Convert uses it as the stride.
    bytes_per_line_ = static_cast<int>(fmt.fmt.pix.bytesperline);
    sws_ = av::sws_getContext(src_width_, src_height_, src, width_, height_, AV_PIX_FMT_ARGB, SWS_BILINEAR,
                              nullptr, nullptr, nullptr);
    return sws_ != nullptr;
  }

  bool MapBuffers() {
    v4l2_requestbuffers req{};
    // Asks for four buffers. The driver may grant a different count, and zero means it cannot
    // stream through mapped memory.
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return false;
    buffers_.resize(req.count);
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (Ioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) return false;
      buffers_[i].length = buf.length;
      // buffers_ entries start as MAP_FAILED, so if the loop stops early, Release unmaps only the
      // entries that were really mapped.
      buffers_[i].start = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (buffers_[i].start == MAP_FAILED) return false;
      // Each buffer is handed to the driver before streaming starts, so the driver has buffers to
      // fill.
      if (Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) return false;
    }
    return true;
  }

  bool StartStreaming() {
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // streaming_ tells Release whether a STREAMOFF is needed.
    streaming_ = Ioctl(fd_, VIDIOC_STREAMON, &type) == 0;
    return streaming_;
  }

  // Converts one dequeued buffer into an ARGB frame of the asked size.
  TVideoFrameRef Convert(const uint8_t* data, size_t size) {
    uint8_t* src[4] = {};
    int src_stride[4] = {};
    // Points the source planes into the mapped buffer with alignment 1. A buffer holding fewer
    // bytes than the packed image, such as a short frame, yields nullptr instead of a read past
    // its end.
    if (av::av_image_fill_arrays(src, src_stride, data, src_format_, src_width_, src_height_, 1) < 0 ||
        static_cast<size_t>(av::av_image_get_buffer_size(src_format_, src_width_, src_height_, 1)) > size)
      return nullptr;
    // Single-plane formats may come with padded rows.
    if (!src[1] && bytes_per_line_ > src_stride[0]) {
      if (static_cast<size_t>(bytes_per_line_) * src_height_ > size) return nullptr;
      src_stride[0] = bytes_per_line_;
    }
    auto frame = std::make_shared<TVideoFrame>();
    // Output rows are packed: 320x240 gives rows of 1280 bytes and 307200 bytes in all.
    frame->Width = width_, frame->Height = height_, frame->BytesPerRow = width_ * 4;
    frame->Data.resize(static_cast<size_t>(frame->BytesPerRow) * height_);
    uint8_t* dst[4] = {frame->Data.data()};
    int dst_stride[4] = {frame->BytesPerRow};
    av::sws_scale(sws_, src, src_stride, 0, src_height_, dst, dst_stride);
    return frame;
  }

  // Runs on the device thread. It polls with a 100 ms limit so that stop_ is seen promptly. Each
  // buffer is requeued right after Convert has copied it, before the sink runs, so the driver gets
  // it back while the sink works.
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      // A poll error, a device error or a hang-up ends delivery.
      if (r < 0 || (p.revents & (POLLERR | POLLHUP))) break;
      if (r == 0) continue;
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (Ioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
        // EAGAIN means poll woke without a filled buffer, so the loop simply polls again.
        if (errno == EAGAIN) continue;
        break;
      }
      TVideoFrameRef frame = Convert(static_cast<const uint8_t*>(buffers_[buf.index].start), buf.bytesused);
      if (Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) break;
      // A frame that Convert refused is skipped; delivery goes on.
      if (frame) sink_(std::move(frame));
    }
    // The single end marker is sent only when delivery ended on its own.
    if (!stop_) sink_(nullptr);
  }

  // Undoes Start's steps in reverse, skipping any that never happened, so it serves a failed
  // Start, Stop and the destructor alike.
  void Release() {
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      Ioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (Buffer& b : buffers_)
      if (b.start != MAP_FAILED) munmap(b.start, b.length);
    buffers_.clear();
    if (sws_) av::sws_freeContext(sws_);
    sws_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
  int width_ = 0, height_ = 0;
  int src_width_ = 0, src_height_ = 0;
  int bytes_per_line_ = 0;
  AVPixelFormat src_format_ = AV_PIX_FMT_NONE;
  SwsContext* sws_ = nullptr;
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
  // Atomic because Stop writes it on another thread while Run reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  TVideoFrameSink sink_;
};
}  // namespace

std::unique_ptr<IVideoCaptureDevice> CreateV4L2Device(int index) {
  // A negative index gives no device.
  if (index < 0) return nullptr;
  return std::make_unique<TV4L2Device>(index);
}
