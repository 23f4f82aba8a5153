// Reading and writing the settings text: defaults, types, players, sections.
#include "fake_host.h"
#include "settings/settings.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Checks the conversion between a Settings value and its JSON text, in memory and without a
// settings file. Text goes through parse_settings or a value through settings_json_text, and
// several tests chain the two to show what survives a round trip. The warnings of the reader land
// in the fake host's log, so tests compare that log as well as the returned value. The tests move
// from well-formed text to wrong types, odd numbers, malformed or oversized input and unknown
// keys. The mute and deafen toggles at the end work on plain values and need no host.
class SettingsText : public ::testing::Test {
protected:
    // The host is attached before each test body because the tests that expect no warnings, or an
    // exact list, read its log. The pointer is only good until TearDown detaches it.
    void SetUp() override { host = &attach_fake_host(); }
    void TearDown() override { detach_fake_host(); }
    FakeHost* host = nullptr;
};

// Compared byte for byte, so indentation, key order, the ".0" on whole floats and the lack of a
// newline after the last brace all count. A new field that is written by default has to be added
// here too, at its sorted place.
const char* const default_file = R"({
    "automatic_gain": true,
    "closed_sections": [],
    "deafened": false,
    "enabled": true,
    "far_range": 1200.0,
    "input_device": "",
    "microphone_volume": 1.0,
    "muted": false,
    "nameplate_icons": true,
    "near_range": 360.0,
    "noise_suppression": true,
    "open_mic": false,
    "open_mic_close_db": -46.0,
    "open_mic_hold_ms": 500.0,
    "open_mic_open_db": -40.0,
    "output_device": "",
    "players": {},
    "server": 0,
    "speaker_volume": 1.0
})";

TEST_F(SettingsText, DefaultsWriteTheKnownFileByteForByte) {
    EXPECT_EQ(settings_json_text(Settings()), default_file);
}

TEST_F(SettingsText, DefaultFileReadsBackAsDefaultsWithoutWarnings) {
    EXPECT_EQ(parse_settings(default_file), Settings());
    EXPECT_TRUE(host->texts().empty());
}

// Each scalar is set to something other than its default. A field that the writer omits or the
// reader skips would come back as the default and break the final comparison.
TEST_F(SettingsText, EveryFieldRoundTrips) {
    Settings s;
    s.enabled = false;
    s.muted = true;
    s.deafened = true;
    s.server = 7;
    s.input_device = "micA";
    // The k ends the hex escape. A letter from a to f in its place would be taken as another hex
    // digit.
    s.output_device = "sp\xC3\xA9ker"; // non-ASCII stays UTF-8 in the file
    s.open_mic = true;
    s.open_mic_open_db = -33.5f;
    s.open_mic_close_db = -51.25f;
    s.open_mic_hold_ms = 125.0f;
    s.noise_suppression = false;
    s.microphone_volume = 1.37f;
    s.automatic_gain = false;
    s.speaker_volume = 0.2f;
    s.near_range = 10.0f;
    s.far_range = 4000.0f;
    s.nameplate_icons = false;
    // One entry differs from the defaults by volume, the other by mute. An entry with both at
    // their defaults would not be written, and the comparison would fail.
    s.players["acc"] = {0.5f, false};
    s.players["#42"] = {1.0f, true};
    s.closed_sections = {"audio", "players"};
    std::string text = settings_json_text(s);
    EXPECT_NE(text.find("\"sp\xC3\xA9ker\""), std::string::npos);
    EXPECT_EQ(parse_settings(text), s);
}

// 1.1f is really 1.10000002384..., and the text shows that value with the digits of a double
// instead of the shorter 1.1.
TEST_F(SettingsText, FloatsAreTheExactSinglePrecisionValue) {
    Settings s;
    s.players["x"] = {1.1f, false};
    std::string text = settings_json_text(s);
    EXPECT_NE(text.find("\"volume\": 1.100000023841858"), std::string::npos) << text;
}

TEST_F(SettingsText, MutedPlayerIsNestedOneLevelDeeper) {
    Settings s;
    s.players["Aeris"] = {1.0f, true};
    std::string text = settings_json_text(s);
    // The comma after the closing brace is expected because "server" follows "players" in key
    // order. Inside the entry, "muted" comes before "volume" for the same reason.
    EXPECT_NE(text.find("    \"players\": {\n"
                        "        \"Aeris\": {\n"
                        "            \"muted\": true,\n"
                        "            \"volume\": 1.0\n"
                        "        }\n"
                        "    },"),
              std::string::npos)
        << text;
}

