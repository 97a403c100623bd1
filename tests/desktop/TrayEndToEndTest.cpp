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
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <algorithm>
#include <array>
#include <fstream>
#include <unistd.h>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/ChildProcess.h"
#include "platform/DetachedProcess.h"
#include "platform/qt/tests/StandInNotificationServer.h"
#include "testsupport/BackgroundProcess.h"
#include "testsupport/PrivateSessionBus.h"
#include "testsupport/PulseAudioDaemon.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::BackgroundProcess;
using kestova::testing::PrivateSessionBus;
using kestova::testing::PulseAudioDaemon;
using kestova::testing::StandInNotificationServer;
using kestova::testing::TemporaryDirectory;

namespace {

// Written into the test bundle as its identifier. The tests expect the same text again as the
// autostart file's name, the second part of WM_CLASS and the D-Bus name, and with slashes for dots
// as the object path.
constexpr const char* kApplicationId = "app.kestova.Companion.traytest";

// Runs the Qt event loop (so the watcher below answers) until the predicate
// holds or the limit passes.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 20s) {
    // The predicate runs on each pass, between rounds of event handling, and the limit is checked
    // only there, so a slow predicate can overrun it. A predicate that returns false throughout
    // makes this a pause during which the watcher still answers; the tests use it that way.
    QElapsedTimer timer;
    timer.start();
    while (!predicate() && timer.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more after the loop, so a condition that came true during the last round of
    // events still counts.
    return predicate();
}

// A process's descriptors in order of number, as " 0 -> /dev/null 1 -> pipe:[7]".
std::string descriptorsOf(pid_t pid) {
    const std::filesystem::path directory = "/proc/" + std::to_string(pid) + "/fd";
    std::map<int, std::string> targets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        targets[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), error).string();
    }
    std::string text;
    for (const auto& [number, target] : targets) text += " " + std::to_string(number) + " -> " + target;
    return text;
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
    // True without any host having registered, because the test itself plays the host and reads
    // the items directly.
    bool isHostRegistered() const { return true; }
    QStringList registeredItems() const { return items_; }
    int protocolVersion() const { return 0; }
    // "service" or "service/path" as the items registered them, with the
    // sender's unique name when only a path was given.
    const QStringList& items() const { return items_; }
    // Empties the list without announcing it on the bus. A test can then wait for the list to fill
    // again and know that the entry is a new registration.
    void forgetItems() { items_.clear(); }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        // A bare path says nothing about who owns it, so the caller's unique name goes in front:
        // "/StatusNotifierItem" from ":1.7" becomes ":1.7/StatusNotifierItem". message() is valid
        // only while a D-Bus call is being handled, so this slot cannot be called directly with a
        // path.
        const QString item = service.startsWith(QLatin1Char('/')) ? message().service() + service : service;
        items_.append(item);
        Q_EMIT StatusNotifierItemRegistered(item);
    }
    // The host's name is not kept; a caller only gets the signal in answer.
    void RegisterStatusNotifierHost(const QString&) { Q_EMIT StatusNotifierHostRegistered(); }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

namespace {

// One entry of the menu after flattening. The id is what the Event call needs to name the entry;
// the other fields are for comparing with what a person would see.
struct MenuItem {
    int id = 0;
    std::string label;  // "---" for a separator
    std::string shortcut;
    bool enabled = true;
};

// Reads one node of the dbusmenu layout, a structure of id, properties and children, and appends
// it and its descendants in depth-first order. The root is only a container, so it yields no item.
// Reading moves the argument's position forward, so fields must be taken in exactly this order and
// each begin needs its matching end.
void readLayout(const QDBusArgument& argument, std::vector<MenuItem>& items, bool isRoot) {
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    if (!isRoot) {
        MenuItem item;
        item.id = id;
        // A separator is known by its type and carries no useful label, so it gets a text that the
        // tests can compare in the list of labels.
        item.label = properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator")
                         ? "---"
                         : properties.value(QStringLiteral("label")).toString().toStdString();
        // Properties at their default value may be left out of a layout, so a missing "enabled"
        // means true.
        item.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
        if (properties.contains(QStringLiteral("shortcut"))) {
            // A shortcut is a list of chords, each a list of keys: [["Control", "Q"]] becomes
            // "Control+Q". Several chords would be joined without a gap between them.
            const auto shortcut = qdbus_cast<QList<QStringList>>(properties.value(QStringLiteral("shortcut")));
            for (const auto& chord : shortcut) item.shortcut += chord.join(QLatin1Char('+')).toStdString();
        }
        items.push_back(item);
    }
    argument.beginArray();
    while (!argument.atEnd()) {
        // The children array holds variants, so each one is unwrapped first and then read through
        // an argument of its own, apart from the parent's position.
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
    // Splits the watcher's item text at the first slash. ":1.7/StatusNotifierItem" gives service
    // ":1.7" and path "/StatusNotifierItem", the slash staying with the path. Text without a slash
    // is a service name alone and gets the customary path.
    TrayItemClient(QDBusConnection connection, const QString& item) : connection_(connection) {
        const auto slash = item.indexOf(QLatin1Char('/'));
        service_ = slash < 0 ? item : item.left(slash);
        path_ = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
    }

    // Fetches one property with a blocking call of at most five seconds. No event loop runs
    // meanwhile, so the watcher in this process cannot answer anyone until the call returns.
    QVariant property(const char* name) const {
        auto message = QDBusMessage::createMethodCall(service_, path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
        message << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        auto reply = connection_.call(message, QDBus::Block, 5000);
        // An error or a timeout gives an invalid QVariant. The callers turn that into an empty
        // path or "<no tooltip>", so a polling test simply tries again.
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    // The tooltip's title: (icon name, icon pixmaps, title, text).
    std::string toolTip() const {
        const auto value = property("ToolTip");
        // The placeholder differs from the titles the tests wait for, so a failed read cannot pass
        // for a tooltip.
        if (!value.canConvert<QDBusArgument>()) return "<no tooltip>";
        const auto argument = value.value<QDBusArgument>();
        QString iconName, title, text;
        argument.beginStructure();
        argument >> iconName;
        // The pixmaps are of no interest here, but the fields can only be read in sequence: the
        // title is reachable only after the whole array has been consumed.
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
        // An item may fill only one of the two texts; the title wins when both are there.
        return (title.isEmpty() ? text : title).toStdString();
    }

    // Read anew for each menu request, so a menu that moved to another path is still found.
    QString menuPath() const { return property("Menu").value<QDBusObjectPath>().path(); }

    std::vector<MenuItem> menu() const {
        auto message = QDBusMessage::createMethodCall(service_, menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                                      QStringLiteral("GetLayout"));
        // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list of names asks
        // for all properties.
        message << 0 << -1 << QStringList();
        auto reply = connection_.call(message, QDBus::Block, 5000);
        std::vector<MenuItem> items;
        // The reply carries a revision number and then the layout. Anything else leaves the list
        // empty, which the callers see as a menu without entries.
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2) {
            readLayout(reply.arguments().at(1).value<QDBusArgument>(), items, true);
        }
        return items;
    }

    // Fetches the menu afresh, so the id is current, and takes the first entry with exactly this
    // label. The enabled flag is not looked at. False means that no such entry exists or that the
    // call failed.
    bool click(const std::string& label) const {
        for (const auto& item : menu()) {
            if (item.label != label) continue;
            auto message = QDBusMessage::createMethodCall(service_, menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                                          QStringLiteral("Event"));
            // The event's arguments are the id, its kind, a data value that a click does not need,
            // and a timestamp of 0.
            message << item.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
            // A reply says only that the event was received. What the click sets off comes later,
            // so the tests wait for the effect separately.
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
        // With -displayfd 1 the server picks a free display and writes its number to standard
        // output once it accepts connections. Waiting for that line therefore also waits for the
        // server, and two tests at once cannot collide on a number.
        server_.waitForOutput("\n", 15s);
        const auto output = server_.output();
        // Only a line made of digits alone counts, so messages around it do no harm: "99\n" gives
        // ":99". Without a match the name stays empty, and DesktopSession::ready() reports that.
        if (std::regex_search(output, match, std::regex(R"((?:^|\n)(\d+)\n)"))) display_ = ":" + match[1].str();
    }
    const std::string& name() const { return display_; }

private:
    BackgroundProcess server_;
    std::string display_;
};

// Whether the text holds that whole line.
bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);) {
        if (each == line) return true;
    }
    return false;
}

// A file that cannot be opened reads as empty text, which the callers rely on for logs not written
// yet and for processes that ended in between. Streaming to the end also works for /proc, where
// files report a size of 0.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The processes of this user whose command line holds that text.
std::vector<pid_t> processesWith(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only the entries named by a number are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments in cmdline are separated by zero bytes, so the text has to lie within a
        // single argument, as "--user-data-dir=" with its path does.
        if (readFile(entry.path() / "cmdline").find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// Which web shell the bundle embeds.
enum class WebShell {
    Recording,    // a stand-in that notes each start and stays
    Development,  // the build's own: system Chromium in an app window
};

// The desktop session of one test: display, bus, panel, an audio server
// (so the recording permissions are granted), and a bundle in insecure local
// mode (no certificate work).
struct DesktopSession {
    // Members are built in this order and destroyed in reverse. The bus has to come before
    // panelConnection, which asks it for its address in its own initializer.
    PulseAudioDaemon audio;
    XvfbDisplay display;
    PrivateSessionBus bus;
    QDBusConnection panelConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "panel");
    TestStatusNotifierWatcher watcher;
    TemporaryDirectory bundle{"kestova-bundle"};
    TemporaryDirectory scratch{"kestova-tray"};

    // insecureLocalMode false: the secure connection is needed, and a fresh
    // home has no certificate yet, so a permission is missing.
    explicit DesktopSession(WebShell webShell = WebShell::Recording, bool insecureLocalMode = true) {
        std::ofstream(bundle.path() / "Info.json") << R"({
            "CFBundleIdentifier": ")" << kApplicationId << R"(",
            "CFBundleDisplayName": "Kestova", "CFBundleName": "Kestova",
            "CFBundleShortVersionString": "0.1.0", "CFBundleVersion": "1",
            "KestovaEnvironment": "local", "DesktopPairValidateAllowHttp": true,
            "CompanionAllowInsecureLocalWs": )" << (insecureLocalMode ? "true" : "false") << R"(,
            "KestovaWebAppBaseURL": "http://localhost:4200"})";
        std::filesystem::create_directories(bundle.path() / "Resources");
        if (webShell == WebShell::Development) {
            std::filesystem::copy(std::filesystem::path(KESTOVA_BUNDLE_DIR) / "Resources/Kestova.app",
                                  bundle.path() / "Resources/Kestova.app", std::filesystem::copy_options::recursive);
            // The system's Chromium as the shell runs it, with a debugging port the test looks through.
            std::ofstream(browserWithDebugging()) << "#!/bin/sh\nexec /usr/bin/chromium --remote-debugging-port=0 \"$@\"\n";
            std::filesystem::permissions(browserWithDebugging(), std::filesystem::perms::owner_all);
        } else {
            std::filesystem::create_directories(bundle.path() / "Resources/Kestova.app");
            // The embedded web shell: notes each start (pid, URL, arguments), then
            // stays. It speaks no DevTools, so it lets the launcher's pipe go: each
            // launch starts it again.
            std::ofstream(bundle.path() / "Resources/Kestova.app/Info.json") << R"({"CFBundleExecutable": "web-shell"})";
            const auto shell = bundle.path() / "Resources/Kestova.app/web-shell";
            std::ofstream(shell) << "#!/bin/sh\necho \"${XDG_ACTIVATION_TOKEN:-no token}\" > \"$KESTOVA_TEST_SHELL_LOG.token.$$\"\n"
                                    "echo \"$$ $KESTOVA_WEB_URL $*\" >> \"$KESTOVA_TEST_SHELL_LOG\"\n"
                                    "exec sleep 120 3>&- 4>&-\n";
            std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
        }
        for (const char* icon : {"StatusBarIcon.svg", "StatusBarIconRecording.svg", "KestovaLogo.svg"}) {
            const auto source = std::filesystem::path(KESTOVA_BUNDLE_DIR) / "Resources" / icon;
            if (std::filesystem::exists(source)) std::filesystem::copy_file(source, bundle.path() / "Resources" / icon);
        }
    }
    ~DesktopSession() { QDBusConnection::disconnectFromBus("panel"); }

