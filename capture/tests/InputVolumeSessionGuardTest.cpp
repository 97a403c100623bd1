/*
 * Runs the input volume guard against a fake device, checking both the volumes it writes and the
 * exact log lines it emits. A session is an engage, which raises a volume below the minimum and
 * remembers the old one, followed by a restore, which writes the old one back. The tests share the
 * fake with the guard, so they can change the device between those two calls.
 */
#include <gtest/gtest.h>

#include "capture/InputVolumeSessionGuard.h"
#include "core/Log.h"

using namespace kestova;

namespace {

// A default input device whose volume the test sets and watches.
class FakeInputVolume final : public InputVolumeControlling {
public:
    bool hasDevice = true;
    bool hasVolumeControl = true;
    bool writesFail = false;
    std::optional<float> volume = 0.5f;
    std::vector<float> writes;

    bool hasDefaultInputDevice() override { return hasDevice; }
    bool supportsInputVolume() override { return hasDevice && hasVolumeControl; }
    // An empty volume on a present device stands for a failed read, distinct from having no
    // device.
    std::optional<float> inputVolume() override { return hasDevice ? volume : std::nullopt; }
    bool setInputVolume(float scalar) override {
        // A refused write leaves both the history and the volume untouched, so writes holds
        // successful changes only.
        if (!hasDevice || writesFail) return false;
        writes.push_back(scalar);
        volume = scalar;
        return true;
    }
};

const std::string kGuard = "MacCompanionApp: input volume guard \u2014 ";

// The write lists are cumulative over the session, while the log lines are per phase: a bump from
// 70% expects {0.75} and then {0.75, 0.70}.
struct GuardCase {
    float volume;
    int minimum;
    std::vector<float> writesAfterEngage;
    std::vector<std::string> engageLines;
    std::vector<float> writesAfterRestore;
    std::vector<std::string> restoreLines;
};

}  // namespace

TEST(InputVolumeSessionGuardTest, EngageAndRestoreTable) {
    // Levels compare as whole percents. A minimum of 0 does nothing and logs nothing, and one of
    // 250 is capped at 100, so 0.2 is raised to 1.0.
    const std::vector<GuardCase> cases = {
        {0.70f, 75, {0.75f}, {kGuard + "bumped 70% \u2192 75% (will restore on session end)"}, {0.75f, 0.70f},
         {kGuard + "restored input volume to 70%"}},
        {0.80f, 75, {}, {kGuard + "already 80% (min 75%)"}, {}, {}},
        {0.75f, 75, {}, {kGuard + "already 75% (min 75%)"}, {}, {}},
        {0.745f, 75, {}, {kGuard + "already 75% (min 75%)"}, {}, {}},  // 74.5 rounds away from zero
        {0.10f, 0, {}, {}, {}, {}},
        {1.7f, 100, {}, {kGuard + "already 100% (min 100%)"}, {}, {}},
        {0.2f, 250, {1.0f}, {kGuard + "bumped 20% \u2192 100% (will restore on session end)"}, {1.0f, 0.2f},
         {kGuard + "restored input volume to 20%"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.volume) + "/" + std::to_string(c.minimum));
        auto device = std::make_shared<FakeInputVolume>();
        device->volume = c.volume;
        InputVolumeSessionGuard guard(c.minimum, device);
        CapturedLog log;
        guard.engage();
        EXPECT_EQ(device->writes, c.writesAfterEngage);
        EXPECT_EQ(log.lines(), c.engageLines);
        log.clear();
        guard.restore();
        EXPECT_EQ(device->writes, c.writesAfterRestore);
        EXPECT_EQ(log.lines(), c.restoreLines);
        log.clear();
        guard.restore();  // a second restore has nothing saved
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(InputVolumeSessionGuardTest, DevicesItCannotOrNeedNotChange) {
    auto device = std::make_shared<FakeInputVolume>();
    InputVolumeSessionGuard guard(75, device);
    CapturedLog log;

    device->hasVolumeControl = false;
    guard.engage();
    device->hasVolumeControl = true;
    device->volume.reset();
    guard.engage();
    // Control and reading are unavailable now too, yet the missing device is what gets reported.
    device->hasDevice = false;
    guard.engage();
    device->hasDevice = true;
    // Below the minimum, so that the guard gets as far as attempting a write.
    device->volume = 0.1f;
    device->writesFail = true;
    guard.engage();
    // The failed bump saved no level, so this adds no fifth line to the log.
    guard.restore();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kGuard + "device has no software input volume control",
                                                     kGuard + "failed to read input volume",
                                                     kGuard + "no default input device",
                                                     kGuard + "failed to set input volume to 75%"}));
    EXPECT_TRUE(device->writes.empty());
}

TEST(InputVolumeSessionGuardTest, DeviceGoneBeforeRestoreDropsTheSavedLevel) {
    auto device = std::make_shared<FakeInputVolume>();
    device->volume = 0.3f;
    InputVolumeSessionGuard guard(75, device);
    guard.engage();
    device->hasDevice = false;
    // Capturing starts after engage, which keeps the bump's line out of the expectations.
    CapturedLog log;
    guard.restore();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kGuard + "cannot restore; default input device missing"}));
    device->hasDevice = true;
    // The device is back, but the failed restore already discarded 0.3, so nothing is written or
    // logged.
    guard.restore();
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(device->writes, (std::vector<float>{0.75f}));
}
