// Stream preparation, run once between opening and the packet loop: copied
// streams take their parameters and time base from their input, encoded
// streams get their encoders (ffmpeg_encode.cpp), decoders are opened, unused
// programs discarded, bitstream filters set up and the headers written.
#include <climits>
#include <cstring>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"

// Returns null when the output stream has no source (a negative source_index); otherwise it
// returns a borrowed pointer to the input stream that input_streams owns.
PInputStream TAVTranscoder::get_input_stream(POutputStream ost) {
  if (ost->source_index < 0) return nullptr;
  return input_streams[static_cast<size_t>(ost->source_index)].get();
}

namespace {
void copy_codec_tag(const AVOutputFormat* ofmt, const AVCodecParameters* in, AVCodecParameters* out,
                    uint32_t forced_tag) {
  // A tag already set on the output before the parameters were copied wins over anything the
  // muxer's tag table would say.
  if (forced_tag) {
    out->codec_tag = forced_tag;
    return;
  }
  unsigned int tag = 0;
  // The input tag is kept when the muxer has no tag table, when its table maps that tag back to
  // the same codec, or when it has no tag of its own for the codec. Otherwise the tag becomes 0,
  // so the muxer picks its own.
  if (!ofmt->codec_tag || av::av_codec_get_id(ofmt->codec_tag, in->codec_tag) == in->codec_id ||
      !av::av_codec_get_tag2(ofmt->codec_tag, in->codec_id, &tag))
    out->codec_tag = in->codec_tag;
  else
    out->codec_tag = 0;
}

// Copies the input stream's side data; false when memory runs out.
bool copy_side_data(const AVStream* in, AVStream* out) {
  for (int i = 0; i < in->nb_side_data; ++i) {
    const AVPacketSideData& sd = in->side_data[i];
    uint8_t* dst = av::av_stream_new_side_data(out, sd.type, sd.size);
    if (!dst) return false;
    std::memcpy(dst, sd.data, sd.size);
  }
  return true;
}
}  // namespace

// Fills gaps in copied parameters with what decoding the input learned. It does nothing without a
// decoder, or once the sizes or rate are known.
void TAVTranscoder::take_learnt_format(PInputStream ist, AVCodecParameters* par) {
  const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
  // Video leaves early only when both width and height are positive, and audio only when both
  // sample rate and channel count are. Any other media type always leaves early.
  if (!ist->dec || (video ? par->width > 0 && par->height > 0
                          : par->codec_type != AVMEDIA_TYPE_AUDIO ||
                                (par->sample_rate > 0 && par->ch_layout.nb_channels > 0)))
    return;
  learn_input_format(ist);
  if (video) {
    if (ist->resample_width <= 0 || ist->resample_height <= 0) return;
    par->width = ist->resample_width;
    par->height = ist->resample_height;
    // Streams whose headers travel inside their packets get them as extradata here, so that muxers
    // needing global headers can write them.
    if (!par->extradata_size) take_inband_extradata(ist, par);
    return;
  }
  if (par->sample_rate <= 0 && ist->resample_sample_rate > 0) par->sample_rate = ist->resample_sample_rate;
  if (par->ch_layout.nb_channels <= 0 && ist->resample_channels > 0)
    SetChannelLayout(par->ch_layout, ist->resample_channel_layout, ist->resample_channels);
}

// Runs the stream's read-ahead packets through the extract_extradata filter. The first output
// packet that carries new extradata side data becomes par's extradata, with zeroed padding. The
// Free guard releases the packet and the filter on every return, early ones included.
void TAVTranscoder::take_inband_extradata(PInputStream ist, AVCodecParameters* par) {
  AVBSFContext* bsf = nullptr;
  AVPacket* pkt = av::av_packet_alloc();
  struct Free {
    AVBSFContext*& bsf;
    AVPacket*& pkt;
    ~Free() {
      av::av_packet_free(&pkt);
      av::av_bsf_free(&bsf);
    }
  } release{bsf, pkt};
  const AVBitStreamFilter* filter = av::av_bsf_get_by_name("extract_extradata");
  if (!pkt || !filter || av::av_bsf_alloc(filter, &bsf) < 0) return;
  if (av::avcodec_parameters_copy(bsf->par_in, ist->st->codecpar) < 0) return;
  bsf->time_base_in = ist->st->time_base;
  // Codecs whose headers the filter cannot find refuse it.
  if (av::av_bsf_init(bsf) < 0) return;

  size_t index = 0;
  while (const AVPacket* ahead = next_read_ahead_packet(ist, index)) {
    // index has already advanced, so a packet that cannot be referenced is skipped, not retried.
    if (av::av_packet_ref(pkt, ahead) < 0) continue;
    if (av::av_bsf_send_packet(bsf, pkt) < 0) {
      av::av_packet_unref(pkt);
      continue;
    }
    while (av::av_bsf_receive_packet(bsf, pkt) >= 0) {
      size_t size = 0;
      const uint8_t* data = av::av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &size);
      // Keeps size plus padding within an int, since extradata_size is an int.
      if (data && size > 0 && size < INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        par->extradata = static_cast<uint8_t*>(av::av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return;
        std::memcpy(par->extradata, data, size);
        par->extradata_size = static_cast<int>(size);
        return;
      }
      av::av_packet_unref(pkt);
    }
  }
}

