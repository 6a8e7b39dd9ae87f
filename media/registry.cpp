#include "media/registry.h"

#include <mutex>
#include <vector>

#include "media/StringList.h"

namespace {
std::mutex gLock;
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
