#include "platform/USound.h"

#include <gtest/gtest.h>

namespace {

// Tests run headless: nothing starts the sound server, so nothing may play or block.
TEST(Sound, UnavailableUntilStartedAndPlayingIsThenHarmless) {
    EXPECT_FALSE(USound::Available());
    for (int16_t id : {128, 129, 130, 0, -1}) USound::PlaySound(id);
    USound::Stop();
    EXPECT_FALSE(USound::Available());
}

}  // namespace
