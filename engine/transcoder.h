// The transcode core of one converter: the conversion's tables and the
// stages that fill them. Each stage lives in a file of its own:
//   ffmpeg_opt.cpp          option plumbing
//   ffmpeg_open_input.cpp   opening input files
//   ffmpeg_open_output.cpp  opening output files and their streams
//   ffmpeg_filter.cpp       filter graphs, input and output filters
//   ffmpeg_prepare.cpp      stream preparation and the output headers
//   ffmpeg_loop.cpp         the transcode loop and its scheduling
//   ffmpeg_read.cpp         reading input packets, reader threads, time-stamp repair
//   ffmpeg_packet.cpp       one input packet: decoding road and stream copy
//   ffmpeg_decode.cpp       decoders feeding the filter graphs
//   ffmpeg_encode.cpp       filtered frames, encoders and their set-up
//   ffmpeg_mux.cpp          bitstream filters and the muxer write
//   ffmpeg_report.cpp       progress figures and statistics
//   ffmpeg_cleanup.cpp      releasing a conversion
// The converter (AVConverter.h) owns one transcoder for its whole life and
// is the shell around it: options, state, events and the worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ffmpeg_records.h"
#include "media/StringList.h"
#include "media/errors.h"

class TAVConverter;
class TAVConvertOptions;

// Replaces layout with the one of mask, or with the default layout of
// channels when mask is 0.
void SetChannelLayout(AVChannelLayout& layout, uint64_t mask, int channels);

// Which input stream this is and what it carries, for the end of a
// conversion that names it: "#0:1 is the sound".
std::string StreamCarrying(const InputStream& ist);

class TAVTranscoder {
 public:
  explicit TAVTranscoder(TAVConverter& owner);
  ~TAVTranscoder();
  TAVTranscoder(const TAVTranscoder&) = delete;
  TAVTranscoder& operator=(const TAVTranscoder&) = delete;

  TAVConverter& conv;
  TAVConvertOptions& options();

  // ---- the conversion's tables ----
  std::vector<std::unique_ptr<TAVFilterGraph>> filtergraphs;  // complex graphs first
  AVDictionary* format_opts = nullptr;
  AVDictionary* codec_opts = nullptr;
  std::vector<std::unique_ptr<InputStream>> input_streams;
  int64_t TempStartTime = 0;
  unsigned sws_flags = 4;  // SWS_BICUBIC
  std::vector<std::unique_ptr<InputFile>> input_files;
  std::vector<std::unique_ptr<TOutputFile>> output_files;
  std::vector<AVStreamMap> stream_maps;
  std::vector<std::unique_ptr<OutputStream>> output_streams;
  AVCodecContext* avcodec_opts[AVMEDIA_TYPE_NB] = {};
  AVFormatContext* avformat_opts = nullptr;
  SwsContext* sws_opts = nullptr;
  const AVOutputFormat* file_oformat = nullptr;
  uint8_t* subtitle_out = nullptr;
  // Kept output parameters: a zero option keeps the earlier value.
  int _AudioChannels = 0;
  int _AudioSampleRate = 0;
  int _AudioSampleFmt = -1;
  int _FrameWidth = 0;
  int _FrameHeight = 0;
  AVDictionary* swr_opts = nullptr;
  AVDictionary* resample_opts = nullptr;

  // Set by Stop, clean-up and failures: blocking reads of the inputs give up
  // (FFmpeg's interrupt callback) and reader threads end.
  std::atomic<bool> abort_request{false};
  static int decode_interrupt_cb(void* opaque);
  // Answers whether Stop was asked: an output waiting for its pipe's reader
  // gives up (a stopped conversion still finishes outputs that take data).
  static int stop_interrupt_cb(void* opaque);

