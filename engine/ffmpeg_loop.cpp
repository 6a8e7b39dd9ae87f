// The transcode loop: prepare the streams, start the reader threads, feed the
// output stream that is furthest behind one packet at a time (with progress,
// pause and stop after every step), then finish the outputs. Failures are
// reported here and go no further.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avhelpers.h"
#include "media/avlib.h"
#include "media/errors.h"

void TAVTranscoder::close_output_stream(POutputStream ost) { ost->finished |= 1; }

void TAVTranscoder::finish_output_stream(POutputStream ost) { ost->finished = 3; }

int TAVTranscoder::got_eagain() {
  for (auto& ost : output_streams)
    if (ost->unavailable) return 1;
  return 0;
}

void TAVTranscoder::reset_eagain() {
  for (auto& f : input_files) f->eagain = 0;
  for (auto& ost : output_streams) ost->unavailable = 0;
}

POutputStream TAVTranscoder::Choose_output() {
  int64_t opts_min = INT64_MAX;
  POutputStream chosen = nullptr;
  for (auto& owned : output_streams) {
    POutputStream ost = owned.get();
    // A stream that has muxed nothing yet counts as furthest behind.
    int64_t opts = ost->last_mux_dts == AV_NOPTS_VALUE
                       ? INT64_MIN
                       : av::av_rescale_q(ost->last_mux_dts, ost->st->time_base, AV_TIME_BASE_Q);
    if (!ost->finished && opts < opts_min) {
      opts_min = opts;
      chosen = ost->unavailable ? nullptr : ost;
    }
  }
  return chosen;
}

bool TAVTranscoder::at_size_limit(const TOutputFile& of) {
  return of.ctx->pb && av::avio_seek(of.ctx->pb, 0, SEEK_CUR) >= of.limit_filesize;
}

bool TAVTranscoder::need_output() {
  for (auto& ost : output_streams) {
    if (ost->finished) continue;
    if (at_size_limit(*output_files[static_cast<size_t>(ost->file_index)])) continue;
    return true;
  }
  return false;
}

int TAVTranscoder::transcode_from_filter(PFilterGraph graph, PInputStream* best_ist) {
  *best_ist = nullptr;
  int ret = av::avfilter_graph_request_oldest(graph->graph);
  if (ret >= 0) return reap_filters(false);
  if (ret == AVERROR_EOF) {
    ret = reap_filters(true);
    for (auto& ofilter : graph->outputs)
      if (ofilter->ost) close_output_stream(ofilter->ost);
    return ret;
  }
  if (ret != AVERROR(EAGAIN)) return ret;

  unsigned nb_requests_max = 0;
  for (auto& ifilter : graph->inputs) {
    PInputStream ist = ifilter->ist;
    const InputFile& f = *input_files[static_cast<size_t>(ist->file_index)];
    if (f.eagain || f.eof_reached) continue;
    unsigned nb_requests = av::av_buffersrc_get_nb_failed_requests(ifilter->filter);
    if (nb_requests > nb_requests_max) {
      nb_requests_max = nb_requests;
      *best_ist = ist;
    }
  }
  if (!*best_ist)
    for (auto& ofilter : graph->outputs)
      if (ofilter->ost) ofilter->ost->unavailable = 1;
  return 0;
}

int TAVTranscoder::transcode_step() {
  POutputStream ost = Choose_output();
  if (!ost) {
    if (got_eagain()) {
      reset_eagain();
      av::av_usleep(10000);
      return 0;
    }
    return AVERROR_EOF;
  }
  conv.FConvertedDuration = std::max(conv.FConvertedDuration.load(), get_current_pts(ost));

  PInputStream ist = nullptr;
  if (ost->filter) {
    int ret = transcode_from_filter(ost->filter->graph, &ist);
    if (ret < 0) return ret;
    if (!ist) return 0;
  } else {
    ist = get_input_stream(ost);
    if (!ist) {
      // Nothing can ever feed it.
      close_output_stream(ost);
      return 0;
    }
  }

  int ret = process_input(ist->file_index);
  if (ret == AVERROR(EAGAIN)) {
    if (input_files[static_cast<size_t>(ist->file_index)]->eagain) ost->unavailable = 1;
    return 0;
  }
  if (ret < 0) return ret == AVERROR_EOF ? 0 : ret;
  return reap_filters(false);
}

