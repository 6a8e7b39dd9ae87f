// The records that hold one conversion's state: one per input file, input
// stream, output file, output stream, stream map and filter graph (with its
// input and output filters). Plain data; the transcoder's stages fill and
// read them, and the clean-up releases the FFmpeg objects they hold.
//
// Every record starts zeroed as the stages expect. Records are held through
// unique_ptr in the transcoder's tables, so their addresses stay put while
// other records point at them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/av_headers.h"
#include "media/avhelpers.h"
#include "media/registry.h"
#include "media/stream_runs.h"

struct InputFile;
struct InputStream;
struct TOutputFile;
struct OutputStream;
struct TAVFilterGraph;
struct TInputFilter;
struct TOutputFilter;
class TAVReadInputThread;
class TAVTranscoder;

using PInputFile = InputFile*;
using PInputStream = InputStream*;
using POutputStream = OutputStream*;
using PFilterGraph = TAVFilterGraph*;
using PInputFilter = TInputFilter*;
using POutputFilter = TOutputFilter*;

// One opened input file.
struct InputFile {
  InputFile();
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  AVFormatContext* ctx = nullptr;  // owned: avformat_close_input at clean-up
  const TAVUrlScheme* own_scheme = nullptr;  // the system's own URL scheme, if any
  AVIOContext* own_pb = nullptr;             // its I/O context, closed after ctx
  bool eof_reached = false;
  int eagain = 0;                  // the last read answered "try again"
  int ist_index = 0;               // first stream of the file in input_streams
  int64_t ts_offset = 0;           // added to every time stamp (microseconds)
  int64_t last_ts = 0;             // dts of the last packet (microseconds)
  // The reading begins before the start point (a start time was sought):
  // what comes before it is read only to decode from a key frame.
  bool lead_in = false;
  // A copy begins at the key frame at or before the start point (or the
  // first after it, where the pictures begin later): the other streams'
  // packets that end by then (microseconds on the file's own time line) are
  // not copied, as the container cannot hide them. Unset without pictures
  // to search by.
  int64_t copy_from = AV_NOPTS_VALUE;
  int64_t recording_time = INT64_MAX;
  int64_t start_time = 0;
  // Where its time line ends (microseconds), pictures that begin late
  // included; looked up when a start is sought.
  int64_t end = AV_NOPTS_VALUE;
  // Why an output may hold nothing of this input: its start time lies past
  // its end, or could not be sought.
  std::string empty_reason;
  // The error the demuxer logged in the latest read; cleared by a clean read.
  std::string read_trouble;
  bool end_noted = false;          // how the reading ended has been looked at
  int nb_streams = 0;              // streams known when the file was opened
  int rate_emu = 0;
  std::unique_ptr<TAVReadInputThread> thread;  // only with two or more inputs
  AVThreadMessageQueue* in_thread_queue = nullptr;
  bool joined = false;
  bool non_blocking = false;
  // Reads made before the loop (a decoder learning from a stream's first
  // picture) and not yet handed on, oldest first: the packet, or the result
  // that ended the reading, and the error line the read logged.
  struct ReadAhead {
    AVPacket* pkt = nullptr;  // owned
    int ret = 0;
    std::string trouble;
    int64_t ran = 0;          // the longest run of the file's streams once this was read
  };
  std::deque<ReadAhead> read_ahead;
  size_t read_ahead_bytes = 0;
  // How far the streams have run while reading ahead.
  TStreamRuns runs;
  // The error line logged when the packet last handed on was read ahead.
  std::string served_trouble;
};

// Why a look through the packets read ahead found none of a stream: the
// file ended (or failed), as much was read ahead as may be, or the other
// streams went a span past the start without it.
enum class ReadAheadEnd { None, FileEnd, Memory, Span };

// What may be read ahead of the loop (a stream's first frame, or whether a
// stream carries packets at all): what the packets hold with what each costs
// beside its data, so that many small packets (sound in frames of 64
// samples) count too.
constexpr size_t kReadAheadBytes = static_cast<size_t>(64) << 20;

