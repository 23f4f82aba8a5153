// Voice receive and decode: one stream per speaker with its own
// Opus decoder and a queue of decoded samples that acts as the jitter buffer.
// The streams and the mixer's parameters share the speakers lock; a packet
// is decoded outside it.
#pragma once

#include "audio/audio.h"
#include "audio/dsp.h"
#include "audio/sample_fifo.h"
#include "audio/spatial.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

struct OpusDecoder;

constexpr size_t playback_period_frames = 480; // 10 ms, what the engine asks of the device
constexpr size_t start_level = 2880;           // 60 ms queued before a stream plays
constexpr size_t overflow_limit = 9600;        // 200 ms: trim above this
constexpr size_t trim_target = 2880;     // newest samples kept by a trim, or the target (below)
constexpr int decode_capacity = 5760;    // 120 ms, the largest packet
constexpr int concealment_request = 960; // 20 ms of loss concealment
constexpr int64_t talking_window_ns = 300'000'000;

// The play-out's own measures, in samples at 48 kHz unless named otherwise.
// The queue's level is the delay it adds. Every dry spell raises it (the
// stream waits for the start level again while the late packets stay
// queued), and nothing but the trim would lower it. So the play-out measures
// how late packets come and how low the queue runs, and sheds what stands
// above what both need.
constexpr int lateness_window = 250; // packets (5 s of 20 ms frames) the jitter is read over
// Lateness counts from the earliest of the 16 packets from this one on (for
// the newest, of those that came so far): after a stall the packets come
// back to their timeline within them, after a pause of the talker they keep
// the timeline the pause moved on, which is no lateness.
constexpr int32_t lateness_span = 16;
// A gap longer than this between two packets is a stall or a pause. A stall
// ends in a burst of the packets it held, which makes up the gap; after a
// pause the packets that come at once (one, or two with voice activation's
// first frame) leave most of it missing, and even the earliest of the next
// 16 comes later by more than this. A pause's dry spell is silence, not
// delay.
constexpr int64_t gap_threshold_ns = 30'000'000;
constexpr int64_t burst_window_ns = 5'000'000; // the burst: packets this close to the first
// A gap the next one overtakes is told by the packets it had, if this many.
constexpr int32_t gap_packets_to_tell = 3;
constexpr int32_t level_bucket_frames = 48000; // the low-water mark spans one to two such seconds
// What the low-water mark keeps beyond the deepest dip it saw: one playback
// period. The target keeps the fixed parts' 60 ms beyond the jitter.
constexpr int32_t low_water_reserve = 480;
constexpr int32_t target_ceiling = 7680; // 160 ms, below the overflow limit
// A trim keeps the target once this many packets have shown the jitter;
// before, it keeps the start level.
constexpr int32_t trim_to_target_after = lateness_window / 2;
constexpr int32_t shed_minimum = 240;           // 5 ms: smaller excesses stay
constexpr int32_t shed_patience_frames = 48000; // 1 s without a quiet stretch: shed anyway
constexpr int32_t shed_forced = 480;            // what such a forced drop removes
constexpr float quiet_share = 0.03f;            // quiet: at most 3 % of the queue's peak (-30 dB)
constexpr float quiet_floor = 0.001f;           // or below -60 dB full scale

// The lowest levels seen in one bucket of play; INT32_MAX while none.
struct LevelBucket {
    int32_t level_low = INT32_MAX;   // the queue after a playback period
    int32_t on_time_low = INT32_MAX; // the queue after a packet, plus that packet's lateness
    int32_t frames = 0;              // frames played into this bucket
};

