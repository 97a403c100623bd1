/*
 * Runs CompanionRuntime against real queues, files and loopback sockets and checks what it
 * reports, logs and serves. A test writes Info.json into a temporary bundle, starts the runtime,
 * waits until its work and its main-queue callbacks are done, and then compares the recorded
 * events with the log. RuntimeFixture lets the system choose ports, while FixedPortRuntime uses
 * the standard ones for the test in which another user already holds them. The cases cover
 * configuration errors, insecure and TLS starts, loss of the secure connection, allowed web
 * origins and restarting after a failure.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <istream>
#include <map>
#include <mutex>
#include <thread>

#include "app/CompanionRuntime.h"
#include "core/Log.h"
#include "core/SerialTaskQueue.h"
#include "core/VirtualScheduler.h"
#include "testsupport/SecondLocalUser.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;

namespace {

// Allows plain WebSocket and HTTP, so a start with this text needs no certificate.
const std::string kLocalInsecure =
    R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":true,"CompanionAllowInsecureLocalWs":true})";

// A runtime on real queues and sockets (ports chosen by the system), with
// its callbacks recorded.
class RuntimeFixture {
public:
    // The text is written to Info.json as it is, so a test can also pass JSON that does not parse.
    // Without tools the runtime keeps its default tool paths.
    explicit RuntimeFixture(const std::string& info = kLocalInsecure,
                            std::optional<LocalhostToolPaths> tools = std::nullopt) {
        writeFile(bundle.path() / "Info.json", info);
        CompanionRuntime::Options options;
        if (tools) options.tools = *tools;
        options.bundleDirectory = bundle.path();
        // Port 0 lets the system pick a free port, so these tests do not collide with a running
        // companion; the real numbers come from boundWebSocketPort() and boundControlPort().
        options.webSocketPort = 0;
        options.controlPort = 0;
        options.mainQueue = mainQueue;
        runtime = CompanionRuntime::create(std::move(options), SystemScheduler::shared());
        // Every report arrives on the main queue.
        runtime->onRecordingStateChanged = [this](bool active) {
            EXPECT_TRUE(mainQueue->isCurrent());
            record("recording " + std::string(active ? "true" : "false"));
        };
        runtime->onStartupFailure = [this](const RuntimeStartFailure& failure) {
            EXPECT_TRUE(mainQueue->isCurrent());
            // The kind is worked into the event text only for the secure connection, so the other
            // start failures compare by description alone.
            record(std::string("startup failure") +
                   (failure.kind == RuntimeStartFailure::Kind::secureLocalConnection ? " (secure local connection)"
                                                                                     : "") +
                   ": " + failure.description);
        };
        runtime->onSecureLocalFailure = [this](const std::string& text) {
            EXPECT_TRUE(mainQueue->isCurrent());
            record("secure local failure: " + text);
        };
        // Successful starts go into their own list and not into events, so an empty takeEvents()
        // after a start means that nothing went wrong.
        runtime->onStarted = [this](const std::optional<std::string>& notice) {
            EXPECT_TRUE(mainQueue->isCurrent());
            std::lock_guard lock(mutex);
            starts.push_back(notice);
        };
    }

    // Called on the main queue while the test thread reads, hence the lock.
    void record(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Returns the events since the last call and leaves the list empty, so each assertion sees
    // only what happened in between.
    std::vector<std::string> takeEvents() {
        // The order matters: first the runtime finishes its work, which may post reports, then an
        // empty task on the main queue waits for those reports. The lock comes last, because
        // holding it during the wait would block record() and with it the main queue.
        runtime->waitUntilIdle();
        mainQueue->sync([] {});
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    TemporaryDirectory bundle;
    std::shared_ptr<SerialTaskQueue> mainQueue = std::make_shared<SerialTaskQueue>("main");
    std::shared_ptr<CompanionRuntime> runtime;
    std::mutex mutex;
    std::vector<std::string> events;
    // Each successful start's connection notice.
    std::vector<std::optional<std::string>> starts;
};

}  // namespace

TEST(CompanionRuntimeTest, InsecureStartServesBothListenersAndASecondStartChangesNothing) {
    CapturedLog log;
    RuntimeFixture fixture;
    fixture.runtime->start(/*interactiveTrust=*/false);
    // The second start must be a no-op: each log line below is expected exactly once.
    fixture.runtime->start(/*interactiveTrust=*/false);
    // A start produces no recording event; only stopping reports "recording false".
    EXPECT_TRUE(fixture.takeEvents().empty());
    ASSERT_TRUE(fixture.runtime->isRunning());
    const auto ws = std::to_string(fixture.runtime->boundWebSocketPort());
    const auto control = std::to_string(fixture.runtime->boundControlPort());
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: trusted pair validation host resolved to localhost"), 1u);
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: WebSocket server started on ws://localhost:" + ws + "/audio"), 1u);
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: Local control server started on http://127.0.0.1:" + control), 1u);

    fixture.runtime->stop();
    EXPECT_EQ(fixture.takeEvents(), (std::vector<std::string>{"recording false"}));
    EXPECT_FALSE(fixture.runtime->isRunning());
    // A stop while stopped still reports recording false.
    fixture.runtime->stop();
    EXPECT_EQ(fixture.takeEvents(), (std::vector<std::string>{"recording false"}));
}