    // The constructors report no failure themselves, so each test asks this first. An empty
    // display name means that Xvfb never announced its number.
    bool ready() const { return !display.name().empty() && bus.isRunning() && panelConnection.isConnected(); }

    bool startPanel() {
        // The object is exported before the name is claimed, so whoever reacts to the name
        // appearing finds the watcher already there. The and-operator keeps that order and skips
        // the name when the export failed.
        return panelConnection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                              QDBusConnection::ExportAllContents) &&
               panelConnection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }

    std::map<std::string, std::string> environment() const {
        return {{"DISPLAY", display.name()},
                {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"WAYLAND_DISPLAY", ""},
                {"KESTOVA_TEST_SHELL_LOG", shellLog().string()},
                {"KESTOVA_WEB_SHELL_BROWSER", browserWithDebugging().string()},
                // The test's session has no keyring for the browser to use.
                {"KESTOVA_WEB_SHELL_BASIC_PASSWORD_STORE", "1"}};
    }

    std::filesystem::path browserWithDebugging() const { return scratch.path() / "chromium-with-debugging"; }
    // The web shell's browser profile, in the (temporary) data home.
    static std::filesystem::path webShellProfile() {
        // Taken from the test process's own environment, not from environment(). When the variable
        // is unset the result is the relative path Kestova/web-shell.
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        return std::filesystem::path(dataHome ? dataHome : "") / "Kestova/web-shell";
    }

    // What a person would see: the whole screen, saved under
    // $KESTOVA_TEST_SCREENSHOT_DIR when that is set (ImageMagick's import).
    void screenshot(const std::string& name) const {
        const char* directory = std::getenv("KESTOVA_TEST_SCREENSHOT_DIR");
        // Screenshots are an extra for people: without the directory or the tool nothing happens,
        // and the outcome of the import command is not checked, so a picture cannot fail a test.
        if (!directory || !std::filesystem::exists("/usr/bin/import")) return;
        ChildProcess::run("/usr/bin/import", {"-display", display.name(), "-window", "root",
                                              (std::filesystem::path(directory) / (name + ".png")).string()});
    }

    std::filesystem::path shellLog() const { return scratch.path() / "web-shell.log"; }
    // The activation token a started shell got ("no token" without one).
    std::string shellToken(const std::string& start) const {
        auto token = readFile(shellLog().string() + ".token." + start.substr(0, start.find(' ')));
        while (!token.empty() && token.back() == '\n') token.pop_back();
        return token;
    }
    // One line per web shell start: "<pid> <url> <arguments>".
    std::vector<std::string> shellStarts() const {
        // Before the first start there is no log, which reads as empty and gives no lines.
        std::vector<std::string> lines;
        std::istringstream text(readFile(shellLog()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // xprop's lines for a window found by its title.
    std::string windowProperties(const std::string& title, const std::vector<std::string>& properties) const {
        // xprop would print everything it knows for a name, so the window's id is looked up first.
        // A missing window, a failed tool and an unexpected output all end in an empty string.
        auto info = ChildProcess::run("/usr/bin/xwininfo", {"-display", display.name(), "-name", title});
        if (!info || info->exitStatus != 0) return {};
        const auto at = info->standardOutput.find("Window id: ");
        if (at == std::string::npos) return {};
        // "Window id: " is 11 characters long, so the id runs from at + 11 to the next space:
        // "Window id: 0x400007 "About Kestova"" gives 0x400007.
        const auto id = info->standardOutput.substr(at + 11, info->standardOutput.find(' ', at + 11) - at - 11);
        std::vector<std::string> arguments{"-display", display.name(), "-id", id};
        arguments.insert(arguments.end(), properties.begin(), properties.end());
        auto result = ChildProcess::run("/usr/bin/xprop", arguments);
        return result ? result->standardOutput : std::string();
    }

    // The mapped X window of exactly that title, as xdotool names it
    // (decimal); empty when none. (Qt's hidden client leader window carries
    // the application's name too.)
    std::string shownWindowId(const std::string& title) const {
        auto result = ChildProcess::run("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"},
                                        ChildProcessOptions{.environment = {{"DISPLAY", display.name()}}});
        if (!result || result->exitStatus != 0) return {};
        auto id = result->standardOutput.substr(0, result->standardOutput.find('\n'));
        return id;
    }

    // The window holding the keyboard (xdotool's view of the input focus).
    std::string focusedWindow() const {
        auto result = ChildProcess::run("/usr/bin/xdotool", {"getwindowfocus"},
                                        ChildProcessOptions{.environment = {{"DISPLAY", display.name()}}});
        if (!result || result->exitStatus != 0) return {};
        auto id = result->standardOutput;
        while (!id.empty() && id.back() == '\n') id.pop_back();
        return id;
    }

    // A key pressed on the X server (XTEST), as the keyboard would.
    bool pressKey(const std::string& key) const {
        auto result = ChildProcess::run("/usr/bin/xdotool", {"key", key},
                                        ChildProcessOptions{.environment = {{"DISPLAY", display.name()}}});
        return result && result->exitStatus == 0;
    }

    // A second launch of the companion with the session's environment; its
    // standard error, or nullopt when it failed.
    std::optional<std::string> launchAgain(const std::vector<std::string>& extra = {}) const {
        ChildProcessOptions options;
        options.timeout = 30s;
        for (const auto& [name, value] : environment()) options.environment[name] = value;
        std::vector<std::string> arguments{"--bundle", bundle.path().string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // The event loop runs meanwhile: this process plays the panel, and the
        // running companion may be waiting for the panel's answer (Qt asks the
        // watcher while it sets the tray item up) when the launch reaches it.
        auto launch = std::async(std::launch::async,
                                 [&] { return ChildProcess::run(KESTOVA_EXECUTABLE, arguments, options); });
        waitUntil([&] { return launch.wait_for(0s) == std::future_status::ready; }, 40s);
        auto result = launch.get();
        if (!result || result->exitStatus != 0) {
            std::cerr << "the second launch failed: "
                      << (!result ? result.error() : result->standardOutput + result->standardError) << "\n";
            return std::nullopt;
        }
        return result->standardError;
    }

    // Whether the X server shows a window of that title.
    bool windowIsViewable(const std::string& title) const {
        // Viewable means that the window and its ancestors are mapped, not that its contents have
        // been painted. Tests that take a picture therefore wait a little longer.
        auto result = ChildProcess::run("/usr/bin/xwininfo", {"-display", display.name(), "-name", title});
        return result && result->exitStatus == 0 &&
               result->standardOutput.find("Map State: IsViewable") != std::string::npos;
    }

    std::unique_ptr<BackgroundProcess> launchCompanion() const {
        // The tests keep the result in a variable declared after the session, so the companion
        // goes before the display and the bus that it uses.
        return std::make_unique<BackgroundProcess>(KESTOVA_EXECUTABLE,
                                                   std::vector<std::string>{"--bundle", bundle.path().string()},
                                                   environment());
    }
};

// The web app's client in headless Chromium: it pairs through the
// diagnostics page and streams until it has heard both of the session's tones.
std::future<Expected<ChildProcessResult, std::string>> startBrowserClient(const DesktopSession& session) {
    return std::async(std::launch::async, [&session] {
        const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
        ChildProcessOptions options;
        options.timeout = 150s;
        return ChildProcess::run("/usr/bin/env",
                                 {"node", (sourceDir / "tests/browser/companion-e2e.mjs").string(),
                                  "http://localhost:4200", std::to_string(int(session.audio.tones().speakerHz)),
                                  std::to_string(int(session.audio.tones().microphoneHz))},
                                 options);
    });
}

// A headless browser pairs through the diagnostics page (the pairing stub and
// the page run beside it) and streams until it has heard both tones. Returns
// the tray's tooltips in the order they showed meanwhile; failure says why
// the run did not succeed (empty when it did).
struct BrowserStreamRun {
    std::vector<std::string> tooltips;
    std::string failure;
};

BrowserStreamRun streamFromABrowser(const DesktopSession& session, TrayItemClient& tray) {
    const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
    BrowserStreamRun run;
    BackgroundProcess standIns("/usr/bin/env", {"node", (sourceDir / "tools/demo-servers.mjs").string(), "--insecure"});
    if (!standIns.waitForOutput("pairing backend stub on", 15s) || !standIns.waitForOutput("diagnostics page on", 15s)) {
        run.failure = "the demo servers did not start: " + standIns.output();
        return run;
    }
    auto browser = startBrowserClient(session);
    run.tooltips.push_back(tray.toolTip());
    while (browser.wait_for(50ms) != std::future_status::ready) {
        const auto toolTip = tray.toolTip();
        if (toolTip != run.tooltips.back()) run.tooltips.push_back(toolTip);
    }
    auto result = browser.get();
    if (!result) {
        run.failure = result.error();
    } else if (!result->succeeded()) {
        run.failure = "the browser's run failed: " + result->standardOutput + result->standardError;
    }
    return run;
}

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
    // Panels name the item by its title: the product's name, not the application id.
    EXPECT_EQ(tray.property("Title").toString().toStdString(), "Kestova");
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
    waitUntil([] { return false; }, 1s);  // drawn, not only mapped
    session.screenshot("about-window");
    // Taskbars know the window as Kestova's: its class is the desktop entry's
    // StartupWMClass, and it carries the logo.
    const auto properties = session.windowProperties("About Kestova", {"WM_CLASS", "_NET_WM_ICON"});
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"kestova-companion\", \"" + std::string(kApplicationId) + "\"\n"),
              std::string::npos)
        << properties.substr(0, 200);
    EXPECT_NE(properties.find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << properties.substr(0, 200);

    // Everything is granted, so the permissions window stays away until asked for.
    EXPECT_FALSE(session.windowIsViewable("Kestova Permissions"));
    ASSERT_TRUE(tray.click("Permissions..."));
    EXPECT_TRUE(waitUntil([&] { return session.windowIsViewable("Kestova Permissions"); }, 10s))
        << companion->output();
    waitUntil([] { return false; }, 1s);  // drawn, not only mapped
    session.screenshot("permissions-window");

    // Every permission is granted here, so the flow has opened the web app once by itself.
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 1; }, 20s)) << companion->output();
    waitUntil([] { return false; }, 1100ms);  // requests within a second of a start are one request
    ASSERT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: Local control server started on http://127.0.0.1:17778", 60s))
        << companion->output();
    ASSERT_TRUE(tray.click("Open App"));
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 2; }, 10s)) << companion->output();
    const auto starts = session.shellStarts();
    EXPECT_NE(starts[1].find(" http://localhost:4200 "), std::string::npos) << starts[1];
    EXPECT_TRUE(starts[1].ends_with(" --kestova-reload-start")) << starts[1];
    // A shell started while the servers listen holds none of their sockets:
    // once it has let the launcher's pipe go, it has its standard
    // descriptors and nothing else.
    const pid_t laterShell = std::stoi(starts[1].substr(0, starts[1].find(' ')));
    // (The program it runs opens and closes its own libraries as it starts,
    // so the look waits until it sleeps: `sleep` in its interruptible sleep.)
    const auto shellStat = "/proc/" + std::to_string(laterShell) + "/stat";
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto stat = readFile(shellStat);
            const auto end = stat.rfind(") ");
            return stat.find(" (sleep) ") != std::string::npos && end != std::string::npos && stat.compare(end + 2, 1, "S") == 0;
        },
        10s))
        << readFile(shellStat);
    const auto shellDescriptors = descriptorsOf(laterShell);
    EXPECT_EQ(shellDescriptors.find("socket:"), std::string::npos) << shellDescriptors;
    EXPECT_TRUE(std::regex_match(shellDescriptors, std::regex(" 0 -> [^ ]+ 1 -> [^ ]+ 2 -> [^ ]+"))) << shellDescriptors;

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
    waitUntil([] { return false; }, 1100ms);  // requests within a second of a start are one request

    ChildProcessOptions options;
    options.timeout = 30s;
    for (const auto& [name, value] : session.environment()) options.environment[name] = value;
    options.environment["XDG_ACTIVATION_TOKEN"] = "test-token";
    auto second = ChildProcess::run(KESTOVA_EXECUTABLE, {"--bundle", session.bundle.path().string()}, options);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exitStatus, 0) << second->standardError;
    // The reply on the terminal is the user's, without the log's prefix.
    EXPECT_TRUE(hasLine(second->standardError, "Kestova is already running; asked it to reopen")) << second->standardError;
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

