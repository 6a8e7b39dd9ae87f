// The settings of a conversion: a small tree of option objects owned by the
// converter. Presets and the window write them; the worker reads them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "media/StringList.h"

// Base of the option objects: copying from another object of the same class.
class TPersistent {
 public:
  // The destructor is virtual, so an option object deleted through a TPersistent pointer runs its
  // own destructor and those of its members.
  virtual ~TPersistent() = default;
  // Every class here returns its own name, and RaiseAssignError puts that name into the error
  // text.
  virtual const char* ClassName() const = 0;
  // Copies from Source; a source of another class, or none, raises
  // "Cannot assign a %s to a %s".
  virtual void Assign(const TPersistent* Source);
};

// Raises the assignment error: "Cannot assign a <source class or nil> to a <target class>".
[[noreturn]] void RaiseAssignError(const TPersistent* Source, const char* targetClass);

// sfAuto is the first enumerator, value 0, and is the starting value of
// TAudioOptions::FAudioSampleFmt.
enum TAVAudioSampleFormat { sfAuto, sfU8, sfS16, sfS32, sfFLT, sfDBL };

// Default of the 32-bit frame counts TVideoOptions::FMaxFrames and
// TAVConvertOptions::FMaxDataFrames.
constexpr int32_t MaxInt = std::numeric_limits<int32_t>::max();
// Default of the 64-bit limits: audio MaxFrames, RecordingTime and LimitFileSize; FarTime is
// derived from it.
constexpr int64_t HighInt64 = std::numeric_limits<int64_t>::max();

// A numerator and denominator pair with no reduction and no check: a zero or negative denominator
// is stored as given, and Assign copies num first, then den.
class TRational : public TPersistent {
 public:
  const char* ClassName() const override { return "TRational"; }
  void Assign(const TPersistent* Source) override;
  int32_t num() const { return Fnum; }
  void Setnum(int32_t v) { Fnum = v; }
  int32_t den() const { return Fden; }
  void Setden(int32_t v) { Fden = v; }

 private:
  // Both parts start at 0, so a new TRational reads 0/0 until something is assigned.
  int32_t Fnum = 0;
  int32_t Fden = 0;
};

// Flat audio settings. Only SetAudioSampleFmt has a rule; every other setter stores its value as
// given, so range checks are left to whoever reads them.
class TAudioOptions : public TPersistent {
 public:
  const char* ClassName() const override { return "TAudioOptions"; }
  void Assign(const TPersistent* Source) override;

  int32_t AudioChannels() const { return FAudioChannels; }
  void SetAudioChannels(int32_t v) { FAudioChannels = v; }
  int32_t AudioSampleRate() const { return FAudioSampleRate; }
  void SetAudioSampleRate(int32_t v) { FAudioSampleRate = v; }
  int32_t AudioVolume() const { return FAudioVolume; }
  void SetAudioVolume(int32_t v) { FAudioVolume = v; }
  int32_t AudioSyncMethod() const { return FAudioSyncMethod; }
  void SetAudioSyncMethod(int32_t v) { FAudioSyncMethod = v; }
  bool AudioDisable() const { return FAudioDisable; }
  void SetAudioDisable(bool v) { FAudioDisable = v; }
  TAVAudioSampleFormat AudioSampleFmt() const { return FAudioSampleFmt; }
  // sfAuto is ignored: once a format is set it cannot go back to sfAuto.
  void SetAudioSampleFmt(TAVAudioSampleFormat v);
  bool AudioStreamCopy() const { return FAudioStreamCopy; }
  void SetAudioStreamCopy(bool v) { FAudioStreamCopy = v; }
  const std::string& AudioCodecName() const { return FEncoderAudioCodecName; }
  // The getter is AudioCodecName and the setter is SetEncoderAudioCodecName; TAudioOptions::Assign
  // pairs these two.
  void SetEncoderAudioCodecName(const std::string& v) { FEncoderAudioCodecName = v; }
  int32_t AudioCodecTag() const { return FAudioCodecTag; }
  void SetAudioCodecTag(int32_t v) { FAudioCodecTag = v; }
  const std::string& AudioLanguage() const { return FAudioLanguage; }
  void SetAudioLanguage(const std::string& v) { FAudioLanguage = v; }
  float AudioQScale() const { return FAudioQScale; }
  void SetAudioQScale(float v) { FAudioQScale = v; }
  float AudioDriftThreshold() const { return FAudioDriftThreshold; }
  void SetAudioDriftThreshold(float v) { FAudioDriftThreshold = v; }
  int32_t Bitrate() const { return FBitrate; }
  void SetBitrate(int32_t v) { FBitrate = v; }
  // Audio MaxFrames is 64-bit with HighInt64 as default, while TVideoOptions::MaxFrames is 32-bit
  // with MaxInt.
  int64_t MaxFrames() const { return FMaxFrames; }
  void SetMaxFrames(int64_t v) { FMaxFrames = v; }

