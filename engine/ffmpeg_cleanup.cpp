// Releasing a conversion: filter graphs, output files and streams, reader
// threads, input files and streams. Safe after a partial opening; the tables
// end empty and the transcoder is ready for the next conversion.
#include <filesystem>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"

namespace {
// Removes the files and the folders that the conversion made for an output;
// a folder that holds anything else stays.
void remove_created_output(const TOutputFile& of) {
  std::error_code ec;
  for (const std::string& path : of.CreatedFiles()) std::filesystem::remove(path, ec);
  for (const std::string& dir : of.created_folders)
    if (!std::filesystem::remove(dir, ec)) break;
}
}  // namespace

bool TAVTranscoder::holds_media(const TOutputFile& of) const {
  // A failed or stopped conversion that wrote no media packet leaves nothing
  // worth keeping: a bare header (an mp4 without its index, a tagged mp3
  // without a frame) is no file to play, and would only take the name of the
  // next attempt. Neither is a file whose trailer failed (an mp4 without its
  // index, a QuickTime file the muxer refused to close): no tool reads it.
  // A finished conversion keeps what it made. An output refused a file it
  // would have written over an input is void: its playlist names the input.
  if (!of.header_written || of.trailer_failed || of.WasRefusedWrite()) return false;
  return of.packets_written > 0 || conv.Outcome() == coFinished;
}

void TAVTranscoder::free_conversion() {
  for (auto& fg : filtergraphs) {
    free_filtergraph(fg.get());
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
    // Chapters held back for a trailer that was never written are freed with the rest.
    if (s && of->held_chapters) s->nb_chapters = of->held_chapters;
    of->held_chapters = 0;
    av::avformat_free_context(s);
    of->ctx = nullptr;
    if (!holds_media(*of)) remove_created_output(*of);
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
    free_read_ahead(f.get());
    av::avformat_close_input(&f->ctx);
    if (f->own_scheme && f->own_pb) f->own_scheme->close(f->own_pb);
    f->own_pb = nullptr;
  }
  for (auto& ist : input_streams) {
    ist->scout.reset();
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
