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
    fixed = {"frame": 20.0, "codec look-ahead": lookahead / 48.0,
             "jitter-buffer start level": 60.0, "playback period": 10.0}
    fixed_sum = sum(fixed.values())
    median, p95 = np.median(delays), np.percentile(delays, 95)
    server_median = float(np.median(server))
    print(f"mouth-to-ear delay, B's microphone feed to A's speakers, over {len(delays)} talk spurts "
          f"(of {len(onsets)} found, {spurts} played):")
    print(f"  median {median:.0f} ms, 95th percentile {p95:.0f} ms, "
          f"range {min(delays):.0f} to {max(delays):.0f} ms")
    print("parts the design fixes:")
    for name, ms in fixed.items():
        print(f"  {name:<28}{ms:6.1f} ms")
    print(f"  {'sum':<28}{fixed_sum:6.1f} ms")
    print(f"the sound server's own capture-to-playback delay, same run (sound_loop: the module's "
          f"device set-up, nothing between): median {server_median:.1f} ms over {len(server)} spurts")
    baseline = fixed_sum + server_median
    print(f"fixed parts + sound server: {baseline:.1f} ms; measured median / that = "
          f"{median / baseline:.2f}, 95th percentile / that = {p95 / baseline:.2f}")
    print(f"the rest of the median ({median - baseline:+.1f} ms): relay and threads, and the "
          "module's device buffers beyond a plain client's")


if __name__ == "__main__":
    main()
