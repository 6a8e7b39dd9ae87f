/*
 * Opens a file with FFmpeg, reads its stream info to learn whether it holds any stream and how
 * long it lasts, then closes it again.
 */
#include "media/media_probe.h"

#include "media/avlib.h"
#include "media/named_file.h"

TMediaProbe ProbeMediaFile(const std::string& path) {
  LoadLibs();
  TMediaProbe probe;
  AVFormatContext* ic = nullptr;
  const AVInputFormat* fmt = nullptr;
  AVDictionary* opts = nullptr;
  ReadFileAsNamed(path, &fmt, &opts);
  const int err = av::avformat_open_input(&ic, path.c_str(), fmt, &opts);
  av::av_dict_free(&opts);
  if (err != 0) return probe;
  if (av::avformat_find_stream_info(ic, nullptr) >= 0 && ic->nb_streams > 0) {
    probe.media = true;
    // The container's duration counts AV_TIME_BASE units (microseconds), so 90000000 becomes 90.0
    // seconds.
    if (ic->duration != AV_NOPTS_VALUE) probe.duration = static_cast<double>(ic->duration) / AV_TIME_BASE;
  }
  av::avformat_close_input(&ic);
  return probe;
}
