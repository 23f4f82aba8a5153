// Room key, character name and freshness from the link blocks.
#include "shell/link.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(RoomKey, IsFnv1aOfAddressAndMap) {
    MumbleContext context{};
    context.map_id = 1;
    // The address is all zero and the map is 1, the same input the tick tests set up, so they
    // expect this key too. A change in the hash or in the bytes it covers breaks both.
    EXPECT_EQ(room_key(context), "6c87646ff7553914");
}

TEST(RoomKey, NoKeyOnMapZeroWhateverTheServer) {
    MumbleContext context{};
    // A filled address shows that map 0 alone is enough to give no key.
    std::memset(context.server_address, 0x7F, sizeof context.server_address);
    EXPECT_EQ(room_key(context), std::nullopt);
}

TEST(RoomKey, DependsOnExactlyTheFirst32Bytes) {
    MumbleContext a{}, b{};
    a.map_id = b.map_id = 38;
    a.server_address[3] = b.server_address[3] = 9;
    a.ui_state = competitive_mode_bit; // later fields do not name the room
    b.further[0] = 1;
    EXPECT_EQ(room_key(a), room_key(b));
    // A hash that stopped short of index 27 would still give equal keys here.
    b.server_address[27] = 1;
    EXPECT_NE(room_key(a), room_key(b));
    std::optional<std::string> key = room_key(a);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 16u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Taking the array by reference keeps sizeof at 512 bytes, where a pointer would give its own
// size. Clearing first terminates shorter texts; one of 256 units fills the block and has no
// terminator.
void set_identity(char16_t (&identity)[256], const std::u16string& text) {
    std::memset(identity, 0, sizeof identity);
    std::memcpy(identity, text.data(), std::min<size_t>(text.size(), 256) * sizeof(char16_t));
}

TEST(CharacterName, ReadsTheNameMember) {
    struct Case {
        std::u16string identity;
        std::string name;
    } cases[] = {
        {u"{\"name\":\"Aeris Vell\",\"map_id\":38}", "Aeris Vell"},
        {u"{\"name\":\"Zo\u00EB \U0001F600\"}", "Zo\xC3\xAB \xF0\x9F\x98\x80"},
        {u"{\"name\":5}", ""},
        {u"{\"race\":\"Norn\"}", ""},
        {u"[\"name\"]", ""},
        {u"not json", ""},
        {u"", ""},
        {u"{\"name\":\"x\"", ""},
        {std::u16string(u"{\"name\":\"a\"}") + char16_t(0xD800), ""}, // a lone surrogate
    };
    for (const Case& c : cases) {
        char16_t identity[256];
        set_identity(identity, c.identity);
        EXPECT_EQ(character_name(identity), c.name);
    }
}

TEST(CharacterName, AFullBlockWithoutTerminatorIsReadWhole) {
    // The opening takes 9 units and the closing 2, so 245 letters bring the text to exactly 256.
    std::u16string text = u"{\"name\":\"" + std::u16string(256 - 11, u'n') + u"\"}";
    ASSERT_EQ(text.size(), 256u);
    char16_t identity[256];
    set_identity(identity, text);
    EXPECT_EQ(character_name(identity), std::string(245, 'n'));
}

TEST(Freshness, StaleExactlyAQuarterSecondAfterGameplay) {
    HostLink host{};
    int64_t last = 0;
    host.in_gameplay = 1;
    EXPECT_TRUE(link_is_fresh(host, 1'000'000'000, last));
    EXPECT_EQ(last, 1'000'000'000);
    host.in_gameplay = 0;
    // Outside gameplay the stored time stays at 1 s, so the age is 249,999,999 ns here and exactly
    // 250,000,000 ns, already stale, on the next line.
    EXPECT_TRUE(link_is_fresh(host, 1'000'000'000 + 249'999'999, last));
    EXPECT_FALSE(link_is_fresh(host, 1'000'000'000 + 250'000'000, last));
    host.in_gameplay = 1;
    EXPECT_TRUE(link_is_fresh(host, 5'000'000'000, last));
}

TEST(CompetitiveMode, IsBit0x10OfTheUiState) {
    MumbleLink link{};
    // 0xEF sets the low eight bits except 0x10, so a test of the wrong bit among them would return
    // true.
    link.context.ui_state = 0xEF;
    EXPECT_FALSE(in_competitive_mode(link));
    link.context.ui_state = 0x10;
    EXPECT_TRUE(in_competitive_mode(link));
}

} // namespace
