#!/usr/bin/python3
"""Reads the one-clock recording of bench/scene/delay.sh and prints the
mouth-to-ear delay per talk spurt against the parts the design fixes.

  delay.py CLOCK.wav SPURTS LOOKAHEAD_SAMPLES

Channel 0: B's microphone feed; 1-2: A's speakers; 3-4: the sound server's
own capture-to-playback pass."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "scene"))
import scene  # noqa: E402  (read_wav, envelope, delay_ms)

RATE = 48000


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


def main():
    path, spurts, lookahead = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    x = scene.read_wav(path)
    feed, heard, loop = x[:, 0], x[:, 1] + x[:, 2], x[:, 3] + x[:, 4]
    onsets = spurt_onsets(feed)
    delays, server = [], []
    for t in onsets:
        i0, i1 = int((t - 0.05) * RATE), int((t + 0.45) * RATE)
        if i0 < 0 or i1 + RATE > len(feed):
            continue
        lag, corr = scene.delay_ms(feed[i0:i1],
                                   heard[i0:i1 + int(0.5 * RATE)], longest_ms=500)
        if lag is not None and corr > 0.5:
            delays.append(lag)
        lag, corr = scene.delay_ms(feed[i0:i1], loop[i0:i1 + int(0.2 * RATE)],
                                   longest_ms=200)
        if lag is not None and corr > 0.5:
            server.append(lag)
    if len(delays) < spurts // 2 or not server:
        print(f"delay: only {len(delays)} of {len(onsets)} spurts were heard clearly", file=sys.stderr)
        sys.exit(1)
    server_median = float(np.median(server))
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
    median, p95 = np.median(delays), np.percentile(delays, 95)
    print(f"mouth-to-ear delay, B's microphone feed to A's speakers, over {len(delays)} talk spurts "
          f"(of {len(onsets)} found, {spurts} played):")
    print(f"  median {median:.0f} ms, 95th percentile {p95:.0f} ms, "
          f"range {min(delays):.0f} to {max(delays):.0f} ms")
    print(f"its parts (the sound server's measured in the same run over {len(server)} spurts by "
          "sound_loop, which passes the microphone straight to speakers opened as the module "
          "opens them):")
    for name, ms in fixed.items():
        print(f"  {name:<66}{ms:6.1f} ms")
    print(f"  {'sum':<66}{fixed_sum:6.1f} ms")
    print(f"measured median / sum = {median / fixed_sum:.2f}, 95th percentile / sum = "
          f"{p95 / fixed_sum:.2f}; the rest of the median ({median - fixed_sum:+.1f} ms): the "
          "relay, the threads between, the variation of the sound server's timing, and the "
          "gate opening a frame or two into each word once the noise suppressor is sure it is "
          "a voice, which moves the envelope the delay is read from")


if __name__ == "__main__":
    main()
