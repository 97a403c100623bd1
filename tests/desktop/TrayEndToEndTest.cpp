// The tray application end to end: the built companion on an Xvfb display
// with a session bus of the test's own, where the test plays the desktop's
// panel (a StatusNotifierWatcher with a host) and drives the tray menu the
// way a panel does, over com.canonical.dbusmenu.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QObject>
#include <fstream>
#include <future>
#include <regex>

#include "platform/ChildProcess.h"
#include "platform/DetachedProcess.h"
#include "testsupport/BackgroundProcess.h"
#include "testsupport/PrivateSessionBus.h"
#include "testsupport/PulseAudioDaemon.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::BackgroundProcess;
using kestova::testing::PrivateSessionBus;
using kestova::testing::PulseAudioDaemon;
using kestova::testing::TemporaryDirectory;

namespace {

constexpr const char* kApplicationId = "app.kestova.Companion.traytest";

// Runs the Qt event loop (so the watcher below answers) until the predicate
// holds or the limit passes.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 20s) {
    QElapsedTimer timer;
    timer.start();
    while (!predicate() && timer.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return predicate();
}

}  // namespace

// The panel's side: the watcher items and hosts register with.
class TestStatusNotifierWatcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    bool isHostRegistered() const { return true; }
    QStringList registeredItems() const { return items_; }
    int protocolVersion() const { return 0; }
    // "service" or "service/path" as the items registered them, with the
    // sender's unique name when only a path was given.
    const QStringList& items() const { return items_; }
    void forgetItems() { items_.clear(); }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        const QString item = service.startsWith(QLatin1Char('/')) ? message().service() + service : service;
        items_.append(item);
        Q_EMIT StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString&) { Q_EMIT StatusNotifierHostRegistered(); }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

namespace {

struct MenuItem {
    int id = 0;
    std::string label;  // "---" for a separator
    std::string shortcut;
    bool enabled = true;
};

void readLayout(const QDBusArgument& argument, std::vector<MenuItem>& items, bool isRoot) {
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    if (!isRoot) {
        MenuItem item;
        item.id = id;
        item.label = properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator")
                         ? "---"
                         : properties.value(QStringLiteral("label")).toString().toStdString();
        item.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
        if (properties.contains(QStringLiteral("shortcut"))) {
            const auto shortcut = qdbus_cast<QList<QStringList>>(properties.value(QStringLiteral("shortcut")));
            for (const auto& chord : shortcut) item.shortcut += chord.join(QLatin1Char('+')).toStdString();
        }
        items.push_back(item);
    }
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        readLayout(child.variant().value<QDBusArgument>(), items, false);
    }
    argument.endArray();
    argument.endStructure();
}

// A panel's view of one tray item on the bus.
class TrayItemClient {
public:
    TrayItemClient(QDBusConnection connection, const QString& item) : connection_(connection) {
        const auto slash = item.indexOf(QLatin1Char('/'));
        service_ = slash < 0 ? item : item.left(slash);
        path_ = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
    }

