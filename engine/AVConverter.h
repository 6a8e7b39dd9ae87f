// The converter component: the settings and file lists of a conversion, four
// control operations that return at once (Convert, Pause, Resume, Stop), the
// state machine with its optional counting semaphore, the events, and the
// progress figures. The conversion itself runs on a worker thread
// (TAVConvertThread) through the transcode core (transcoder.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/AVConvertOptions.h"
#include "media/StringList.h"
#include "media/avhelpers.h"
#include "media/avlog.h"

class TAVTranscoder;
class TAVConvertThread;
struct OutputStream;

enum TAVConvertState : int32_t { csNone, csRunning, csStopped, csPaused, csWaiting };

// How the last conversion ended; set before OnComplete runs.
enum TAVConvertOutcome : int32_t { coNone, coFinished, coStopped, coFailed };

using TNotifyEvent = std::function<void(void* Sender)>;
using TAVProgressEvent = std::function<void(void* Sender)>;
using TAVErrorEvent = std::function<void(void* Sender, const std::string& errorMsg,
                                         const std::string& lastestErrorLog, bool& Handled)>;
using TAVOnVideoBufferEvent =
    std::function<void(void* Sender, TAVBitmap& Bitmap, double timeStamp, bool& BufferModified)>;
// Asked on the worker thread for every video frame before it is encoded:
// true when OnVideoBuffer is to see this frame.
using TAVVideoBufferWantedEvent = std::function<bool(void* Sender)>;
using TAVVideoStatsEvent = std::function<void(void* Sender, int VideoWidth, int VideoHeight, double Bitrate,
                                              double AvgBitrate, int FrameNumber, double elapse)>;

// A failure's message followed by FFmpeg's error line that gave its reason,
// after the separator: only when there is such a line and the message does
// not hold it already. The message never ends with a dangling ":".
std::string ErrorWithReason(const std::string& msg, const std::string& reason, const std::string& separator);

// What a conversion that went on met on its way: packets the decoders
// refused and that were skipped, and inputs whose reading ended with an
// error rather than at their end (a file cut short or with a damaged tail).
struct TAVConversionErrors {
  int SkippedPackets = 0;
  int InputsEndedWithError = 0;
  // Streams an input read once gave no frame of in time: the output went on
  // without them.
  int StreamsLeftOut = 0;
  std::string LastReason;  // the last of them
  // Which stream the last one names and what it carries ("#0:1 is the
  // sound"); empty where it names none.
  std::string LastStream;
  int Count() const { return SkippedPackets + InputsEndedWithError + StreamsLeftOut; }
  bool Any() const { return Count() > 0; }
};

// A counting semaphore that several converters may share to bound how many
// of them convert at once. The caller owns it.
class TAVSemaphore {
 public:
  explicit TAVSemaphore(int slots) : count_(slots) {}
  // Takes a slot, waiting for one; gives up (false) as soon as giveUp()
  // answers true (it is asked every few milliseconds while waiting).
  bool Acquire(const std::function<bool()>& giveUp);
  void Release();
  int Available() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable freed_;
  int count_;
};

// The process-wide recursive mutex that serialises chosen FFmpeg calls of
// all conversions (opening phase, stream preparation, muxing, ...).
std::recursive_mutex& ConvertMutex();

class TAVConverter : public IAVLogger {
  friend class TAVTranscoder;

 public:
  TAVConverter();
  ~TAVConverter() override;
  TAVConverter(const TAVConverter&) = delete;
  TAVConverter& operator=(const TAVConverter&) = delete;

  // ---- settings ----
  TAVConvertOptions& ConvertOptions() { return *FConvertOptions; }
  const TAVConvertOptions& ConvertOptions() const { return *FConvertOptions; }
  void SetConvertOptions(const TAVConvertOptions& v) { FConvertOptions->Assign(&v); }
  TStringList& InputFiles() { return FInputFiles; }
  void SetInputFiles(const TStringList& v) { FInputFiles.Assign(v); }
  TStringList& OutputFiles() { return FOutputFiles; }
  void SetOutputFiles(const TStringList& v) { FOutputFiles.Assign(v); }
  // The lines the log event shows; error lines reach LastErrorMessage whatever it is.
  TAVLogLevel LogLevel() const { return FLogLevel.load(); }
  void SetLogLevel(TAVLogLevel v) { FLogLevel = v; }
  // A zero frame size, channel count or sample rate keeps the value of an
  // earlier conversion; this forgets those values, so that the next
  // conversion takes the source's where its options name none. Only while
  // idle (csNone); otherwise nothing happens.
  void ForgetKeptOutputParams();