 private:
  int32_t FAudioChannels = 0;
  int32_t FAudioVolume = 256;
  int32_t FAudioSampleRate = 0;
  int32_t FAudioSyncMethod = 0;
  bool FAudioDisable = false;
  TAVAudioSampleFormat FAudioSampleFmt = sfAuto;
  bool FAudioStreamCopy = false;
  std::string FEncoderAudioCodecName;
  int32_t FAudioCodecTag = 0;
  std::string FAudioLanguage;
  float FAudioQScale = -99999.0f;
  float FAudioDriftThreshold = 0.1f;
  int32_t FBitrate = 0;
  int64_t FMaxFrames = HighInt64;
};

// Video settings plus two owned TRationals. SetVideoSyncMethod and SetTopFieldFirst raise on a bad
// value, SetPass turns one away with a message, and the remaining setters store as given.
class TVideoOptions : public TPersistent {
 public:
  TVideoOptions();
  const char* ClassName() const override { return "TVideoOptions"; }
  void Assign(const TPersistent* Source) override;

  int32_t FrameWidth() const { return FFrameWidth; }
  void SetFrameWidth(int32_t v) { FFrameWidth = v; }
  int32_t FrameHeight() const { return FFrameHeight; }
  void SetFrameHeight(int32_t v) { FFrameHeight = v; }
  const std::string& VideoCodecName() const { return FEncoderVideoCodecName; }
  // The getter is VideoCodecName and the setter is SetEncoderVideoCodecName; TVideoOptions::Assign
  // pairs these two.
  void SetEncoderVideoCodecName(const std::string& v) { FEncoderVideoCodecName = v; }
  bool VideoDisable() const { return FVideoDisable; }
  void SetVideoDisable(bool v) { FVideoDisable = v; }
  bool VideoStreamCopy() const { return FVideoStreamCopy; }
  void SetVideoStreamCopy(bool v) { FVideoStreamCopy = v; }
  int32_t VideoCodecTag() const { return FVideoCodecTag; }
  void SetVideoCodecTag(int32_t v) { FVideoCodecTag = v; }
  const std::string& VideoLanguage() const { return FVideoLanguage; }
  void SetVideoLanguage(const std::string& v) { FVideoLanguage = v; }
  bool IntraOnly() const { return FIntraOnly; }
  void SetIntraOnly(bool v) { FIntraOnly = v; }
  float VideoQscale() const { return FVideoQscale; }
  void SetVideoQscale(float v) { FVideoQscale = v; }
  const std::string& VideoRcOverrideString() const { return FVideoRcOverrideString; }
  void SetVideoRcOverrideString(const std::string& v) { FVideoRcOverrideString = v; }
  int32_t VideoSyncMethod() const { return FVideoSyncMethod; }
  // Takes -1, 0, 1, 2 or 255; raises "Invalid Video Sync Method" otherwise.
  void SetVideoSyncMethod(int32_t v);
  int32_t TopFieldFirst() const { return FTopFieldFirst; }
  // Takes -1, 0 or 1; raises "Invalid TopFieldFirst Value!" otherwise.
  void SetTopFieldFirst(int32_t v);
  bool ForceFPS() const { return FForceFPS; }
  void SetForceFPS(bool v) { FForceFPS = v; }
  // Returns a reference into the owned object, so writing through it changes this object's rate
  // directly.
  TRational& FrameRate() { return *FFrameRate; }
  const TRational& FrameRate() const { return *FFrameRate; }
  // Copies v's two numbers into the owned TRational; v itself is not kept.
  void SetFrameRate(const TRational& v) { FFrameRate->Assign(&v); }
  TRational& InputFrameRate() { return *FInputFrameRate; }
  const TRational& InputFrameRate() const { return *FInputFrameRate; }
  void SetInputFrameRate(const TRational& v) { FInputFrameRate->Assign(&v); }
  float FrameAspectRatio() const { return FFrameAspectRatio; }
  void SetFrameAspectRatio(float v) { FFrameAspectRatio = v; }
  bool Deinterlace() const { return FDeinterlace; }
  void SetDeinterlace(bool v) { FDeinterlace = v; }
  int32_t Pass() const { return FPass; }
  // Takes 0 to 3; any other value shows "pass number can be only 0, 1, 2 or 3".
  void SetPass(int32_t v);
  int32_t MaxFrames() const { return FMaxFrames; }
  void SetMaxFrames(int32_t v) { FMaxFrames = v; }
  int32_t Bitrate() const { return FBitrate; }
  void SetBitrate(int32_t v) { FBitrate = v; }
  TStringList& ForceKeyFrames() { return FForceKeyFrames; }
  const TStringList& ForceKeyFrames() const { return FForceKeyFrames; }
  // Copies v's lines into the owned list, so later changes to v do not reach it.
  void SetForceKeyFrames(const TStringList& v) { FForceKeyFrames.Assign(v); }
  int32_t FramePixFormat() const { return FFramePixFormat; }
  void SetFramePixFormat(int32_t v) { FFramePixFormat = v; }