TEST(CompanionRuntimeTest, ConfigurationFailuresStopTheStartAndALaterStartRetries) {
    CapturedLog log;
    // Leaves out the insecure setting, which the launch configuration file supplies later in this
    // test.
    RuntimeFixture fixture(R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":true})");
    // The JSON breaks off after the colon, so the file exists but cannot be decoded.
    writeFile(fixture.bundle.path() / "Resources/CompanionLaunchConfiguration.json", "{\"allowInsecureLocalWs\":");
    fixture.runtime->start(/*interactiveTrust=*/false);
    const auto events = fixture.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    // rfind with position 0 returns 0 only if the text begins with the prefix; the rest of the
    // message carries details that the test leaves open.
    EXPECT_EQ(events[0].rfind("startup failure: Kestova could not decode its launch configuration file", 0), 0u)
        << events[0];
    EXPECT_EQ(log.linesContaining("MacCompanionMenuBarApp: failed to load CompanionLaunchConfiguration.json: ").size(), 1u);
    EXPECT_FALSE(fixture.runtime->isRunning());
    EXPECT_TRUE(log.linesContaining("server started").empty());

    // The same runtime is started again with the file repaired. It succeeds, so the configuration
    // is read at each start and a failed start leaves nothing behind that blocks the next.
    writeFile(fixture.bundle.path() / "Resources/CompanionLaunchConfiguration.json", R"({"allowInsecureLocalWs":true})");
    fixture.runtime->start(/*interactiveTrust=*/false);
    EXPECT_TRUE(fixture.takeEvents().empty());
    EXPECT_TRUE(fixture.runtime->isRunning());

    // The environment names are a fixed set: "Staging" is rejected, while "stage" is accepted in
    // the origins test below. The message quotes the value as it was written.
    RuntimeFixture staging(R"({"KestovaEnvironment":"Staging"})");
    staging.runtime->start(/*interactiveTrust=*/false);
    EXPECT_EQ(staging.takeEvents(),
              (std::vector<std::string>{"startup failure: Kestova has an invalid Kestova environment configuration: Staging"}));
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: failed to load trusted backend configuration: Kestova has an invalid "
                        "Kestova environment configuration: Staging"),
              1u);
}

// The start failure the alert shows gives the same reason as the log.
TEST(CompanionRuntimeTest, AMalformedInfoDictionaryFailsTheStartWithItsRealReason) {
    CapturedLog log;
    // The object is never closed. The reader logs that it ignores the file, yet the start must
    // fail with the parse problem and not with a follow-on error about missing values.
    RuntimeFixture fixture(R"({"KestovaEnvironment":"local",)");
    fixture.runtime->start(/*interactiveTrust=*/false);
    const auto path = (fixture.bundle.path() / "Info.json").string();
    const std::string reason = "Kestova could not read its information dictionary: " + path + " is not a JSON object";
    EXPECT_EQ(fixture.takeEvents(), (std::vector<std::string>{"startup failure: " + reason}));
    EXPECT_EQ(log.count("MacCompanionApp: ignoring unreadable information dictionary at " + path), 1u);
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: failed to load trusted backend configuration: " + reason), 1u);
    EXPECT_FALSE(fixture.runtime->isRunning());
}

