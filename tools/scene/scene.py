#!/usr/bin/python3
"""The scene of the main job: player A stands still facing +z while player B
talks and walks around A, changes map and back, stops talking, mutes and
deafens. A's game shows B's nameplate (and A's own), with the module's icon on
it.

  scene.py plan   DIR [--short] [--shots] [--no-icons]
                                  writes DIR/a.script, DIR/b.script, DIR/plan.json;
                                  with --shots A's script also takes screenshots
                                  of A's view (A runs in a window); with
                                  --no-icons A's game shows no nameplates
  scene.py report DIR [--strict]  reads what scene.sh left in DIR, prints the
                                  report, writes DIR/report.txt, DIR/levels.png
                                  and, from the screenshots, DIR/nameplate-icons.png

report exits 1 when A did not hear B near, or heard B from another map or
while B was silent, muted or deafened; with --strict (the test) every check
below must hold, and it exits 3 when they did as far as a run that the machine
spoiled can show.
"""
import hashlib
import json
import math
import os
import re
import struct
import subprocess
import sys
import zlib
from datetime import datetime

import numpy as np

RATE = 48000
A_NAME = "Aster Listener"
B_NAME = "Brannoc Speaker"
HOME_MAP, OTHER_MAP = 15, 16
# Each player's game: its character's agent id and its account identifier.
A_GAME = (3001, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
B_GAME = (3002, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf")
GAME_UNIT_M = 0.0254
HEARD_DB = -50.0   # a phase's level above this: A heard B
SILENT_DB = -70.0  # below this: silence
# Where A's game shows the nameplates (UI units, the window's pixels).
A_NAMEPLATE = (300, 420)
B_NAMEPLATE = (560, 300)
# The icon's colour in each state (the figures' grey, green and red), and the
# phase whose middle A's screenshot of that state is taken in.
ICON_COLOURS = {"silent": 0xD2D2D2, "talking": 0x4DFF4D, "muted": 0xEB645F,
                "deafened": 0xEB645F}
SHOTS = [("talking", "front"), ("silent", "silent"), ("muted", "muted"),
         ("deafened", "deafened")]
# A's speakers that ran dry (a stream came late) for more of the heard time
# than this spoil the run for the checks that need whole speech (the
# correlation, the treble, and how much quieter B is behind: around each gap
# the module's concealment fades out and the next voice ramps in, and a
# phase's level moves by up to 2.5 dB with where the gaps fell); past the
# second bound the module did not play.
DRY_SPOILED, DRY_FAILED = 0.02, 0.5


# ---- The plan -------------------------------------------------------------

def phases():
    """(name, what it shows, B's position, B's map, B holds the talk key, B muted,
    B deafened, A should hear B)."""
    return [
        ("front", "3 m in front", (0, 0, 3), HOME_MAP, True, False, False, True),
        ("right", "10 m to the right", (10, 0, 0), HOME_MAP, True, False, False, True),
        ("behind", "10 m behind", (0, 0, -10), HOME_MAP, True, False, False, True),
        ("far", "35 m behind, past the far range", (0, 0, -35), HOME_MAP, True, False, False,
         False),
        ("back", "3 m in front again", (0, 0, 3), HOME_MAP, True, False, False, True),
        ("other map", "on another map", (0, 0, 3), OTHER_MAP, True, False, False, False),
        ("same map", "back on A's map", (0, 0, 3), HOME_MAP, True, False, False, True),
        ("silent", "with the talk key up", (0, 0, 3), HOME_MAP, False, False, False, False),
        ("muted", "muted", (0, 0, 3), HOME_MAP, True, True, False, False),
        ("deafened", "deafened", (0, 0, 3), HOME_MAP, True, True, True, False),
    ]


def plan(folder, short, shots, icons):
    settle, length, walk = (3.0, 2.5, 0.5) if short else (4.0, 6.0, 1.0)
    b = [f"0 name {B_NAME}", f"0 agent {B_GAME[0]}", f"0 account {B_GAME[1]}",
         "0 position 0 0 3", "0.2 press KB_MURMELO_TALK"]
    a = [f"0 name {A_NAME}", f"0 agent {A_GAME[0]}", f"0 account {A_GAME[1]}",
         "0 position 0 0 0", "0 face 0 0 1",
         f"0 nameplate {A_GAME[0]} {A_NAMEPLATE[0]} {A_NAMEPLATE[1]} {A_NAME}",
         f"0 nameplate {B_GAME[0]} {B_NAMEPLATE[0]} {B_NAMEPLATE[1]} {B_NAME}"]
    t, where, rows = settle, (0, 0, 3), []
    before = {"map": HOME_MAP, "talk": True, "muted": False, "deafened": False}
    for name, label, position, map_id, talk, muted, deafened, heard in phases():
        walk_start = t
        if position != where:
            b.append(f"{t:.2f} walk {position[0]} {position[1]} {position[2]} {walk}")
            t += walk
            where = position
        if map_id != before["map"]:
            b.append(f"{t:.2f} map {map_id}")
        if talk != before["talk"]:
            b.append(f"{t:.2f} {'press' if talk else 'release'} KB_MURMELO_TALK")
        if muted != before["muted"]:
            b.append(f"{t:.2f} tap KB_MURMELO_MUTE")
        if deafened != before["deafened"]:
            b.append(f"{t:.2f} tap KB_MURMELO_DEAFEN")
        before = {"map": map_id, "talk": talk, "muted": muted, "deafened": deafened}
        rows.append({"name": name, "label": label, "position": position, "map": map_id,
                     "muted": muted, "heard": heard, "walk_start": walk_start, "start": t,
                     "end": t + length})
        t += length
    total = t + 1.0
    if not icons:
        a = [line for line in a if " nameplate " not in line]
    if shots:
        by = {r["name"]: r for r in rows}
        for state, phase in SHOTS:
            middle = (by[phase]["start"] + by[phase]["end"]) / 2
            a.append(f"{middle:.2f} screenshot {os.path.join(folder, 'a-view-' + state + '.png')}")
    with open(os.path.join(folder, "a.script"), "w") as f:
        f.write("\n".join(a) + "\n")
    with open(os.path.join(folder, "b.script"), "w") as f:
        f.write("\n".join(b) + "\n")
    with open(os.path.join(folder, "plan.json"), "w") as f:
        json.dump({"phases": rows, "seconds": total, "skip": 1.0 if short else 1.5,
                   "shots": shots, "icons": icons}, f, indent=1)
    print(f"{total:.1f}")


# ---- Reading what the run left --------------------------------------------

def read_wav(path):
    """Float or 16-bit WAV as (frames x channels) float64; a header whose sizes
    were not finished (the recorder was stopped) reads to the end of the file."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path} is not a WAV file")
    pos, fmt, channels = 12, None, 1
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        body = pos + 8
        if tag == b"fmt ":
            code = int.from_bytes(data[body:body + 2], "little")
            channels = int.from_bytes(data[body + 2:body + 4], "little")
            bits = int.from_bytes(data[body + 14:body + 16], "little")
            if code == 0xFFFE:
                code = int.from_bytes(data[body + 24:body + 26], "little")
            fmt = {(3, 32): "<f4", (1, 16): "<i2"}[(code, bits)]
        elif tag == b"data":
            end = body + size if 0 < size < len(data) - body + 1 else len(data)
            width = np.dtype(fmt).itemsize * channels
            raw = data[body:body + (end - body) // width * width]
            samples = np.frombuffer(raw, dtype=fmt).astype(np.float64)
            if fmt == "<i2":
                samples /= 32768.0
            return samples.reshape(-1, channels)
        pos = body + size + (size & 1)
    raise ValueError(f"{path} has no data")


def loaded_epoch(host_log, day):
    """Wall-clock time of the "Murmelo loaded" line: script time 0 of that host."""
    for line in open(host_log, errors="replace"):
        m = re.match(r"\[(\d\d):(\d\d):(\d\d)\.(\d{3})\] \[INFO\] \[host\] Murmelo loaded", line)
        if m:
            h, mi, s, ms = map(int, m.groups())
            return day.replace(hour=h, minute=mi, second=s, microsecond=ms * 1000).timestamp()
    raise ValueError(f"{host_log} has no load line")


def relay_tally(relay_log, name):
    for line in open(relay_log, errors="replace"):
        m = re.search(r'name "([^"]*)"\) voice frames: (\d+) received, (\d+) written', line)
        if m and m.group(1) == name:
            return int(m.group(2)), int(m.group(3))
    return None


def account_id(identifier_hex):
    """The module's pseudonymous account id for a game account identifier."""
    return hashlib.sha256(b"hollow-lantern:" + bytes.fromhex(identifier_hex)).hexdigest()[:32]


def relay_member(relay_log, name):
    """(account, agent) that the member of that name announced, as the relay
    lists it to the others in its room; None when it never joined one."""
    for line in open(relay_log, errors="replace"):
        m = re.search(r'joined room \w+ \(\d+ members\) as (".*"), account (".*"), agent (\d+)$',
                      line.rstrip("\n"))
        if m and json.loads(m.group(1)) == name:
            return json.loads(m.group(2)), int(m.group(3))
    return None


def panel_readings(path):
    """[(seconds, text lines, green lines)] from the host's --panel-log."""
    readings = []
    if not os.path.exists(path):
        return readings
    for block in open(path, errors="replace").read().split("--- ")[1:]:
        head, _, body = block.partition("\n")
        lines = body.splitlines()
        green = [l[len("green: "):] for l in lines if l.startswith("green: ")]
        readings.append((float(head), [l for l in lines if not l.startswith("green: ")], green))
    return readings


def nameplate_readings(path):
    """[(seconds, {agent: icon})] from the host's --nameplate-log, where an
    icon is {"shown", "x", "y", "width", "height", "colour", "hash"}."""
    readings = []
    if not os.path.exists(path):
        return readings
    for block in open(path, errors="replace").read().split("--- ")[1:]:
        head, _, body = block.partition("\n")
        icons = {}
        for line in body.splitlines():
            m = re.match(r"icon (\d+) \d+ (shown|hidden) rect (\S+) (\S+) (\S+) (\S+)"
                         r"(?: texture \d+ \d+x\d+ colour ([0-9a-f]{6}) hash ([0-9a-f]{8}))?$", line)
            if m:
                icons[int(m.group(1))] = {"shown": m.group(2) == "shown",
                                          "x": float(m.group(3)), "y": float(m.group(4)),
                                          "width": float(m.group(5)), "height": float(m.group(6)),
                                          "colour": int(m.group(7), 16) if m.group(7) else None,
                                          "hash": m.group(8)}
        readings.append((float(head), icons))
    return readings


def read_png(path):
    """An 8-bit RGB or RGBA PNG without interlacing (what the host writes) as
    a (height x width x 4) uint8 array."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG file")
    pos, idat, header = 8, b"", None
    while pos + 8 <= len(data):
        size, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        if tag == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif tag == b"IDAT":
            idat += body
        pos += 12 + size
    width, height, depth, kind, _, _, interlace = header
    if depth != 8 or kind not in (2, 6) or interlace:
        raise ValueError(f"{path}: only 8-bit RGB or RGBA without interlacing is read here")
    channels = 4 if kind == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    rows = np.zeros((height, stride), dtype=np.int32)
    previous = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        kind_of_filter = raw[y * (stride + 1)]
        line = np.frombuffer(raw, dtype=np.uint8, count=stride,
                             offset=y * (stride + 1) + 1).astype(np.int32)
        if kind_of_filter == 2:
            line = (line + previous) & 0xFF
        elif kind_of_filter in (1, 3, 4):
            # Left-dependent filters go pixel by pixel.
            out = np.zeros(stride, dtype=np.int32)
            for i in range(stride):
                a = out[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                if kind_of_filter == 1:
                    predictor = a
                elif kind_of_filter == 3:
                    predictor = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    predictor = a if pa <= pb and pa <= pc else b if pb <= pc else c
                out[i] = (line[i] + predictor) & 0xFF
            line = out
        rows[y] = line
        previous = line
    pixels = rows.reshape(height, width, channels).astype(np.uint8)
    if channels == 3:
        pixels = np.concatenate([pixels, np.full((height, width, 1), 255, np.uint8)], axis=2)
    return pixels


def write_png(path, pixels):
    """A (height x width x 4) uint8 array as an RGBA PNG."""
    height, width, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(height))

    def chunk(tag, body):
        return (struct.pack(">I", len(body)) + tag + body
                + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def pixels_near(pixels, icon, colour, tolerance=12):
    """How many pixels within the icon's rectangle are within tolerance of the
    colour in each channel."""
    x0, y0 = max(0, int(icon["x"])), max(0, int(icon["y"]))
    x1, y1 = int(icon["x"] + icon["width"]), int(icon["y"] + icon["height"])
    box = pixels[y0:y1, x0:x1, :3].astype(np.int32)
    want = np.array([colour >> 16 & 0xFF, colour >> 8 & 0xFF, colour & 0xFF])
    return int((np.abs(box - want) <= tolerance).all(axis=2).sum())


def icon_shots(folder):
    """What A's view showed on B's nameplate in each state: the nameplate log's
    icon at the screenshot's time (A's script time; B's differs by the few
    milliseconds between the two loads) and the screenshot's pixels in its
    rectangle. Returns (lines, failures, strip), where strip is the pixels of
    nameplate-icons.png or None."""
    readings = nameplate_readings(os.path.join(folder, "a", "nameplates.txt"))
    the_plan = json.load(open(os.path.join(folder, "plan.json")))
    by = {r["name"]: r for r in the_plan["phases"]}
    lines, failures, crops, hashes = [], [], [], {}
    for state, phase in SHOTS:
        a_time = (by[phase]["start"] + by[phase]["end"]) / 2
        seen = [icons.get(B_GAME[0]) for t, icons in readings if abs(t - a_time) <= 0.15]
        icon = next((i for i in reversed(seen) if i), None)
        want = ICON_COLOURS[state]
        if icon is None or not icon["shown"]:
            lines.append(f"  {state} ({by[phase]['label']}): no icon shown on B's nameplate")
            failures.append(f"A's view showed no icon on B's nameplate while B was {state}")
            continue
        hashes[state] = icon["hash"]
        line = f"  {state} ({by[phase]['label']}): icon colour {icon['colour']:06x}"
        if icon["colour"] != want:
            failures.append(f"B's icon while {state} has the colour {icon['colour']:06x}, "
                            f"not {want:06x}")
        shot = os.path.join(folder, f"a-view-{state}.png")
        if the_plan.get("shots"):
            if not os.path.exists(shot):
                failures.append(f"no screenshot {shot}")
            else:
                pixels = read_png(shot)
                near = pixels_near(pixels, icon, want)
                others = max(pixels_near(pixels, icon, c) for c in set(ICON_COLOURS.values())
                             if c != want)
                line += f"; {near} pixels of it in the screenshot's icon rectangle, {others} of another state"
                if near <= 40 or others >= 5:
                    failures.append(f"the screenshot {shot} does not show B's icon in the "
                                    f"colour {want:06x} ({near} pixels, {others} of another)")
                x0, y0 = max(0, int(icon["x"]) - 16), max(0, int(icon["y"]) - 16)
                crops.append(pixels[y0:y0 + int(icon["height"]) + 32, x0:x0 + 300])
        lines.append(line)
    if "muted" in hashes and hashes.get("muted") == hashes.get("deafened"):
        failures.append("B's icon looks the same muted and deafened")
    strip = None
    if crops and len(crops) == len(SHOTS):
        width = max(c.shape[1] for c in crops)
        padded = [np.pad(c, ((0, 4), (0, width - c.shape[1]), (0, 0))) for c in crops]
        strip = np.concatenate(padded, axis=0)
        strip[..., 3] = 255
    return lines, failures, strip


def predicted_gains(tool, rows):
    """The module's own spatial model for each phase: (left, right, lowpass)."""
    lines = "".join(f"0 0 0 0 0 1 {p[0]} {p[1]} {p[2]}\n" for p in (r["position"] for r in rows))
    out = subprocess.run([tool], input=lines, capture_output=True, text=True, check=True).stdout
    result = []
    for line in out.splitlines():
        values = dict(kv.split("=") for kv in line.split())
        result.append((float(values["left"]), float(values["right"]), float(values["lowpass"])))
    return result


# ---- Measuring ------------------------------------------------------------

def db(x):
    return 20 * math.log10(x) if x > 1e-9 else -180.0


def rms(x):
    return float(np.sqrt(np.mean(x * x))) if len(x) else 0.0


def envelope(x, step=48):
    """Mean absolute value per millisecond, smoothed over 10 ms so that the
    voice's pitch, which the codec does not keep in phase, drops out."""
    n = len(x) // step
    per_ms = np.abs(x[:n * step]).reshape(n, step).mean(axis=1)
    return np.convolve(per_ms, np.ones(10) / 10, mode="same")


def dry_mask(x):
    """Where the sound server's stream ran dry: runs of 1 ms or more of exact
    digital silence, which decoded speech, its pauses included, never has
    (the codec's and the mixer's output always carry some noise), widened by
    a millisecond on each side for the edges."""
    silent = np.abs(x) < 1e-9
    edges = np.diff(np.concatenate([[0], silent.astype(np.int8), [0]]))
    mask = np.zeros(len(x), dtype=bool)
    for start, end in zip(np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0]):
        if end - start >= 48:
            mask[max(0, start - 48):end + 48] = True
    return mask


