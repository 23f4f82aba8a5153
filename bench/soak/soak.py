#!/usr/bin/python3
"""The soak: players A and B talk through the reference relay for a long time
while they move, change maps, mute and lose their connection now and then.

  soak.py plan    DIR MINUTES      writes DIR/a.script, DIR/b.script, DIR/plan.json;
                                   prints the seconds the hosts run
  soak.py monitor DIR RELAY_PORT   the counting proxy between each player and the
                                   relay, and the sampler (DIR/samples.jsonl)
  soak.py levels  FILE CHANNELS    raw float32 48 kHz audio on stdin: writes its
                                   RMS per millisecond and channel (float16)
  soak.py report  DIR              prints the report and writes DIR/report.txt

The monitor stands between each player and the relay (MURMELO_RELAY points at
it): it passes every byte on unchanged, reads the WebSocket frames of both
directions to count voice frames and control messages (the module itself logs
no counts), cuts a player's connection at the plan's times so that the module
reconnects, and every sample interval writes one line with the resident
memory, threads, open files and CPU time of the relay and both hosts, the
counts so far and the relay's new log lines.
"""
import asyncio
import json
import math
import os
import re
import signal
import sys
import time

import numpy as np

RATE = 48000
A_NAME, B_NAME = "Aster Listener", "Brannoc Speaker"
A_GAME = (3001, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
B_GAME = (3002, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf")
HOME_MAP, B_AWAY_MAP, TOGETHER_MAP = 15, 16, 17
FAR_M = 1200 * 0.0254  # the default far range: silence from here on
CLEAR_M = 20.0         # nearer than this a voice is at most 10 dB down
CYCLE = 360.0          # the plan repeats every six minutes
SAMPLE_SECONDS = 15.0
FRAME_SAMPLES = 960    # 20 ms at 48 kHz
PLAYERS = ("a", "b")


# ---- The plan -------------------------------------------------------------

def cycle_events(c, total):
    """Script lines of A and B for the cycle starting at c, cut at total."""
    a, b = [], []

    def at(events, t, text):
        if c + t < total - 5:
            events.append(f"{c + t:.2f} {text}")

    # B walks a ring around A at 3 to 20 m, then past the far range and back.
    ring = [(3, 0, 3), (10, 0, 0), (8, 0, -8), (0, 0, -15), (-12, 0, -5), (-20, 0, 6),
            (-5, 0, 12), (0, 0, 3)]
    for i, (x, y, z) in enumerate(ring):
        at(b, 15 * i, f"walk {x} {y} {z} 8")
    at(b, 120, "walk 0 0 -35 8")
    at(b, 150, "walk 0 0 3 8")
    # B alone on another map, then back.
    at(b, 162, f"loading 4 {B_AWAY_MAP}")
    at(b, 200, f"loading 4 {HOME_MAP}")
    # B mutes for 25 s.
    at(b, 215, "tap KB_MURMELO_MUTE")
    at(b, 240, "tap KB_MURMELO_MUTE")
    # Both go to a third map, a few seconds apart, talk there and come back.
    at(a, 260, f"loading 4 {TOGETHER_MAP}")
    at(b, 265, f"loading 4 {TOGETHER_MAP}")
    at(b, 275, "walk 4 0 4 10")
    at(a, 320, f"loading 4 {HOME_MAP}")
    at(b, 323, f"loading 4 {HOME_MAP}")
    at(b, 335, "walk 6 0 2 10")
    at(b, 350, "walk 0 0 3 8")
    # A moves and turns a little.
    at(a, 60, "walk 5 0 0 20")
    at(a, 90, "face 1 0 1")
    at(a, 140, "walk 0 0 0 20")
    at(a, 170, "face 0 0 1")
    return a, b


def plan(folder, minutes):
    total = minutes * 60.0
    a = [f"0 name {A_NAME}", f"0 agent {A_GAME[0]}", f"0 account {A_GAME[1]}",
         "0 position 0 0 0", "0 face 0 0 1"]
    b = [f"0 name {B_NAME}", f"0 agent {B_GAME[0]}", f"0 account {B_GAME[1]}",
         "0 position 0 0 3", "0.2 press KB_MURMELO_TALK"]
    c = 0.0
    while c < total:
        more_a, more_b = cycle_events(c, total)
        a += more_a
        b += more_b
        c += CYCLE
    a.sort(key=lambda line: float(line.split()[0]))
    b.sort(key=lambda line: float(line.split()[0]))
    # Connections cut by the monitor: A's at a third of the run, both at two
    # thirds, each while both stand on the home map.
    cuts = []
    if total >= 180:
        cuts = [{"t": quiet_moment(total / 3), "who": ["a"]},
                {"t": quiet_moment(2 * total / 3), "who": ["a", "b"]}]
    for who, lines in (("a", a), ("b", b)):
        with open(os.path.join(folder, f"{who}.script"), "w") as f:
            f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "plan.json"), "w") as f:
        json.dump({"seconds": total, "a": a, "b": b, "cuts": cuts}, f, indent=1)
    print(f"{total:.0f}")