// An entry is dropped only when its volume is 1.0 and it is not muted; a volume of 0.5 alone is
// enough to keep "quiet".
TEST_F(SettingsText, PlayersAtTheirDefaultsAreLeftOut) {
    Settings s;
    s.players["quiet"] = {0.5f, false};
    s.players["back to normal"] = {1.0f, false};
    std::string text = settings_json_text(s);
    EXPECT_NE(text.find("quiet"), std::string::npos);
    EXPECT_EQ(text.find("back to normal"), std::string::npos);
}

// The order is Z (0x5A), z (0x7A), then 0xC3. Compared as signed chars, 0xC3 would be -61 and come
// first.
TEST_F(SettingsText, KeysAreOrderedAsUnsignedBytes) {
    Settings s;
    s.players["\xC3\xA9"] = {0.5f, false}; // a byte above 0x7F sorts after ASCII
    s.players["z"] = {0.5f, false};
    s.players["Z"] = {0.5f, false};
    std::string text = settings_json_text(s);
    size_t upper = text.find("\"Z\""), lower = text.find("\"z\""), accent = text.find("\xC3\xA9");
    EXPECT_LT(upper, lower);
    EXPECT_LT(lower, accent);
}

// 0xFF cannot occur in UTF-8, so it is written as U+FFFD, the bytes EF BF BD. Such a name does not
// read back as it was in memory.
TEST_F(SettingsText, InvalidUtf8InMemoryIsReplacedWhenWritten) {
    Settings s;
    s.input_device = "mic\xFF";
    std::string text = settings_json_text(s);
    EXPECT_NE(text.find("\"mic\xEF\xBF\xBD\""), std::string::npos);
}

// The key must match the one in the JSON. It also becomes part of the test's name, so it may hold
// only letters, digits and underscores.
struct WrongType {
    const char* json;
    const char* key; // named in the warning
};

class SettingsWrongType : public SettingsText, public ::testing::WithParamInterface<WrongType> {};

// Comparing the whole Settings and the whole log shows that no other field moved and that exactly
// one warning was given.
TEST_P(SettingsWrongType, WarnsAndKeepsTheDefault) {
    Settings s = parse_settings(GetParam().json);
    EXPECT_EQ(s, Settings());
    EXPECT_EQ(host->texts(),
              std::vector<std::string>{std::string("settings.json: '") + GetParam().key +
                                       "' is not of its type; using its default"});
}

// Numbers are refused for booleans, numeric strings for numbers, and null counts as a wrong type,
// not as a missing key.
INSTANTIATE_TEST_SUITE_P(
    EachKind, SettingsWrongType,
    ::testing::Values(WrongType{R"({"enabled": 1})", "enabled"},
                      WrongType{R"({"muted": "yes"})", "muted"},
                      WrongType{R"({"deafened": null})", "deafened"},
                      WrongType{R"({"server": "2"})", "server"},
                      WrongType{R"({"server": [1]})", "server"},
                      WrongType{R"({"input_device": 3})", "input_device"},
                      WrongType{R"({"output_device": false})", "output_device"},
                      WrongType{R"({"open_mic": 0})", "open_mic"},
                      WrongType{R"({"open_mic_open_db": "-40"})", "open_mic_open_db"},
                      WrongType{R"({"open_mic_close_db": null})", "open_mic_close_db"},
                      WrongType{R"({"open_mic_hold_ms": {}})", "open_mic_hold_ms"},
                      WrongType{R"({"noise_suppression": 1.0})", "noise_suppression"},
                      WrongType{R"({"microphone_volume": [1]})", "microphone_volume"},
                      WrongType{R"({"automatic_gain": "true"})", "automatic_gain"},
                      WrongType{R"({"speaker_volume": "loud"})", "speaker_volume"},
                      WrongType{R"({"near_range": null})", "near_range"},
                      WrongType{R"({"far_range": "far"})", "far_range"},
                      WrongType{R"({"nameplate_icons": 1})", "nameplate_icons"}),
    [](const ::testing::TestParamInfo<WrongType>& param) {
        // GoogleTest needs unique names, and "server" occurs twice; the index makes them server_3
        // and server_4.
        return std::string(param.param.key) + "_" + std::to_string(param.index);
    });

