/*
 * Runs one audio thread that lists, opens and closes the miniaudio devices, steered by wishes
 * other threads leave in the control state. The setters store a wish under control.lock and wake
 * the thread; run_passes copies it to the applied fields, does the slow device work without the
 * lock, then takes it again to publish lists, error and missing flags. The device callbacks run
 * apart from that thread and pass samples to the capture chain and the mixer. Stopping joins the
 * thread, which closes the devices before their context, and then resets the control state except
 * for the error text.
 */
#include "audio/engine.h"

#include "audio/audio_engine.h"
#include "audio/capture.h"
#include "audio/mixer.h"
#include "base/guard.h"
#include "base/log.h"
#include "platform/files.h"

#include <fmt/format.h>
#include <opus.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// make_entry copies a whole ma_device_id into native_id, so the array must be at least that large.
static_assert(sizeof(ma_device_id) <= sizeof(DeviceEntry::native_id));

namespace {
constexpr ma_uint32 sample_rate = 48000;
constexpr ma_uint32 capture_period_frames = 960; // 20 ms
constexpr opus_int32 bitrate = 24000;

// Owned by the audio thread alone.
struct Devices {
    // Left uninitialised until run_passes sets it up; has_context tells whether it may be used.
    ma_context context;
    bool has_context = false;
    // miniaudio does not allow an initialised device to move in memory, and the heap gives it a
    // fixed address.
    std::unique_ptr<ma_device> capture = std::make_unique<ma_device>();
    bool capture_ready = false;
    std::unique_ptr<ma_device> playback = std::make_unique<ma_device>();
    bool playback_ready = false;
    // The capture chain gets this pointer too, through capture_reset, so the encoder must outlive
    // the capture device.
    OpusEncoder* encoder = nullptr;
};

// Call with control.lock held. A new device choice is no reason for a pass while the audio is off;
// a refresh request is, either way.
bool needs_pass(const EngineState& c) {
    if (c.refresh_requested || c.wanted_enabled != c.applied_enabled) return true;
    return c.wanted_enabled &&
           (c.wanted_mic_id != c.applied_mic_id || c.wanted_speakers_id != c.applied_speakers_id);
}

DeviceEntry make_entry(ma_backend backend, const ma_device_info& info) {
    DeviceEntry entry;
    entry.id = device_id_text(backend, info.id);
    entry.name.assign(info.name, strnlen(info.name, sizeof(info.name) - 1));
    entry.is_default = info.isDefault != 0;
    // The raw id is what open_devices later hands back to miniaudio; the text id serves to compare
    // and store.
    std::memcpy(entry.native_id.data(), &info.id, sizeof(info.id));
    return entry;
}

void enumerate(ma_context& context, std::vector<DeviceEntry>& capture,
               std::vector<DeviceEntry>& playback) {
    // The arrays belong to the context and last only until the next enumeration, hence the copies.
    // On failure both lists stay empty, and a chosen device then counts as missing.
    ma_device_info* playback_infos = nullptr;
    ma_device_info* capture_infos = nullptr;
    ma_uint32 playback_count = 0, capture_count = 0;
    if (ma_context_get_devices(&context, &playback_infos, &playback_count, &capture_infos,
                               &capture_count) != MA_SUCCESS)
        return;
    for (ma_uint32 i = 0; i < playback_count; ++i)
        playback.push_back(make_entry(context.backend, playback_infos[i]));
    for (ma_uint32 i = 0; i < capture_count; ++i)
        capture.push_back(make_entry(context.backend, capture_infos[i]));
}

// The result points into the list, so the list must not change while it is in use; null when no
// entry has the id.
const DeviceEntry* find_entry(const std::vector<DeviceEntry>& list, const std::string& id) {
    for (const DeviceEntry& entry : list)
        if (entry.id == id) return &entry;
    return nullptr;
}

// Takes any half-open state and may run twice, as each part is guarded by its flag or pointer.
// ma_device_uninit stops the device first, so no capture callback can still be using the encoder
// when it is destroyed.
void close_devices(Devices& d, CaptureModule& capture) {
    if (d.capture_ready) {
        ma_device_uninit(d.capture.get());
        d.capture_ready = false;
    }
    if (d.playback_ready) {
        ma_device_uninit(d.playback.get());
        d.playback_ready = false;
    }
    if (d.encoder) {
        opus_encoder_destroy(d.encoder);
        d.encoder = nullptr;
    }
    capture_publish_closed(capture);
}

std::string result_text(ma_result result) {
    return ma_result_description(result);
}

// Returns an empty text on success; null ids open the system defaults. The
// callbacks find the engine in the devices' user data.
std::string open_devices(AudioEngine& engine, Devices& d, const AudioConfig& config,
                         const DeviceEntry* microphone, const DeviceEntry* speakers) {
    // An early return leaves what was opened so far in d with its flags set; the caller must run
    // close_devices to undo it.
    int error = OPUS_OK;
    d.encoder = opus_encoder_create(sample_rate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || d.encoder == nullptr) {
        d.encoder = nullptr;
        return fmt::format("the Opus encoder could not be made: {}", opus_strerror(error));
    }
    opus_encoder_ctl(d.encoder, OPUS_SET_BITRATE(bitrate));
    // Must come before the capture device starts, since its callback runs the chain with this
    // encoder.
    capture_reset(engine.capture.chain, d.encoder, config);

    // The config holds pointers to these copies, which therefore have to live until both
    // ma_device_init calls are done.
    ma_device_id microphone_id, speakers_id;
    if (microphone) std::memcpy(&microphone_id, microphone->native_id.data(), sizeof microphone_id);
    if (speakers) std::memcpy(&speakers_id, speakers->native_id.data(), sizeof speakers_id);

    ma_device_config capture = ma_device_config_init(ma_device_type_capture);
    capture.sampleRate = sample_rate;
    capture.periodSizeInFrames = capture_period_frames;
    capture.capture.format = ma_format_f32;
    capture.capture.channels = 1;
    capture.capture.pDeviceID = microphone ? &microphone_id : nullptr;
    capture.dataCallback = capture_callback;
    capture.pUserData = &engine;

    ma_device_config playback = ma_device_config_init(ma_device_type_playback);
    playback.sampleRate = sample_rate;
    playback.periodSizeInFrames = static_cast<ma_uint32>(playback_period_frames);
    playback.playback.format = ma_format_f32;
    // The mixer writes two interleaved samples per frame, so this must stay 2.
    playback.playback.channels = 2;
    playback.playback.pDeviceID = speakers ? &speakers_id : nullptr;
    playback.dataCallback = playback_callback;
    playback.pUserData = &engine;

    ma_result result = ma_device_init(&d.context, &capture, d.capture.get());
    if (result != MA_SUCCESS)
        return fmt::format("the microphone could not be opened: {}", result_text(result));
    d.capture_ready = true;
    result = ma_device_init(&d.context, &playback, d.playback.get());
    if (result != MA_SUCCESS)
        return fmt::format("the speakers could not be opened: {}", result_text(result));
    d.playback_ready = true;
    // Neither device starts before both are open, so speakers that fail to open leave no
    // microphone running.
    result = ma_device_start(d.capture.get());
    if (result != MA_SUCCESS)
        return fmt::format("the microphone could not be started: {}", result_text(result));
    result = ma_device_start(d.playback.get());
    if (result != MA_SUCCESS)
        return fmt::format("the speakers could not be started: {}", result_text(result));
    return {};
}

// Seconds between two play-out report lines, from MURMELO_PLAYOUT_LOG; 0,
// the default, for none. The delay measurement reads them; a player's log
// has no use for them.
double playout_report_seconds() {
    std::optional<std::string> text = platform_environment("MURMELO_PLAYOUT_LOG");
    if (!text) return 0.0;
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    // The whole text must be a number in range: "2.5" is taken, while "2.5s", "0.05", an empty
    // text and NaN all give 0.
    return end != text->c_str() && *end == 0 && seconds >= 0.1 && seconds <= 3600 ? seconds : 0.0;
}

// 48 samples are one millisecond, so 960 print as "20.0".
std::string milliseconds(int64_t samples) {
    return fmt::format("{:.1f}", static_cast<double>(samples) / 48.0);
}

// One line for each stream heard within the talking window.
void log_playout(SpeakersState& speakers) {
    for (const PlayoutReport& r : playout_reports(speakers))
        log_info(fmt::format(
            "audio: speaker {} play-out: {} ms queued, low water {} ms, target {} ms, jitter {} "
            "ms, dry {} ms, shed {} ms",
            r.id, milliseconds(r.queued), r.low_water < 0 ? "-" : milliseconds(r.low_water),
            milliseconds(r.target), milliseconds(r.jitter), milliseconds(r.dry),
            milliseconds(r.shed)));
}

// How long the playback callback waited for the speakers lock and a voice
// packet held it, since the last such line; nothing when neither ran.
void log_lock_waits(SpeakersState& speakers) {
    const LockWaits w = take_lock_waits(speakers);
    if (w.periods == 0 && w.packets == 0) return;
    auto buckets = [](const int64_t* c) {
        return fmt::format("{} up to 10 us, {} up to 100 us, {} up to 1 ms, {} up to 10 ms, {} "
                           "longer",
                           c[0], c[1], c[2], c[3], c[4]);
    };
    log_info(fmt::format("audio: the playback waited for the speakers lock in {} of {} periods "
                         "({}; at most {} us); voice packets held it {} times ({}; at most {} us)",
                         w.waited, w.periods, buckets(w.counts), w.longest_ns / 1000, w.packets,
                         buckets(w.packet_holds), w.packet_longest_ns / 1000));
}

// The audio thread's passes until audio_stop.
void run_passes(AudioEngine& engine, Devices& d, const AudioConfig& config) {
    // Without a context the thread still serves its passes, and switching the audio on then yields
    // an error text instead of devices.
    d.has_context = ma_context_init(nullptr, 0, nullptr, &d.context) == MA_SUCCESS;
    if (!d.has_context) log_warning("audio: miniaudio could not start, so no device will open");

    const double report_seconds = playout_report_seconds();
    const auto report_every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(report_seconds));
    auto next_report = std::chrono::steady_clock::now() + report_every;