    QVariant property(const char* name) const {
        auto message = QDBusMessage::createMethodCall(service_, path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
        message << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        auto reply = connection_.call(message, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    // The tooltip's title: (icon name, icon pixmaps, title, text).
    std::string toolTip() const {
        const auto value = property("ToolTip");
        if (!value.canConvert<QDBusArgument>()) return "<no tooltip>";
        const auto argument = value.value<QDBusArgument>();
        QString iconName, title, text;
        argument.beginStructure();
        argument >> iconName;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            argument.beginStructure();
            argument >> width >> height >> pixels;
            argument.endStructure();
        }
        argument.endArray();
        argument >> title >> text;
        argument.endStructure();
        return (title.isEmpty() ? text : title).toStdString();
    }

    QString menuPath() const { return property("Menu").value<QDBusObjectPath>().path(); }

    std::vector<MenuItem> menu() const {
        auto message = QDBusMessage::createMethodCall(service_, menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                                      QStringLiteral("GetLayout"));
        message << 0 << -1 << QStringList();
        auto reply = connection_.call(message, QDBus::Block, 5000);
        std::vector<MenuItem> items;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2) {
            readLayout(reply.arguments().at(1).value<QDBusArgument>(), items, true);
        }
        return items;
    }

    bool click(const std::string& label) const {
        for (const auto& item : menu()) {
            if (item.label != label) continue;
            auto message = QDBusMessage::createMethodCall(service_, menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                                          QStringLiteral("Event"));
            message << item.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
            return connection_.call(message, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
        }
        return false;
    }

private:
    QDBusConnection connection_;
    QString service_;
    QString path_;
};

// An X server of the test's own; the display number is the one it picked.
class XvfbDisplay {
public:
    XvfbDisplay()
        : server_("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}) {
        std::smatch match;
        server_.waitForOutput("\n", 15s);
        const auto output = server_.output();
        if (std::regex_search(output, match, std::regex(R"((?:^|\n)(\d+)\n)"))) display_ = ":" + match[1].str();
    }
    const std::string& name() const { return display_; }

private:
    BackgroundProcess server_;
    std::string display_;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The desktop session of one test: display, bus, panel, an audio server
// (so the recording permissions are granted), and a bundle in insecure local
// mode (no certificate work).
struct DesktopSession {
    PulseAudioDaemon audio;
    XvfbDisplay display;
    PrivateSessionBus bus;
    QDBusConnection panelConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "panel");
    TestStatusNotifierWatcher watcher;
    TemporaryDirectory bundle{"kestova-bundle"};
    TemporaryDirectory scratch{"kestova-tray"};

    DesktopSession() {
        std::ofstream(bundle.path() / "Info.json") << R"({
            "CFBundleIdentifier": ")" << kApplicationId << R"(",
            "CFBundleDisplayName": "Kestova", "CFBundleName": "Kestova",
            "CFBundleShortVersionString": "0.1.0", "CFBundleVersion": "1",
            "KestovaEnvironment": "local", "DesktopPairValidateAllowHttp": true,
            "CompanionAllowInsecureLocalWs": true, "KestovaWebAppBaseURL": "http://localhost:4200"})";
        std::filesystem::create_directories(bundle.path() / "Resources/Kestova.app");
        // The embedded web shell: notes each start (pid, URL, arguments), then stays.
        std::ofstream(bundle.path() / "Resources/Kestova.app/Info.json") << R"({"CFBundleExecutable": "web-shell"})";
        const auto shell = bundle.path() / "Resources/Kestova.app/web-shell";
        std::ofstream(shell) << "#!/bin/sh\necho \"$$ $KESTOVA_WEB_URL $*\" >> \"$KESTOVA_TEST_SHELL_LOG\"\nexec sleep 120\n";
        std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
        for (const char* icon : {"StatusBarIcon.svg", "StatusBarIconRecording.svg"}) {
            const auto source = std::filesystem::path(KESTOVA_BUNDLE_DIR) / "Resources" / icon;
            if (std::filesystem::exists(source)) std::filesystem::copy_file(source, bundle.path() / "Resources" / icon);
        }
    }
    ~DesktopSession() { QDBusConnection::disconnectFromBus("panel"); }

    bool ready() const { return !display.name().empty() && bus.isRunning() && panelConnection.isConnected(); }

