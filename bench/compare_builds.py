#!/usr/bin/env python3
"""Runs the table of input kinds (tests/support/input_kinds.py), and any real
files given, through the benches of one build or of two, and checks every
case against the ffmpeg and ffprobe commands:

- preview: the frame shown at positions over the whole length against
  ffprobe's frame list (the last frame that starts at or before the time;
  before the first picture, that picture), and the length the preview
  gives against the file's;
- start: a re-encoded conversion from starts over two whole key-frame
  intervals (and about late pictures) against "ffmpeg -i IN -ss S -t T":
  the pictures by what they show, the sound's start and length, and the
  damage reported (none where the file is whole);
- copy: a stream copy from spread starts into MKV, MP4 and TS against the
  source: the outcome, the first picture (the key frame at or before the
  start), which streams, and no sound from before the first picture.

With two builds it prints one line per case the new build gets wrong that
the old one got right, and one per case both get wrong where the new one
fails or loses the pictures or the sound the old one wrote ("worse"), then a
count per kind. With --check it runs one build
and fails on any case it gets wrong that the file of known faults does not
name (the test command runs it so, on a lean part of the table).

Usage:
  compare_builds.py [--lean] [--kinds A,B] [--jobs N] [--work DIR] OLD NEW [real files...]
  compare_builds.py --check BUILD [--known FILE] [--lean] [--kinds A,B] [--work DIR]
A build is a build folder (holding bench/vorlix-bench) or the folder of the
two bench programs.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import input_kinds  # noqa: E402

# Probe as far as late streams lie; decode on one thread (the pictures are
# small, and many commands run side by side).
PROBE = ["-analyzeduration", "100M", "-probesize", "100M", "-threads", "1"]
SPAN = 1.2          # seconds each start converts or copies
INSIDE = 0.013      # a start this far into a picture
TIMEOUT = 300


def sh(args, timeout=TIMEOUT):
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired:
        return 124, "", "timed out after %d s" % timeout


def number(v, default=None):
    try:
        return float(v)
    except (TypeError, ValueError):
        return default


# ---------------------------------------------------------------- the source

class Source:
    """What ffprobe says of a source file: its start, its pictures (time,
    key, number spelt by the bars), its first sound stream's packets, and
    the streams it lists with their packet counts."""

    def __init__(self, path, kind, spelt=True):
        self.path, self.kind = path, kind
        # Its pictures spell their number in bars (the table's, not real files).
        self.spelt = spelt
        _, out, _ = sh(["ffprobe", "-v", "error"] + PROBE + [
            "-show_entries", "format=start_time:stream=index,codec_type:packet=stream_index,pts_time,duration_time",
            "-of", "json", path])
        info = json.loads(out or "{}")
        self.start = number(info.get("format", {}).get("start_time"), 0.0)
        self.types = {s["index"]: s.get("codec_type") for s in info.get("streams", [])}
        self.counts = {i: 0 for i in self.types}
        ends, self.sound = [], []
        first_a = min([i for i, t in self.types.items() if t == "audio"], default=None)
        for p in info.get("packets", []):
            i, t, d = p.get("stream_index"), number(p.get("pts_time")), number(p.get("duration_time"), 0.0)
            self.counts[i] = self.counts.get(i, 0) + 1
            if t is None:
                continue
            ends.append(t + d)
            if i == first_a:
                self.sound.append((t, d))
        self.sound.sort()
        _, out, _ = sh(["ffprobe", "-v", "error"] + PROBE + [
            "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time,key_frame,pkt_duration_time",
            "-of", "csv=p=0", path])
        frames, untimed = [], []
        for line in out.splitlines():
            f = line.split(",")
            if len(f) >= 3 and number(f[1]) is not None:
                frames.append((number(f[1]), f[0] == "1", number(f[2], 0.04)))
            elif len(f) >= 3 and frames:
                # A picture without a time after timed ones (the last of an
                # MPEG-1/2 stream): one frame after the one before, as the
                # command times it.
                t, _, d = frames[-1]
                frames.append((round(t + d, 6), f[0] == "1", number(f[2], 0.04)))
            elif len(f) >= 3:
                untimed.append((f[0] == "1", number(f[2], 0.04)))
        if not frames and untimed:
            # A raw stream without times (H.264, HEVC): its pictures come
            # one after the other, the first at 0, as the command times them.
            t = 0.0
            for k, d in untimed:
                frames.append((round(t, 6), k, d))
                t += d
        self.numbers = input_kinds.picture_numbers(path, PROBE)
        # Pictures in the order shown, with the number each spells.
        self.pictures = [(t, k, d, self.numbers[i] if i < len(self.numbers) else -1)
                         for i, (t, k, d) in enumerate(sorted(frames))]
        for t, _, d, _ in self.pictures:
            ends.append(t + d)
        self.end = max(ends, default=self.start)
        self.length = self.end - self.start
        self.keys = [t for t, k, _, _ in self.pictures if k]
        self.sound_frame = max([d for _, d in self.sound[:50]], default=0.0)

    def span(self, start):
        """How long a conversion or copy from `start` runs: on into the
        pictures where it starts well before pictures that begin late."""
        if self.pictures:
            first = self.pictures[0][0] - self.start
            if start < first - 1.5:
                return round(first - start + SPAN, 6)
        return SPAN

    def has(self, kind):
        return any(t == kind and self.counts.get(i, 0) > 0 for i, t in self.types.items())

    def ghosts(self):
        return [i for i, t in self.types.items() if t in ("audio", "video") and self.counts.get(i, 0) == 0]

    def frame_at(self, t):
        """The picture on screen at time t (file's time line)."""
        shown = None
        for p in self.pictures:
            if p[0] <= t + 1e-6:
                shown = p
            else:
                break
        return shown or (self.pictures[0] if self.pictures else None)

    def key_at_or_before(self, t, before=0):
        keys = [k for k in self.keys if k <= t + 1e-6]
        if not keys:
            return None
        return keys[max(len(keys) - 1 - before, 0)]

    def number_at(self, t):
        p = self.frame_at(t)
        return p[3] if p else None

    # Starts (seconds after the file's start) spread over two whole
    # key-frame intervals, at a picture's start and inside one, and about
    # pictures that begin late or end early.
    def starts(self, lean, index=0):
        rel = lambda t: round(t - self.start, 6)
        out = []
        if self.pictures:
            keys = self.keys or [self.pictures[0][0]]
            i = 1 if len(keys) > 2 else 0
            lo = keys[i]
            hi = keys[i + 2] if len(keys) > i + 2 else self.pictures[-1][0]
            times = [p[0] for p in self.pictures if lo <= p[0] < hi]
            if times:
                picks = [times[len(times) * j // 4] for j in range(4)]
                if lean:
                    # One start, at a picture's start or inside one by turns.
                    out.append(rel(picks[1 + index % 2 * 2]) + (INSIDE if index % 2 else 0.0))
                else:
                    out += [rel(t) + into for t in picks for into in (0.0, INSIDE)]
            first, last = self.pictures[0][0], self.pictures[-1][0]
            if first - self.start > 1.0:  # pictures that begin late
                out += [rel(first) - 2.0, rel(first)]
                if not lean:
                    out += [rel(first) / 3, rel(first) - 1.0, rel(first) - 0.3, rel(first) + INSIDE]
            if self.end - last > 2.0 and not lean:  # pictures that end before the sound
                out += [rel(last), rel(last) + 1.0]
        elif self.sound:
            out = [self.length * f for f in ((0.3,) if lean else (0.1, 0.3, 0.5, 0.7))]
        seen, starts = set(), []
        for s in out:
            s = round(s, 6)
            if 0 <= s < self.length - 0.2 and s not in seen:
                seen.add(s)
                starts.append(s)
        return starts


# ---------------------------------------------------------------- outputs

def packet_spans(path):
    """Each stream's type, and its packets' span (first time, last end) in
    seconds, as ffprobe reads them."""
    _, out, _ = sh(["ffprobe", "-v", "error", "-threads", "1", "-show_entries",
                    "stream=index,codec_type:packet=stream_index,pts_time,duration_time,flags", "-of", "json", path])
    info = json.loads(out or "{}")
    types = {s["index"]: s.get("codec_type") for s in info.get("streams", [])}
    spans = {}
    for p in info.get("packets", []):
        t = number(p.get("pts_time"))
        # What an edit list hides is not played.
        if t is None or "D" in p.get("flags", ""):
            continue
        d = number(p.get("duration_time"), 0.0)
        lo, hi = spans.get(p["stream_index"], (t, t + d))
        spans[p["stream_index"]] = (min(lo, t), max(hi, t + d))
    return types, spans


def output_facts(path):
    """The streams of an output: for pictures their numbers and first time,
    for sound its start and length. Most often one ffmpeg command reads
    both: the bars decoded into a side file, every packet's times copied out
    as framecrc; where it cannot (a picture stream without a frame, or whose
    size is unknown), ffprobe reads the packets."""
    facts = {"video": None, "audio": None}
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return facts
    bars = path + ".bars"
    code, out, _ = sh(["ffmpeg", "-nostdin", "-y", "-loglevel", "quiet", "-threads", "1", "-copyts", "-i", path,
                       "-map", "0:v:0?", "-fps_mode", "passthrough", "-vf", "format=gray,scale=16:1:flags=area",
                       "-f", "rawvideo", bars, "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f", "framecrc", "-"])
    types, spans = {}, {}
    if code == 0:
        bases = {}
        for line in out.splitlines():
            m = re.match(r"#(tb|media_type) (\d+): (\S+)", line)
            if m:
                (bases if m.group(1) == "tb" else types)[int(m.group(2))] = m.group(3)
                continue
            f = [x.strip() for x in line.split(",")]
            if line.startswith("#") or len(f) < 4 or int(f[0]) not in bases:
                continue
            # What an edit list hides (an MP4's lead-in before the start) is
            # not played: its times are the track's own, not the others'.
            flags = re.search(r"F=0x([0-9a-fA-F]+)", line)
            if flags and int(flags.group(1), 16) & 4:
                continue
            num, den = (int(x) for x in bases[int(f[0])].split("/"))
            t, d = int(f[2]) * num / den, int(f[3]) * num / den
            lo, hi = spans.get(int(f[0]), (t, t + d))
            spans[int(f[0])] = (min(lo, t), max(hi, t + d))
    else:
        types, spans = packet_spans(path)
    for kind in ("video", "audio"):
        idx = [i for i, t in types.items() if t == kind and i in spans]
        if idx:
            lo, hi = spans[idx[0]]
            facts[kind] = {"start": lo, "length": hi - lo}
    if facts["video"]:
        facts["video"]["numbers"] = input_kinds.read_bars(bars) if code == 0 else input_kinds.picture_numbers(path)
    try:
        os.remove(bars)
    except OSError:
        pass
    return facts


def pictures_text(numbers):
    if not numbers:
        return "no pictures"
    return "%d pictures %d..%d" % (len(numbers), numbers[0], numbers[-1])


# ---------------------------------------------------------------- the checks

# Whether the preview's length is checked: where one of the builds compared
# does not print it, neither is.
LENGTHS = [True]


def prints_length(build, path):
    _, out, _ = sh([build.preview, path, "1"])
    return '"duration":' in out


class Build:
    def __init__(self, folder):
        for sub in ("bench", ""):
            b = os.path.join(folder, sub, "vorlix-bench")
            if os.access(b, os.X_OK):
                self.bench = b
                self.preview = os.path.join(folder, sub, "vorlix-preview-bench")
                break
        else:
            sys.exit("no vorlix-bench in %s" % folder)
        self.folder = folder


def check_preview(build, src, work, length=True):
    if not src.pictures:
        code, _, err = sh([build.preview, src.path, "1"])
        return ("right", "") if code != 0 else ("wrong", "shows a picture in a file without pictures")
    code, out, err = sh([build.preview, "--each", src.path, "30", "1"])
    if code != 0:
        return "failed", (err.strip().splitlines() or ["exit %d" % code])[-1]
    wrong, total, example = 0, 0, ""
    # The picture of a damaged key frame is made up from the picture decoded
    # before it, which a seek to it does not have: its content is not compared.
    kind = input_kinds.BY_NAME.get(src.kind)
    damage = kind.damage if kind is not None and isinstance(kind.damage, (int, float)) else None
    for m in re.finditer(r"asked=([0-9.]+) frame=(-?[0-9.]+|nan|-?inf)(?: bars=(-?[0-9]+))?", out):
        asked, shown = float(m.group(1)), number(m.group(2), float("nan"))
        bars = int(m.group(3)) if m.group(3) is not None else None
        want = src.frame_at(src.start + asked)
        total += 1
        if not abs(shown - want[0]) < 0.0015:
            wrong += 1
            example = example or "at %.3f s shows %.3f, want %.3f" % (asked, shown, want[0])
        elif src.spelt and bars is not None and want[3] >= 0 and bars != want[3] and not (
                damage is not None and want[1] and abs(want[0] - damage) < 0.1):
            # The right time on a picture of another: times the preview
            # made up itself (a raw stream's) say nothing of what it shows.
            wrong += 1
            example = example or "at %.3f s shows picture %d as %.3f, want picture %d" % (asked, bars, shown, want[3])
    line = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
    problems = []
    if wrong:
        problems.append("%d of %d positions wrong, %s" % (wrong, total, example))
    if "duration" in line and length:
        # A length estimated from a bit rate or the last time stamps is
        # near enough within 0.3 s.
        tolerance = 0.3
        if abs(line["duration"] - src.length) > tolerance:
            problems.append("length %.3f s, the file's %.3f s" % (line["duration"], src.length))
    return ("wrong", "; ".join(problems)) if problems else ("right", "")


_refs_guard = threading.Lock()
_refs = {}


def once(path):
    """A lock for making one reference file: both builds' cases ask for it."""
    with _refs_guard:
        return _refs.setdefault(path, threading.Lock())


def reference_start(src, start, work, name=None):
    """The command's conversion from `start`, once for every build; from
    the same content in another container where the command cannot read
    this one (the kind's `reference`), or from kind `name`'s file."""
    kind = input_kinds.BY_NAME.get(src.kind)
    path = src.path
    if name:
        path = input_kinds.make(name, work)
    elif kind is not None and kind.reference:
        path = input_kinds.make(kind.reference, work)
    ref = os.path.join(work, "ref_%s_%.6f.mkv" % (name or src.kind, start))
    facts = ref + ".json"
    with once(ref):
        if not os.path.exists(facts):
            code, _, _ = sh(["ffmpeg", "-nostdin", "-y", "-loglevel", "error"] + PROBE +
                            ["-i", path, "-ss", "%.6f" % start, "-t", "%.6f" % src.span(start),
                             "-c:v", "mpeg4", "-q:v", "3", "-threads", "1", "-c:a", "pcm_s16le", ref])
            f = output_facts(ref) if code == 0 else {"video": None, "audio": None}
            with open(facts, "w") as o:
                json.dump(f, o)
        with open(facts) as f:
            return json.load(f)


def bench_line(out):
    for line in reversed(out.strip().splitlines()):
        try:
            return json.loads(line)
        except ValueError:
            pass
    return {}


def check_start(build, src, start, work, tag, kind):
    want = reference_start(src, start, work)
    out = os.path.join(work, "%s_%s_start_%.3f.mkv" % (tag, src.kind, start))
    code, stdout, stderr = sh([build.bench, "-i", src.path, "-o", out, "--start", str(int(round(start * 1e6))),
                               "--duration", str(int(src.span(start) * 1e6)), "--vcodec", "mpeg4",
                               "--acodec", "pcm_s16le"])
    res = bench_line(stdout)
    expected_nothing = not want["video"] and not want["audio"]
    if res.get("outcome") != "finished":
        if expected_nothing:
            return "right", ""
        return "failed", res.get("error") or (stderr.strip().splitlines() or ["exit %d" % code])[-1]
    got = output_facts(out)
    try:
        os.remove(out)
    except OSError:
        pass
    problems = []
    if expected_nothing:
        return "wrong", "finished where the command writes nothing"
    wn = (want["video"] or {}).get("numbers", [])
    gn = (got["video"] or {}).get("numbers", [])
    if wn != gn and kind.clean:
        # Decoding through the damage from the file's start, the command may
        # time the pictures after it wrongly: the file before it was damaged
        # tells what they are.
        wn = (reference_start(src, start, work, kind.clean)["video"] or {}).get("numbers", [])
    if wn != gn:
        problems.append("pictures: %s, the command's %s" % (pictures_text(gn), pictures_text(wn)))
    if want["audio"]:
        if not got["audio"]:
            problems.append("no sound")
        else:
            ga, wa = got["audio"], want["audio"]
            if abs(ga["start"] - wa["start"]) > 0.02 or abs(ga["length"] - wa["length"]) > 0.03:
                problems.append("sound %.3f s from %.3f, the command's %.3f s from %.3f" % (
                    ga["length"], ga["start"], wa["length"], wa["start"]))
    elif got["audio"]:
        problems.append("sound the command does not write")
    errors = res.get("errors", 0)
    damage = src.end if kind.damage == "end" else kind.damage
    if damage is None:
        if errors:
            problems.append("errors %d in a whole file: %s" % (errors, res.get("error") or res.get("reason", "")))
    else:
        # Damage is counted where it is met after the start point; a
        # packet just past the end may be read and decoded to finish.
        at = damage - src.start
        if start <= at < start + src.span(start) and not errors:
            problems.append("no error with the damage at %.2f s" % at)
        # Damage before the start is met too where no key frame follows it
        # by then: the pictures at the start are decoded from it.
        keyed_after = any(at < k - src.start <= start for k in src.keys)
        if ((at < start - 0.1 and keyed_after) or at > start + src.span(start) + 0.5) and errors:
            problems.append("errors %d with the damage at %.2f s" % (errors, at))
    return ("wrong", "; ".join(problems)) if problems else ("right", "")


def reference_copy(src, start, ext, work, kind):
    """The command's copy from `start` (sought before the input, as it
    copies): whether it writes anything, and how far its sound leads its
    first picture."""
    ref = os.path.join(work, "refcopy_%s_%.6f.%s" % (src.kind, start, ext))
    facts = ref + ".json"
    with once(ref):
        if not os.path.exists(facts):
            maps = [x for m in kind.maps for x in ("-map", m)]
            code, _, _ = sh(["ffmpeg", "-nostdin", "-y", "-loglevel", "error"] + PROBE +
                            ["-ss", "%.6f" % start, "-i", src.path, "-t", "%.6f" % src.span(start)] + maps +
                            ["-c", "copy", ref])
            f = output_facts(ref) if code == 0 else {"video": None, "audio": None}
            with open(facts, "w") as o:
                json.dump(f, o)
        with open(facts) as f:
            return json.load(f)


def check_copy(build, src, start, ext, work, tag, kind):
    out = os.path.join(work, "%s_%s_copy_%.3f.%s" % (tag, src.kind, start, ext))
    args = [build.bench, "-i", src.path, "-o", out, "--copy", "--start", str(int(round(start * 1e6))),
            "--duration", str(int(src.span(start) * 1e6))]
    for m in kind.maps:
        args += ["--map", m]
    code, stdout, stderr = sh(args)
    res = bench_line(stdout)
    want = reference_copy(src, start, ext, work, kind)
    if res.get("outcome") != "finished":
        if not want["video"] and not want["audio"]:
            return "right", ""
        return "failed", res.get("error") or (stderr.strip().splitlines() or ["exit %d" % code])[-1]
    got = output_facts(out)
    try:
        os.remove(out)
    except OSError:
        pass
    if not want["video"] and not want["audio"] and not got["video"] and not got["audio"]:
        # The command's copy holds nothing readable either (codecs the
        # container does not carry): the same is right.
        return "right", ""
    problems = []
    t = src.start + start
    if src.has("video") and src.pictures and src.pictures[-1][0] >= t:
        if not got["video"]:
            problems.append("no pictures")
        else:
            first = got["video"]["numbers"][0] if got["video"]["numbers"] else None
            at_start = src.number_at(t)
            k0 = src.key_at_or_before(t)
            # From the key frame at or before the start, or the one before
            # it where that key frame lost its time in a program stream.
            lowest = src.number_at(src.key_at_or_before(t, 1) if k0 is not None else src.pictures[0][0])
            # A damaged key frame's picture spells no number: any before.
            if lowest is not None and at_start is not None and lowest > at_start:
                lowest = 0
            # The command's own first picture is right too: a key frame's
            # leading pictures or an edit list can hide one.
            theirs = (want["video"] or {}).get("numbers") or [None]
            # An MP4's edit list begins at the start itself: FFmpeg's reader
            # hides the picture that began before it, as with the command's
            # own copies.
            shown = src.frame_at(t)
            hidden = ext == "mp4" and shown is not None and shown[0] < t - 1e-3 and first is not None and \
                at_start is not None and first == at_start + 1
            if first is None or at_start is None or not (lowest <= first <= at_start or first == theirs[0] or hidden):
                problems.append("first picture %s, want %s..%s" % (first, lowest, at_start))
            # No more sound before the first picture than the command keeps,
            # within one sound frame and a picture stream's reorder delay
            # (the muxers place that delay apart).
            lead = 0.0
            if want["video"] and want["audio"]:
                lead = max(want["video"]["start"] - want["audio"]["start"], 0.0)
            if got["audio"] and got["video"]["start"] - got["audio"]["start"] > lead + max(src.sound_frame, 0.02) + 0.1:
                problems.append("sound from %.3f s before the first picture (the command's %.3f s)" % (
                    got["video"]["start"] - got["audio"]["start"], lead))
    if src.has("audio") and not got["audio"] and any(a >= t for a, _ in src.sound):
        problems.append("no sound")
    if src.ghosts() and kind.maps and res.get("errors", 0) == 0:
        problems.append("a stream without packets left out without an error")
    if kind.damage is None and res.get("errors", 0) and not src.ghosts():  # a copy decodes nothing
        problems.append("errors %d in a whole file: %s" % (res["errors"], res.get("error") or res.get("reason", "")))
    return ("wrong", "; ".join(problems)) if problems else ("right", "")


# ---------------------------------------------------------------- the run

def cases_of(src, kind, lean, index):
    cases = [("preview", None, None)]
    starts = src.starts(lean, index)
    cases += [("start", s, None) for s in starts]
    if starts:
        exts = ("mkv", "mp4", "ts")
        spread = [starts[0]] if lean else sorted({starts[0], starts[len(starts) // 2], starts[-1]})
        for s in spread:
            for ext in ([exts[index % 3]] if lean else exts):
                cases.append(("copy", s, ext))
    return cases


def case_name(kind, case):
    check, start, ext = case
    if check == "preview":
        return "%s preview" % kind
    if check == "start":
        return "%s start %.3f" % (kind, start)
    return "%s copy %.3f %s" % (kind, start, ext)


def run_case(build, tag, src, kind, case, lean, work):
    check, start, ext = case
    try:
        if check == "preview":
            return check_preview(build, src, work, LENGTHS[0])
        if check == "start":
            return check_start(build, src, start, work, tag, kind)
        return check_copy(build, src, start, ext, work, tag, kind)
    except Exception as e:  # a fault of the checker is a failed case, not a lost run
        return "failed", "checker: %r" % (e,)


class RealKind(input_kinds.Kind):
    def __init__(self, path):
        super().__init__(os.path.splitext(os.path.basename(path))[0], "", None)
        self.path = path


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="*")
    ap.add_argument("--check")
    ap.add_argument("--known")
    ap.add_argument("--lean", action="store_true")
    ap.add_argument("--kinds")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--work")
    a = ap.parse_args()
    if a.check:
        builds, reals = [("new", Build(a.check))], a.builds
    else:
        if len(a.builds) < 2:
            ap.error("two builds, OLD and NEW, or --check BUILD")
        builds, reals = [("old", Build(a.builds[0])), ("new", Build(a.builds[1]))], a.builds[2:]
    work = a.work or tempfile.mkdtemp(prefix="vorlix-kinds-")
    os.makedirs(work, exist_ok=True)
    kinds = list(input_kinds.KINDS)
    if a.kinds:
        wanted = a.kinds.split(",")
        unknown = [k for k in wanted if k not in input_kinds.BY_NAME]
        if unknown:
            sys.exit("no such kind: " + ", ".join(unknown))
        kinds = [input_kinds.BY_NAME[k] for k in wanted]
    kinds += [RealKind(os.path.abspath(p)) for p in reals]

    pool = concurrent.futures.ThreadPoolExecutor(a.jobs)

    def source(kind):
        path = kind.path if isinstance(kind, RealKind) else input_kinds.make(kind.name, work)
        return Source(path, kind.name, not isinstance(kind, RealKind))

    sources = {}
    LENGTHS[0] = all(prints_length(b, input_kinds.make("mp4", work)) for _, b in builds)
    for kind, fut in [(k, pool.submit(source, k)) for k in kinds]:
        try:
            sources[kind.name] = fut.result()
        except Exception as e:
            sys.exit("cannot make or probe %s: %s" % (kind.name, e))

    jobs = []
    for i, kind in enumerate(kinds):
        src = sources[kind.name]
        for case in cases_of(src, kind, a.lean, i):
            for tag, build in builds:
                jobs.append((kind, case, tag, pool.submit(run_case, build, tag, src, kind, case, a.lean, work)))
    verdicts = {}
    for kind, case, tag, fut in jobs:
        verdicts[(kind.name, case, tag)] = fut.result()
    pool.shutdown()

    if a.check:
        return report_check(kinds, sources, verdicts, a)
    return report_compare(kinds, sources, verdicts, a)


def counts(kinds, sources, verdicts, tag, lean):
    table = {}
    for i, kind in enumerate(kinds):
        c = {"right": 0, "wrong": 0, "failed": 0}
        for case in cases_of(sources[kind.name], kind, lean, i):
            c[verdicts[(kind.name, case, tag)][0]] += 1
        table[kind.name] = c
    return table


def worse(old, new):
    """Both builds get a case wrong, but the new one fails where the old one
    finished, or loses the pictures or the sound the old one wrote."""
    if old[0] == "right" or new[0] == "right":
        return False
    if new[0] == "failed":
        return old[0] != "failed"
    return any(lost in new[1] and lost not in old[1] for lost in ("pictures: no pictures", "no sound"))


def report_compare(kinds, sources, verdicts, a):
    for i, kind in enumerate(kinds):
        for case in cases_of(sources[kind.name], kind, a.lean, i):
            old, new = verdicts[(kind.name, case, "old")], verdicts[(kind.name, case, "new")]
            if old[0] == "right" and new[0] != "right":
                print("%s: %s: %s" % (case_name(kind.name, case), new[0], new[1]))
            elif worse(old, new):
                print("%s: worse: %s: %s (the build before: %s)" % (case_name(kind.name, case), new[0], new[1], old[1]))
    print("# per kind: old right/wrong/failed, new right/wrong/failed")
    old, new = counts(kinds, sources, verdicts, "old", a.lean), counts(kinds, sources, verdicts, "new", a.lean)
    for kind in kinds:
        o, n = old[kind.name], new[kind.name]
        print("%-24s old %3d/%3d/%3d  new %3d/%3d/%3d" % (kind.name, o["right"], o["wrong"], o["failed"],
                                                          n["right"], n["wrong"], n["failed"]))
    return 0


def known_faults(path):
    """Lines "KIND CHECK" (a check: preview, start or copy) of faults known
    and not mended yet; '#' starts a comment."""
    known = set()
    if path:
        with open(path) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if len(words) >= 2:
                    known.add((words[0], words[1]))
    return known


def report_check(kinds, sources, verdicts, a):
    known, bad = known_faults(a.known), 0
    for i, kind in enumerate(kinds):
        for case in cases_of(sources[kind.name], kind, a.lean, i):
            v = verdicts[(kind.name, case, "new")]
            if v[0] == "right":
                continue
            mark = "known" if (kind.name, case[0]) in known else "FAULT"
            bad += mark == "FAULT"
            print("%s %s: %s: %s" % (mark, case_name(kind.name, case), v[0], v[1]))
    c = counts(kinds, sources, verdicts, "new", a.lean)
    for kind in kinds:
        n = c[kind.name]
        print("%-24s right %d, wrong %d, failed %d" % (kind.name, n["right"], n["wrong"], n["failed"]))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
