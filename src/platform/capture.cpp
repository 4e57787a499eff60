/*
 * Reads the X root window into RGBA pixels, shrinks the picture and encodes it as JPEG.
 * CaptureScreen tries shared memory first and asks for the image over the connection when that
 * fails; both ways end in ToRGBA. CaptureScaled runs the capture and Downscale in turn and records
 * the numbers that map a point back to the screen. Encoding is a separate step that the caller
 * takes with JPEGDataURL.
 */
#include "platform/capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "platform/xconn.h"

namespace ardun::platform {
namespace {

// Counts the zero bits below the lowest set bit: 0xff00 gives 8. An empty mask gives 0, as the
// loop would otherwise never end.
int MaskShift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Converts an XImage into opaque RGBA. The common 32-bit little-endian
// BGRX layout is copied directly; anything else goes through the visual's masks.
void ToRGBA(XImage* xi, Image& out) {
  out.width = xi->width;
  out.height = xi->height;
  out.rgba.resize(static_cast<size_t>(xi->width) * xi->height * 4);
  uint8_t* dst = out.rgba.data();
  if (xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst && xi->red_mask == 0xff0000 &&
      xi->green_mask == 0xff00 && xi->blue_mask == 0xff) {
    for (int y = 0; y < xi->height; ++y) {
      // Rows may be padded, so each one starts at a multiple of bytes_per_line, not of width × 4.
      const uint8_t* src = reinterpret_cast<const uint8_t*>(xi->data) + y * xi->bytes_per_line;
      for (int x = 0; x < xi->width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        // The fourth source byte carries no colour in this layout, so alpha is set here, not
        // copied.
        dst[3] = 255;
      }
    }
    return;
  }
  int rs = MaskShift(xi->red_mask), gs = MaskShift(xi->green_mask), bs = MaskShift(xi->blue_mask);
  unsigned long rm = xi->red_mask >> rs, gm = xi->green_mask >> gs, bm = xi->blue_mask >> bs;
  for (int y = 0; y < xi->height; ++y) {
    for (int x = 0; x < xi->width; ++x, dst += 4) {
      unsigned long p = XGetPixel(xi, x, y);
      // Stretches a channel to 0-255. With a red mask of 0xf800 the shift is 11 and rm is 31, so a
      // value of 31 becomes 255 and 16 becomes 131. A channel with an empty mask gives 0 and
      // avoids a division by zero.
      dst[0] = rm ? static_cast<uint8_t>(((p >> rs) & rm) * 255 / rm) : 0;
      dst[1] = gm ? static_cast<uint8_t>(((p >> gs) & gm) * 255 / gm) : 0;
      dst[2] = bm ? static_cast<uint8_t>(((p >> bs) & bm) * 255 / bm) : 0;
      dst[3] = 255;
    }
  }
}

// Reads the root window through shared memory; false when the server or this
// process cannot share memory (a remote display, say), so the caller falls back.
bool CaptureShm(const x11::Conn& c, int w, int h, Image& out) {
  Display* d = c.get();
  if (!XShmQueryExtension(d)) return false;
  int screen = DefaultScreen(d);
  XShmSegmentInfo shm{};
  XImage* xi = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                               nullptr, &shm, w, h);
  if (!xi) return false;
  bool ok = false;
  // XShmCreateImage allocates no pixels but works out bytes_per_line, so the segment can be sized
  // only after it.
  shm.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(xi->bytes_per_line) * xi->height, IPC_CREAT | 0600);
  if (shm.shmid >= 0) {
    void* addr = shmat(shm.shmid, nullptr, 0);
    // Marked for removal at once: the segment disappears with its last user
    // even if this process dies mid-capture.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (addr != reinterpret_cast<void*>(-1)) {
      // The server fills the segment and ToRGBA reads it through xi->data, so the image has to
      // point at the mapping before the capture.
      shm.shmaddr = xi->data = static_cast<char*>(addr);
      // The server writes the pixels, so it needs more than read access.
      shm.readOnly = False;
      x11::ErrorTrap trap(d);
      // XShmAttach just queues the request, and a refusal arrives later as an X error, hence the
      // Sync before the result is believed. Linux still lets a segment that is marked for removal
      // be attached by its id, which this step relies on.
      if (XShmAttach(d, &shm) && trap.Sync() == Success) {
        if (XShmGetImage(d, c.root(), xi, 0, 0, AllPlanes) && trap.Sync() == Success) {
          ToRGBA(xi, out);
          ok = true;
        }
        XShmDetach(d, &shm);
        trap.Sync();
      }
      shmdt(addr);
    }
  }
  // The mapping is gone or was never made, so the image must not hold a pointer to it when it is
  // destroyed.
  xi->data = nullptr;
  XDestroyImage(xi);
  return ok;
}

}  // namespace

