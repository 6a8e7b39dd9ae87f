/*
 * Captures the X11 screen, or a rectangle that a TScreenRegion reports, as a raw RGBA video
 * demuxer. OpenScreen fixes the frame size, allocates the frame and tries a shared-memory image.
 * gdi_read_packet waits on the pacer, refreshes the region's origin, calls Grab and copies the
 * frame into the packet. Grab clips the rectangle to the root window and picks shared memory or
 * XGetImage. ImageToFrame then scales the result into the frame. X requests that may fail run
 * under WithoutXErrors.
 */
#include "inputs/ScreenCap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "inputs/capture_common.h"
#include "media/avlib.h"

namespace {
// Xlib's default error handler ends the process: while a request of ours may
// fail (a grab racing a screen change, a shared segment the server cannot
// reach), errors are only noted.
std::mutex gTrapLock;
bool gXError = false;
int NoteXError(Display*, XErrorEvent*) {
  gXError = true;
  return 0;
}

template <class F>
bool WithoutXErrors(Display* dpy, F&& request) {
  // The error handler is process-wide, so one lock covers every trapped request and the shared
  // flag.
  std::lock_guard<std::mutex> lock(gTrapLock);
  gXError = false;
  XErrorHandler previous = XSetErrorHandler(NoteXError);
  bool ok = request();
  // XSync makes the server answer before the old handler returns, so errors from this request
  // reach NoteXError.
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return ok && !gXError;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct ScreenCapData {
  int width = 0, height = 0, frame_size = 0;
  Rect capture;
  TScreenRegion* region = nullptr;
  Display* dpy = nullptr;
  std::vector<uint8_t> frame;  // the last frame, RGBA, rows of width * 4 bytes
  TFramePacer pacer;
  XImage* shm_image = nullptr;
  XShmSegmentInfo shm{};

  ~ScreenCapData() {
    if (shm_image) {
      // The server detaches, and XSync waits for it before the segment is unmapped here.
      XShmDetach(dpy, &shm);
      XSync(dpy, False);
      XDestroyImage(shm_image);
      shmdt(shm.shmaddr);
    }
    if (dpy) XCloseDisplay(dpy);
  }
};

// A shared-memory image of the whole capture size, when the server can use one.
void SetUpShm(ScreenCapData& d) {
  int screen = DefaultScreen(d.dpy);
  // Zero sizes are skipped, so an empty frame gets no shared image.
  if (!XShmQueryExtension(d.dpy) || d.width <= 0 || d.height <= 0) return;
  XImage* img = XShmCreateImage(d.dpy, DefaultVisual(d.dpy, screen), DefaultDepth(d.dpy, screen), ZPixmap,
                                nullptr, &d.shm, d.width, d.height);
  if (!img) return;
  // The size comes from the image's own row stride, which can exceed width times bytes per pixel.
  d.shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  if (d.shm.shmid < 0) {
    XDestroyImage(img);
    return;
  }
  d.shm.shmaddr = img->data = static_cast<char*>(shmat(d.shm.shmid, nullptr, 0));
  d.shm.readOnly = False;
  bool attached = d.shm.shmaddr != reinterpret_cast<char*>(-1) &&
                  WithoutXErrors(d.dpy, [&] { return XShmAttach(d.dpy, &d.shm) != 0; });
  shmctl(d.shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (attached) {
    d.shm_image = img;
    return;
  }
  if (d.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(d.shm.shmaddr);
  // Cleared so that XDestroyImage does not free the detached address.
  img->data = nullptr;
  XDestroyImage(img);
}

int MaskShift(unsigned long mask) {
  int shift = 0;
  // A mask of 0xFF00 gives 8, and a zero mask gives 0.
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  // The field is scaled to 0..255. The 5-bit mask 0xF800 has shift 11 and max 31, so 31 maps to
  // 255 and 16 to 131.
  unsigned long v = (pixel & mask) >> MaskShift(mask), max = mask >> MaskShift(mask);
  return static_cast<uint8_t>(v * 255 / max);
}

// Scales img to the frame (nearest pixel) as opaque RGBA. The usual 32-bit
// little-endian B,G,R,X layout is read directly, any other through XGetPixel.
void ImageToFrame(XImage* img, ScreenCapData& d) {
  const bool bgrx = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                    img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
  for (int y = 0; y < d.height; ++y) {
    // The products are 64-bit to avoid overflow. A 540-row image in a 1080-row frame uses each
    // source row twice.
    const int sy = static_cast<int>(static_cast<int64_t>(y) * img->height / d.height);
    const auto* src = reinterpret_cast<const uint8_t*>(img->data) + static_cast<ptrdiff_t>(sy) * img->bytes_per_line;
    uint8_t* dst = d.frame.data() + static_cast<size_t>(y) * d.width * 4;
    for (int x = 0; x < d.width; ++x, dst += 4) {
      const int sx = static_cast<int>(static_cast<int64_t>(x) * img->width / d.width);
      if (bgrx) {
        const uint8_t* p = src + sx * 4;
        // B, G, R in memory become R, G, B in the frame.
        dst[0] = p[2], dst[1] = p[1], dst[2] = p[0];
      } else {
        unsigned long pixel = XGetPixel(img, sx, sy);
        dst[0] = Channel(pixel, img->red_mask), dst[1] = Channel(pixel, img->green_mask);
        dst[2] = Channel(pixel, img->blue_mask);
      }
      dst[3] = 255;
    }
  }
}

// Grabs the capture rectangle into the frame; the part of it off the screen is
// left out and what remains is scaled to the whole frame. Nothing on screen,
// or a failed grab, leaves the previous frame.
void Grab(ScreenCapData& d) {
  Window root = DefaultRootWindow(d.dpy), root_ret;
  int gx, gy;
  unsigned gw, gh, border, depth;
  if (!XGetGeometry(d.dpy, root, &root_ret, &gx, &gy, &gw, &gh, &border, &depth)) return;
  const Rect& c = d.capture;
  Rect v;
  // Clipping example: a capture at x -100 with width 800 on a 1920-wide screen gives v.x 0 and v.w
  // 700.
  v.x = std::max(c.x, 0), v.y = std::max(c.y, 0);
  v.w = std::min(c.x + c.w, static_cast<int>(gw)) - v.x;
  v.h = std::min(c.y + c.h, static_cast<int>(gh)) - v.y;
  if (v.w <= 0 || v.h <= 0) return;
  // The shared image has the full capture size, so it serves only unclipped grabs. A failed shared
  // grab keeps the previous frame and does not fall back to XGetImage.
  if (d.shm_image && v.w == c.w && v.h == c.h) {
    if (WithoutXErrors(d.dpy, [&] { return XShmGetImage(d.dpy, root, d.shm_image, v.x, v.y, AllPlanes) != 0; }))
      ImageToFrame(d.shm_image, d);
    return;
  }
  XImage* img = nullptr;
  WithoutXErrors(d.dpy, [&] {
    img = XGetImage(d.dpy, root, v.x, v.y, v.w, v.h, AllPlanes, ZPixmap);
    return img != nullptr;
  });
  if (!img) return;
  ImageToFrame(img, d);
  XDestroyImage(img);
}

int OpenScreen(AVFormatContext* s, ScreenCapData& d) {
  int32_t ref;
  if (!ReadReferenceText(s->url ? s->url : "", ref)) return AVERROR(EINVAL);
  // Handle 0 means the whole screen with the capture at 0,0. Any other handle's region fixes the
  // size now and the origin on every read.
  if (ref != 0) {
    void* obj;
    int err = LookupReferencedObject(s->url, obj);
    if (err < 0) return err;
    d.region = static_cast<TScreenRegion*>(obj);
    d.width = d.region->RegionWidth();
    d.height = d.region->RegionHeight();
    d.capture.x = d.region->RegionLeft();
    d.capture.y = d.region->RegionTop();
  }
  d.dpy = XOpenDisplay(nullptr);
  if (!d.dpy) return -1;
  if (!d.region) {
    Screen* screen = DefaultScreenOfDisplay(d.dpy);
    d.width = WidthOfScreen(screen);
    d.height = HeightOfScreen(screen);
  }
  AVStream* st = NewCaptureStream(s);
  if (!st) return AVERROR(ENOMEM);
  d.frame_size = FrameBytes(d.width, d.height);
  // Zero sizes pass here; only negative or oversize frames are refused.
  if (d.frame_size < 0) return AVERROR(EINVAL);
  d.capture.w = d.width;
  d.capture.h = d.height;
  d.frame.assign(d.frame_size, 0);
  SetUpShm(d);
  SetRawVideoParameters(st, AV_PIX_FMT_RGBA, d.width, d.height, "pal");
  // The rate is the "pal" rate just set on the stream, which puts grabs 40000 microseconds apart.
  d.pacer.SetRate(st->r_frame_rate);
  return 0;
}

int gdi_read_header(AVFormatContext* s) {
  return GuardCallback([&] {
    auto d = std::make_unique<ScreenCapData>();
    int err = OpenScreen(s, *d);
    if (err < 0) return err;
    InputState<ScreenCapData>(s) = d.release();
    return 0;
  });
}

int gdi_read_packet(AVFormatContext* s, AVPacket* pkt) {
  return GuardCallback([&] {
    ScreenCapData& d = *InputState<ScreenCapData>(s);
    // The wait comes first, so an interrupted read allocates nothing.
    int err = d.pacer.Wait(s->interrupt_callback);
    if (err < 0) return err;
    if (av::av_new_packet(pkt, d.frame_size) < 0) return AVERROR(EIO);
    if (d.region) {
      // The origin is re-read on this thread before each grab. The size stays as read at open.
      d.capture.x = d.region->RegionLeft();
      d.capture.y = d.region->RegionTop();
    }
    Grab(d);
    // The frame fills the packet whether it is fresh or kept from an earlier grab.
    if (d.frame_size > 0) std::memcpy(pkt->data, d.frame.data(), d.frame_size);
    return StampPacket(pkt);
  });
}

}  // namespace

const AVInputFormat gdi_demuxer = MakeInputFormatRecord("gdi", gdi_read_header, gdi_read_packet, CloseInputState<ScreenCapData>);