    EngineControl& control = engine.control;
    EngineState& state = control.state;
    std::unique_lock hold(control.lock);
    while (state.running) {
        // Checked before the first sleep as well, so a wish stored while the thread was busy or
        // not yet running is not lost.
        auto pass_due = [&state] { return !state.running || needs_pass(state); };
        if (report_seconds == 0.0) {
            control.wake.wait(hold, pass_due);
        } else if (!control.wake.wait_until(hold, next_report, pass_due)) {
            // wait_until gave false, so the time ran out with no pass due. The report is written
            // without the control lock, to keep the setters from waiting on it.
            hold.unlock();
            log_playout(engine.speakers);
            hold.lock();
            // After a delay the missed reports are dropped: with one due each second, a due time
            // of 10 s and a finish at 13.5 s, the next is due at 13.5 s, not at 11, 12 and 13 s.
            next_report = std::max(next_report + report_every, std::chrono::steady_clock::now());
            continue;
        }
        if (!state.running) break;

        const bool enabled = state.wanted_enabled;
        // Ids count only while enabled. A bare refresh request leaves this false, so open devices
        // play on undisturbed.
        const bool changed = enabled != state.applied_enabled ||
                             (enabled && (state.wanted_mic_id != state.applied_mic_id ||
                                          state.wanted_speakers_id != state.applied_speakers_id));
        // Opening needs the native ids of a fresh list, so switching on or changing a device
        // enumerates too.
        const bool refresh = state.refresh_requested || (changed && enabled);
        // Cleared before the work, so a request that arrives during the enumeration gets a pass of
        // its own.
        state.refresh_requested = false;
        // Marked as applied before the attempt, so a failed opening is not tried again until a
        // wish changes; otherwise needs_pass would stay true and the loop would spin.
        state.applied_enabled = enabled;
        state.applied_mic_id = state.wanted_mic_id;
        state.applied_speakers_id = state.wanted_speakers_id;
        const std::string mic_id = state.applied_mic_id;
        const std::string speakers_id = state.applied_speakers_id;
        // Enumerating and opening can take long, and the setters and getters must not wait for it.
        // From here to the next lock only local copies are read.
        hold.unlock();

        std::vector<DeviceEntry> capture_list, playback_list;
        if (refresh && d.has_context) enumerate(d.context, capture_list, playback_list);
        const DeviceEntry* microphone = find_entry(capture_list, mic_id);
        const DeviceEntry* speakers = find_entry(playback_list, speakers_id);
        // An empty id asks for the system default and so is never missing. A chosen device that is
        // not found falls back to the default through the null entry.
        const bool mic_missing = !mic_id.empty() && microphone == nullptr;
        const bool speakers_missing = !speakers_id.empty() && speakers == nullptr;

        std::string error;
        bool opened = false;
        if (changed) {
            // Devices holds one pair and one encoder, so a change of either device closes and
            // reopens both.
            close_devices(d, engine.capture);
            if (!enabled) {
                log_info("audio: microphone and speakers closed");
            } else if (d.has_context) {
                error = open_devices(engine, d, config, microphone, speakers);
                if (!error.empty()) {
                    log_warning(fmt::format("audio: {}", error));
                    // Releases whatever open_devices had opened before it failed.
                    close_devices(d, engine.capture);
                } else {
                    opened = true;
                    log_info(fmt::format(
                        "audio: microphone and speakers open{}{}",
                        mic_missing ? "; the chosen microphone is not connected, so the default is"
                                    : "",
                        speakers_missing
                            ? "; the chosen speakers are not connected, so the default are"
                            : ""));
                }
            } else {
                error = "miniaudio could not start";
            }
        }

        hold.lock();
        // The entries found above point into these lists, so they are moved away only now that the
        // devices are open.
        if (refresh) {
            state.capture_list = std::move(capture_list);
            state.playback_list = std::move(playback_list);
        }
        // The text is empty after a success or a plain close, which clears an older error. A bare
        // refresh keeps the error and the missing flags as they were.
        if (changed) {
            state.error_text = error;
            state.microphone_missing = enabled && opened && mic_missing;
            state.speakers_missing = enabled && opened && speakers_missing;
        }
    }
}