def quiet_moment(t):
    """The nearest time at or after t in a cycle's ring walk (first 110 s)."""
    c = math.floor(t / CYCLE) * CYCLE
    return t if t - c < 110 else c + CYCLE + 30


class Timeline:
    """What a player's script makes of it, every 0.1 s: position, map (0 on a
    loading screen), muted, and the times of its changes."""

    def __init__(self, lines, total):
        n = int(total * 10) + 1
        self.position = np.zeros((n, 3))
        self.map = np.zeros(n, dtype=int)
        self.muted = np.zeros(n, dtype=bool)
        self.changes = []
        events = [(float(l.split()[0]), l.split()[1:]) for l in lines]
        position, walk, current_map, loading_until, next_map, muted = \
            np.zeros(3), None, HOME_MAP, -1.0, HOME_MAP, False
        k = 0
        for i in range(n):
            t = i / 10
            while k < len(events) and events[k][0] <= t:
                when, (cmd, *args) = events[k]
                if cmd == "position":
                    position, walk = np.array(list(map(float, args))), None
                elif cmd == "walk":
                    walk = (when, position.copy(), np.array(list(map(float, args[:3]))),
                            float(args[3]))
                elif cmd == "loading":
                    loading_until, next_map = when + float(args[0]), int(args[1])
                    self.changes.append(when)
                elif cmd == "tap" and args[0] == "KB_MURMELO_MUTE":
                    muted = not muted
                    self.changes.append(when)
                k += 1
            if walk:
                f = min(1.0, (t - walk[0]) / walk[3])
                position = walk[1] + f * (walk[2] - walk[1])
                if f >= 1.0:
                    walk = None
            if 0 <= loading_until <= t:
                current_map, loading_until = next_map, -1.0
                self.changes.append(t)
            self.position[i] = position
            self.map[i] = 0 if loading_until > t else current_map
            self.muted[i] = muted


def hearing(plan_data):
    """Per 0.1 s of script time, whether each listener should hear the other
    clearly (2), at all (1), should not (-1) or is near a change (0), and B's
    distance from A."""
    total = plan_data["seconds"]
    ta, tb = Timeline(plan_data["a"], total), Timeline(plan_data["b"], total)
    distance = np.linalg.norm(ta.position - tb.position, axis=1)
    same = (ta.map == tb.map) & (ta.map != 0)
    t = np.arange(len(distance)) / 10
    # Near a change, and for a while after a cut, either way may hold.
    settle = np.zeros(len(t), dtype=bool)
    for change in ta.changes + tb.changes:
        settle |= (t >= change - 0.5) & (t < change + 3.0)
    for cut in plan_data["cuts"]:
        settle |= (t >= cut["t"] - 0.5) & (t < cut["t"] + 6.0)
    settle |= t < 5.0
    result = {}
    for listener, speaker_muted in (("a", tb.muted), ("b", ta.muted)):
        should = same & ~speaker_muted & (distance < FAR_M - 1.0)
        should_not = ~same | speaker_muted | (distance > FAR_M + 1.0)
        state = np.where(should, np.where(distance < CLEAR_M, 2, 1), np.where(should_not, -1, 0))
        state[settle] = 0
        result[listener] = state
    return result, distance, ta, tb


# ---- The levels -----------------------------------------------------------

def levels(path, channels):
    """RMS per millisecond and channel of raw float32 audio on stdin, as
    float16. PATH.json gets the monotonic time of the first sample, and the
    most the recording fell behind that clock since (audio it lost)."""
    block = 48 * channels * 4 * 100  # 100 ms
    first, received, behind = None, 0, 0.0
    with open(path, "wb") as out:
        pending = b""
        while True:
            data = sys.stdin.buffer.read(block)
            if not data:
                break
            received += len(data)
            now = time.monotonic()
            audio_s = received / (4 * channels * RATE)
            # The first sample came no later than any chunk says.
            start = now - audio_s
            fresh = first is None or start < first - 0.001
            if fresh:
                first = start if first is None else min(first, start)
            late = start - first
            if fresh or late > behind + 0.05:
                behind = max(behind, late)
                with open(path + ".json.tmp", "w") as f:
                    json.dump({"first": first, "channels": channels, "behind_s": round(behind, 3)}, f)
                os.replace(path + ".json.tmp", path + ".json")
            pending += data
            usable = len(pending) // (48 * channels * 4) * (48 * channels * 4)
            if usable == 0:
                continue
            x = np.frombuffer(pending[:usable], dtype="<f4").reshape(-1, 48, channels)
            pending = pending[usable:]
            rms = np.sqrt(np.mean(x.astype(np.float64) ** 2, axis=1))
            out.write(rms.astype("<f2").tobytes())
            out.flush()


def read_levels(path):
    """(monotonic time of the first sample, seconds the recording fell
    behind, levels as ms x channels)."""
    meta = json.load(open(path + ".json"))
    data = np.fromfile(path, dtype="<f2").astype(np.float64)
    return meta["first"], meta["behind_s"], data.reshape(-1, meta["channels"])


