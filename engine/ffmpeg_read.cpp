// Input reading: the next packet of one input file (straight from the demuxer,
// or from the file's reader thread when there are several inputs), end of
// file, and the time-stamp repairs (wrap-around, file offset, scale,
// discontinuities) before the packet goes on to process_input_packet.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"
#include "media/key_frame_search.h"
#include "media/named_file.h"

// Reads one input file into its packet queue until end of file, a read
// error, a refused send (free_input_threads) or an abort request.
class TAVReadInputThread {
 public:
  TAVReadInputThread(TAVTranscoder& conv, PInputFile input) : FConverter(conv), FInput(input) {
    thread_ = std::thread([this] { Execute(); });
  }
  ~TAVReadInputThread() { WaitFor(); }
  void WaitFor() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Execute();
  TAVTranscoder& FConverter;
  PInputFile FInput;
  std::thread thread_;
};

InputFile::InputFile() = default;
InputFile::~InputFile() = default;

namespace {
// The queue carries packet pointers: whoever holds the pointer owns the
// packet, so the reader gives a packet away whole and never frees it again.
void FreeQueuedPacket(void* msg) { av::av_packet_free(static_cast<AVPacket**>(msg)); }
}  // namespace

void TAVReadInputThread::Execute() {
  int flags = FInput->non_blocking ? AV_THREAD_MESSAGE_NONBLOCK : 0;
  for (;;) {
    if (FConverter.abort_request.load()) {
      av::av_thread_message_queue_set_err_recv(FInput->in_thread_queue, AVERROR_EXIT);
      break;
    }
    AVPacket* pkt = av::av_packet_alloc();
    if (!pkt) {
      av::av_thread_message_queue_set_err_recv(FInput->in_thread_queue, AVERROR(ENOMEM));
      break;
    }
    int ret = av::av_read_frame(FInput->ctx, pkt);
    if (ret < 0) av::av_packet_free(&pkt);
    if (ret == AVERROR(EAGAIN)) {
      av::av_usleep(10000);
      continue;
    }
    if (ret < 0) {
      av::av_thread_message_queue_set_err_recv(FInput->in_thread_queue, ret);
      break;
    }
    ret = av::av_thread_message_queue_send(FInput->in_thread_queue, &pkt, flags);
    if (flags && ret == AVERROR(EAGAIN)) {
      flags = 0;
      ret = av::av_thread_message_queue_send(FInput->in_thread_queue, &pkt, flags);
    }
    if (ret < 0) {
      // Refused: the packet never reached the queue and is still ours.
      av::av_packet_free(&pkt);
      av::av_thread_message_queue_set_err_recv(FInput->in_thread_queue, ret);
      break;
    }
  }
}

int TAVTranscoder::init_input_threads() {
  if (input_files.size() <= 1) return 0;
  for (auto& owned : input_files) {
    InputFile& f = *owned;
    AVFormatContext* ic = f.ctx;
    if (ic->pb ? !ic->pb->seekable : std::string(ic->iformat->name) != "lavfi") f.non_blocking = true;
    int ret = av::av_thread_message_queue_alloc(&f.in_thread_queue, 16, sizeof(AVPacket*));
    if (ret < 0) return ret;
    av::av_thread_message_queue_set_free_func(f.in_thread_queue, FreeQueuedPacket);
    f.joined = false;
    f.thread = std::make_unique<TAVReadInputThread>(*this, &f);
  }
  return 0;
}

void TAVTranscoder::free_input_threads() {
  if (input_files.size() <= 1) return;
  for (auto& owned : input_files) {
    InputFile& f = *owned;
    if (!f.in_thread_queue) continue;
    // A refused send ends the reader; the queue frees what it still holds.
    av::av_thread_message_queue_set_err_send(f.in_thread_queue, AVERROR_EOF);
    av::av_thread_message_flush(f.in_thread_queue);
    if (f.thread) f.thread->WaitFor();
    f.thread.reset();
    f.joined = true;
    av::av_thread_message_queue_free(&f.in_thread_queue);
  }
}

