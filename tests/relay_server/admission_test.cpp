// Whom the listener lets in, on its own, with the time given by the test:
// addresses and their keys, connections at once and a second from one
// address, the handshake time near the cap, the refusal lines.
#include "admission.h"

#include <gtest/gtest.h>

using namespace relay_server;

namespace {

constexpr int64_t one_second_ns = 1'000'000'000;

TEST(Admission, AddressesAreCountedByHostOrIpv6Network) {
    struct Case {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:10.1.2.3", "10.1.2.3"}, // IPv4 on an IPv6 socket
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const Case& c : cases) EXPECT_EQ(address_key(c.address), c.key) << c.address;
}

// A connection that is let in and goes at once, as a refused upgrade does.
Admission knock(AddressTable& table, const std::string& key, size_t most, double rate,
                int64_t now) {
    Admission result = admit_connection(table, key, most, rate, now);
    if (result == Admission::Admitted) {
        address_opened(table, key);
        address_closed(table, key);
    }
    return result;
}

// The burst is the larger of the connections at once and twice the rate;
// after it, a token per 1/rate s, and other addresses keep their own.
TEST(Admission, NewConnectionsFromOneAddressAtTheirRate) {
    AddressTable table;
    for (int i = 0; i < 3; i++) EXPECT_EQ(knock(table, "a", 3, 1, 0), Admission::Admitted) << i;
    EXPECT_EQ(knock(table, "a", 3, 1, 0), Admission::TooFast);
    EXPECT_EQ(knock(table, "b", 3, 1, 0), Admission::Admitted);
    EXPECT_EQ(knock(table, "a", 3, 1, one_second_ns / 2), Admission::TooFast);
    EXPECT_EQ(knock(table, "a", 3, 1, one_second_ns), Admission::Admitted);
    EXPECT_EQ(knock(table, "a", 3, 1, one_second_ns), Admission::TooFast);

    AddressTable fast; // 4 a second: bursts of 8, above the 2 at once
    for (int i = 0; i < 8; i++) EXPECT_EQ(knock(fast, "a", 2, 4, 0), Admission::Admitted) << i;
    EXPECT_EQ(knock(fast, "a", 2, 4, 0), Admission::TooFast);
    EXPECT_EQ(knock(fast, "a", 2, 4, one_second_ns / 4), Admission::Admitted);
}

// Open connections count until they close; one refused for their number
// spends none of the address's rate.
TEST(Admission, ConnectionsAtOnceFromOneAddress) {
    AddressTable table; // 2 at once; 1.5 a second, bursts of 3
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(admit_connection(table, "a", 2, 1.5, 0), Admission::Admitted);
        address_opened(table, "a");
    }
    EXPECT_EQ(table["a"].connections, 2u);
    EXPECT_EQ(admit_connection(table, "a", 2, 1.5, 0), Admission::TooMany);
    EXPECT_EQ(admit_connection(table, "a", 2, 1.5, 0), Admission::TooMany);
    address_closed(table, "a");
    EXPECT_EQ(admit_connection(table, "a", 2, 1.5, 0), Admission::Admitted); // the third token
    address_opened(table, "a");
    address_closed(table, "a");
    EXPECT_EQ(admit_connection(table, "a", 2, 1.5, 0), Admission::TooFast);
    // Closing more than was opened never wraps the count.
    address_closed(table, "a");
    address_closed(table, "a");
    address_closed(table, "never seen");
    EXPECT_EQ(table["a"].connections, 0u);
}

// An address is forgotten once it has no connection and its rate is whole
// again: remembering it any longer would only cost memory.
TEST(Admission, IdleAddressesAreForgottenOnceTheirRateRecovered) {
    AddressTable table; // 3 at once, 1 a second: bursts of 3
    ASSERT_EQ(knock(table, "spent", 3, 1, 0), Admission::Admitted);
    ASSERT_EQ(admit_connection(table, "open", 3, 1, 0), Admission::Admitted);
    address_opened(table, "open");
    forget_idle_addresses(table, 3, 1, one_second_ns - 1);
    EXPECT_EQ(table.count("spent"), 1u);
    forget_idle_addresses(table, 3, 1, one_second_ns);
    EXPECT_EQ(table.count("spent"), 0u);
    forget_idle_addresses(table, 3, 1, 100 * one_second_ns);
    EXPECT_EQ(table.count("open"), 1u);
    address_closed(table, "open");
    forget_idle_addresses(table, 3, 1, 100 * one_second_ns);
    EXPECT_TRUE(table.empty());
}

TEST(Admission, HandshakesNearTheCapGetAFifthOfTheTime) {
    struct Case {
        size_t in_progress, cap;
        int64_t full, expected;
    };
    const Case cases[] = {
        {0, 4, 10 * one_second_ns, 10 * one_second_ns},
        {2, 4, 10 * one_second_ns, 10 * one_second_ns},
        {3, 4, 10 * one_second_ns, 2 * one_second_ns},
        {4, 4, 10 * one_second_ns, 2 * one_second_ns},
        {749, 1000, 5, 5},
        {750, 1000, 5, 1},
        {750, 1000, 4, 1}, // never no time at all
    };
    for (const Case& c : cases)
        EXPECT_EQ(handshake_time(c.in_progress, c.cap, c.full), c.expected)
            << c.in_progress << " of " << c.cap;
}

TEST(Admission, RefusalLinesAtMostOneASecondWithACountOfTheRest) {
    RefusalLog log;
    EXPECT_EQ(refusal_line(log, "first", 5 * one_second_ns), "first");
    EXPECT_EQ(refusal_line(log, "second", 5 * one_second_ns), std::nullopt);
    EXPECT_EQ(refusal_line(log, "third", 6 * one_second_ns - 1), std::nullopt);
    EXPECT_EQ(refusal_line(log, "fourth", 6 * one_second_ns), "fourth (2 more not logged)");
    EXPECT_EQ(refusal_line(log, "fifth", 7 * one_second_ns), "fifth");
}

} // namespace