// The config is taken by value, because the thread outlives the call to audio_start that passed
// it.
void audio_thread_main(AudioEngine* engine, AudioConfig config) {
    Devices d;
    // After a failure the devices close at once; audio_stop joins as ever.
    run_guarded(engine->guard, [&] { run_passes(*engine, d, config); });
    // Also runs after a failure inside the passes. The devices have to go before the context they
    // were made from.
    close_devices(d, engine->capture);
    if (d.has_context) ma_context_uninit(&d.context);
}

void stop_engine(AudioEngine& engine) {
    EngineControl& control = engine.control;
    std::thread thread;
    {
        std::lock_guard hold(control.lock);
        // Only the caller that finds running set takes the thread and joins it; another call
        // returns at once without waiting for that.
        if (!control.state.running) return;
        control.state.running = false;
        thread = std::move(control.thread);
    }
    control.wake.notify_all();
    // Joined without the lock, since the thread needs it to wake from its wait and see that
    // running is false.
    if (thread.joinable()) thread.join();
    // The devices are closed by now, so no callback adds to the counts any more.
    log_lock_waits(engine.speakers);
    std::lock_guard hold(control.lock);
    // The error text survives the reset so that it can still be read after a stop. The wishes do
    // not, so devices and the enabled flag have to be set again.
    std::string error_text = std::move(control.state.error_text);
    control.state = {};
    control.state.error_text = std::move(error_text);
}

