// Small media helpers shared by the subsystems: the frame view handed to the
// video-buffer event and its copies to and from GUI bitmaps, time texts,
// colour values, "stream:" URLs, the median predictor and four-character codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What the copies need of a GUI bitmap. The application wraps its own bitmap
// type in one of these; the media layer never sees the GUI library.
class IGUIBitmap {
 public:
  virtual ~IGUIBitmap() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void SetWidth(int w) = 0;
  virtual void SetHeight(int h) = 0;
  // Maps the pixels for reading or writing: the first row, and the row pitch
  // in bytes through pitch; nullptr when it cannot.
  virtual uint8_t* Map(bool write, int& pitch) = 0;
  virtual void Unmap() = 0;
};

// A view of one packed RGBA frame buffer (rows of width * 4 bytes, not owned).
class TAVBitmap {
 public:
  TAVBitmap(uint8_t* ABuf, int VideoWidth, int VideoHeight)
      : FBuffer(ABuf), FVideoWidth(VideoWidth), FVideoHeight(VideoHeight) {}
  // Resizes the bitmap to the frame if needed and copies the frame into it.
  void CopyDataToBitmap(IGUIBitmap& ABitmap) const;
  // Copies the bitmap into the frame; raises when the sizes differ.
  void CopyDataFromBitmap(IGUIBitmap& ABitmap) const;

  uint8_t* Buffer() const { return FBuffer; }
  int VideoWidth() const { return FVideoWidth; }
  int VideoHeight() const { return FVideoHeight; }

 private:
  uint8_t* FBuffer;
  int FVideoWidth;
  int FVideoHeight;
};

using TAVOnAudioBufferEvent = std::function<void(void* Sender, const uint8_t* AudioBuf, int DataSize)>;

// Copies an RGBA frame into a bitmap of the same size, row by row when the
// rows differ in length. DataPitch is the frame's row length in bytes (0:
// packed, Width * 4). A bitmap that cannot be mapped is left alone.
void CopyDataToBmp(const uint8_t* Data, IGUIBitmap& Bitmap, int Width, int Height, int DataPitch = 0);
// Copies the first Size bytes of the bitmap's pixels in one block.
void CopyBmpToData(uint8_t* Data, IGUIBitmap& Bitmap, int Size);

// Seconds as "h:m:s" without leading zeros (90 gives "0:1:30").
std::string GetTimeString(int64_t Seconds);
// Microseconds as seconds to the millisecond, halves away from zero, exact
// over the whole 64-bit range ("-9223372036854.776").
std::string MillisecondsText(int64_t us);
// A colour with alpha in the top byte to 0xRRGGBB.
uint32_t AlphaColor2CColor(uint32_t Color);
// The object named by a "stream:" URL: its handle (see handles.h) after the
// scheme and extension are removed. Raises "'%s' is not a valid integer value"
// when no number is left; an unknown handle gives nullptr.
void* GetStreamFromUrl(const std::string& Url);
// The number GetStreamFromUrl reads from the URL.
int32_t GetStreamHandleFromUrl(const std::string& Url);
// The runtime's integer parse: blanks, a sign, "$"/"x"/"0x" hexadecimal.
int32_t StrToInt(const std::string& s);

int mid_pred(int a, int b, int c);
constexpr uint32_t MAKEFOURCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
