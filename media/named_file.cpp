#include "media/named_file.h"

#include <cstring>
#include <filesystem>

#include "media/avlib.h"
#include "media/registry.h"

namespace {
bool IsLocalFile(const std::string& path) {
  std::error_code ec;
  return !LocalFilePath(path).empty() && std::filesystem::is_regular_file(path, ec);
}

// FFmpeg's first look, before anything is opened: a reader chosen from the
// name alone opens no file of that name itself but reads the files the name
// stands for.
bool NameChoosesPatternReader(const std::string& path) {
  AVProbeData pd = {};
  pd.filename = path.c_str();
  int score = AVPROBE_SCORE_RETRY;
  const AVInputFormat* f = av::av_probe_input_format2(&pd, 0, &score);
  return f && (f->flags & AVFMT_NOFILE);
}
}  // namespace

std::string LocalFilePath(const std::string& name) {
  if (FindOwnUrlScheme(name)) return {};
  const char* protocol = av::avio_find_protocol_name(name.c_str());
  if (!protocol || std::strcmp(protocol, "file") != 0) return {};
  return name.rfind("file:", 0) == 0 ? name.substr(5) : name;
}

const AVInputFormat* ContentReader(const std::string& path) {
  std::string plain = path;
  for (char& c : plain)
    if (std::strchr("%*?{", c)) c = '_';
  AVIOContext* pb = nullptr;
  if (av::avio_open2(&pb, path.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0) return nullptr;
  const AVInputFormat* fmt = nullptr;
  if (av::av_probe_input_buffer2(pb, &fmt, plain.c_str(), nullptr, 0, 0) < 0) fmt = nullptr;
  av::avio_closep(&pb);
  return fmt;
}

bool DemuxerHasOption(const AVInputFormat* fmt, const char* name) {
  if (!fmt || !fmt->priv_class) return false;
  const AVClass* cls = fmt->priv_class;
  return av::av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

void ReadFileAsNamed(const std::string& path, const AVInputFormat** fmt, AVDictionary** opts) {
  if (*fmt || path.empty() || !IsLocalFile(path) || !NameChoosesPatternReader(path)) return;
  const AVInputFormat* reader = ContentReader(path);
  if (!reader) return;
  *fmt = reader;
  // Only the picture reader has it: chosen for the extension, it reads the
  // name as it stands instead of as a pattern.
  if (DemuxerHasOption(reader, "pattern_type")) av::av_dict_set(opts, "pattern_type", "none", 0);
}