    bool startPanel() {
        return panelConnection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                              QDBusConnection::ExportAllContents) &&
               panelConnection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }

    std::map<std::string, std::string> environment() const {
        return {{"DISPLAY", display.name()},
                {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"WAYLAND_DISPLAY", ""},
                {"KESTOVA_TEST_SHELL_LOG", shellLog().string()}};
    }

    std::filesystem::path shellLog() const { return scratch.path() / "web-shell.log"; }
    // One line per web shell start: "<pid> <url> <arguments>".
    std::vector<std::string> shellStarts() const {
        std::vector<std::string> lines;
        std::istringstream text(readFile(shellLog()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // Whether the X server shows a window of that title.
    bool windowIsViewable(const std::string& title) const {
        auto result = ChildProcess::run("/usr/bin/xwininfo", {"-display", display.name(), "-name", title});
        return result && result->exitStatus == 0 &&
               result->standardOutput.find("Map State: IsViewable") != std::string::npos;
    }

    std::unique_ptr<BackgroundProcess> launchCompanion() const {
        return std::make_unique<BackgroundProcess>(KESTOVA_EXECUTABLE,
                                                   std::vector<std::string>{"--bundle", bundle.path().string()},
                                                   environment());
    }
};

}  // namespace

TEST(TrayEndToEndTest, TheTrayItemRegistersAndItsMenuDoesWhatItSays) {
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(session.startPanel());

    auto companion = session.launchCompanion();
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    TrayItemClient tray(session.panelConnection, session.watcher.items().first());

    std::vector<std::string> labels;
    for (const auto& item : tray.menu()) labels.push_back(item.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"About Kestova", "---", "Permissions...", "Open App",
                                                "Check for Updates", "---", "Quit Kestova"}));
    EXPECT_EQ(tray.menu().back().shortcut, "Control+Q");
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova"; }, 5s)) << tray.toolTip();

    // Launch at login was registered in the (temporary) configuration home.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(configHome, nullptr);
    const auto autostart = readFile(std::filesystem::path(configHome) / "autostart" / (std::string(kApplicationId) + ".desktop"));
    EXPECT_NE(autostart.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos) << autostart;
    EXPECT_NE(companion->output().find("MacCompanionMenuBarApp: requested launch-at-login registration (SMAppService.mainApp)"),
              std::string::npos);

    EXPECT_FALSE(session.windowIsViewable("About Kestova"));
    ASSERT_TRUE(tray.click("About Kestova"));
    EXPECT_TRUE(waitUntil([&] { return session.windowIsViewable("About Kestova"); }, 10s)) << companion->output();

    // Everything is granted, so the permissions window stays away until asked for.
    EXPECT_FALSE(session.windowIsViewable("Kestova Permissions"));
    ASSERT_TRUE(tray.click("Permissions..."));
    EXPECT_TRUE(waitUntil([&] { return session.windowIsViewable("Kestova Permissions"); }, 10s))
        << companion->output();

    // Every permission is granted here, so the flow has opened the web app once by itself.
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 1; }, 20s)) << companion->output();
    ASSERT_TRUE(tray.click("Open App"));
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 2; }, 10s)) << companion->output();
    const auto starts = session.shellStarts();
    EXPECT_NE(starts[1].find(" http://localhost:4200 "), std::string::npos) << starts[1];
    EXPECT_TRUE(starts[1].ends_with(" --kestova-reload-start")) << starts[1];

    ASSERT_TRUE(tray.click("Quit Kestova"));
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
    EXPECT_NE(companion->output().find("MacCompanionMenuBarApp: stopped"), std::string::npos) << companion->output();
    // The web shells the companion started ended with it.
    for (const auto& start : starts) {
        const pid_t shell = std::stoi(start.substr(0, start.find(' ')));
        EXPECT_TRUE(DetachedProcess::waitForExit(shell, 10s)) << start;
    }
}

TEST(TrayEndToEndTest, ASecondLaunchReopensTheFirstInsteadOfStartingAgain) {
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(session.startPanel());
    auto companion = session.launchCompanion();
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    // The flow's own start of the web app, once every permission is granted.
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 1; }, 20s)) << companion->output();

    ChildProcessOptions options;
    options.timeout = 30s;
    for (const auto& [name, value] : session.environment()) options.environment[name] = value;
    options.environment["XDG_ACTIVATION_TOKEN"] = "test-token";
    auto second = ChildProcess::run(KESTOVA_EXECUTABLE, {"--bundle", session.bundle.path().string()}, options);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exitStatus, 0) << second->standardError;
    EXPECT_NE(second->standardError.find("MacCompanionMenuBarApp: Kestova is already running; asked it to reopen"),
              std::string::npos)
        << second->standardError;
    EXPECT_EQ(second->standardError.find("Local control server"), std::string::npos) << "no second runtime";
    // Reopening brings up the web app without reloading its start page.
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 2; }, 10s)) << companion->output();
    EXPECT_EQ(session.shellStarts()[1].find("--kestova-reload-start"), std::string::npos) << session.shellStarts()[1];

    // A desktop action reaches the running one the same way; Quit ends it.
    auto quit = ChildProcess::run(KESTOVA_EXECUTABLE, {"--bundle", session.bundle.path().string(), "--action=quit"},
                                  options);
    ASSERT_TRUE(quit) << quit.error();
    EXPECT_EQ(quit->exitStatus, 0) << quit->standardError;
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
}

