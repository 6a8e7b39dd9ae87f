"""The kinds of input the preview, a conversion's start and a stream copy
treat apart, each made by one small recipe with the ffmpeg command.

Every picture names itself: sixteen grey bars spell its number in the
source in binary (bar b, from the left, is light when bit b is set), so a
converted picture is identified by what it shows, whatever the codec did to
its times. The bars read back with picture_numbers().

Used by bench/compare_builds.py (the checks and the comparison of two
builds) and, through it, by the test command.
"""

import os
import shlex
import subprocess
import threading

# The sixteen bars of the picture's number, grey on black.
BARS = ("color=c=black:s={size}:r={rate}:d={d},format=gray,"
        "geq=lum='255*mod(floor(N/pow(2\\,floor(X*16/W)))\\,2)',format=yuv420p")


def pictures(d, size="160x120", rate=25):
    return "-f lavfi -i " + shlex.quote(BARS.format(size=size, rate=rate, d=d))


def sound(d, rate=44100, f=440):
    return "-f lavfi -i " + shlex.quote("sine=f=%d:sample_rate=%d:d=%s" % (f, rate, d))


def x264(keyint, extra="", preset="veryfast"):
    params = "keyint=%d:min-keyint=%d:scenecut=0" % (keyint, keyint)
    if extra:
        params += ":" + extra
    return "-c:v libx264 -preset %s -x264-params %s" % (preset, params)


def x265(keyint, extra=""):
    params = "keyint=%d:min-keyint=%d:scenecut=0:log-level=none" % (keyint, keyint)
    if extra:
        params += ":" + extra
    return "-c:v libx265 -preset ultrafast -x265-params " + params


def late(seconds):
    """The pictures (input 1) begin `seconds` after the sound (input 0)."""
    return ('-filter_complex "[1:v]setpts=PTS+%s/TB[v]" -map "[v]" -map 0:a -fps_mode passthrough' % seconds)


class Kind:
    """One kind of input: a name, the file's extension, and how it is made.

    recipe(out, make) makes the file `out`; make(name) gives the path of
    another kind's file, made first. Either a shell command (ffmpeg's
    arguments, run as "ffmpeg -y ... ARGS OUT") or a Python function.
    damage: the time (seconds on the file's own time line) of the packet
    damaged on purpose, "end" where the file is cut short, or None. maps: the streams a copy maps, where not
    the automatic choice. reference: a kind with the same content in
    another container, for the command's conversions where the command
    cannot convert this one from a start. clean: the kind it is a damaged
    copy of, whose pictures tell what the damaged file's pictures after
    the damage are where the command, decoding through it, times them
    wrongly. wild: a time stamp made wild on purpose (the length the
    preview gives holds within a second of the file's without it).
    """

    def __init__(self, name, ext, recipe, damage=None, note="", maps=(), reference=None, clean=None, wild=False):
        self.name, self.ext, self.recipe, self.damage, self.note = name, ext, recipe, damage, note
        self.maps, self.reference, self.clean, self.wild = list(maps), reference, clean, wild

    def file_name(self):
        return self.name + "." + self.ext