def delay_ms(source, heard, longest_ms=600, dry=None):
    """Lag of `heard` behind `source` (both 48 kHz, same start; `heard` runs
    longest_ms longer) by normalised cross-correlation of their 1 ms
    envelopes, and the correlation there. Milliseconds of `heard` that `dry`
    marks (the stream ran dry) are left out of the correlation."""
    s, h = envelope(source), envelope(heard)
    n = min(len(s), len(h) - longest_ms)
    if n < 200:
        return None, 0.0
    keep = np.ones(len(h), dtype=bool)
    if dry is not None:
        ms = len(dry) // 48
        keep[:ms] = ~dry[:ms * 48].reshape(ms, 48).any(axis=1)
    best, best_lag = -2.0, 0
    for lag in range(longest_ms):
        k = keep[lag:lag + n]
        if k.sum() < 200:
            continue
        s0, h0 = s[:n][k], h[lag:lag + n][k]
        s0, h0 = s0 - s0.mean(), h0 - h0.mean()
        denominator = np.sqrt((s0 * s0).sum() * (h0 * h0).sum())
        c = float((s0 * h0).sum() / denominator) if denominator > 0 else 0.0
        if c > best:
            best, best_lag = c, lag
    return float(best_lag), best


def high_share_db(x, dry=None):
    """Energy from 4 to 8 kHz as a share of all energy, in dB: where the
    behind filter takes most and the codec still carries speech. Summed over
    windowed 10 ms blocks, leaving out those where `dry` marks the stream as
    run dry (their hard edges would count as treble)."""
    n = 480
    k = len(x) // n
    blocks = x[:k * n].reshape(k, n)
    if dry is not None:
        blocks = blocks[~dry[:k * n].reshape(k, n).any(axis=1)]
    spectrum = (np.abs(np.fft.rfft(blocks * np.hanning(n), axis=1)) ** 2).sum(axis=0)
    freqs = np.fft.rfftfreq(n, 1 / RATE)
    total = spectrum[freqs > 80].sum()
    return 10 * math.log10(max(spectrum[(freqs > 4000) & (freqs < 8000)].sum(), 1e-20) / max(total, 1e-20))


