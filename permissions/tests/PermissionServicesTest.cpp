/*
 * Exercises the services that ask for the microphone, system audio and the secure connection, and
 * the opener for the sound settings. Most audio tests inject a factory that hands out fake
 * platforms and count its calls, while the secure connection runs certificate tools against a
 * temporary home. The tests that request access share one pattern: requestAccess only queues work,
 * runUntilIdle carries it out, and the completion is checked afterwards. The settings tests
 * replace PATH and, except for the last, the function that starts a program.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "capture/tests/FakeAudioPlatform.h"
#include "core/Log.h"
#include "core/SerialTaskQueue.h"
#include "core/VirtualScheduler.h"
#include "localhost/LocalhostCertificateFacts.h"
#include "localhost/LocalhostCertificateManager.h"
#include "localhost/tests/LocalhostTestTools.h"
#include "permissions/MicrophonePermissionService.h"
#include "permissions/SecureConnectionPermissionService.h"
#include "permissions/SystemAudioPermissionService.h"
#include "permissions/SystemSettingsOpener.h"
#include "permissions/tests/SystemAudioStateNames.h"
#include "platform/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using namespace kestova::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The queue comes from the scheduler, so nothing posted to it runs until a test calls
// runUntilIdle. That lets a test look at the state between a request and its completion.
class PermissionServicesTest : public ::testing::Test {
protected:
    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> mainQueue = scheduler.makeSerialQueue("main");
};

// Returns the bare Unexpected, so one helper converts to the Expected of a device lookup as well
// as to that of a record stream.
Unexpected<AudioPlatformError> accessDenied() {
    return Unexpected{AudioPlatformError{-1, "Access denied", true}};
}

}  // namespace

// Audio permissions against a fake audio server (a real one: PermissionAudioTest.cpp).

TEST_F(PermissionServicesTest, AServerThatRefusesAccessDenies) {
    struct Case {
        const char* name;
        bool denyDevice;  // refused already when asking for the device, or only when recording
    };
    for (const Case c : {Case{"device lookup refused", true}, Case{"recording refused", false}}) {
        SCOPED_TRACE(c.name);
        auto platform = std::make_shared<FakeAudioPlatform>();
        // Both lookups are replaced because the microphone service asks for the default source and
        // the system audio service for the sink monitor. Without this step the lookups succeed
        // with the fake's devices, and the refusal comes only from createRecordStream below.
        if (c.denyDevice) {
            platform->source = [] { return Expected<AudioDeviceInfo, AudioPlatformError>(accessDenied()); };
            platform->sinkMonitor = platform->source;
        }
        // Forwards to the shared fake except for createRecordStream, which always refuses. In the
        // first case the lookup fails before that matters; in the second it is the only source of
        // the error.
        class RefusingPlatform final : public AudioPlatform {
        public:
            explicit RefusingPlatform(std::shared_ptr<FakeAudioPlatform> inner) : inner_(std::move(inner)) {}
            Expected<AudioDeviceInfo, AudioPlatformError> defaultSource() override { return inner_->defaultSource(); }
            Expected<AudioDeviceInfo, AudioPlatformError> defaultSinkMonitor() override {
                return inner_->defaultSinkMonitor();
            }
            Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> createRecordStream(const std::string&,
                                                                                               AudioFormat,
                                                                                               std::size_t) override {
                return accessDenied();
            }
            Expected<Done, AudioPlatformError> setSourceVolume(const std::string& name, float scalar) override {
                return inner_->setSourceVolume(name, scalar);
            }
            Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribeDefaultDevices(
                DefaultDevicesHandler onDefaults, std::function<void()> onLost) override {
                return inner_->subscribeDefaultDevices(std::move(onDefaults), std::move(onLost));
            }

        private:
            std::shared_ptr<FakeAudioPlatform> inner_;
        };
        int connections = 0;
        // The factory counts how often a service asks for a platform. The wrapper is new on every
        // call, but all wrappers share the one fake configured above.
        AudioPlatformFactory factory = [&]() -> std::shared_ptr<AudioPlatform> {
            ++connections;
            return std::make_shared<RefusingPlatform>(platform);
        };
        MicrophonePermissionService microphone(mainQueue, scheduler, factory);
        SystemAudioPermissionService systemAudio(mainQueue, scheduler, factory);
        // A refusal at either step must give denied, which is distinct from the undetermined
        // status that another server error yields in the next test.
        EXPECT_EQ(microphone.authorizationStatus(), MicrophoneAuthorizationStatus::denied);
        EXPECT_EQ(systemAudio.authorizationState(), denied);
        EXPECT_FALSE(systemAudio.fallbackProbeGranted());

        // Already denied: the request asks nothing more and still completes,
        // later, on the main queue.
        connections = 0;
        // The counters are checked twice: both are 0 right after the request, which shows that it
        // neither completes nor connects inline, and both are 1 once the queues have run. That one
        // connection is the status check; a denied answer ends the request there.
        int completions = 0;
        microphone.requestAccess([&] {
            EXPECT_TRUE(mainQueue->isCurrent());
            ++completions;
        });
        EXPECT_EQ(completions, 0);
        EXPECT_EQ(connections, 0) << "even the status is asked off the calling (main) queue";
        scheduler.runUntilIdle();
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(connections, 1);
    }
}

// An undetermined status makes the request look a second time before it completes, unlike a denied
// one, which completes after a single look. The completion still arrives although the second check
// fails as well.
TEST_F(PermissionServicesTest, MicrophoneRequestWhileUndeterminedChecksAgainOffTheMainQueue) {
    int connections = 0;
    // Read inside the factory at each call, so flipping it later changes what the next platform
    // answers without building a new service.
    bool serverUp = false;
    const TaskQueue* checkedOn = nullptr;
    AudioPlatformFactory factory = [&]() -> std::shared_ptr<AudioPlatform> {
        ++connections;
        // Overwritten at each connection, so after the request has run it holds the queue of the
        // last check, not that of the direct status call made from the test body.
        checkedOn = TaskQueue::current();
        auto platform = std::make_shared<FakeAudioPlatform>();
        if (!serverUp) {
            // This error is not an access refusal, so the service cannot tell whether permission
            // was given and answers notDetermined instead of denied.
            platform->source = [] { return Expected<AudioDeviceInfo, AudioPlatformError>(FakeAudioPlatform::error(6)); };
        }
        return platform;
    };
    MicrophonePermissionService microphone(mainQueue, scheduler, factory);
    ASSERT_EQ(microphone.authorizationStatus(), MicrophoneAuthorizationStatus::notDetermined);
    // Drops the connections made by the direct status call, so that the 2 expected below belongs
    // to the request alone.
    connections = 0;
    int completions = 0;
    microphone.requestAccess([&] {
        EXPECT_TRUE(mainQueue->isCurrent());
        ++completions;
    });
    EXPECT_EQ(completions, 0);
    scheduler.runUntilIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(connections, 2);  // the status, then the check again
    EXPECT_NE(checkedOn, mainQueue.get());
    // The same service now answers differently, which shows that it asks the factory again instead
    // of keeping the earlier undetermined result.
    serverUp = true;
    EXPECT_EQ(microphone.authorizationStatus(), MicrophoneAuthorizationStatus::authorized);
}

TEST_F(PermissionServicesTest, SystemAudioRequestCapturesBrieflyThenAnswersNothing) {
    auto platform = std::make_shared<FakeAudioPlatform>();
    // The lambda returns the same fake every time, so the test can inspect the streams that the
    // service created on it.
    SystemAudioPermissionService systemAudio(mainQueue, scheduler, [platform] { return platform; });
    // Two layers keep two facts apart: the outer optional tells whether the completion ran, the
    // inner one carries its answer. Here the outer must be set and the inner empty.
    std::optional<std::optional<SystemAudioAuthorizationState>> answer;
    systemAudio.requestAccess([&](std::optional<SystemAudioAuthorizationState> result) {
        EXPECT_TRUE(mainQueue->isCurrent());
        answer = result;
    });
    EXPECT_FALSE(answer);
    scheduler.runUntilIdle();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);  // no request function: the flow probes
    ASSERT_EQ(platform->createdStreams().size(), 1u);
    EXPECT_EQ(platform->createdStreams()[0].sourceName, "speaker.monitor");
    EXPECT_EQ(platform->liveStreams(), 0);  // stopped again
    // The elapsed time is read from the scheduler, so the capture must have lasted its time there;
    // the test itself does not sleep.
    EXPECT_GE(scheduler.elapsed(), 350ms);
}

TEST_F(PermissionServicesTest, EveryCheckSharesOneLongLivedAudioServerConnection) {
    const auto factory = pulseAudioPlatformFactory();
    // Held until the end of the test, so its address cannot be reused. The pointer comparisons
    // below therefore really tell one platform from another.
    const auto first = factory();
    EXPECT_EQ(factory().get(), first.get());
    std::shared_ptr<AudioPlatform> fromAnotherThread;
    // The join comes before the comparison, so the thread has finished writing the result when it
    // is read.
    std::thread([&] { fromAnotherThread = factory(); }).join();
    EXPECT_EQ(fromAnotherThread.get(), first.get());
    EXPECT_NE(pulseAudioPlatformFactory()().get(), first.get()) << "another factory, another connection";
}

// The secure connection with the real openssl and certutil on a private home.

TEST_F(PermissionServicesTest, SecureConnectionSetUpMakesItReadyAndLostTrustUndoesIt) {
    // Declared before the service, so it is destroyed after it and the home exists for the
    // service's whole life.
    TemporaryHome home;
    TemporaryDirectory bundle;
    // An empty dictionary leaves the insecure mode off, so the real certificate path is taken;
    // compare the insecure mode test, where a key in this file bypasses it.
    writeFile(bundle.path() / "Info.json", "{}");
    SecureConnectionPermissionService secure(mainQueue, scheduler, Bundle(bundle.path()));
    EXPECT_FALSE(secure.isBypassed());
    EXPECT_FALSE(secure.isGranted());
    EXPECT_FALSE(fs::exists(LocalhostCertificateManager().certificateDirectory()));  // the check creates nothing

    int completions = 0;
    secure.requestAccess([&] {
        EXPECT_TRUE(mainQueue->isCurrent());
        ++completions;
    });
    EXPECT_EQ(completions, 0);
    scheduler.runUntilIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(secure.isGranted());

    // Trust removed behind our back: no longer ready.
    auto removed = ChildProcess::run("/usr/bin/certutil", {"-D", "-d", "sql:" + (home.dataHome() / "pki/nssdb").string(),
                                                           "-n", "Kestova Localhost"},
                                     ChildProcessOptions{std::nullopt, 10s, {}});
    // An assertion rather than an expectation: if the removal failed, the trust would still be
    // there and the next check would say nothing about lost trust.
    ASSERT_TRUE(removed && removed->succeeded());
    EXPECT_FALSE(secure.isGranted());
}

TEST_F(PermissionServicesTest, SecureConnectionReadinessOnlyLooksAndAsksCertutilOnlyAfterAChange) {
    TemporaryHome home;
    TemporaryDirectory bundle;
    TemporaryDirectory toolDirectory{"kestova-tools"};
    writeFile(bundle.path() / "Info.json", "{}");
    LocalhostToolScripts scripts(toolDirectory.path());
    // The recording tools keep a list of the commands they were asked to run, which lets the test
    // count tool calls as well as look at results.
    SecureConnectionPermissionService secure(mainQueue, scheduler, Bundle(bundle.path()), scripts.recordingTools());
    secure.requestAccess([] {});
    scheduler.runUntilIdle();
    const fs::path database = home.dataHome() / "pki/nssdb";
    for (const char* name : {"cert9.db", "key4.db", "pkcs11.txt"}) {
        // Moves the modification times an hour back, so the checks below meet a database that does
        // not look just written.
        fs::last_write_time(database / name, fs::file_time_type::clock::now() - 1h);
    }
    // The set-up itself ran both tools. Clearing the lists makes the counts below cover the
    // readiness checks only.
    scripts.clearCommands("openssl");
    scripts.clearCommands("certutil");

    EXPECT_TRUE(secure.isGranted());
    EXPECT_EQ(scripts.commands("certutil").size(), 2u);  // the listing and the verification
    // Five more checks leave the count at 2, so the answer of the first one is reused as long as
    // the files stay the same.
    for (int focusIn = 0; focusIn < 5; ++focusIn) EXPECT_TRUE(secure.isGranted());
    EXPECT_EQ(scripts.commands("certutil").size(), 2u);
    EXPECT_TRUE(scripts.commands("openssl").empty()) << "the certificate is read in-process";

    // Inside the rotation window the check still answers from the files as
    // they are and replaces nothing: rotating is the runtime start's work.
    LocalhostCertificateManager manager;
    const auto directory = manager.certificateDirectory();
    const fs::path certificate = directory / manager.certificateFileName;
    kestova::testing::makeCertificate(toolDirectory.path(), "Kestova Localhost", 10, certificate,
                                      directory / manager.privateKeyFileName, true);
    // The stored fingerprint is rewritten to match the replaced certificate, so the files agree
    // with one another and trust in the database is what remains missing.
    writeFile(directory / manager.fingerprintFileName,
              LocalhostCertificateFacts::fromPem(readFile(certificate))->fingerprint + "\n");
    // Kept to compare at the end: a check that rotated the certificate would change these bytes.
    const std::string expiring = readFile(certificate);
    EXPECT_FALSE(secure.isGranted()) << "a new certificate: the database does not trust it yet";
    const std::string sql = "sql:" + database.string();
    // The old entry bears the same nickname, so it is deleted before the new certificate is added
    // with trust as an authority for servers. Both calls go straight to the system's certutil and
    // do not pass through the recording tools.
    runOrFail("/usr/bin/certutil", {"-D", "-d", sql, "-n", "Kestova Localhost"});
    runOrFail("/usr/bin/certutil", {"-A", "-d", sql, "-t", "C,,", "-n", "Kestova Localhost", "-i", certificate.string()});
    // The same service object turns from false to true here, so a changed database must make it
    // drop its earlier answer.
    EXPECT_TRUE(secure.isGranted());
    EXPECT_EQ(readFile(certificate), expiring);
    EXPECT_TRUE(scripts.commands("openssl").empty());
}

TEST_F(PermissionServicesTest, SecureConnectionFailuresAreLoggedAndStillComplete) {
    TemporaryHome home;
    TemporaryDirectory bundle;
    LocalhostToolPaths tools;
    // A path that cannot be started makes the set-up fail. The completion must run exactly once
    // all the same, or a caller waiting for it would hang, and the failure shows up as one log
    // line and a permission still not granted.
    tools.openssl = "/nonexistent/openssl";
    SecureConnectionPermissionService secure(mainQueue, scheduler, Bundle(bundle.path()), tools);
    CapturedLog log;
    int completions = 0;
    secure.requestAccess([&] { ++completions; });
    scheduler.runUntilIdle();
    EXPECT_EQ(completions, 1);
    auto lines = log.linesContaining("MacCompanionMenuBarApp: secure local permission request did not complete: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(secure.isGranted());
}

TEST_F(PermissionServicesTest, InsecureLocalModeNeedsNoCertificateWork) {
    TemporaryHome home;
    TemporaryDirectory bundle;
    // This key alone makes the service report both bypassed and granted, before any request has
    // been made.
    writeFile(bundle.path() / "Info.json", R"({"CompanionAllowInsecureLocalWs":true})");
    LocalhostToolPaths tools;
    tools.openssl = "/nonexistent/openssl";  // any certificate work would fail loudly
    tools.certutil = "/nonexistent/certutil";
    SecureConnectionPermissionService secure(mainQueue, scheduler, Bundle(bundle.path()), tools);
    CapturedLog log;
    EXPECT_TRUE(secure.isBypassed());
    EXPECT_TRUE(secure.isGranted());
    int completions = 0;
    secure.requestAccess([&] { ++completions; });
    scheduler.runUntilIdle();
    EXPECT_EQ(completions, 1);
    // The tools do not exist, so an attempt to use them would leave this log line, as in the
    // failure test. Its absence, together with the missing certificate directory, shows that the
    // request completes without trying.
    EXPECT_TRUE(log.linesContaining("secure local permission request").empty());
    EXPECT_FALSE(fs::exists(LocalhostCertificateManager().certificateDirectory()));
}

// The sound settings.

TEST(SystemSettingsOpenerTest, OpensTheFirstSoundSettingsToolThatStarts) {
    TemporaryDirectory bin;
    // The owner's execute permission matters: the file has to count as a program when the opener
    // searches PATH.
    auto install = [&](const std::string& name) {
        writeFile(bin.path() / name, "#!/bin/sh\n");
        fs::permissions(bin.path() / name, fs::perms::owner_all);
    };
    // PATH holds just the temporary directory, so sound tools installed on the machine cannot
    // influence which one is chosen.
    ScopedEnvironmentVariable path("PATH", bin.path().string());
    std::vector<std::string> started;
    std::set<std::string> failing;
    // Stands in for starting a process: it records the program's name and arguments and fails for
    // names in the failing set. That set is captured by reference, so the test can change it
    // between calls.
    SystemSettingsOpener opener([&](const fs::path& program, const std::vector<std::string>& arguments) {
        std::string line = program.filename().string();
        for (const auto& argument : arguments) line += " " + argument;
        started.push_back(line);
        if (failing.count(program.filename().string())) return Expected<Done, std::string>(Unexpected{std::string("boom")});
        return Expected<Done, std::string>(Done{});
    });
    CapturedLog log;

    opener.openMicrophoneSettings();
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(log.contains(
        "MacCompanionMenuBarApp: no sound settings found (pavucontrol, gnome-control-center or systemsettings)"));

    // Installed in the reverse of the opener's order of preference, so the result shows that its
    // own order decides. The opener also existed before these files did, so it searches PATH at
    // each call.
    install("systemsettings");
    install("gnome-control-center");
    opener.openSystemAudioSettings();
    EXPECT_EQ(started, std::vector<std::string>{"gnome-control-center sound"});

    // Once present, pavucontrol comes before the other two. It is also the tool whose arguments
    // differ by request: tab 4 for the microphone, tab 2 for system audio.
    install("pavucontrol");
    started.clear();
    opener.openMicrophoneSettings();
    opener.openSystemAudioSettings();
    EXPECT_EQ(started, (std::vector<std::string>{"pavucontrol --tab=4", "pavucontrol --tab=2"}));

    // A tool that fails to start is not the end: the opener logs it and tries the next. Two
    // failures give two log lines, and the third tool starts without adding one.
    failing = {"pavucontrol", "gnome-control-center"};
    started.clear();
    log.clear();
    opener.openMicrophoneSettings();
    EXPECT_EQ(started, (std::vector<std::string>{"pavucontrol --tab=4", "gnome-control-center sound",
                                                 "systemsettings kcm_pulseaudio"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MacCompanionMenuBarApp: could not open sound settings with pavucontrol: boom",
                               "MacCompanionMenuBarApp: could not open sound settings with gnome-control-center: boom"}));
}

TEST(SystemSettingsOpenerTest, StartsTheToolDetached) {
    TemporaryDirectory bin;
    // The script writes its arguments to a file named after itself, here pavucontrol.arguments in
    // the same directory. It needs only shell built-ins, so it works although PATH holds nothing
    // else.
    writeFile(bin.path() / "pavucontrol", "#!/bin/sh\necho \"$@\" > \"$0.arguments\"\n");
    fs::permissions(bin.path() / "pavucontrol", fs::perms::owner_all);
    ScopedEnvironmentVariable path("PATH", bin.path().string());
    SystemSettingsOpener().openSystemAudioSettings();
    const auto written = bin.path() / "pavucontrol.arguments";
    // The opener does not wait for the tool, so the test polls, for 500 rounds of 10 ms or about 5
    // seconds at most. The size is checked too, because the shell creates the file empty before
    // echo fills it.
    for (int i = 0; i < 500 && !(fs::exists(written) && fs::file_size(written) > 0); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(readFile(written), "--tab=2\n");
}