def run(cmd):
    subprocess.run(cmd, shell=True, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ffmpeg(args):
    return lambda out, make: run("ffmpeg -nostdin -y -loglevel error %s %s" % (args, shlex.quote(out)))


def remux(src, args="-c copy", input_options=""):
    return lambda out, make: run("ffmpeg -nostdin -y -loglevel error %s -i %s %s %s" % (
        input_options, shlex.quote(make(src)), args, shlex.quote(out)))


def piped(args):
    """Matroska written to a pipe: no index and no length in its header."""
    return lambda out, make: run("ffmpeg -nostdin -y -loglevel error %s -f matroska - > %s" % (args, shlex.quote(out)))


def head(src, fraction):
    """The first part of another kind's file: a download stopped early."""
    def make_it(out, make):
        path = make(src)
        size = os.path.getsize(path)
        with open(path, "rb") as f, open(out, "wb") as o:
            o.write(f.read(int(size * fraction)))
    return make_it


def tail_ts(src, fraction):
    """A transport stream from a packet boundary `fraction` into it."""
    def make_it(out, make):
        path = make(src)
        skip = int(os.path.getsize(path) * fraction) // 188 * 188
        with open(path, "rb") as f, open(out, "wb") as o:
            f.seek(skip)
            o.write(f.read())
    return make_it


def packets(path, stream):
    """(time, pos, flags, size) of one stream's packets: the presentation
    time, else the decoding time; where the reader gives no position (a
    picture that begins inside a program stream's pack), that of the packet
    before it, negated."""
    out = subprocess.run(["ffprobe", "-v", "error", "-threads", "1", "-select_streams", stream, "-show_entries",
                          "packet=pts_time,dts_time,size,pos,flags", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True).stdout
    rows = []
    last = None
    for line in out.splitlines():
        f = line.split(",")
        if len(f) < 5:
            continue
        t = f[0] if f[0] != "N/A" else f[1]
        if f[3] != "N/A":
            last = int(f[3])
        if t != "N/A" and last is not None:
            rows.append((float(t), int(f[3]) if f[3] != "N/A" else -last, f[4], int(f[2])))
    return rows


def flipped(src, stream, at, key, skip, count):
    """Another kind's file with `count` bytes inverted, `skip` bytes into the
    first packet of `stream` at or after `at` seconds (a key frame if `key`);
    a negative `skip` counts from the packet's end (its last slice, after
    what an encoder writes first)."""
    def make_it(out, make):
        path = make(src)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        rows = [r for r in packets(path, stream) if r[0] >= at and (not key or "K" in r[2])]
        pos = rows[0][1]
        if pos < 0:
            # An MPEG-2 key frame after the packet before it: its sequence
            # header.
            pos = data.index(b"\x00\x00\x01\xb3", -pos)
        # A packet's position is where its container's block begins, a few
        # bytes before its data: counted from the end, from where it ends.
        pos += skip if skip >= 0 else rows[0][3] + skip
        for i in range(pos, min(pos + count, len(data))):
            data[i] ^= 0xFF
        with open(out, "wb") as o:
            o.write(data)
    return make_it


def damaged_ts_sound(src, at):
    """A transport stream whose MPEG sound frame header at `at` s is inverted
    (the transport and PES headers around it left whole)."""
    def make_it(out, make):
        path = make(src)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        for t, pos, _, _ in packets(path, "a:0"):
            if t < at:
                continue
            pes = data.find(b"\x00\x00\x01\xc0", pos)
            if pes < 0 or pes > pos + 188:
                continue
            frame = pes + 9 + data[pes + 8]
            for i in range(frame, frame + 4):
                data[i] ^= 0xFF
            break
        with open(out, "wb") as o:
            o.write(data)
    return make_it


def no_first_dts(src):
    """A transport stream whose first key frame carries no decoding time, as
    some encoders write it (the PES header keeps its length)."""
    def make_it(out, make):
        with open(make(src), "rb") as f:
            ts = bytearray(f.read())
        for at in range(0, len(ts) - 187, 188):
            b = ts[at:at + 188]
            if b[0] != 0x47 or not b[1] & 0x40:
                continue
            pes = 4 + (1 + b[4] if b[3] & 0x20 else 0)
            if pes + 19 > 188 or b[pes:pes + 4] != b"\x00\x00\x01\xe0":
                continue
            if b[pes + 7] & 0xC0 != 0xC0:
                break
            ts[at + pes + 7] = (b[pes + 7] & 0x3F) | 0x80
            ts[at + pes + 9] = (b[pes + 9] & 0x0F) | 0x20
            for i in range(14, 19):
                ts[at + pes + i] = 0xFF
            break
        with open(out, "wb") as o:
            o.write(ts)
    return make_it


def wild_pts(src, seconds, nth_last):
    """A transport stream with `seconds` added to the presentation time of
    its `nth_last` picture PES from the end (one damaged time stamp in its
    tail; the decoding time, where there is one, left as it is)."""
    def make_it(out, make):
        with open(make(src), "rb") as f:
            ts = bytearray(f.read())
        starts = []
        for at in range(0, len(ts) - 187, 188):
            b = ts[at:at + 188]
            if b[0] != 0x47 or not b[1] & 0x40:
                continue
            pes = 4 + (1 + b[4] if b[3] & 0x20 else 0)
            if pes + 14 <= 188 and b[pes:pes + 4] == b"\x00\x00\x01\xe0" and b[pes + 7] & 0x80:
                starts.append(at + pes + 9)
        at = starts[-nth_last]
        p = ts[at:at + 5]
        pts = ((p[0] >> 1) & 7) << 30 | p[1] << 22 | (p[2] >> 1) << 15 | p[3] << 7 | p[4] >> 1
        pts = (pts + int(seconds * 90000)) % (1 << 33)
        ts[at:at + 5] = bytes([(p[0] & 0xF1) | ((pts >> 30) & 7) << 1, (pts >> 22) & 0xFF,
                               ((pts >> 15) & 0x7F) << 1 | 1, (pts >> 7) & 0xFF, (pts & 0x7F) << 1 | 1])
        with open(out, "wb") as o:
            o.write(ts)
    return make_it


P8, S8 = pictures(8), sound(8)
AAC = "-c:a aac -b:a 96k"

KINDS = [
    # Containers: H.264 with B-frames, a key frame every 2 s, and AAC.
    Kind("mp4", "mp4", ffmpeg(P8 + " " + S8 + " " + x264(50) + " " + AAC + " -shortest")),
    Kind("mp4_no_edit_list", "mp4", remux("mp4", "-c copy -use_editlist 0")),
    Kind("mov", "mov", remux("mp4")),
    Kind("mkv", "mkv", remux("mp4")),
    Kind("mkv_piped", "mkv", piped(P8 + " " + S8 + " " + x264(50) + " " + AAC + " -shortest")),
    Kind("mkv_cut_short", "mkv", head("mkv", 0.6), damage="end", note="the first 60 % of the file"),
    Kind("webm_vp9_opus", "webm", ffmpeg(P8 + " " + sound(8, 48000) +
                                         " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 50 -b:v 300k"
                                         " -c:a libopus -shortest")),
    Kind("webm_vp8_vorbis", "webm", ffmpeg(P8 + " " + sound(8, 48000) +
                                           " -c:v libvpx -deadline realtime -cpu-used 8 -g 50 -b:v 300k"
                                           " -c:a libvorbis -shortest")),
    Kind("nut", "nut", remux("mp4")),
    Kind("flv", "flv", remux("mp4")),
    Kind("avi_mpeg4_mp3", "avi", ffmpeg(P8 + " " + S8 + " -c:v mpeg4 -g 50 -bf 2 -q:v 4 -c:a libmp3lame -shortest")),
    Kind("ts", "ts", remux("mp4")),
    Kind("ts_no_sound", "ts", remux("mp4", "-map 0:v -c copy")),
    Kind("ts_cut_mid_gop", "ts", tail_ts("ts", 0.4)),
    Kind("ts_first_key_no_dts", "ts", no_first_dts("ts_bframe1_src")),
    Kind("ts_keys_10s", "ts", ffmpeg(pictures(24) + " " + sound(24) + " " + x264(250, preset="ultrafast") +
                                     " " + AAC + " -shortest")),
    Kind("ts_keys_30s", "ts", ffmpeg(pictures(64) + " " + sound(64) + " " + x264(750, preset="ultrafast") +
                                     " " + AAC + " -shortest")),
    Kind("ps_mpeg2_mp2", "mpg", ffmpeg(P8 + " " + S8 + " -c:v mpeg2video -g 25 -bf 2 -b:v 1M -c:a mp2 -shortest")),
    Kind("vob_keys_10s", "vob", ffmpeg(pictures(30) + " " + sound(30) +
                                       " -c:v mpeg2video -g 250 -bf 2 -b:v 1M -c:a mp2 -shortest -f vob")),
    Kind("vob_ac3", "vob", ffmpeg(P8 + " " + sound(8, 48000) + " -c:v mpeg2video -g 15 -bf 2 -b:v 1M"
                                  " -c:a ac3 -shortest -f vob")),
    # Elementary streams: no container, times from the frame rate or none.
    Kind("h264_es", "h264", ffmpeg(pictures(12) + " " + x264(50) + " -f h264")),
    Kind("h264_es_open_gop", "h264", ffmpeg(pictures(12) + " " + x264(50, "bframes=3:open-gop=1") + " -f h264")),
    Kind("hevc_es", "hevc", ffmpeg(pictures(12) + " " + x265(50, "bframes=3") + " -f hevc")),
    Kind("hevc_es_open_gop", "hevc", ffmpeg(pictures(12) + " -c:v libx265 -preset ultrafast"
                                            " -x265-params log-level=none:keyint=50 -f hevc"),
         note="x265's defaults: open GOPs"),
    Kind("m1v_es", "m1v", ffmpeg(pictures(12) + " -c:v mpeg1video -g 12 -bf 2 -b:v 1M -f mpeg1video")),
    Kind("m2v_es_cbr", "m2v", ffmpeg(pictures(20) + " -c:v mpeg2video -g 12 -bf 2 -b:v 2M -maxrate 2M -minrate 2M"
                                     " -bufsize 1M -f mpeg2video")),
    Kind("m2v_es_vbr", "m2v", ffmpeg(pictures(12) + " -c:v mpeg2video -g 12 -bf 2 -q:v 4 -f mpeg2video")),
    Kind("mjpeg_es", "mjpeg", ffmpeg(pictures(8) + " -c:v mjpeg -q:v 5 -f mjpeg")),
    Kind("av1_obu", "obu", ffmpeg(pictures(8) + " -c:v libaom-av1 -cpu-used 8 -g 50 -b:v 200k -f obu")),
    Kind("h264_es_intra_refresh", "h264", ffmpeg(pictures(12) + " " + x264(50, "intra-refresh=1:bframes=0") +
                                                 " -f h264"),
         note="no key frame after the first: a column of intra blocks sweeps each 50 pictures"),
    Kind("h263_es", "h263", ffmpeg(pictures(8, "352x288") + " -c:v h263 -f h263")),
    Kind("h261_es", "h261", ffmpeg(pictures(8, "352x288") + " -c:v h261 -f h261")),
    Kind("adts", "aac", ffmpeg(sound(10) + " -c:a aac -f adts")),
    Kind("mp3", "mp3", ffmpeg(sound(10) + " -c:a libmp3lame")),
    # Codecs inside containers.
    Kind("avi_h264_mp3", "avi", ffmpeg(P8 + " " + S8 + " " + x264(50, "bframes=2") + " -c:a libmp3lame -shortest")),
    Kind("mkv_hevc_ac3", "mkv", ffmpeg(P8 + " " + sound(8, 48000) + " " + x265(50, "bframes=3") +
                                       " -c:a ac3 -shortest")),
    Kind("mkv_av1_pcm", "mkv", ffmpeg(P8 + " " + S8 + " -c:v libaom-av1 -cpu-used 8 -g 50 -b:v 200k"
                                      " -c:a pcm_s16le -shortest")),
    Kind("mp4_mpeg4_mp3", "mp4", ffmpeg(P8 + " " + S8 + " -c:v mpeg4 -g 50 -bf 2 -q:v 4 -c:a libmp3lame -shortest")),
    Kind("mkv_mpeg2_opus", "mkv", ffmpeg(P8 + " " + sound(8, 48000) + " -c:v mpeg2video -g 25 -bf 2 -b:v 1M"
                                         " -c:a libopus -shortest")),
    # Layouts.
    Kind("sound_only_m4a", "m4a", ffmpeg(sound(10) + " " + AAC)),
    Kind("sound_only_ps", "mpg", ffmpeg(sound(10) + " -c:a mp2 -f vob")),
    Kind("pictures_only_mp4", "mp4", remux("mp4", "-map 0:v -c copy")),
    Kind("late2_mkv", "mkv", ffmpeg(sound(22) + " " + pictures(8) + " " + late(2) + " " + x264(25) + " " + AAC)),
    Kind("late2_ps", "mpg", ffmpeg(sound(22, 48000) + " " + pictures(8) + " " + late(2) +
                                   " -c:v mpeg2video -g 25 -bf 2 -b:v 1M -c:a mp2 -f vob")),
    Kind("late16_mkv", "mkv", ffmpeg(sound(36) + " " + pictures(8) + " " + late(16) + " " + x264(200) + " " + AAC),
         note="one key frame"),
    Kind("late16_ts", "ts", remux("late16_mkv")),
    Kind("late16_ts_wild_pts", "ts", wild_pts("late16_ts", 10 * 3600, 10), wild=True,
         note="10 hours added to the presentation time of the tenth-last picture"),
    Kind("late16_ps", "mpg", ffmpeg(sound(36, 48000) + " " + pictures(8) + " " + late(16) +
                                    " -c:v mpeg2video -g 25 -bf 2 -b:v 1M -c:a mp2 -f vob")),
    Kind("late30_mkv_piped", "mkv", piped(sound(45) + " " + pictures(8) + " " + late(30) + " " + x264(25) +
                                          " " + AAC)),
    Kind("late30_mkv_piped_cut", "mkv", head("late30_mkv_piped", 0.85), damage="end"),
    Kind("late60_ts", "ts", ffmpeg(sound(70) + " " + pictures(8) + " " + late(60) + " " + x264(25) + " " + AAC)),
    Kind("gap30_ts", "ts", ffmpeg(sound(10) + " -itsoffset 30 " + pictures(20) +
                                  " -map 0:a -map 1:v -fps_mode passthrough " + x264(50) + " -c:a mp2"),
         note="pictures 30 s after the sound has ended", reference="gap30_mkv"),
    Kind("late_sound_mkv", "mkv", ffmpeg(P8 + " -itsoffset 2 " + sound(6) + " -map 0:v -map 1:a " + x264(50) +
                                         " " + AAC)),
    Kind("short_pictures_mp4", "mp4", ffmpeg(pictures(4) + " " + sound(12) + " " + x264(50) + " " + AAC)),
    Kind("ghost_sound_ts", "ts", ffmpeg(P8 + " " + S8 + " " + sound(8, f=660) +
                                        ' -filter_complex "[2:a]atrim=end=0[g]" -map 0:v -map 1:a -map "[g]" ' +
                                        x264(50) + " -c:a:0 aac -c:a:1 ac3"),
         note="a sound stream listed that never carries a packet", maps=("0:0", "0:1", "0:2")),
    Kind("damaged_key_mkv", "mkv", flipped("mkv_keys_1s", "v:0", 4.0, True, 32, 1500), damage=4.0),
    Kind("late30_damaged_key_mkv", "mkv", flipped("late30_mkv", "v:0", 0.0, True, -60, 40), damage=30.0,
         note="the first key frame of pictures that begin 30 s after the sound"),
    Kind("vob_damaged_key", "vob", flipped("vob_keys_10s", "v:0", 10.0, True, 32, 1500), damage=10.0,
         note="the key frame at 10 s, inside its pack", clean="vob_keys_10s"),
    Kind("damaged_sound_ts", "ts", damaged_ts_sound("ts_mp2", 5.0), damage=5.0),
]

# Sources of other kinds that are not kinds of their own.
SOURCES = {
    "ts_bframe1_src": Kind("ts_bframe1_src", "ts", ffmpeg(pictures(12) + " " + sound(12) + " " +
                                                           x264(125, "bframes=1:b-pyramid=none", "ultrafast") +
                                                           " -c:a mp2 -shortest")),
    "mkv_keys_1s": Kind("mkv_keys_1s", "mkv", ffmpeg(P8 + " " + S8 + " " + x264(25) + " " + AAC + " -shortest")),
    # -copyts: the command takes the gap between the sound and the pictures
    # for a jump of the time line and closes it.
    "gap30_mkv": Kind("gap30_mkv", "mkv", remux("gap30_ts", "-c copy -copyts", "-analyzeduration 100M -probesize 100M")),
    "late30_mkv": Kind("late30_mkv", "mkv", ffmpeg(sound(45) + " " + pictures(8) + " " + late(30) + " " + x264(25) +
                                             " " + AAC)),
    "ts_mp2": Kind("ts_mp2", "ts", ffmpeg(P8 + " " + S8 + " " + x264(50) + " -c:a mp2 -shortest")),
}

BY_NAME = {k.name: k for k in KINDS}
BY_NAME.update(SOURCES)


_locks = {}
_locks_guard = threading.Lock()


def make(name, folder):
    """The path of kind `name`'s file in `folder`, made unless it is there
    (once, where several threads ask for it; where several processes do,
    each makes its own and the last one's stands)."""
    kind = BY_NAME[name]
    path = os.path.join(folder, kind.file_name())
    with _locks_guard:
        lock = _locks.setdefault(path, threading.Lock())
    with lock:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return path
        # The extension names the format the ffmpeg command writes.
        tmp = os.path.join(folder, "part-%d-%s" % (os.getpid(), kind.file_name()))
        try:
            kind.recipe(tmp, lambda other: make(other, folder))
        except subprocess.CalledProcessError as e:
            raise RuntimeError("cannot make %s: %s" % (name, e.stderr.decode(errors="replace").strip()))
        os.replace(tmp, path)
    return path


def picture_numbers(path, input_options=()):
    """The source numbers the bars of a file's first picture stream spell,
    in the order shown; [] where it has none."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-threads", "1"] + list(input_options) + ["-i", path, "-map", "0:v:0?",
                        "-fps_mode", "passthrough", "-vf", "format=gray,scale=16:1:flags=area",
                        "-f", "rawvideo", "-"], capture_output=True)
    return numbers_of(r.stdout)


def numbers_of(raw):
    """The numbers in pictures scaled to 16x1 grey pixels, one after another."""
    return [sum(1 << b for b in range(16) if raw[at + b] >= 128) for at in range(0, len(raw) - 15, 16)]


def read_bars(path):
    try:
        with open(path, "rb") as f:
            return numbers_of(f.read())
    except OSError:
        return []