int TAVTranscoder::init_output_stream_streamcopy(POutputStream ost, PInputStream ist) {
  if (!ist) throw EAVError("Stream copy needs a source input stream");
  AVFormatContext* oc = output_files[static_cast<size_t>(ost->file_index)]->ctx;
  AVCodecParameters* par = ost->st->codecpar;
  const AVCodecParameters* ipar = ist->st->codecpar;
  // Saved before avcodec_parameters_copy overwrites the tag with the input's.
  const uint32_t forced_tag = par->codec_tag;
  if (av::avcodec_parameters_copy(par, ipar) < 0) throw EAVError("failed to allocate extradata");
  copy_codec_tag(oc->oformat, ipar, par, forced_tag);
  take_learnt_format(ist, par);

  // Time base by the copy rules of the muxer, then the forced frame rate.
  av::avformat_transfer_internal_stream_timing_info(oc->oformat, ost->st, ist->st, AVFMT_TBCF_AUTO);
  // Starts from the time base the muxer's copy rules chose. A frame rate given or learned
  // overrides it: 25/1 gives 1/25. An invalid result falls back to the input stream's time base.
  AVRational tb = av::av_stream_get_codec_timebase(ost->st);
  if (ost->frame_rate.num == 0) ost->frame_rate = ist->framerate;
  if (ost->frame_rate.num != 0) tb = av_inv_q(ost->frame_rate);
  if (tb.num <= 0 || tb.den <= 0) tb = ist->st->time_base;
  av::av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
  ost->st->time_base = tb;

  if (!copy_side_data(ist->st, ost->st)) return AVERROR(ENOMEM);
  // Every kind keeps its rate: a QuickTime timecode track counts its frames by it.
  ost->st->avg_frame_rate = ist->st->avg_frame_rate;

  switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // 256 is the unchanged volume. Changing it would need decoded samples.
      if (options().AudioOptions().AudioVolume() != 256)
        throw EAVError("-acodec copy and -vol are incompatible (frames are not decoded)");
      // block_align is cleared for AC3, and for MP3 when it holds 1, 1152 or 576.
      if ((par->codec_id == AV_CODEC_ID_MP3 &&
           (par->block_align == 1 || par->block_align == 1152 || par->block_align == 576)) ||
          par->codec_id == AV_CODEC_ID_AC3)
        par->block_align = 0;
      break;
    case AVMEDIA_TYPE_VIDEO: {
      AVRational sar;
      // A forced display aspect becomes a sample aspect through the frame size. For example, 16/9
      // at 720x576 gives 16·576/(9·720), which reduces to 64/45.
      if (ost->frame_aspect_ratio.num && par->width > 0)
        sar = av::av_mul_q(ost->frame_aspect_ratio, AVRational{par->height, par->width});
      else if (ist->st->sample_aspect_ratio.num)
        sar = ist->st->sample_aspect_ratio;
      else
        sar = ipar->sample_aspect_ratio;
      av::av_reduce(&sar.num, &sar.den, sar.num, sar.den, INT_MAX);
      par->sample_aspect_ratio = ost->st->sample_aspect_ratio = sar;
      // Prefers the rate learned from decoding over the demuxer's r_frame_rate.
      ost->st->r_frame_rate = ist->learned_frame_rate.num ? ist->learned_frame_rate : ist->st->r_frame_rate;
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_ATTACHMENT:
    case AVMEDIA_TYPE_UNKNOWN:
      break;
    default:
      throw EAVError("unknown codec type");
  }
  return 0;
}