 private:
  int32_t FFrameWidth = 0;
  int32_t FFrameHeight = 0;
  std::string FEncoderVideoCodecName;
  bool FVideoDisable = false;
  bool FVideoStreamCopy = false;
  int32_t FVideoCodecTag = 0;
  bool FIntraOnly = false;
  std::string FVideoRcOverrideString;
  float FVideoQscale = 0.0f;
  // Both this and FVideoSyncMethod start at -1, a value their setters accept, so a fresh object
  // passes through Assign without an error.
  int32_t FTopFieldFirst = -1;
  int32_t FVideoSyncMethod = -1;
  bool FForceFPS = false;
  float FFrameAspectRatio = 0.0f;
  int32_t FFramePixFormat = -1;  // AV_PIX_FMT_NONE
  bool FDeinterlace = false;
  // Kept within 0 to 3 by SetPass, which leaves it untouched on any other value.
  int32_t FPass = 0;
  int32_t FMaxFrames = MaxInt;
  int32_t FBitrate = 0;
  // Created in the constructor along with FInputFrameRate, so FrameRate() and InputFrameRate()
  // dereference an object that exists.
  std::unique_ptr<TRational> FFrameRate;
  std::string FVideoLanguage;
  TStringList FForceKeyFrames;
  std::unique_ptr<TRational> FInputFrameRate;
};

// Subtitle settings with plain setters; Assign copies all four of them.
class TSubtitleOptions : public TPersistent {
 public:
  const char* ClassName() const override { return "TSubtitleOptions"; }
  void Assign(const TPersistent* Source) override;
  const std::string& SubtitleLanguage() const { return FSubtitleLanguage; }
  void SetSubtitleLanguage(const std::string& v) { FSubtitleLanguage = v; }
  const std::string& SubtitleCodecName() const { return FSubtitleCodecName; }
  void SetSubtitleCodecName(const std::string& v) { FSubtitleCodecName = v; }
  bool SubtitleDisable() const { return FSubtitleDisable; }
  void SetSubtitleDisable(bool v) { FSubtitleDisable = v; }
  int32_t SubtitleCodecTag() const { return FSubtitleCodecTag; }
  void SetSubtitleCodecTag(int32_t v) { FSubtitleCodecTag = v; }

 private:
  std::string FSubtitleLanguage;
  std::string FSubtitleCodecName;
  bool FSubtitleDisable = false;
  int32_t FSubtitleCodecTag = 0;
};

// Holds a single flag, which Assign copies.
class TDataOptions : public TPersistent {
 public:
  const char* ClassName() const override { return "TDataOptions"; }
  void Assign(const TPersistent* Source) override;
  bool DataDisable() const { return FDataDisable; }
  void SetDataDisable(bool v) { FDataDisable = v; }

 private:
  bool FDataDisable = false;
};

// Holds a single value, which Assign copies.
class TMuxerOptions : public TPersistent {
 public:
  const char* ClassName() const override { return "TMuxerOptions"; }
  void Assign(const TPersistent* Source) override;
  float MuxPreload() const { return FMuxPreload; }
  void SetMuxPreload(float v) { FMuxPreload = v; }

 private:
  float FMuxPreload = 0.5f;
};

// Filter settings held as plain strings, plus the complex-filter list; ConvertAV passes each line
// of that list to opt_filter_complex before applying the output options.
class TFilterOptions : public TPersistent {
 public:
  const char* ClassName() const override { return "TFilterOptions"; }
  void Assign(const TPersistent* Source) override;
  const std::string& VideoFilters() const { return FVideoFilters; }
  void SetVideoFilters(const std::string& v) { FVideoFilters = v; }
  const std::string& AudioFilters() const { return FAudioFilters; }
  void SetAudioFilters(const std::string& v) { FAudioFilters = v; }
  // The owned list itself: it has no setter.
  TStringList& ComplexFilters() { return FComplexFilters; }
  const TStringList& ComplexFilters() const { return FComplexFilters; }
  const std::string& VideoBitstreamFilters() const { return FVideoBitstreamFilters; }
  void SetVideoBitstreamFilters(const std::string& v) { FVideoBitstreamFilters = v; }
  const std::string& AudioBitstreamFilters() const { return FAudioBitstreamFilters; }
  void SetAudioBitstreamFilters(const std::string& v) { FAudioBitstreamFilters = v; }

