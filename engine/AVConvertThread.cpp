// The conversion worker: one conversion from the checks through the opening
// phase (under ConvertMutex) and the transcode loop to the clean-up, and the
// error road of the opening phase.
#include <mutex>

#include "engine/AVConverter.h"
#include "engine/transcoder.h"
#include "media/avlib.h"
#include "media/errors.h"

TAVConvertThread::TAVConvertThread(TAVConverter& Converter) : FConverter(Converter) {
  thread_ = std::thread([this] { Execute(); });
}

TAVConvertThread::~TAVConvertThread() { WaitFor(); }

void TAVConvertThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

void TAVConvertThread::Execute() {
  const std::thread::id self = std::this_thread::get_id();
  {
    AVLibsHold hold;
    AVLoggers::Add(self, &FConverter);
    FConverter.ConvertAV();
    AVLoggers::Remove(self);
  }
  FConverter.FWorkerDone = true;
}

void TAVConverter::ConvertAV() {
  TAVTranscoder& t = *FTranscoder;
  TAVConvertOptions& o = ConvertOptions();
  std::unique_lock<std::recursive_mutex> opening(ConvertMutex(), std::defer_lock);
  try {
    if (FInputFiles.Count() == 0) throw EAVError("At least one input file must be specified");
    if (FOutputFiles.Count() == 0) throw EAVError("At least one output file must be specified");
    t.check_outputs_spare_inputs();
    t.InitFormat();
    AcquireSemaphore();
    opening.lock();
    t.ApplyAdvancedOptions(o.InputOptions());
    for (int i = 0; i < FInputFiles.Count(); ++i) t.open_input_file(i);
    t.opt_map();
    if (o.AudioOptions().Bitrate() != 0) o.SetAdvancedOption("ab", std::to_string(o.AudioOptions().Bitrate()));
    if (o.VideoOptions().Bitrate() != 0) o.SetAdvancedOption("b", std::to_string(o.VideoOptions().Bitrate()));
    if (o.ThreadCount() != 1) o.SetAdvancedOption("threads", std::to_string(o.ThreadCount()));
    for (const std::string& line : o.FilterOptions().ComplexFilters().Lines()) t.opt_filter_complex(line);
    t.ApplyAdvancedOptions(o.OutputOptions());
    t.ApplyTSScale();
    if (t.configure_complex_filters() < 0) throw t.graph_failure("Error configuring filters.");
    for (int i = 0; i < FOutputFiles.Count(); ++i) t.open_output_file(i);
    opening.unlock();
  } catch (const std::exception& e) {
    if (opening.owns_lock()) opening.unlock();
    if (ReportFailure(e.what(), true)) {
      // Stop interrupted the opening (a wait for the input, the probing cut
      // short): it ends as a stopped conversion does.
      ffmpeg_cleanup();
      return;
    }
    t.free_conversion();
    EndConversion();
    return;
  }
  FOutcome = coFailed;  // until the loop says how it ended
  t.transcode();
  ffmpeg_cleanup();
}

void TAVConverter::ffmpeg_cleanup() {
  FTranscoder->free_conversion();
  Reset();
  try {
    RunOnMain([this] { DoConvertComplete(); });
  } catch (...) {
  }
  EndConversion();
}