  // ---- option plumbing (ffmpeg_opt.cpp) ----
  void init_opts();
  void uninit_opts();
  int opt_default(const char* opt, const char* arg);
  AVDictionary* filter_codec_opts(AVDictionary* opts, AVCodecID codec_id, bool encoder);
  AVDictionary** setup_find_stream_info_opts(AVFormatContext* s);
  static void remove_avoptions(AVDictionary** a, AVDictionary* b);
  static void assert_avoptions(AVDictionary** m);
  void opt_map();
  void opt_filter_complex(const std::string& desc);
  void ApplyAdvancedOptions(const TStringList& list);
  void ApplyTSScale();
  void InitFormat();
  void InitOutputParams();
  // Back to the first conversion's kept output parameters (all zero).
  void ForgetOutputParams();
  int GetSampleFmt();

  // ---- inputs (ffmpeg_open_input.cpp) ----
  void open_input_file(int index);
  void add_input_streams(AVFormatContext* ic, int file_index);
  const AVCodec* choose_decoder(AVFormatContext* s, AVStream* st);

  // ---- outputs (ffmpeg_open_output.cpp) ----
  void open_output_file(int index);
  // Refuse an output that is one of the input files (by any path or link):
  // every output before any file is opened, and one output before it is opened.
  void check_outputs_spare_inputs();
  // A further file the output writes (written) is checked the same way.
  void check_output_spares_inputs(const std::string& output, const std::string& written = {});
  // Why output may not write url (the output's own name or a further file
  // its muxer opens): it is one of the input files. Empty when it may.
  std::string refusal_to_write(const std::string& output, const std::string& url) const;
  // The muxer's failure: the refused file's reason when it was refused one,
  // else failure. Raises.
  // A write's failure, with the reason where copied pictures without
  // presentation times reached a muxer that needs them.
  std::string explain_write_failure(const TOutputFile& of, int ret, const std::string& failure);
  [[noreturn]] static void raise_muxer_failure(const TOutputFile& of, const std::string& failure);
  // Raises the reason when the muxer was refused a file, even if it went on.
  static void check_muxer_refusal(const TOutputFile& of);
  POutputStream new_output_stream(AVFormatContext* oc, AVMediaType type, int source_index);
  POutputStream new_video_stream(AVFormatContext* oc, int source_index);
  POutputStream new_audio_stream(AVFormatContext* oc, int source_index);
  // The option lines that fix an audio encoder's rate or channels become the
  // stream's own settings, so the graph delivers them and the encoder is
  // opened with exactly what the graph delivers.
  void take_audio_format_options(POutputStream ost);
  POutputStream new_subtitle_stream(AVFormatContext* oc, int source_index);
  POutputStream new_data_stream(AVFormatContext* oc, int source_index);
  POutputStream new_attachment_stream(AVFormatContext* oc, int source_index);
  POutputStream new_unknown_stream(AVFormatContext* oc, int source_index);
  void choose_encoder(AVFormatContext* s, POutputStream ost, const std::string& codec_name);
  // An encoded cover picture gets an image encoder where the container keeps
  // covers only as pictures.
  void choose_cover_encoder(AVFormatContext* s, POutputStream ost, int source_index);
  // The chapters of the first input that has any, moved and cut to the
  // output's span.
  void copy_chapters(TOutputFile& of);
  // Matroska and QuickTime files write the chapters they have with their
  // header: they are kept back until the trailer, which writes them too, so
  // that an output that ends early (a stop) can still cut them. Other
  // muxers read them when they finish, or only at the header.
  static void hold_chapters(TOutputFile& of);
  // Before the trailer: the chapters held back are given to the muxer, and
  // when the output ended early (stopped, failed) those that start after
  // its media are dropped and the last ends with the media.
  void finish_chapters(TOutputFile& of, bool ended_early);
  // Where the output's media ends (microseconds); AV_NOPTS_VALUE before any.
  int64_t media_end(const TOutputFile& of) const;
  // Tags of the first input file and of each output stream's source stream.
  void copy_metadata(TOutputFile& of);
  static const AVCodec* find_codec_or_die(const std::string& name, AVMediaType type, bool encoder);