// Opens the decoder only for streams that are decoded, and throws when the decoder is missing or
// fails to open. Clearing next_pts and next_dts lets the first packet set the stream's times.
int TAVTranscoder::init_input_stream(int ist_index) {
  InputStream& ist = *input_streams[static_cast<size_t>(ist_index)];
  if (ist.decoding_needed) {
    follow_stream_codec(&ist);
    if (!ist.dec) throw EAVError("Decoder not found for input stream");
    // AV_DICT_DONT_OVERWRITE keeps a compute_edt the user gave.
    if (ist.dec->id == AV_CODEC_ID_DVB_SUBTITLE && (ist.decoding_needed & 1))
      av::av_dict_set(&ist.decoder_opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
    // Threading defaults to auto unless the options already name a thread count.
    if (!av::av_dict_get(ist.decoder_opts, "threads", nullptr, 0))
      av::av_dict_set(&ist.decoder_opts, "threads", "auto", 0);
    if (av::avcodec_open2(ist.dec_ctx, ist.dec, &ist.decoder_opts) < 0)
      throw EAVError("Error while opening decoder for input stream");
  }
  ist.next_pts = AV_NOPTS_VALUE;
  ist.next_dts = AV_NOPTS_VALUE;
  return 0;
}

int TAVTranscoder::transcode_init() {
  // Outputs of a complex graph with one input take that input as source.
  for (auto& fg : filtergraphs) {
    for (auto& ofilter : fg->outputs) {
      POutputStream ost = ofilter->ost;
      if (!ost || ost->source_index >= 0 || fg->inputs.size() != 1) continue;
      // The scan runs from the last input stream down. The first match found, the highest index,
      // becomes the source.
      for (int k = static_cast<int>(input_streams.size()) - 1; k >= 0; --k) {
        if (input_streams[static_cast<size_t>(k)].get() == fg->inputs[0]->ist) {
          ost->source_index = k;
          break;
        }
      }
    }
  }

  // Rate emulation measures each stream's dts against the time elapsed since this start.
  if (options().RateEmu()) {
    for (auto& ist : input_streams) ist->start = av::av_gettime_relative();
  }

  for (auto& of : output_files) {
    // An output with no streams is an error unless its format allows that. A recorded reason for
    // leaving streams out is preferred as the message.
    if (!of->ctx->nb_streams && !(of->ctx->oformat->flags & AVFMT_NOSTREAMS))
      throw EAVError(left_out_reason.empty() ? "Output file does not contain any stream" : left_out_reason);
  }

  for (auto& fg : filtergraphs) {
    if (!fg->graph) continue;
    conv.MarkErrorCause();
    if (configure_graph(fg.get()) < 0) throw graph_failure("Error configuring filters.");
  }

  for (auto& owned : output_streams) {
    POutputStream ost = owned.get();
    PInputStream ist = get_input_stream(ost);
    if (ist) {
      // A cover picture stays one, copied or encoded: the muxers that store
      // covers (mp3, flac, mp4) know it by this mark.
      ost->st->disposition = ist->st->disposition;
    } else {
      // A stream with no source is marked default only when it is the sole video or audio stream
      // of its kind in its file.
      AVFormatContext* oc = output_files[static_cast<size_t>(ost->file_index)]->ctx;
      bool same_type = false;
      for (unsigned j = 0; j < oc->nb_streams; ++j)
        if (oc->streams[j] != ost->st && oc->streams[j]->codecpar->codec_type == ost->enc_ctx->codec_type)
          same_type = true;
      if (!same_type && (ost->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO ||
                         ost->enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO))
        ost->st->disposition = AV_DISPOSITION_DEFAULT;
    }
    if (ost->stream_copy) {
      int ret = init_output_stream_streamcopy(ost, ist);
      if (ret < 0) return ret;
    } else {
      if (ist) {
        // These decoder properties are handed to the encoder set up next.
        ost->enc_ctx->bits_per_raw_sample = ist->dec_ctx->bits_per_raw_sample;
        ost->enc_ctx->chroma_sample_location = ist->dec_ctx->chroma_sample_location;
      }
      init_output_stream_encode(ost, ist);
    }
  }

  // Decoders first: a subtitle decoder makes its header (the one its
  // encoder copies) only when it opens.
  for (size_t i = 0; i < input_streams.size(); ++i) init_input_stream(static_cast<int>(i));

  // Each encoded stream opens its encoder here, after the decoders. A copied stream only has its
  // encoder options applied to its context.
  for (auto& owned : output_streams) {
    POutputStream ost = owned.get();
    if (ost->encoding_needed) {
      open_output_stream_encoder(ost);
    } else if (av::av_opt_set_dict(ost->enc_ctx, &ost->encoder_opts) < 0) {
      // A copied stream keeps the time base its copy rules gave it.
      throw EAVError("Error setting up codec context options.");
    }
  }

  for (auto& f : input_files) {
    AVFormatContext* ic = f->ctx;
    // A program is discarded unless at least one of its streams is kept. The program's stream
    // indexes are offset by the file's ist_index, and indexes past input_streams are ignored.
    for (unsigned i = 0; i < ic->nb_programs; ++i) {
      AVProgram* p = ic->programs[i];
      AVDiscard discard = AVDISCARD_ALL;
      for (unsigned j = 0; j < p->nb_stream_indexes; ++j) {
        size_t k = static_cast<size_t>(f->ist_index) + p->stream_index[j];
        if (k < input_streams.size() && !input_streams[k]->discard) {
          discard = AVDISCARD_DEFAULT;
          break;
        }
      }
      p->discard = discard;
    }
  }

  // Bitstream filters are set up after the encoders open and before any header is written.
  for (auto& owned : output_streams) init_output_bsfs(owned.get());

  for (auto& of : output_files) {
    hold_chapters(*of);
    // The header write takes the muxer options in of->opts.
    if (av::avformat_write_header(of->ctx, &of->opts) < 0) {
      // A device that refuses the header's bytes is no matter of codec parameters.
      if (of->ctx->pb && of->ctx->pb->error < 0)
        raise_muxer_failure(*of, Format("Could not write to output file %s: %s", of->ctx->url,
                                        AVErrorText(of->ctx->pb->error).c_str()));
      // The muxer's reason is its last error line, reported beside this message.
      raise_muxer_failure(*of, "Could not write header for output file  (incorrect codec parameters ?)");
    }
    // Marks the header as written only after avformat_write_header succeeded.
    of->header_written = true;
    check_muxer_refusal(*of);
  }
  return 0;
}