// Leaves native_id at its default: callers choose by the text id, and the engine looks the native
// one up in its own fresh list.
std::vector<DeviceEntry> list_copy(const std::vector<DeviceEntry>& list) {
    std::vector<DeviceEntry> copy;
    copy.reserve(list.size());
    for (const DeviceEntry& entry : list) {
        DeviceEntry item;
        item.id = entry.id;
        item.name = entry.name;
        item.is_default = entry.is_default;
        copy.push_back(std::move(item));
    }
    return copy;
}

std::string c_text(const char* text, size_t capacity) {
    // The bound covers an array filled to its end without a terminator.
    return {text, strnlen(text, capacity)};
}
} // namespace

std::string device_id_text(ma_backend backend, const ma_device_id& id) {
    switch (backend) {
    case ma_backend_wasapi: {
        size_t count = 0;
        while (count < 64 && id.wasapi[count] != 0) ++count;
        char16_t units[64];
        for (size_t i = 0; i < count; ++i) units[i] = static_cast<char16_t>(id.wasapi[i]);
        // A UTF-16 unit becomes at most 3 bytes of UTF-8, and a surrogate pair 4 for its two
        // units, so 64 units always fit.
        char text[64 * 3 + 1];
        auto written = platform_utf16_to_utf8(units, count, text, sizeof text);
        return written ? std::string(text, *written) : std::string();
    }
    case ma_backend_dsound: {
        std::string text;
        // Two digits per byte keep leading zeros, so 0x0a gives "0a" and different ids cannot run
        // together into one text.
        for (unsigned char byte : id.dsound) text += fmt::format("{:02x}", byte);
        return text;
    }
    case ma_backend_winmm:
        return fmt::format("{}", id.winmm);
    case ma_backend_alsa:
        return c_text(id.alsa, sizeof id.alsa);
    case ma_backend_pulseaudio:
        return c_text(id.pulse, sizeof id.pulse);
    case ma_backend_jack:
        return fmt::format("{}", id.jack);
    case ma_backend_coreaudio:
        return c_text(id.coreaudio, sizeof id.coreaudio);
    case ma_backend_sndio:
        return c_text(id.sndio, sizeof id.sndio);
    case ma_backend_audio4:
        return c_text(id.audio4, sizeof id.audio4);
    case ma_backend_oss:
        return c_text(id.oss, sizeof id.oss);
    case ma_backend_aaudio:
        return fmt::format("{}", id.aaudio);
    case ma_backend_opensl:
        return fmt::format("{}", id.opensl);
    case ma_backend_webaudio:
        return c_text(id.webaudio, sizeof id.webaudio);
    case ma_backend_custom:
        return c_text(id.custom.s, sizeof id.custom.s);
    case ma_backend_null:
        return fmt::format("{}", id.nullbackend);
    }
    return {};
}

