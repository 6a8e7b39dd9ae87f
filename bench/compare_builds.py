#!/usr/bin/env python3
"""Runs the table of input kinds (tests/support/input_kinds.py), and any real
files given, through the benches of one build or of two, and checks every
case against the ffmpeg and ffprobe commands:

- preview: the frame shown at positions over the whole length against
  ffprobe's frame list (the last frame that starts at or before the time;
  before the first picture, that picture), and the length the preview
  gives against the file's;
- start: a re-encoded conversion from starts over two whole key-frame
  intervals, at every picture within three pictures of a key frame (at the
  time it is shown and at the time it is decoded) and about late pictures,
  against "ffmpeg -i IN -ss S -t T": the pictures by what they show, the
  sound's start and length, and the damage reported (none where the file
  is whole);
- copy: a stream copy into MKV, MP4 and TS from the file's first
  microsecond, before late pictures, at a key frame's decoding time and
  from spread starts, against the source: the outcome, pictures that
  decode, the first picture (the key frame at or before the start), which
  streams, and the sound against the span asked (nothing from before the
  earlier of the start and the first picture kept, nothing lost from there
  to the end asked).

With two builds it prints one line per case the new build gets wrong that
the old one got right, and one per case both get wrong where the new one
fails or loses the pictures (none written, or none that decodes) or the
sound the old one wrote ("worse"), then a count per kind. With --check it
runs one build and fails on any case it gets wrong that the file of known
faults does not name (the test command runs it so, on a lean part of the
table).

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
KEYS = 6            # key frames (spread over the file) about which starts fall at every picture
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

WILD = 10.0     # seconds a damaged time stamp lies from those around it


def wild(times):
    """The places of times (in a stream's order) that lie more than WILD
    seconds from the times on both sides of them: one damaged time stamp."""
    out = set()
    for i, t in enumerate(times):
        near = [times[j] for j in (i - 1, i + 1) if 0 <= j < len(times)]
        if near and all(abs(t - n) > WILD for n in near):
            out.add(i)
    return out


class Source:
    """What ffprobe says of a source file: its start, its pictures (time,
    key, number spelt by the bars) and their packets' decoding times, its
    first sound stream's packets, and the streams it lists with their
    packet counts."""

    def __init__(self, path, kind, spelt=True):
        self.path, self.kind = path, kind
        # Its pictures spell their number in bars (the table's, not real files).
        self.spelt = spelt
        # One run lists every packet and decodes the pictures (and the
        # sound, which costs little) for their times.
        _, out, _ = sh(["ffprobe", "-v", "error"] + PROBE + [
            "-show_entries", "format=start_time:stream=index,codec_type:"
            "packet=stream_index,pts_time,dts_time,duration_time,flags:"
            "frame=stream_index,best_effort_timestamp_time,key_frame,pkt_duration_time", "-of", "json", path])
        info = json.loads(out or "{}")
        self.start = number(info.get("format", {}).get("start_time"), 0.0)
        self.types = {s["index"]: s.get("codec_type") for s in info.get("streams", [])}
        self.counts = {i: 0 for i in self.types}
        ends, self.sound = [], []
        # The first picture stream's packets in the order decoded: (decoding
        # time, presentation time or None, key), where they carry a decoding
        # time.
        self.decoding = []
        first_a = min([i for i, t in self.types.items() if t == "audio"], default=None)
        first_v = min([i for i, t in self.types.items() if t == "video"], default=None)
        streams, listed = {}, []
        for p in info.get("packets_and_frames", info.get("packets", [])):
            i = p.get("stream_index")
            if p.get("type") == "frame":
                if i == first_v:
                    listed.append(p)
                continue
            self.counts[i] = self.counts.get(i, 0) + 1
            streams.setdefault(i, []).append(p)
            if i == first_v and number(p.get("dts_time")) is not None:
                self.decoding.append((number(p.get("dts_time")), number(p.get("pts_time")), "K" in p.get("flags", "")))
        for i, ps in streams.items():
            timed = [(number(p.get("pts_time")), number(p.get("duration_time"), 0.0)) for p in ps]
            timed = [(t, d) for t, d in timed if t is not None]
            # One damaged time stamp far from the stream's others is no end.
            damaged = wild([t for t, _ in timed])
            for j, (t, d) in enumerate(timed):
                if j in damaged:
                    continue
                ends.append(t + d)
                if i == first_a:
                    self.sound.append((t, d))
        self.sound.sort()
        self.sound_end = max([t + d for t, d in self.sound], default=None)
        # Each picture's place in the order decoded, for its number.
        frames, untimed, places = [], [], []
        for p in listed:
            t, key, d = number(p.get("best_effort_timestamp_time")), p.get("key_frame") == 1, \
                number(p.get("pkt_duration_time"), 0.04)
            if t is not None:
                frames.append((t, key, d))
            elif frames:
                # A picture without a time after timed ones (the last of an
                # MPEG-1/2 stream): one frame after the one before, as the
                # command times it.
                frames.append((round(frames[-1][0] + frames[-1][2], 6), key, d))
            else:
                untimed.append((key, d))
                continue
            places.append(len(frames) + len(untimed) - 1)
        if not frames and untimed:
            # A raw stream without times (H.264, HEVC): its pictures come
            # one after the other, the first at 0, as the command times them.
            t = 0.0
            for k, d in untimed:
                frames.append((round(t, 6), k, d))
                t += d
        self.numbers = input_kinds.picture_numbers(path, PROBE)
        # A picture whose time lies far from those of the pictures around
        # it (one damaged time stamp) is left out, and its number with it.
        damaged = wild([t for t, _, _ in frames])
        if damaged:
            gone = {places[j] for j in damaged if j < len(places)}
            frames = [f for j, f in enumerate(frames) if j not in damaged]
            self.numbers = [n for j, n in enumerate(self.numbers) if j not in gone]
        # Pictures in the order shown, with the number each spells.
        self.pictures = [(t, k, d, self.numbers[i] if i < len(self.numbers) else -1)
                         for i, (t, k, d) in enumerate(sorted(frames))]
        # The time of the picture that spells each number (the first).
        self.time_of = {}
        for t, _, _, n in reversed(self.pictures):
            if n >= 0:
                self.time_of[n] = t
        for t, _, d, _ in self.pictures:
            ends.append(t + d)
        self.end = max(ends, default=self.start)
        self.length = self.end - self.start
        self.keys = [t for t, k, _, _ in self.pictures if k]
        # How long before its picture a key frame is decoded (B-frames'
        # reorder delay): a key frame's packet's own times, or where it
        # carries no presentation time (an AVI's), the first key frame shown
        # from its decoding time on.
        delays = []
        for dts, pts, key in self.decoding:
            shown = pts if pts is not None else next((k for k in self.keys if k >= dts - 1e-6), None)
            if key and shown is not None and 0.0 <= shown - dts < 1.0:
                delays.append(shown - dts)
        self.delay = max(delays, default=0.0)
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

    def rel(self, t):
        return round(t - self.start, 6)

    def usable(self, out):
        """Starts in order, each once, that leave something to convert."""
        seen, starts = set(), []
        for s in out:
            s = round(s, 6)
            if 0 <= s < self.length - 0.2 and s not in seen:
                seen.add(s)
                starts.append(s)
        return starts

    def picks(self):
        """Four pictures' times spread over two whole key-frame intervals
        (from the second key frame where there are three)."""
        if not self.pictures:
            return []
        keys = self.keys or [self.pictures[0][0]]
        i = 1 if len(keys) > 2 else 0
        lo = keys[i]
        hi = keys[i + 2] if len(keys) > i + 2 else self.pictures[-1][0]
        times = [p[0] for p in self.pictures if lo <= p[0] < hi]
        return [times[len(times) * j // 4] for j in range(4)] if times else []

    # Starts (seconds after the file's start) spread over two whole
    # key-frame intervals, at a picture's start and inside one, and about
    # pictures that begin late or end early.
    def spread(self, lean, index=0):
        rel = self.rel
        out = []
        if self.pictures:
            picks = self.picks()
            if picks:
                if lean:
                    # One start for every other kind (the others start about
                    # a key frame), at a picture's start or inside one by
                    # turns.
                    if index % 2:
                        out.append(rel(picks[index % 4]) + (INSIDE if index % 4 == 3 else 0.0))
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
        return self.usable(out)

    # Starts at every picture within three pictures of a key frame, at the
    # time it is shown and at the time it is decoded (a key frame's packet
    # comes before the pictures shown before it), about each of at most
    # KEYS key frames spread over the file (every one where there are no
    # more). The lean part: for every other kind (the others start spread),
    # one about the second key frame, at its decoding time or two pictures
    # before it by turns.
    def near_keys(self, lean, index=0):
        if not self.pictures:
            return []
        shown = [p[0] for p in self.pictures]
        keyed = [i for i, p in enumerate(self.pictures) if p[1]] or [0]
        decoded = [t for t, _, _ in self.decoding]
        dkeyed = [i for i, (_, _, k) in enumerate(self.decoding) if k]
        if lean:
            if index % 2:
                return []
            if index % 4 == 0 and len(dkeyed) > 1:
                return self.usable([self.rel(decoded[dkeyed[1]])])
            i = keyed[1] if len(keyed) > 1 else keyed[0]
            return self.usable([self.rel(shown[max(i - 2, 0)])])
        few = lambda ks: [ks[len(ks) * j // KEYS] for j in range(KEYS)] if len(ks) > KEYS else ks
        out = set()
        for i in few(keyed):
            out.update(shown[max(i - 3, 0):i + 4])
        for i in few(dkeyed):
            out.update(decoded[max(i - 3, 0):i + 4])
        return self.usable([self.rel(t) for t in sorted(out)])

    def starts(self, lean, index=0):
        return self.usable(self.spread(lean, index) + self.near_keys(lean, index))

    # Copies: from the file's first microsecond (a copy keeps all a copy
    # without a start keeps from there), two seconds before pictures that
    # begin late, at the second key frame's decoding time, and from starts
    # spread as above; the lean part from the first microsecond and from a
    # picture spread as above, at its start or inside it by turns.
    def copy_starts(self, lean, index=0):
        if lean:
            picks = self.picks()
            if picks:
                return self.usable([self.rel(picks[1 + index % 2 * 2]) + (INSIDE if index % 2 else 0.0), 0.000001])
            return self.usable(self.spread(lean, index)[:1] + [0.000001])
        spread = self.spread(lean, index)
        out = [0.000001]
        if self.pictures and self.pictures[0][0] - self.start > 1.0:
            out.append(self.rel(self.pictures[0][0]) - 2.0)
        dkeyed = [t for t, _, k in self.decoding if k]
        if len(dkeyed) > 1:
            out.append(self.rel(dkeyed[1]))
        if spread:
            out += sorted({spread[0], spread[len(spread) // 2], spread[-1]})
        return self.usable(out)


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


BARS = "format=gray,scale=16:1:flags=area"     # a picture's sixteen bars, one pixel each


def framecrc_spans(out):
    """Each stream's type, and its packets' span (first time, last end) in
    seconds, from the framecrc lines of an ffmpeg command."""
    types, spans, bases = {}, {}, {}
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
    return types, spans


def facts_of(types, spans):
    facts = {"video": None, "audio": None}
    for kind in ("video", "audio"):
        idx = [i for i, t in types.items() if t == kind and i in spans]
        if idx:
            lo, hi = spans[idx[0]]
            facts[kind] = {"start": lo, "length": hi - lo}
    return facts


def take_bars(bars):
    numbers = input_kinds.read_bars(bars)
    try:
        os.remove(bars)
    except OSError:
        pass
    return numbers


def output_facts(path):
    """The streams of an output: for pictures their numbers, the time of
    each and their packets' first time, for sound its start and length.
    Most often one ffmpeg command reads both: the bars decoded into a side
    file (each picture's time told by showinfo), every packet's times copied
    out as framecrc; where it cannot (a picture stream without a frame, or
    whose size is unknown), ffprobe reads the packets."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return {"video": None, "audio": None}
    bars = path + ".bars"
    code, out, err = sh(["ffmpeg", "-nostdin", "-y", "-hide_banner", "-nostats", "-loglevel", "info", "-threads", "1",
                         "-copyts", "-i", path, "-map", "0:v:0?", "-fps_mode", "passthrough",
                         "-vf", "showinfo," + BARS, "-f", "rawvideo", bars,
                         "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f", "framecrc", "-"])
    numbers = take_bars(bars)
    facts = facts_of(*(framecrc_spans(out) if code == 0 else packet_spans(path)))
    if facts["video"]:
        facts["video"]["numbers"] = numbers if code == 0 else input_kinds.picture_numbers(path)
        # The time of each picture decoded, where the command told it.
        times = [number(t) for t in re.findall(r"\] n: *\d+ pts: *\S+ pts_time:(\S+)", err)] if code == 0 else []
        facts["video"]["times"] = times if len(times) == len(facts["video"]["numbers"]) else []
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
        # near enough within 0.3 s; one wild time stamp in the tail may
        # cost a second.
        tolerance = 1.0 if kind is not None and kind.wild else 0.3
        if abs(line["duration"] - src.length) > tolerance:
            problems.append("length %.3f s, the file's %.3f s" % (line["duration"], src.length))
    return ("wrong", "; ".join(problems)) if problems else ("right", "")


_refs_guard = threading.Lock()
_refs = {}


def once(path):
    """A lock for making one reference file: both builds' cases ask for it."""
    with _refs_guard:
        return _refs.setdefault(path, threading.Lock())


def reference_starts(src, starts, work, name=None):
    """The command's conversions from each of `starts` ("ffmpeg -i IN -ss S
    -t T", each start an output of its own), once for every build: the
    pictures as the command would encode them (its choice of streams,
    frames timed as for Matroska) and the packets' times. One run of the
    command decodes the file once for all the starts not made yet (where
    it fails, each start is made alone). From the same content in another
    container where the command cannot read this one (the kind's
    `reference`), or from kind `name`'s file."""
    kind = input_kinds.BY_NAME.get(src.kind)
    path = src.path
    if name:
        path = input_kinds.make(name, work)
    elif kind is not None and kind.reference:
        path = input_kinds.make(kind.reference, work)
    refs = {s: os.path.join(work, "ref_%s_%.6f" % (name or src.kind, s)) for s in starts}
    todo = [s for s in starts if not os.path.exists(refs[s] + ".json")]
    if not todo:
        return
    args = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error"] + PROBE + ["-i", path]
    for s in todo:
        span = ["-ss", "%.6f" % s, "-t", "%.6f" % src.span(s), "-fps_mode", "vfr", "-vf", BARS]
        if src.has("video"):
            args += span + ["-f", "rawvideo", refs[s] + ".bars"]
        args += span + ["-c:v", "rawvideo", "-c:a", "pcm_s16le", "-f", "framecrc", refs[s] + ".crc"]
    code, _, _ = sh(args)
    if code != 0 and len(todo) > 1:
        for s in todo:
            reference_starts(src, [s], work, name)
        return
    for s in todo:
        numbers = take_bars(refs[s] + ".bars")
        try:
            with open(refs[s] + ".crc") as f:
                out = f.read()
            os.remove(refs[s] + ".crc")
        except OSError:
            out = ""
        facts = facts_of(*framecrc_spans(out)) if code == 0 else {"video": None, "audio": None}
        if facts["video"]:
            facts["video"]["numbers"] = numbers
        with open(refs[s] + ".json.part", "w") as o:
            json.dump(facts, o)
        os.replace(refs[s] + ".json.part", refs[s] + ".json")


def reference_start(src, start, work, name=None):
    """The command's conversion from `start` (see reference_starts)."""
    ref = os.path.join(work, "ref_%s_%.6f" % (name or src.kind, start))
    with once(ref):
        reference_starts(src, [start], work, name)
    with open(ref + ".json") as f:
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
    out = os.path.join(work, "%s_%s_start_%.6f.mkv" % (tag, src.kind, start))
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
    copies): whether it writes anything, and its first picture."""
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


def copy_offset(src, video):
    """Where a copy's time line puts the source's: the output's time of a
    picture less the source's time of the same picture (by the number its
    bars spell), the middle one of all pictures' (the first few can be
    timed apart: an edit list's first picture, B-frames copied without
    presentation times); None where no picture tells."""
    if not src.spelt or not video or not video.get("times"):
        return None
    offsets = sorted(out_t - src.time_of[n] for n, out_t in zip(video["numbers"], video["times"])
                     if out_t is not None and n in src.time_of)
    return offsets[len(offsets) // 2] if offsets else None


def copy_sound(src, t, span, got, ext):
    """The sound a copy from t keeps against the span asked: nothing from
    before the earlier of the start and the first picture kept, all from
    there on (the sound packet that holds that time too: nothing a copy
    without a start keeps is dropped by a start before it), to the end
    asked; each within one sound frame. The first picture kept may be
    counted from its key frame's decoding time (the picture stream's
    reorder delay before it), and an MP4's edit list may place the pictures
    a picture apart from the sound (FFmpeg's reader shows the first picture
    after the start at the edit's start)."""
    video = got["video"] if got["video"] and got["video"].get("numbers") else None
    offset = copy_offset(src, video)
    frame = max(src.sound_frame, 0.02)
    slack = 0.005 + (src.pictures[0][2] if ext == "mp4" and src.pictures else 0.0)
    end = min(t + span, src.sound_end) if src.sound_end is not None else None
    if offset is not None:
        # The first picture kept, by what decodes and by the packets
        # written (an undecodable leading picture is kept too).
        first_shown = min(src.time_of[n] for n in video["numbers"] if n in src.time_of)
        keep_from = min(t, first_shown)
        allow_from = min(t, video["start"] - offset, first_shown - src.delay)
    else:
        # No picture tells where the copy's time line puts the source's:
        # from the start, or from the key frame at or before it.
        key = src.key_at_or_before(t) if src.pictures and src.pictures[-1][0] >= t else None
        keep_from, allow_from = t, (key - src.delay if key is not None else t)
    # The sound packet that holds keep_from, or the first after it.
    need = next((a for a, d in src.sound if a + d > keep_from + 0.002), None)
    if need is None or need >= end:
        return []
    if not got["audio"]:
        return ["no sound"]
    allowed = next((a for a, d in src.sound if a + d > allow_from + 0.002), need) - frame
    if offset is None:
        longest, shortest = end - allowed, end - need
        if not shortest - frame - slack <= got["audio"]["length"] <= longest + frame + slack:
            return ["sound %.3f s long, the copy asks %.3f s from %.3f s" % (
                got["audio"]["length"], shortest, need - src.start)]
        return []
    lo = got["audio"]["start"] - offset
    hi = lo + got["audio"]["length"]
    if lo < allowed - slack or lo > need + slack or abs(hi - end) > frame + slack:
        return ["sound %.3f..%.3f s, the copy asks %.3f..%.3f s" % (
            lo - src.start, hi - src.start, need - src.start, end - src.start)]
    return []


def check_copy(build, src, start, ext, work, tag, kind):
    out = os.path.join(work, "%s_%s_copy_%.6f.%s" % (tag, src.kind, start, ext))
    args = [build.bench, "-i", src.path, "-o", out, "--copy", "--start", str(int(round(start * 1e6))),
            "--duration", str(int(src.span(start) * 1e6))]
    for m in kind.maps:
        args += ["--map", m]
    code, stdout, stderr = sh(args)
    res = bench_line(stdout)
    # The command's copy, made only where it is asked.
    want = lambda: reference_copy(src, start, ext, work, kind)
    if res.get("outcome") != "finished":
        if not want()["video"] and not want()["audio"]:
            return "right", ""
        return "failed", res.get("error") or (stderr.strip().splitlines() or ["exit %d" % code])[-1]
    got = output_facts(out)
    try:
        os.remove(out)
    except OSError:
        pass
    if not got["video"] and not got["audio"] and not want()["video"] and not want()["audio"]:
        # The command's copy holds nothing readable either (codecs the
        # container does not carry): the same is right.
        return "right", ""
    problems = []
    t = src.start + start
    if src.has("video") and src.pictures and src.pictures[-1][0] >= t:
        if not got["video"]:
            problems.append("no pictures")
        elif not got["video"]["numbers"]:
            problems.append("no pictures that decode")
        else:
            first = got["video"]["numbers"][0]
            at_start = src.number_at(t)
            k0 = src.key_at_or_before(t)
            # From the key frame at or before the start, or the one before
            # it where that key frame lost its time in a program stream.
            lowest = src.number_at(src.key_at_or_before(t, 1) if k0 is not None else src.pictures[0][0])
            # A damaged key frame's picture spells no number: any before.
            if lowest is not None and at_start is not None and lowest > at_start:
                lowest = 0
            # An MP4's edit list begins at the start itself: FFmpeg's reader
            # hides the picture that began before it, as with the command's
            # own copies.
            shown = src.frame_at(t)
            hidden = ext == "mp4" and shown is not None and shown[0] < t - 1e-7 and first is not None and \
                at_start is not None and first == at_start + 1
            # The command's own first picture is right too: a key frame's
            # leading pictures or an edit list can hide one.
            if first is None or at_start is None or not (
                    lowest <= first <= at_start or hidden or
                    first == ((want()["video"] or {}).get("numbers") or [None])[0]):
                problems.append("first picture %s, want %s..%s" % (first, lowest, at_start))
    problems += copy_sound(src, t, src.span(start), got, ext)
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
        for n, s in enumerate(src.copy_starts(lean, index)):
            for ext in ([exts[(index + 1 - n) % 3]] if lean else exts):
                cases.append(("copy", s, ext))
    return cases


def place(kind):
    """A kind's place in the table, whichever kinds run: it chooses what
    the lean part varies by turns."""
    return input_kinds.KINDS.index(kind) if kind in input_kinds.KINDS else len(input_kinds.KINDS)


def case_name(kind, case):
    check, start, ext = case
    if check == "preview":
        return "%s preview" % kind
    # To the millisecond, or the microsecond where starts lie closer.
    at = "%.3f" % start if abs(start - round(start, 3)) < 5e-7 else "%.6f" % start
    if check == "start":
        return "%s start %s" % (kind, at)
    return "%s copy %s %s" % (kind, at, ext)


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
        src = Source(path, kind.name, not isinstance(kind, RealKind))
        # The command's conversions for all of the kind's starts, before any
        # case asks for one.
        reference_starts(src, src.starts(a.lean, place(kind)), work)
        return src

    sources = {}
    LENGTHS[0] = all(prints_length(b, input_kinds.make("mp4", work)) for _, b in builds)
    for kind, fut in [(k, pool.submit(source, k)) for k in kinds]:
        try:
            sources[kind.name] = fut.result()
        except Exception as e:
            sys.exit("cannot make or probe %s: %s" % (kind.name, e))

    jobs = []
    for kind in kinds:
        src = sources[kind.name]
        for case in cases_of(src, kind, a.lean, place(kind)):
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
    for kind in kinds:
        c = {"right": 0, "wrong": 0, "failed": 0}
        for case in cases_of(sources[kind.name], kind, lean, place(kind)):
            c[verdicts[(kind.name, case, tag)][0]] += 1
        table[kind.name] = c
    return table


def lost(text):
    """What a case's problems say it lost: its pictures (none written, or
    none that decodes) and its sound."""
    out = set()
    for problem in text.split("; "):
        if problem.startswith("no pictures") or problem.startswith("pictures: no pictures"):
            out.add("pictures")
        elif problem == "no sound":
            out.add("sound")
    return out


def worse(old, new):
    """Both builds get a case wrong, but the new one fails where the old one
    finished, or loses the pictures or the sound the old one wrote (a copy
    whose pictures do not decode has lost them)."""
    if old[0] == "right" or new[0] == "right":
        return False
    if new[0] == "failed" or old[0] == "failed":
        # A failed run wrote nothing the other could lose.
        return old[0] != "failed"
    return bool(lost(new[1]) - lost(old[1]))


def report_compare(kinds, sources, verdicts, a):
    for kind in kinds:
        for case in cases_of(sources[kind.name], kind, a.lean, place(kind)):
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
    for kind in kinds:
        for case in cases_of(sources[kind.name], kind, a.lean, place(kind)):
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
