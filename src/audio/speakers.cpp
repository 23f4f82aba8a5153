/*
 * Turns incoming voice packets into decoded samples queued per speaker, and hands them out one
 * playback period at a time. A speaker's first packet creates its stream; each packet is decoded
 * into a shared scratch buffer and appended to the stream's queue, which is trimmed when it grows
 * too long. On the playback side speaker_read takes samples out, with ramps and fades to soften
 * starts, trims and underruns. Both sides change the same queues and decoders, so they run under
 * the speakers lock.
 */
#include "audio/speakers.h"

#include "base/clock.h"

#include <opus.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {
SpeakersState state;

// sample j of the tail multiplied by 1 - (j+1)/120
void fill_fade(float* fade, const float* source) {
    for (int j = 0; j < kFadeSamples; ++j)
        fade[j] = source[j] * (1.0f - static_cast<float>(j + 1) / kFadeSamples);
}

// The underrun: 2.5 ms of loss concealment fading out, and the stream stops.
float conceal_underrun(SpeakerStream& stream) {
    float concealment[kConcealmentRequest];
    int produced =
        opus_decode_float(stream.decoder, nullptr, 0, concealment, kConcealmentRequest, 0);
    // An error is negative and so falls short too: the tail is then silence instead of unwritten
    // stack values.
    if (produced < kFadeSamples) std::memset(concealment, 0, sizeof(float) * kFadeSamples);
    fill_fade(stream.fade, concealment);
    // The first fade sample is returned here and goes out at once, so speaker_read carries on from
    // fade[1].
    stream.fade_remaining = kFadeSamples - 1;
    stream.playing = false;
    return stream.fade[0];
}
} // namespace

SpeakerStream::~SpeakerStream() {
    if (decoder) opus_decoder_destroy(decoder);
}

SpeakersState& speakers_state() {
    return state;
}

void push_voice_locked(SpeakersState& speakers, uint32_t speaker_id, VoicePosition position,
                       const uint8_t* packet, size_t length, int64_t now_ns) {
    auto [entry, inserted] = speakers.streams.try_emplace(speaker_id);
    SpeakerStream& stream = entry->second;
    if (inserted) {
        int error = OPUS_OK;
        stream.decoder = opus_decoder_create(48000, 1, &error);
        if (error != OPUS_OK || stream.decoder == nullptr) {
            // A stream without a decoder must not stay in the map; the speaker's next packet tries
            // again.
            speakers.streams.erase(entry);
            return;
        }
    }

    // An empty packet would ask the decoder for loss concealment, not decode.
    int decoded = 0;
    if (packet != nullptr && length > 0 && length <= static_cast<size_t>(INT32_MAX))
        decoded = opus_decode_float(stream.decoder, packet, static_cast<opus_int32>(length),
                                    speakers.decoded, kDecodeCapacity, 0);
    if (decoded > 0) {
        stream.queue.append(speakers.decoded, static_cast<size_t>(decoded));
        if (stream.queue.size() > kOverflowLimit) {
            // The samples about to be dropped fade out before the jump. A fade already under way
            // is left to finish, and a stopped stream has no sound to smooth.
            if (stream.playing && stream.fade_remaining == 0) {
                float oldest[kFadeSamples];
                stream.queue.copy_front(oldest, kFadeSamples);
                fill_fade(stream.fade, oldest);
                stream.fade_remaining = kFadeSamples;
                stream.ramp_in = 0;
            }
            // A queue of 9000 samples that gains 960 holds 9960, above 9600, so the oldest 7080 go
            // and 2880 stay.
            stream.queue.pop(stream.queue.size() - kTrimTarget);
        }
    }
    // Set even when nothing was decoded, so such a packet still counts as talking.
    stream.position = position;
    stream.last_packet_time = now_ns;
}

size_t speaker_read(SpeakerStream& stream, float* out, size_t n) {
    const size_t queued = stream.queue.size();
    if (!stream.playing && stream.fade_remaining == 0 && queued < kStartLevel) return 0;
    // In steady play every sample of the period comes straight from the queue.
    if (stream.playing && stream.fade_remaining == 0 && stream.ramp_in >= kFadeSamples &&
        queued >= n) {
        stream.queue.copy_front(out, n);
        stream.queue.pop(n);
        return n;
    }
    // The reader leaves the queue unchanged; what it passed is removed in one pop after the loop.
    SampleFifo::Reader reader = stream.queue.reader();
    size_t consumed = 0, count = 0;
    for (; count < n; ++count) {
        if (stream.fade_remaining > 0) {
            out[count] = stream.fade[kFadeSamples - stream.fade_remaining];
            --stream.fade_remaining;
            continue;
        }
        if (!stream.playing) {
            // Nothing is queued during a period, so once short, short to its end.
            if (queued - consumed < kStartLevel) break;
            stream.playing = true;
            stream.ramp_in = 0;
        }
        if (consumed == queued) {
            // The rest of the tail follows in the next samples, in this period or a later one;
            // with nothing queued after it, the count can end below n.
            out[count] = conceal_underrun(stream);
            continue;
        }
        float value = reader.next();
        ++consumed;
        if (stream.ramp_in < kFadeSamples) {
            // The first sample is multiplied by 0, so sound rises from silence.
            value *= static_cast<float>(stream.ramp_in) / kFadeSamples;
            ++stream.ramp_in;
        }
        out[count] = value;
    }
    stream.queue.pop(consumed);
    return count;
}

void audio_push_voice(uint32_t speaker_id, VoicePosition position, const uint8_t* packet,
                      size_t length) {
    std::lock_guard hold(state.lock);
    push_voice_locked(state, speaker_id, position, packet, length, steady_now_ns());
}

void audio_keep_speakers(const std::vector<uint32_t>& ids) {
    std::lock_guard hold(state.lock);
    for (auto it = state.streams.begin(); it != state.streams.end();) {
        // Speaker 0 stays whether or not it is listed.
        bool listed = it->first == 0;
        for (size_t i = 0; !listed && i < ids.size(); ++i) listed = ids[i] == it->first;
        it = listed ? std::next(it) : state.streams.erase(it);
    }
}

void audio_remove_all_speakers() {
    std::lock_guard hold(state.lock);
    state.streams.clear();
}

std::vector<SpeakerReport> speaker_activity() {
    std::vector<SpeakerReport> reports;
    std::lock_guard hold(state.lock);
    const int64_t now = steady_now_ns();
    reports.reserve(state.streams.size());
    for (const auto& [id, stream] : state.streams) {
        SpeakerReport report;
        report.id = id;
        report.distance = spatial_gains(state.mix, id, stream.position).distance;
        report.talking = now - stream.last_packet_time < kTalkingWindowNs;
        reports.push_back(report);
    }
    return reports;
}
