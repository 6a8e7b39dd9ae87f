#include "media/media_probe.h"

#include "media/avlib.h"

TMediaProbe ProbeMediaFile(const std::string& path) {
  LoadLibs();
  TMediaProbe probe;
  AVFormatContext* ic = nullptr;
  if (av::avformat_open_input(&ic, path.c_str(), nullptr, nullptr) != 0) return probe;
  if (av::avformat_find_stream_info(ic, nullptr) >= 0 && ic->nb_streams > 0) {
    probe.media = true;
    if (ic->duration != AV_NOPTS_VALUE) probe.duration = static_cast<double>(ic->duration) / AV_TIME_BASE;
  }
  av::avformat_close_input(&ic);
  return probe;
}