 private:
  std::string FVideoFilters;
  std::string FAudioFilters;
  TStringList FComplexFilters;
  std::string FAudioBitstreamFilters;
  std::string FVideoBitstreamFilters;
};

// A time-stamp scale for one input stream; the caller owns and keeps it alive.
struct TInputTSScaleItem {
  int32_t reserved;
  int32_t index;  // into the converter's input-stream table
  double scale;
};

// Root of the settings tree. It owns one object each for audio, subtitles, video, muxer, filters
// and data, plus the Key=Value lists and times that ConvertAV reads. Assign copies each sub-object
// through that sub-object's own Assign, so the class check fails only at this level.
class TAVConvertOptions : public TPersistent {
 public:
  TAVConvertOptions();
  ~TAVConvertOptions() override;
  const char* ClassName() const override { return "TAVConvertOptions"; }
  void Assign(const TPersistent* Source) override;

  // Writes Key=Value into Options: replaces the line of that name (an empty
  // Value deletes it), or appends one.
  void SetOption(const std::string& Key, const std::string& Value, TStringList& Options);
  // Writes into the output list, the one OutputOptions returns; there is no separate advanced
  // list.
  void SetAdvancedOption(const std::string& Key, const std::string& Value);
  // Writes into the input list, the one InputOptions returns.
  void SetInputOption(const std::string& Key, const std::string& Value);

  int64_t LimitFileSize() const { return FLimitFileSize; }
  void SetLimitFileSize(int64_t v) { FLimitFileSize = v; }
  TAudioOptions& AudioOptions() { return *FAudioOptions; }
  const TAudioOptions& AudioOptions() const { return *FAudioOptions; }
  // Each sub-object setter copies through Assign into the owned object, and the reference passed
  // in is not kept; the getters return the owned object itself.
  void SetAudioOptions(const TAudioOptions& v) { FAudioOptions->Assign(&v); }
  TDataOptions& DataOptions() { return *FDataOptions; }
  const TDataOptions& DataOptions() const { return *FDataOptions; }
  void SetDataOptions(const TDataOptions& v) { FDataOptions->Assign(&v); }
  TSubtitleOptions& SubtitleOptions() { return *FSubtitleOptions; }
  const TSubtitleOptions& SubtitleOptions() const { return *FSubtitleOptions; }
  void SetSubtitleOptions(const TSubtitleOptions& v) { FSubtitleOptions->Assign(&v); }
  TVideoOptions& VideoOptions() { return *FVideoOptions; }
  const TVideoOptions& VideoOptions() const { return *FVideoOptions; }
  void SetVideoOptions(const TVideoOptions& v) { FVideoOptions->Assign(&v); }
  TMuxerOptions& MuxerOptions() { return *FMuxerOptions; }
  const TMuxerOptions& MuxerOptions() const { return *FMuxerOptions; }
  void SetMuxerOptions(const TMuxerOptions& v) { FMuxerOptions->Assign(&v); }
  TFilterOptions& FilterOptions() { return *FFilterOptions; }
  const TFilterOptions& FilterOptions() const { return *FFilterOptions; }
  void SetFilterOptions(const TFilterOptions& v) { FFilterOptions->Assign(&v); }
  TStringList& MetaData() { return FMetaData; }
  const TStringList& MetaData() const { return FMetaData; }
  // The list setters copy through TStringList::Assign, while the list getters hand out the owned
  // list, so callers can also edit it in place.
  void SetMetaData(const TStringList& v) { FMetaData.Assign(v); }
  TStringList& OutputOptions() { return FOutputOptions; }
  const TStringList& OutputOptions() const { return FOutputOptions; }
  void SetOutputOptions(const TStringList& v) { FOutputOptions.Assign(v); }
  TStringList& InputOptions() { return FInputOptions; }
  const TStringList& InputOptions() const { return FInputOptions; }
  void SetInputOptions(const TStringList& v) { FInputOptions.Assign(v); }
  const std::string& OutputFormat() const { return FOutputFormat; }
  void SetOutputFormat(const std::string& v) { FOutputFormat = v; }
  TStringList& InputFormats() { return FInputFormats; }
  const TStringList& InputFormats() const { return FInputFormats; }
  void SetInputFormats(const TStringList& v) { FInputFormats.Assign(v); }
  // A start or a length further than FarTime (some 73,000 years) is taken
  // as that far, and a length that far as no limit: the times they are
  // added to then never overflow. The start is kept as given, for the
  // messages that name it; StartPoint is the one the sums take.
  static constexpr int64_t FarTime = HighInt64 / 4;
  int64_t StartTime() const { return FStartTime; }
  void SetStartTime(int64_t v) { FStartTime = v; }
  // FarTime is 2305843009213693951. A start of 3000000000000000000 reads back here as
  // 2305843009213693951 and one of -3000000000000000000 as -2305843009213693951, while values
  // within that range come back unchanged. Two values kept within plus or minus FarTime add up to
  // at most 4611686018427387902 in size, which fits in int64_t.
  int64_t StartPoint() const { return std::clamp(FStartTime, -FarTime, FarTime); }
  int64_t RecordingTime() const { return FRecordingTime; }
  // For example, 10000000 is kept, FarTime or anything larger becomes HighInt64, and
  // -3000000000000000000 becomes -FarTime. GetProgress takes the smaller of RecordingTime and the
  // duration minus StartPoint, so a HighInt64 here leaves that choice to the duration.
  void SetRecordingTime(int64_t v) { FRecordingTime = v >= FarTime ? HighInt64 : std::max(v, -FarTime); }
  int32_t ThreadCount() const { return FThreadCount; }
  void SetThreadCount(int32_t v) { FThreadCount = v; }
  TStringList& StreamMaps() { return FStreamMaps; }
  const TStringList& StreamMaps() const { return FStreamMaps; }
  void SetStreamMaps(const TStringList& v) { FStreamMaps.Assign(v); }