# ---- The monitor ----------------------------------------------------------

def unmask(payload, mask):
    n = len(payload)
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")


class FrameReader:
    """WebSocket frames of one direction of one connection, after the HTTP
    head; calls on_message(opcode, payload) once per whole message and
    on_control(opcode) per control frame."""

    def __init__(self, on_message, on_control, unmask_text):
        self.buf = bytearray()
        self.head_done = False
        self.on_message, self.on_control = on_message, on_control
        self.unmask_text = unmask_text
        self.fragments, self.fragment_op = [], 0

    def feed(self, data, now):
        self.buf += data
        if not self.head_done:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            del self.buf[:end + 4]
            self.head_done = True
        while len(self.buf) >= 2:
            b0, b1 = self.buf[0], self.buf[1]
            op, n, at = b0 & 0x0F, b1 & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    return
                n, at = int.from_bytes(self.buf[2:4], "big"), 4
            elif n == 127:
                if len(self.buf) < 10:
                    return
                n, at = int.from_bytes(self.buf[2:10], "big"), 10
            mask = None
            if b1 & 0x80:
                if len(self.buf) < at + 4:
                    return
                mask, at = bytes(self.buf[at:at + 4]), at + 4
            if len(self.buf) < at + n:
                return
            payload = bytes(self.buf[at:at + n])
            del self.buf[:at + n]
            if op >= 8:
                self.on_control(op)
                continue
            if op != 0:
                self.fragment_op, self.fragments = op, []
            self.fragments.append(payload)
            if b0 & 0x80:
                whole = b"".join(self.fragments)
                if mask is not None and (self.fragment_op == 1 or self.unmask_text == "all"):
                    whole = unmask(whole, mask)
                self.on_message(self.fragment_op, whole, now)
                self.fragments = []


class Arrivals:
    """Voice frames of one speaker at one listener, by arrival time: the gaps
    between them, and a model of the listener's jitter buffer (60 ms to
    start, cut to the newest 60 ms past 200 ms, 10 ms playback periods)."""

    GAP_BINS = (0.030, 0.060, 0.100, 0.200, 1.0)

    def __init__(self):
        self.last = None
        self.gaps = [0] * (len(self.GAP_BINS) + 1)
        self.longest_gap_in_speech = 0.0
        self.queue, self.playing, self.next_period = 0, False, None
        self.trims = self.underruns = 0

    def frame(self, now):
        if self.last is not None:
            gap = now - self.last
            self.gaps[sum(gap >= edge for edge in self.GAP_BINS)] += 1
            if gap < 1.0:
                self.longest_gap_in_speech = max(self.longest_gap_in_speech, gap)
        self.last = now
        if self.next_period is None or now - self.next_period > 1.0:
            self.queue, self.playing, self.next_period = 0, False, now + 0.010
        while self.next_period <= now:
            if not self.playing and self.queue >= 2880:
                self.playing = True
            if self.playing:
                if self.queue >= 480:
                    self.queue -= 480
                else:
                    # Ran dry with more voice on its way within a second.
                    self.queue, self.playing = 0, False
                    self.underruns += 1
            self.next_period += 0.010
        self.queue += FRAME_SAMPLES
        if self.queue > 9600:
            self.queue = 2880
            self.trims += 1

    def snapshot(self):
        return {"gaps": list(self.gaps), "longest_gap_in_speech": round(self.longest_gap_in_speech, 4),
                "model_trims": self.trims, "model_underruns": self.underruns}


class Player:
    def __init__(self, who):
        self.who = who
        self.connection = None
        self.ids = []          # the peer ids the relay gave it, one per connection
        self.room = None       # the room of its last join, None after a leave
        self.muted = False
        self.counts = {k: 0 for k in (
            "connections", "cuts", "voice_sent", "voice_sent_with_other", "text_sent", "joins",
            "leaves", "voice_received_from_other", "voice_received_other_ids", "welcome", "room_lists",
            "error", "ping", "text_received_other", "ws_control_sent", "ws_control_received",
            "bytes_sent", "bytes_received")}
        self.arrivals = Arrivals()   # the other's voice at this player
        self.sent = Arrivals()       # this player's voice as it leaves (gaps only)