// How one stream's packets arrive and how low its queue runs: the jitter, the
// target level it asks for, the low-water mark, and what was shed. Under the
// speakers lock like the rest of the stream: the arrival fields kept by the
// thread that hands in voice (speaker_receive), the counters by the playback
// callback (speaker_read), the buckets by both.
struct Playout {
    // A packet's arrival is the time since the first packet less the audio
    // received, both in samples: constant while packets come on time, larger
    // by however late one comes, and by every pause of the talker.
    int64_t first_packet_ns = 0;
    int64_t received = 0;
    int32_t arrival[lateness_window] = {};
    int32_t lateness[lateness_window] = {}; // beside each arrival
    int32_t arrival_count = 0, arrival_next = 0;
    // The 95th percentile of the window's lateness.
    int32_t jitter = 0;
    // The queue a packet that comes on time should find: the start level
    // plus the jitter, up to the ceiling.
    int32_t target = static_cast<int32_t>(start_level);
    // The gap being told apart; 0 when none.
    int64_t gap_ns = 0;
    int32_t gap_packets = 0;             // packets since, up to lateness_span
    int64_t gap_end_ns = 0;              // the arrival of the first packet after it
    int64_t gap_burst = 0;               // samples within the burst window of that one
    int32_t gap_arrival_before = 0;      // the earliest of the 16 before the gap
    int32_t gap_arrival_low = INT32_MAX; // the earliest since
    int64_t gap_dry = 0;                 // `dry` before the gap
    int64_t gap_played = 0;              // `played` when it ended
    int32_t gap_target = 0;              // the target before the gap
    // The low-water mark: the lowest over the previous and the current
    // bucket; only after a whole bucket has been played since the stream
    // (re)started does it count.
    LevelBucket previous, current;
    bool previous_complete = false;
    // Play-out counters, kept by speaker_read.
    int64_t played = 0;       // frames asked of the stream, sound or not
    int64_t underrun_at = -1; // `played` at the last underrun of this talk, or -1
    int64_t dry = 0;          // frames between an underrun and its restart, over the stream's life
    int64_t shed = 0;         // samples removed by shedding and trims, likewise
    int32_t shed_waited = 0;  // frames played with an excess but no quiet stretch to drop
};

struct SpeakerStream {
    // Owned. The decoder is out of the stream while a packet decodes (see
    // VoicePacket), and only that packet's thread uses it. The concealer is
    // a copy of the decoder's state after the latest packet, for the
    // playback's loss concealment (null: silence), so that the playback never
    // needs the decoder. The spare is the concealer before: the next packet
    // takes it out with the decoder, copies the decoder into it outside the
    // lock, and gives it back as the concealer.
    OpusDecoder* decoder = nullptr;
    OpusDecoder* concealer = nullptr;
    OpusDecoder* spare = nullptr;
    bool decoding = false; // the decoder and the spare are out
    uint64_t serial = 0;   // tells this stream from a later one of its id
    SampleFifo queue;
    VoicePosition position;
    int64_t last_packet_time = 0; // steady_now_ns
    // The play-out, which speaker_read and speaker_receive keep.
    bool playing = false;
    int32_t ramp_in = 0; // samples played since the queue (re)started, up to fade_samples
    float fade[fade_samples] = {};
    int32_t fade_remaining = 0;
    Playout playout;
    // The mixer's: the gains at the end of the last period and the filter's output.
    float previous_left_gain = 0.0f, previous_right_gain = 0.0f;
    float lowpass_state = 0.0f;

    SpeakerStream() = default;
    SpeakerStream(const SpeakerStream&) = delete;
    SpeakerStream& operator=(const SpeakerStream&) = delete;
    ~SpeakerStream();
};

// How long the playback callback waited for the speakers lock, and how long
// a voice packet held it; counted under the lock, logged at the engine's stop.
constexpr int lock_wait_buckets = 5; // up to 10 us, 100 us, 1 ms, 10 ms, longer
struct LockWaits {
    int64_t periods = 0; // playback periods mixed
    int64_t waited = 0;  // of those, periods that found the lock taken
    int64_t counts[lock_wait_buckets] = {};
    int64_t longest_ns = 0;
    int64_t packets = 0; // voice packets received
    int64_t packet_holds[lock_wait_buckets] = {};
    int64_t packet_longest_ns = 0;
};

// Counts one wait or hold into its bucket.
void lock_waits_count(int64_t* counts, int64_t& longest_ns, int64_t ns);