// Any process of the session may call the companion's bus name: a flood of
// Activate calls with oversized or odd tokens neither crashes it nor starts a
// web shell per call, and no token outlives the request it came with.
TEST(TrayEndToEndTest, AFloodOfActivationsWithOddTokensStartsFewShellsAndKeepsNoToken) {
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    auto companion = session.launchCompanion();
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 1; }, 30s)) << companion->output();
    waitUntil([] { return false; }, 1100ms);

    const auto path = QStringLiteral("/") + QString::fromLatin1(kApplicationId).replace(QLatin1Char('.'), QLatin1Char('/'));
    auto activate = [&](const QString& token) {
        auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kApplicationId), path,
                                                      QStringLiteral("org.freedesktop.Application"),
                                                      QStringLiteral("Activate"));
        message << QVariantMap{{QStringLiteral("activation-token"), token}};
        return session.panelConnection.asyncCall(message, 20000);
    };
    const QString huge(1 << 20, QLatin1Char('x'));
    std::vector<QDBusPendingCall> calls;
    QElapsedTimer flood;
    flood.start();
    for (int i = 0; i < 90; ++i) calls.push_back(activate(i % 3 == 0 ? huge : i % 3 == 1 ? "odd\ntoken" : "good-token"));
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(calls.begin(), calls.end(), [](const QDBusPendingCall& call) { return call.isFinished(); });
    }, 60s));
    const auto floodSeconds = flood.elapsed() / 1000;
    for (const auto& call : calls) EXPECT_FALSE(call.isError()) << call.error().message().toStdString();
    EXPECT_LE(session.shellStarts().size(), static_cast<std::size_t>(2 + floodSeconds))
        << "at most one start per second of calls";
    // The first call of the flood brought the huge token: that start got none.
    ASSERT_GE(session.shellStarts().size(), 2u) << companion->output();
    EXPECT_EQ(session.shellToken(session.shellStarts()[1]), "no token");
    EXPECT_NE(companion->output().find("MacCompanionMenuBarApp: ignored an activation token that is not a short "
                                       "printable text"),
              std::string::npos);

    // Later requests without a token start the shell without one.
    waitUntil([] { return false; }, 1100ms);
    const auto before = session.shellStarts().size();
    activate(QStringLiteral("good-token")).waitForFinished();
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == before + 1; }, 10s));
    EXPECT_EQ(session.shellToken(session.shellStarts().back()), "good-token");
    waitUntil([] { return false; }, 1100ms);
    activate(QString()).waitForFinished();
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == before + 2; }, 10s));
    EXPECT_EQ(session.shellToken(session.shellStarts().back()), "no token");

    auto quit = ChildProcess::run(KESTOVA_EXECUTABLE, {"--bundle", session.bundle.path().string(), "--action=quit"},
                                  ChildProcessOptions{.timeout = 30s, .environment = [&] {
                                      std::map<std::string, std::optional<std::string>> environment;
                                      for (const auto& [name, value] : session.environment()) environment[name] = value;
                                      return environment;
                                  }()});
    ASSERT_TRUE(quit) << quit.error();
    EXPECT_TRUE(hasLine(quit->standardError, "asked the running Kestova to quit")) << quit->standardError;
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
}