void capture_callback(ma_device* device, void*, const void* input, ma_uint32 frames) {
    // Without input there is nothing to process, and the chain's state stays as it is.
    if (!input) return;
    AudioEngine& engine = *static_cast<AudioEngine*>(device->pUserData);
    run_guarded(engine.guard,
                [&] { capture_samples(engine.capture, static_cast<const float*>(input), frames); });
}

// Once the audio is off the output stays as the device layer hands it over, silent.
void playback_callback(ma_device* device, void* output, const void*, ma_uint32 frames) {
    // The mixer adds to the output instead of overwriting it, so it relies on miniaudio clearing
    // the buffer before the callback, which is its default.
    AudioEngine& engine = *static_cast<AudioEngine*>(device->pUserData);
    run_guarded(engine.guard,
                [&] { mix_voices(engine.speakers, static_cast<float*>(output), frames); });
}

AudioEngine* audio_engine_create() {
    return new AudioEngine();
}

void audio_engine_destroy(AudioEngine* engine) {
    if (engine == nullptr) return;
    // The audio thread and the callbacks hold plain pointers to the engine, so they must have
    // ended before it is deleted.
    stop_engine(*engine);
    delete engine;
}

void audio_start(const AudioConfig& config) {
    AudioEngine& engine = audio_engine();
    EngineControl& control = engine.control;
    std::lock_guard hold(control.lock);
    // A second start changes nothing, and its config is ignored.
    if (control.state.running) return;
    engine.guard.failed = false;
    control.state.running = true;
    // The new thread's passes wait for control.lock, so they begin once this function has let it
    // go.
    control.thread = std::thread(audio_thread_main, &engine, config);
}

void audio_stop() {
    stop_engine(audio_engine());
}

void set_devices(const std::string& microphone_id, const std::string& speakers_id) {
    EngineControl& control = audio_engine().control;
    {
        std::lock_guard hold(control.lock);
        // Setting the same choice again does not wake the thread or reopen the devices.
        if (microphone_id == control.state.wanted_mic_id &&
            speakers_id == control.state.wanted_speakers_id)
            return;
        control.state.wanted_mic_id = microphone_id;
        control.state.wanted_speakers_id = speakers_id;
    }
    // Notified after the lock is released, so the woken thread does not run straight into it.
    control.wake.notify_all();
}

void set_enabled(bool enabled) {
    EngineControl& control = audio_engine().control;
    {
        std::lock_guard hold(control.lock);
        if (enabled == control.state.wanted_enabled) return;
        control.state.wanted_enabled = enabled;
    }
    control.wake.notify_all();
}

void audio_refresh_devices() {
    EngineControl& control = audio_engine().control;
    {
        std::lock_guard hold(control.lock);
        // Only asks for the pass and returns; the getters give the old lists until it is done.
        control.state.refresh_requested = true;
    }
    control.wake.notify_all();
}

std::vector<DeviceEntry> audio_capture_devices() {
    EngineControl& control = audio_engine().control;
    std::lock_guard hold(control.lock);
    return list_copy(control.state.capture_list);
}

std::vector<DeviceEntry> audio_playback_devices() {
    EngineControl& control = audio_engine().control;
    std::lock_guard hold(control.lock);
    return list_copy(control.state.playback_list);
}

std::string audio_error_text() {
    EngineControl& control = audio_engine().control;
    std::lock_guard hold(control.lock);
    return control.state.error_text;
}

bool audio_microphone_missing() {
    EngineControl& control = audio_engine().control;
    std::lock_guard hold(control.lock);
    // True only while the default is open in place of a chosen microphone that was not found at
    // the last opening.
    return control.state.microphone_missing;
}

bool audio_speakers_missing() {
    EngineControl& control = audio_engine().control;
    std::lock_guard hold(control.lock);
    return control.state.speakers_missing;
}