TEST_F(SettingsText, WrongTypesInsideAPlayerNameTheField) {
    Settings s = parse_settings(R"({"players": {"a": {"volume": "x", "muted": 1}}})");
    // Checked before the lookup below, since operator[] would insert a default entry for a missing
    // player and the comparison would then pass.
    ASSERT_EQ(s.players.count("a"), 1u);
    EXPECT_EQ(s.players["a"], PlayerSettings());
    EXPECT_EQ(host->texts(), (std::vector<std::string>{
                                 "settings.json: 'volume' is not of its type; using its default",
                                 "settings.json: 'muted' is not of its type; using its default"}));
}

TEST_F(SettingsText, OneWrongKeyLeavesTheOthersRead) {
    Settings s = parse_settings(R"({"enabled": 1, "muted": true, "far_range": 99})");
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.muted);
    EXPECT_EQ(s.far_range, 99.0f);
}

// A boolean is accepted for a number, though not the other way round, and negative values are not
// clamped: a hold time of -7 stays -7.
TEST_F(SettingsText, NumbersConvertAsTheirFieldsWant) {
    Settings s = parse_settings(
        R"({"near_range": true, "far_range": 12, "speaker_volume": 18446744073709551615,
            "server": 2.9, "open_mic_hold_ms": -7, "microphone_volume": 1e300})");
    EXPECT_EQ(s.near_range, 1.0f);
    EXPECT_EQ(s.far_range, 12.0f);
    // A float cannot hold 2^64 - 1; both sides round to 2^64.
    EXPECT_EQ(s.speaker_volume, 18446744073709551615.0f);
    EXPECT_EQ(s.server, 2);
    EXPECT_EQ(s.open_mic_hold_ms, -7.0f);
    EXPECT_EQ(s.microphone_volume, 1.0f) << "beyond the float's range";
    EXPECT_EQ(host->texts(), std::vector<std::string>{
                                 "settings.json: 'microphone_volume' is not of its type; using "
                                 "its default"});
}

