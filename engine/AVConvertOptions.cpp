/*
 * Copies option objects into one another and enforces the few value rules. Each Assign casts the
 * source with SourceAs, which raises the shared assignment error on a missing or wrong-class
 * source. It then copies through the target's setters, so every setter check runs again on the
 * copy. TAVConvertOptions::Assign hands each owned sub-object to that sub-object's Assign, and
 * SetOption keeps the Key=Value lines in the lists that ConvertAV applies.
 */
#include "engine/AVConvertOptions.h"

#include "media/errors.h"
#include "media/host.h"

// A null Source is named "nil", since ClassName is called only on a non-null one.
void RaiseAssignError(const TPersistent* Source, const char* targetClass) {
  throw EAVError(Format("Cannot assign a %s to a %s", Source ? Source->ClassName() : "nil", targetClass));
}

// A class that does not override Assign raises here, even for a source of its own class.
void TPersistent::Assign(const TPersistent* Source) { RaiseAssignError(Source, ClassName()); }

namespace {
// The source as this class, or the assignment error.
template <class T>
const T& SourceAs(const TPersistent* self, const TPersistent* Source) {
  // dynamic_cast gives null both for a null Source and for an unrelated class, so both reach the
  // error; an object of a class derived from T passes.
  if (const T* s = dynamic_cast<const T*>(Source)) return *s;
  // RaiseAssignError is [[noreturn]], so no return statement is needed after it.
  RaiseAssignError(Source, self->ClassName());
}
}  // namespace

void TRational::Assign(const TPersistent* Source) {
  const auto& s = SourceAs<TRational>(this, Source);
  Setnum(s.num());
  Setden(s.den());
}

void TAudioOptions::SetAudioSampleFmt(TAVAudioSampleFormat v) {
  if (v != sfAuto) FAudioSampleFmt = v;
}

void TAudioOptions::Assign(const TPersistent* Source) {
  const auto& s = SourceAs<TAudioOptions>(this, Source);
  SetAudioDisable(s.AudioDisable());
  SetAudioChannels(s.AudioChannels());
  SetAudioVolume(s.AudioVolume());
  SetAudioSyncMethod(s.AudioSyncMethod());
  // A source still at sfAuto leaves this object's format as it was, because the setter ignores
  // sfAuto.
  SetAudioSampleFmt(s.AudioSampleFmt());
  SetAudioSampleRate(s.AudioSampleRate());
  SetAudioStreamCopy(s.AudioStreamCopy());
  SetEncoderAudioCodecName(s.AudioCodecName());
  SetAudioCodecTag(s.AudioCodecTag());
  SetAudioLanguage(s.AudioLanguage());
  SetAudioQScale(s.AudioQScale());
  SetAudioDriftThreshold(s.AudioDriftThreshold());
  SetBitrate(s.Bitrate());
  SetMaxFrames(s.MaxFrames());
}

TVideoOptions::TVideoOptions()
    : FFrameRate(std::make_unique<TRational>()), FInputFrameRate(std::make_unique<TRational>()) {}

void TVideoOptions::SetVideoSyncMethod(int32_t v) {
  if (v != -1 && v != 0 && v != 1 && v != 2 && v != 255) throw EAVError("Invalid Video Sync Method");
  FVideoSyncMethod = v;
}

void TVideoOptions::SetTopFieldFirst(int32_t v) {
  if (v < -1 || v > 1) throw EAVError("Invalid TopFieldFirst Value!");
  FTopFieldFirst = v;
}

void TVideoOptions::SetPass(int32_t v) {
  if (v < 0 || v > 3) {
    // The message runs on the main thread through Host().Synchronize; SetPass itself throws
    // nothing, FPass keeps its old value, and an Assign that called it carries on.
    Host().Synchronize([] { Host().ShowMessage("pass number can be only 0, 1, 2 or 3"); });
    return;
  }
  FPass = v;
}