def distance_at(rows, t):
    """B's distance from A at script time t, -1 while on another map."""
    where = (0.0, 0.0, 3.0)
    for r in rows:
        if t < r["start"]:
            if t >= r["walk_start"]:
                f = (t - r["walk_start"]) / (r["start"] - r["walk_start"])
                where = tuple(p + f * (q - p) for p, q in zip(where, r["position"]))
            return math.dist(where, (0, 0, 0))
        where = r["position"]
        if t < r["end"]:
            return -1.0 if r["map"] != HOME_MAP else math.dist(where, (0, 0, 0))
    return math.dist(where, (0, 0, 0))


def report(folder, strict):
    meta = json.load(open(os.path.join(folder, "run.json")))
    the_plan = json.load(open(os.path.join(folder, "plan.json")))
    rows, skip = the_plan["phases"], the_plan["skip"]
    day = datetime.fromtimestamp(meta["stopped"])
    speakers = read_wav(os.path.join(folder, "a-speakers.wav"))
    feed = read_wav(os.path.join(folder, "b-microphone-feed.wav"))[:, 0]
    # Both recorders were stopped by one signal: their ends line up.
    speakers_start = meta["stopped"] - len(speakers) / RATE
    feed_start = meta["stopped"] - len(feed) / RATE
    b_zero = loaded_epoch(os.path.join(folder, "b", "host.log"), day)
    a_zero = loaded_epoch(os.path.join(folder, "a", "host.log"), day)
    gains = predicted_gains(meta["gains_tool"], rows)
    left, right = speakers[:, 0], speakers[:, 1]
    both = left + right

    def cut(signal, start_epoch, t0, t1):
        i0 = max(0, int((b_zero + t0 - start_epoch) * RATE))
        i1 = max(i0, int((b_zero + t1 - start_epoch) * RATE))
        return signal[i0:i1]

    # On a machine that starves the sound server, A's stream runs dry for a
    # few milliseconds at a time, and the jitter buffer, which gathers what
    # arrived meanwhile, plays later and trims. What A heard is judged where it
    # played: levels and treble over the samples that are not run dry, from
    # the stretch of A's recording that holds the same speech as B's feed.
    dry_all = dry_mask(both)
    results = []
    for r, (gl, gr, lowpass) in zip(rows, gains):
        t0, t1 = r["start"] + skip, r["end"] - 0.2
        l, rr = cut(left, speakers_start, t0, t1), cut(right, speakers_start, t0, t1)
        mic = cut(feed, feed_start, t0, t1)
        level = db(max(rms(l), rms(rr)))
        res = {"row": r, "mic_db": db(rms(mic)), "level": level, "model": (gl, gr, lowpass),
               "left_db": db(rms(l)), "right_db": db(rms(rr)), "high": None, "delay": None,
               "corr": 0.0, "dry_ms": 0.0}
        if level > HEARD_DB:
            # The source, started 0.6 s earlier to cover every lag tried.
            lag, corr = delay_ms(cut(feed, feed_start, t0 - 0.6, t1 - 0.6),
                                 cut(both, speakers_start, t0 - 0.6, t1),
                                 dry=cut(dry_all, speakers_start, t0 - 0.6, t1))
            shift = (lag or 0.0) / 1000
            l = cut(left, speakers_start, t0 + shift, t1 + shift)
            rr = cut(right, speakers_start, t0 + shift, t1 + shift)
            played = ~cut(dry_all, speakers_start, t0 + shift, t1 + shift)
            res.update({"delay": lag, "corr": corr, "dry_ms": (~played).sum() / RATE * 1000,
                        "left_db": db(rms(l[played])), "right_db": db(rms(rr[played])),
                        "high": high_share_db(l + rr, ~played) - high_share_db(mic)})
        results.append(res)

    front = results[0]
    lines = [f"Murmelo scene: B ({B_NAME}) talks to A ({A_NAME}) through the relay",
             f"A's levels are RMS over each phase (the first {skip:g} s left out), in dB against",
             "the front phase and corrected for the loudness of B's speech; the model column is",
             "the module's spatial_gains for that pose, also against the front phase.", "",
             f"{'phase':<40}{'heard':<7}{'left dB (model)':<18}{'right dB (model)':<19}"
             f"{'treble':<9}{'delay':<8}corr"]
    for res in results:
        r = res["row"]
        heard = res["level"] > HEARD_DB
        label = f"{r['name']}: {r['label']}"
        if heard:
            shift = res["mic_db"] - front["mic_db"]
            rel_l = res["left_db"] - front["left_db"] - shift
            rel_r = res["right_db"] - front["right_db"] - shift
            ml = db(res["model"][0]) - db(front["model"][0])
            mr = db(res["model"][1]) - db(front["model"][1])
            res["rel"] = (rel_l, rel_r)
            treble = res["high"] - front["high"]
            res["treble"] = treble
            delay = f"{res['delay']:.0f} ms" if res["delay"] is not None else "-"
            lines.append(f"{label:<40}{'yes':<7}{rel_l:>6.1f} ({ml:>5.1f})     {rel_r:>6.1f} ({mr:>5.1f})"
                         f"      {treble:>+5.1f}   {delay:<8}{res['corr']:.2f}")
        else:
            quiet = "silent" if res["level"] < SILENT_DB else f"faint ({res['level']:.0f} dBFS)"
            lines.append(f"{label:<40}{'no':<7}{quiet}")
    lines.append("")
    lines.append(f"A's level in the front phase: left {front['left_db']:.1f} dBFS, "
                 f"right {front['right_db']:.1f} dBFS (B's microphone feed {front['mic_db']:.1f} dBFS)")
    lines.append("treble: the share of A's sound from 4 to 8 kHz against the front phase "
                 "(negative is darker)")
    heard_results = [res for res in results if res["level"] > HEARD_DB]
    dry_ms = sum(res["dry_ms"] for res in heard_results)
    heard_ms = sum(res["row"]["end"] - 0.2 - res["row"]["start"] - skip for res in heard_results) * 1000
    dry = dry_ms / heard_ms if heard_ms > 0 else 0.0
    if dry_ms > 0:
        lines.append(f"A's speakers ran dry for {dry_ms:.0f} of {heard_ms:.0f} ms heard "
                     "(a stream came late: this machine starved the sound server or the players; "
                     "the levels, the treble and the correlation leave those moments out"
                     + (", and the jitter buffer, which gathered what came meanwhile, played later "
                        "and trimmed: the correlation, the treble and how much quieter B is "
                        "behind are not judged)"
                        if dry > DRY_SPOILED else ")"))

    # What A's options panel showed: B's row with its distance, green while B talks.
    readings = panel_readings(os.path.join(folder, "a", "panel.txt"))
    panel = {}
    for res in results:
        r = res["row"]
        seen = [(text, green) for t, text, green in readings
                if r["start"] + skip <= t + (a_zero - b_zero) <= r["end"] - 0.2]
        rows_b = [l.strip() for text, _ in seen for l in text if B_NAME in l]
        green_b = [l for _, green in seen for l in green if B_NAME in l]
        panel[r["name"]] = (len(seen), rows_b, green_b)
    n, rows_b, green_b = panel["front"]
    expected_row = f"{B_NAME}, {3 / GAME_UNIT_M:.0f} away"
    front_row = any(l.endswith(expected_row) for l in rows_b)
    front_green = any(l.endswith(expected_row) for l in green_b)
    other_row = bool(panel["other map"][1])
    shown = f'"{expected_row}"' if front_row else "B missing"
    lines.append(f"A's players list while B stood in front ({n} readings): {shown}, "
                 f"drawn green (talking): {'yes' if front_green else 'no'}; "
                 f"B listed while on another map: {'yes' if other_row else 'no'}")

    member_b = relay_member(os.path.join(folder, "relay.log"), B_NAME)
    expected_b = (account_id(B_GAME[1]), B_GAME[0])
    if member_b:
        lines.append(f"B in the member list of A's room: account id {member_b[0]}, agent "
                     f"{member_b[1]} ({'as' if member_b == expected_b else 'not as'} B's game "
                     f"gives them: {expected_b[0]}, {expected_b[1]})")
    else:
        lines.append("B in the member list of A's room: the relay logged no join of B")

    tally_b = relay_tally(os.path.join(folder, "relay.log"), B_NAME)
    tally_a = relay_tally(os.path.join(folder, "relay.log"), A_NAME)
    if tally_b and tally_a:
        lines.append(f"voice frames: B sent {tally_b[0]} (taken by the relay), "
                     f"A received {tally_a[1]} (written to A by the relay)")
    else:
        lines.append("voice frames: the relay logged no tally")
    front_delay = front["delay"]
    lines.append("mouth-to-ear delay (B's microphone feed to A's speakers, front phase): "
                 + (f"{front_delay:.0f} ms" if front_delay is not None else "not measured"))
    icon_failures, strip = [], None
    if the_plan.get("icons", True):
        icon_lines, icon_failures, strip = icon_shots(folder)
        lines.append("B's nameplate in A's game, the icon at the middle of each phase:")
        lines += icon_lines
    else:
        lines.append("B's nameplate in A's game: not shown (A's host has no game stand-in)")
    if strip is not None:
        write_png(os.path.join(folder, "nameplate-icons.png"), strip)
        lines.append("A's view of B's nameplate, talking, silent, muted, deafened (top to "
                     f"bottom): {os.path.join(folder, 'nameplate-icons.png')}")
    if meta.get("network"):
        lines.append(f"network: {meta['network']} (the relay and each player in a network "
                     "namespace of its own)")
    lines.append(f"A's recording: {os.path.join(folder, 'a-speakers.wav')}")
    lines.append(f"plot of A's levels with B's distance: {os.path.join(folder, 'levels.png')}")

    # The verdict.
    failures = []
    by = {res["row"]["name"]: res for res in results}
    for name in ("front", "back", "same map"):
        if by[name]["level"] <= HEARD_DB:
            failures.append(f"A did not hear B {by[name]['row']['label']}")
    for name in ("other map", "silent", "muted", "deafened"):
        if by[name]["level"] >= SILENT_DB:
            failures.append(f"A heard B {by[name]['row']['label']} ({by[name]['level']:.0f} dBFS)")
    if strict:
        if member_b != expected_b:
            failures.append("A's room does not list B with the account id and agent id of B's game")
        if by["far"]["level"] >= SILENT_DB:
            failures.append("A heard B past the far range")
        # How long the delay is belongs to bench/scene/delay.sh: on a busy
        # machine the jitter buffer holds up to 200 ms by design.
        if front_delay is None:
            failures.append("A's sound was not found in B's speech (no delay measured)")
        elif dry <= DRY_SPOILED and front["corr"] < 0.5:
            failures.append(f"A's sound does not follow B's speech (correlation {front['corr']:.2f})")
        if dry > DRY_FAILED:
            failures.append(f"A's speakers ran dry for {dry_ms:.0f} of {heard_ms:.0f} ms heard")
        right_res, behind_res = by["right"], by["behind"]
        if "rel" not in right_res or right_res["rel"][1] - right_res["rel"][0] < 6:
            failures.append("B to the right is not louder on the right by 6 dB or more")
        if "rel" not in behind_res:
            failures.append("A did not hear B behind")
        else:
            bl, br = behind_res["rel"]
            if abs(bl - br) > 1.5:
                failures.append(f"B behind is not centred (left {bl:.1f} dB, right {br:.1f} dB)")
            if dry <= DRY_SPOILED and max(bl, br) > -2.0:
                failures.append(f"B behind is not quieter than in front ({bl:.1f}, {br:.1f} dB)")
            if dry <= DRY_SPOILED and behind_res["treble"] > -3.0:
                failures.append(f"B behind is not darker ({behind_res['treble']:+.1f} dB treble)")
        if not front_row:
            failures.append(f"A's players list did not show \"{expected_row}\"")
        if not front_green:
            failures.append("A's players list did not show B as talking")
        if other_row:
            failures.append("A's players list showed B while B was on another map")
        failures += icon_failures
    lines.append("")
    spoiled = strict and not failures and dry > DRY_SPOILED
    lines.append("result: " + ("FAILED" if failures else
                               "A heard B as expected, as far as a run the machine spoiled shows"
                               if spoiled else "A heard B as expected"))
    lines += [f"  - {f}" for f in failures]
    text = "\n".join(lines) + "\n"
    open(os.path.join(folder, "report.txt"), "w").write(text)
    plot(folder, left, right, speakers_start, b_zero, rows)
    print(text, end="")
    return 1 if failures else 3 if spoiled else 0


