/*
 * Checks a popup wrapper that puts off building its window until the first show. The fixture's
 * factory counts builds and hands out a fake window, whose counters tell which calls got through.
 * Before that show the wrapper only keeps the latest snapshot; afterwards it passes calls on.
 */
#include <gtest/gtest.h>

#include "permissions/DeferredPermissionsPopup.h"
#include "permissions/tests/PermissionFlowFakes.h"

using namespace kestova;
using kestova::testing::FakePopup;

namespace {

PermissionSnapshot snapshotWithMicrophone(bool granted) {
    PermissionRowState row;
    row.kind = PermissionKind::microphone;
    row.isGranted = granted;
    return PermissionSnapshot{{row}};
}

struct DeferredPopupFixture {
    // Borrowed from the popup, which owns the window; null until the first show builds it.
    FakePopup* window = nullptr;
    int builds = 0;
    DeferredPermissionsPopup popup{[this] {
        ++builds;
        auto made = std::make_unique<FakePopup>();
        window = made.get();
        return made;
    }};
};

}  // namespace

TEST(DeferredPermissionsPopupTest, UpdatesAndHidesBuildNothingAndTheFirstShowDrawsTheLatestSnapshot) {
    DeferredPopupFixture fixture;
    fixture.popup.update(snapshotWithMicrophone(false));
    fixture.popup.hide();
    fixture.popup.update(snapshotWithMicrophone(true));
    EXPECT_EQ(fixture.builds, 0);
    EXPECT_FALSE(fixture.popup.isBuilt());

    fixture.popup.show();
    ASSERT_EQ(fixture.builds, 1);
    // Two updates came before the show, but only the second one's snapshot is handed on.
    EXPECT_EQ(fixture.window->updateCount, 1);
    EXPECT_EQ(fixture.window->latest, snapshotWithMicrophone(true));
    EXPECT_EQ(fixture.window->showCount, 1);
    EXPECT_EQ(fixture.window->hideCount, 0);
}

TEST(DeferredPermissionsPopupTest, OnceBuiltEveryCallReachesTheSameWindow) {
    DeferredPopupFixture fixture;
    fixture.popup.show();
    fixture.popup.update(snapshotWithMicrophone(false));
    fixture.popup.hide();
    fixture.popup.show();
    EXPECT_EQ(fixture.builds, 1);
    // One update, not two: the show that built the window had no snapshot to hand on.
    EXPECT_EQ(fixture.window->updateCount, 1);
    EXPECT_EQ(fixture.window->showCount, 2);
    EXPECT_EQ(fixture.window->hideCount, 1);
    EXPECT_TRUE(fixture.window->visible);
}

// The tap handler is set before the build and the other two after it, so the window's clicks must
// look up the wrapper's callbacks when they happen instead of using copies made at the build.
TEST(DeferredPermissionsPopupTest, TheWindowsClicksReachTheCallbacksSetBeforeOrAfterItWasBuilt) {
    DeferredPopupFixture fixture;
    std::vector<std::string> heard;
    fixture.popup.onPermissionButtonTapped = [&](PermissionKind kind) { heard.push_back("tap " + std::string(toString(kind))); };
    fixture.popup.show();
    fixture.popup.onContinueRequested = [&] { heard.emplace_back("continue"); };
    fixture.popup.onCloseRequested = [&] { heard.emplace_back("close"); };

    fixture.window->tap(PermissionKind::secureConnection);
    fixture.window->pressContinue();
    fixture.window->pressClose();
    EXPECT_EQ(heard, (std::vector<std::string>{"tap secureConnection", "continue", "close"}));
}