// Looking further for a stream's first packets in an input that can seek,
// once the others have run the span without them: a reader of the same file
// of its own, whose other packets are dropped as they come, so that nothing
// more is held than the stream's own first packets.
struct StreamScout {
  ~StreamScout();
  AVFormatContext* ctx = nullptr;  // owned
  std::deque<AVPacket*> packets;   // owned: the stream's packets found
  size_t first = 0;                // the number of the oldest packet kept
  size_t bytes = 0;
  bool ended = false;              // the file ended, or the reader failed
};

// A stream's packets handed on from the scout are numbered from here on, past
// any number of packets read ahead.
constexpr size_t kScoutIndex = static_cast<size_t>(1) << 62;

// One demuxed stream of an input file. Times are microseconds.
struct InputStream {
  int file_index = 0;
  AVStream* st = nullptr;
  int discard = 1;                 // no output uses the stream (yet)
  int decoding_needed = 0;         // 1 = for an output stream, 2 = for a filter graph
  AVCodecContext* dec_ctx = nullptr;  // owned; pkt_timebase = st->time_base
  const AVCodec* dec = nullptr;
  AVFrame* decoded_frame = nullptr;   // owned
  AVFrame* filter_frame = nullptr;    // owned

  int64_t start = 0;               // rate emulation start (monotonic clock)
  int64_t next_dts = 0;
  int64_t dts = 0;
  int64_t next_pts = 0;
  int64_t pts = 0;
  int wrap_correction_done = 0;
  int64_t filter_in_rescale_delta_last = AV_NOPTS_VALUE;
  double ts_scale = 1.0;
  int saw_first_ts = 0;
  AVDictionary* decoder_opts = nullptr;  // owned
  AVRational framerate = {0, 0};   // forced input rate; nothing sets it
  int top_field_first = 0;

  // Last decoded format, to notice a change that needs the graphs rebuilt.
  int resample_height = 0;
  int resample_width = 0;
  int resample_pix_fmt = 0;
  int resample_sample_fmt = 0;
  int resample_sample_rate = 0;
  int resample_channels = 0;
  uint64_t resample_channel_layout = 0;
  // Pixel aspect of the first decoded picture, then of each that changed the
  // format: what a stream stating none is shown with.
  AVRational resample_sar = {0, 1};
  bool resample_sar_known = false;
  // The prober saw packets of the stream: what it states of the stream's
  // timing was measured, not guessed.
  bool probed = false;
  // Frame rate of a stream the prober saw no packet of: the one its decoder
  // reports on the first picture, else the spacing of its first packets.
  AVRational learned_frame_rate = {0, 0};
  // The stream's start is its first packet's time (the demuxer gave it the
  // file's): set once that packet was read ahead.
  bool first_packet_timed = false;
  // The first frame was decoded ahead (once, before the loop, whatever came
  // of it): reading ahead later would race the input's reader thread.
  bool first_frame_sought = false;
  // Its first frame is being decoded ahead: a scout looking for it reads on
  // past what it may hold, letting the oldest packets go.
  bool seeking_first_frame = false;
  // A packet of the stream was read ahead; until then, looking for one ends
  // once the other streams are a span past the start without it.
  bool read_ahead_found = false;
  // A packet of it read ahead lies at or after the start point.
  bool packet_past_start = false;
  // Where the last look through the packets read ahead ended without one of
  // the stream's.
  ReadAheadEnd read_ahead_end = ReadAheadEnd::None;

  // Decoding times (stream time base) of the drain requests sent so far: the
  // frames a decoder hands out while drained carry none of their own.
  std::deque<int64_t> drain_dts;

  // Where its first packets were looked for past the span; freed before the
  // loop.
  std::unique_ptr<StreamScout> scout;
  // The input was positioned at a key frame of this picture stream at or
  // before the start: its packets before that key frame are dropped.
  bool skip_to_key_frame = false;
  // One of those lay past the start: the key frame it needed was lost.
  bool lost_key_frame = false;