class Monitor:
    def __init__(self, folder, relay_port):
        self.folder, self.relay_port = folder, relay_port
        self.players = {who: Player(who) for who in PLAYERS}
        self.plan = json.load(open(os.path.join(folder, "plan.json")))
        self.start = None
        self.pids = {}
        self.relay_log_at = 0
        self.stopping = asyncio.Event()

    def other(self, player):
        return self.players["b" if player.who == "a" else "a"]

    def up_message(self, player, op, payload, now):
        c = player.counts
        if op == 2:
            c["voice_sent"] += 1
            other = self.other(player)
            if player.room is not None and player.room == other.room:
                c["voice_sent_with_other"] += 1
            player.sent.frame(now)
            return
        c["text_sent"] += 1
        try:
            message = json.loads(payload)
        except ValueError:
            return
        if message.get("t") == "join":
            c["joins"] += 1
            player.room, player.muted = message.get("room"), bool(message.get("muted"))
        elif message.get("t") == "leave":
            c["leaves"] += 1
            player.room = None

    def down_message(self, player, op, payload, now):
        c = player.counts
        if op == 2:
            speaker = int.from_bytes(payload[:4], "little") if len(payload) >= 4 else None
            other = self.other(player)
            if speaker in other.ids:
                c["voice_received_from_other"] += 1
                player.arrivals.frame(now)
            else:
                c["voice_received_other_ids"] += 1
            return
        try:
            message = json.loads(payload)
        except ValueError:
            message = {}
        kind = message.get("t")
        if kind == "welcome":
            player.ids.append(int(message.get("id", 0)))
        key = {"welcome": "welcome", "room": "room_lists", "error": "error", "ping": "ping"}
        c[key.get(kind, "text_received_other")] += 1

    async def serve(self, who, client_reader, client_writer):
        player = self.players[who]
        try:
            relay_reader, relay_writer = await asyncio.open_connection("127.0.0.1", self.relay_port)
        except OSError:
            client_writer.close()
            return
        player.counts["connections"] += 1
        connection = (client_writer, relay_writer)
        player.connection = connection
        up = FrameReader(lambda op, p, now: self.up_message(player, op, p, now),
                         lambda op: self.count(player, "ws_control_sent"), "text")
        down = FrameReader(lambda op, p, now: self.down_message(player, op, p, now),
                           lambda op: self.count(player, "ws_control_received"), "text")

        async def pump(reader, writer, frames, counter):
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    player.counts[counter] += len(data)
                    frames.feed(data, time.monotonic())
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                writer.close()

        await asyncio.gather(pump(client_reader, relay_writer, up, "bytes_sent"),
                             pump(relay_reader, client_writer, down, "bytes_received"))
        if player.connection is connection:
            player.connection, player.room = None, None

    def count(self, player, key):
        player.counts[key] += 1

    def cut(self, who):
        player = self.players[who]
        if player.connection is None:
            return
        for writer in player.connection:
            writer.transport.abort()
        player.connection, player.room = None, None
        player.counts["cuts"] += 1

    def process_figures(self, pid):
        figures = {}
        try:
            for line in open(f"/proc/{pid}/status"):
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "Threads"):
                    figures[key] = int(value.split()[0])
            stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            ticks = os.sysconf("SC_CLK_TCK")
            figures["cpu_s"] = (int(stat[11]) + int(stat[12])) / ticks
            figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
        except (OSError, ValueError, IndexError):
            return None
        return figures

    def sample(self):
        pids_path = os.path.join(self.folder, "pids.json")
        if self.start is None and os.path.exists(pids_path):
            try:
                info = json.load(open(pids_path))
                self.start, self.pids = info["start"], info["pids"]
                self.wall_start = time.time() - (time.monotonic() - self.start)
            except (ValueError, KeyError):
                pass
        lines = []
        try:
            with open(os.path.join(self.folder, "relay.log"), errors="replace") as f:
                f.seek(self.relay_log_at)
                text = f.read()
                cut = text.rfind("\n") + 1
                self.relay_log_at += len(text[:cut].encode())
                lines = text[:cut].splitlines()
        except OSError:
            pass
        # The wall clock runs on while the virtual machine is paused; the
        # monotonic one does not.
        paused = round(time.time() - self.wall_start - (time.monotonic() - self.start), 2) \
            if self.start else None
        row = {"t": round(time.monotonic() - self.start, 2) if self.start else None,
               "paused": paused,
               "processes": {name: self.process_figures(pid) for name, pid in self.pids.items()},
               "players": {who: dict(p.counts, ids=p.ids, room=p.room, arrivals=p.arrivals.snapshot(),
                                     sent=p.sent.snapshot())
                           for who, p in self.players.items()},
               "relay_lines": lines}
        with open(os.path.join(self.folder, "samples.jsonl"), "a") as f:
            f.write(json.dumps(row) + "\n")

    async def sampler(self):
        done_cuts = set()
        next_sample = time.monotonic()
        while not self.stopping.is_set():
            if self.start is not None:
                for i, cut in enumerate(self.plan["cuts"]):
                    if i not in done_cuts and time.monotonic() - self.start >= cut["t"]:
                        done_cuts.add(i)
                        for who in cut["who"]:
                            self.cut(who)
            if time.monotonic() >= next_sample:
                self.sample()
                next_sample += SAMPLE_SECONDS
            try:
                await asyncio.wait_for(self.stopping.wait(), 0.25)
            except asyncio.TimeoutError:
                pass
        self.sample()

    async def run(self):
        servers, ports = [], {}
        for who in PLAYERS:
            server = await asyncio.start_server(
                lambda r, w, who=who: self.serve(who, r, w), "127.0.0.1", 0)
            servers.append(server)
            ports[who] = server.sockets[0].getsockname()[1]
        with open(os.path.join(self.folder, "ports.json.tmp"), "w") as f:
            json.dump(ports, f)
        os.replace(os.path.join(self.folder, "ports.json.tmp"), os.path.join(self.folder, "ports.json"))
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, self.stopping.set)
        await self.sampler()
        for server in servers:
            server.close()