// (i + 1) / n for i = 0 .. n - 1: the mixer's gain ramp over a period of n frames.
std::vector<float> gain_ramp(size_t n);

// Everything under the speakers lock.
struct SpeakersState {
    std::mutex lock;
    std::map<uint32_t, SpeakerStream> streams;
    MixerParams mix;
    PeakLimiter limiter{2, 1.0f, {}}; // the playback limiter, never reset
    LockWaits lock_waits;
    uint64_t streams_made = 0; // the serial of the newest stream
    // Made for the engine's playback period, so that the mixer allocates
    // only for a period of another length.
    std::vector<float> ramp = gain_ramp(playback_period_frames); // (i + 1) / n for the gain ramps
    std::vector<float> voice = std::vector<float>(playback_period_frames); // one stream's period
};

// One voice packet on its way into its stream. audio_push_voice takes it in
// three steps so that the decode and the copy of the decoder's state (18 KB)
// hold no lock that the playback waits for:
//   push_voice_take (lock held): finds or makes the stream and takes its
//     decoder and its spare out of it, so that nothing else uses or frees
//     them;
//   push_voice_decode (no lock): makes what a new stream lacks, decodes, and
//     copies the decoder's state into the spare;
//   push_voice_give (lock held): the samples into the stream, the decoder
//     back, and the spare as its concealer, the concealer as its spare.
// A stream dropped meanwhile drops the packet with it, as if the packet had
// come first; one that has its decoder out already (a second thread with a
// packet of the same speaker, which one decoder cannot take in turn with the
// first) drops the second packet. What no stream took back is freed by the
// destructor, after the lock is released.
struct VoicePacket {
    uint32_t speaker_id = 0;
    VoicePosition position;
    int64_t arrival_ns = 0;
    uint64_t serial = 0; // of the stream the decoder came from; 0 when none was taken
    OpusDecoder* decoder = nullptr;
    OpusDecoder* spare = nullptr;
    int decoded = 0;
    float samples[decode_capacity];

    VoicePacket() = default;
    VoicePacket(const VoicePacket&) = delete;
    VoicePacket& operator=(const VoicePacket&) = delete;
    ~VoicePacket();
};

void push_voice_take(SpeakersState& speakers, VoicePacket& voice);
void push_voice_decode(VoicePacket& voice, const uint8_t* packet, size_t length);
void push_voice_give(SpeakersState& speakers, VoicePacket& voice);

// A packet's decoded samples into the stream's queue at now_ns: the trim of an
// overflow, and the arrival's lateness, jitter and target level.
void speaker_receive(SpeakerStream& stream, const float* samples, size_t count, int64_t now_ns);

// The play-out of one playback period: up to n samples of the stream into
// out, taken from its queue, with the start at 60 ms queued, the ramp-in, the
// fade tails, the loss concealment of an underrun, and the shedding of an
// excess in a quiet stretch. The samples always come first; the voice adds
// nothing to the frames after the count returned. 0 when the stream has no
// sound this period (not playing, not fading, too little queued). The caller
// holds the speakers lock.
size_t speaker_read(SpeakerStream& stream, float* out, size_t n);

// The excess the stream could shed now: how far both its low-water mark and
// its on-time level stand above what they need; 0 when there is none or the
// stream has not played a whole bucket since it (re)started.
int32_t playout_excess(const SpeakerStream& stream);

// The speakers lock's waits and holds since the last call, reset.
LockWaits take_lock_waits(SpeakersState& speakers);

// One stream's play-out as the engine's report line gives it, in samples.
struct PlayoutReport {
    uint32_t id = 0;
    int32_t queued = 0;
    int32_t low_water = -1; // -1 while the stream has no low-water mark
    int32_t target = 0;
    int32_t jitter = 0;
    int64_t dry = 0, shed = 0; // over the stream's life
};

// The streams that had a packet within the talking window, ascending id.
std::vector<PlayoutReport> playout_reports(SpeakersState& speakers);