  std::vector<PInputFilter> filters;  // buffer sources this stream feeds (not owned)
  int64_t nb_packets = 0;
  bool cut_short = false;          // its latest packet could be read only in part
  int64_t frames_decoded = 0;      // frames (or subtitles) the decoder gave
  // Decoded frames that reach the start point, which the time stamps put at
  // 0: what the trim at a graph's input lets through to the filters.
  int64_t frames_from_start = 0;
  int decode_errors = 0;           // packets the decoder refused
  int decode_error = 0;            // the last refusal's error code
};

// One output file.
struct TOutputFile {
  AVFormatContext* ctx = nullptr;  // owned: pb closed, then the context freed
  const TAVUrlScheme* own_scheme = nullptr;  // pb opened by an own URL scheme
  AVDictionary* opts = nullptr;    // muxer options for the header; owned
  int ost_index = 0;               // first stream of the file in output_streams
  int64_t recording_time = INT64_MAX;
  int64_t start_time = 0;
  int64_t limit_filesize = INT64_MAX;
  bool header_written = false;     // a trailer is written only after a header
  bool trailer_written = false;
  bool trailer_failed = false;     // the file could not be finished: it is broken
  // The folders the conversion made for the output (deepest first). When the
  // conversion ends without a media packet in the file (a failure, a stop),
  // or the file could not be finished, they are removed again with every
  // file the conversion created for it (CreatedFiles).
  std::vector<std::string> created_folders;
  int64_t packets_written = 0;     // packets with media handed to the muxer
  // The input stream ("#0:0") whose copied pictures reached the muxer
  // without a presentation time, which most containers refuse; empty if none.
  std::string untimed_pictures;
  // Chapters kept out of a header that would write them at once (Matroska,
  // QuickTime): the muxer writes them with its trailer, when the end of the
  // media is known. They stay in ctx->chapters; this many of them, until
  // given back.
  unsigned held_chapters = 0;
  // Every file the muxer opens for writing (its own, segments, playlists,
  // numbered pictures) is checked against the inputs first: the context's
  // io_open is the transcoder's, which hands on to FFmpeg's own opening.
  TAVTranscoder* owner = nullptr;
  int (*default_io_open)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
  // Why the muxer was refused a file. Some muxers go on without the file
  // (a playlist's segment): the conversion fails with this reason all the same.
  void SetRefusedWrite(const std::string& why) {
    std::lock_guard<std::mutex> lock(lock_);
    if (refused_write.empty()) refused_write = why;
    refused = true;
  }
  bool WasRefusedWrite() const { return refused.load(); }
  std::string RefusedWrite() const {
    std::lock_guard<std::mutex> lock(lock_);
    return refused_write;
  }
  // Local files that did not exist before the muxer opened them for writing:
  // the output itself, segments, playlists, numbered pictures.
  void NoteCreated(const std::string& path) {
    std::lock_guard<std::mutex> lock(lock_);
    created_files.push_back(path);
  }
  std::vector<std::string> CreatedFiles() const {
    std::lock_guard<std::mutex> lock(lock_);
    return created_files;
  }

 private:
  // Guards the refusal and the created files: a muxer may open files on a
  // thread of its own.
  mutable std::mutex lock_;
  std::string refused_write;
  std::atomic<bool> refused{false};
  std::vector<std::string> created_files;
};

// One output stream.
struct OutputStream {
  int file_index = 0;
  int index = 0;                   // index of st in its file
  int source_index = -1;           // input_streams index, -1 for none
  AVStream* st = nullptr;          // owned by the file's context
  bool encoding_needed = false;
  int frame_number = 0;
  PInputStream sync_ist = nullptr;
  int64_t sync_opts = 0;           // next output position, encoder time base
  int64_t first_pts = 0;
  int64_t last_mux_dts = AV_NOPTS_VALUE;  // in st->time_base
  // Where the media handed to the muxer ends: the latest end of a packet
  // (its time and duration), in st->time_base.
  int64_t media_end = AV_NOPTS_VALUE;

