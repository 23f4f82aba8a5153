/*
 * Checks the room key of an otherwise zeroed context on map 1.
 */
#include "shell/link.h"
#include <gtest/gtest.h>
TEST(Link, RoomKeyOfZeroAddressAndMapOne) {
    MumbleContext context{};
    context.map_id = 1;
    EXPECT_EQ(room_key(context), "6c87646ff7553914");
}
