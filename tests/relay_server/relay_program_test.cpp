// The murmelo_relay program: its flags, the port line, SIGTERM and SIGINT.
#include "relay_server.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

// Runs the relay as a child process and judges it from outside, by its exit status, its log on
// stderr and what a client on a socket sees; the last test calls the flag parser directly in this
// process. Bytes from the child go through pump into text_, wait_line cuts them into lines_, and
// output puts the two back together. The tests that connect start the relay on port 0, so they
// must learn the real port from its log with read_port first. wait_exit reaps the child and
// records that, which tells the destructor whether there is still a process to kill.
extern char** environ;

using namespace relay_test;

namespace {

// The program with its stderr on a pipe.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries these actions out in the order they were added: stderr has to become a
        // copy of the write end before both pipe descriptors are closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        args.insert(args.begin(), RELAY_PROGRAM);
        std::vector<char*> argv;
        // argv points into the strings of args, so the program name is inserted before this loop;
        // an insert after it could move the strings and leave dangling pointers.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, RELAY_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its copy of the write end, otherwise read would never report end of
        // file after the child ends.
        close(fds[1]);
        err_ = fds[0];
        // Only the read end becomes non-blocking. The two ends of a pipe have separate status
        // flags, so the child's writes to stderr still block as usual.
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Program() {
        // Once wait_exit has reaped the child its pid may belong to another process, so it must
        // not be signalled again. The waitpid after SIGKILL keeps a zombie from staying behind.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }

    // Reads stderr until a line matches; the match, or empty at the time-out.
    std::smatch wait_line(const std::regex& pattern, Ms timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            size_t start = 0;
            // Moves whole lines to lines_ and leaves an unfinished one in text_ for the next read:
            // "ab\ncd" gives the line "ab" and keeps "cd".
            while (true) {
                size_t end = text_.find('\n', start);
                if (end == std::string::npos) break;
                lines_.push_back(text_.substr(start, end - start));
                start = end + 1;
            }
            text_.erase(0, start);
            // checked_ lives on between calls, so each line is tested once and a later call goes
            // on after the last match. Lines already read are tested before the deadline is looked
            // at.
            for (; checked_ < lines_.size(); checked_++) {
                std::smatch m;
                if (std::regex_search(lines_[checked_], m, pattern)) {
                    // A smatch holds iterators into the string it searched, and lines_ may move
                    // its strings as it grows. The search is repeated on a member copy, so the
                    // result stays valid until the next match or the end of the Program.
                    matched_ = lines_[checked_];
                    std::regex_search(matched_, m, pattern);
                    // The return skips the loop's own increment; without this one the next call
                    // would find the same line again.
                    checked_++;
                    return m;
                }
            }
            auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
            // End of file gives an empty result at once, so a relay that died early does not cost
            // the whole time-out.
            if (left.count() <= 0 || !pump(left)) return {};
        }
    }
    // Everything it wrote so far.
    std::string output() {
        pump(Ms(0));
        std::string all;
        for (auto& l : lines_) all += l + "\n";
        return all + text_;
    }
    void signal(int number) { kill(pid_, number); }
    // The reader of its stderr goes away.
    void close_log() {
        close(err_);
        err_ = -1;
    }
    // The exit status, or -1 when it did not end in time.
    int wait_exit(Ms timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                pump(Ms(0));
                // A death by signal becomes 128 plus its number, as in a shell: an unhandled
                // SIGTERM (15) gives 143, which no test here takes for a clean 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // Serves as the pause between two looks at the child and also drains the pipe, so that
            // a child with much to log does not block on a full one. After close_log the
            // descriptor is -1, which poll ignores, and this is just a 20 ms sleep.
            pump(Ms(20));
        }
        return -1;
    }
    bool started() const { return pid_ > 0; }

private:
    // Reads what is there (waiting up to `timeout`); false at end of file.
    bool pump(Ms timeout) {
        pollfd p{err_, POLLIN, 0};
        // A time-out counts as "still open", as does a failed read below; only a read of 0 bytes
        // means that every write end is closed.
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
        char buffer[4096];
        ssize_t n = read(err_, buffer, sizeof buffer);
        if (n > 0) text_.append(buffer, static_cast<size_t>(n));
        return n != 0;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::string text_;
    std::vector<std::string> lines_;
    // Index of the first entry of lines_ that wait_line has not tested yet.
    size_t checked_ = 0;
    std::string matched_;
};