namespace {
constexpr size_t kPacketOverhead = sizeof(AVPacket) + sizeof(InputFile::ReadAhead) + 128;

// What the packet holds: its buffer as allocated (demuxers take buffers of
// a rounded size from pools), and its records.
size_t PacketCost(const AVPacket* pkt) {
  const size_t data = pkt->buf ? pkt->buf->size : static_cast<size_t>(pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE;
  return data + kPacketOverhead;
}

// Demuxers skip the packets of discarded streams (Matroska, MP4): while
// reading ahead every stream is read, since an output may still take it.
class ReadEveryStream {
 public:
  explicit ReadEveryStream(AVFormatContext* ic) : ic_(ic) {
    for (unsigned i = 0; i < ic_->nb_streams; ++i) {
      saved_.push_back(ic_->streams[i]->discard);
      if (ic_->streams[i]->discard == AVDISCARD_ALL) ic_->streams[i]->discard = AVDISCARD_DEFAULT;
    }
  }
  ~ReadEveryStream() {
    for (size_t i = 0; i < saved_.size() && i < ic_->nb_streams; ++i) ic_->streams[i]->discard = saved_[i];
  }
  ReadEveryStream(const ReadEveryStream&) = delete;
  ReadEveryStream& operator=(const ReadEveryStream&) = delete;

 private:
  AVFormatContext* ic_;
  std::vector<AVDiscard> saved_;
};
}  // namespace

int TAVTranscoder::get_input_packet_mt(PInputFile f, AVPacket* pkt) {
  AVPacket* queued = nullptr;
  int ret = av::av_thread_message_queue_recv(f->in_thread_queue, &queued,
                                             f->non_blocking ? AV_THREAD_MESSAGE_NONBLOCK : 0);
  if (ret < 0) return ret;
  av::av_packet_move_ref(pkt, queued);
  av::av_packet_free(&queued);
  return 0;
}

int TAVTranscoder::get_input_packet(PInputFile f, AVPacket* pkt) {
  if (f->rate_emu) {
    for (int i = 0; i < f->nb_streams; ++i) {
      const InputStream& ist = *input_streams[static_cast<size_t>(f->ist_index + i)];
      if (ist.dts > av::av_gettime_relative() - ist.start) return AVERROR(EAGAIN);
    }
  }
  f->served_trouble.clear();
  if (!f->read_ahead.empty()) {
    InputFile::ReadAhead ahead = std::move(f->read_ahead.front());
    f->read_ahead.pop_front();
    f->served_trouble = std::move(ahead.trouble);
    if (ahead.ret < 0) return ahead.ret;
    f->read_ahead_bytes -= PacketCost(ahead.pkt);
    av::av_packet_move_ref(pkt, ahead.pkt);
    av::av_packet_free(&ahead.pkt);
    return 0;
  }
  if (input_files.size() > 1) return get_input_packet_mt(f, pkt);
  return av::av_read_frame(f->ctx, pkt);
}

const AVPacket* TAVTranscoder::read_ahead_packet(PInputFile f, size_t index) {
  while (index >= f->read_ahead.size()) {
    // Once the input's reader thread runs, the demuxer is its own.
    if (f->thread) return nullptr;
    if (!f->read_ahead.empty() && f->read_ahead.back().ret < 0) return nullptr;
    if (f->read_ahead_bytes >= kReadAheadBytes) return nullptr;
    InputFile::ReadAhead ahead;
    ahead.pkt = av::av_packet_alloc();
    if (!ahead.pkt) return nullptr;
    const int64_t errorLines = conv.ErrorLinesReceived();
    {
      ReadEveryStream every(f->ctx);
      ahead.ret = av::av_read_frame(f->ctx, ahead.pkt);
    }
    // Nothing was taken from the input: the loop asks again.
    if (ahead.ret == AVERROR(EAGAIN)) {
      av::av_packet_free(&ahead.pkt);
      return nullptr;
    }
    if (conv.ErrorLinesReceived() != errorLines) ahead.trouble = Trim(conv.LastErrorMessage());
    if (ahead.ret < 0) {
      av::av_packet_free(&ahead.pkt);
    } else {
      f->read_ahead_bytes += PacketCost(ahead.pkt);
      f->runs.Note(f->ctx, ahead.pkt);
      ahead.ran = f->runs.Longest();
      if (ahead.pkt->stream_index < f->nb_streams)
        note_packet_read_ahead(*input_streams[static_cast<size_t>(f->ist_index + ahead.pkt->stream_index)],
                               ahead.pkt);
    }
    f->read_ahead.push_back(std::move(ahead));
  }
  return f->read_ahead[index].pkt;
}

const AVPacket* TAVTranscoder::next_read_ahead_packet(PInputStream ist, size_t& index) {
  PInputFile f = input_files[static_cast<size_t>(ist->file_index)].get();
  // Once a scout looks for the stream, its packets come from there: looking
  // through what is read ahead again would read on, holding all it passes.
  if (index < kScoutIndex && ist->scout) index = kScoutIndex;
  if (index < kScoutIndex) {
    bool span = false;
    while (const AVPacket* pkt = read_ahead_packet(f, index++)) {
      if (pkt->stream_index == ist->st->index) {
        ist->read_ahead_found = true;
        return pkt;
      }
      // A stream that has not come while the others ran the span is taken
      // not to come: a live input would wait for it, a long file be read far
      // ahead.
      if (!ist->read_ahead_found && f->read_ahead[index - 1].ran >= kLateStreamSpan) {
        span = true;
        break;
      }
    }
    ist->read_ahead_end = span                                      ? ReadAheadEnd::Span
                          : f->read_ahead_bytes >= kReadAheadBytes ? ReadAheadEnd::Memory
                                                                    : ReadAheadEnd::FileEnd;
    // A file that can seek holds the stream however late it comes: a reader
    // of its own looks on without holding what it passes.
    if (ist->read_ahead_found || ist->read_ahead_end == ReadAheadEnd::FileEnd || !can_scout(f)) return nullptr;
    index = kScoutIndex;
  }
  size_t at = index - kScoutIndex;
  const AVPacket* pkt = scout_packet(ist, at);
  if (!pkt) {
    ist->read_ahead_end = ist->scout && ist->scout->ended ? ReadAheadEnd::FileEnd : ReadAheadEnd::Memory;
    return nullptr;
  }
  index = kScoutIndex + at + 1;
  ist->read_ahead_found = true;
  // The scout found it: the span is no longer why it is missing.
  ist->read_ahead_end = ReadAheadEnd::None;
  return pkt;
}

bool TAVTranscoder::can_scout(PInputFile f) { return !f->own_scheme && !f->thread && InputCanSeek(f->ctx); }

StreamScout::~StreamScout() {
  for (AVPacket*& pkt : packets) av::av_packet_free(&pkt);
  av::avformat_close_input(&ctx);
}

namespace {
// The scout's stream that is the main reader's st: the same identifier (a
// transport stream's PID, a Matroska track) and kind.
bool SameStream(const AVStream* scouted, const AVStream* st) {
  return scouted->id == st->id && scouted->codecpar->codec_type == st->codecpar->codec_type &&
         (st->id != 0 || scouted->index == st->index);
}

// What the scout may hold of the stream's own first packets: enough for its
// first frame, its rate and its in-band headers.
constexpr size_t kScoutPackets = 64;
constexpr size_t kScoutBytes = kReadAheadBytes / 4;
}  // namespace

AVFormatContext* TAVTranscoder::open_second_reader(int file_index) {
  AVFormatContext* sc = av::avformat_alloc_context();
  if (!sc) return nullptr;
  // A Stop ends the reading as it ends any read.
  sc->interrupt_callback.callback = stop_interrupt_cb;
  sc->interrupt_callback.opaque = this;
  const std::string filename = conv.InputFiles()[file_index];
  const AVInputFormat* fmt = input_files[static_cast<size_t>(file_index)]->ctx->iformat;
  AVDictionary* opts = nullptr;
  av::av_dict_set(&opts, "scan_all_pmts", "1", 0);
  ReadFileAsNamed(filename, &fmt, &opts);
  const int err = av::avformat_open_input(&sc, filename.c_str(), fmt, &opts);
  av::av_dict_free(&opts);
  return err < 0 ? nullptr : sc;
}

std::vector<int64_t> TAVTranscoder::late_picture_beginnings(int file_index, const std::vector<int>& streams) {
  AVFormatContext* ic = input_files[static_cast<size_t>(file_index)]->ctx;
  std::vector<int64_t> found(streams.size(), AV_NOPTS_VALUE);
  AVFormatContext* sc = streams.empty() ? nullptr : open_second_reader(file_index);
  if (!sc) return found;
  // Which of the streams looked for each of the reader's streams is; the
  // others' packets are skipped where the demuxer can.
  auto sought = [&](const AVStream* st) -> int {
    for (size_t k = 0; k < streams.size(); ++k)
      if (SameStream(st, ic->streams[streams[k]])) return static_cast<int>(k);
    return -1;
  };
  for (unsigned i = 0; i < sc->nb_streams; ++i)
    if (sought(sc->streams[i]) < 0) sc->streams[i]->discard = AVDISCARD_ALL;
  size_t pending = streams.size();
  AVPacket* pkt = av::av_packet_alloc();
  while (pkt && pending > 0 && av::av_read_frame(sc, pkt) >= 0) {
    AVStream* from = static_cast<unsigned>(pkt->stream_index) < sc->nb_streams ? sc->streams[pkt->stream_index] : nullptr;
    const int k = from ? sought(from) : -1;
    if (k < 0) {
      // Streams the demuxer found while reading are skipped from then on.
      if (from) from->discard = AVDISCARD_ALL;
    } else if ((pkt->flags & AV_PKT_FLAG_KEY) && found[static_cast<size_t>(k)] == AV_NOPTS_VALUE &&
               KeyPacketTime(pkt) != AV_NOPTS_VALUE) {
      found[static_cast<size_t>(k)] = av::av_rescale_q(KeyPacketTime(pkt), from->time_base,
                                                       ic->streams[streams[static_cast<size_t>(k)]]->time_base);
      --pending;
    }
    av::av_packet_unref(pkt);
  }
  av::av_packet_free(&pkt);
  av::avformat_close_input(&sc);
  return found;
}

const AVPacket* TAVTranscoder::scout_packet(PInputStream ist, size_t& index) {
  InputFile& f = *input_files[static_cast<size_t>(ist->file_index)];
  if (!ist->scout) {
    ist->scout = std::make_unique<StreamScout>();
    AVFormatContext* sc = open_second_reader(ist->file_index);
    if (!sc) {
      ist->scout->ended = true;
      return nullptr;
    }
    ist->scout->ctx = sc;
    // From where the conversion starts; the stream's packets are all that
    // is kept, and the demuxer skips the others' where it can. A seek that
    // fails leaves the reader wherever it looked (Matroska without an index
    // reads on to its end, seeking by a stream that begins after the time):
    // it reads from the file's start again.
    const int64_t start = options().StartPoint() + (f.ctx->start_time != AV_NOPTS_VALUE ? f.ctx->start_time : 0);
    if (f.lead_in && av::av_seek_frame(sc, -1, start, AVSEEK_FLAG_BACKWARD) < 0) {
      av::avformat_close_input(&sc);
      sc = open_second_reader(ist->file_index);
      ist->scout->ctx = sc;
      if (!sc) {
        ist->scout->ended = true;
        return nullptr;
      }
    }
    for (unsigned i = 0; i < sc->nb_streams; ++i)
      if (!SameStream(sc->streams[i], ist->st)) sc->streams[i]->discard = AVDISCARD_ALL;
  }
  StreamScout& s = *ist->scout;
  // Packets let go are passed: a walk goes on from the oldest kept.
  index = std::max(index, s.first);
  while (index >= s.first + s.packets.size()) {
    if (s.ended) return nullptr;
    if (s.packets.size() >= kScoutPackets || s.bytes >= kScoutBytes) {
      // A stream whose first packets give no frame (damaged ones, pictures
      // without their parameter sets) is looked for on to the file's end,
      // holding no more than before.
      if (!ist->seeking_first_frame || s.packets.empty()) return nullptr;
      s.bytes -= static_cast<size_t>(s.packets.front()->size);
      av::av_packet_free(&s.packets.front());
      s.packets.pop_front();
      ++s.first;
      continue;
    }
    AVPacket* pkt = av::av_packet_alloc();
    if (!pkt || av::av_read_frame(s.ctx, pkt) < 0) {
      av::av_packet_free(&pkt);
      s.ended = true;
      return nullptr;
    }
    AVStream* from = static_cast<unsigned>(pkt->stream_index) < s.ctx->nb_streams ? s.ctx->streams[pkt->stream_index]
                                                                                   : nullptr;
    if (!from || !SameStream(from, ist->st)) {
      // Streams the demuxer found while reading are skipped from then on.
      if (from) from->discard = AVDISCARD_ALL;
      av::av_packet_free(&pkt);
      continue;
    }
    pkt->stream_index = ist->st->index;
    note_packet_read_ahead(*ist, pkt);
    s.bytes += static_cast<size_t>(pkt->size);
    s.packets.push_back(pkt);
  }
  return s.packets[index - s.first];
}

void TAVTranscoder::note_packet_read_ahead(InputStream& ist, const AVPacket* pkt) {
  // Whether the stream holds anything from the start point on, which its
  // file's offset puts at 0.
  const int64_t at = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  const int64_t offset = input_files[static_cast<size_t>(ist.file_index)]->ts_offset;
  if (at != AV_NOPTS_VALUE && av::av_rescale_q(at, ist.st->time_base, AV_TIME_BASE_Q) + offset >= 0)
    ist.packet_past_start = true;
  // The demuxer gave a stream the prober saw no packet of the file's start.
  if (ist.probed || ist.first_packet_timed) return;
  ist.first_packet_timed = true;
  const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (t != AV_NOPTS_VALUE) ist.st->start_time = t;
}

void TAVTranscoder::free_read_ahead(PInputFile f) {
  for (InputFile::ReadAhead& ahead : f->read_ahead) av::av_packet_free(&ahead.pkt);
  f->read_ahead.clear();
  f->read_ahead_bytes = 0;
}

namespace {
int64_t ToUs(int64_t ts, AVRational tb) { return av::av_rescale_q(ts, tb, AV_TIME_BASE_Q); }
int64_t FromUs(int64_t ts, AVRational tb) { return av::av_rescale_q(ts, AV_TIME_BASE_Q, tb); }

void ReleasePacket(AVPacket* pkt) {
  std::lock_guard<std::recursive_mutex> lock(ConvertMutex());
  av::av_packet_unref(pkt);
}

// Undoes a wrap of the stream's time stamps before the file's start.
void CorrectWrap(InputFile& f, InputStream& ist, AVPacket* pkt) {
  AVFormatContext* ic = f.ctx;
  AVStream* st = ist.st;
  if (ist.next_dts == AV_NOPTS_VALUE && f.ts_offset == -ic->start_time && (ic->iformat->flags & AVFMT_TS_DISCONT)) {
    int64_t new_start_time = INT64_MAX;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      AVStream* s = ic->streams[i];
      if (s->discard == AVDISCARD_ALL || s->start_time == AV_NOPTS_VALUE) continue;
      new_start_time = std::min(new_start_time, ToUs(s->start_time, s->time_base));
    }
    if (new_start_time > ic->start_time) f.ts_offset = -new_start_time;
  }
  ist.wrap_correction_done = 1;
  // A wrap of 63 bits or more cannot be undone in 64-bit time stamps.
  if (st->pts_wrap_bits <= 0 || st->pts_wrap_bits >= 63) return;
  const int64_t stime = FromUs(ic->start_time, st->time_base);
  const int64_t wrap = static_cast<int64_t>(1) << st->pts_wrap_bits;
  if (stime > INT64_MAX - wrap) return;
  const int64_t limit = stime + wrap / 2;
  if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > limit) {
    pkt->dts -= wrap;
    ist.wrap_correction_done = 0;
  }
  if (pkt->pts != AV_NOPTS_VALUE && pkt->pts > limit) {
    pkt->pts -= wrap;
    ist.wrap_correction_done = 0;
  }
}

