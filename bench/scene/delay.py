#!/usr/bin/python3
"""Reads the one-clock recordings of bench/scene/delay.sh and prints the
mouth-to-ear delay of the talk spurts and of the continuous speech against
the parts the design fixes.

  delay.py SPURTS.wav SPURTS LOOKAHEAD_SAMPLES SPEECH.wav [NETWORK]

Channel 0: B's microphone feed; 1-2: A's speakers; 3-4: the sound server's
own capture-to-playback pass. Beside each WAV, WAV.json holds the time its
recording stopped and WAV-less-.wav.a.log is A's host log, with the module's
play-out line every second and its speakers-lock line at unload. NETWORK is
the impairment the run had (delay=MS,jitter=MS,loss=PCT,link=a|b), or empty.
Writes delay.png beside SPEECH.wav."""
import json
import os
import re
import subprocess
import sys
from datetime import datetime

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "scene"))
import scene  # noqa: E402  (read_wav, envelope, delay_ms)

RATE = 48000
WINDOW, STEP = 2.0, 1.0  # seconds: the continuous speech is read per window


def spurt_onsets(feed):
    """Where each word starts: the 1 ms envelope rises past a tenth of its
    peak after at least 300 ms below it."""
    env = scene.envelope(feed)
    loud = env > 0.1 * env.max()
    onsets, quiet_since = [], -1000
    for i, on in enumerate(loud):
        if on and i - quiet_since >= 300:
            onsets.append(i / 1000)
        if on:
            quiet_since = i
    return onsets


def channels(path):
    x = scene.read_wav(path)
    return x[:, 0], x[:, 1] + x[:, 2], x[:, 3] + x[:, 4]