void TAVTranscoder::release_stream_previews() {
  for (auto& ost : output_streams) {
    if (ost->encoding_needed && ost->enc_ctx) av::av_freep(&ost->enc_ctx->stats_in);
    av::sws_freeContext(ost->sws_ctx);
    ost->sws_ctx = nullptr;
    av::sws_freeContext(ost->sws_ctx_chg);
    ost->sws_ctx_chg = nullptr;
    av::av_frame_free(&ost->frame_rgb);
    av::av_freep(&ost->rgb_buf);
    ost->bitmap.reset();
  }
}

void TAVTranscoder::drain_after_failure(POutputStream ost) {
  const TOutputFile& of = *output_files[static_cast<size_t>(ost->file_index)];
  if (!of.header_written || of.trailer_written || !of.ctx) return;
  auto attempt = [this, ost](void (TAVTranscoder::*step)(POutputStream)) {
    try {
      (this->*step)(ost);
    } catch (const std::exception& e) {
      av::av_log(nullptr, AV_LOG_WARNING, "Output stream %d:%d could not be finished after the failure: %s\n",
                 ost->file_index, ost->index, e.what());
    }
  };
  attempt(&TAVTranscoder::flush_encoder);
  // Also when the encoder could not be drained: the bitstream filters hold
  // packets of frames encoded before.
  attempt(&TAVTranscoder::flush_output_bsf);
}

void TAVTranscoder::finish_outputs_after_failure() {
  // An encoder with a delay (H.264 looks ahead a second or more) still holds
  // frames converted before the failure: drained, they reach the file. The
  // report names the failure, not what the drain or the trailers logged.
  const std::string cause = conv.LastErrorMessage();
  for (auto& ost : output_streams) drain_after_failure(ost.get());
  for (auto& of : output_files) {
    if (!of->header_written || of->trailer_written || !of->ctx) continue;
    std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
    finish_chapters(*of, true);
    of->trailer_failed = av::av_write_trailer(of->ctx) < 0;
    of->trailer_written = true;
  }
  conv.SetLastErrorMessage(cause);
}

std::string TAVTranscoder::empty_output_reason(const TOutputFile& of) {
  std::string reason;
  for (const auto& f : input_files)
    if (!f->empty_reason.empty()) reason = f->empty_reason;
  if (!reason.empty()) return reason;

  int64_t packets = 0, frames = 0, from_start = 0, filtered = 0;
  bool filters = false;
  for (auto& owned : output_streams) {
    const OutputStream& ost = *owned;
    if (output_files[static_cast<size_t>(ost.file_index)].get() != &of) continue;
    std::vector<PInputStream> sources;
    if (ost.filter) {
      for (const auto& ifilter : ost.filter->graph->inputs) sources.push_back(ifilter->ist);
      filters = true;
      filtered += ost.frames_filtered;
    } else if (PInputStream ist = get_input_stream(owned.get())) {
      sources.push_back(ist);
    }
    for (PInputStream ist : sources) {
      packets += ist->nb_packets;
      frames += ist->frames_decoded;
      from_start += ist->frames_from_start;
    }
  }
  if (packets == 0) return "nothing could be read from the input";
  if (of.recording_time < 0)
    return Format("nothing was encoded because the duration %0.3f s is negative",
                  static_cast<double>(of.recording_time) / AV_TIME_BASE);
  if (filters && frames == 0) return "nothing was encoded because no frame could be decoded from the input";
  if (filters && filtered == 0) {
    // The start point is cut at the graphs' inputs, before any filter of the
    // user's: when no frame reached it, no filter had anything to pass.
    if (options().StartTime() > 0 && from_start == 0)
      return Format("nothing was encoded because the input has no frame after the start time %s s",
                    MillisecondsText(options().StartTime()).c_str());
    return "nothing was encoded because the filters passed no frame";
  }
  return "nothing was encoded";
}