  // ---- filter graphs (ffmpeg_filter.cpp) ----
  PFilterGraph init_simple_filtergraph(PInputStream ist, POutputStream ost);
  int configure_filtergraph(PFilterGraph fg);
  void free_filtergraph(PFilterGraph fg);
  // avfilter_graph_config, remembering that the graph can run; the inputs
  // that have already ended are ended in it too.
  int configure_graph(PFilterGraph fg);
  // The failure of a graph being built: the error lines FFmpeg logged while
  // it was built become the reason it is reported with.
  EAVError graph_failure(const std::string& message);
  int configure_complex_filters();
  bool ist_in_filtergraph(PFilterGraph fg, PInputStream ist);
  void init_input_filter(PFilterGraph fg, AVFilterInOut* in);
  void init_output_filter(POutputFilter ofilter, AVFormatContext* oc);
  int configure_input_filter(PFilterGraph fg, PInputFilter ifilter, AVFilterInOut* in);
  int trim_input_to_start(PFilterGraph fg, PInputStream ist, AVMediaType type, AVFilterContext*& last, int& pad);
  int configure_output_filter(PFilterGraph fg, POutputFilter ofilter, AVFilterInOut* out);
  // The colour description (primaries, transfer, matrix, range) of the
  // pictures an encoded video stream's filters give, which its encoder and
  // container are to tell: see ffmpeg_filter.cpp.
  void take_filtered_colours(POutputStream ost);
  // A blank picture of what the stream's buffer source is told it gets, in
  // the colours the stream's decoder gives; null when none can be made.
  AVFrame* blank_input_picture(PInputStream ist);

  // ---- stream preparation (ffmpeg_prepare.cpp) ----
  int transcode_init();
  int init_input_stream(int ist_index);
  PInputStream get_input_stream(POutputStream ost);
  int init_output_stream_streamcopy(POutputStream ost, PInputStream ist);

  // ---- the loop (ffmpeg_loop.cpp) ----
  void transcode();
  int transcode_step();
  // After a failure in the loop: drains the encoders that did not fail and
  // writes the trailer of every output whose header is out, so the file
  // holds what was converted up to the failure.
  void finish_outputs_after_failure();
  // Drains one stream's encoder and bitstream filters after a failure; what
  // fails here is logged and loses only what that stream still held.
  void drain_after_failure(POutputStream ost);
  // Why an output that received no media packet is empty, as far as the
  // engine knows.
  std::string empty_output_reason(const TOutputFile& of);
  POutputStream Choose_output();
  bool need_output();
  // Whether the file has reached its size limit.
  bool at_size_limit(const TOutputFile& of);
  int got_eagain();
  void reset_eagain();
  static void close_output_stream(POutputStream ost);
  static void finish_output_stream(POutputStream ost);
  int transcode_from_filter(PFilterGraph graph, PInputStream* best_ist);
  void release_stream_previews();