void TVideoOptions::Assign(const TPersistent* Source) {
  const auto& s = SourceAs<TVideoOptions>(this, Source);
  SetFrameWidth(s.FrameWidth());
  SetFrameHeight(s.FrameHeight());
  SetEncoderVideoCodecName(s.VideoCodecName());
  SetVideoDisable(s.VideoDisable());
  SetVideoStreamCopy(s.VideoStreamCopy());
  SetVideoCodecTag(s.VideoCodecTag());
  SetVideoLanguage(s.VideoLanguage());
  SetIntraOnly(s.IntraOnly());
  SetVideoQscale(s.VideoQscale());
  SetVideoRcOverrideString(s.VideoRcOverrideString());
  // The source's values passed these same checks when they were set, so checking them again here
  // does not raise.
  SetVideoSyncMethod(s.VideoSyncMethod());
  SetTopFieldFirst(s.TopFieldFirst());
  SetFramePixFormat(s.FramePixFormat());
  SetFrameAspectRatio(s.FrameAspectRatio());
  SetDeinterlace(s.Deinterlace());
  SetPass(s.Pass());
  SetMaxFrames(s.MaxFrames());
  SetBitrate(s.Bitrate());
  // The rates are copied into this object's own TRationals; no pointer is shared with the source.
  FFrameRate->Assign(&s.FrameRate());
  FInputFrameRate->Assign(&s.InputFrameRate());
  SetForceKeyFrames(s.ForceKeyFrames());
}

void TSubtitleOptions::Assign(const TPersistent* Source) {
  const auto& s = SourceAs<TSubtitleOptions>(this, Source);
  SetSubtitleLanguage(s.SubtitleLanguage());
  SetSubtitleCodecName(s.SubtitleCodecName());
  SetSubtitleDisable(s.SubtitleDisable());
  SetSubtitleCodecTag(s.SubtitleCodecTag());
}

void TDataOptions::Assign(const TPersistent* Source) {
  SetDataDisable(SourceAs<TDataOptions>(this, Source).DataDisable());
}

void TMuxerOptions::Assign(const TPersistent* Source) {
  SetMuxPreload(SourceAs<TMuxerOptions>(this, Source).MuxPreload());
}

void TFilterOptions::Assign(const TPersistent* Source) {
  const auto& s = SourceAs<TFilterOptions>(this, Source);
  SetVideoFilters(s.VideoFilters());
  SetAudioFilters(s.AudioFilters());
  // ComplexFilters has no setter, so the list's own Assign does the copy.
  FComplexFilters.Assign(s.ComplexFilters());
  SetVideoBitstreamFilters(s.VideoBitstreamFilters());
  SetAudioBitstreamFilters(s.AudioBitstreamFilters());
}

TAVConvertOptions::TAVConvertOptions()
    : FAudioOptions(std::make_unique<TAudioOptions>()),
      FSubtitleOptions(std::make_unique<TSubtitleOptions>()),
      FVideoOptions(std::make_unique<TVideoOptions>()),
      FMuxerOptions(std::make_unique<TMuxerOptions>()),
      FFilterOptions(std::make_unique<TFilterOptions>()),
      FDataOptions(std::make_unique<TDataOptions>()) {}

TAVConvertOptions::~TAVConvertOptions() = default;

void TAVConvertOptions::Assign(const TPersistent* Source) {
  const auto& s = SourceAs<TAVConvertOptions>(this, Source);
  FAudioOptions->Assign(&s.AudioOptions());
  FSubtitleOptions->Assign(&s.SubtitleOptions());
  FDataOptions->Assign(&s.DataOptions());
  FVideoOptions->Assign(&s.VideoOptions());
  FMuxerOptions->Assign(&s.MuxerOptions());
  FFilterOptions->Assign(&s.FilterOptions());
  SetMetaData(s.MetaData());
  SetOutputOptions(s.OutputOptions());
  SetInputOptions(s.InputOptions());
  SetInputFormats(s.InputFormats());
  SetOutputFormat(s.OutputFormat());
  // StartTime is copied unclamped; RecordingTime goes through its setter again, which leaves an
  // already clamped value unchanged.
  SetStartTime(s.StartTime());
  SetRecordingTime(s.RecordingTime());
  SetThreadCount(s.ThreadCount());
  SetStreamMaps(s.StreamMaps());
}

void TAVConvertOptions::SetOption(const std::string& Key, const std::string& Value, TStringList& Options) {
  int i = Options.IndexOfName(Key);
  // An empty Value deletes only a line that exists: with none present, SetOption("threads", "")
  // appends "threads=".
  if (i < 0)
    Options.Add(Key + "=" + Value);
  else if (Value.empty())
    Options.Delete(i);
  else
    Options.SetStrings(i, Key + "=" + Value);
}

// ConvertAV writes "ab", "b" and "threads" here and then applies the output list after opening the
// inputs; for example, an audio bitrate of 128000 becomes "ab=128000".
void TAVConvertOptions::SetAdvancedOption(const std::string& Key, const std::string& Value) {
  SetOption(Key, Value, FOutputOptions);
}

// ConvertAV applies this list before it opens any input file.
void TAVConvertOptions::SetInputOption(const std::string& Key, const std::string& Value) {
  SetOption(Key, Value, FInputOptions);
}