// The stream's side data goes with its first packet, unless already there.
void AddStreamSideData(const AVStream* st, AVPacket* pkt) {
  for (int i = 0; i < st->nb_side_data; ++i) {
    const AVPacketSideData& sd = st->side_data[i];
    if (av::av_packet_get_side_data(pkt, sd.type, nullptr)) continue;
    uint8_t* dst = av::av_packet_new_side_data(pkt, sd.type, sd.size);
    if (!dst) throw EAVError("new side data failed");
    std::memcpy(dst, sd.data, sd.size);
  }
}

void ShiftPacket(AVPacket* pkt, int64_t delta, AVRational tb) {
  pkt->dts -= FromUs(delta, tb);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= FromUs(delta, tb);
}

// Discontinuities: between the file's streams before a stream starts, and
// within a stream against the dts it is expected at.
void RepairDiscontinuity(InputFile& f, InputStream& ist, AVPacket* pkt) {
  const AVMediaType type = ist.dec_ctx->codec_type;
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return;
  const AVRational tb = ist.st->time_base;
  const bool discont = f.ctx->iformat->flags & AVFMT_TS_DISCONT;
  const int64_t dts_threshold = 10 * AV_TIME_BASE;
  if (pkt->dts != AV_NOPTS_VALUE && ist.next_dts == AV_NOPTS_VALUE && discont && f.last_ts != AV_NOPTS_VALUE) {
    int64_t delta = ToUs(pkt->dts, tb) - f.last_ts;
    // A stream that begins long after the others have ended (pictures after
    // the sound) is no jump of the time line where its time lies inside the
    // file's, as read from the file's tail when a start was sought.
    const int64_t own = ToUs(pkt->dts, tb) - f.ts_offset;
    const bool inside = f.end != AV_NOPTS_VALUE && f.ctx->start_time != AV_NOPTS_VALUE && own >= f.ctx->start_time &&
                        own <= f.end;
    if (!inside && (delta < -dts_threshold || delta > dts_threshold)) {
      f.ts_offset -= delta;
      ShiftPacket(pkt, delta, tb);
    }
  }
  if (pkt->dts == AV_NOPTS_VALUE || ist.next_dts == AV_NOPTS_VALUE) return;
  const int64_t pkt_dts = ToUs(pkt->dts, tb);
  const int64_t delta = pkt_dts - ist.next_dts;
  if (discont) {
    // A landing in the middle of a program or transport stream's packet
    // gives its first frames times guessed from a packet they are not the
    // start of, and the times after them step back; before the start point
    // such a step only leads up to it and moves nothing.
    const bool stepped_back =
        static_cast<double>(pkt_dts) + AV_TIME_BASE / 10 < static_cast<double>(std::max(ist.pts, ist.dts));
    if (delta < -dts_threshold || delta > dts_threshold || (stepped_back && !(f.lead_in && pkt_dts < 0))) {
      f.ts_offset -= delta;
      ShiftPacket(pkt, delta, tb);
    }
    return;
  }
  const int64_t error_threshold = static_cast<int64_t>(108000) * AV_TIME_BASE;
  if (delta < -error_threshold || delta > error_threshold) pkt->dts = AV_NOPTS_VALUE;
  // A presentation time only behind the stream's (a chunk read twice) is
  // kept: the muxing repair orders it, while a packet without one is refused
  // by muxers that need it (FLV, transport streams).
  if (pkt->pts != AV_NOPTS_VALUE) {
    int64_t pkt_pts = ToUs(pkt->pts, tb);
    int64_t d = pkt_pts - ist.next_dts;
    if (d < -error_threshold || d > error_threshold) pkt->pts = AV_NOPTS_VALUE;
  }
}
}  // namespace