TEST(CompanionRuntimeTest, AFailedSecureConnectionSetUpSaysSoByItsKind) {
    // Without the insecure setting the start has to set up a certificate, and tool paths that do
    // not exist make exactly that step fail.
    RuntimeFixture fixture(R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":true})",
                           LocalhostToolPaths{"/nonexistent/openssl", "/nonexistent/certutil"});
    fixture.runtime->start(/*interactiveTrust=*/false);
    // The prefix in parentheses is added by the fixture from the failure's kind, so this checks
    // the kind as well as the text.
    EXPECT_EQ(fixture.takeEvents(),
              (std::vector<std::string>{"startup failure (secure local connection): Kestova could not set up its local "
                                        "connection on this computer: openssl is not installed."}));
    EXPECT_FALSE(fixture.runtime->isRunning());
}

TEST(CompanionRuntimeTest, SecureLocalFailureIsHandledOncePerStart) {
    RuntimeFixture fixture;
    fixture.runtime->start(/*interactiveTrust=*/false);
    // handleSecureLocalFailure() is meant for a running runtime, so the start has to be complete
    // before the first report.
    fixture.runtime->waitUntilIdle();
    ASSERT_TRUE(fixture.runtime->isRunning());
    // Both servers report the loss.
    fixture.runtime->handleSecureLocalFailure("first");
    // By now the first report has claimed the failure, so "second" is dropped. One stop gives one
    // "recording false", followed by the text of the first report.
    fixture.runtime->handleSecureLocalFailure("second");
    EXPECT_EQ(fixture.takeEvents(), (std::vector<std::string>{"recording false", "secure local failure: first"}));
    EXPECT_FALSE(fixture.runtime->isRunning());

    // A new start arms the handling again; otherwise the report below would be swallowed like
    // "second".
    fixture.runtime->start(/*interactiveTrust=*/false);
    fixture.runtime->waitUntilIdle();
    ASSERT_TRUE(fixture.runtime->isRunning());
    fixture.runtime->handleSecureLocalFailure("again");
    EXPECT_EQ(fixture.takeEvents(), (std::vector<std::string>{"recording false", "secure local failure: again"}));
}

TEST(CompanionRuntimeTest, ARuntimeGoneBeforeItsStartRunsDoesNothing) {
    VirtualScheduler scheduler;
    CapturedLog log;
    TemporaryDirectory bundle;
    writeFile(bundle.path() / "Info.json", kLocalInsecure);
    CompanionRuntime::Options options;
    options.bundleDirectory = bundle.path();
    // On the virtual scheduler nothing runs until runUntilIdle(), which leaves room to release the
    // runtime between its start and the queued work.
    auto runtime = CompanionRuntime::create(options, scheduler);
    runtime->start(/*interactiveTrust=*/false);
    // The queued start must not keep the runtime alive or go on without it; an empty log shows
    // that it did not even begin to load the configuration.
    runtime.reset();
    scheduler.runUntilIdle();
    EXPECT_TRUE(log.lines().empty());
}

TEST(CompanionRuntimeTest, TlsModeBootstrapsTheIdentityAndServesSecureUrls) {
    // Declared before the runtime, so the new identity is stored under the temporary home and not
    // in the user's own data directory.
    kestova::testing::TemporaryHome home;
    CapturedLog log;
    // The flag is given as the string "YES" instead of a JSON boolean and must count as true. The
    // insecure setting is absent, which selects TLS.
    RuntimeFixture fixture(R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":"YES"})");
    fixture.runtime->start(/*interactiveTrust=*/false);
    EXPECT_TRUE(fixture.takeEvents().empty());
    ASSERT_TRUE(fixture.runtime->isRunning());
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: WebSocket server started on wss://localhost:" +
                        std::to_string(fixture.runtime->boundWebSocketPort()) + "/audio"),
              1u);
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: Local control server started on https://localhost:" +
                        std::to_string(fixture.runtime->boundControlPort())),
              1u);
    // The identity is left on disk in the data directory and not just held in memory.
    EXPECT_TRUE(std::filesystem::exists(home.dataHome() / "Kestova/kestova-local-cert"));
}