uint16_t read_port(Program& program) {
    auto m = program.wait_line(std::regex(R"(^relay: listening on 127\.0\.0\.1:(\d+)$)"), Ms(5000));
    if (m.empty()) return 0;
    return static_cast<uint16_t>(std::stoi(m[1].str()));
}

// An ASSERT in here leaves only this helper, which is why the tests that call it do nothing
// afterwards.
void stops_cleanly_on(int number, const char* name) {
    Program program({"--listen", "127.0.0.1", "--port", "0"});
    ASSERT_TRUE(program.started());
    uint16_t port = read_port(program);
    ASSERT_NE(port, 0) << program.output();
    TestClient client;
    ASSERT_TRUE(client.connect(port)) << client.error();
    uint32_t id = client.read_welcome();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(client.send_json(join_message("0000000000000001")));
    // The room list shows that the relay has handled the join, so the signal meets a client that
    // is fully in a room.
    ASSERT_TRUE(client.read_kind("room").has_value());

    program.signal(number);
    EXPECT_TRUE(client.wait_closed(Ms(3000)));
    EXPECT_EQ(client.close_code(), 1001);
    EXPECT_EQ(client.close_text(), "the relay is stopping");
    EXPECT_EQ(program.wait_exit(Ms(5000)), 0) << program.output();
    std::string out = program.output();
    // The count is 1 because the client was still connected when the signal came.
    EXPECT_NE(out.find(std::string("relay: stopping (") + name + "); closing 1 connections"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("relay: stopped\n"), std::string::npos) << out;
}

TEST(RelayProgram, PrintsThePortAndStopsOnSigterm) {
    stops_cleanly_on(SIGTERM, "SIGTERM");
}

TEST(RelayProgram, StopsOnSigint) {
    stops_cleanly_on(SIGINT, "SIGINT");
}

// A reader of its log that goes away (a pipe to a program that ended) does
// not end the relay: without SIGPIPE ignored, the next line would.
TEST(RelayProgram, KeepsServingWhenItsLogReaderIsGone) {
    Program program({"--listen", "127.0.0.1", "--port", "0"});
    uint16_t port = read_port(program);
    ASSERT_NE(port, 0) << program.output();
    // Comes after read_port, which needs the pipe. From here on a failure can show no more log, so
    // the checks below print none.
    program.close_log();
    for (int i = 0; i < 3; i++) {
        TestClient client; // each one logs lines into the broken pipe
        ASSERT_TRUE(client.connect(port)) << client.error();
        EXPECT_NE(client.read_welcome(), 0u);
    }
    program.signal(SIGTERM);
    // A relay killed by SIGPIPE (13) would give 141 here.
    EXPECT_EQ(program.wait_exit(Ms(5000)), 0);
}

TEST(RelayProgram, StopsAtOnceWithAStalledClient) {
    // A client that sends a request half and then nothing: the stop does not
    // wait for its handshake time-out.
    Program program({"--listen", "127.0.0.1", "--port", "0", "--handshake-timeout", "30"});
    uint16_t port = read_port(program);
    ASSERT_NE(port, 0) << program.output();
    net::io_context ioc;
    tcp::socket raw(ioc);
    raw.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // The blank line that ends an HTTP request head is left out, so the relay has to go on waiting
    // for the rest.
    std::string half = "GET /voice HTTP/1.1\r\nHost: x\r\n";
    net::write(raw, net::buffer(half));
    // Gives the relay time to accept the connection and read the half request before the signal.
    std::this_thread::sleep_for(Ms(100));
    auto start = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Ms(5000)), 0) << program.output();
    // Far below the 30 s handshake time-out, so a stop that waited for the client could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(RelayProgram, RefusesBadFlagsAndFiles) {
    Program bad_flag({"--bogus", "1"});
    // Flags that cannot be parsed end with 2; flags that parse but name something unusable, as the
    // certificate and the address below, end with 1.
    EXPECT_EQ(bad_flag.wait_exit(Ms(5000)), 2);
    EXPECT_NE(bad_flag.output().find("relay: unknown flag --bogus"), std::string::npos);
    // One more digit's worth than 16 bits hold: ports end at 65535.
    Program bad_port({"--port", "70000"});
    EXPECT_EQ(bad_port.wait_exit(Ms(5000)), 2);
    EXPECT_NE(bad_port.output().find("--port does not take \"70000\""), std::string::npos);
    Program bad_cert({"--port", "0", "--cert", "/nonexistent.pem", "--key", "/nonexistent.key"});
    EXPECT_EQ(bad_cert.wait_exit(Ms(5000)), 1);
    EXPECT_NE(bad_cert.output().find("relay: could not read the certificate /nonexistent.pem"),
              std::string::npos)
        << bad_cert.output();
    Program bad_address({"--listen", "not-an-address", "--port", "0"});
    EXPECT_EQ(bad_address.wait_exit(Ms(5000)), 1);
}

