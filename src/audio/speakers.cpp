#include "audio/speakers.h"

#include "audio/audio_engine.h"
#include "base/clock.h"

#include <opus.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {
// sample j of the tail multiplied by 1 - (j+1)/120
void fill_fade(float* fade, const float* source) {
    for (int j = 0; j < fade_samples; ++j)
        fade[j] = source[j] * (1.0f - static_cast<float>(j + 1) / fade_samples);
}

// The oldest 120 queued samples become a fade-out tail, and what follows
// them after `dropped` more ramps in: the trim's and the shedding's cut.
void cut_front(SpeakerStream& stream, size_t dropped) {
    float oldest[fade_samples];
    stream.queue.copy_front(oldest, fade_samples);
    fill_fade(stream.fade, oldest);
    stream.fade_remaining = fade_samples;
    stream.ramp_in = 0;
    stream.queue.pop(fade_samples + dropped);
}

// The underrun: 2.5 ms of loss concealment fading out, and the stream stops.
// The concealer continues the voice from the latest packet, as the decoder
// would, without the decoder, which may be out decoding the next packet.
float conceal_underrun(SpeakerStream& stream, int64_t played) {
    float concealment[concealment_request];
    int produced = stream.concealer ? opus_decode_float(stream.concealer, nullptr, 0, concealment,
                                                        concealment_request, 0)
                                    : 0;
    if (produced < fade_samples) std::memset(concealment, 0, sizeof(float) * fade_samples);
    fill_fade(stream.fade, concealment);
    stream.fade_remaining = fade_samples - 1;
    stream.playing = false;
    stream.playout.underrun_at = played;
    return stream.fade[0];
}

int32_t clamp_to_int32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The low-water mark starts afresh: what it held was measured on a queue that
// has since run dry or been cut.
void restart_levels(Playout& playout) {
    playout.previous = {};
    playout.current = {};
    playout.previous_complete = false;
    playout.shed_waited = 0;
}

// After a shed the levels seen before it stand that much lower.
void lower_levels(Playout& playout, int32_t by) {
    for (LevelBucket* bucket : {&playout.previous, &playout.current}) {
        if (bucket->level_low != INT32_MAX) bucket->level_low -= by;
        if (bucket->on_time_low != INT32_MAX) bucket->on_time_low -= by;
    }
}

void note_level(Playout& playout, size_t level, size_t frames) {
    LevelBucket& bucket = playout.current;
    bucket.level_low = std::min(bucket.level_low, clamp_to_int32(static_cast<int64_t>(level)));
    bucket.frames += static_cast<int32_t>(frames);
    if (bucket.frames >= level_bucket_frames) {
        playout.previous = bucket;
        playout.current = {};
        playout.previous_complete = true;
    }
}

// Where the packet `back` places before the newest sits in the window.
int32_t ring_index(const Playout& playout, int32_t back) {
    return (playout.arrival_next - 1 - back + lateness_window) % lateness_window;
}

// The earliest arrival of the newest `span` packets.
int32_t recent_arrival_low(const Playout& playout, int32_t span) {
    int32_t low = INT32_MAX;
    for (int32_t k = 0; k < std::min(span, playout.arrival_count); ++k)
        low = std::min(low, playout.arrival[ring_index(playout, k)]);
    return low;
}

// Each packet's lateness is its arrival less the earliest of it and the 15
// after it; a new packet changes it for the 16 newest. The jitter is the
// window's 95th percentile, and the target follows it. Gives the earliest
// arrival of the 16 newest.
int32_t update_jitter(Playout& playout) {
    int32_t ahead = INT32_MAX;
    for (int32_t k = 0; k < std::min(lateness_span, playout.arrival_count); ++k) {
        const int32_t at = ring_index(playout, k);
        ahead = std::min(ahead, playout.arrival[at]);
        playout.lateness[at] = playout.arrival[at] - ahead;
    }
    const int32_t n = playout.arrival_count;
    int32_t sorted[lateness_window] = {};
    std::copy(playout.lateness, playout.lateness + n, sorted);
    int32_t* p95 = sorted + (n - 1 - n / 20);
    std::nth_element(sorted, p95, sorted + n);
    playout.jitter = *p95;
    playout.target = std::min(static_cast<int32_t>(start_level) + playout.jitter, target_ceiling);
    return ahead;
}