  int32_t ProgramID() const { return FProgramID; }
  void SetProgramID(int32_t v) { FProgramID = v; }
  bool RateEmu() const { return FRateEmu; }
  void SetRateEmu(bool v) { FRateEmu = v; }
  int32_t SwsFlags() const { return FSwsFlags; }
  void SetSwsFlags(int32_t v) { FSwsFlags = v; }
  int32_t MaxDataFrames() const { return FMaxDataFrames; }
  void SetMaxDataFrames(int32_t v) { FMaxDataFrames = v; }
  bool CopyInitialNonkeyframes() const { return FCopyInitialNonkeyframes; }
  void SetCopyInitialNonkeyframes(bool v) { FCopyInitialNonkeyframes = v; }
  int64_t InputTSOffset() const { return FInputTSOffset; }
  void SetInputTSOffset(int64_t v) { FInputTSOffset = v; }
  // The vector holds raw pointers: the setter copies the pointers, not the items, and nothing in
  // this class deletes them.
  const std::vector<TInputTSScaleItem*>& InputTSScale() const { return FInputTSScale; }
  void SetInputTSScale(const std::vector<TInputTSScaleItem*>& v) { FInputTSScale = v; }
  bool ForceSeek() const { return FForceSeek; }
  void SetForceSeek(bool v) { FForceSeek = v; }
  bool Synchronous() const { return FSynchronous; }
  void SetSynchronous(bool v) { FSynchronous = v; }

 private:
  int32_t FProgramID = 0;
  int64_t FStartTime = 0;
  // ConvertAV adds a "threads" output option only when this differs from 1.
  int32_t FThreadCount = 1;
  bool FRateEmu = false;
  // HighInt64 is also what SetRecordingTime stores for any length of FarTime or more.
  int64_t FRecordingTime = HighInt64;
  int32_t FSwsFlags = 4;  // SWS_BICUBIC
  int64_t FLimitFileSize = HighInt64;
  std::unique_ptr<TAudioOptions> FAudioOptions;
  std::unique_ptr<TSubtitleOptions> FSubtitleOptions;
  std::unique_ptr<TVideoOptions> FVideoOptions;
  std::unique_ptr<TMuxerOptions> FMuxerOptions;
  int32_t FMaxDataFrames = MaxInt;
  TStringList FMetaData;
  bool FCopyInitialNonkeyframes = false;
  TStringList FOutputOptions;
  int64_t FInputTSOffset = 0;
  std::vector<TInputTSScaleItem*> FInputTSScale;
  std::string FOutputFormat;
  TStringList FInputFormats;
  std::unique_ptr<TFilterOptions> FFilterOptions;
  TStringList FStreamMaps;
  bool FForceSeek = false;
  // When set, RunOnMain calls its function directly on the calling thread instead of going through
  // Host().Synchronize.
  bool FSynchronous = false;
  TStringList FInputOptions;
  std::unique_ptr<TDataOptions> FDataOptions;
};