# ---- The report -----------------------------------------------------------

def db(x):
    return 20 * math.log10(x) if x > 1e-9 else -180.0


def fit_slope(t, y):
    """Least-squares slope of y over t (per second)."""
    t, y = np.asarray(t, float), np.asarray(y, float)
    if len(t) < 3:
        return float("nan")
    return float(np.polyfit(t, y, 1)[0])


def delay_ms(source, heard, longest=600):
    """Lag in ms of heard behind source (1 ms envelopes of the same start,
    heard `longest` longer) by normalised cross-correlation, and its value."""
    n = min(len(source), len(heard) - longest)
    if n < 2000:
        return None, 0.0
    s = np.convolve(source[:n], np.ones(10) / 10, mode="same")
    h = np.convolve(heard[:n + longest], np.ones(10) / 10, mode="same")
    s0 = s - s.mean()
    ss = np.sqrt((s0 * s0).sum())
    best, best_lag = -2.0, 0
    for lag in range(longest):
        h0 = h[lag:lag + n] - h[lag:lag + n].mean()
        denominator = ss * np.sqrt((h0 * h0).sum())
        c = float((s0 * h0).sum() / denominator) if denominator > 0 else 0.0
        if c > best:
            best, best_lag = c, lag
    return best_lag, best


def voice_direction(folder, plan_data, state, listener, speaker):
    """What the recordings show of the speaker's voice at the listener: the
    mouth-to-ear delay per window, dropouts in the listener's speakers while
    the speaker's microphone had speech and the listener should hear it, and
    sound where it should not be heard."""
    spk = {"a": "spkA", "b": "spkB"}[listener]
    mic = {"a": "micA_in", "b": "micB_in"}[speaker]
    meta = json.load(open(os.path.join(folder, "run.json")))
    start = meta["start"]
    ear_first, ear_behind, ear = read_levels(os.path.join(folder, f"levels-{spk}.f16"))
    mouth_first, mouth_behind, mouth = read_levels(os.path.join(folder, f"levels-{mic}.f16"))
    ear = np.sqrt((ear ** 2).sum(axis=1))   # both channels
    mouth = mouth[:, 0]
    # Index in ms of script time t in each recording.
    ear_at = lambda t: int(round((start + t - ear_first) * 1000))
    mouth_at = lambda t: int(round((start + t - mouth_first) * 1000))
    total = plan_data["seconds"]
    windows = []
    w = 30.0
    t = 10.0
    while t + w + 1 < total:
        i0, j0 = mouth_at(t), ear_at(t)
        if i0 >= 0 and j0 >= 0 and j0 + int(w * 1000) + 600 <= len(ear) and i0 + int(w * 1000) <= len(mouth):
            st = state[int(t * 10):int((t + w) * 10)]
            if (st >= 1).mean() > 0.8:
                lag, corr = delay_ms(mouth[i0:i0 + int(w * 1000)], ear[j0:j0 + int(w * 1000) + 600])
                if lag is not None and corr > 0.5:
                    windows.append((t, lag, corr))
        t += w
    delays = [d for _, d, _ in windows]
    typical = float(np.median(delays)) if delays else 150.0
    # 20 ms blocks of script time.
    speech_blocks = dropouts = 0
    heard_away = []
    longest_run, run = 0, 0
    n_blocks = int(total * 50)
    for k in range(n_blocks):
        t = k / 50
        st = state[min(int(t * 10), len(state) - 1)]
        if st == 0:
            run = 0
            continue
        j = ear_at(t)
        if j < 0 or j + 20 > len(ear):
            continue
        ear_db = db(float(np.sqrt(np.mean(ear[j:j + 20] ** 2))))
        if st == 1:
            run = 0
        elif st == 2:
            i = mouth_at(t) - int(typical)
            if i - 100 < 0 or i + 60 > len(mouth):
                continue
            # Speech at the mouth through the block, 40 ms after it and 100 ms
            # before it: the noise suppressor takes a moment after silence.
            if db(float(mouth[i - 100:i + 60].min())) > -45:
                speech_blocks += 1
                if ear_db < -70:
                    dropouts += 1
                    run += 1
                    longest_run = max(longest_run, run)
                else:
                    run = 0
        else:
            run = 0
            if ear_db > -60:
                heard_away.append(t)
    complete = {f"{spk} recording": ear_behind, f"{mic} recording": mouth_behind}
    return {"windows": windows, "typical": typical, "speech_blocks": speech_blocks,
            "dropouts": dropouts, "longest_dropout_ms": longest_run * 20,
            "heard_away": heard_away, "complete": complete}