namespace {

// The status line of GET /status from origin on the runtime's insecure control server.
std::string statusLineFrom(std::uint16_t port, const std::string& origin) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(socket, asio::buffer("GET /status HTTP/1.1\r\nOrigin: " + origin + "\r\n\r\n"));
    asio::streambuf answer;
    // May read past the first line; only the part up to the line break is used.
    asio::read_until(socket, answer, "\r\n");
    std::string line;
    std::getline(std::istream(&answer), line);
    // getline() stops at the line feed and leaves the carriage return, which is cut off here:
    // "HTTP/1.1 403 Forbidden\r" becomes "HTTP/1.1 403 Forbidden".
    return line.substr(0, line.find('\r'));
}

}  // namespace

// A page that any local program serves on a developer's port is not the web
// app: only local and development builds answer those origins.
TEST(CompanionRuntimeTest, EachEnvironmentAnswersOnlyItsOwnWebOrigins) {
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string forbidden = "HTTP/1.1 403 Forbidden";
    // One environment as written in Info.json, the origin list expected in the log, and the
    // expected status line for each origin tried.
    struct Case {
        std::string environment;
        std::string logged;
        std::map<std::string, std::string> statusByOrigin;
    };
    // Shared by local and development builds. The comparison is on the whole text, so the order of
    // the origins counts too.
    const std::string developerOrigins =
        "http://localhost:4200, http://localhost:8080, https://app.dev.kestova.app, https://app.kestova.app, "
        "https://app.stage.kestova.app, https://localhost:4200, https://localhost:8080";
    // "Dev" is capitalized on purpose of the check: the name is matched without regard to case.
    // Stage and production each accept one origin and refuse each other's or the development one,
    // as well as localhost.
    const std::vector<Case> cases = {
        {"local", developerOrigins,
         {{"http://localhost:8080", ok}, {"https://localhost:4200", ok}, {"https://app.kestova.app", ok}}},
        {"Dev", developerOrigins, {{"http://localhost:4200", ok}, {"https://localhost:8080", ok}}},
        {"stage", "https://app.stage.kestova.app",
         {{"https://app.stage.kestova.app", ok},
          {"https://app.kestova.app", forbidden},
          {"http://localhost:8080", forbidden},
          {"https://localhost:4200", forbidden}}},
        {"prod", "https://app.kestova.app",
         {{"https://app.kestova.app", ok},
          {"https://app.dev.kestova.app", forbidden},
          {"http://localhost:8080", forbidden},
          {"https://localhost:8080", forbidden},
          {"http://localhost:4200", forbidden},
          {"https://localhost:4200", forbidden}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.environment);
        // A fresh log and runtime for each case keep the expected count of one from being affected
        // by earlier environments.
        CapturedLog log;
        RuntimeFixture fixture(R"({"KestovaEnvironment":")" + testCase.environment +
                               R"(","DesktopPairValidateAllowHttp":true,"CompanionAllowInsecureLocalWs":true})");
        fixture.runtime->start(/*interactiveTrust=*/false);
        EXPECT_TRUE(fixture.takeEvents().empty());
        ASSERT_TRUE(fixture.runtime->isRunning());
        // The log shows the environment in lower case, so "Dev" has to appear as "dev".
        std::string lower = testCase.environment;
        // Taking the character as unsigned char matters: tolower() is undefined for negative
        // values other than EOF.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(log.count("MacCompanionMenuBarApp: allowed web origins for environment " + lower + ": " +
                            testCase.logged),
                  1u);
        for (const auto& [origin, status] : testCase.statusByOrigin) {
            EXPECT_EQ(statusLineFrom(fixture.runtime->boundControlPort(), origin), status) << origin;
        }
    }
}

namespace {

// A runtime on the fixed ports, its reports recorded on its main queue.
struct FixedPortRuntime {
    FixedPortRuntime() {
        writeFile(bundle.path() / "Info.json", kLocalInsecure);
        CompanionRuntime::Options options;
        options.bundleDirectory = bundle.path();
        options.mainQueue = mainQueue;
        runtime = CompanionRuntime::create(options, SystemScheduler::shared());
        runtime->onStartupFailure = [this](const RuntimeStartFailure& failure) { failures.push_back(failure); };
        runtime->onStarted = [this](const std::optional<std::string>& notice) { starts.push_back(notice); };
    }
    // Stops and waits, so that the ports are free for the next fixture and no callback is still
    // running when the members it writes to are destroyed.
    ~FixedPortRuntime() {
        runtime->stop();
        settle();
    }
    void start() {
        runtime->start(/*interactiveTrust=*/false);
        settle();
    }
    // Waits for the runtime first and then for the reports it put on the main queue. After this
    // the lists below can be read without a lock.
    void settle() {
        runtime->waitUntilIdle();
        mainQueue->sync([] {});
    }