// After the packets that follow a gap: when the burst that ended it left
// more than the shortest gap told apart missing, and even the earliest of
// the packets came later than the earliest before by as much, the talker
// paused: its dry spell was silence, not delay, and the levels before it say
// nothing of the new talk.
void tell_gap(Playout& playout) {
    const int64_t shift = int64_t{playout.gap_arrival_low} - playout.gap_arrival_before;
    const int64_t missing_ns = playout.gap_ns - playout.gap_burst * 1'000'000 / 48;
    if (missing_ns > gap_threshold_ns && shift * 1'000'000 / 48 > gap_threshold_ns) {
        playout.dry = playout.gap_dry;
        if (playout.underrun_at < playout.gap_played) playout.underrun_at = -1;
        restart_levels(playout);
    }
    playout.gap_ns = 0;
}

// One packet's arrival into the window; the jitter and the target from it,
// and, while the stream plays, the level the queue would stand at had the
// packet come as early as the earliest of the last 16.
void note_arrival(SpeakerStream& stream, size_t count, int64_t now_ns) {
    Playout& playout = stream.playout;
    playout.received += static_cast<int64_t>(count);
    int64_t arrival = (now_ns - playout.first_packet_ns) * 48 / 1'000'000 - playout.received;
    // The arrivals grow by every pause; moved down together they stay in range.
    constexpr int64_t rebase = int64_t{1} << 29;
    if (arrival > 2 * rebase) {
        for (int32_t k = 0; k < playout.arrival_count; ++k)
            playout.arrival[k] = clamp_to_int32(int64_t{playout.arrival[k]} - rebase);
        playout.gap_arrival_before = clamp_to_int32(playout.gap_arrival_before - rebase);
        if (playout.gap_arrival_low != INT32_MAX)
            playout.gap_arrival_low = clamp_to_int32(playout.gap_arrival_low - rebase);
        playout.first_packet_ns += rebase * 1'000'000 / 48;
        arrival -= rebase;
    }
    const int32_t now_arrival = clamp_to_int32(arrival);
    playout.arrival[playout.arrival_next] = now_arrival;
    playout.arrival_next = (playout.arrival_next + 1) % lateness_window;
    playout.arrival_count = std::min(playout.arrival_count + 1, lateness_window);
    const int32_t recent_low = update_jitter(playout);
    if (stream.playing) {
        const int64_t on_time =
            static_cast<int64_t>(stream.queue.size()) + (int64_t{now_arrival} - recent_low);
        playout.current.on_time_low =
            std::min(playout.current.on_time_low, clamp_to_int32(on_time));
    }
    if (playout.gap_ns > 0) {
        if (now_ns - playout.gap_end_ns <= burst_window_ns)
            playout.gap_burst += static_cast<int64_t>(count);
        playout.gap_arrival_low = std::min(playout.gap_arrival_low, now_arrival);
        if (++playout.gap_packets == lateness_span) tell_gap(playout);
    }
}

// What a trim keeps: the start level, or, once the jitter is known, the
// target as it stood before the burst, since cutting below what the jitter
// asks for only makes the next late packet run the stream dry. The burst's
// own lateness does not count: a stall is cut as on a calm network.
size_t trim_keeps(const Playout& playout) {
    if (playout.arrival_count < trim_to_target_after) return trim_target;
    const int32_t target = playout.gap_ns > 0 ? playout.gap_target : playout.target;
    return std::max(trim_target, static_cast<size_t>(target));
}