  // Bitstream filter chain, in the order named; each packet runs through all.
  std::vector<AVBSFContext*> bsf_ctx;   // owned: av_bsf_free at clean-up

  AVCodecContext* enc_ctx = nullptr;  // owned
  const AVCodec* enc = nullptr;       // null for stream copy
  int64_t max_frames = INT64_MAX;
  AVFrame* filtered_frame = nullptr;  // owned
  AVFrame* last_frame = nullptr;      // owned
  int last_dropped = 0;
  bool damaged_samples_reported = false;  // damaged samples silenced were logged once
  // The encoder refused a frame or its drain: it is not drained (again).
  bool encoder_failed = false;
  int64_t frames_filtered = 0;     // frames its buffer sink gave
  int last_nb0_frames[3] = {0, 0, 0};

  AVRational frame_rate = {0, 0};       // forced output rate
  AVRational frame_aspect_ratio = {0, 0};

  FILE* logfile = nullptr;            // first-pass statistics
  POutputFilter filter = nullptr;     // buffer sink feeding the stream (not owned)
  std::string avfilter;               // simple graph text; empty when none

  // Preview of encoded video: RGBA copy shown to the video-buffer event.
  int h_sub = 0;
  int v_sub = 0;
  SwsContext* sws_ctx = nullptr;
  SwsContext* sws_ctx_chg = nullptr;
  AVFrame* frame_rgb = nullptr;
  uint8_t* rgb_buf = nullptr;
  std::unique_ptr<TAVBitmap> bitmap;

  int64_t sws_flags = 0;
  AVDictionary* encoder_opts = nullptr;   // owned
  AVDictionary* swr_opts = nullptr;       // owned
  AVDictionary* resample_opts = nullptr;  // owned
  // The option lines (name=value) that set an audio stream's sample rate or
  // channels, as given: a graph that cannot make them fails naming them.
  std::vector<std::string> format_option_lines;

  int finished = 0;      // 1 = encoder finished, 2 = muxer finished
  int unavailable = 0;   // waits for an input that answered "try again"
  int stream_copy = 0;
  bool cover_image = false;        // a cover picture given an image encoder of its own
};

// One stream selected by a line of the stream maps.
struct AVStreamMap {
  int file_index = 0;
  int stream_index = 0;
  int sync_file_index = 0;
  int sync_stream_index = 0;
};

// Input of a filter graph: a buffer source fed by one input stream.
struct TInputFilter {
  AVFilterContext* filter = nullptr;
  PInputStream ist = nullptr;
  PFilterGraph graph = nullptr;
  std::string aname;  // the pad it connects to
  // The stream's end was given to the graph. A graph rebuilt later (another
  // input changed its format) has a new buffer source that must be told too,
  // or the graph would wait for this input for ever.
  bool eof = false;
};

// Output of a filter graph: a buffer sink feeding one output stream.
struct TOutputFilter {
  AVFilterContext* filter = nullptr;
  POutputStream ost = nullptr;
  PFilterGraph graph = nullptr;
  AVFilterInOut* out_tmp = nullptr;  // unconnected output of a complex graph
  std::string aname;
};

// One filter graph of the engine: complex (one per line of the complex
// filter list) or simple (one output stream's own graph).
struct TAVFilterGraph {
  int index = 0;
  std::string graph_desc;          // UTF-8; empty for a simple graph
  AVFilterGraph* graph = nullptr;  // owned: avfilter_graph_free
  bool configured = false;         // graph configured whole: its sinks can be read
  std::vector<std::unique_ptr<TInputFilter>> inputs;
  std::vector<std::unique_ptr<TOutputFilter>> outputs;
};
