// Progress figures written by the worker: the periodic report (sizes and bit
// rate, at most every half second and once at the end), the position of an
// output stream, and the video statistics of every video packet.
#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"

int64_t TAVTranscoder::GetSourceFileSize(int index) {
  AVFormatContext* ic = input_files[static_cast<size_t>(index)]->ctx;
  return av::avio_size(ic->pb);
}

double TAVTranscoder::get_current_pts(POutputStream ost) {
  if (ost->sync_ist) return static_cast<double>(ost->sync_ist->pts - TempStartTime) / 1000000.0;
  int64_t end = av::av_stream_get_end_pts(ost->st);
  if (end == AV_NOPTS_VALUE) return 0;
  return static_cast<double>(end) * av_q2d(ost->st->time_base);
}

void TAVTranscoder::print_report(int nb_ostreams, bool is_last_report) {
  if (!is_last_report) {
    int64_t now = av::av_gettime_relative();
    if (conv.last_time == 0) {
      conv.last_time = now;
      return;
    }
    if (now - conv.last_time < 500000) return;
    conv.last_time = now;
  }
  if (output_files.empty() || input_files.empty()) return;
  AVIOContext* pb = output_files[0]->ctx->pb;
  int64_t size = pb ? av::avio_size(pb) : -1;
  if (size < 0 && pb) size = av::avio_seek(pb, 0, SEEK_CUR);
  if (size < 0) size = 0;
  conv.FTargetFileSize = size;
  conv.FSourceFileSize = GetSourceFileSize(0);

  double t = 1e10;
  for (int i = 0; i < nb_ostreams && i < static_cast<int>(output_streams.size()); ++i) {
    AVStream* st = output_streams[static_cast<size_t>(i)]->st;
    int64_t end = av::av_stream_get_end_pts(st);
    if (end == AV_NOPTS_VALUE) continue;
    double v = static_cast<double>(end) * av_q2d(st->time_base);
    if (v < t && v > 0) t = v;
  }
  if (t < 0.01) t = 0.01;
  conv.FBitrate = static_cast<double>(size * 8) / t / 1000.0;
}

void TAVTranscoder::do_video_stats(POutputStream ost, int frame_size) {
  if (ost->enc_ctx->codec_type != AVMEDIA_TYPE_VIDEO) return;
  int64_t end = av::av_stream_get_end_pts(ost->st);
  double t = end == AV_NOPTS_VALUE ? 0 : static_cast<double>(end) * av_q2d(ost->st->time_base);
  if (t < 0.01) t = 0.01;
  // A copied stream's encoder context has no time base: use the frame rate.
  AVRational tb = ost->enc_ctx->time_base;
  if (!tb.num && ost->st->avg_frame_rate.num) tb = av_inv_q(ost->st->avg_frame_rate);
  double frame_time = av_q2d(tb);
  double bitrate = frame_time > 0 ? frame_size * 8 / frame_time / 1000.0 : 0;
  double avg = static_cast<double>(conv.FVideoSize.load()) * 8 / t / 1000.0;
  const bool copy = ost->stream_copy;
  int w = copy ? ost->st->codecpar->width : ost->enc_ctx->width;
  int h = copy ? ost->st->codecpar->height : ost->enc_ctx->height;
  if (conv.OnVideoStats) conv.OnVideoStats(&conv, w, h, bitrate, avg, ost->frame_number, t);
}