TEST(TrayEndToEndTest, WithoutATrayTheCompanionRunsAndTheIconAppearsWhenAPanelStartsOrRestarts) {
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    auto companion = session.launchCompanion();
    ASSERT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: no system tray available", 20s)) << companion->output();

    ASSERT_TRUE(session.startPanel());
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    TrayItemClient tray(session.panelConnection, session.watcher.items().first());
    EXPECT_EQ(tray.menu().size(), 7u);

    // The panel restarts: the item registers with the new watcher.
    session.watcher.forgetItems();
    ASSERT_TRUE(session.panelConnection.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    waitUntil([] { return false; }, 300ms);
    ASSERT_TRUE(session.panelConnection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    EXPECT_EQ(TrayItemClient(session.panelConnection, session.watcher.items().first()).menu().size(), 7u);

    EXPECT_EQ(companion->signalAndWait(SIGTERM, 20s), 0) << companion->output();
    EXPECT_NE(companion->output().find("MacCompanionMenuBarApp: stopped"), std::string::npos) << companion->output();
}

TEST(TrayEndToEndTest, TheTooltipFollowsTheRecordingWhileABrowserStreams) {
    const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
    if (!std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(sourceDir / "tests/browser/node_modules/playwright-core")) {
        GTEST_SKIP() << "Chromium or playwright-core is missing; scripts/bootstrap installs them";
    }
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(session.startPanel());
    auto companion = session.launchCompanion();
    ASSERT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: Local control server started on http://127.0.0.1:17778", 60s))
        << companion->output();
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    TrayItemClient tray(session.panelConnection, session.watcher.items().first());
    EXPECT_EQ(tray.toolTip(), "Kestova");

    BackgroundProcess standIns("/usr/bin/env", {"node", (sourceDir / "tools/demo-servers.mjs").string(), "--insecure"});
    ASSERT_TRUE(standIns.waitForOutput("pairing backend stub on", 15s)) << standIns.output();
    ASSERT_TRUE(standIns.waitForOutput("diagnostics page on", 15s)) << standIns.output();

    auto browser = std::async(std::launch::async, [&] {
        ChildProcessOptions options;
        options.timeout = 150s;
        return ChildProcess::run("/usr/bin/env",
                                 {"node", (sourceDir / "tests/browser/companion-e2e.mjs").string(),
                                  "http://localhost:4200", std::to_string(int(session.audio.tones().speakerHz)),
                                  std::to_string(int(session.audio.tones().microphoneHz))},
                                 options);
    });
    // The tooltips a panel would have shown while the browser streamed.
    std::vector<std::string> seen{tray.toolTip()};
    while (browser.wait_for(50ms) != std::future_status::ready) {
        const auto toolTip = tray.toolTip();
        if (toolTip != seen.back()) seen.push_back(toolTip);
    }
    auto result = browser.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exitStatus, 0) << result->standardOutput << result->standardError << companion->output();
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "Kestova: Recording") != seen.end())
        << ::testing::PrintToString(seen) << companion->output();
    // The browser has gone: the recording ends and so does the tooltip's mark.
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova"; }, 15s)) << tray.toolTip();

    ASSERT_TRUE(tray.click("Quit Kestova"));
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
}

#include "TrayEndToEndTest.moc"