  // ---- control (controlling thread; never block, never raise) ----
  // Starts a conversion on a worker thread. Does nothing unless idle (csNone).
  void Convert(TAVSemaphore* ASem = nullptr);
  void Pause();
  void Resume();
  void Stop();

  TAVConvertState State() const { return FState.load(); }
  TAVConvertOutcome Outcome() const { return FOutcome.load(); }
  // FFmpeg's last error line, its pieces joined: FFmpeg writes one message
  // in several calls ("Error initializing filter 'volume'", " with args ...",
  // "\n"), and the closing line feed alone would say nothing.
  std::string LastErrorMessage() const;
  void SetLastErrorMessage(const std::string& v);
  // The errors the current or last conversion met and went on after; reset
  // by Convert, complete when OnComplete runs.
  TAVConversionErrors ConversionErrors() const;

  // ---- progress figures (any thread) ----
  int64_t StartTime() const { return timer_start.load(); }
  int64_t LastTime() const { return last_time.load(); }
  int32_t Progress() const { return GetProgress(); }
  double ConvertedDuration() const { return FConvertedDuration.load(); }
  double Duration() const { return FDuration.load(); }
  double Bitrate() const { return FBitrate.load(); }
  int64_t VideoSize() const { return FVideoSize.load(); }
  int64_t TargetFileSize() const { return FTargetFileSize.load(); }
  int64_t SourceFileSize() const { return FSourceFileSize.load(); }
  int32_t GetProgress() const;
  int64_t GetUsedTime() const;
  int64_t GetLeftTime() const;

  // ---- events ----
  TAVLogEvent OnLog;
  TAVProgressEvent OnProgress;
  TNotifyEvent OnComplete;
  TNotifyEvent OnStopped;
  TAVOnVideoBufferEvent OnVideoBuffer;
  // Unassigned, OnVideoBuffer sees every frame; a handler that shows only
  // some frames says which here, and the others are not converted to a
  // bitmap at all.
  TAVVideoBufferWantedEvent OnVideoBufferWanted;
  TAVOnAudioBufferEvent OnAudioBuffer;
  TAVErrorEvent OnError;
  TAVVideoStatsEvent OnVideoStats;

  // ---- worker side ----
  void AcquireSemaphore();
  bool CheckPauseStop();
  // Whether Stop was asked for the running conversion: whatever fails after
  // it was cut short by it, and the conversion ends as a stop.
  bool StopRequested() const { return State() == csStopped; }
  // Ends the conversion as stopped; OnStopped is raised once per conversion.
  void ReportStopped();
  // A failure ends the conversion as failed (error event), or as stopped
  // when a Stop was asked before it. Answers whether it ended as a stop.
  bool ReportFailure(const std::string& msg, bool direct);
  void DoProgress();
  virtual void DoStop();
  virtual void DoError();
  // Whether the video-buffer event is to see the next frame.
  bool WantsVideoBuffer();
  virtual void DoVideoBuffer();
  virtual void DoConvertComplete();
  void Reset();
  // Runs fn on the main thread and waits, or directly when Synchronous is set.
  void RunOnMain(const std::function<void()>& fn);
  // Shows a modal message box on the main thread and waits until it closes.
  static void ShowMessageBox(const std::string& text);
  // Reports a failure: FErrorMsg := msg, then DoError (on the main thread
  // unless direct or Synchronous).
  void ReportError(const std::string& msg, bool direct);