def lags(feed, heard, loop, t, length):
    """The module's and the sound server's delay of the feed from t for
    length seconds, each None where the correlation is too weak to tell."""
    i0, i1 = int(t * RATE), int((t + length) * RATE)
    if i0 < 0 or i1 + RATE // 2 > len(feed):
        return None, None
    lag, corr = scene.delay_ms(feed[i0:i1], heard[i0:i1 + RATE // 2], longest_ms=500)
    server, server_corr = scene.delay_ms(feed[i0:i1], loop[i0:i1 + RATE // 5], longest_ms=200)
    return (lag if lag is not None and corr > 0.5 else None,
            server if server is not None and server_corr > 0.5 else None)


def spurt_delays(path):
    feed, heard, loop = channels(path)
    onsets = spurt_onsets(feed)
    delays, server = [], []
    for t in onsets:
        lag, server_lag = lags(feed, heard, loop, t - 0.05, 0.5)
        if lag is not None:
            delays.append(lag)
        if server_lag is not None:
            server.append(server_lag)
    return delays, server, len(onsets)


def dry_runs(x):
    """How often and how long, in ms, the stream ran dry (scene.dry_mask)."""
    edges = np.diff(np.concatenate([[0], scene.dry_mask(x).astype(np.int8), [0]]))
    starts, ends = np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0]
    return len(starts), float((ends - starts).sum()) / 48


def speech_delays(path):
    """Per window over the speech, from 3 s after it starts (the stream's
    start) to its end: the window starts, the delays, the sound server's own,
    and A's heard dry time in each; and how A's speakers and sound_loop's ran
    dry over all of it. Also the recording's length in seconds."""
    feed, heard, loop = channels(path)
    env = scene.envelope(feed)
    loud = np.nonzero(env > 0.1 * env.max())[0]
    if len(loud) == 0:
        return [], [], [], [], None, 0
    start, end = loud[0] / 1000 + 3.0, loud[-1] / 1000
    starts, delays, server, dry = [], [], [], []
    mask = scene.dry_mask(heard)
    t = start
    while t + WINDOW <= end:
        lag, server_lag = lags(feed, heard, loop, t, WINDOW)
        starts.append(t - loud[0] / 1000)
        delays.append(lag)
        if server_lag is not None:
            server.append(server_lag)
        dry.append(float(mask[int(t * RATE):int((t + WINDOW) * RATE)].sum()) / 48)
        t += STEP
    i0, i1 = int(start * RATE), int(end * RATE)
    return (starts, delays, server, dry,
            (end - start, dry_runs(heard[i0:i1]), dry_runs(loop[i0:i1]), loud[0] / 1000),
            len(feed) / RATE)


PLAYOUT = re.compile(r"\[(\d\d):(\d\d):(\d\d)\.(\d{3})\] \[INFO\] \[Murmelo\] audio: speaker (\d+) "
                     r"play-out: ([\d.]+) ms queued, low water ([\d.]+|-) ms, target ([\d.]+) ms, "
                     r"jitter ([\d.]+) ms, dry ([\d.]+) ms, shed ([\d.]+) ms")


def playout_lines(log, day):
    """(epoch, queued, low water or None, target, jitter, dry, shed) of the
    speaker heard most, from A's log; times of day on the recording's day."""
    by_speaker = {}
    if not os.path.exists(log):
        return []
    midnight = day.replace(hour=0, minute=0, second=0, microsecond=0).timestamp()
    for line in open(log, errors="replace"):
        m = PLAYOUT.match(line)
        if not m:
            continue
        h, mi, sec, ms, speaker = map(int, m.groups()[:5])
        when = midnight + h * 3600 + mi * 60 + sec + ms / 1000
        if when > day.timestamp() + 3600:
            when -= 86400  # the run began before midnight
        values = [None if v == "-" else float(v) for v in m.groups()[5:]]
        by_speaker.setdefault(speaker, []).append((when, *values))
    return max(by_speaker.values(), key=len) if by_speaker else []


def lock_waits(log):
    if not os.path.exists(log):
        return None
    found = None
    for line in open(log, errors="replace"):
        m = re.search(r"audio: (the playback waited for the speakers lock .*)$", line)
        if m:
            found = m.group(1)
    return found


def windows_of_playout(lines, starts, rec_start):
    """Per window of the speech: the mean queue, the lowest low-water mark,
    the highest target and jitter, and the dry time and the shedding the
    module counted in it (its counters just before and at the window's end)."""
    rows = []
    for t in starts:
        t0, t1 = rec_start + t, rec_start + t + WINDOW
        inside = [l for l in lines if t0 <= l[0] < t1]
        before = [l for l in lines if l[0] < t0]
        if not inside:
            rows.append(None)
            continue
        lows = [l[2] for l in inside if l[2] is not None]
        first = before[-1] if before else inside[0]
        rows.append({"queued": float(np.mean([l[1] for l in inside])),
                     "low": min(lows) if lows else None,
                     "target": max(l[3] for l in inside), "jitter": max(l[4] for l in inside),
                     "dry": inside[-1][5] - first[5], "shed": inside[-1][6] - first[6]})
    return rows


def stall_recoveries(starts, delays, playout):
    """For each window in which A's module counted dry time after 3 s
    without any: when, how far the delay rose above the median of those 3 s,
    and how many seconds later it was within 10 ms of it again."""
    found = []
    for i, (t, p) in enumerate(zip(starts, playout)):
        if not p or p["dry"] <= 0 or i < 3:
            continue
        calm = playout[i - 3:i]
        before = [d for d in delays[i - 3:i] if d is not None]
        if not before or any(not q or q["dry"] > 0 for q in calm):
            continue
        level = float(np.median(before))
        later = [(starts[j], delays[j]) for j in range(i, len(starts)) if delays[j] is not None]
        rise = max((d for _, d in later[:4]), default=level) - level
        back = next((tj - t for tj, d in later if tj > t and d <= level + 10), None)
        found.append((t, rise, back))
    return found


def network_figures(spec):
    """delay, jitter and loss of the impaired link from the run's spec."""
    figures = {"delay": 0.0, "jitter": 0.0, "loss": 0.0, "link": "a"}
    for item in filter(None, (spec or "").split(",")):
        key, _, value = item.partition("=")
        if key in ("delay", "jitter", "loss"):
            figures[key] = float(value)
        elif key == "link":
            figures[key] = value
    return figures


def draw(path, starts, delays, playout, dry_heard, fixed_sum):
    data = path + ".dat"
    with open(data, "w") as f:
        for t, d, p, dh in zip(starts, delays, playout, dry_heard):
            cell = lambda v: "NaN" if v is None else f"{v:.1f}"  # noqa: E731
            f.write(f"{t + WINDOW / 2:.1f} {cell(d)} {cell(p and p['queued'])} "
                    f"{cell(p and p['low'])} {cell(p and p['target'])} {dh:.1f} "
                    f"{cell(p and p['dry'])}\n")
    script = f"""set terminal pngcairo size 1200,500 font ",10"
set output "{path}"
set title "Continuous speech: B's microphone to A's speakers, and A's jitter buffer, per {WINDOW:g} s window"
set xlabel "seconds into the speech"
set ylabel "ms"
set y2label "dry per window, ms"
set y2tics
set ytics nomirror
set yrange [0:*]
set y2range [0:*]
set key below
plot "{data}" using 1:2 with linespoints lw 2 pt 7 ps 0.5 title "delay", \\
     {fixed_sum:.1f} with lines dt 2 lc "black" title "the design's fixed parts", \\
     "{data}" using 1:3 with lines lw 1.5 title "queued (mean)", \\
     "{data}" using 1:4 with lines lw 1.5 title "low-water mark", \\
     "{data}" using 1:5 with lines lw 1.5 dt 3 title "target", \\
     "{data}" using 1:6 axes x1y2 with impulses lw 4 title "A's speakers dry (heard)"
"""
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        script = script.replace('pngcairo size 1200,500 font ",10"', "png size 1200,500")
        subprocess.run(["gnuplot"], input=script, text=True, check=False)


def summary(delays):
    return (f"median {np.median(delays):.0f} ms, 95th percentile {np.percentile(delays, 95):.0f} ms, "
            f"range {min(delays):.0f} to {max(delays):.0f} ms")


def main():
    spurts_path, spurts, lookahead, speech_path = (sys.argv[1], int(sys.argv[2]),
                                                   int(sys.argv[3]), sys.argv[4])
    network = sys.argv[5] if len(sys.argv) > 5 else ""
    delays, server, found = spurt_delays(spurts_path)
    starts, speech, speech_server, dry_heard, dry, length = speech_delays(speech_path)
    heard = [d for d in speech if d is not None]
    if len(delays) < spurts // 2 or not server or len(heard) < len(speech) // 2 or not speech:
        print(f"delay: only {len(delays)} of {found} spurts and {len(heard)} of {len(speech)} "
              "windows of speech were heard clearly", file=sys.stderr)
        sys.exit(1)
    server_median = float(np.median(server + speech_server))
    # The sound server's share is measured with the module's own device
    # periods, so it already holds the 20 ms frame (the capture period) and
    # the playback period; the jitter buffer's 60 ms start level holds the
    # first frame and waits for two more; the noise suppressor gives each half
    # frame out one half later, its windows overlapping by a half.
    fixed = {"sound server, 20 ms frame and 10 ms playback period (sound_loop)": server_median,
             "codec look-ahead": lookahead / 48.0,
             "noise suppression's overlap of one 480-sample half": 10.0,
             "jitter-buffer start level beyond the first frame": 40.0}
    fixed_sum = sum(fixed.values())
    print("mouth-to-ear delay, B's microphone feed to A's speakers:")
    print(f"  talk spurts (voice activation, the stream starts afresh for each), over {len(delays)} "
          f"of {found} found, {spurts} played:")
    print(f"    {summary(delays)}")
    print(f"  continuous speech (push to talk held), over {len(heard)} windows of {WINDOW:g} s "
          f"every {STEP:g} s:")
    print(f"    {summary(heard)}")
    print("    per window: " + " ".join(f"{d:.0f}" if d is not None else "-" for d in speech))
    seconds, (a_runs, a_ms), (loop_runs, loop_ms), speech_onset = dry
    print(f"    over those {seconds:.0f} s A's speakers ran dry {a_runs} times, {a_ms:.0f} ms in all "
          f"({100 * a_ms / 1000 / seconds:.2f} % of the speech), sound_loop's {loop_runs} times, "
          f"{loop_ms:.0f} ms")

    # A's play-out, from its log, on the recording's clock (its stop less its length).
    stopped = json.load(open(speech_path + ".json"))["stopped"]
    rec_start = stopped - length
    log = speech_path[:-len(".wav")] + ".a.log"
    lines = playout_lines(log, datetime.fromtimestamp(stopped))
    playout = windows_of_playout(lines, [t + speech_onset for t in starts], rec_start)
    print(f"    per window, A's jitter buffer (from its play-out line every second; ms):")
    print(f"      {'t s':>5} {'delay':>6} {'queued':>7} {'low':>6} {'target':>7} {'jitter':>7} "
          f"{'dry':>6} {'heard dry':>10} {'shed':>6}")
    cell = lambda v, w: f"{v:{w}.1f}" if v is not None else f"{'-':>{w}}"  # noqa: E731
    for t, d, p, dh in zip(starts, speech, playout, dry_heard):
        p = p or {}
        print(f"      {t:5.0f} {cell(d, 6)} {cell(p.get('queued'), 7)} {cell(p.get('low'), 6)} "
              f"{cell(p.get('target'), 7)} {cell(p.get('jitter'), 7)} {cell(p.get('dry'), 6)} "
              f"{dh:10.1f} {cell(p.get('shed'), 6)}")
    print(f"its parts (the sound server's measured in the same run by sound_loop over "
          f"{len(server)} spurts and {len(speech_server)} windows, which passes the microphone "
          "straight to speakers opened as the module opens them):")
    for name, ms in fixed.items():
        print(f"  {name:<66}{ms:6.1f} ms")
    print(f"  {'sum':<66}{fixed_sum:6.1f} ms")
    print(f"the sound server's own share varied from {min(server + speech_server):.0f} to "
          f"{max(server + speech_server):.0f} ms")
    for name, values in (("talk spurts", delays), ("continuous speech", heard)):
        median, p95 = np.median(values), np.percentile(values, 95)
        print(f"{name}: median / sum = {median / fixed_sum:.2f}, 95th percentile / sum = "
              f"{p95 / fixed_sum:.2f}, the rest of the median {median - fixed_sum:+.1f} ms")
    first = [d for t, d in zip(starts, speech) if d is not None and t + WINDOW <= starts[0] + 10]
    last = [d for t, d in zip(starts, speech) if d is not None and t >= starts[-1] - 10 + WINDOW]
    if first and last:
        print(f"continuous speech, the last 10 s against the first 10 s: median "
              f"{np.median(last):.0f} against {np.median(first):.0f} ms "
              f"({np.median(last) - np.median(first):+.0f} ms)")
    recoveries = stall_recoveries(starts, speech, playout)
    if recoveries:
        print("continuous speech, after each dry spell that followed 3 s without one: "
              + ", ".join(f"at {t:.0f} s {d:+.0f} ms, " + (f"back in {r:.0f} s" if r is not None
                                                          else "not back by the end")
                          for t, d, r in recoveries)
              + " (the delay's rise over the median of the 3 s before, and the time until it "
              "is within 10 ms of that again)")
    net = network_figures(network)
    if network:
        own = max(net["delay"] - net["jitter"], 0.0)
        jitters = [p["jitter"] for p in playout if p]
        standing = np.median(heard) - fixed_sum - own
        print(f"network: {network}, on {'A' if net['link'] == 'a' else 'B'}'s link; the path's "
              f"own delay (the impaired link's least) {own:.0f} ms")
        if jitters:
            print(f"continuous speech, standing delay beyond the fixed parts and the path's own: "
                  f"{standing:+.0f} ms at the median, against the arrival jitter's 95th "
                  f"percentile as A measured it, {np.median(jitters):.0f} ms at the median of "
                  f"the windows (the aim: at most it plus 20 ms)")
    waits = [(name, lock_waits(path[:-len(".wav")] + ".a.log"))
             for name, path in (("talk spurts", spurts_path), ("continuous speech", speech_path))]
    for name, line in waits:
        if line:
            print(f"A's speakers lock over the {name}: {line}")
    png = os.path.join(os.path.dirname(speech_path), "delay.png")
    draw(png, starts, speech, playout, dry_heard, fixed_sum)
    print(f"plot of the delay and A's jitter buffer per window: {png}")
    print("the rest: the relay, the threads between, the variation of the sound server's timing; "
          "for the spurts also the gate opening a frame or two into each word once the noise "
          "suppressor is sure it is a voice, which moves the envelope the delay is read from; "
          "for the speech what the jitter buffer holds beyond its start level for the jitter "
          "it measured, or has not yet shed after a dry spell")


if __name__ == "__main__":
    main()
