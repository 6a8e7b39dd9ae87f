// Filtered output and encoding: the encoding rules of stream preparation
// (encoder parameters from the buffer sink, simple graph, frame rate, preview
// converter, two-pass files) and opening the encoders; reaping the buffer
// sinks with the frame hooks; video, audio and subtitle encoding; flushing the
// encoders at the end.
//
// To be filled in: init_output_stream_encode (encoding rules, called by
// transcode_init for every stream that is not copied), open_output_stream_encoder
// (subtitle header, "threads", avcodec_open2, frame size of the sink,
// avcodec_parameters_from_context, stream time base), reap_filters,
// do_video_out, do_audio_out, do_subtitle_out, flush_encoders,
// check_recording_time, get_max_frames. Every packet goes to write_frame
// (ffmpeg_mux.cpp). Until then an encoded stream fails with "not built yet";
// reap_filters and flush_encoders have nothing to do for stream copies.
#include "engine/transcoder.h"
#include "media/errors.h"

void TAVTranscoder::init_output_stream_encode(POutputStream, PInputStream) {
  throw EAVError("not built yet");
}

void TAVTranscoder::open_output_stream_encoder(POutputStream) { throw EAVError("not built yet"); }

int TAVTranscoder::reap_filters(bool) { return 0; }

void TAVTranscoder::do_video_out(AVFormatContext*, POutputStream, AVFrame*, double) {
  throw EAVError("not built yet");
}

void TAVTranscoder::do_audio_out(AVFormatContext*, POutputStream, AVFrame*) { throw EAVError("not built yet"); }

void TAVTranscoder::do_subtitle_out(AVFormatContext*, POutputStream, PInputStream, AVSubtitle*) {
  throw EAVError("not built yet");
}

void TAVTranscoder::flush_encoders() {}

bool TAVTranscoder::check_recording_time(POutputStream) { throw EAVError("not built yet"); }

int64_t TAVTranscoder::get_max_frames(AVMediaType) { return INT64_MAX; }