    TemporaryDirectory bundle;
    std::shared_ptr<SerialTaskQueue> mainQueue = std::make_shared<SerialTaskQueue>("main");
    std::shared_ptr<CompanionRuntime> runtime;
    // Touched only on the main queue, read after settle().
    std::vector<RuntimeStartFailure> failures;
    // One entry per successful start: the notice for the window, or nullopt if there was nothing
    // to say.
    std::vector<std::optional<std::string>> starts;
};

}  // namespace

// Another local user holding the companion's ports: ::1 held leaves it
// running and says so for the window; 127.0.0.1 held fails the start with
// the port, its holder and a hint, as a failure worth retrying; once the
// port is free the next start succeeds.
TEST(CompanionRuntimeTest, PortsHeldByAnotherUserAreNamedAndALaterStartSucceeds) {
    using kestova::testing::HeldPort;
    using kestova::testing::SecondLocalUser;
    // Outside the private world the test hands itself over and returns, so everything below runs
    // only where a second user and the fixed ports are available.
    if (!SecondLocalUser::inPrivateWorld()) return SecondLocalUser::runThisTestInPrivateWorld();
    const std::string user = "user " + SecondLocalUser::name();
    {
        HeldPort squatter("::1", 17777, SecondLocalUser::uid(), SecondLocalUser::gid());
        // If the port could not be taken, the checks below would test nothing, so the test ends
        // here.
        ASSERT_TRUE(squatter.isHeld());
        CapturedLog log;
        FixedPortRuntime fixture;
        fixture.start();
        ASSERT_TRUE(fixture.runtime->isRunning());
        EXPECT_TRUE(fixture.failures.empty());
        EXPECT_EQ(fixture.starts, (std::vector<std::optional<std::string>>{
                                      "Port 17777 on ::1 is held by " + user +
                                      ": the browser may not reach Kestova."}));
        EXPECT_EQ(log.count("MacCompanionApp: WebSocket listener cannot listen on [::1]:17777: held by " + user +
                            "; browsers that try localhost on ::1 first cannot reach Kestova"),
                  1u);
        // The control server's port was not taken, so it still listens on ::1; the notice concerns
        // port 17777 alone.
        EXPECT_EQ(log.count("MacCompanionApp: local control listener on [::1]:17778: ready"), 1u);
        EXPECT_EQ(log.count("MacCompanionMenuBarApp: WebSocket server started on ws://localhost:17777/audio"), 1u);
    }
    // The block above has ended, so its runtime has stopped and its port is released. Now the IPv4
    // address of the control port is held, which the runtime cannot do without.
    HeldPort squatter("127.0.0.1", 17778, SecondLocalUser::uid(), SecondLocalUser::gid());
    ASSERT_TRUE(squatter.isHeld());
    CapturedLog log;
    FixedPortRuntime fixture;
    fixture.start();
    EXPECT_FALSE(fixture.runtime->isRunning());
    // Besides the text, the failure carries the port and the holder as separate values, so a
    // caller need not parse the message.
    EXPECT_EQ(fixture.failures,
              (std::vector<RuntimeStartFailure>{
                  {RuntimeStartFailure::Kind::portHeld,
                   "Kestova could not listen on port 17778 of 127.0.0.1: it is held by " + user +
                       ". Quit the program that uses port 17778, or ask its user to.",
                   17778, user}}));
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: failed to start server: Address already in use"), 1u);

    // Frees the port while the failed runtime still exists; the next start uses that same runtime.
    squatter.release();
    fixture.start();
    EXPECT_TRUE(fixture.runtime->isRunning());
    // A single entry without a notice: the failed attempt added none, and the second start found
    // both addresses free.
    EXPECT_EQ(fixture.starts, (std::vector<std::optional<std::string>>{std::nullopt}));
    // Still the one failure from the first attempt; the successful start adds no other.
    EXPECT_EQ(fixture.failures.size(), 1u);
}
