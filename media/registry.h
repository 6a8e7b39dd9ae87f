// The system's own input formats and URL schemes. FFmpeg 5.1 cannot register
// either, so the engine looks names up here before asking FFmpeg.
#pragma once

#include <functional>
#include <string>

#include "media/av_headers.h"

// A URL scheme ("stream:", "buffer:") opened as a custom AVIOContext.
struct TAVUrlScheme {
  std::string name;  // without the colon
  // Opens url for reading (write false) or writing; returns 0 and sets *pb, or
  // a negative FFmpeg error code. interrupt (may be null) is the caller's
  // interrupt callback, for schemes that open FFmpeg's own protocols inside.
  std::function<int(const std::string& url, bool write, AVIOContext** pb, const AVIOInterruptCB* interrupt)>
      open;
  // Releases a context that open returned.
  std::function<void(AVIOContext* pb)> close;
};

// A custom I/O context over callbacks and opaque: its buffer is allocated here,
// and FreeSchemeContext frees buffer and context (FFmpeg frees neither).
AVIOContext* AllocSchemeContext(bool write, void* opaque, int (*read)(void*, uint8_t*, int),
                                int (*write_cb)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int));
void FreeSchemeContext(AVIOContext* pb);

// Module initialisation of an input or protocol fills its record and adds it
// here; LoadLibs then registers every added record (again after an unload).
void AddInputFormatRecord(const AVInputFormat* fmt);
void AddUrlSchemeRecord(const TAVUrlScheme* scheme);

// Called by LoadLibs: makes every added record visible to the lookups below.
void RegisterOwnFormats();

// The own input format of that short name, or nullptr.
const AVInputFormat* FindOwnInputFormat(const std::string& name);
// The own URL scheme that url begins with ("name:"), or nullptr.
const TAVUrlScheme* FindOwnUrlScheme(const std::string& url);