def relay_events(samples):
    """The relay's log lines by kind, each with the sample time it showed up."""
    kinds = {"connected": r"connected; \d+ connected$", "disconnected": r" disconnected: ",
             "dropping": r"relay: dropping client ", "slow": r"reads too slowly",
             "refused": r"relay: refused client ", "tally": r" voice frames: \d+ received",
             "joined": r" joined room "}
    events = {k: [] for k in kinds}
    for s in samples:
        for line in s["relay_lines"]:
            for k, pattern in kinds.items():
                if re.search(pattern, line):
                    events[k].append((s["t"], line))
    return events


def report(folder):
    plan_data = json.load(open(os.path.join(folder, "plan.json")))
    meta = json.load(open(os.path.join(folder, "run.json")))
    samples = [json.loads(l) for l in open(os.path.join(folder, "samples.jsonl"))]
    samples = [s for s in samples if s["t"] is not None]
    total = plan_data["seconds"]
    state, distance, ta, tb = hearing(plan_data)
    lines = [f"Murmelo soak: A ({A_NAME}) and B ({B_NAME}) through the reference relay for "
             f"{total / 60:.0f} min ({len(samples)} samples, every {SAMPLE_SECONDS:.0f} s)", ""]
    failures = []
    paused = [s["paused"] for s in samples if s.get("paused") is not None]
    pauses = [b - a for a, b in zip(paused, paused[1:]) if b - a > 0.5]
    if pauses:
        lines += [f"The virtual machine stood still {len(pauses)} times (the wall clock ran on by "
                  f"{sum(pauses):.0f} s in all, {max(pauses):.0f} s at most, the monotonic clock did "
                  "not): every process froze together; times here are of the monotonic clock.", ""]

    # Memory and the like, per process.
    names = {"relay": "relay", "a": "host A", "b": "host B"}
    fit_from = total / 6
    lines.append("Resident memory (VmRSS, MB) and the slope fitted from "
                 f"{fit_from / 60:.0f} min to the end:")
    lines.append(f"  {'process':<8}{'start':>8}{'5 min':>8}{'middle':>8}{'end':>8}{'peak':>8}{'slope MB/h':>12}"
                 f"{'threads':>12}{'files':>10}{'CPU %':>8}")
    for key, label in names.items():
        rows = [(s["t"], s["processes"].get(key)) for s in samples]
        rows = [(t, f) for t, f in rows if f]
        if not rows:
            lines.append(f"  {label:<8} not sampled")
            failures.append(f"{label} was not sampled")
            continue
        mb = lambda f: f["VmRSS"] / 1024
        at5 = min(rows, key=lambda r: abs(r[0] - 300))
        middle = min(rows, key=lambda r: abs(r[0] - total / 2))
        tail = [(t, mb(f)) for t, f in rows if t >= fit_from]
        slope = fit_slope([t for t, _ in tail], [m for _, m in tail]) * 3600
        growth = tail[-1][1] - tail[0][1] if tail else 0.0
        cpu = (rows[-1][1]["cpu_s"] - rows[0][1]["cpu_s"]) / max(1.0, rows[-1][0] - rows[0][0]) * 100
        lines.append(f"  {label:<8}{mb(rows[0][1]):>8.1f}{mb(at5[1]):>8.1f}{mb(middle[1]):>8.1f}"
                     f"{mb(rows[-1][1]):>8.1f}"
                     f"{max(f['VmHWM'] for _, f in rows) / 1024:>8.1f}{slope:>12.2f}"
                     f"{rows[0][1]['Threads']:>6}->{rows[-1][1]['Threads']:<4}"
                     f"{rows[0][1]['fds']:>5}->{rows[-1][1]['fds']:<4}{cpu:>7.1f}")
        # Bounded: over the fitted part it grows by less than 2 MB and 2 %.
        if tail and (growth > max(2.0, 0.02 * tail[0][1]) or slope > max(2.0, 0.02 * tail[0][1])):
            failures.append(f"{label}'s memory grew by {growth:.1f} MB from {fit_from / 60:.0f} min "
                            f"to the end ({slope:.1f} MB/h)")
        if rows[-1][1]["Threads"] > rows[0][1]["Threads"] or rows[-1][1]["fds"] > rows[0][1]["fds"] + 2:
            failures.append(f"{label} ended with more threads or open files than it started with")
    lines.append("  (threads and open files: first sample -> last sample)")
    lines.append("")

    # Over time: every 5 minutes, the last sample with the processes, and the
    # final counts.
    lines.append("Over time (MB resident; frames counted on the wire by the monitor, cumulative):")
    lines.append(f"  {'min':>5}{'relay':>8}{'host A':>8}{'host B':>8}{'B sent':>9}{'A got':>9}"
                 f"{'A sent':>9}{'B got':>9}{'conns':>7}")
    alive = [s for s in samples if all(s["processes"].get(k) for k in names)]
    shown = [s for s in alive if abs(s["t"] % 300) < SAMPLE_SECONDS / 2 + 0.01]
    for s in shown + [x for x in (alive[-1:] + samples[-1:]) if x not in shown]:
        p = s["processes"]
        mb = lambda k: f"{p[k]['VmRSS'] / 1024:.1f}" if p.get(k) else "-"
        pa, pb = s["players"]["a"], s["players"]["b"]
        lines.append(f"  {s['t'] / 60:>5.1f}{mb('relay'):>8}{mb('a'):>8}{mb('b'):>8}"
                     f"{pb['voice_sent']:>9}{pa['voice_received_from_other']:>9}"
                     f"{pa['voice_sent']:>9}{pb['voice_received_from_other']:>9}"
                     f"{pa['connections'] + pb['connections']:>7}")
    lines.append("")

    # Frames and what became of them.
    last = samples[-1]["players"]
    events = relay_events(samples)
    tallies = {}
    for _, line in events["tally"]:
        m = re.search(r'relay: client (\d+) \(.*, name "(.*)"\) voice frames: (\d+) received, (\d+) written', line)
        if m:
            who = "a" if m.group(2) == A_NAME else "b" if m.group(2) == B_NAME else None
            if who:
                r, w = tallies.get(who, (0, 0))
                tallies[who] = (r + int(m.group(3)), w + int(m.group(4)))
    slow = {}
    for _, line in events["slow"]:
        m = re.search(r"client (\d+) .*\((\d+) so far\)", line)
        if m:
            slow[m.group(1)] = max(slow.get(m.group(1), 0), int(m.group(2)))
    lines.append("Voice frames (the monitor counts them on the wire; the relay's tallies are "
                 "summed over each player's connections):")
    for speaker, listener in (("b", "a"), ("a", "b")):
        ps, pl = last[speaker], last[listener]
        S, L = speaker.upper(), listener.upper()
        taken, _ = tallies.get(speaker, (None, None))
        _, written = tallies.get(listener, (None, None))
        lines.append(f"  {S} to {L}: {S} sent {ps['voice_sent']}, {ps['voice_sent_with_other']} of them "
                     f"while both had joined one room; the relay took {taken} and wrote {written} "
                     f"to {L}; {L} got {pl['voice_received_from_other']} from {S}'s ids")
        if written is not None and written != pl["voice_received_from_other"]:
            failures.append(f"the relay wrote {written} frames to {L} but {L} got "
                            f"{pl['voice_received_from_other']}")
        if taken is not None and taken > ps["voice_sent"]:
            failures.append(f"the relay took more frames from {S} than {S} sent")
        unaccounted = ps["voice_sent_with_other"] - pl["voice_received_from_other"]
        lines.append(f"    sent while in one room and not received: {unaccounted} "
                     f"(frames in flight at room changes and cuts)")
        if abs(unaccounted) > 50 * (2 + 2 * len(plan_data["cuts"])) + 25 * (total / CYCLE) * 4:
            failures.append(f"{abs(unaccounted)} of {S}'s frames sent in one room with {L} "
                            f"did not reach {L}")
        arr = pl["arrivals"]
        gaps = arr["gaps"]
        lines.append(f"    gaps between {S}'s frames at {L}: <30 ms {gaps[0]}, 30-60 {gaps[1]}, "
                     f"60-100 {gaps[2]}, 100-200 {gaps[3]}, 200 ms-1 s {gaps[4]}, over 1 s {gaps[5]}; "
                     f"longest under 1 s {arr['longest_gap_in_speech'] * 1000:.0f} ms")
        lines.append(f"    {L}'s jitter buffer modelled from these arrivals: {arr['model_trims']} trims, "
                     f"{arr['model_underruns']} underruns with more voice within 1 s")
        sent_gaps = ps["sent"]["gaps"]
        lines.append(f"    gaps between {S}'s frames as they left {S}: 60-100 ms {sent_gaps[2]}, "
                     f"100-200 {sent_gaps[3]}, 200 ms-1 s {sent_gaps[4]}, over 1 s {sent_gaps[5]}")
    b_rate_time = sum(1 for i in range(len(tb.map)) if tb.map[i] != 0 and not tb.muted[i]) / 10
    lines.append(f"  B's rate: {last['b']['voice_sent'] / max(1.0, b_rate_time):.2f} frames per second "
                 f"of the {b_rate_time:.0f} s it was on a map and not muted (the capture makes 50)")
    lines.append(f"  control: A sent {last['a']['joins']} joins and {last['a']['leaves']} leaves, "
                 f"B {last['b']['joins']} and {last['b']['leaves']}; member lists received "
                 f"A {last['a']['room_lists']}, B {last['b']['room_lists']}; relay pings A {last['a']['ping']}, "
                 f"B {last['b']['ping']}; errors A {last['a']['error']}, B {last['b']['error']}")
    for who in PLAYERS:
        if last[who]["error"]:
            failures.append(f"the relay refused {who.upper()}'s requests {last[who]['error']} times")
    lines.append("")

    # Drops by reason.
    lines.append("Drops by reason:")
    lines.append(f"  relay, over a rate (dropping ... per second): "
                 f"{sum('per second' in l for _, l in events['dropping'])}")
    lines.append(f"  relay, other drops of a client: "
                 f"{sum('per second' not in l for _, l in events['dropping'])}"
                 + "".join(f"\n    {l}" for _, l in events["dropping"] if "per second" not in l))
    lines.append(f"  relay, voice queue full (reads too slowly): {sum(slow.values())} frames")
    lines.append(f"  relay, refused requests: {len(events['refused'])}")
    if events["dropping"] or slow or events["refused"]:
        failures.append("the relay dropped or refused something (see above)")
    cuts = sum(last[w]["cuts"] for w in PLAYERS)
    lines.append(f"  connections cut by the monitor (the module reconnects): {cuts}; connections made "
                 f"A {last['a']['connections']}, B {last['b']['connections']}")
    if any(last[w]["connections"] != 1 + last[w]["cuts"] for w in PLAYERS):
        failures.append("a player made more (or fewer) connections than the cuts explain")
    for who in PLAYERS:
        log = os.path.join(folder, who, "host.log")
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        retries = re.findall(r"\[Murmelo\] relay: (.*); trying again", text)
        silence = len(re.findall(r"nothing heard for \d+ s", text))
        warnings = [l for l in text.splitlines() if "[WARNING]" in l or "[CRITICAL]" in l]
        lines.append(f"  host {who.upper()}'s log: {len(retries)} reconnection lines "
                     f"({'; '.join(sorted(set(retries))) or 'none'}), {silence} silence time-outs, "
                     f"{len(warnings)} warnings")
        for w in warnings[:5]:
            lines.append(f"    {w}")
        if silence or warnings:
            failures.append(f"host {who.upper()} logged warnings or silence time-outs")
    lines.append("  client voice-out queue (10 frames) and jitter buffer trims: the module logs "
                 "neither; see the gaps as frames left, the modelled buffer and the recordings")
    lines.append("")

    # The recordings.
    lines.append("What the recordings show (1 ms levels of each speaker and microphone feed):")
    for listener, speaker in (("a", "b"), ("b", "a")):
        v = voice_direction(folder, plan_data, state[listener], listener, speaker)
        L, S = listener.upper(), speaker.upper()
        delays = [d for _, d, _ in v["windows"]]
        if delays:
            first5 = [d for t, d, _ in v["windows"] if t < 300]
            last5 = [d for t, d, _ in v["windows"] if t >= total - 300]
            lines.append(f"  {S} to {L}: mouth-to-ear delay over {len(delays)} windows of 30 s: "
                         f"median {np.median(delays):.0f} ms, {min(delays)}-{max(delays)} ms; "
                         f"first 5 min {np.median(first5) if first5 else float('nan'):.0f} ms, "
                         f"last 5 min {np.median(last5) if last5 else float('nan'):.0f} ms")
            if first5 and last5 and np.median(last5) - np.median(first5) > 40:
                failures.append(f"{S}'s voice at {L} came {np.median(last5) - np.median(first5):.0f} ms "
                                "later at the end than at the start")
        else:
            lines.append(f"  {S} to {L}: no window with enough of {S}'s speech to measure the delay")
        lines.append(f"    {v['speech_blocks']} blocks of 20 ms with {S}'s speech while {L} should hear "
                     f"it clearly (nearer than {CLEAR_M:.0f} m): {v['dropouts']} silent at {L} "
                     f"(longest run {v['longest_dropout_ms']} ms)")
        lines.append(f"    {L} heard {S} where it should not (20 ms blocks over -60 dBFS while "
                     f"on other maps, muted or far): {len(v['heard_away'])}")
        for name, behind in v["complete"].items():
            if behind > 0.2:
                lines.append(f"    the {name} fell {behind:.2f} s behind the clock (it lost audio)")
                failures.append(f"the {name} lost audio, so its figures are not exact")
        if v["speech_blocks"] and v["dropouts"] > 0.01 * v["speech_blocks"]:
            failures.append(f"{L} was silent in {v['dropouts']} of {v['speech_blocks']} blocks of {S}'s speech")
        if len(v["heard_away"]) > 5:
            failures.append(f"{L} heard {S} where it should not ({len(v['heard_away'])} blocks)")
    lines.append("")
    lines.append("result: " + ("nothing grew without bound and nothing was lost beyond what the "
                               "design drops" if not failures else "FAILED"))
    lines += [f"  - {f}" for f in failures]
    text = "\n".join(lines) + "\n"
    open(os.path.join(folder, "report.txt"), "w").write(text)
    print(text, end="")
    return 1 if failures else 0


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "plan" and len(sys.argv) == 4:
        plan(sys.argv[2], float(sys.argv[3]))
    elif command == "monitor" and len(sys.argv) == 4:
        asyncio.run(Monitor(sys.argv[2], int(sys.argv[3])).run())
    elif command == "levels" and len(sys.argv) == 4:
        levels(sys.argv[2], int(sys.argv[3]))
    elif command == "report" and len(sys.argv) == 3:
        sys.exit(report(sys.argv[2]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