TEST(RelayProgram, FlagsSetTheLimits) {
    relay_server::ServerConfig config;
    bool help = false;
    std::string error;
    ASSERT_TRUE(relay_server::parse_flags({"--listen",
                                           "::1",
                                           "--port",
                                           "0",
                                           "--room-size",
                                           "20",
                                           "--max-message",
                                           "2048",
                                           "--control-rate",
                                           "3",
                                           "--voice-rate",
                                           "60",
                                           "--keepalive",
                                           "0.5",
                                           "--idle-timeout",
                                           "30",
                                           "--stall-timeout",
                                           "2",
                                           "--handshake-timeout",
                                           "4",
                                           "--max-clients",
                                           "7",
                                           "--max-per-address",
                                           "2",
                                           "--queue-bytes",
                                           "4096",
                                           "--flush-interval",
                                           "0.5",
                                           "--max-handshakes",
                                           "9",
                                           "--connect-rate",
                                           "3",
                                           "--log-rate",
                                           "20"},
                                          config, help, error))
        << error;
    EXPECT_FALSE(help);
    EXPECT_EQ(config.listen, "::1");
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.limits.room_size, 20u);
    EXPECT_EQ(config.limits.largest_incoming, 2048u);
    EXPECT_EQ(config.limits.control_per_second, 3);
    // No flag names this burst; it follows from the rate, here 2 * 3. The voice burst is likewise
    // 3 * 60, and the frame limit 10 * 60.
    EXPECT_EQ(config.limits.control_burst, 6);
    EXPECT_EQ(config.limits.voice_per_second, 60);
    EXPECT_EQ(config.limits.voice_burst, 180);
    EXPECT_EQ(config.limits.frames_per_second, 600);
    EXPECT_EQ(config.max_handshakes, 9u);
    EXPECT_EQ(config.connects_per_second, 3);
    EXPECT_EQ(config.limits.log_per_second, 20);
    EXPECT_EQ(config.limits.keepalive_ns, 500 * relay_server::ns_per_ms);
    EXPECT_EQ(config.limits.idle_ns, 30 * relay_server::ns_per_second);
    EXPECT_EQ(config.limits.stall_ns, 2 * relay_server::ns_per_second);
    EXPECT_EQ(config.handshake_ns, 4 * relay_server::ns_per_second);
    EXPECT_EQ(config.max_clients, 7u);
    EXPECT_EQ(config.max_per_address, 2u);
    EXPECT_EQ(config.limits.voice_queue_bytes, 4096u);
    // Checks fine enough for the shortest interval (the keep-alive).
    EXPECT_EQ(config.limits.check_interval_ns, 125 * relay_server::ns_per_ms);
    EXPECT_EQ(config.tick_ns, 125 * relay_server::ns_per_ms / relay_server::check_group_count);
    // This flag counts in milliseconds, so 0.5 is 500,000 ns, while the same 0.5 for --keepalive
    // means half a second.
    EXPECT_EQ(config.flush_interval_ns, 500'000);
    EXPECT_FALSE(relay_server::parse_flags({"--flush-interval", "101"}, config, help, error));
    // Zero is a valid flush interval, but the keep-alive below refuses it.
    EXPECT_TRUE(relay_server::parse_flags({"--flush-interval", "0"}, config, help, error));
    EXPECT_EQ(config.flush_interval_ns, 0);
    EXPECT_FALSE(relay_server::parse_flags({"--keepalive", "0"}, config, help, error));
    EXPECT_FALSE(relay_server::parse_flags({"--max-message", "20000"}, config, help, error));
    EXPECT_FALSE(relay_server::parse_flags({"--port"}, config, help, error));
    EXPECT_TRUE(relay_server::parse_flags({"--help"}, config, help, error));
    EXPECT_TRUE(help);
}

} // namespace
