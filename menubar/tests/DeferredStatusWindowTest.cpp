/*
 * Checks a wrapper that puts off building the status window until it is first shown. A recording
 * fake takes the window's place and writes each call down as text, so the exact sequence can be
 * compared. The second test goes the other way, from the built window back to the wrapper's
 * callbacks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "menubar/DeferredStatusWindow.h"

using namespace kestova;

namespace {

struct RecordingWindow final : StatusWindowPresenting {
    std::vector<std::string> calls;
    void show(bool activate) override { calls.push_back(activate ? "show activated" : "show"); }
    void hide() override { calls.push_back("hide"); }
    void update(const StatusWindowPresentation& presentation) override {
        calls.push_back("update " + presentation.stateTitle);
    }
};

StatusWindowPresentation titled(const char* title) {
    StatusWindowPresentation presentation;
    presentation.stateTitle = title;
    return presentation;
}

}  // namespace

TEST(DeferredStatusWindowTest, BuildsTheWindowOnFirstShowWithTheLastPresentation) {
    int builds = 0;
    std::shared_ptr<RecordingWindow> built;
    DeferredStatusWindow window([&] {
        ++builds;
        // The test keeps its own reference, so it can read the fake's calls after handing it over.
        built = std::make_shared<RecordingWindow>();
        return built;
    });
    window.update(titled("Starting"));
    window.hide();
    window.update(titled("Ready"));
    EXPECT_EQ(builds, 0);
    EXPECT_FALSE(window.isBuilt());

    window.show(false);
    ASSERT_EQ(builds, 1);
    // Only the latest presentation is replayed, and before the show; "Starting" and the early hide
    // leave no trace.
    EXPECT_EQ(built->calls, (std::vector<std::string>{"update Ready", "show"}));

    window.update(titled("Recording"));
    window.hide();
    window.show(true);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(built->calls,
              (std::vector<std::string>{"update Ready", "show", "update Recording", "hide", "show activated"}));
}

TEST(DeferredStatusWindowTest, TheBuiltWindowsButtonsAndCloseReachItsCallbacks) {
    std::shared_ptr<RecordingWindow> built;
    DeferredStatusWindow window([&] {
        built = std::make_shared<RecordingWindow>();
        return built;
    });
    std::vector<StatusWindowCommand> commands;
    int closes = 0;
    window.show(false);
    // Set after the window was built, as the flow may.
    window.onCommand = [&](StatusWindowCommand command) { commands.push_back(command); };
    window.onCloseRequested = [&] { ++closes; };
    // Raised by the fake as a window would. The wrapper must look its callbacks up at this moment,
    // not copy them when building.
    built->onCommand(StatusWindowCommand::quit);
    built->onCloseRequested();
    EXPECT_EQ(commands, std::vector<StatusWindowCommand>{StatusWindowCommand::quit});
    EXPECT_EQ(closes, 1);
}
