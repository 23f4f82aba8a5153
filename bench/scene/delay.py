#!/usr/bin/python3
"""Reads the one-clock recordings of bench/scene/delay.sh and prints the
mouth-to-ear delay of the talk spurts and of the continuous speech against
the parts the design fixes.

  delay.py SPURTS.wav SPURTS LOOKAHEAD_SAMPLES SPEECH.wav

Channel 0: B's microphone feed; 1-2: A's speakers; 3-4: the sound server's
own capture-to-playback pass."""
import os
import sys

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
    start) to its end; and how A's speakers and sound_loop's ran dry there."""
    feed, heard, loop = channels(path)
    env = scene.envelope(feed)
    loud = np.nonzero(env > 0.1 * env.max())[0]
    if len(loud) == 0:
        return [], [], None
    start, end = loud[0] / 1000 + 3.0, loud[-1] / 1000
    delays, server = [], []
    t = start
    while t + WINDOW <= end:
        lag, server_lag = lags(feed, heard, loop, t, WINDOW)
        delays.append(lag)
        if server_lag is not None:
            server.append(server_lag)
        t += STEP
    i0, i1 = int(start * RATE), int(end * RATE)
    return delays, server, (end - start, dry_runs(heard[i0:i1]), dry_runs(loop[i0:i1]))


def summary(delays):
    return (f"median {np.median(delays):.0f} ms, 95th percentile {np.percentile(delays, 95):.0f} ms, "
            f"range {min(delays):.0f} to {max(delays):.0f} ms")


def main():
    spurts_path, spurts, lookahead, speech_path = (sys.argv[1], int(sys.argv[2]),
                                                   int(sys.argv[3]), sys.argv[4])
    delays, server, found = spurt_delays(spurts_path)
    speech, speech_server, dry = speech_delays(speech_path)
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
    seconds, (a_runs, a_ms), (loop_runs, loop_ms) = dry
    print(f"    over those {seconds:.0f} s A's speakers ran dry {a_runs} times, {a_ms:.0f} ms in all, "
          f"sound_loop's {loop_runs} times, {loop_ms:.0f} ms: each time a playback stream came "
          "late, the jitter buffer kept what arrived meanwhile and plays that much later, until "
          "it passes 200 ms and trims to its start level; sound_loop drops it")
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
    print("the rest: the relay, the threads between, the variation of the sound server's timing; "
          "for the spurts also the gate opening a frame or two into each word once the noise "
          "suppressor is sure it is a voice, which moves the envelope the delay is read from; "
          "for the speech whatever the jitter buffer has gathered beyond its start level")


if __name__ == "__main__":
    main()