  // ---- input reading (ffmpeg_read.cpp) ----
  int process_input(int file_index);
  int get_input_packet(PInputFile f, AVPacket* pkt);
  int get_input_packet_mt(PInputFile f, AVPacket* pkt);
  // Packet number index of those read from the file ahead of the loop (they
  // are handed on first, in order), reading more as needed; null past the
  // file's end, a read error, or as much as may be read ahead.
  const AVPacket* read_ahead_packet(PInputFile f, size_t index);
  // The stream's first packet read ahead at number index or later, index
  // then counting past it; null when none comes within what may be read.
  const AVPacket* next_read_ahead_packet(PInputStream ist, size_t& index);
  // Whether the input can be read a second time, by a reader of its own (a
  // file that can seek; not a pipe, a capture or the system's own schemes).
  bool can_scout(PInputFile f);
  // Positions input file file_index at the start (microseconds on its time
  // line): see ffmpeg_open_input.cpp.
  bool seek_to_start(int file_index, int64_t start, std::vector<int>& keyed, int64_t& landed, int64_t& key_at);
  // A second reader of the input, at its start: a scout's, or the one that
  // looks for where late pictures begin. Null when it cannot be opened.
  AVFormatContext* open_second_reader(int file_index);
  // Where each of the input's streams given (the prober saw no packet of
  // them: pictures that begin late, a track that may carry none) has its
  // first key frame, in the stream's time base: the input is read from its
  // start until each has one. AV_NOPTS_VALUE for a stream without one in
  // the whole file.
  std::vector<int64_t> late_picture_beginnings(int file_index, const std::vector<int>& streams);
  // The stream's packet number index of those a scout found, reading on as
  // needed; null past the file's end or as many as may be held.
  const AVPacket* scout_packet(PInputStream ist, size_t& index);
  // A decoded stream of an input read once whose first frame did not come
  // while the others ran the span is left out of the output, which then
  // starts without it; the conversion says so when it finishes.
  bool left_out_as_late(size_t index, AVMediaType type);
  int streams_left_out = 0;
  // Why the last stream left out had no frame: an output left with no
  // stream at all fails for that reason.
  std::string left_out_reason;
  // A packet of the stream read ahead: whether the stream holds anything
  // from the start point on, and, for a stream the prober saw no packet of,
  // its start (where its first packet lies).
  void note_packet_read_ahead(InputStream& ist, const AVPacket* pkt);
  void free_read_ahead(PInputFile f);
  int init_input_threads();
  void free_input_threads();

  // ---- one input packet (ffmpeg_packet.cpp) ----
  int process_input_packet(PInputStream ist, const AVPacket* pkt, bool no_eof);
  // Logs a refused packet with the decoder's reason; the packet is skipped.
  void report_decode_error(PInputStream ist, int err);
  // Raises the last decoding error when decoders refused packets and not one
  // frame could be decoded from any input.
  void check_anything_decoded();
  int check_output_constraints(PInputStream ist, POutputStream ost);
  void do_streamcopy(PInputStream ist, POutputStream ost, const AVPacket* pkt);

  // ---- decoding (ffmpeg_decode.cpp) ----
  int decode_audio(PInputStream ist, AVPacket* pkt, int& got_output);
  int decode_video(PInputStream ist, AVPacket* pkt, int& got_output);
  int transcode_subtitles(PInputStream ist, AVPacket* pkt, int& got_output);
  int send_filter_eof(PInputStream ist);
  // Rebuilds every configured graph the stream feeds (its frames changed format).
  void reconfigure_filters_of(PInputStream ist);
  static int guess_input_channel_layout(PInputStream ist);
  // Sets a decoder context from the stream's parameters; false when that
  // fails.
  static bool set_decoder_context(PInputStream ist, AVCodecContext* ctx);
  // Takes the decoder of the codec the stream's packets turned out to carry.
  void follow_stream_codec(PInputStream ist);
  // The pixel aspect a video stream's buffer source is given: the one its
  // header states, else the one its decoder reports on the pictures, else 0/1.
  AVRational input_sample_aspect_ratio(PInputStream ist);
  // Whether the stream's picture size and pixel format, or sample format,
  // rate and channels, are known.
  bool input_format_known(PInputStream ist);
  // What the prober could not tell of a stream's frames (their size or
  // format, a cut file starting between key frames; their pixel aspect,
  // known only to the decoder) is taken from its first frame, decoded ahead.
  void learn_input_format(PInputStream ist);
  // Why a stream's format could not be learnt, for the user.
  std::string unknown_format_reason(PInputStream ist);
  void learn_first_frame(PInputStream ist);
  // A copied stream the prober could not measure is written with the size,
  // or rate and channels, of its first frame.
  void take_learnt_format(PInputStream ist, AVCodecParameters* par);
  // The headers a muxer writes ahead of the packets (H.264's parameter
  // sets), taken from the first packet that carries them in-band, as the
  // prober does with the packets it reads.
  void take_inband_extradata(PInputStream ist, AVCodecParameters* par);
  // The rate the spacing of the stream's first packets read ahead gives,
  // 0/0 when they tell none.
  AVRational packet_frame_rate(PInputStream ist);
  // A stream the automatic choice may take: its size (pictures) or channel
  // count (sound), or a score of its own (a cover picture).
  struct AutomaticCandidate {
    size_t index;
    int64_t measure;
    int64_t fixed_score = -1;
  };
  // The input stream of one kind the automatic choice takes: the highest
  // score, the first on a tie; -1 when none scores.
  int automatic_choice(const std::vector<AutomaticCandidate>& candidates);