def plot(folder, left, right, start_epoch, b_zero, rows):
    step = RATE // 10
    n = min(len(left), len(right)) // step
    data = os.path.join(folder, "levels.dat")
    with open(data, "w") as f:
        for i in range(n):
            t = (start_epoch - b_zero) + (i + 0.5) * step / RATE
            lw, rw = left[i * step:(i + 1) * step], right[i * step:(i + 1) * step]
            f.write(f"{t:.2f} {max(db(rms(lw)), -90):.1f} {max(db(rms(rw)), -90):.1f} "
                    f"{distance_at(rows, t):.2f}\n")
    marks = "".join(f'set label "{r["name"]}" at {r["start"]:.2f}, graph 0.97 font ",8"\n'
                    f'set arrow from {r["start"]:.2f}, graph 0 to {r["start"]:.2f}, graph 1 nohead dt 3 lc "grey"\n'
                    for r in rows)
    script = f"""set terminal pngcairo size 1200,500 font ",10"
set output "{os.path.join(folder, 'levels.png')}"
set title "A's speakers while B talks and moves (B's script time)"
set xlabel "seconds"
set ylabel "A's level, dBFS (0.1 s RMS)"
set yrange [-90:0]
set y2label "B's distance from A, m (-1: another map)"
set y2range [-2:40]
set y2tics
set ytics nomirror
set key bottom right
{marks}plot "{data}" using 1:2 with lines lw 1.5 title "left", \\
     "{data}" using 1:3 with lines lw 1.5 title "right", \\
     "{data}" using 1:4 axes x1y2 with lines lw 2 dt 2 lc "black" title "B's distance"
"""
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        # pngcairo may be missing from gnuplot-nox builds; the plain png terminal is always there.
        script = script.replace('pngcairo size 1200,500 font ",10"', "png size 1200,500")
        subprocess.run(["gnuplot"], input=script, text=True, check=False)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "plan":
        plan(sys.argv[2], "--short" in sys.argv[3:], "--shots" in sys.argv[3:],
             "--no-icons" not in sys.argv[3:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "report":
        sys.exit(report(sys.argv[2], "--strict" in sys.argv[3:]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
