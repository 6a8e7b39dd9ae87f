/*
 * Modules add records to one pair of lists at any time, and RegisterOwnFormats copies them into
 * the lists the lookups read. One mutex guards all four lists. A record added after the last
 * RegisterOwnFormats stays unfound until it runs again.
 */
#include "media/registry.h"

#include <mutex>
#include <vector>

#include "media/StringList.h"
#include "media/avlib.h"

namespace {
constexpr int kBlockSize = 65536;

std::mutex gLock;
// Function-local statics are built on first use, so modules can add records from their static
// initialisers whatever order the files are initialised in.
std::vector<const AVInputFormat*>& FormatRecords() {
  static std::vector<const AVInputFormat*> v;
  return v;
}
std::vector<const TAVUrlScheme*>& SchemeRecords() {
  static std::vector<const TAVUrlScheme*> v;
  return v;
}
std::vector<const AVInputFormat*> gFormats;
std::vector<const TAVUrlScheme*> gSchemes;
}  // namespace

void AddInputFormatRecord(const AVInputFormat* fmt) {
  std::lock_guard<std::mutex> lock(gLock);
  FormatRecords().push_back(fmt);
}

void AddUrlSchemeRecord(const TAVUrlScheme* scheme) {
  std::lock_guard<std::mutex> lock(gLock);
  SchemeRecords().push_back(scheme);
}

void RegisterOwnFormats() {
  std::lock_guard<std::mutex> lock(gLock);
  gFormats = FormatRecords();
  gSchemes = SchemeRecords();
}

const AVInputFormat* FindOwnInputFormat(const std::string& name) {
  std::lock_guard<std::mutex> lock(gLock);
  for (const AVInputFormat* f : gFormats)
    // Demuxer names match regardless of case, as FFmpeg's own look-up does.
    if (f->name && SameText(name, f->name)) return f;
  return nullptr;
}

const TAVUrlScheme* FindOwnUrlScheme(const std::string& url) {
  std::lock_guard<std::mutex> lock(gLock);
  for (const TAVUrlScheme* s : gSchemes)
    if (url.size() > s->name.size() && url.compare(0, s->name.size(), s->name) == 0 &&
        url[s->name.size()] == ':')
      return s;
  return nullptr;
}

AVIOContext* AllocSchemeContext(bool write, void* opaque, int (*read)(void*, uint8_t*, int),
                                int (*write_cb)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int)) {
  auto* buffer = static_cast<unsigned char*>(av::av_malloc(kBlockSize));
  if (!buffer) return nullptr;
  AVIOContext* pb = av::avio_alloc_context(buffer, kBlockSize, write ? 1 : 0, opaque, read, write_cb, seek);
  // No context owns the buffer when allocation fails, so it is freed here.
  if (!pb) av::av_free(buffer);
  return pb;
}

void FreeSchemeContext(AVIOContext* pb) {
  if (!pb) return;
  if (pb->write_flag) av::avio_flush(pb);
  // Frees the buffer the context holds now, which need not be the one allocated above.
  av::av_freep(&pb->buffer);
  av::avio_context_free(&pb);
}
