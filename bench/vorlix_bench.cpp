// vorlix-bench: runs one conversion through TAVConverter and prints one JSON
// line with the wall time, the peak resident memory, the outcome, the number
// of conversion errors it went on after (damaged packets skipped, streams
// left out: what the window reports as "with errors") and the error text.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/outcome_name.h"
#include "engine/AVConverter.h"
#include "media/avlib.h"
#include "media/host.h"
#include "presets/BuiltinPresets.h"

namespace {
// Every malformed argument ends here with exit status 2. This is distinct from status 1, which
// means a failed or unexpected conversion.
void Usage() {
  std::fprintf(stderr,
               "usage: vorlix-bench -i FILE... -o FILE... [--map SPEC]... [--start US] [--duration US]\n"
               "                    [--option NAME=VALUE]... [--copy] [--stop-after SECONDS]\n"
               "                    [--vcodec NAME] [--acodec NAME] [--vb KBITS] [--ab KBITS] [--size WxH]\n"
               "                    [--rate FPS] [--ar HZ] [--ac N] [--vf TEXT] [--af TEXT]\n"
               "                    [--filter-complex TEXT]... [--vn] [--an] [--sn] [--preset N]\n"
               "                    [--format NAME]...\n"
               "--preset N puts every option back to its start-up value, then applies built-in preset N;\n"
               "flags before it are dropped, later flags override it.\n"
               "--format NAME names the input format of the inputs in order (a capture input: gdi, bmpcap ...).\n");
  std::exit(2);
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// "30" or "30000/1001" into the option's rational.
void SetRate(TRational& r, const std::string& text) {
  int num = 0, den = 1;
  // For "30", sscanf returns 1 and den stays 1. For "30000/1001" it fills both. A zero or negative
  // part gives usage.
  if (std::sscanf(text.c_str(), "%d/%d", &num, &den) < 1 || num <= 0 || den <= 0) Usage();
  r.Setnum(num);
  r.Setden(den);
}

void SetSize(TVideoOptions& v, const std::string& text) {
  int w = 0, h = 0;
  // Both numbers must be present and positive: "1280x720" sets 1280 and 720, while "1280" alone
  // gives usage.
  if (std::sscanf(text.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) Usage();
  v.SetFrameWidth(w);
  v.SetFrameHeight(h);
}

// "128" becomes 128000. Text that is not a number gives 0.
int32_t Kbits(const std::string& text) { return static_cast<int32_t>(std::atol(text.c_str()) * 1000); }
}  // namespace

// Applies a built-in preset as the window does: from the converter's
// start-up options, so that nothing of an earlier preset or flag stays. The
// output name stays the -o one.
void ApplyPreset(TAVConverter& conv, const std::string& arg) {
  // strtol leaves end at the first character it could not read. This rejects "3x" and the empty
  // string, so only whole decimal numbers are taken.
  char* end = nullptr;
  long n = std::strtol(arg.c_str(), &end, 10);
  if (arg.empty() || *end) Usage();
  try {
    // Default-constructed options serve as the start-up values. Assigning them first is what drops
    // the flags given before --preset.
    const TAVConvertOptions startup;
    conv.ConvertOptions().Assign(&startup);
    ApplyBuiltinPreset(conv, static_cast<int>(n));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorlix-bench: preset %s: %s\n", arg.c_str(), e.what());
    std::exit(2);
  }
}

int main(int argc, char** argv) {
  // The host is installed before the libraries are loaded.
  PlainHost host;
  SetHost(&host);
  try {
    LoadLibs();
  } catch (const std::exception& e) {
    // The plain host shows no box: the loader's message goes to the user here.
    std::fprintf(stderr, "vorlix-bench: %s\n", e.what());
    return 1;
  }
  // -1 means no automatic stop.
  double stopAfter = -1;
  std::string error, reason;  // the failure; the last thing the conversion went on after
  int rc = 1;
  auto t0 = std::chrono::steady_clock::now();
  TAVConvertOutcome outcome = coFailed;
  int errors = 0;
  {
    TAVConverter conv;
    TAVConvertOptions& o = conv.ConvertOptions();
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Returns the following argument and advances i past it. A flag given last, without its
      // value, gives usage.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) Usage();
        return argv[++i];
      };
      // Flags apply in command-line order, so a later one overrides an earlier one or a preset.
      // Unknown flags give usage.
      if (a == "-i") conv.InputFiles().Add(next());
      else if (a == "-o") conv.OutputFiles().Add(next());
      else if (a == "--map") o.StreamMaps().Add(next());
      else if (a == "--start") o.SetStartTime(std::atoll(next().c_str()));
      else if (a == "--duration") o.SetRecordingTime(std::atoll(next().c_str()));
      else if (a == "--option") {
        std::string line = next();
        auto eq = line.find('=');
        // The split is at the first '=', so the value itself may contain '='.
        if (eq == std::string::npos) Usage();
        o.SetAdvancedOption(line.substr(0, eq), line.substr(eq + 1));
      } else if (a == "--copy") {
        o.VideoOptions().SetVideoStreamCopy(true);
        o.AudioOptions().SetAudioStreamCopy(true);
        o.SubtitleOptions().SetSubtitleCodecName("copy");
      } else if (a == "--stop-after") stopAfter = std::atof(next().c_str());
      else if (a == "--vcodec") o.VideoOptions().SetEncoderVideoCodecName(next());
      else if (a == "--acodec") o.AudioOptions().SetEncoderAudioCodecName(next());
      else if (a == "--vb") o.VideoOptions().SetBitrate(Kbits(next()));
      else if (a == "--ab") o.AudioOptions().SetBitrate(Kbits(next()));
      else if (a == "--size") SetSize(o.VideoOptions(), next());
      else if (a == "--rate") SetRate(o.VideoOptions().FrameRate(), next());
      else if (a == "--ar") o.AudioOptions().SetAudioSampleRate(std::atoi(next().c_str()));
      else if (a == "--ac") o.AudioOptions().SetAudioChannels(std::atoi(next().c_str()));
      else if (a == "--vf") o.FilterOptions().SetVideoFilters(next());
      else if (a == "--af") o.FilterOptions().SetAudioFilters(next());
      else if (a == "--filter-complex") o.FilterOptions().ComplexFilters().Add(next());
      else if (a == "--vn") o.VideoOptions().SetVideoDisable(true);
      else if (a == "--an") o.AudioOptions().SetAudioDisable(true);
      else if (a == "--sn") o.SubtitleOptions().SetSubtitleDisable(true);
      else if (a == "--preset") ApplyPreset(conv, next());
      else if (a == "--format") o.InputFormats().Add(next());
      else Usage();
    }
    // VORLIX_BENCH_LOG=1 prints the conversion's log to the error output.
    if (const char* log = std::getenv("VORLIX_BENCH_LOG"); log && *log) {
      conv.SetLogLevel(llDebug);
      conv.OnLog = [](void*, int, const std::string& text) { std::fputs(text.c_str(), stderr); };
    }
    // Keeps the failure as "message:last" when a last reason is given. Only the last error
    // reported survives.
    conv.OnError = [&error](void*, const std::string& msg, const std::string& last, bool& Handled) {
      error = last.empty() ? msg : msg + ":" + last;
      Handled = true;
    };
    // Convert starts the work. The loop below serves the host until the state returns to csNone.
    conv.Convert();
    bool stopped = false;
    while (conv.State() != csNone) {
      // Each pass returns to check the elapsed time against --stop-after, and the stopped flag
      // makes Stop run only once.
      host.ProcessUntil([&conv] { return conv.State() == csNone; }, 20);
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (stopAfter >= 0 && !stopped && elapsed >= stopAfter) {
        conv.Stop();
        stopped = true;
      }
    }
    outcome = conv.Outcome();
    errors = conv.ConversionErrors().Count();
    reason = conv.ConversionErrors().LastReason;
    // A stop counts as success only when --stop-after asked for it. A failure, or a stop without
    // that flag, gives 1.
    rc = (outcome == coFinished || (outcome == coStopped && stopAfter >= 0)) ? 0 : 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru;
  // ru_maxrss is the process's peak resident size, printed as kilobytes.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"seconds\":%.3f,\"peak_rss_kb\":%ld,\"outcome\":\"%s\",\"errors\":%d,\"error\":%s,\"reason\":%s}\n",
              seconds, ru.ru_maxrss, OutcomeName(outcome), errors, JsonText(error).c_str(), JsonText(reason).c_str());
  return rc;
}
