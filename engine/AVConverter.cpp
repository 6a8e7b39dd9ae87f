// The converter component: control operations, state machine with its
// counting semaphore, events and progress figures.
#include "engine/AVConverter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"
#include "media/host.h"

std::recursive_mutex& ConvertMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

bool TAVSemaphore::Acquire(const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (count_ > 0) {
      --count_;
      return true;
    }
    if (giveUp && giveUp()) return false;
    freed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void TAVSemaphore::Release() {
  std::lock_guard<std::mutex> lock(lock_);
  ++count_;
  freed_.notify_one();
}

int TAVSemaphore::Available() const {
  std::lock_guard<std::mutex> lock(lock_);
  return count_;
}

TAVConverter::TAVConverter()
    : FConvertOptions(std::make_unique<TAVConvertOptions>()), FTranscoder(std::make_unique<TAVTranscoder>(*this)) {
  LoadLibs();
  FTranscoder->init_opts();
  FUnloadGuard = AddUnloadGuard([this] {
    FAbort = true;
    Stop();
  });
}

TAVConverter::~TAVConverter() {
  RemoveUnloadGuard(FUnloadGuard);
  if (FThread) {
    FAbort = true;
    Stop();
    FTranscoder->abort_request = true;
    FStateChanged.notify_all();
    WaitForWorker();
  }
  if (LibsRegistered()) FTranscoder->uninit_opts();
}

void TAVConverter::WaitForWorker() {
  // The worker may be waiting for the main thread: keep serving it.
  while (!FWorkerDone.load()) {
    if (Host().IsMainThread()) Host().ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (FThread) FThread->WaitFor();
  FThread.reset();
}

void TAVConverter::Convert(TAVSemaphore* ASem) {
  if (State() != csNone) return;
  // The last worker has set csNone and is finishing.
  if (FThread) WaitForWorker();
  std::lock_guard<std::mutex> lock(FControlLock);
  if (FState != csNone) return;
  FSem = ASem;
  FSlotHeld = false;
  FTranscoder->abort_request = false;
  FAbort = false;
  FOutcome = coNone;
  FStopReported = false;
  // A reason is this conversion's own: nothing an earlier one met carries over.
  SetLastErrorMessage("");
  {
    std::lock_guard<std::mutex> text(FTextLock);
    FConversionErrors = {};
  }
  FWorkerDone = false;
  FState = csRunning;
  FThread = std::make_unique<TAVConvertThread>(*this);
}

void TAVConverter::ForgetKeptOutputParams() {
  if (State() == csNone) FTranscoder->ForgetOutputParams();
}

void TAVConverter::Pause() {
  std::lock_guard<std::mutex> lock(FControlLock);
  if (FState != csRunning) return;
  FState = csPaused;
  if (FSem && FSlotHeld) {
    FSem->Release();
    FSlotHeld = false;
  }
  FStateChanged.notify_all();
}

void TAVConverter::Resume() {
  std::lock_guard<std::mutex> lock(FControlLock);
  if (FState != csPaused) return;
  FState = csRunning;
  FStateChanged.notify_all();
}

void TAVConverter::Stop() {
  std::lock_guard<std::mutex> lock(FControlLock);
  if (FState == csRunning) {
    FState = csStopped;
  } else if (FState == csPaused) {
    FState = csStopped;
    // Pause gave the slot back already.
    FSem = nullptr;
  } else {
    return;
  }
  // A read that waits for its input gives up, so the stop is seen promptly.
  FTranscoder->abort_request = true;
  FStateChanged.notify_all();
}

void TAVConverter::AcquireSemaphore() {
  // A pause asked before the slot stands (a paused conversion holds no
  // slot): it is waited out first, and the slot is taken when it ends.
  bool paused;
  {
    std::lock_guard<std::mutex> lock(FControlLock);
    paused = FSem && FState == csPaused;
  }
  if (paused) WaitWhilePaused();
  TAVSemaphore* sem;
  {
    std::lock_guard<std::mutex> lock(FControlLock);
    sem = FSem;
    // A Stop that came before the wait stands: the opening, cut short by it,
    // ends as a stop, and no slot is taken for it. A pause that came since
    // stands too; the loop's first look takes the slot when it ends.
    if (!sem || FSlotHeld || FState != csRunning) return;
    FState = csWaiting;
  }
  if (!sem->Acquire([this] { return FAbort.load(); })) throw EAVError("Conversion aborted");
  std::lock_guard<std::mutex> lock(FControlLock);
  FSlotHeld = true;
  if (FState == csWaiting) FState = csRunning;
}

void TAVConverter::EndConversion() {
  std::lock_guard<std::mutex> lock(FControlLock);
  if (FSem && FSlotHeld) FSem->Release();
  FSlotHeld = false;
  FState = csNone;
  FStateChanged.notify_all();
}

void TAVConverter::WaitWhilePaused() {
  for (;;) {
    TAVSemaphore* sem;
    {
      std::unique_lock<std::mutex> lock(FControlLock);
      FStateChanged.wait(lock, [this] { return FState != csPaused || FAbort.load(); });
      if (FState != csRunning || !FSem || FSlotHeld) return;
      sem = FSem;
    }
    // A slot is taken outside the lock; Pause and Stop stay free meanwhile.
    bool got = sem->Acquire([this] { return FAbort.load() || FState.load() != csRunning; });
    std::lock_guard<std::mutex> lock(FControlLock);
    if (got && FState == csRunning && FSem == sem) {
      FSlotHeld = true;
      return;
    }
    if (got) sem->Release();
    if (FAbort.load()) return;
  }
}

bool TAVConverter::CheckPauseStop() {
  WaitWhilePaused();
  if (!StopRequested()) return false;
  ReportStopped();
  return true;
}

void TAVConverter::ReportStopped() {
  FOutcome = coStopped;
  if (FStopReported) return;
  FStopReported = true;
  RunOnMain([this] { DoStop(); });
}

bool TAVConverter::ReportFailure(const std::string& msg, bool direct) {
  if (!StopRequested()) {
    FOutcome = coFailed;
    ReportError(msg, direct);
    return false;
  }
  // A Stop cuts reads and waits short: what fails after it is its doing.
  try {
    ReportStopped();
  } catch (...) {
    // The conversion is over either way.
  }
  return true;
}

void TAVConverter::RunOnMain(const std::function<void()>& fn) {
  if (ConvertOptions().Synchronous())
    fn();
  else
    Host().Synchronize(fn);
}

void TAVConverter::ShowMessageBox(const std::string& text) {
  Host().Synchronize([&text] { Host().ShowMessage(text); });
}

void TAVConverter::DoProgress() {
  if (!OnProgress) return;
  try {
    OnProgress(this);
  } catch (const std::exception& e) {
    ShowMessageBox(e.what());
  }
}

void TAVConverter::DoStop() {
  if (OnStopped) OnStopped(this);
}

void TAVConverter::DoError() {
  bool Handled = false;
  const std::string last = LastErrorMessage();
  if (OnError) OnError(this, FErrorMsg, last, Handled);
  if (!Handled) ShowMessageBox(ErrorWithReason(FErrorMsg, last, ":"));
}

void TAVConverter::ReportError(const std::string& msg, bool direct) {
  FErrorMsg = msg;
  // A converter that is going away (or libraries unloading) shows nothing.
  if (FAbort.load()) return;
  try {
    if (direct)
      DoError();
    else
      RunOnMain([this] { DoError(); });
  } catch (...) {
    // A failing error handler cannot be reported any further.
  }
}

bool TAVConverter::WantsVideoBuffer() {
  return !OnVideoBufferWanted || OnVideoBufferWanted(this);
}

void TAVConverter::DoVideoBuffer() {
  FBufferModified = false;
  if (OnVideoBuffer && FCurrOst && FCurrOst->bitmap)
    OnVideoBuffer(this, *FCurrOst->bitmap, FTranscoder->get_current_pts(FCurrOst), FBufferModified);
}

void TAVConverter::DoConvertComplete() {
  if (!OnComplete) return;
  try {
    OnComplete(this);
  } catch (...) {
  }
}

void TAVConverter::Reset() {
  FVideoSize = 0;
  timer_start = 0;
  last_time = 0;
  FConvertedDuration = 0;
}

void TAVConverter::DoLog(int level, const std::string& text) {
  if (level <= AV_LOG_ERROR) {
    ++FErrorLines;
    KeepErrorPiece(text);
  }
  if (OnLog && level <= ::GetLogLevel(FLogLevel.load())) OnLog(this, level, text);
}

// Error lines reach DoLog whatever LogLevel shows: the error box needs the
// last one. LogLevel filters only what the log event shows.
int TAVConverter::GetLogLevel() { return std::max(::GetLogLevel(FLogLevel.load()), static_cast<int>(AV_LOG_ERROR)); }

std::string TAVConverter::LastErrorMessage() const {
  std::lock_guard<std::mutex> lock(FTextLock);
  return FLastErrorMessage;
}

void TAVConverter::SetLastErrorMessage(const std::string& v) {
  std::lock_guard<std::mutex> lock(FTextLock);
  FLastErrorMessage = v;
  FErrorLineOpen = false;
}

void TAVConverter::KeepErrorPiece(const std::string& piece) {
  std::lock_guard<std::mutex> lock(FTextLock);
  if (!FErrorLineOpen) {
    // A bare line feed or blank piece would hide the line it follows.
    if (piece.find_first_not_of(" \t\r\n") == std::string::npos) return;
    FLastErrorMessage.clear();
  }
  FLastErrorMessage += piece;
  FErrorLineOpen = piece.empty() ? FErrorLineOpen : piece.back() != '\n';
  if (FCauseWatch) {
    FErrorCause += piece;
    // A few lines tell the cause; a flood would bury it.
    if (!FErrorLineOpen && ++FCauseLines == 6) FCauseWatch = false;
  }
}

void TAVConverter::MarkErrorCause() {
  std::lock_guard<std::mutex> lock(FTextLock);
  FErrorCause.clear();
  FCauseLines = 0;
  FCauseWatch = true;
}

std::string TAVConverter::ErrorCause() const {
  std::lock_guard<std::mutex> lock(FTextLock);
  return FErrorCause;
}

TAVConversionErrors TAVConverter::ConversionErrors() const {
  std::lock_guard<std::mutex> lock(FTextLock);
  return FConversionErrors;
}

void TAVConverter::NoteConversionError(int TAVConversionErrors::*count, const std::string& reason,
                                       const std::string& stream) {
  // A Stop cuts reads and waits short: a read it interrupted, a first frame
  // it kept from being found, is its doing and no fault of the input.
  if (StopRequested()) return;
  CountConversionError(count, reason, stream);
}

void TAVConverter::CountConversionError(int TAVConversionErrors::*count, const std::string& reason,
                                        const std::string& stream) {
  std::lock_guard<std::mutex> lock(FTextLock);
  ++(FConversionErrors.*count);
  FConversionErrors.LastReason = reason;
  FConversionErrors.LastStream = stream;
}

void TAVConverter::NoteSkippedPacket(const std::string& reason, const std::string& stream) {
  NoteConversionError(&TAVConversionErrors::SkippedPackets, reason, stream);
}

void TAVConverter::NoteInputEndedWithError(const std::string& reason) {
  NoteConversionError(&TAVConversionErrors::InputsEndedWithError, reason, "");
}

void TAVConverter::NoteStreamLeftOut(const std::string& reason, const std::string& stream) {
  NoteConversionError(&TAVConversionErrors::StreamsLeftOut, reason, stream);
}

void TAVConverter::NoteStreamNotBegunAtStop(const std::string& reason, const std::string& stream) {
  CountConversionError(&TAVConversionErrors::StreamsLeftOut, reason, stream);
}

std::string ErrorWithReason(const std::string& msg, const std::string& reason, const std::string& separator) {
  std::string head = msg;
  while (!head.empty() && (head.back() == ':' || static_cast<unsigned char>(head.back()) <= ' ')) head.pop_back();
  const std::string line = Trim(reason);
  if (line.empty() || head.find(line) != std::string::npos) return head;
  return head + separator + reason;
}

namespace {
// Rounds to the nearest integer, halves to even, cut to 32 bits; a value
// that is not finite or does not fit 64 bits gives 0.
int32_t RoundPercent(double v) {
  if (!std::isfinite(v) || v >= 9.2233720368547758e18 || v < -9.2233720368547758e18) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(std::llrint(v))));
}
}  // namespace

int32_t TAVConverter::GetProgress() const {
  const int64_t S = ConvertOptions().StartPoint();
  const int64_t R = ConvertOptions().RecordingTime();
  const double D = FDuration.load();
  const double C = FConvertedDuration.load();
  if (S > 0 || D * 1000000.0 > static_cast<double>(R)) {
    double dus = D * 1000000.0;
    int64_t whole = std::isfinite(dus) && std::fabs(dus) < 9.2e18 ? std::llrint(dus) : 0;
    int64_t d = std::min(R, whole - S);
    return RoundPercent(C * 100.0 * 1000000.0 / static_cast<double>(d));
  }
  if (D > 0) return RoundPercent(C / D * 100.0);
  return 0;
}

int64_t TAVConverter::GetUsedTime() const { return (last_time.load() - timer_start.load()) / 1000000; }

int64_t TAVConverter::GetLeftTime() const {
  if (GetProgress() <= 0) return 362439;
  return GetUsedTime() * (100 - GetProgress()) / GetProgress();
}