void TAVTranscoder::transcode() {
  const int nb_ostreams = static_cast<int>(output_streams.size());
  try {
    conv.Reset();
    // Checked before any header is written, so a refused conversion leaves no
    // half-made output behind.
    const int nb_maps = options().StreamMaps().Count();
    if (nb_maps > 0 && nb_maps - streams_left_out != nb_ostreams)
      throw EAVError("Number of stream maps must match number of output streams");
    int ret;
    {
      std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
      ret = transcode_init();
    }
    if (ret < 0) throw EAVError("Error initializing output streams: " + AVErrorText(ret));
    // What the scouts found is known now; the loop reads the input alone.
    for (auto& ist : input_streams) ist->scout.reset();
    conv.timer_start = av::av_gettime_relative();
    ret = init_input_threads();
    if (ret < 0) throw EAVError("Error starting the input readers: " + AVErrorText(ret));

    int step_error = 0;
    bool stopped = false;
    const bool stopped_opening = conv.StopRequested();
    while (need_output()) {
      ret = transcode_step();
      if (ret < 0) {
        if (ret != AVERROR_EOF && ret != AVERROR(EAGAIN)) {
          step_error = ret;
          break;
        }
        // Nothing to do for now: a Stop is still seen while the inputs wait.
        if (conv.StopRequested()) {
          conv.ReportStopped();
          stopped = true;
          break;
        }
        continue;
      }
      conv.DoProgress();
      if (conv.CheckPauseStop()) {
        stopped = true;
        break;
      }
      print_report(nb_ostreams, false);
    }

    // Nothing is read any more: a reader stuck on a silent input lets go.
    abort_request = true;
    free_input_threads();
    for (auto& ist : input_streams)
      if (!input_files[static_cast<size_t>(ist->file_index)]->eof_reached && ist->decoding_needed)
        process_input_packet(ist.get(), nullptr, false);
    if (!stopped && !step_error) check_anything_decoded();
    // A stream that had not begun when the conversion was stopped (pictures
    // that start late) is not in what is kept: the end says so. A Stop during
    // the opening came before anything was converted: nothing is missing.
    if (stopped && !stopped_opening)
      for (auto& ost : output_streams) {
        if (ost->source_index < 0) continue;
        const InputStream& ist = *input_streams[static_cast<size_t>(ost->source_index)];
        if (ist.nb_packets || ist.probed) continue;
        conv.NoteStreamNotBegunAtStop(Format("Input stream #%d:%d had not begun when the conversion was stopped: the "
                                             "output has none of it",
                                             ist.file_index, ist.st->index),
                                      StreamCarrying(ist));
      }
    flush_encoders();
    flush_output_bsfs();
    std::string write_error;
    for (auto& of : output_files) {
      if (!of->header_written) continue;
      // A stopped output claims no chapter past what it holds.
      finish_chapters(*of, stopped || step_error);
      // The trailer flushes what the muxer still buffers: a full disk or a
      // failing device shows here, and then the file is not complete.
      ret = av::av_write_trailer(of->ctx);
      of->trailer_written = true;
      of->trailer_failed = ret < 0;
      if (of->WasRefusedWrite() && write_error.empty()) write_error = of->RefusedWrite();
      if (ret < 0 && write_error.empty())
        write_error = explain_write_failure(
            *of, ret, Format("Could not finish output file %s: %s", of->ctx->url, AVErrorText(ret).c_str()));
      // An output that received no packet at all (nothing could be read, the
      // start could not be sought or lies beyond the end, the filters or the
      // span kept nothing) holds no media: that is no conversion.
      if (ret >= 0 && !stopped && write_error.empty() && of->packets_written == 0 && !at_size_limit(*of))
        write_error = Format("Output file %s is empty: %s", of->ctx->url, empty_output_reason(*of).c_str());
    }
    print_report(nb_ostreams, true);
    release_stream_previews();
    for (auto& ist : input_streams) {
      if (!ist->decoding_needed) continue;
      std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
      av::avcodec_close(ist->dec_ctx);
    }

    if (step_error || !write_error.empty()) {
      // The file is finished as far as it got, but the failure is reported.
      conv.ReportFailure(step_error ? AVErrorText(step_error) : write_error, false);
    } else {
      conv.SetOutcome(stopped ? coStopped : coFinished);
    }
  } catch (const std::exception& e) {
    abort_request = true;
    free_input_threads();
    finish_outputs_after_failure();
    conv.ReportFailure(e.what(), false);
  }

  for (auto& ost : output_streams) {
    if (ost->logfile) std::fclose(ost->logfile);
    ost->logfile = nullptr;
    av::av_dict_free(&ost->encoder_opts);
    av::av_dict_free(&ost->swr_opts);
    av::av_dict_free(&ost->resample_opts);
  }
}
