// How long a voice frame takes from one client to another through the
// reference relay on loopback. A bare Beast client sends a frame; the other
// client sends it straight back; the round trip is two client-to-client
// trips. The other client is the module's relay client (its receive path,
// voice-out queue and sender thread) or, as the baseline, a second bare
// Beast client that echoes on its own thread.
#include "bench_module.h"
#include "reference_relay.h"
#include "relay_test_support.h"

#include <benchmark/benchmark.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

const std::string room_key = "00000000000000be";

// A bare client: joins the room and reads its own id from "welcome".
struct BareClient {
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    uint32_t id = 0;

    BareClient(uint16_t port, const std::string& name) {
        tcp::resolver resolver(io);
        boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws.handshake("127.0.0.1", "/voice");
        ws.text(true);
        ws.write(boost::asio::buffer(R"({"t":"join","v":1,"room":")" + room_key + R"(","name":")" +
                                     name + R"("})"));
        beast::flat_buffer buffer;
        while (id == 0) {
            ws.read(buffer);
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            size_t at = text.find(R"("t":"welcome")");
            size_t id_at = text.find(R"("id":)");
            if (at != std::string::npos && id_at != std::string::npos)
                id = static_cast<uint32_t>(std::stoul(text.substr(id_at + 5)));
        }
    }
    // The next binary message, skipping lists and keep-alives.
    std::string next_frame() {
        beast::flat_buffer buffer;
        for (;;) {
            ws.read(buffer);
            if (!ws.got_text()) return beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
        }
    }
    void send_frame(const std::string& frame) {
        ws.binary(true);
        ws.write(boost::asio::buffer(frame));
    }
};

// What a capture chain would hand over: position and packet.
std::string outgoing_frame(uint32_t sequence) {
    std::string frame(12 + 60, '\0');
    std::memcpy(frame.data() + 12, &sequence, sizeof sequence);
    return frame;
}

void report(benchmark::State& state, std::vector<double>& trips) {
    std::sort(trips.begin(), trips.end());
    if (trips.empty()) return;
    state.counters["median_us"] = trips[trips.size() / 2];
    state.counters["p99_us"] = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
}

// Voice comes every 20 ms; the relay drops a client that sends much faster.
void pace(benchmark::State& state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    state.ResumeTiming();
}

// Sends one frame and waits for it to come back; microseconds.
double round_trip(BareClient& sender, uint32_t sequence) {
    auto begin = std::chrono::steady_clock::now();
    sender.send_frame(outgoing_frame(sequence));
    for (;;) {
        std::string back = sender.next_frame();
        uint32_t got = 0;
        if (back.size() >= 20) std::memcpy(&got, back.data() + 16, sizeof got);
        if (got == sequence) break;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
        .count();
}

// The module's client sends back what it receives, as a capture chain would.
void echo_voice(uint32_t, VoicePosition, const uint8_t* packet, size_t length) {
    relay_queue_voice(packet, length);
}

void BM_TwoTripsThroughTheModuleClient(benchmark::State& state) {
    BenchModule module;
    ReferenceRelay relay_server;
    RelayConfig config;
    config.servers = {{"Local", "127.0.0.1", relay_server.port, false}};
    config.push_voice = echo_voice;
    config.keep_speakers = [](const std::vector<uint32_t>&) {};
    config.remove_all_speakers = [] {};
    relay_start(config);
    set_intent(intent_for(room_key));
    BareClient sender(relay_server.port, "sender");
    eventually([] { return relay_status() == RelayStatus::InRoom && members().size() == 1; });
    std::vector<double> trips;
    uint32_t sequence = 0;
    for (auto _ : state) {
        trips.push_back(round_trip(sender, ++sequence));
        pace(state);
    }
    report(state, trips);
    relay_stop();
}
BENCHMARK(BM_TwoTripsThroughTheModuleClient)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_TwoTripsThroughABareClient(benchmark::State& state) {
    ReferenceRelay relay_server;
    BareClient sender(relay_server.port, "sender");
    BareClient echo(relay_server.port, "echo");
    std::atomic<bool> done{false};
    std::thread echoing([&] {
        try {
            while (!done) {
                std::string frame = echo.next_frame();
                echo.send_frame(frame.substr(4));
            }
        } catch (const std::exception&) {}
    });
    std::vector<double> trips;
    uint32_t sequence = 0;
    for (auto _ : state) {
        trips.push_back(round_trip(sender, ++sequence));
        pace(state);
    }
    report(state, trips);
    done = true;
    beast::error_code ignored;
    echo.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    echoing.join();
}
BENCHMARK(BM_TwoTripsThroughABareClient)->Iterations(500)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