int TAVTranscoder::process_input(int file_index) {
  InputFile& f = *input_files[static_cast<size_t>(file_index)];
  AVPacket* pkt = av::av_packet_alloc();
  if (!pkt) return AVERROR(ENOMEM);
  struct Free {
    AVPacket* p;
    ~Free() { av::av_packet_free(&p); }
  } release{pkt};

  // Error lines logged by the demuxer while it reads (on this thread: with
  // one input only) tell of data it could not read.
  const int64_t errorLines = conv.ErrorLinesReceived();
  int ret = get_input_packet(&f, pkt);
  // A packet read ahead of the loop brings what its own read logged.
  const std::string logged = conv.ErrorLinesReceived() != errorLines ? Trim(conv.LastErrorMessage()) : f.served_trouble;
  if (ret == AVERROR(EAGAIN)) {
    f.eagain = 1;
    return ret;
  }
  if (ret < 0) {
    // A read error, an end that came right after a read that met one, or a
    // stream whose last packet could be read only in part (a file cut
    // short) is no clean end of file. A Stop interrupting the read is none.
    if (!f.end_noted) {
      f.end_noted = true;
      if (ret != AVERROR_EOF && ret != AVERROR_EXIT && !conv.StopRequested()) {
        f.read_trouble = Format("Error while reading input #%d: %s", file_index, AVErrorText(ret).c_str());
        av::av_log(nullptr, AV_LOG_ERROR, "%s\n", f.read_trouble.c_str());
      } else if (f.read_trouble.empty()) {
        f.read_trouble = logged;
      }
      for (int i = 0; i < f.nb_streams && f.read_trouble.empty(); ++i)
        if (input_streams[static_cast<size_t>(f.ist_index + i)]->cut_short)
          f.read_trouble = Format("Incomplete packet at the end of stream #%d:%d", file_index, i);
      if (!f.read_trouble.empty()) conv.NoteInputEndedWithError(f.read_trouble);
    }
    // End of file and read errors alike: drain the decoders, finish copies.
    for (int i = 0; i < f.nb_streams; ++i) {
      PInputStream ist = input_streams[static_cast<size_t>(f.ist_index + i)].get();
      if (ist->decoding_needed && process_input_packet(ist, nullptr, false) > 0) return 0;
      for (auto& ost : output_streams) {
        if (ost->source_index == f.ist_index + i &&
            (ost->stream_copy || (ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE)))
          finish_output_stream(ost.get());
      }
    }
    f.eof_reached = true;
    return AVERROR(EAGAIN);
  }

  reset_eagain();
  f.read_trouble = logged;
  if (pkt->stream_index >= f.nb_streams) {
    ReleasePacket(pkt);
    return AVERROR(EAGAIN);
  }
  InputStream& ist = *input_streams[static_cast<size_t>(f.ist_index + pkt->stream_index)];
  ist.nb_packets++;
  ist.cut_short = pkt->flags & AV_PKT_FLAG_CORRUPT;
  if (ist.discard) {
    ReleasePacket(pkt);
    return 0;
  }
  // Decoding starts at the key frame the start was found at: the packets of
  // the interval before it refer to pictures that were never read.
  if (ist.skip_to_key_frame && !(pkt->flags & AV_PKT_FLAG_KEY)) {
    // Those lie before the start, the key frame at or before it first; a
    // picture past the start before any key frame (pictures that begin late
    // with one whose key frame was damaged) is damage passed over.
    const int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (t != AV_NOPTS_VALUE && f.lead_in && !ist.lost_key_frame &&
        ToUs(t, ist.st->time_base) + f.ts_offset >= 0) {
      ist.lost_key_frame = true;
      const std::string text = Format("Input stream #%d:%d: pictures past the start point come before any key "
                                      "frame (a damaged or missing one): they are skipped up to the next key frame",
                                      ist.file_index, ist.st->index);
      av::av_log(nullptr, AV_LOG_ERROR, "%s\n", text.c_str());
      conv.NoteSkippedPacket(text, StreamCarrying(ist));
    }
    ReleasePacket(pkt);
    return 0;
  }
  ist.skip_to_key_frame = false;
  AVStream* st = ist.st;
  if (!ist.wrap_correction_done && f.ctx->start_time != AV_NOPTS_VALUE && st->pts_wrap_bits < 64)
    CorrectWrap(f, ist, pkt);
  if (ist.nb_packets == 1) AddStreamSideData(st, pkt);

  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += FromUs(f.ts_offset, st->time_base);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += FromUs(f.ts_offset, st->time_base);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = std::llrint(static_cast<double>(pkt->pts) * ist.ts_scale);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = std::llrint(static_cast<double>(pkt->dts) * ist.ts_scale);

  RepairDiscontinuity(f, ist, pkt);
  if (pkt->dts != AV_NOPTS_VALUE) f.last_ts = ToUs(pkt->dts, st->time_base);

  process_input_packet(&ist, pkt, false);
  ReleasePacket(pkt);
  return 0;
}