  // ---- encoding (ffmpeg_encode.cpp) ----
  // Encoding rules of stream preparation (codec parameters, simple graph,
  // preview converter, two-pass) and opening the encoder.
  void init_output_stream_encode(POutputStream ost, PInputStream ist);
  // The RGBA preview of an encoded video stream, for the video-buffer event.
  void build_preview_converter(POutputStream ost);
  void open_output_stream_encoder(POutputStream ost);
  int reap_filters(bool flush);
  // Samples that are no numbers or far beyond any level become silence
  // before any encoder sees them.
  void silence_damaged_samples(POutputStream ost, AVFrame* frame);
  // A frame whose format is not the one its encoder was opened with would be
  // misread or lost: the conversion fails, saying what differs.
  void check_frame_fits_encoder(POutputStream ost, const AVFrame* frame);
  // Shows the frame to the video-buffer event; a changed picture is written
  // back into the frame.
  void video_buffer_hook(POutputStream ost, AVFrame* frame, int height);
  // Sends one frame (null: drain) and writes every packet that comes out;
  // returns the size of the last one (0 when none).
  int encode_and_write(AVFormatContext* s, POutputStream ost, const AVFrame* frame, bool locked, const char* failure);
  void do_video_out(AVFormatContext* s, POutputStream ost, AVFrame* next_picture, double sync_ipts);
  void do_audio_out(AVFormatContext* s, POutputStream ost, AVFrame* frame);
  void do_subtitle_out(AVFormatContext* s, POutputStream ost, PInputStream ist, AVSubtitle* sub);
  void flush_encoders();
  // Drains one encoder (not one that failed) into its file.
  void flush_encoder(POutputStream ost);
  bool check_recording_time(POutputStream ost);
  int64_t get_max_frames(AVMediaType type);

  // ---- muxing (ffmpeg_mux.cpp) ----
  void write_frame(AVFormatContext* s, AVPacket* pkt, POutputStream ost);
  void init_output_bsfs(POutputStream ost);
  void flush_output_bsfs();
  void flush_output_bsf(POutputStream ost);

  // ---- progress (ffmpeg_report.cpp) ----
  void print_report(int nb_ostreams, bool is_last_report);
  double get_current_pts(POutputStream ost);
  void do_video_stats(POutputStream ost, int frame_size);
  int64_t GetSourceFileSize(int index);

  // ---- clean-up (ffmpeg_cleanup.cpp) ----
  // Frees every record and FFmpeg object of the conversion; tables end empty.
  void free_conversion();
  // Whether the output file is worth keeping after the conversion's end.
  bool holds_media(const TOutputFile& of) const;

 private:
  // The regular files the inputs read, by device and inode, gathered before
  // any output is opened.
  struct InputFileId {
    uint64_t dev;
    uint64_t ino;
    std::string input;
  };
  std::vector<InputFileId> input_file_ids;
  void write_packet(AVFormatContext* s, AVPacket* pkt, POutputStream ost);
  bool reaches_start_point(const AVPacket* pkt);
  // Where a packet's media ends, in the stream's time base; AV_NOPTS_VALUE
  // without a time.
  static int64_t packet_end(const AVPacket* pkt, POutputStream ost);
  void fix_dts(AVFormatContext* s, AVPacket* pkt, POutputStream ost);
};
