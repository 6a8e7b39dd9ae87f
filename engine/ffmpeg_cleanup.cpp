// Releasing a conversion: filter graphs, output files and streams, reader
// threads, input files and streams. Safe after a partial opening; the tables
// end empty and the transcoder is ready for the next conversion.
#include <filesystem>

#include "engine/transcoder.h"
#include "media/avlib.h"

void TAVTranscoder::free_conversion() {
  for (auto& fg : filtergraphs) {
    av::avfilter_graph_free(&fg->graph);
    for (auto& ofilter : fg->outputs) av::avfilter_inout_free(&ofilter->out_tmp);
  }
  filtergraphs.clear();
  av::av_freep(&subtitle_out);

  for (auto& of : output_files) {
    AVFormatContext* s = of->ctx;
    if (s && s->oformat && !(s->oformat->flags & AVFMT_NOFILE)) {
      if (of->own_scheme) {
        if (s->pb) of->own_scheme->close(s->pb);
        s->pb = nullptr;
      } else {
        av::avio_closep(&s->pb);
      }
    }
    av::avformat_free_context(s);
    of->ctx = nullptr;
    // A failure before the header leaves nothing worth keeping: an empty file
    // in the user's folder would only take the name of the next attempt.
    if (!of->header_written && !of->created_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(of->created_path, ec);
    }
    av::av_dict_free(&of->opts);
  }

  release_stream_previews();
  for (auto& ost : output_streams) {
    for (AVBSFContext*& bsf : ost->bsf_ctx) av::av_bsf_free(&bsf);
    ost->bsf_ctx.clear();
    av::av_frame_free(&ost->filtered_frame);
    av::av_frame_free(&ost->last_frame);
    av::avcodec_free_context(&ost->enc_ctx);
    // Normally released at the end of the loop; here after a failure.
    av::av_dict_free(&ost->encoder_opts);
    av::av_dict_free(&ost->swr_opts);
    av::av_dict_free(&ost->resample_opts);
    if (ost->logfile) std::fclose(ost->logfile);
    ost->logfile = nullptr;
  }
  output_streams.clear();

  abort_request = true;
  free_input_threads();

  for (auto& f : input_files) {
    av::avformat_close_input(&f->ctx);
    if (f->own_scheme && f->own_pb) f->own_scheme->close(f->own_pb);
    f->own_pb = nullptr;
  }
  for (auto& ist : input_streams) {
    av::av_frame_free(&ist->decoded_frame);
    av::av_frame_free(&ist->filter_frame);
    av::av_dict_free(&ist->decoder_opts);
    av::avcodec_free_context(&ist->dec_ctx);
    ist->filters.clear();
  }
  input_streams.clear();
  input_files.clear();
  output_files.clear();
  abort_request = false;
}