// Sheds a standing excess where the voice is quiet: the drop goes through the
// fade tail and the ramp-in, both inside the quiet stretch, so that nothing of
// the voice is lost and a pause is only shorter. A voice without such a pause
// for 1 s loses 10 ms at a time through the same fades.
void shed_excess(SpeakerStream& stream, size_t frames) {
    Playout& playout = stream.playout;
    const int32_t excess = playout_excess(stream);
    if (excess < shed_minimum) {
        playout.shed_waited = 0;
        return;
    }
    const size_t queued = stream.queue.size();
    float peak = 0.0f;
    SampleFifo::Reader all = stream.queue.reader();
    for (size_t i = 0; i < queued; ++i) peak = std::max(peak, std::fabs(all.next()));
    const float quiet = std::max(quiet_share * peak, quiet_floor);
    const size_t look = std::min(queued, static_cast<size_t>(excess) + 2 * fade_samples);
    size_t run = 0;
    SampleFifo::Reader front = stream.queue.reader();
    while (run < look && std::fabs(front.next()) <= quiet) ++run;

    size_t dropped = 0;
    if (run >= static_cast<size_t>(2 * fade_samples + shed_minimum)) {
        dropped = std::min(static_cast<size_t>(excess), run - 2 * fade_samples);
    } else {
        playout.shed_waited += static_cast<int32_t>(frames);
        if (playout.shed_waited >= shed_patience_frames)
            dropped = static_cast<size_t>(std::min(excess, shed_forced));
    }
    if (dropped == 0 || fade_samples + dropped > queued) return;
    cut_front(stream, dropped);
    playout.shed += static_cast<int64_t>(dropped);
    playout.shed_waited = 0;
    lower_levels(playout, static_cast<int32_t>(dropped));
}
} // namespace

SpeakerStream::~SpeakerStream() {
    for (OpusDecoder* owned : {decoder, concealer, spare})
        if (owned) opus_decoder_destroy(owned);
}

VoicePacket::~VoicePacket() {
    for (OpusDecoder* owned : {decoder, spare})
        if (owned) opus_decoder_destroy(owned);
}