TEST(TrayEndToEndTest, WithoutATrayTheCompanionRunsAndTheIconAppearsWhenAPanelStartsOrRestarts) {
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    // Launched before the panel on purpose: no one owns the watcher's name yet.
    auto companion = session.launchCompanion();
    ASSERT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: no system tray available", 20s)) << companion->output();

    ASSERT_TRUE(session.startPanel());
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    TrayItemClient tray(session.panelConnection, session.watcher.items().first());
    // Five actions and two separators, the same entries that the first test compares by label.
    EXPECT_EQ(tray.menu().size(), 7u);

    // The panel restarts: the item registers with the new watcher.
    session.watcher.forgetItems();
    // Only the name is given up; the object stays exported. To others on the bus a panel restart
    // looks just like this: the name loses its owner and later gets one again.
    ASSERT_TRUE(session.panelConnection.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    // Leaves the companion time to notice that the name has gone before it comes back.
    waitUntil([] { return false; }, 300ms);
    ASSERT_TRUE(session.panelConnection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    // A new client is made from the new entry, since the item may have registered under another
    // name this time.
    EXPECT_EQ(TrayItemClient(session.panelConnection, session.watcher.items().first()).menu().size(), 7u);

    // Status 0 means that the companion handled the signal and shut down in order; the log line
    // checked next confirms it.
    EXPECT_EQ(companion->signalAndWait(SIGTERM, 20s), 0) << companion->output();
    EXPECT_NE(companion->output().find("MacCompanionMenuBarApp: stopped"), std::string::npos) << companion->output();
}

// A desktop without a tray (stock GNOME, sway): the status window shows the
// state and gives way to a panel that starts, and returns when it goes.
TEST(TrayEndToEndTest, WithoutATrayTheStatusWindowStandsInForItAndGivesWayToAPanel) {
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is missing; scripts/bootstrap installs it";
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    auto companion = session.launchCompanion();
    ASSERT_TRUE(waitUntil([&] { return !session.shownWindowId("Kestova").empty(); }, 20s)) << companion->output();
    EXPECT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: no tray; showing the status window", 5s))
        << companion->output();
    const auto statusWindow = session.shownWindowId("Kestova");
    // Shown by itself, it leaves the keyboard where it was.
    EXPECT_NE(session.focusedWindow(), statusWindow);
    session.screenshot("status-window");

    // Launching again brings it to the front, with the keyboard, within a second.
    ASSERT_TRUE(session.launchAgain());
    QElapsedTimer raised;
    raised.start();
    EXPECT_TRUE(waitUntil([&] { return session.focusedWindow() == statusWindow; }, 1s));
    // Escape closes it; the companion keeps running, and a launch brings it back.
    ASSERT_TRUE(session.pressKey("Escape"));
    EXPECT_TRUE(waitUntil([&] { return !!session.shownWindowId("Kestova").empty(); }, 5s)) << companion->output();
    EXPECT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: status window closed; Kestova keeps running", 5s));
    EXPECT_EQ(kill(companion->pid(), 0), 0) << "the companion keeps running";
    ASSERT_TRUE(session.launchAgain());
    raised.restart();
    EXPECT_TRUE(waitUntil([&] { return !session.shownWindowId("Kestova").empty(); }, 1s)) << companion->output();
    EXPECT_LT(raised.elapsed(), 1000);

    // A panel starts: the tray takes over and the window closes.
    ASSERT_TRUE(session.startPanel());
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    EXPECT_TRUE(waitUntil([&] { return !!session.shownWindowId("Kestova").empty(); }, 5s)) << companion->output();
    // A reopen now leaves the state to the tray.
    ASSERT_TRUE(session.launchAgain());
    waitUntil([] { return false; }, 500ms);
    EXPECT_FALSE(!session.shownWindowId("Kestova").empty());
    // The panel goes: the window returns.
    ASSERT_TRUE(session.panelConnection.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    EXPECT_TRUE(waitUntil([&] { return !session.shownWindowId("Kestova").empty(); }, 10s)) << companion->output();

    // Its Quit button quits (Tab order: the cross, then the buttons; Quit is the last).
    ASSERT_TRUE(session.launchAgain());
    ASSERT_TRUE(waitUntil([&] { return session.focusedWindow() == session.shownWindowId("Kestova"); }, 2s));
    ASSERT_TRUE(session.pressKey("shift+Tab"));
    ASSERT_TRUE(session.pressKey("Return"));
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
}

// Launching again while a permission is missing shows what is missing; the
// web app could not reach the companion yet.
TEST(TrayEndToEndTest, ASecondLaunchWhileAPermissionIsMissingShowsThePermissionsWindowNotTheWebApp) {
    DesktopSession session(WebShell::Recording, /*insecureLocalMode=*/false);
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(session.startPanel());
    auto companion = session.launchCompanion();
    // First run: the secure connection is still to be enabled, so the window shows by itself.
    ASSERT_TRUE(waitUntil([&] { return session.windowIsViewable("Kestova Permissions"); }, 20s)) << companion->output();
    ASSERT_TRUE(session.launchAgain());
    EXPECT_TRUE(companion->waitForOutput(
        "MacCompanionMenuBarApp: reopened while a permission is missing; showing the permissions window", 5s))
        << companion->output();
    waitUntil([] { return false; }, 1500ms);
    EXPECT_TRUE(session.windowIsViewable("Kestova Permissions"));
    EXPECT_TRUE(session.shellStarts().empty()) << "no web app while a permission is missing";
    // Ctrl+Q in the permissions window quits, as the tray menu shows.
    ASSERT_TRUE(session.pressKey("ctrl+q"));
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
}

// A hang-up (the session or terminal going away) ends the tray app as Quit
// does, also while a client records: exit 0, and the microphone volume the
// session raised is back where it was.
TEST(TrayEndToEndTest, AHangUpDuringARecordingEndsCleanlyAndPutsTheInputVolumeBack) {
    const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
    if (!std::filesystem::exists(sourceDir / "tests/browser/node_modules/ws")) {
        GTEST_SKIP() << "the ws package is missing; scripts/bootstrap installs it";
    }
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(session.startPanel());
    session.audio.setSourceVolumePercent(PulseAudioDaemon::kMicrophoneSource, 20);
    auto companion = session.launchCompanion();
    ASSERT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: Local control server started on http://127.0.0.1:17778", 60s))
        << companion->output();
    BackgroundProcess backend("/usr/bin/env", {"node", (sourceDir / "tools/demo-servers.mjs").string(), "--insecure"});
    ASSERT_TRUE(backend.waitForOutput("pairing backend stub on", 15s)) << backend.output();
    BackgroundProcess client("/usr/bin/env",
                             {"node", (sourceDir / "bench/companion-client.mjs").string(), "stream", "--seconds", "120"});
    ASSERT_TRUE(client.waitForOutput("streaming", 60s)) << client.output() << companion->output();
    ASSERT_TRUE(waitUntil([&] { return session.audio.sourceVolumePercent(PulseAudioDaemon::kMicrophoneSource) == 75; }, 10s))
        << companion->output();

    EXPECT_EQ(companion->signalAndWait(SIGHUP, 20s), 0) << companion->output();
    EXPECT_NE(companion->output().find("MacCompanionApp: input volume guard \u2014 restored input volume to 20%"),
              std::string::npos)
        << companion->output();
    EXPECT_EQ(session.audio.sourceVolumePercent(PulseAudioDaemon::kMicrophoneSource), 20);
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

    // The tooltips a panel would have shown while the browser streamed.
    const auto run = streamFromABrowser(session, tray);
    ASSERT_EQ(run.failure, "") << companion->output();
    const auto& seen = run.tooltips;
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "Kestova: Recording") != seen.end())
        << ::testing::PrintToString(seen) << companion->output();
    // The browser has gone: the recording ends and so does the tooltip's mark.
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova"; }, 15s)) << tray.toolTip();

    ASSERT_TRUE(tray.click("Quit Kestova"));
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
}

namespace {

// Runs tests/browser/web-shell-e2e.mjs against the web shell's browser and
// returns what it printed (an "error" member when it could not look).
nlohmann::json lookIntoWebShell(const std::vector<std::string>& arguments) {
    // env finds node through PATH. The caller's arguments follow the script: first the mode, then
    // the browser profile and the page, and for streaming the two tone frequencies.
    std::vector<std::string> command{"node", std::string(KESTOVA_SOURCE_DIR) + "/tests/browser/web-shell-e2e.mjs"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcessOptions options;
    options.timeout = 90s;
    auto result = ChildProcess::run("/usr/bin/env", command, options);
    // The nested braces make a JSON object with one member, so callers can treat every outcome as
    // an object.
    if (!result) return {{"error", result.error()}};
    // With exceptions switched off, bad input gives a discarded value, which is no object either.
    // Both streams then go into the error, as the cause may be in the one or the other.
    auto report = nlohmann::json::parse(result->standardOutput, nullptr, false);
    if (!report.is_object()) return {{"error", result->standardOutput + result->standardError}};
    return report;
}

}  // namespace

TEST(TrayEndToEndTest, OpenAppShowsTheWebAppStreamingInTheDevelopmentWebShellAndQuitEndsIt) {
    const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
    if (!std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(sourceDir / "tests/browser/node_modules/playwright-core")) {
        GTEST_SKIP() << "Chromium or playwright-core is missing; scripts/bootstrap installs them";
    }
    DesktopSession session(WebShell::Development);
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(session.startPanel());
    const std::string page = "http://localhost:4200";
    const auto profile = DesktopSession::webShellProfile().string();

    BackgroundProcess standIns("/usr/bin/env", {"node", (sourceDir / "tools/demo-servers.mjs").string(), "--insecure"});
    ASSERT_TRUE(standIns.waitForOutput("pairing backend stub on", 15s)) << standIns.output();
    ASSERT_TRUE(standIns.waitForOutput("diagnostics page on", 15s)) << standIns.output();

    auto companion = session.launchCompanion();
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    TrayItemClient tray(session.panelConnection, session.watcher.items().first());

    // Every permission is granted, so the flow opens the web app by itself: one window.
    const auto windows = [&] { return lookIntoWebShell({"windows", profile, page}).value("windows", 0); };
    ASSERT_TRUE(waitUntil([&] { return windows() == 1; }, 60s)) << lookIntoWebShell({"windows", profile, page})
                                                                 << companion->output();
    // "Open App" loads the start page afresh in that same window: the mark
    // set in the page goes, and no second window appears.
    ASSERT_EQ(lookIntoWebShell({"mark", profile, page}).value("marked", 0), 1);
    ASSERT_TRUE(tray.click("Open App"));
    const auto reloadedInPlace = [&] {
        const auto seen = lookIntoWebShell({"windows", profile, page});
        return seen.value("windows", 0) == 1 && seen.value("marked", 1) == 0;
    };
    ASSERT_TRUE(waitUntil(reloadedInPlace, 30s)) << lookIntoWebShell({"windows", profile, page})
                                                 << companion->output();
    waitUntil([] { return false; }, 3s);
    EXPECT_EQ(windows(), 1) << "a second window appeared";
    EXPECT_TRUE(waitUntil([&] { return session.windowIsViewable("Kestova Companion diagnostics"); }, 10s));
    // The window carries the companion's class, so it groups under its desktop entry.
    EXPECT_NE(session.windowProperties("Kestova Companion diagnostics", {"WM_CLASS"}).find(
                  ", \"" + std::string(kApplicationId) + "\"\n"),
              std::string::npos)
        << session.windowProperties("Kestova Companion diagnostics", {"WM_CLASS"});

    // Connect in the window: pairing through the stub, then the private server's tones.
    const auto report = lookIntoWebShell({"stream", profile, page, std::to_string(int(session.audio.tones().speakerHz)),
                                          std::to_string(int(session.audio.tones().microphoneHz))});
    ASSERT_FALSE(report.contains("error")) << report.dump(2) << companion->output() << standIns.output();
    EXPECT_EQ(report["errors"], nlohmann::json::array()) << report.dump(2);
    EXPECT_EQ(report["state"], "streaming") << report.dump(2);
    EXPECT_EQ(report["captureState"], "ready_and_streaming") << report.dump(2);
    EXPECT_GE(report["frames"].get<int>(), 20);
    const double reference = report["referencePower"];
    for (const auto& tone : report["tonePower"]) EXPECT_GT(tone.get<double>(), 50 * reference + 1e-9) << report.dump(2);
    EXPECT_NE(standIns.output().find("pairing backend: issued a pairing code"), std::string::npos) << standIns.output();
    // The window keeps streaming after the test stopped looking: the tray shows the recording.
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova: Recording"; }, 10s)) << tray.toolTip();
    waitUntil([] { return false; }, 1s);  // a second of level meter and waveform for the picture
    session.screenshot("web-shell-streaming");

    ASSERT_FALSE(processesWith("--user-data-dir=" + profile).empty());
    ASSERT_TRUE(tray.click("Quit Kestova"));
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
    // No process of the shell's browser profile is left.
    EXPECT_TRUE(waitUntil([&] { return processesWith("--user-data-dir=" + profile).empty(); }, 15s))
        << ::testing::PrintToString(processesWith("--user-data-dir=" + profile));
}

// The processes in that process group.
std::vector<pid_t> processGroupMembers(pid_t group) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces, so read after its ')'.
        const auto stat = readFile(entry.path() / "stat");
        // The last ')' ends the name even when the name itself contains one: "4711 (a) b) S 1
        // 4700" leaves " S 1 4700" to be read.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0, processGroup = 0;
        // Zombies are left out: they have already ended and only wait for their parent to collect
        // them. A stat that cannot be read in full is skipped too.
        if (fields >> state >> parent >> processGroup && processGroup == group && state != "Z") {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// A headless wlroots compositor (sway) of the test's own. Sway refuses to run
// as root, so as root it runs as nobody; root reaches its socket all the same.
class SwayCompositor {
public:
    SwayCompositor() {
        namespace fs = std::filesystem;
        // Sway may run as another user, who has to pass through this directory. The execute bits
        // allow that without letting others list what is in it.
        fs::permissions(directory_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(runtime());
        // The fixed size matters to the test, which expects the window's centre at 640, 400.
        // Without Xwayland a window can only get here as a Wayland client.
        std::ofstream(directory_.path() / "config") << "xwayland disable\n"
                                                       "output HEADLESS-1 resolution 1280x800 bg #3f3f3f solid_color\n";
        // Readable for others, since sway reads it as nobody when the tests run as root.
        fs::permissions(directory_.path() / "config", fs::perms::owner_all | fs::perms::others_read);
        std::vector<std::string> command{"/usr/bin/sway", "-c", (directory_.path() / "config").string()};
        if (geteuid() == 0) {
            // The runtime directory has to belong to the user who creates the sockets in it. When
            // the change fails, sway_ stays empty, ready() gives false and output() an empty text.
            if (chown(runtime().c_str(), kNobody, kNobody) != 0) return;
            // Both insertions go to the front, so the options come first and the program is then
            // put before them: setpriv, its options, then sway with its own arguments.
            command.insert(command.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
            command.insert(command.begin(), "/usr/bin/setpriv");
        }
        fs::permissions(runtime(), fs::perms::owner_all);
        // BackgroundProcess takes the program apart from its arguments, so the first word is
        // removed from the list.
        const auto program = command.front();
        command.erase(command.begin());
        sway_ = std::make_unique<BackgroundProcess>(
            program, command,
            std::map<std::string, std::string>{{"WLR_BACKENDS", "headless"},
                                               {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                               {"XDG_RUNTIME_DIR", runtime().string()},
                                               {"HOME", directory_.path().string()},
                                               {"DISPLAY", ""},
                                               {"WAYLAND_DISPLAY", ""}});
        // The test needs both sockets: one for the companion's windows, one for swaymsg's
        // questions.
        waitUntil([&] { return !socket().empty() && !ipcSocket().empty(); }, 15s);
    }

    bool ready() const { return !socket().empty() && !ipcSocket().empty(); }
    std::string output() const { return sway_ ? sway_->output() : std::string(); }

    // The Wayland socket (an absolute path works as WAYLAND_DISPLAY).
    std::filesystem::path socket() const { return find("wayland-", ""); }
    std::filesystem::path ipcSocket() const { return find("sway-ipc.", ".sock"); }

    // The compositor's view of the window with that title (Qt adds " — <app>"
    // on Wayland, unless the title is the application's name; exact: that
    // title and nothing more): x, y, width, height.
    std::optional<std::array<int, 4>> windowRect(const std::string& title, bool exact = false) const {
        auto tree = ChildProcess::run("/usr/bin/swaymsg", {"-s", ipcSocket().string(), "-r", "-t", "get_tree"});
        if (!tree || tree->exitStatus != 0) return std::nullopt;
        std::optional<std::array<int, 4>> found;
        std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& node) {
            const auto name = node.value("name", nlohmann::json());
            if (name.is_string() && (exact ? name.get<std::string>() == title : name.get<std::string>().starts_with(title)) &&
                node.contains("rect")) {
                const auto& rect = node["rect"];
                found = std::array<int, 4>{rect["x"], rect["y"], rect["width"], rect["height"]};
            }
            for (const char* children : {"nodes", "floating_nodes"}) {
                if (node.contains(children)) {
                    for (const auto& child : node[children]) visit(child);
                }
            }
        };
        visit(nlohmann::json::parse(tree->standardOutput, nullptr, false));
        return found;
    }

    // The app ids of the windows whose title begins with title.
    std::vector<std::string> windowAppIds(const std::string& title) const {
        auto tree = ChildProcess::run("/usr/bin/swaymsg", {"-s", ipcSocket().string(), "-r", "-t", "get_tree"});
        std::vector<std::string> found;
        if (!tree || tree->exitStatus != 0) return found;
        std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& node) {
            const auto name = node.value("name", nlohmann::json());
            if (name.is_string() && name.get<std::string>().starts_with(title) && node.contains("app_id")) {
                found.push_back(node["app_id"].is_string() ? node["app_id"].get<std::string>() : std::string());
            }
            for (const char* children : {"nodes", "floating_nodes"}) {
                if (node.contains(children)) {
                    for (const auto& child : node[children]) visit(child);
                }
            }
        };
        visit(nlohmann::json::parse(tree->standardOutput, nullptr, false));
        return found;
    }

    // What the output shows in that rectangle (grim).
    QImage capture(const std::array<int, 4>& rect, const std::string& name = "wayland-permissions-window") const {
        const auto file = directory_.path() / "capture.png";
        auto result = ChildProcess::run(
            "/usr/bin/grim",
            {"-g", std::to_string(rect[0]) + "," + std::to_string(rect[1]) + " " + std::to_string(rect[2]) + "x" +
                       std::to_string(rect[3]),
             file.string()},
            ChildProcessOptions{.environment = {{"WAYLAND_DISPLAY", socket().string()},
                                                {"XDG_RUNTIME_DIR", runtime().string()}}});
        if (!result || result->exitStatus != 0) return {};
        if (const char* directory = std::getenv("KESTOVA_TEST_SCREENSHOT_DIR")) {
            std::filesystem::copy_file(file, std::filesystem::path(directory) / (name + ".png"),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_ARGB32);
    }

private:
    // The same number as in the setpriv options above; the two must agree, or sway could not write
    // to its runtime directory.
    static constexpr uid_t kNobody = 65534;
    std::filesystem::path runtime() const { return directory_.path() / "runtime"; }
    std::filesystem::path find(const std::string& prefix, const std::string& suffix) const {
        std::error_code error;
        // With an error code, a missing directory gives an empty range where it would otherwise
        // throw, so this can be polled before sway has set anything up.
        for (const auto& entry : std::filesystem::directory_iterator(runtime(), error)) {
            const auto name = entry.path().filename().string();
            // Wayland puts a lock file beside its socket, such as wayland-1.lock next to
            // wayland-1. It must not be taken for the socket.
            if (name.starts_with(prefix) && name.ends_with(suffix) && !name.ends_with(".lock") &&
                entry.is_socket(error)) {
                return entry.path();
            }
        }
        return {};
    }

    // Declared before sway_, so it is destroyed after it: the compositor has ended by the time its
    // directory is deleted.
    TemporaryDirectory directory_{"kestova-sway"};
    std::unique_ptr<BackgroundProcess> sway_;
};

// The share of the golden's opaque pixels that the capture shows within the
// tolerance per channel.
double matchingShare(const QImage& golden, const QImage& capture, int tolerance) {
    // Without equal sizes the pixels have no counterparts, and reading beyond the capture would be
    // out of range.
    if (golden.size() != capture.size()) return 0;
    long opaque = 0, matching = 0;
    for (int y = 0; y < golden.height(); ++y) {
        for (int x = 0; x < golden.width(); ++x) {
            const QRgb expected = golden.pixel(x, y);
            if (qAlpha(expected) != 255) continue;  // rounded corners: the compositor's background shows there
            const QRgb seen = capture.pixel(x, y);
            ++opaque;
            // The channels are judged one by one, not by their sum. With a tolerance of 16, 200
            // against 216 still matches and 217 does not.
            if (std::abs(qRed(expected) - qRed(seen)) <= tolerance && std::abs(qGreen(expected) - qGreen(seen)) <= tolerance &&
                std::abs(qBlue(expected) - qBlue(seen)) <= tolerance) {
                ++matching;
            }
        }
    }
    // An image without opaque pixels gives 0, which fails the caller's check, in place of a
    // division by zero.
    return opaque == 0 ? 0 : double(matching) / double(opaque);
}

namespace {

// Under ASan, what Qt's Wayland plugin and Mesa leave allocated at exit is
// suppressed by the Qt functions it was allocated under
// (tests/lsan-suppressions.txt). Those libraries have no frame pointers, so
// companions on Wayland unwind their allocations in full to name them.
template <typename Environment>
void unwindAllocationsInFullUnderAsan(Environment& environment) {
    if (const char* sanitizerOptions = std::getenv("ASAN_OPTIONS")) {
        environment["ASAN_OPTIONS"] = std::string(sanitizerOptions) + ":fast_unwind_on_malloc=0";
    }
}

}  // namespace

TEST(TrayEndToEndTest, OnWaylandTheCompositorPlacesTheWindowsAndTheActionsWork) {
    if (!std::filesystem::exists("/usr/bin/sway") || !std::filesystem::exists("/usr/bin/grim")) {
        GTEST_SKIP() << "sway or grim is missing; scripts/bootstrap installs them";
    }
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    SwayCompositor sway;
    ASSERT_TRUE(sway.ready()) << sway.output();
    auto environment = session.environment();
    environment["DISPLAY"] = "";
    environment["QT_QPA_PLATFORM"] = "wayland";
    environment["WAYLAND_DISPLAY"] = sway.socket().string();
    unwindAllocationsInFullUnderAsan(environment);
    BackgroundProcess companion(KESTOVA_EXECUTABLE, {"--bundle", session.bundle.path().string()}, environment);
    auto action = [&](const std::string& name) {
        ChildProcessOptions options;
        options.timeout = 30s;
        for (const auto& [variable, value] : environment) options.environment[variable] = value;
        auto result = ChildProcess::run(KESTOVA_EXECUTABLE, {"--bundle", session.bundle.path().string(), "--action=" + name},
                                        options);
        auto failure = ::testing::AssertionFailure() << "--action=" << name;
        if (!result) return failure << " did not run: " << result.error();
        if (result->exitStatus == 0) return ::testing::AssertionSuccess();
        if (result->timedOut) failure << " timed out";
        if (result->exitStatus) failure << " exited " << *result->exitStatus;
        if (result->terminatingSignal) failure << " ended by signal " << *result->terminatingSignal;
        return failure << ":\n" << result->standardOutput << result->standardError;
    };
    // Launching has finished once the flow has opened the web app by itself.
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 1; }, 30s)) << companion.output();
    // Sway hosts no tray: the status window stands in, drawn as on X11.
    std::optional<std::array<int, 4>> status;
    ASSERT_TRUE(waitUntil([&] { return (status = sway.windowRect("Kestova", /*exact=*/true)).has_value(); }, 10s))
        << companion.output() << sway.output();
    waitUntil([] { return false; }, 1s);  // drawn, not only mapped
    const QImage statusGolden(QString::fromStdString(std::string(KESTOVA_SOURCE_DIR) +
                                                     "/menubar/tests/golden/status-window-ready.png"));
    ASSERT_FALSE(statusGolden.isNull());
    EXPECT_EQ((*status)[2], statusGolden.width());
    EXPECT_EQ((*status)[3], statusGolden.height());
    EXPECT_GE(matchingShare(statusGolden.convertToFormat(QImage::Format_ARGB32),
                            sway.capture(*status, "wayland-status-window"), 16),
              0.98)
        << "the status window on Wayland differs from its golden";

    ASSERT_TRUE(action("permissions")) << companion.output();
    std::optional<std::array<int, 4>> rect;
    ASSERT_TRUE(waitUntil([&] { return (rect = sway.windowRect("Kestova Permissions")).has_value(); }, 10s))
        << companion.output() << sway.output();
    waitUntil([] { return false; }, 1s);  // drawn, not only mapped
    const QImage golden(QString::fromStdString(std::string(KESTOVA_SOURCE_DIR) +
                                               "/permissions/tests/golden/permissions-window-all-granted.png"));
    ASSERT_FALSE(golden.isNull());
    EXPECT_EQ((*rect)[2], golden.width());
    EXPECT_EQ((*rect)[3], golden.height());
    // Placed by the compositor, which centres it in the output.
    EXPECT_NEAR((*rect)[0] + (*rect)[2] / 2, 640, 2);
    EXPECT_NEAR((*rect)[1] + (*rect)[3] / 2, 400, 2);
    const QImage capture = sway.capture(*rect);
    EXPECT_GE(matchingShare(golden.convertToFormat(QImage::Format_ARGB32), capture, 16), 0.98)
        << "the window on Wayland differs from the X11 golden";

    ASSERT_TRUE(action("about"));
    EXPECT_TRUE(waitUntil([&] { return sway.windowRect("About Kestova").has_value(); }, 10s)) << companion.output();

    EXPECT_EQ(companion.output().find("QWidget::move"), std::string::npos) << companion.output();
    ASSERT_TRUE(action("quit"));
    EXPECT_EQ(companion.signalAndWait(0, 20s), 0) << companion.output();
}

TEST(TrayEndToEndTest, OnWaylandOpenAppAndAReopenKeepOneWebAppWindow) {
    const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
    if (!std::filesystem::exists("/usr/bin/sway") || !std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(sourceDir / "tests/browser/node_modules/playwright-core")) {
        GTEST_SKIP() << "sway, Chromium or playwright-core is missing; scripts/bootstrap installs them";
    }
    DesktopSession session(WebShell::Development);
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    SwayCompositor sway;
    ASSERT_TRUE(sway.ready()) << sway.output();
    const std::string page = "http://localhost:4200";
    const std::string title = "Kestova Companion diagnostics";
    const auto profile = DesktopSession::webShellProfile().string();
    BackgroundProcess standIns("/usr/bin/env", {"node", (sourceDir / "tools/demo-servers.mjs").string(), "--insecure"});
    ASSERT_TRUE(standIns.waitForOutput("diagnostics page on", 15s)) << standIns.output();

    // Chromium runs on X11 unless told otherwise (on a desktop, through XWayland).
    std::ofstream(session.browserWithDebugging())
        << "#!/bin/sh\nexec /usr/bin/chromium --ozone-platform=wayland --remote-debugging-port=0 \"$@\"\n";
    auto environment = session.environment();
    environment["DISPLAY"] = "";
    environment["QT_QPA_PLATFORM"] = "wayland";
    environment["WAYLAND_DISPLAY"] = sway.socket().string();
    unwindAllocationsInFullUnderAsan(environment);
    BackgroundProcess companion(KESTOVA_EXECUTABLE, {"--bundle", session.bundle.path().string()}, environment);
    auto run = [&](const std::vector<std::string>& arguments) {
        ChildProcessOptions options;
        options.timeout = 30s;
        for (const auto& [variable, value] : environment) options.environment[variable] = value;
        std::vector<std::string> all{"--bundle", session.bundle.path().string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto result = ChildProcess::run(KESTOVA_EXECUTABLE, all, options);
        return result && result->exitStatus == 0;
    };
    const auto marked = [&] { return lookIntoWebShell({"windows", profile, page}).value("marked", -1); };

    // The flow opens the web app by itself: one window on the compositor.
    ASSERT_TRUE(waitUntil([&] { return sway.windowAppIds(title).size() == 1; }, 60s))
        << companion.output() << sway.output();
    ASSERT_EQ(lookIntoWebShell({"mark", profile, page}).value("marked", 0), 1);

    // "Open App" shows the start page afresh in that same window (past the
    // second in which requests count as one).
    waitUntil([] { return false; }, 1100ms);
    ASSERT_TRUE(run({"--action=open"})) << companion.output();
    ASSERT_TRUE(waitUntil([&] { return marked() == 0; }, 30s)) << companion.output();
    waitUntil([] { return false; }, 3s);
    EXPECT_EQ(sway.windowAppIds(title).size(), 1u) << "a second window appeared";

    // Starting Kestova again brings the window forward as it is.
    ASSERT_EQ(lookIntoWebShell({"mark", profile, page}).value("marked", 0), 1);
    ASSERT_TRUE(run({})) << companion.output();
    ASSERT_TRUE(waitUntil([&] {
        return companion.output().find("ElectronWebShellLauncher: bringing the running web app window forward\n") !=
               std::string::npos;
    }, 10s)) << companion.output();
    waitUntil([] { return false; }, 3s);
    EXPECT_EQ(sway.windowAppIds(title).size(), 1u) << "a second window appeared";
    EXPECT_EQ(marked(), 1) << "a reopen reloaded the page";

    ASSERT_TRUE(run({"--action=quit"}));
    EXPECT_EQ(companion.signalAndWait(0, 20s), 0) << companion.output();
    EXPECT_TRUE(waitUntil([&] { return processesWith("--user-data-dir=" + profile).empty(); }, 15s));
}

TEST(TrayEndToEndTest, TheMainJobStartsTheTrayApplicationOnADisplayAndCtrlCStopsEverythingItStarted) {
    const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
    // The script starts a fixed path, so with any other build directory the test would examine a
    // different binary from the one just built.
    if (std::filesystem::path(KESTOVA_EXECUTABLE) != sourceDir / "build/bin/kestova-companion") {
        GTEST_SKIP() << "scripts/main-job runs build/bin/kestova-companion, not this build's " << KESTOVA_EXECUTABLE;
    }
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(session.startPanel());

    // In a session of its own, as a terminal would run it: Ctrl-C reaches its whole process group.
    BackgroundProcess job("/usr/bin/setsid", {(sourceDir / "scripts/main-job").string()}, session.environment());
    ASSERT_TRUE(job.waitForOutput("Press Ctrl-C to stop everything this command started.", 30s)) << job.output();
    EXPECT_NE(job.output().find("Kestova Companion is running (the tray application, process "), std::string::npos)
        << job.output();
    EXPECT_NE(job.output().find("choose \"Open App\""), std::string::npos) << job.output();
    // Not headless: the tray icon appears, and on a first run the permissions window asks for the secure connection.
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << job.output();
    EXPECT_TRUE(waitUntil([&] { return session.windowIsViewable("Kestova Permissions"); }, 20s)) << job.output();
    // setsid makes the job the leader of a new process group, so its pid is also the group's
    // number. The list is taken while everything runs, because afterwards nothing would be left to
    // find.
    const auto started = processGroupMembers(job.pid());
    EXPECT_GE(started.size(), 3u) << "the script, the stand-ins and the companion";

    ASSERT_EQ(kill(-job.pid(), SIGINT), 0);
    // Only the fact that the script ended is checked here, not its status.
    EXPECT_TRUE(job.signalAndWait(0, 30s).has_value()) << job.output();
    // Each process from the earlier list is followed by itself, since the script could end and
    // leave one of the others running.
    for (const pid_t process : started) EXPECT_TRUE(DetachedProcess::waitForExit(process, 10s)) << process;
    EXPECT_NE(job.output().find("MacCompanionMenuBarApp: stopped"), std::string::npos) << job.output();
}

#include "TrayEndToEndTest.moc"

namespace {

// The desktop's notification server, played by the test on the session's bus.
struct NotificationDesk {
    explicit NotificationDesk(const PrivateSessionBus& bus)
        : connection(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "notifications")) {}
    ~NotificationDesk() { QDBusConnection::disconnectFromBus("notifications"); }

    QDBusConnection connection;
    StandInNotificationServer server;
};

}  // namespace

TEST(TrayEndToEndTest, AMutedOrMissingMicrophoneShowsInTheTooltipAndAsANotificationUntilItIsBack) {
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    NotificationDesk desk(session.bus);
    ASSERT_TRUE(desk.server.serveOn(desk.connection));
    ASSERT_TRUE(session.startPanel());
    auto companion = session.launchCompanion();
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    TrayItemClient tray(session.panelConnection, session.watcher.items().first());
    ASSERT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova"; }, 10s)) << tray.toolTip();

    ASSERT_TRUE(session.audio.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "1"}));
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova \u2014 microphone muted"; }, 10s)) << tray.toolTip();
    ASSERT_TRUE(waitUntil([&] { return desk.server.notified.size() == 1; }, 5s)) << companion->output();
    const auto muted = desk.server.notified[0];
    EXPECT_EQ(muted.applicationName, "Kestova");
    EXPECT_EQ(muted.summary, "Kestova: your microphone is muted");
    EXPECT_EQ(muted.body, "Your microphone is muted. Unmute it in your sound settings.");
    EXPECT_EQ(muted.hints.value("desktop-entry").toString().toStdString(), kApplicationId);
    EXPECT_FALSE(muted.hints.contains("resident"));
    EXPECT_NE(companion->output().find("MacCompanionMenuBarApp: microphone warning: muted\n"), std::string::npos)
        << companion->output();

    // The microphone goes away: the server falls back to the speaker's monitor.
    session.audio.setDefaultSource(std::string(PulseAudioDaemon::kSpeakerSink) + ".monitor");
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova \u2014 no microphone"; }, 10s)) << tray.toolTip();
    ASSERT_TRUE(waitUntil([&] { return desk.server.notified.size() == 2; }, 5s)) << companion->output();
    EXPECT_EQ(desk.server.notified[1].summary, "Kestova: no microphone");
    EXPECT_EQ(desk.server.notified[1].replacesId, muted.id) << "one warning shown at a time";

    // Back and unmuted: the warning is withdrawn.
    ASSERT_TRUE(session.audio.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "0"}));
    session.audio.setDefaultSource(PulseAudioDaemon::kMicrophoneSource);
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova"; }, 10s)) << tray.toolTip();
    ASSERT_TRUE(waitUntil([&] { return !desk.server.closed.empty(); }, 5s)) << companion->output();
    EXPECT_EQ(desk.server.closed, std::vector<uint>{muted.id});
    EXPECT_EQ(desk.server.notified.size(), 2u);

    ASSERT_TRUE(tray.click("Quit Kestova"));
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
}