// Fractions are cut toward zero, so -2.9 gives -2, not -3. Integers too large for 32 bits stop at
// the limit instead of wrapping: 99999999999 would otherwise become 1215752191, and
// 18446744073709551615 would become -1.
TEST_F(SettingsText, ServerTruncatesAndSaturates) {
    struct Case {
        const char* json;
        int32_t server;
    } cases[] = {
        {R"({"server": true})", 1},
        {R"({"server": false})", 0},
        {R"({"server": -2.9})", -2},
        {R"({"server": 1e30})", 2147483647},
        {R"({"server": -1e30})", -2147483647 - 1},
        {R"({"server": 99999999999})", 2147483647},
        {R"({"server": 18446744073709551615})", 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_settings(c.json).server, c.server) << c.json;
}

// Nothing is salvaged from a text that fails to parse: the trailing comma also costs the "enabled"
// before it. Comments are refused, and so is invalid UTF-8 in a value (0xC3 followed by 0x28) or
// in a key (0xFF).
TEST_F(SettingsText, NotAnObjectGivesTheDefaults) {
    const char* texts[] = {"",
                           "[]",
                           "5",
                           "\"text\"",
                           "{",
                           "{\"enabled\": false,}",
                           "// comment\n{}",
                           "{\"a\": \"\xC3\x28\"}",
                           "{\"\xFF\": 1}"};
    for (const char* text : texts) {
        host->clear_log();
        EXPECT_EQ(parse_settings(text), Settings()) << text;
        EXPECT_EQ(host->texts(),
                  std::vector<std::string>{
                      "settings.json is not a JSON object; starting from the defaults"})
            << text;
    }
}

// Unknown keys are ignored however deep they go, up to what only a hostile
// file would hold; deeper than that is refused before it is parsed, so a
// million levels neither overflow the stack nor take long.
TEST_F(SettingsText, DeepUnknownKeysKeepTheKnownOnesRead) {
    // Writes all openings and then all closings, so a depth of 3 with brackets gives [[[]]].
    auto nested = [](size_t depth, const char* open, const char* close) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += open;
        for (size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    // The object around the unknown key adds one level: 9,999 arrays make 10,000 levels, which is
    // still accepted, and 10,000 make 10,001, which is refused. The last case has no deep nesting
    // and is refused for its length.
    struct Case {
        const char* name;
        std::string unknown; // the value of an unknown key
        bool refused;
    } cases[] = {
        {"65 arrays", nested(65, "[", "]"), false},
        {"2000 objects", "{" + nested(1999, "\"a\": {", "}") + "}", false},
        {"10000 levels in all", nested(9'999, "[", "]"), false},
        {"10001 levels in all", nested(10'000, "[", "]"), true},
        {"a million levels", nested(1'000'000, "[", "]"), true},
        {"more than 4 MiB", "\"" + std::string(4 * 1024 * 1024, 'x') + "\"", true},
    };
    for (const Case& c : cases) {
        host->clear_log();
        Settings s = parse_settings(R"({"muted": true, "unknown": )" + c.unknown + "}");
        // "muted" is true in the text and false by default, so it tells whether the object was
        // read or refused as a whole.
        EXPECT_EQ(s.muted, !c.refused) << c.name;
        EXPECT_EQ(host->logged("settings.json is not a JSON object; starting from the defaults"),
                  c.refused)
            << c.name;
    }
}

TEST_F(SettingsText, BracketsInsideStringsDoNotCountAsNesting) {
    std::string name(1000, '[');
    // The JSON holds an escaped quote followed by one more bracket, so the string does not end at
    // that quote and both characters belong to the name.
    Settings s = parse_settings("{\"input_device\": \"" + name + "\\\"[\"}");
    EXPECT_EQ(s.input_device, name + "\"[");
}

// A player that is not an object is skipped, while an empty object still makes an entry with
// defaults. Sections that are not strings are skipped, and the repeated "audio" collapses in the
// set. None of this is warned about, unlike a wrong type in a scalar field.
TEST_F(SettingsText, PlayersAndSectionsTakeOnlyWhatFits) {
    Settings s = parse_settings(R"({
        "players": {"five": 5, "empty": {}, "x": {"volume": 0.25, "muted": true}},
        "closed_sections": ["audio", "players", 3, null, "audio"]})");
    EXPECT_EQ(s.players.count("five"), 0u);
    ASSERT_EQ(s.players.count("empty"), 1u);
    EXPECT_EQ(s.players["empty"], PlayerSettings());
    EXPECT_EQ(s.players["x"], (PlayerSettings{0.25f, true}));
    EXPECT_EQ(s.closed_sections, (std::set<std::string>{"audio", "players"}));
    EXPECT_TRUE(host->texts().empty());
    // The empty entry is at its defaults, so the next save leaves it out.
    EXPECT_EQ(settings_json_text(s).find("empty"), std::string::npos);
}

TEST_F(SettingsText, PlayersAndSectionsOfTheWrongKindAreIgnoredSilently) {
    Settings s = parse_settings(R"({"players": [1, 2], "closed_sections": "audio"})");
    EXPECT_EQ(s, Settings());
    EXPECT_TRUE(host->texts().empty());
}

TEST_F(SettingsText, UnknownKeysAreDroppedOnTheNextSave) {
    Settings s = parse_settings(R"({"volume_of_the_moon": 3, "enabled": false})");
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(settings_json_text(s).find("moon"), std::string::npos);
}

// Toggling mute while deafened clears both flags; otherwise it flips only mute. Toggling deafen
// flips only its own flag, so a player muted beforehand is still muted after deafening and
// undeafening: {true, false} becomes {true, true} and then {true, false} again.
TEST(SettingsToggles, MuteWhileDeafenedClearsBoth) {
    struct Case {
        bool muted, deafened;
        bool muted_after_mute, deafened_after_mute;
        bool muted_after_deafen, deafened_after_deafen;
    } cases[] = {
        {false, false, true, false, false, true},
        {true, false, false, false, true, true},
        {false, true, false, false, false, false},
        {true, true, false, false, true, false},
    };
    for (const Case& c : cases) {
        Settings a;
        a.muted = c.muted;
        a.deafened = c.deafened;
        // Copied before either toggle runs, so both start from the same state.
        Settings b = a;
        toggle_mute(a);
        toggle_deafen(b);
        EXPECT_EQ(a.muted, c.muted_after_mute);
        EXPECT_EQ(a.deafened, c.deafened_after_mute);
        EXPECT_EQ(b.muted, c.muted_after_deafen);
        EXPECT_EQ(b.deafened, c.deafened_after_deafen);
    }
}

} // namespace