void lock_waits_count(int64_t* counts, int64_t& longest_ns, int64_t ns) {
    int bucket = 0;
    for (int64_t bound = 10'000; bucket < lock_wait_buckets - 1 && ns > bound; bound *= 10)
        ++bucket;
    ++counts[bucket];
    longest_ns = std::max(longest_ns, ns);
}

LockWaits take_lock_waits(SpeakersState& speakers) {
    std::lock_guard hold(speakers.lock);
    LockWaits waits = speakers.lock_waits;
    speakers.lock_waits = {};
    return waits;
}

void push_voice_take(SpeakersState& speakers, VoicePacket& voice) {
    auto [entry, inserted] = speakers.streams.try_emplace(voice.speaker_id);
    SpeakerStream& stream = entry->second;
    if (inserted) stream.serial = ++speakers.streams_made;
    if (stream.decoding) return;
    stream.decoding = true;
    voice.serial = stream.serial;
    // Both null for a new stream; the spare also after the stream's first packet.
    voice.decoder = std::exchange(stream.decoder, nullptr);
    voice.spare = std::exchange(stream.spare, nullptr);
}

void push_voice_decode(VoicePacket& voice, const uint8_t* packet, size_t length) {
    if (voice.serial == 0) return;
    int error = OPUS_OK;
    if (voice.decoder == nullptr) voice.decoder = opus_decoder_create(48000, 1, &error);
    if (voice.decoder == nullptr) return;
    // An empty packet would ask the decoder for loss concealment, not decode.
    if (packet != nullptr && length > 0 && length <= static_cast<size_t>(INT32_MAX))
        voice.decoded = opus_decode_float(voice.decoder, packet, static_cast<opus_int32>(length),
                                          voice.samples, decode_capacity, 0);
    // The decoder's state is one block, which the library lets be copied. Its
    // size is asked once: the library asks the processor for its features
    // each time, which costs microseconds in a virtual machine.
    static const auto state_bytes = static_cast<size_t>(opus_decoder_get_size(1));
    // Without a spare (no memory for one) the concealer stays as it was.
    if (voice.spare == nullptr) voice.spare = opus_decoder_create(48000, 1, &error);
    if (voice.spare != nullptr)
        std::memcpy(static_cast<void*>(voice.spare), voice.decoder, state_bytes);
}

void push_voice_give(SpeakersState& speakers, VoicePacket& voice) {
    if (voice.serial == 0) return;
    auto entry = speakers.streams.find(voice.speaker_id);
    if (entry == speakers.streams.end() || entry->second.serial != voice.serial) return;
    SpeakerStream& stream = entry->second;
    stream.decoding = false;
    if (voice.decoder == nullptr) {
        // A new stream whose decoder could not be made goes again, and the packet with it.
        speakers.streams.erase(entry);
        return;
    }
    stream.decoder = std::exchange(voice.decoder, nullptr);
    if (voice.spare != nullptr)
        stream.spare = std::exchange(stream.concealer, std::exchange(voice.spare, nullptr));
    if (voice.decoded > 0)
        speaker_receive(stream, voice.samples, static_cast<size_t>(voice.decoded),
                        voice.arrival_ns);
    stream.position = voice.position;
    stream.last_packet_time = voice.arrival_ns;
}

void speaker_receive(SpeakerStream& stream, const float* samples, size_t count, int64_t now_ns) {
    Playout& playout = stream.playout;
    if (stream.last_packet_time == 0) {
        playout.first_packet_ns = now_ns;
    } else if (now_ns - stream.last_packet_time > gap_threshold_ns) {
        if (playout.gap_ns > 0 && playout.gap_packets >= gap_packets_to_tell) tell_gap(playout);
        playout.gap_ns = now_ns - stream.last_packet_time;
        playout.gap_packets = 0;
        playout.gap_end_ns = now_ns;
        playout.gap_burst = 0;
        playout.gap_arrival_before = recent_arrival_low(playout, lateness_span);
        playout.gap_arrival_low = INT32_MAX;
        playout.gap_dry = playout.dry;
        playout.gap_played = playout.played;
        playout.gap_target = playout.target;
    }
    stream.queue.append(samples, count);
    if (stream.queue.size() > overflow_limit) {
        const size_t removed = stream.queue.size() - trim_keeps(playout);
        if (stream.playing && stream.fade_remaining == 0)
            cut_front(stream, removed - fade_samples);
        else
            stream.queue.pop(removed);
        playout.shed += static_cast<int64_t>(removed);
        restart_levels(playout);
    }
    note_arrival(stream, count, now_ns);
    stream.last_packet_time = now_ns;
}

int32_t playout_excess(const SpeakerStream& stream) {
    const Playout& playout = stream.playout;
    if (!playout.previous_complete) return 0;
    const int32_t level_low = std::min(playout.previous.level_low, playout.current.level_low);
    const int32_t on_time_low = std::min(playout.previous.on_time_low, playout.current.on_time_low);
    if (level_low == INT32_MAX || on_time_low == INT32_MAX) return 0;
    const int64_t excess =
        std::min(int64_t{level_low} - low_water_reserve, int64_t{on_time_low} - playout.target);
    return excess > 0 ? clamp_to_int32(excess) : 0;
}

size_t speaker_read(SpeakerStream& stream, float* out, size_t n) {
    Playout& playout = stream.playout;
    const int64_t period_start = playout.played;
    playout.played += static_cast<int64_t>(n);
    if (!stream.playing && stream.fade_remaining == 0 && stream.queue.size() < start_level)
        return 0;
    if (stream.playing && stream.fade_remaining == 0) shed_excess(stream, n);
    const size_t queued = stream.queue.size();
    // In steady play every sample of the period comes straight from the queue.
    if (stream.playing && stream.fade_remaining == 0 && stream.ramp_in >= fade_samples &&
        queued >= n) {
        stream.queue.copy_front(out, n);
        stream.queue.pop(n);
        note_level(playout, stream.queue.size(), n);
        return n;
    }
    SampleFifo::Reader reader = stream.queue.reader();
    size_t consumed = 0, count = 0;
    for (; count < n; ++count) {
        if (stream.fade_remaining > 0) {
            out[count] = stream.fade[fade_samples - stream.fade_remaining];
            --stream.fade_remaining;
            continue;
        }
        if (!stream.playing) {
            // Nothing is queued during a period, so once short, short to its end.
            if (queued - consumed < start_level) break;
            stream.playing = true;
            stream.ramp_in = 0;
            const int64_t at = period_start + static_cast<int64_t>(count);
            if (playout.underrun_at >= 0) playout.dry += at - playout.underrun_at;
            playout.underrun_at = -1;
            restart_levels(playout);
        }
        if (consumed == queued) {
            out[count] = conceal_underrun(stream, period_start + static_cast<int64_t>(count));
            continue;
        }
        float value = reader.next();
        ++consumed;
        if (stream.ramp_in < fade_samples) {
            value *= static_cast<float>(stream.ramp_in) / fade_samples;
            ++stream.ramp_in;
        }
        out[count] = value;
    }
    stream.queue.pop(consumed);
    if (stream.playing) note_level(playout, stream.queue.size(), n);
    return count;
}

void audio_push_voice(uint32_t speaker_id, VoicePosition position, const uint8_t* packet,
                      size_t length) {
    SpeakersState& state = audio_engine().speakers;
    // Before the lock, so that what no stream took back is freed after it.
    VoicePacket voice;
    voice.speaker_id = speaker_id;
    voice.position = position;
    voice.arrival_ns = steady_now_ns();
    int64_t held_ns = 0;
    {
        std::lock_guard hold(state.lock);
        const int64_t start = steady_now_ns();
        push_voice_take(state, voice);
        held_ns = steady_now_ns() - start;
    }
    push_voice_decode(voice, packet, length);
    std::lock_guard hold(state.lock);
    const int64_t start = steady_now_ns();
    push_voice_give(state, voice);
    LockWaits& waits = state.lock_waits;
    ++waits.packets;
    lock_waits_count(waits.packet_holds, waits.packet_longest_ns,
                     held_ns + steady_now_ns() - start);
}

void audio_keep_speakers(const std::vector<uint32_t>& ids) {
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    for (auto it = state.streams.begin(); it != state.streams.end();) {
        bool listed = it->first == 0;
        for (size_t i = 0; !listed && i < ids.size(); ++i) listed = ids[i] == it->first;
        it = listed ? std::next(it) : state.streams.erase(it);
    }
}

void audio_remove_all_speakers() {
    SpeakersState& state = audio_engine().speakers;
    std::lock_guard hold(state.lock);
    state.streams.clear();
}

std::vector<SpeakerReport> speaker_activity() {
    SpeakersState& state = audio_engine().speakers;
    std::vector<SpeakerReport> reports;
    std::lock_guard hold(state.lock);
    const int64_t now = steady_now_ns();
    reports.reserve(state.streams.size());
    for (const auto& [id, stream] : state.streams) {
        SpeakerReport report;
        report.id = id;
        report.distance = spatial_gains(state.mix, id, stream.position).distance;
        report.talking = now - stream.last_packet_time < talking_window_ns;
        reports.push_back(report);
    }
    return reports;
}

std::vector<PlayoutReport> playout_reports(SpeakersState& speakers) {
    std::vector<PlayoutReport> reports;
    std::lock_guard hold(speakers.lock);
    const int64_t now = steady_now_ns();
    for (const auto& [id, stream] : speakers.streams) {
        if (now - stream.last_packet_time >= talking_window_ns) continue;
        const Playout& playout = stream.playout;
        PlayoutReport report;
        report.id = id;
        report.queued = clamp_to_int32(static_cast<int64_t>(stream.queue.size()));
        const int32_t low = std::min(playout.previous.level_low, playout.current.level_low);
        report.low_water = stream.playing && low != INT32_MAX ? low : -1;
        report.target = playout.target;
        report.jitter = playout.jitter;
        report.dry = playout.dry;
        report.shed = playout.shed;
        reports.push_back(report);
    }
    return reports;
}
