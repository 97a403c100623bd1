/*
 * Checks how permission, recording and microphone state become a menu, an icon and a tooltip in
 * the status bar. The controller under test is wired to counters and takes its icons from a
 * temporary directory or from the real bundle. install() builds the menu, update() and
 * showMicrophoneWarning() then change the state, and setTrayAvailable() decides whether a tray
 * icon is made. The state is mostly read back from the controller itself, so many checks need no
 * tray.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <fstream>

#include "core/Log.h"
#include "menubar/StatusBarController.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;

namespace {

// A resources directory with the given icons, each a plain square of one color.
struct Resources {
    TemporaryDirectory directory;
    // The name is given without its extension and must be the one the controller looks for, here
    // StatusBarIcon or StatusBarIconRecording. The square is 22 x 22, the size the checks ask for.
    void addIcon(const std::string& name, const char* color) {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a controller can read it.
        std::ofstream(directory.path() / (name + ".svg"))
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\"><rect width=\"22\" height=\"22\" "
               "fill=\""
            << color << "\"/></svg>";
    }
};

struct Counters {
    int about = 0, permissions = 0, openApp = 0, updates = 0, quit = 0;
};

// The handlers hold the counters by reference, so the Counters must outlive the controller. The
// tests get this by declaring it first.
std::unique_ptr<StatusBarController> makeController(const std::filesystem::path& resources, Counters& counters) {
    StatusBarController::Handlers handlers;
    handlers.showAbout = [&] { ++counters.about; };
    handlers.openWebApp = [&] { ++counters.openApp; };
    handlers.checkForUpdates = [&] { ++counters.updates; };
    handlers.quit = [&] { ++counters.quit; };
    auto controller = std::make_unique<StatusBarController>(resources, handlers);
    // The permissions command is a member of the controller, set after it is built, and not one of
    // the Handlers passed in.
    controller->onSettingsPermissionsTapped = [&] { ++counters.permissions; };
    return controller;
}

// Enough to identify an icon of one flat color: (11, 11) is the middle of the 22 x 22 picture.
QRgb centerPixel(const QIcon& icon) {
    return icon.pixmap(22, 22).toImage().pixel(11, 11);
}

}  // namespace

TEST(StatusBarControllerTest, BuildsTheMenuOnceInItsOrderAndForwardsEachCommand) {
    Resources resources;
    Counters counters;
    auto controller = makeController(resources.directory.path(), counters);
    controller->update(true, true);
    EXPECT_FALSE(controller->isInstalled()) << "update before install changes nothing";

    controller->install();
    QMenu* menu = controller->menu();
    ASSERT_NE(menu, nullptr);
    controller->install();
    EXPECT_EQ(controller->menu(), menu) << "a second install keeps the one menu";

    const auto actions = menu->actions();
    std::vector<std::string> titles;
    for (auto* action : actions) titles.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"About Kestova", "---", "Permissions...", "Open App",
                                                "Check for Updates", "---", "Quit Kestova"}));
    EXPECT_EQ(actions[6]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    for (int i : {0, 2, 3, 4}) EXPECT_TRUE(actions[i]->shortcut().isEmpty()) << titles[i];

    // Positions 1 and 5 are the separators. About is triggered first and last, so its counter must
    // reach 2 while the others stay at 1.
    for (int i : {0, 2, 3, 4, 6, 0}) actions[i]->trigger();
    EXPECT_EQ(counters.about, 2);
    EXPECT_EQ(counters.permissions, 1);
    EXPECT_EQ(counters.openApp, 1);
    EXPECT_EQ(counters.updates, 1);
    EXPECT_EQ(counters.quit, 1);

    // State changes keep the very same actions and titles.
    controller->update(false, true);
    controller->update(true, true);
    // Compares the QAction pointers, so a menu rebuilt with equal titles would fail.
    EXPECT_EQ(menu->actions(), actions);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("About Kestova"));
}

TEST(StatusBarControllerTest, ShowsEachStateThroughIconAndTooltip) {
    struct Case {
        bool permissionsReady;
        bool isRecording;
        bool hasRecordingIcon;
        StatusBarAppearance expected;
    };
    using Icon = StatusBarAppearance::Icon;
    // Missing permissions outrank recording: the icon stays idle and dimmed, and the tooltip
    // speaks of permissions only. Without a recording icon the idle one serves, but the tooltip
    // still says that it is recording.
    const std::vector<Case> cases = {
        {true, false, true, {Icon::idle, false, "Kestova"}},
        {true, true, true, {Icon::recording, false, "Kestova: Recording"}},
        {true, true, false, {Icon::idle, false, "Kestova: Recording"}},
        {false, false, true, {Icon::idle, true, "Kestova: Permissions Required"}},
        {false, true, true, {Icon::idle, true, "Kestova: Permissions Required"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusBarAppearance::forState(c.permissionsReady, c.isRecording, c.hasRecordingIcon), c.expected)
            << c.permissionsReady << c.isRecording << c.hasRecordingIcon;
    }

    Resources resources;
    resources.addIcon("StatusBarIcon", "#00ff00");
    resources.addIcon("StatusBarIconRecording", "#ff0000");
    Counters counters;
    auto controller = makeController(resources.directory.path(), counters);
    controller->install();
    EXPECT_TRUE(controller->hasRecordingIcon());
    EXPECT_EQ(centerPixel(controller->currentIcon()), qRgb(0, 255, 0));
    controller->update(true, true);
    EXPECT_EQ(centerPixel(controller->currentIcon()), qRgb(255, 0, 0));
    EXPECT_EQ(controller->appearance().toolTip, "Kestova: Recording");

    // Permissions missing: the idle icon in greys drawn toward 0.62 white, 65 % opaque.
    controller->update(false, true);
    // Pixmap pictures often hold color already multiplied by alpha. Converting to ARGB32 undoes
    // that, so red reads as about 0.56 and not 0.56 x 0.65 = 0.36. fromRgba is needed to keep the
    // alpha.
    const QColor dimmed = QColor::fromRgba(
        controller->currentIcon().pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32).pixel(11, 11));
    EXPECT_NEAR(dimmed.alphaF(), 0.65, 0.01);
    // Halfway between the pixel's grey and 0.62. qGray weighs green 16 parts in 32, so pure green
    // gives 127, or 0.498, and the result is (0.498 + 0.62) / 2 = 0.559.
    EXPECT_NEAR(dimmed.redF(), (qGray(qRgb(0, 255, 0)) / 255.0 + 0.62) / 2, 0.01);
    EXPECT_EQ(dimmed.red(), dimmed.green());
    EXPECT_EQ(dimmed.green(), dimmed.blue());
    EXPECT_EQ(controller->appearance().toolTip, "Kestova: Permissions Required");
}

TEST(StatusBarControllerTest, AMicrophoneWarningNamesItselfAfterTheStateAndBadgesTheIcon) {
    struct Case {
        bool permissionsReady;
        bool isRecording;
        MicrophoneWarning warning;
        StatusBarAppearance expected;
    };
    using Icon = StatusBarAppearance::Icon;
    // The warning is added behind the state's own text, and the last field asks for the badge. It
    // applies while idle too, but with permissions missing both the text and the badge are left
    // out.
    const std::vector<Case> cases = {
        {true, true, MicrophoneWarning::muted, {Icon::recording, false, "Kestova: Recording \u2014 microphone muted", true}},
        {true, true, MicrophoneWarning::noMicrophone, {Icon::recording, false, "Kestova: Recording \u2014 no microphone", true}},
        {true, true, MicrophoneWarning::silent, {Icon::recording, false, "Kestova: Recording \u2014 microphone silent", true}},
        {true, false, MicrophoneWarning::muted, {Icon::idle, false, "Kestova \u2014 microphone muted", true}},
        {true, true, MicrophoneWarning::none, {Icon::recording, false, "Kestova: Recording", false}},
        // Missing permissions come first.
        {false, true, MicrophoneWarning::muted, {Icon::idle, true, "Kestova: Permissions Required", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusBarAppearance::forState(c.permissionsReady, c.isRecording, true, c.warning), c.expected)
            << c.permissionsReady << c.isRecording << toString(c.warning);
    }

    Resources resources;
    resources.addIcon("StatusBarIcon", "#00ff00");
    resources.addIcon("StatusBarIconRecording", "#ff0000");
    Counters counters;
    auto controller = makeController(resources.directory.path(), counters);
    controller->showMicrophoneWarning(MicrophoneWarning::muted);
    controller->install();
    EXPECT_EQ(controller->appearance(), StatusBarAppearance{}) << "a warning before install changes nothing";

    controller->update(true, true);
    // Taken before the warning is given again, to serve as the picture without a badge.
    const QImage plain = controller->currentIcon().pixmap(22, 22).toImage();
    controller->showMicrophoneWarning(MicrophoneWarning::muted);
    EXPECT_EQ(controller->appearance().toolTip, "Kestova: Recording \u2014 microphone muted");
    const QImage badged = controller->currentIcon().pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    // (4, 4) lies in the upper left, away from the badge. Both pictures are brought to the same
    // format first, so that equal colors have equal values.
    EXPECT_EQ(badged.pixel(4, 4), plain.convertToFormat(QImage::Format_ARGB32).pixel(4, 4)) << "the icon stays itself";
    const QColor badge = QColor::fromRgb(badged.pixel(12, 17));
    EXPECT_GT(badge.red(), 200) << "amber badge in the lower right";
    EXPECT_LT(badge.blue(), 100);

    // The state moves on under the warning, and the warning clears on its own.
    controller->update(true, false);
    // The controller keeps the warning across update() and the state across
    // showMicrophoneWarning(), so either can change alone.
    EXPECT_EQ(controller->appearance().toolTip, "Kestova \u2014 microphone muted");
    controller->showMicrophoneWarning(MicrophoneWarning::none);
    EXPECT_EQ(controller->appearance().toolTip, "Kestova");
    EXPECT_EQ(centerPixel(controller->currentIcon()), qRgb(0, 255, 0));
}

TEST(StatusBarControllerTest, WithoutIconsAWaveformServesForEveryState) {
    Resources empty;
    Counters counters;
    auto controller = makeController(empty.directory.path(), counters);
    controller->install();
    EXPECT_FALSE(controller->hasRecordingIcon());
    const QImage idle = controller->currentIcon().pixmap(22, 22).toImage();
    EXPECT_FALSE(idle.isNull());
    controller->update(true, true);
    // The recording state gets the very same picture when there are no icon files, so only the
    // tooltip tells the two states apart.
    EXPECT_EQ(controller->currentIcon().pixmap(22, 22).toImage(), idle);
    EXPECT_EQ(controller->appearance().toolTip, "Kestova: Recording");
}

TEST(StatusBarControllerTest, TheBundleIconsTellTheStatesApart) {
    Counters counters;
    // Uses the shipped artwork instead of flat squares, from a path the build has to define.
    auto controller = makeController(std::filesystem::path(KESTOVA_BUNDLE_DIR) / "Resources", counters);
    controller->install();
    ASSERT_TRUE(controller->hasRecordingIcon());
    struct State {
        const char* name;
        bool permissionsReady;
        bool isRecording;
    };
    std::vector<QImage> images;
    // The order matters, since the comparisons at the end address the pictures by index.
    for (const State& state : {State{"idle", true, false}, State{"recording", true, true},
                               State{"permissions-required", false, true}, State{"recording-microphone-muted", true, true}}) {
        // Set or cleared on each pass, because the controller holds on to a warning between
        // updates. The string_view makes this a comparison of text; two char pointers would
        // compare addresses.
        controller->showMicrophoneWarning(std::string_view(state.name) == "recording-microphone-muted"
                                              ? MicrophoneWarning::muted
                                              : MicrophoneWarning::none);
        controller->update(state.permissionsReady, state.isRecording);
        images.push_back(controller->currentIcon().pixmap(64, 64).toImage());
        EXPECT_FALSE(images.back().isNull()) << state.name;
        // With the variable set, each picture is also written to that directory, for example as
        // tray-idle.png. The directory must exist, as QImage::save does not create it.
        if (const char* directory = std::getenv("KESTOVA_SCREENSHOT_DIR")) {
            images.back().save(QString::fromLocal8Bit(directory) + QStringLiteral("/tray-") +
                               QString::fromLatin1(state.name) + QStringLiteral(".png"));
        }
    }
    EXPECT_NE(images[0], images[1]);
    EXPECT_NE(images[0], images[2]);
    EXPECT_NE(images[1], images[2]);
    // Both are the recording state, so only the microphone badge can make these two differ.
    EXPECT_NE(images[1], images[3]);
}

TEST(StatusBarControllerTest, TheTrayIconAppearsOnlyOnceATrayHostExists) {
    Resources resources;
    Counters counters;
    // Declared before the controller, so it already listens when the first line could be logged.
    CapturedLog log;
    auto controller = makeController(resources.directory.path(), counters);
    controller->install();
    // install() alone makes no tray icon, because whether a host exists is not known until
    // setTrayAvailable() is called.
    EXPECT_EQ(controller->trayIcon(), nullptr);
    EXPECT_TRUE(log.lines().empty()) << "nothing is said of the tray before the session bus has answered";
    // The bus answers: no tray host.
    controller->setTrayAvailable(false);
    EXPECT_TRUE(log.contains("MacCompanionMenuBarApp: no system tray available (no StatusNotifierWatcher with a host "
                             "on the session bus); the status window stands in for it"));
    // Set while there is no tray icon to show it; the controller remembers the state for the icon
    // made below.
    controller->update(true, true);

    controller->setTrayAvailable(true);
    QSystemTrayIcon* icon = controller->trayIcon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->contextMenu(), controller->menu());
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Kestova: Recording")) << "the state set before shows at once";
    controller->update(true, false);
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Kestova"));

    // A panel restart: the same icon stays (Qt registers it with the new host).
    controller->setTrayAvailable(false);
    controller->setTrayAvailable(true);
    EXPECT_EQ(controller->trayIcon(), icon);
    // By now setTrayAvailable() has been called twice with each value, yet each message must
    // appear just once.
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: system tray available; showing the status item"), 1u);
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: no system tray available (no StatusNotifierWatcher with a host on "
                        "the session bus); the status window stands in for it"),
              1u);
}

TEST(StatusBarControllerTest, ATrayThatIsThereFromTheStartSaysOnlyThat) {
    Resources resources;
    Counters counters;
    CapturedLog log;
    auto controller = makeController(resources.directory.path(), counters);
    // The reverse of the usual order: the answer comes before install(). Comparing the whole log
    // shows that the message about a missing tray does not slip in.
    controller->setTrayAvailable(true);
    controller->install();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"MacCompanionMenuBarApp: system tray available; showing the status item"});
}

TEST(StatusBarControllerTest, ALeftClickOpensTheSameMenu) {
    Resources resources;
    Counters counters;
    auto controller = makeController(resources.directory.path(), counters);
    controller->install();
    // Needed for the test to have a tray icon whose signal it can emit.
    controller->setTrayAvailable(true);
    ASSERT_NE(controller->trayIcon(), nullptr);
    EXPECT_FALSE(controller->menu()->isVisible());
    // activated is a public signal, so the test can emit it in place of a real click on the panel.
    emit controller->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(controller->menu()->isVisible()) << "the context menu is the platform's business";
    emit controller->trayIcon()->activated(QSystemTrayIcon::Trigger);
    // Reached at once only if the menu opens without blocking; a nested event loop such as
    // QMenu::exec runs would hold the test inside the emit.
    EXPECT_TRUE(controller->menu()->isVisible());
    // Closes the popup before the controller goes and the next test begins.
    controller->menu()->hide();
}