TEST(TrayEndToEndTest, WithoutATrayARecordingPostsAResidentNotificationWhoseOpenAppOpensTheWebApp) {
    const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
    if (!std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(sourceDir / "tests/browser/node_modules/playwright-core")) {
        GTEST_SKIP() << "Chromium or playwright-core is missing; scripts/bootstrap installs them";
    }
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    NotificationDesk desk(session.bus);
    ASSERT_TRUE(desk.server.serveOn(desk.connection));
    auto companion = session.launchCompanion();
    ASSERT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: Local control server started on http://127.0.0.1:17778", 60s))
        << companion->output();
    ASSERT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: no system tray available", 20s)) << companion->output();
    // The flow opens the web app once by itself; let that settle first.
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 1; }, 20s)) << companion->output();
    waitUntil([] { return false; }, 1100ms);
    EXPECT_TRUE(desk.server.notified.empty()) << "nothing is recorded yet";

    BackgroundProcess standIns("/usr/bin/env", {"node", (sourceDir / "tools/demo-servers.mjs").string(), "--insecure"});
    ASSERT_TRUE(standIns.waitForOutput("pairing backend stub on", 15s)) << standIns.output();
    ASSERT_TRUE(standIns.waitForOutput("diagnostics page on", 15s)) << standIns.output();
    auto browser = startBrowserClient(session);
    // The user presses the notification's button while the browser streams.
    bool pressed = false;
    while (browser.wait_for(20ms) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!pressed && !desk.server.notified.empty()) {
            desk.server.invokeAction(desk.server.notified[0].id, QStringLiteral("open-app"));
            pressed = true;
        }
    }
    auto result = browser.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exitStatus, 0) << result->standardOutput << result->standardError << companion->output();

    ASSERT_FALSE(desk.server.notified.empty()) << companion->output();
    const auto recording = desk.server.notified[0];
    EXPECT_EQ(recording.summary, "Kestova is recording");
    EXPECT_EQ(recording.actions, (QStringList{"open-app", "Open App"}));
    EXPECT_EQ(recording.hints.value("resident"), QVariant(true));
    EXPECT_EQ(recording.expireTimeout, 0);
    EXPECT_NE(companion->output().find(
                  "MacCompanionMenuBarApp: recording without a tray; showing a notification while it lasts"),
              std::string::npos);
    // Open App did what the tray's does: the web app with its start page.
    ASSERT_TRUE(waitUntil([&] { return session.shellStarts().size() == 2; }, 10s)) << companion->output();
    EXPECT_TRUE(session.shellStarts()[1].ends_with(" --kestova-reload-start")) << session.shellStarts()[1];
    // The browser has gone: the recording ends and its notification with it.
    EXPECT_TRUE(waitUntil([&] { return desk.server.closed == std::vector<uint>{recording.id}; }, 15s))
        << companion->output();
    std::string summaries;
    for (const auto& notified : desk.server.notified) summaries += notified.summary.toStdString() + "; ";
    EXPECT_EQ(desk.server.notified.size(), 1u) << "posted once for the recording: " << summaries << companion->output();

    EXPECT_EQ(companion->signalAndWait(SIGTERM, 20s), 0) << companion->output();
}