Result<Rect> VirtualScreen() {
  auto c = x11::Conn::Open();
  if (!c) return c.error();
  Screen* s = DefaultScreenOfDisplay(c->get());
  return Rect{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
}

Result<Capture> CaptureScreen() {
  auto c = x11::Conn::Open();
  if (!c) return c.error();
  Screen* s = DefaultScreenOfDisplay(c->get());
  int w = WidthOfScreen(s), h = HeightOfScreen(s);
  if (w <= 0 || h <= 0) return Error("no screen");
  Capture cap;
  // CaptureShm fills the picture only when it succeeds, so the fallback starts with an empty one.
  if (!CaptureShm(*c, w, h, cap.image)) {
    x11::ErrorTrap trap(c->get());
    XImage* xi = XGetImage(c->get(), c->root(), 0, 0, static_cast<unsigned>(w),
                           static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!xi || trap.Sync() != Success) {
      if (xi) XDestroyImage(xi);
      return Error("the X server did not hand over the screen image");
    }
    ToRGBA(xi, cap.image);
    XDestroyImage(xi);
  }
  return cap;
}

Scaled Downscale(const Image& img, int max_width) {
  if (max_width <= 0 || max_width >= img.width) return Scaled{img, 1};
  // For 1920 × 1080 and a limit of 1280 the scale is 1.5 and the result 1280 × 720. Its pixel (3,
  // 2) comes from source pixel (4, 3), as fractions are dropped.
  double scale = static_cast<double>(img.width) / max_width;
  int nh = std::max(1, static_cast<int>(img.height / scale));
  Scaled out;
  out.scale = scale;
  out.image.width = max_width;
  out.image.height = nh;
  out.image.rgba.resize(static_cast<size_t>(max_width) * nh * 4);
  // A pixel is copied as one 32-bit word, so the order of its channels does not matter.
  const uint32_t* src = reinterpret_cast<const uint32_t*>(img.rgba.data());
  uint32_t* dst = reinterpret_cast<uint32_t*>(out.image.rgba.data());
  // Source columns are the same for every row: work them out once.
  std::vector<int> cols(static_cast<size_t>(max_width));
  // The min keeps the index inside the row even if rounding pushes the last product up to the
  // width.
  for (int x = 0; x < max_width; ++x)
    cols[x] = std::min(img.width - 1, static_cast<int>(x * scale));
  for (int y = 0; y < nh; ++y) {
    int sy = std::min(img.height - 1, static_cast<int>(y * scale));
    const uint32_t* row = src + static_cast<size_t>(sy) * img.width;
    uint32_t* drow = dst + static_cast<size_t>(y) * max_width;
    for (int x = 0; x < max_width; ++x) drow[x] = row[cols[x]];
  }
  return out;
}

Result<JPEG> JPEGDataURL(const Image& img, int quality) {
  // The encoder is given a bare pointer and no length, so a buffer shorter than the stated size
  // has to be refused before the call.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() < static_cast<size_t>(img.width) * img.height * 4)
    return Error("jpeg: the picture is empty");
  tjhandle tj = tjInitCompress();
  if (!tj) return Error("jpeg: the encoder could not start");
  // A null buffer makes TurboJPEG allocate the output itself, and such memory must go back through
  // tjFree.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, img.rgba.data(), img.width, 0, img.height, TJPF_RGBA, &buf, &size,
                       TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_FASTDCT);
  if (rc != 0) {
    // Copied into a string first, because the text may not outlive the handle.
    std::string msg = tjGetErrorStr2(tj);
    if (buf) tjFree(buf);
    tjDestroy(tj);
    return Error("jpeg: " + msg);
  }
  JPEG out;
  out.bytes.assign(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  out.data_url = "data:image/jpeg;base64," + encoding::Base64Encode(out.bytes);
  return out;
}

Result<Shot> CaptureScaled(int max_width) {
  auto cap = CaptureScreen();
  if (!cap) return cap.error();
  Shot shot;
  shot.X = cap->x;
  shot.Y = cap->y;
  shot.W = cap->image.width;
  shot.H = cap->image.height;
  Scaled s = Downscale(cap->image, max_width);
  // Take a 3840 pixel wide screen scaled to 1280: Scale is 3, and the point (100, 50) of the
  // picture is (300, 150) on the screen.
  shot.Scale = s.scale;
  shot.Width = s.image.width;
  shot.Height = s.image.height;
  shot.image = std::move(s.image);
  return shot;
}

}  // namespace ardun::platform
