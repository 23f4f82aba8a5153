// What operators use: the metrics endpoint (and that it is no way in), the
// configuration file, the certificate reload on SIGHUP, --processes, and
// credentials kept out of the log.
#include "cluster.h"
#include "cluster_fixture.h"
#include "metrics.h"
#include "nats_link.h"
#include "relay_server.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <dirent.h>

using namespace relay_test;
using relay_server::ns_per_second;

namespace {

// One HTTP exchange on a raw socket: what the relay answered, until it closed.
std::string exchange(uint16_t port, const std::string& request, Ms timeout = Ms(3000)) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return "";
    net::write(socket, net::buffer(request), ec);
    std::string answer;
    char buffer[4096];
    auto deadline = Clock::now() + timeout;
    socket.non_blocking(true);
    while (Clock::now() < deadline) {
        size_t n = socket.read_some(net::buffer(buffer), ec);
        if (ec == net::error::would_block) {
            std::this_thread::sleep_for(Ms(5));
            continue;
        }
        if (ec) break;
        answer.append(buffer, n);
    }
    return answer;
}

uint16_t metrics_port_of(Child& relay) {
    auto m =
        relay.wait_line(std::regex(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)"), Ms(5000));
    return m.empty() ? 0 : static_cast<uint16_t>(std::stoi(m[1].str()));
}

TEST(Metrics, AnswersGetMetricsAndNothingElse) {
    TempDir dir;
    Relay relay(dir.path, 0, {"--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(relay.wait_ready()) << relay.child->output();
    uint16_t port = metrics_port_of(*relay.child);
    ASSERT_NE(port, 0);
    TestClient client;
    ASSERT_TRUE(client.connect(relay.port));
    client.read_welcome();

    std::string ok = exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
    EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_NE(ok.find("\nmurmelo_relay_clients 1\n"), std::string::npos) << ok;
    EXPECT_NE(ok.find("# TYPE murmelo_relay_frames_dropped_total counter\n"), std::string::npos);
    EXPECT_EQ(ok.find("nats"), std::string::npos); // no cluster, no NATS figures

    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"another path", "GET /metrics/x HTTP/1.1\r\n\r\n", "404"},
        {"the voice path", "GET /voice HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "404"},
        {"a query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", "404"},
        {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405"},
        {"not HTTP", "hello there\r\n\r\n", "400"},
        {"a request without end", std::string(5000, 'a'), "400"},
    };
    for (const Case& c : cases) {
        std::string answer = exchange(port, c.request);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u)
            << c.what << ": " << answer;
    }
}

// Connections that never send a whole request: at most 8 are kept, the
// ninth is closed at once, and the kept ones go after 5 s.
TEST(Metrics, IdleConnectionsAreCappedAndTimedOut) {
    TempDir dir;
    Relay relay(dir.path, 0, {"--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(relay.wait_ready()) << relay.child->output();
    uint16_t port = metrics_port_of(*relay.child);
    ASSERT_NE(port, 0);
    net::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < 8; i++) {
        idle.push_back(std::make_unique<tcp::socket>(ioc));
        idle.back()->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        net::write(*idle.back(), net::buffer(std::string("GET /met")));
    }
    std::this_thread::sleep_for(Ms(200));
    auto start = Clock::now();
    EXPECT_EQ(exchange(port, "GET /metrics HTTP/1.1\r\n\r\n", Ms(1000)), "");
    EXPECT_LT(Clock::now() - start, Ms(900)); // closed, not left waiting
    char byte;
    beast::error_code ec;
    idle[0]->read_some(net::buffer(&byte, 1), ec); // the relay's time-out ends it
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_GE(Clock::now() - start, Ms(4000));
    EXPECT_LT(Clock::now() - start, Ms(7000));
    // And then there is room again.
    EXPECT_EQ(exchange(port, "GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

TEST(Metrics, AClusterMemberShowsItsNodeAndNats) {
    if (std::string(NATS_SERVER).empty()) GTEST_SKIP() << "no nats-server";
    Deployment d(2, {"--metrics", "127.0.0.1:0"});
    ASSERT_TRUE(d.ready()) << d.logs();
    uint16_t port = metrics_port_of(*d.relays[0]->child);
    // The other process is heard within a heartbeat or two of its start.
    std::string text;
    auto deadline = Clock::now() + Ms(3000);
    do {
        text = exchange(port, "GET /metrics HTTP/1.1\r\n\r\n");
    } while (text.find("\nmurmelo_relay_cluster_nodes 1\n") == std::string::npos &&
             Clock::now() < deadline);
    EXPECT_NE(text.find("\nmurmelo_relay_nats_connected 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nmurmelo_relay_cluster_nodes 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nmurmelo_relay_cluster_node 0\n"), std::string::npos) << text;
}

TEST(Metrics, AddressesAreTakenWithTheirPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1:9100", true, "127.0.0.1", 9100},
                                           {"[::1]:0", true, "::1", 0},
                                           {"::1:9100", false, "", 0},
                                           {"127.0.0.1", false, "", 0},
                                           {":9100", false, "", 0},
                                           {"127.0.0.1:65536", false, "", 0},
                                           {"127.0.0.1:9x", false, "", 0}}) {
        std::string host;
        uint16_t port = 0;
        EXPECT_EQ(relay_server::split_host_port(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    // The relay refuses a port out of range or not a number, also for its
    // workers, rather than serve the metrics on every address.
    TempDir dir;
    for (const char* address : {"127.0.0.1:65536", "127.0.0.1:9x"}) {
        Child one({RELAY_PROGRAM, "--listen", "127.0.0.1", "--port", "0", "--metrics", address},
                  dir.path + "/one.log");
        EXPECT_EQ(one.wait_exit(Ms(5000)), 1) << one.output();
        EXPECT_NE(one.output().find("is not ADDR:PORT for the metrics"), std::string::npos)
            << one.output();
    }
}

std::string write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    return path;
}

TEST(ConfigFile, EveryFlagHasAKeyAndTheCommandLineWins) {
    TempDir dir;
    std::string path =
        write_file(dir.path + "/relay.conf", "# the relay\n"
                                             "listen = 127.0.0.1\n"
                                             "  port = 9000  \n"
                                             "\n"
                                             "room-size = 20\n"
                                             "nats = nats://user:pa=ss@10.0.0.1:4222\n"
                                             "drain = 2.5\n"
                                             "metrics = 127.0.0.1:9100\n"
                                             "processes = 4\n");
    std::vector<std::string> args;
    std::string error;
    ASSERT_TRUE(relay_server::read_config_file(path, args, error)) << error;
    std::vector<std::string> command = {"--room-size", "30"};
    args.insert(args.end(), command.begin(), command.end());
    relay_server::ServerConfig config;
    relay_server::ProgramOptions program;
    bool help = false;
    ASSERT_TRUE(relay_server::parse_flags(args, config, help, error, &program)) << error;
    EXPECT_EQ(config.listen, "127.0.0.1");
    EXPECT_EQ(config.port, 9000);
    EXPECT_EQ(config.limits.room_size, 30u);
    EXPECT_EQ(config.cluster.nats, "nats://user:pa=ss@10.0.0.1:4222"); // only the first '=' splits
    EXPECT_EQ(config.drain_ns, 2'500'000'000);
    EXPECT_EQ(config.metrics, "127.0.0.1:9100");
    EXPECT_EQ(program.processes, 4u);

    struct Case {
        const char* line;
        const char* error;
    };
    for (const Case& c :
         std::vector<Case>{{"port", ":2: not \"key = value\""},
                           {"= 3", ":2: not \"key = value\""},
                           {"bogus = 1", ":2: unknown flag --bogus"},
                           {"port = 70000", ":2: --port does not take \"70000\""},
                           {"config = other.conf", ":2: \"config\" goes on the command line only"},
                           {"nats-secret = /nonexistent", ":2: --nats-secret: could not read"}}) {
        write_file(path, std::string("# first\n") + c.line + "\n");
        std::vector<std::string> out;
        EXPECT_FALSE(relay_server::read_config_file(path, out, error)) << c.line;
        EXPECT_NE(error.find(path + c.error), std::string::npos) << error;
    }
    EXPECT_FALSE(relay_server::read_config_file(dir.path + "/missing.conf", args, error));
}

TEST(ConfigFile, TheProgramReadsItAndRefusesABadOne) {
    TempDir dir;
    std::string good = write_file(dir.path + "/good.conf", "listen = 127.0.0.1\nport = 0\n");
    Child relay({RELAY_PROGRAM, "--config", good}, dir.path + "/good.log");
    EXPECT_FALSE(
        relay.wait_line(std::regex(R"(relay: listening on 127\.0\.0\.1:\d+)"), Ms(5000)).empty())
        << relay.output();
    EXPECT_EQ(relay.stop(SIGTERM, Ms(5000)), 0);
    std::string bad = write_file(dir.path + "/bad.conf", "port = -1\n");
    Child refused({RELAY_PROGRAM, "--config", bad}, dir.path + "/bad.log");
    EXPECT_EQ(refused.wait_exit(Ms(5000)), 2);
    EXPECT_NE(refused.output().find(bad + ":1: --port does not take \"-1\""), std::string::npos)
        << refused.output();
}

// Two CAs and a server certificate from each, made with openssl.
struct Certificates {
    TempDir dir;
    bool ok = false;
    Certificates() {
        std::ofstream(dir.path + "/ext.cnf")
            << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        std::string script = "cd " + dir.path;
        for (const char* n : {"one", "two"}) {
            std::string name = n;
            script += " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                      " -nodes -keyout ca-" +
                      name + ".key -out ca-" + name + ".pem -days 2 -subj /CN=ca-" + name +
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout " +
                      name + ".key -out " + name +
                      ".csr -subj /CN=localhost"
                      " && openssl x509 -req -in " +
                      name + ".csr -CA ca-" + name + ".pem -CAkey ca-" + name +
                      ".key -CAcreateserial -out " + name + ".pem -days 2 -extfile ext.cnf";
        }
        ok = std::system((script + " >" + dir.path + "/openssl.log 2>&1").c_str()) == 0;
    }
    // A client that trusts only that CA gets through.
    bool trusted_by(const std::string& ca, uint16_t port) const {
        ssl::context context(ssl::context::tls_client);
        context.load_verify_file(dir.path + "/ca-" + ca + ".pem");
        context.set_verify_mode(ssl::verify_peer);
        TestClient client;
        return client.connect(port, "/voice", &context) && client.read_welcome() != 0;
    }
};

TEST(Sighup, ReloadsTheCertificateAndKeepsTheConnections) {
    Certificates certs;
    ASSERT_TRUE(certs.ok) << "openssl failed; see " << certs.dir.path << "/openssl.log";
    const std::string& d = certs.dir.path;
    std::system(
        ("cp " + d + "/one.pem " + d + "/live.pem && cp " + d + "/one.key " + d + "/live.key")
            .c_str());
    Relay relay(d, 0, {"--cert", d + "/live.pem", "--key", d + "/live.key"});
    ASSERT_TRUE(relay.wait_ready()) << relay.child->output();
    EXPECT_TRUE(certs.trusted_by("one", relay.port));
    EXPECT_FALSE(certs.trusted_by("two", relay.port));
    ssl::context trusting(ssl::context::tls_client);
    trusting.load_verify_file(d + "/ca-one.pem");
    trusting.set_verify_mode(ssl::verify_peer);
    TestClient open;
    ASSERT_TRUE(open.connect(relay.port, "/voice", &trusting));
    uint32_t id = open.read_welcome();

    std::system(
        ("cp " + d + "/two.pem " + d + "/live.pem && cp " + d + "/two.key " + d + "/live.key")
            .c_str());
    relay.child->signal(SIGHUP);
    ASSERT_TRUE(relay.child->wait_for("relay: SIGHUP: TLS with the certificate", Ms(3000)))
        << relay.child->output();
    EXPECT_TRUE(certs.trusted_by("two", relay.port));
    EXPECT_FALSE(certs.trusted_by("one", relay.port));
    // The connection made before it goes on.
    ASSERT_TRUE(open.send_json(join_message("00000000000000aa", "still here")));
    auto list = open.read_kind("room");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)["members"][0]["id"], id);

    // A key that does not go with the certificate: the one before stays.
    std::system(("cp " + d + "/one.key " + d + "/live.key").c_str());
    relay.child->signal(SIGHUP);
    ASSERT_TRUE(relay.child->wait_for("the certificate before it stays", Ms(3000)))
        << relay.child->output();
    EXPECT_TRUE(certs.trusted_by("two", relay.port));
    EXPECT_EQ(relay.child->stop(SIGTERM, Ms(5000)), 0);
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> pids;
    std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                       "/children");
    pid_t pid;
    while (file >> pid) pids.push_back(pid);
    return pids;
}

// N processes on one port under one parent: clients land on both and hear
// each other; one killed is started again; SIGTERM ends them all.
TEST(Processes, WorkersShareThePortAndTheRooms) {
    if (std::string(NATS_SERVER).empty()) GTEST_SKIP() << "no nats-server";
    TempDir dir;
    NatsServer nats(dir.path);
    ASSERT_NE(nats.port, 0);
    Relay relay(
        dir.path, 0,
        {"--processes", "2", "--nats", nats.url(), "--nats-heartbeat", "0.2", "--drain", "0"});
    ASSERT_TRUE(relay.wait_ready()) << relay.child->output();
    EXPECT_TRUE(relay.child->wait_for("relay 1: listening on", Ms(100)));
    EXPECT_TRUE(relay.child->wait_for("relay 2: listening on", Ms(100)));
    std::vector<pid_t> workers = children_of(relay.child->pid());
    ASSERT_EQ(workers.size(), 2u);

    // Connections from new source ports spread over the two (SO_REUSEPORT);
    // enough of them that both get some.
    std::vector<std::unique_ptr<TestClient>> clients;
    std::set<uint32_t> nodes;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 16; i++) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect(relay.port));
        ids.push_back(clients.back()->read_welcome());
        nodes.insert(ids.back() >> 22);
    }
    EXPECT_EQ(nodes.size(), 2u);
    for (auto& c : clients) ASSERT_TRUE(c->send_json(join_message("00000000000000aa", "m")));
    bool everyone = false;
    while (auto list = clients[0]->read_kind("room", Ms(5000)))
        if ((everyone = (*list)["members"].size() == clients.size())) break;
    EXPECT_TRUE(everyone) << relay.child->output();

    kill(workers[1], SIGKILL);
    EXPECT_TRUE(relay.child->wait_for("ended (signal 9); starting it again", Ms(3000)))
        << relay.child->output();
    EXPECT_TRUE(relay.child->wait_for("relay: starting process", Ms(3000)));
    auto deadline = Clock::now() + Ms(5000);
    while (children_of(relay.child->pid()).size() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(Ms(20));
    EXPECT_EQ(children_of(relay.child->pid()).size(), 2u);
    EXPECT_EQ(relay.child->stop(SIGTERM, Ms(8000)), 0) << relay.child->output();
    EXPECT_TRUE(children_of(relay.child->pid()).empty());
}

TEST(Processes, NeedNatsAndALaterFaultOfOneStopsAll) {
    TempDir dir;
    Child alone({RELAY_PROGRAM, "--processes", "2"}, dir.path + "/alone.log");
    EXPECT_EQ(alone.wait_exit(Ms(5000)), 2);
    EXPECT_NE(alone.output().find("--processes needs --nats"), std::string::npos);
    // A prefix NATS cannot take: every process fails at its start, and the
    // parent ends with them instead of starting them again and again.
    Child bad({RELAY_PROGRAM, "--listen", "127.0.0.1", "--port", "0", "--processes", "2", "--nats",
               "nats://127.0.0.1:1", "--nats-prefix", "a..b"},
              dir.path + "/bad.log");
    EXPECT_EQ(bad.wait_exit(Ms(5000)), 1) << bad.output();
    EXPECT_NE(bad.output().find("could not start"), std::string::npos) << bad.output();
}

TEST(Credentials, StayOutOfTheLog) {
    struct Case {
        const char* urls;
        const char* shown;
    };
    for (const Case& c :
         std::vector<Case>{{"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
                           {"nats://user:secret@h:4222", "nats://***@h:4222"},
                           {"nats://token@h", "nats://***@h"},
                           {"tls://u:p@a:1,nats://b:2,c:d@e:3", "tls://***@a:1,nats://b:2,***@e:3"},
                           {"nats://h:4222/path@x", "nats://h:4222/path@x"}}) {
        EXPECT_EQ(relay_server::redact_urls(c.urls), c.shown) << c.urls;
    }
    // A NATS that is not there: the relay says whom it waits for, without
    // the password.
    TempDir dir;
    Child relay({RELAY_PROGRAM, "--listen", "127.0.0.1", "--port", "0", "--nats",
                 "nats://watcher:hunter2@127.0.0.1:1"},
                dir.path + "/relay.log");
    EXPECT_TRUE(relay.wait_for("relay: waiting for NATS at nats://***@127.0.0.1:1", Ms(5000)))
        << relay.output();
    relay.stop(SIGTERM, Ms(5000));
    EXPECT_EQ(relay.output().find("hunter2"), std::string::npos) << relay.output();
}

TEST(Subjects, TellNothingOfTheRoom) {
    using relay_server::room_subject;
    uint64_t room = 0x00000000000000aaull;
    std::string plain = room_subject("murmelo", "", room);
    EXPECT_EQ(plain.rfind("murmelo.room.", 0), 0u);
    EXPECT_EQ(plain.size(), std::string("murmelo.room.").size() + 32);
    EXPECT_EQ(plain.find("00000000000000aa"), std::string::npos);
    EXPECT_EQ(room_subject("murmelo", "", room), plain); // every process computes the same
    EXPECT_NE(room_subject("murmelo", "", room + 1), plain);
    EXPECT_NE(room_subject("murmelo", "s3cret", room).substr(13), plain.substr(13));
    for (const char* good : {"murmelo", "eu-west.relay_2", "A"})
        EXPECT_TRUE(relay_server::valid_subject_prefix(good)) << good;
    for (const std::string& bad :
         std::vector<std::string>{"", ".a", "a.", "a..b", "a b", "a*", "a>", std::string(65, 'a')})
        EXPECT_FALSE(relay_server::valid_subject_prefix(bad)) << bad;
}

} // namespace