TEST(TrayEndToEndTest, ARecordingWithAMutedMicrophoneSaysSoInTheTooltip) {
    const std::filesystem::path sourceDir = KESTOVA_SOURCE_DIR;
    if (!std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(sourceDir / "tests/browser/node_modules/playwright-core")) {
        GTEST_SKIP() << "Chromium or playwright-core is missing; scripts/bootstrap installs them";
    }
    DesktopSession session;
    ASSERT_TRUE(session.ready()) << "Xvfb or dbus-daemon did not start";
    ASSERT_TRUE(session.audio.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "1"}));
    ASSERT_TRUE(session.startPanel());
    auto companion = session.launchCompanion();
    ASSERT_TRUE(companion->waitForOutput("MacCompanionMenuBarApp: Local control server started on http://127.0.0.1:17778", 60s))
        << companion->output();
    ASSERT_TRUE(waitUntil([&] { return !session.watcher.items().isEmpty(); })) << companion->output();
    TrayItemClient tray(session.panelConnection, session.watcher.items().first());
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova \u2014 microphone muted"; }, 10s)) << tray.toolTip();

    const auto run = streamFromABrowser(session, tray);
    ASSERT_EQ(run.failure, "") << companion->output();
    const auto& seen = run.tooltips;
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "Kestova: Recording \u2014 microphone muted") != seen.end())
        << ::testing::PrintToString(seen) << companion->output();
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "Kestova: Recording") == seen.end())
        << "the warning stays through the recording: " << ::testing::PrintToString(seen);
    EXPECT_TRUE(waitUntil([&] { return tray.toolTip() == "Kestova \u2014 microphone muted"; }, 15s)) << tray.toolTip();

    ASSERT_TRUE(tray.click("Quit Kestova"));
    EXPECT_EQ(companion->signalAndWait(0, 20s), 0) << companion->output();
}
