/*
 * Copies packed RGBA frames to and from GUI bitmaps through IGUIBitmap's Map/Unmap, and adds small
 * helpers for time text, colours, integer parsing and "stream:" URLs. CopyRows does all pixel
 * copying, and MapGuard pairs each successful Map with one Unmap, even when a copy throws.
 * GetStreamFromUrl strips the scheme and extension, parses the rest with StrToInt, and resolves
 * the number through the handle registry.
 */
#include "media/avhelpers.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "media/avlib.h"
#include "media/errors.h"
#include "media/handles.h"

namespace {
// Unmaps on every road out, the copy's failures included.
struct MapGuard {
  IGUIBitmap& bmp;
  ~MapGuard() { bmp.Unmap(); }
};

// Copies rows of rowBytes between buffers whose rows may be padded.
void CopyRows(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int rowBytes, int rows) {
  // Without padding on either side, the rows form one block: at width 100, rowBytes is 400, so
  // with both pitches 400 one memcpy moves 400 * rows bytes.
  if (dstPitch == rowBytes && srcPitch == rowBytes) {
    std::memcpy(dst, src, static_cast<size_t>(rowBytes) * static_cast<size_t>(rows));
    return;
  }
  for (int y = 0; y < rows; ++y)
    std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstPitch, src + static_cast<ptrdiff_t>(y) * srcPitch,
                static_cast<size_t>(rowBytes));
}
}  // namespace

void TAVBitmap::CopyDataToBitmap(IGUIBitmap& ABitmap) const {
  // A size is set only when it differs, so a bitmap of the right size is not resized.
  if (ABitmap.Width() != FVideoWidth) ABitmap.SetWidth(FVideoWidth);
  if (ABitmap.Height() != FVideoHeight) ABitmap.SetHeight(FVideoHeight);
  // DataPitch is left at 0, so the frame is read as packed rows of FVideoWidth * 4 bytes.
  CopyDataToBmp(FBuffer, ABitmap, FVideoWidth, FVideoHeight);
}

void TAVBitmap::CopyDataFromBitmap(IGUIBitmap& ABitmap) const {
  if (ABitmap.Width() != FVideoWidth) throw EAVError("Bitmap Width incorrect");
  if (ABitmap.Height() != FVideoHeight) throw EAVError("Bitmap Height incorrect");
  int pitch = 0;
  const uint8_t* bits = ABitmap.Map(false, pitch);
  if (!bits) return;
  // The guard is made only after a non-null Map, so Unmap never runs on a bitmap that was not
  // mapped.
  MapGuard guard{ABitmap};
  // The bitmap's rows may be longer than the frame's packed ones.
  CopyRows(FBuffer, FVideoWidth * 4, bits, pitch, FVideoWidth * 4, FVideoHeight);
}

void CopyDataToBmp(const uint8_t* Data, IGUIBitmap& Bitmap, int Width, int Height, int DataPitch) {
  int pitch = 0;
  uint8_t* bits = Bitmap.Map(true, pitch);
  if (!bits) return;
  MapGuard guard{Bitmap};
  CopyRows(bits, pitch, Data, DataPitch > 0 ? DataPitch : Width * 4, Width * 4, Height);
}

void CopyBmpToData(uint8_t* Data, IGUIBitmap& Bitmap, int Size) {
  int pitch = 0;
  const uint8_t* bits = Bitmap.Map(false, pitch);
  if (!bits) return;
  MapGuard guard{Bitmap};
  // The bytes are copied from the first mapped row on, without regard to the bitmap's pitch; a
  // Size of zero or less copies nothing.
  if (Size > 0) std::memcpy(Data, bits, static_cast<size_t>(Size));
}

std::string GetTimeString(int64_t Seconds) {
  // For 3725 seconds: h = 1, m = 62 % 60 = 2, s = 5, giving "1:2:5".
  int64_t h = Seconds / 3600, m = (Seconds / 60) % 60, s = Seconds % 60;
  return Format("%lld:%lld:%lld", static_cast<long long>(h), static_cast<long long>(m),
                static_cast<long long>(s));
}

std::string MillisecondsText(int64_t us) {
  // In unsigned arithmetic: the smallest value has no positive counterpart.
  const uint64_t size = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  // Rounds the magnitude to the nearest millisecond: 1500 us gives 1 + 1 = 2, printed "0.002".
  const uint64_t ms = size / 1000 + (size % 1000 >= 500 ? 1 : 0);
  // A minus sign is kept only when the rounded value is nonzero: -400 us rounds to 0 and prints
  // "0.000".
  return Format("%s%llu.%03llu", us < 0 && ms ? "-" : "", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
}

uint32_t AlphaColor2CColor(uint32_t Color) { return Color & 0x00FFFFFFu; }

int32_t StrToInt(const std::string& s) {
  // The lambda always throws; its int32_t return type lets each path write "return fail();".
  auto fail = [&]() -> int32_t { throw EAVError(Format("'%s' is not a valid integer value", s.c_str())); };
  size_t p = 0, n = s.size();
  while (p < n && s[p] == ' ') ++p;
  bool neg = false;
  // Only one sign is taken; a second one fails later as a non-digit.
  if (p < n && (s[p] == '-' || s[p] == '+')) neg = s[p++] == '-';
  bool hex = false;
  // "$1F", "x1F" and "0x1F" all read as hexadecimal 31.
  if (p < n && (s[p] == '$' || s[p] == 'x' || s[p] == 'X')) {
    hex = true;
    ++p;
  } else if (p + 1 < n && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) {
    hex = true;
    p += 2;
  }
  // Fails when nothing follows the blanks, sign or prefix, as in "-" or "0x".
  if (p >= n) return fail();
  if (hex) {
    // At most 8 hex digits, so v cannot overflow; the result is the 32-bit pattern, and "FFFFFFFF"
    // gives -1.
    if (n - p > 8) return fail();
    uint32_t v = 0;
    for (; p < n; ++p) {
      char c = s[p];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail();
      v = v * 16 + static_cast<uint32_t>(d);
    }
    if (neg) v = 0u - v;
    return static_cast<int32_t>(v);
  }
  int64_t v = 0;
  for (; p < n; ++p) {
    if (s[p] < '0' || s[p] > '9') return fail();
    v = v * 10 + (s[p] - '0');
    // The bound is 2^31, so "-2147483648" gets through; the check after negation rejects
    // "2147483648".
    if (v > 2147483648LL) return fail();
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return fail();
  return static_cast<int32_t>(v);
}

int32_t GetStreamHandleFromUrl(const std::string& Url) {
  std::string s = Url;
  auto at = s.find("stream:");
  if (at != std::string::npos) s.erase(at, 7);
  auto dot = s.rfind('.');
  auto slash = s.rfind('/');
  // Only a dot after the last slash counts as an extension: "stream:12.mp4" gives "12", while
  // "a.b/5" is left whole and fails to parse.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.erase(dot);
  return StrToInt(s);
}

void* GetStreamFromUrl(const std::string& Url) {
  return LookupObjectHandle(GetStreamHandleFromUrl(Url));
}

// Three compare-and-swaps sort the values and return the middle one: (5,1,3) becomes (1,5,3), then
// (1,3,5), and the result is 3.
int mid_pred(int a, int b, int c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return b;
}