  // A decoding error whose packet is skipped; an input that ended with an error.
  // `stream` tells which stream the reason names ("#0:1 is the sound").
  void NoteSkippedPacket(const std::string& reason, const std::string& stream = "");
  void NoteInputEndedWithError(const std::string& reason);
  void NoteStreamLeftOut(const std::string& reason, const std::string& stream = "");
  // After a Stop the notes above are not taken (what a Stop cuts short is
  // its doing); a stream the conversion had not reached when it was stopped
  // is named by this one.
  void NoteStreamNotBegunAtStop(const std::string& reason, const std::string& stream);
  // How many FFmpeg error lines this converter has received so far: a step
  // that raised the count met an error.
  int64_t ErrorLinesReceived() const { return FErrorLines.load(); }
  // The error lines FFmpeg logs from MarkErrorCause on (the first few). A
  // filter that gives up says why, and the graph then adds lines that only
  // say what gave up with it: the last line alone may not tell the cause.
  void MarkErrorCause();
  std::string ErrorCause() const;

  // IAVLogger
  void DoLog(int level, const std::string& text) override;
  int GetLogLevel() override;

  TAVTranscoder& Transcoder() { return *FTranscoder; }

  // Progress fields, written by the worker.
  std::atomic<int64_t> timer_start{0};
  std::atomic<int64_t> last_time{0};
  std::atomic<double> FConvertedDuration{0};
  std::atomic<double> FDuration{0};
  std::atomic<int64_t> FTargetFileSize{0};
  std::atomic<int64_t> FSourceFileSize{0};
  std::atomic<double> FBitrate{0};
  std::atomic<int64_t> FVideoSize{0};

  // The video-buffer event's stream and its answer (worker only).
  OutputStream* FCurrOst = nullptr;
  bool FBufferModified = false;
  std::string FErrorMsg;

 private:
  friend class TAVConvertThread;
  // The conversion routine of the worker; never raises.
  void ConvertAV();
  // Releases everything, raises OnComplete, gives the slot back, csNone.
  void ffmpeg_cleanup();
  // The worker's last word: the slot back and csNone, in one step under the
  // control lock, so that no Pause or Stop tests the state before it and
  // sets it after it.
  void EndConversion();
  void WaitForWorker();
  void SetOutcome(TAVConvertOutcome o) { FOutcome = o; }
  // Waits in the pause, then takes a slot again when the conversion goes on
  // without one.
  void WaitWhilePaused();
  // An FFmpeg error piece into LastErrorMessage.
  void KeepErrorPiece(const std::string& piece);
  // One more conversion error of a kind, the reason the last; the first
  // takes none after a Stop.
  void NoteConversionError(int TAVConversionErrors::*count, const std::string& reason, const std::string& stream);
  void CountConversionError(int TAVConversionErrors::*count, const std::string& reason, const std::string& stream);

  std::unique_ptr<TAVConvertOptions> FConvertOptions;
  TStringList FInputFiles;
  TStringList FOutputFiles;
  std::unique_ptr<TAVTranscoder> FTranscoder;
  std::unique_ptr<TAVConvertThread> FThread;

  std::atomic<TAVConvertState> FState{csNone};
  std::atomic<TAVConvertOutcome> FOutcome{coNone};
  std::atomic<TAVLogLevel> FLogLevel{llInfo};
  mutable std::mutex FTextLock;
  std::string FLastErrorMessage;
  // The last error piece did not end its line: the next one continues it.
  bool FErrorLineOpen = false;
  // The error lines since the mark (under FTextLock).
  bool FCauseWatch = false;
  int FCauseLines = 0;
  std::string FErrorCause;
  TAVConversionErrors FConversionErrors;  // under FTextLock
  std::atomic<int64_t> FErrorLines{0};

  // Semaphore bookkeeping: FSlotHeld tells whether this conversion holds a
  // slot now, so that every slot taken is given back exactly once.
  std::mutex FControlLock;
  std::condition_variable FStateChanged;
  TAVSemaphore* FSem = nullptr;
  bool FSlotHeld = false;
  std::atomic<bool> FWorkerDone{true};
  bool FStopReported = false;  // worker only
  // Set when the converter is destroyed or the libraries unload: every wait
  // of the worker gives up and the conversion ends as soon as it can.
  std::atomic<bool> FAbort{false};
  int FUnloadGuard = 0;
};

// The worker thread of one conversion: registers its converter as the
// receiver of its FFmpeg log lines, runs ConvertAV, unregisters.
class TAVConvertThread {
 public:
  explicit TAVConvertThread(TAVConverter& Converter);
  ~TAVConvertThread();
  void WaitFor();

 private:
  void Execute();
  TAVConverter& FConverter;
  std::thread thread_;
};
