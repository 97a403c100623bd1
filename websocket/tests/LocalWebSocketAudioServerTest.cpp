// Session logic on virtual time, with fake connections and a fake sample source.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <set>

#include "core/Log.h"
#include "core/VirtualScheduler.h"
#include "platform/XdgPaths.h"
#include "testsupport/TemporaryDirectory.h"
#include "websocket/LocalWebSocketAudioServer.h"
#include "websocket/tests/WebSocketTestDoubles.h"

using namespace kestova;
using namespace kestova::testing;
using namespace std::chrono_literals;

namespace {

std::string errorJson(const CompanionError& error) {
    return encode(error);
}
const std::string kReadyStarting = encode(CompanionReady{16000, 1, 16, CompanionCaptureState::starting});
const std::string kReadyStreaming = encode(CompanionReady{16000, 1, 16, CompanionCaptureState::readyAndStreaming});
const std::string kAuthOk = R"({"type":"auth_ok"})";

// The ticket goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string authMessage(const std::string& ticket) {
    return R"({"type":"auth","wsTicket":")" + ticket + R"("})";
}

// Runs one server against a fake pipeline, a fake volume and switchable permissions. A test
// triggers an event, drains the scheduler and then reads what the callbacks appended to the
// vectors below. SetUp() builds a plain server without dump or TLS; a test that needs other
// settings calls makeServer() again.
class AudioServerLogicTest : public ::testing::Test {
protected:
    void SetUp() override { makeServer(); }

    // Replaces the current server, but leaves tickets, log and recorded callbacks as they were.
    // The lambdas read the fixture's fields when they are called, so a test can flip micGranted or
    // systemAudioGranted in the middle of a session.
    void makeServer(bool dump = false, bool secure = false,
                    std::function<std::optional<std::string>()> verification = nullptr) {
        LocalWebSocketAudioServer::Configuration configuration;
        configuration.audioPipeline = pipeline;
        configuration.consumeWebSocketTicket = [this](const std::string& ticket) {
            consumed.push_back(ticket);
            // erase() returns 1 only while the ticket is still in the set, which makes each ticket
            // good for one use.
            return validTickets.erase(ticket) == 1;
        };
        configuration.audioDumpEnabled = dump;
        if (secure) {
            // No certificate is loaded. The tests that use this mode make their connections fail
            // by hand through failWith().
            configuration.tlsContext = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        }
        configuration.silentSecureLocalVerification = std::move(verification);
        // The 50 corresponds to the 0.5 that tests read from the fake volume while recording; once
        // recording ends they expect 0.2 again.
        configuration.inputVolumeGuard = std::make_shared<InputVolumeSessionGuard>(50, volume);
        configuration.probeSystemAudioTap = [this](const std::string& tapName) {
            probedTaps.push_back(tapName);
            return systemAudioGranted;
        };
        configuration.microphonePermissionGranted = [this] { return micGranted; };
        server = LocalWebSocketAudioServer::create(configuration, queues);
        server->onRecordingStateChanged = [this](bool active) { recordingStates.push_back(active); };
        server->onPermissionsRevoked = [this](const CompanionPermissionsRevoked& revoked) {
            revocations.push_back(revoked);
        };
        server->onSecureLocalFailure = [this](const std::string& message) { secureFailures.push_back(message); };
    }

    // Returns after the server has handled the new connection. Draining runs the work that is due
    // but does not move virtual time up to the 5 s authentication deadline.
    std::shared_ptr<FakeCompanionConnection> connect() {
        auto connection =
            std::make_shared<FakeCompanionConnection>(*queues.serialQueue("MacCompanionApp.WebSocketServer"));
        server->acceptConnection(connection);
        scheduler.runUntilIdle();
        return connection;
    }

    // Takes a connection as far as auth_ok, at which point the server waits for its hello.
    // Comparing the whole list of texts also proves that nothing else was sent.
    std::shared_ptr<FakeCompanionConnection> authenticated(const std::string& ticket) {
        validTickets.insert(ticket);
        auto connection = connect();
        EXPECT_TRUE(connection->deliverText(authMessage(ticket)));
        scheduler.runUntilIdle();
        EXPECT_EQ(connection->texts(), std::vector<std::string>{kAuthOk});
        return connection;
    }

    // The default of 160 samples gives frames of 160 * 2 = 320 bytes, which at 16000 samples per
    // second is 10 ms of audio. The frame counts in the tests below rest on this size.
    std::shared_ptr<FakeCompanionConnection> sendHello(const std::shared_ptr<FakeCompanionConnection>& connection,
                                                       const std::string& hello = R"({"type":"hello","bufferSize":160})") {
        EXPECT_TRUE(connection->deliverText(hello));
        scheduler.runUntilIdle();
        return connection;
    }

    // A client that authenticated, sent its hello and whose stream is confirmed.
    std::shared_ptr<FakeCompanionConnection> streamingClient(const std::string& ticket) {
        // No other session may be running here: a takeover would delay this client's start by a
        // second, and the checks below would come too early.
        auto connection = sendHello(authenticated(ticket));
        // The capture state is reported by hand. A hello alone only brings the client to
        // "starting"; it is this report that leads to the streaming confirmation and an active
        // recording.
        server->handleCaptureStateChanged(CompanionNativeCaptureState::streaming);
        scheduler.runUntilIdle();
        EXPECT_TRUE(server->recordingActive());
        return connection;
    }

    // Must be declared before queues, which is constructed from it and holds on to it until its
    // own destruction.
    VirtualScheduler scheduler;
    QueueRecordingScheduler queues{scheduler};
    CapturedLog log;
    std::shared_ptr<FakeAudioSampleSource> pipeline = std::make_shared<FakeAudioSampleSource>();
    std::shared_ptr<FakeInputVolume> volume = std::make_shared<FakeInputVolume>();
    std::set<std::string> validTickets;
    std::vector<std::string> consumed;
    std::vector<std::string> probedTaps;
    bool micGranted = true;
    bool systemAudioGranted = true;
    std::vector<bool> recordingStates;
    std::vector<CompanionPermissionsRevoked> revocations;
    std::vector<std::string> secureFailures;
    // Declared last and so destroyed first, while the vectors, fakes and scheduler that its
    // callbacks refer to still exist.
    std::shared_ptr<LocalWebSocketAudioServer> server;
};

// MARK: - Authentication

TEST_F(AudioServerLogicTest, FirstMessageRulesAnswerWithTheirErrorAndClose) {
    // Measures the JSON around a ticket to hit the limit exactly. With the one-letter ticket the
    // message has 30 bytes, so 4096 - 30 = 4066 filler characters are added, giving a ticket of
    // 4067 characters and a message of 29 + 4067 = 4096 bytes.
    const std::string padded = authMessage("T");
    const std::string ticket4096 = "T" + std::string(4096 - padded.size(), 'x');
    const std::string ticket4097 = ticket4096 + "x";
    ASSERT_EQ(authMessage(ticket4096).size(), 4096u);
    struct Case {
        std::string name;
        CompanionReceivedMessage message;
        std::optional<CompanionError> error;  // absent: auth_ok
        std::string logLine;
        // Whether the ticket callback is asked at all. A refused ticket counts as asked, while a
        // malformed message must not spend the ticket it carries.
        bool consumesTicket;
    };
    const auto text = [](std::string content) {
        return CompanionReceivedMessage{std::nullopt, WebSocketOpcode::text, std::move(content), true};
    };
    // The type is judged before the ticket. Valid JSON without the type "auth", even an array, is
    // answered with "authentication required"; text that is not JSON, or an auth message without a
    // usable ticket, is "invalid". The oversized and the binary message both carry valid tickets,
    // so their false in the last column shows that length and opcode are checked before the ticket
    // is consumed.
    const std::vector<Case> cases = {
        {"exactly 4096 bytes is parsed", text(authMessage(ticket4096)), std::nullopt, "", true},
        {"4097 bytes is too long", text(authMessage(ticket4097)), CompanionError::authenticationPayloadTooLarge(), "",
         false},
        {"binary", {std::nullopt, WebSocketOpcode::binary, authMessage("good"), true},
         CompanionError::authenticationRequiresText(), "", false},
        {"not JSON", text("auth please"), CompanionError::authenticationInvalid(),
         "MacCompanionApp: failed to decode initial websocket message.", false},
        {"array", text("[1]"), CompanionError::authenticationRequired(),
         "MacCompanionApp: unexpected initial message type: nil", false},
        {"hello first", text(R"({"type":"hello"})"), CompanionError::authenticationRequired(),
         "MacCompanionApp: unexpected initial message type: hello", false},
        {"numeric type", text(R"({"type":1})"), CompanionError::authenticationRequired(),
         "MacCompanionApp: unexpected initial message type: nil", false},
        {"ticket missing", text(R"({"type":"auth"})"), CompanionError::authenticationInvalid(),
         "MacCompanionApp: failed to decode initial websocket message.", false},
        {"ticket not a string", text(R"({"type":"auth","wsTicket":7})"), CompanionError::authenticationInvalid(),
         "MacCompanionApp: failed to decode initial websocket message.", false},
        {"ticket rejected", text(authMessage("unknown")), CompanionError::authenticationFailed(), "", true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // An accepted ticket was erased by the round before, so the set is filled again. Clearing
        // consumed and log ties the checks below to this round alone.
        validTickets = {"good", ticket4096, ticket4097};
        consumed.clear();
        log.clear();
        auto connection = connect();
        EXPECT_TRUE(connection->started);
        EXPECT_EQ(connection->receiveLimit, 4096u);
        ASSERT_TRUE(connection->deliver(testCase.message));
        scheduler.runUntilIdle();
        EXPECT_EQ(consumed.size(), testCase.consumesTicket ? 1u : 0u);
        if (testCase.error) {
            EXPECT_EQ(connection->texts(), std::vector<std::string>{errorJson(*testCase.error)});
            EXPECT_TRUE(connection->cancelled);
        } else {
            EXPECT_EQ(connection->texts(), std::vector<std::string>{kAuthOk});
            EXPECT_FALSE(connection->cancelled);
            // After auth_ok the server must have asked for the next message, or the hello would
            // never be read.
            EXPECT_TRUE(connection->isReceiving());
        }
        if (!testCase.logLine.empty()) {
            EXPECT_TRUE(log.contains(testCase.logLine)) << testCase.logLine;
        }
    }
}

TEST_F(AudioServerLogicTest, TicketAdmitsOnlyOnce) {
    validTickets = {"T"};
    // Both connections are open before the ticket is spent, so being connected early earns no
    // claim to it. The first message to reach the callback erases the ticket, and the second finds
    // nothing.
    auto first = connect();
    auto second = connect();
    first->deliverText(authMessage("T"));
    second->deliverText(authMessage("T"));
    scheduler.runUntilIdle();
    EXPECT_EQ(first->texts(), std::vector<std::string>{kAuthOk});
    EXPECT_EQ(second->texts(), std::vector<std::string>{errorJson(CompanionError::authenticationFailed())});
    EXPECT_TRUE(second->cancelled);
    EXPECT_FALSE(first->cancelled);
}

TEST_F(AudioServerLogicTest, AuthenticationDeadlineClosesSilentClientsOnly) {
    auto silent = connect();
    validTickets = {"T"};
    auto late = connect();
    scheduler.advanceBy(4s);
    late->deliverText(authMessage("T"));
    // Now at 4.999 s, one millisecond before the silent client's deadline of 5 s. The late client
    // got its auth_ok in this step, which replaced its first deadline with a new one.
    scheduler.advanceBy(999ms);
    EXPECT_TRUE(silent->sent.empty());
    EXPECT_FALSE(silent->cancelled);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(silent->texts(), std::vector<std::string>{errorJson(CompanionError::authenticationTimedOut())});
    EXPECT_TRUE(silent->cancelled);
    // Authenticated at 4 s, the late client has until 9 s for its hello.
    scheduler.advanceBy(3999ms);
    EXPECT_EQ(late->texts(), std::vector<std::string>{kAuthOk});
    EXPECT_FALSE(late->cancelled);
    // Authentication does not lift the receive limit; the hello is bound by the same 4096 bytes.
    EXPECT_EQ(late->receiveLimit, 4096u);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(late->texts(), (std::vector<std::string>{kAuthOk, errorJson(CompanionError::negotiationTimedOut())}));
    EXPECT_TRUE(late->cancelled);
    EXPECT_EQ(log.count("MacCompanionApp: closing websocket connection that sent no hello in time"), 1u);
}

// The deadline ends a client whose error can never be written (it stopped
// reading): the connection is cancelled at the deadline, not when the send
// completes.
TEST_F(AudioServerLogicTest, DeadlinesCloseClientsThatNeverRead) {
    auto silent = connect();
    silent->holdSendCompletions = true;
    validTickets = {"T"};
    auto authenticatedButSilent = authenticated("T");
    authenticatedButSilent->holdSendCompletions = true;
    // Connecting and authenticating took no virtual time, so both deadlines, the one for the
    // ticket and the one for the hello, fall on this same instant.
    scheduler.advanceBy(5s);
    EXPECT_TRUE(silent->cancelled);
    EXPECT_TRUE(authenticatedButSilent->cancelled);
}

// Beyond the cap of connections waiting for their hello, each newcomer
// closes the oldest waiting one; streaming sessions are not counted.
TEST_F(AudioServerLogicTest, WaitingConnectionsAreCappedOldestFirst) {
    // An accepted hello is enough to leave the waiting count; the stream need not be confirmed for
    // that.
    auto streaming = sendHello(authenticated("S"), R"({"type":"hello","bufferSize":160})");
    std::vector<std::shared_ptr<FakeCompanionConnection>> waiting;
    // Three more than the cap of 64 makes 67 newcomers, so exactly the first three, indices 0 to
    // 2, have to go.
    for (std::size_t i = 0; i < LocalWebSocketAudioServer::kMaximumWaitingConnections + 3; ++i) {
        waiting.push_back(connect());
    }
    scheduler.runUntilIdle();
    for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(waiting[i]->cancelled, i < 3) << i;
    EXPECT_FALSE(streaming->cancelled);
    // Three connections were closed, but the limit is logged once.
    EXPECT_EQ(log.count("MacCompanionApp: websocket server at its limit of 64 connections waiting for "
                        "authentication or hello; closed the oldest"),
              1u);

    // A newcomer still authenticates.
    validTickets.insert("late");
    auto late = connect();
    // The server was full again with indices 3 to 66, so this newcomer pushes out index 3.
    EXPECT_TRUE(waiting[3]->cancelled);
    ASSERT_TRUE(late->deliverText(authMessage("late")));
    scheduler.runUntilIdle();
    EXPECT_EQ(late->texts(), std::vector<std::string>{kAuthOk});
}

TEST_F(AudioServerLogicTest, ReceiveProblemsBeforeAuthenticationLeaveTheDeadlineToClose) {
    auto connection = connect();
    // The first field is an error text; opcode and content are absent.
    connection->deliver({std::string("connection reset"), std::nullopt, std::nullopt, true});
    scheduler.runUntilIdle();
    EXPECT_TRUE(log.contains("MacCompanionApp receive error: connection reset"));
    // The server neither reads on after the error nor closes. The connection stays until its 5 s
    // deadline, which is what finally cancels it.
    EXPECT_FALSE(connection->isReceiving());
    EXPECT_FALSE(connection->cancelled);
    scheduler.advanceBy(5s);
    EXPECT_TRUE(connection->cancelled);
}

// MARK: - Hello

TEST_F(AudioServerLogicTest, HelloProblemsEndTheConnection) {
    // Each row authenticates a client of its own, sends one bad hello and expects the connection
    // to end without the pipeline having been started.
    struct Case {
        std::string name;
        CompanionReceivedMessage hello;
        std::optional<CompanionError> error;  // absent: closed without a message
        std::string logLine;
    };
    const auto text = [](std::string content) {
        return CompanionReceivedMessage{std::nullopt, WebSocketOpcode::text, std::move(content), true};
    };
    // Bad sizes, gains and payloads are answered with an error before the close. A wrong type, an
    // unsupported format or a binary message closes the connection with only a log line. The last
    // row is not even complete JSON, yet it yields the "too large" error, so the length is checked
    // before decoding.
    const std::vector<Case> cases = {
        {"bufferSize 0", text(R"({"type":"hello","bufferSize":0})"), CompanionError::bufferSizeOutOfRange(), ""},
        {"gain too high", text(R"({"micGain":4.0001})"), CompanionError::gainsOutOfRange(), ""},
        {"gain as string", text(R"({"micGain":"1"})"), CompanionError::negotiationPayloadInvalid(),
         "MacCompanionApp: failed to decode hello message: "},
        {"other type", text(R"({"type":"Hello"})"), std::nullopt, "MacCompanionApp: unexpected message type: Hello"},
        {"48 kHz", text(R"({"sampleRate":48000})"), std::nullopt, "MacCompanionApp: unsupported audio format requested"},
        {"binary", {std::nullopt, WebSocketOpcode::binary, std::string("{}"), true}, std::nullopt,
         "MacCompanionApp: unexpected opcode for hello: binary"},
        {"longer than 4096 bytes", text(R"({"type":"hello","pad":")" + std::string(4097, ' ')),
         CompanionError::negotiationPayloadTooLarge(), ""},
    };
    int ticket = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        log.clear();
        auto connection = authenticated("T" + std::to_string(++ticket));
        ASSERT_TRUE(connection->deliver(testCase.hello));
        scheduler.runUntilIdle();
        std::vector<std::string> expected{kAuthOk};
        if (testCase.error) expected.push_back(errorJson(*testCase.error));
        EXPECT_EQ(connection->texts(), expected);
        EXPECT_TRUE(connection->cancelled);
        EXPECT_FALSE(log.linesContaining(testCase.logLine).empty()) << testCase.logLine;
        EXPECT_EQ(pipeline->starts(), 0);
        // Two seconds are longer than the 1 s restart delay, so a start wrongly left pending by
        // this row would show up in the next row's count of starts.
        scheduler.advanceBy(2s);
    }
}

TEST_F(AudioServerLogicTest, AcceptedHelloConfiguresStartsAndFramesExactly) {
    // Without a session there is no frame size. If these 640 bytes were kept, they would make two
    // extra frames and upset the counts below.
    pipeline->emit(deterministicPcm(0, 640));  // before any hello: dropped
    scheduler.runUntilIdle();
    auto connection = sendHello(authenticated("T"), R"({"type":"hello","bufferSize":160,"micGain":2.5,"loopbackGain":0.5})");
    EXPECT_EQ(connection->texts(), (std::vector<std::string>{kAuthOk, kReadyStarting}));
    ASSERT_TRUE(pipeline->configuration());
    EXPECT_EQ(pipeline->configuration()->bufferSize, 160);
    EXPECT_FLOAT_EQ(pipeline->configuration()->micGain, 2.5f);
    EXPECT_FLOAT_EQ(pipeline->configuration()->loopbackGain, 0.5f);
    EXPECT_EQ(pipeline->starts(), 1);
    // The client states its buffer in samples; the server cuts in bytes, here 160 * 2 = 320.
    EXPECT_TRUE(log.contains("MacCompanionApp: negotiated audio framing - bufferSize(samples): 160, targetFrameBytes: 320"));

    const PcmChunk first = deterministicPcm(0, 1000);
    pipeline->emit(first);
    scheduler.runUntilIdle();
    EXPECT_EQ(connection->frames().size(), 3u) << "1000 bytes make three 320-byte frames and leave 40";

    const PcmChunk odd = deterministicPcm(1000, 999);  // the trailing odd byte is dropped
    pipeline->emit(odd);
    scheduler.runUntilIdle();
    std::string expected(first.begin(), first.end());
    expected.append(odd.begin(), odd.end() - 1);
    const auto frames = connection->frames();
    ASSERT_EQ(frames.size(), 6u);  // 40 + 998 = 1038: three more frames, 78 left
    std::string received;
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.size(), 320u);
        received += frame;
    }
    // The two chunks hold 1000 + 998 = 1998 usable bytes, of which six frames take 1920. The
    // fourth frame joins the last 40 bytes of the first chunk to 280 of the second, so this
    // comparison also proves that nothing is lost or reordered where chunks meet.
    EXPECT_EQ(received, expected.substr(0, 6 * 320));
    EXPECT_TRUE(log.linesContaining("MacCompanionApp: unexpected").empty());
}

// MARK: - Streaming state

TEST_F(AudioServerLogicTest, RecordingBecomesActiveOnlyOnceReadyAndStreamingWasSent) {
    auto connection = sendHello(authenticated("T"));
    // From here a message counts as sent but its completion is held back, which separates the two
    // moments this test tells apart.
    connection->holdSendCompletions = true;
    server->handleCaptureStateChanged(CompanionNativeCaptureState::streaming);
    scheduler.runUntilIdle();
    EXPECT_EQ(connection->texts().back(), kReadyStreaming);
    EXPECT_FALSE(server->recordingActive());
    EXPECT_TRUE(recordingStates.empty());

    connection->completeHeldSends();
    scheduler.runUntilIdle();
    EXPECT_TRUE(server->recordingActive());
    EXPECT_EQ(recordingStates, std::vector<bool>{true});
    EXPECT_FLOAT_EQ(volume->volume(), 0.5f) << "the guard raises the input level while recording";

    // Frames that go out after the confirmation do not send it again.
    connection->holdSendCompletions = false;
    pipeline->emit(deterministicPcm(0, 1000));
    scheduler.runUntilIdle();
    // The three texts are auth_ok, ready with "starting" and ready with "streaming".
    EXPECT_EQ(connection->texts().size(), 3u);

    // Recovery: inactive, pending PCM discarded, confirmed again when audio flows.
    server->handleCaptureStateChanged(CompanionNativeCaptureState::recovering);
    scheduler.runUntilIdle();
    EXPECT_FALSE(server->recordingActive());
    EXPECT_EQ(recordingStates, (std::vector<bool>{true, false}));
    // Losing the capture ends the recording state, and with it the raised input level, although
    // the connection stays open.
    EXPECT_FLOAT_EQ(volume->volume(), 0.2f);
    pipeline->emit(deterministicPcm(0, 280));  // with the 40 discarded bytes this would have made a frame
    scheduler.runUntilIdle();
    // Still the three frames from before the recovery: the 280 bytes wait as the start of a new
    // frame.
    EXPECT_EQ(connection->frames().size(), 3u);
    server->handleCaptureStateChanged(CompanionNativeCaptureState::streaming);
    scheduler.runUntilIdle();
    EXPECT_EQ(connection->texts().back(), kReadyStreaming);
    EXPECT_EQ(connection->texts().size(), 4u);
    EXPECT_EQ(recordingStates, (std::vector<bool>{true, false, true}));
}

TEST_F(AudioServerLogicTest, CaptureFailuresSendCaptureFailedAndEndTheSession) {
    // First way to fail: the pipeline refuses to start, so the client hears of it straight after
    // its hello.
    pipeline->startResult = false;
    auto refused = sendHello(authenticated("T1"));
    EXPECT_EQ(refused->texts().back(), errorJson(CompanionError::captureFailedToStart()));
    EXPECT_TRUE(refused->cancelled);
    scheduler.runUntilIdle();

    pipeline->startResult = true;
    // Second way to fail: the capture breaks down while streaming. That this client starts without
    // any delay also shows that the refused one left no session behind to take over from.
    auto failing = streamingClient("T2");
    // Stops are compared with a count taken now, since the end of the refused session may have
    // stopped the pipeline as well.
    const int stopsBefore = pipeline->stops();
    server->handleCaptureStateChanged(CompanionNativeCaptureState::failed);
    scheduler.runUntilIdle();
    EXPECT_EQ(failing->texts().back(), errorJson(CompanionError::captureFailedToBecomeReady()));
    EXPECT_TRUE(failing->cancelled);
    EXPECT_FALSE(server->recordingActive());
    EXPECT_GT(pipeline->stops(), stopsBefore) << "the end of the connection stops the pipeline";
}

TEST_F(AudioServerLogicTest, MessagesDuringStreamingAreIgnoredAndCloseEndsTheSession) {
    auto connection = streamingClient("T");
    // If this second hello were obeyed, frames would shrink to 1 * 2 = 2 bytes. The configuration
    // must stay at 160 samples, and the 320 bytes emitted below must still leave as one frame.
    connection->deliverText(R"({"type":"hello","bufferSize":1})");
    scheduler.runUntilIdle();
    EXPECT_TRUE(log.contains("MacCompanionApp: ignoring unexpected websocket opcode during streaming: text"));
    connection->deliver({std::nullopt, WebSocketOpcode::ping, std::string(), true});
    scheduler.runUntilIdle();
    EXPECT_FALSE(connection->cancelled);
    EXPECT_EQ(pipeline->configuration()->bufferSize, 160);
    pipeline->emit(deterministicPcm(0, 320));
    scheduler.runUntilIdle();
    EXPECT_EQ(connection->frames().size(), 1u);

    const int stopsBefore = pipeline->stops();
    connection->deliver({std::nullopt, WebSocketOpcode::close, std::nullopt, true});
    scheduler.runUntilIdle();
    EXPECT_TRUE(log.contains("MacCompanionApp: websocket client requested graceful close"));
    EXPECT_TRUE(log.contains("MacCompanionApp connection state: cancelled"));
    EXPECT_TRUE(connection->cancelled);
    EXPECT_FALSE(server->recordingActive());
    // Exactly one stop: the close request and the cancelled connection that follows must not each
    // stop the pipeline.
    EXPECT_EQ(pipeline->stops(), stopsBefore + 1);
    EXPECT_FLOAT_EQ(volume->volume(), 0.2f);
    EXPECT_EQ(recordingStates, (std::vector<bool>{true, false}));
}

TEST_F(AudioServerLogicTest, StreamEndedByClientEndsTheSession) {
    auto connection = streamingClient("T");
    // A message with no error, no opcode and no content stands for the end of the stream.
    connection->deliver({});
    scheduler.runUntilIdle();
    EXPECT_TRUE(log.contains("MacCompanionApp: websocket stream ended by client"));
    EXPECT_TRUE(connection->cancelled);
    EXPECT_FALSE(server->recordingActive());
}

// MARK: - Takeover

TEST_F(AudioServerLogicTest, NewerClientTakesOverAfterTheRestartDelay) {
    auto a = streamingClient("A");
    const int stopsBefore = pipeline->stops();
    // A takeover has two steps. The old client is closed and the pipeline stopped at once, but the
    // new start waits for a second, so B has no ready message yet.
    auto b = sendHello(authenticated("B"));
    EXPECT_TRUE(a->cancelled) << "the older client is closed at once";
    EXPECT_FALSE(server->recordingActive());
    EXPECT_EQ(recordingStates, (std::vector<bool>{true, false}));
    EXPECT_EQ(pipeline->stops(), stopsBefore + 1);
    EXPECT_EQ(b->texts(), std::vector<std::string>{kAuthOk});

    // A's end arrives within the delay and must not cancel B's start.
    scheduler.runUntilIdle();
    scheduler.advanceBy(999ms);
    EXPECT_EQ(b->texts(), std::vector<std::string>{kAuthOk});
    // The one start counted so far is A's own.
    EXPECT_EQ(pipeline->starts(), 1);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(b->texts(), (std::vector<std::string>{kAuthOk, kReadyStarting}));
    EXPECT_EQ(pipeline->starts(), 2);
    pipeline->emit(deterministicPcm(0, 320));
    scheduler.runUntilIdle();
    EXPECT_EQ(b->frames().size(), 1u);
}

TEST_F(AudioServerLogicTest, PendingClientIsPreemptedByAThird) {
    auto a = streamingClient("A");
    auto b = sendHello(authenticated("B"));
    // B sent its hello at 0 s and is due at 1 s. C sends its hello at 0.5 s, which drops B and
    // sets a new start time of 1.5 s.
    scheduler.advanceBy(500ms);
    auto c = sendHello(authenticated("C"));
    EXPECT_TRUE(b->cancelled);
    EXPECT_FALSE(c->cancelled);
    // Now at 1.499 s.
    scheduler.advanceBy(999ms);  // B's start time passed; C waits for its own
    EXPECT_EQ(b->texts(), std::vector<std::string>{kAuthOk});
    EXPECT_EQ(c->texts(), std::vector<std::string>{kAuthOk});
    scheduler.advanceBy(1ms);
    EXPECT_EQ(c->texts(), (std::vector<std::string>{kAuthOk, kReadyStarting}));
    // One start for A and one for C. B was replaced while waiting and never reached the pipeline.
    EXPECT_EQ(pipeline->starts(), 2);
}

// MARK: - Permissions

TEST_F(AudioServerLogicTest, PermissionLossIsReportedOnceWithItsMessage) {
    struct Case {
        bool mic;
        bool systemAudio;
        CompanionError error;
    };
    const std::vector<Case> cases = {
        {false, true, CompanionError::microphonePermissionRevoked()},
        {true, false, CompanionError::systemAudioPermissionRevoked()},
        {false, false, CompanionError::permissionsRevoked()},
    };
    int ticket = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.error.message);
        // Both permissions are restored before connecting, because the round before took at least
        // one away and the first check here has to pass.
        micGranted = true;
        systemAudioGranted = true;
        revocations.clear();
        probedTaps.clear();
        auto connection = streamingClient("T" + std::to_string(++ticket));
        scheduler.advanceBy(500ms);
        EXPECT_EQ(probedTaps, std::vector<std::string>{"MorvaneSystemAudioPermissionProbe"})
            << "first check 0.5 s after recording starts";
        // Taken away right after the first check, so the loss can only be seen by the next one, 2
        // s later. One millisecond before that nothing may have been reported.
        micGranted = testCase.mic;
        systemAudioGranted = testCase.systemAudio;
        scheduler.advanceBy(1999ms);
        EXPECT_TRUE(revocations.empty());
        scheduler.advanceBy(1ms);
        ASSERT_EQ(revocations.size(), 1u);
        // The revocation says what is missing, while the case says what is granted, hence the
        // negation.
        EXPECT_EQ(revocations[0], (CompanionPermissionsRevoked{!testCase.mic, !testCase.systemAudio}));
        EXPECT_EQ(connection->texts().back(), errorJson(testCase.error));
        EXPECT_TRUE(connection->cancelled);
        // Ten seconds have room for five more checks at 2 s intervals; the count must stay at one.
        scheduler.advanceBy(10s);
        EXPECT_EQ(revocations.size(), 1u);
        EXPECT_FALSE(server->recordingActive());
    }
}

// MARK: - A client that stops reading

TEST_F(AudioServerLogicTest, ClientThatStopsReadingIsClosedOnceTenSecondsOfAudioWait) {
    auto connection = streamingClient("T");
    // The client is connected but no longer finishes a send, so whatever is sent from here on
    // piles up as waiting audio.
    connection->holdSendCompletions = true;
    // 32000 bytes per second of audio; frames of 320 bytes.
    for (int second = 0; second < 10; ++second) pipeline->emit(deterministicPcm(0, 32000));
    scheduler.runUntilIdle();
    EXPECT_FALSE(connection->cancelled) << "exactly ten seconds may wait";
    // Ten seconds were 320000 bytes, or 1000 frames. These 640 bytes add two more and go over the
    // limit.
    pipeline->emit(deterministicPcm(0, 640));
    scheduler.runUntilIdle();
    EXPECT_TRUE(connection->cancelled);
    EXPECT_EQ(log.linesContaining("MacCompanionApp: closing websocket connection that stopped reading audio").size(),
              1u);
    EXPECT_FALSE(server->recordingActive());
    EXPECT_FALSE(pipeline->isRunning());

    // A client that keeps up is never closed, however long it streams.
    auto reader = streamingClient("R");
    // Three times the limit in total, but each second is drained before the next, so little ever
    // waits. One second is 32000 / 320 = 100 frames, hence 30 * 100 at the end.
    for (int second = 0; second < 30; ++second) {
        pipeline->emit(deterministicPcm(0, 32000));
        scheduler.runUntilIdle();
    }
    EXPECT_FALSE(reader->cancelled);
    EXPECT_EQ(reader->frames().size(), 30u * 100u);
}

// MARK: - stop()

TEST_F(AudioServerLogicTest, StopEndsTheSessionAndItsConnections) {
    // A's session has already been closed by the takeover and B's start is still pending, so
    // stop() meets an open connection and a start that has not happened yet.
    auto a = streamingClient("A");
    auto b = sendHello(authenticated("B"));
    server->stop();
    scheduler.runUntilIdle();
    EXPECT_TRUE(b->cancelled);
    EXPECT_FALSE(server->recordingActive());
    EXPECT_FALSE(pipeline->isRunning());
    // Past the moment at which B would have started; the single start is A's.
    scheduler.advanceBy(2s);
    EXPECT_EQ(pipeline->starts(), 1) << "the pending start was cancelled";
}

// MARK: - Secure local failures

TEST_F(AudioServerLogicTest, ConnectionFailureInsecureModeIsOnlyAClientFailure) {
    auto connection = connect();
    connection->failWith("tls handshake failed");
    scheduler.runUntilIdle();
    EXPECT_TRUE(log.contains("MacCompanionApp connection state: failed(tls handshake failed)"));
    EXPECT_TRUE(log.contains(
        "MacCompanionApp: websocket connection failed after listener startup; treating as client/session failure, "
        "not secure-localhost loss."));
    // Even a direct report of a secure failure is ignored, because this server was built without a
    // TLS context and has no secure connection to lose.
    server->reportSecureLocalFailure("websocket listener failed", "boom", std::nullopt);
    scheduler.runUntilIdle();
    EXPECT_TRUE(secureFailures.empty());
    // Twice the 5 s authentication deadline. Had its timer outlived the connection, a timeout
    // error would have been sent.
    scheduler.advanceBy(10s);
    EXPECT_TRUE(connection->sent.empty()) << "the deadline went with the connection";
}

// A flood of failing handshakes: five failures are logged in full and the
// rest summed up; the identity is checked at once and once more when the
// interval ends, not once per failure.
TEST_F(AudioServerLogicTest, FailureFloodIsVerifiedAndLoggedSparingly) {
    // Counts how often the identity is checked. An absent result means that the check passed.
    int verifications = 0;
    makeServer(false, true, [&] {
        ++verifications;
        return std::optional<std::string>();
    });
    // Each connection is accepted before it fails, so these are 50 separate failures at the same
    // virtual time.
    for (int i = 0; i < 50; ++i) connect()->failWith("handshake aborted");
    scheduler.runUntilIdle();
    // The first failure is checked straight away; the other 49 share the one check that comes
    // later.
    EXPECT_EQ(verifications, 1);
    EXPECT_EQ(log.count("MacCompanionApp connection state: failed(handshake aborted)"), 5u);
    EXPECT_EQ(log.linesContaining("websocket connection failed after listener startup").size(), 5u);
    scheduler.advanceBy(1s);
    EXPECT_EQ(verifications, 2);
    EXPECT_EQ(log.linesContaining("silent secure-local verification passed").size(), 2u);
    // Completes the 10 s logging window. Five failures were logged in full, so the summary has to
    // account for 50 - 5 = 45.
    scheduler.advanceBy(9s);
    EXPECT_TRUE(log.contains(
        "MacCompanionApp: 45 more websocket connections failed in the last 10 s with error=handshake aborted"));
    EXPECT_TRUE(secureFailures.empty());
}

TEST_F(AudioServerLogicTest, ConnectionFailureInTlsModeRunsTheSilentVerification) {
    int verifications = 0;
    // Returned by the verification through the reference captured below: absent means passed, a
    // text is the message for the user. Setting it later changes the next check without building a
    // new server.
    std::optional<std::string> verdict;
    makeServer(false, true, [&] {
        ++verifications;
        return verdict;
    });
    connect()->failWith("E1");
    scheduler.runUntilIdle();
    EXPECT_EQ(verifications, 1);
    EXPECT_TRUE(secureFailures.empty());
    EXPECT_TRUE(log.contains(
        "MacCompanionApp: websocket connection failed but silent secure-local verification passed. "
        "context=websocket connection failed error=E1"));

    verdict = "The key is gone.";
    // Waits out the interval so that E2 is checked immediately and not merged with the check made
    // for E1.
    scheduler.advanceBy(LocalWebSocketAudioServer::kSilentVerificationInterval);
    connect()->failWith("E2");
    scheduler.runUntilIdle();
    // Two further reasons to report, one direct and one through a connection, must not produce a
    // second message from the same server.
    server->reportSecureLocalFailure("websocket listener failed", "E3", std::nullopt);
    connect()->failWith("E4");
    scheduler.runUntilIdle();
    EXPECT_EQ(secureFailures, std::vector<std::string>{"The key is gone."}) << "reported once per server";
    EXPECT_TRUE(log.contains(
        "MacCompanionApp: Kestova local websocket path failed. context=websocket connection failed error=E2"));

    // Secure mode without a verification function: a failing connection proves nothing about the
    // identity, so it is only logged.
    makeServer(false, true, nullptr);
    connect()->failWith("E5");
    scheduler.runUntilIdle();
    EXPECT_TRUE(log.contains(
        "MacCompanionApp: websocket connection failed without a TLS identity available for silent verification. "
        "context=websocket connection failed error=E5"));
    // A direct report needs no verification. It gets through although an earlier server has
    // already reported, because the once-only rule belongs to each server, and without a message
    // of its own it uses the general text.
    server->reportSecureLocalFailure("websocket listener failed", "E6", std::nullopt);
    scheduler.runUntilIdle();
    EXPECT_EQ(secureFailures.back(),
              "Kestova local connection is no longer available. Return to Kestova and re-enable the secure local "
              "connection.");
}

// MARK: - Raw dump

TEST_F(AudioServerLogicTest, RawDumpWritesEachSessionToItsOwnDesktopFile) {
    const auto desktop = XdgPaths::desktopDirectory();
    // The dump writer does not create the folder, so the test has to.
    std::filesystem::create_directories(desktop);
    makeServer(/*dump=*/true);
    auto a = streamingClient("A");
    // An odd length on purpose: frames drop the odd last byte, but the dump has to keep all 1001
    // bytes.
    const PcmChunk first = deterministicPcm(0, 1001);
    pipeline->emit(first);
    scheduler.runUntilIdle();

    // A failed attempt by another client ends a connection, which closes the dump.
    auto intruder = connect();
    intruder->deliverText(authMessage("wrong"));
    scheduler.runUntilIdle();
    // The dump is closed by now, so these 500 bytes must not reach the first file; the comparison
    // of its content below would show them.
    pipeline->emit(deterministicPcm(0, 500));
    scheduler.advanceBy(1s);

    auto b = sendHello(authenticated("B"));
    // B's hello came at 1 s and its start follows the restart delay, at 2 s. The file is opened at
    // the start, so its name ends in 00-00-02.
    scheduler.advanceBy(1s);
    server->handleCaptureStateChanged(CompanionNativeCaptureState::streaming);
    const PcmChunk second = deterministicPcm(5000, 640);
    pipeline->emit(second);
    scheduler.runUntilIdle();
    server->stop();
    scheduler.runUntilIdle();

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(desktop)) files.push_back(entry.path());
    // A directory is listed in no particular order. The time stamps have a fixed width, so sorting
    // by name puts the sessions in order of time.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "mac_companion_audio_2026-01-01T00-00-00.000Z.raw");
    EXPECT_EQ(files[1].filename(), "mac_companion_audio_2026-01-01T00-00-02.000Z.raw");
    EXPECT_EQ(readFile(files[0]), std::string(first.begin(), first.end())) << "chunks exactly as delivered";
    EXPECT_EQ(readFile(files[1]), std::string(second.begin(), second.end()));
    // Only the owner may read or write, as in the 0600 that open() asks for.
    EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(log.contains("MacCompanionApp: writing raw PCM to " + files[0].string()));
    // Virtual time begins at the same moment in other tests, so a file left here could occupy the
    // first name of a later dump and push it to the suffix "-1".
    for (const auto& file : files) std::filesystem::remove(file);
}

TEST_F(AudioServerLogicTest, RawDumpNeverWritesIntoAFileThatWasAlreadyThere) {
    namespace fs = std::filesystem;
    const auto desktop = XdgPaths::desktopDirectory();
    // Has to match the name the writer tries first, which it builds from the virtual start time
    // with the colons turned into dashes.
    const fs::path name = desktop / "mac_companion_audio_2026-01-01T00-00-00.000Z.raw";
    // Lies outside the Desktop folder, so emptying that folder for each round removes the links
    // but not the file they point to.
    const fs::path victim = desktop.parent_path() / "someone-elses-file";
    struct Case {
        const char* name;
        // Called only once the victim exists, since linking and copying both need it.
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"hard link", [&] { fs::create_hard_link(victim, name); }},
        {"symbolic link", [&] { fs::create_symlink(victim, name); }},
        {"older dump readable by others",
         [&] {
             fs::copy_file(victim, name);
             fs::permissions(name, fs::perms(0644), fs::perm_options::replace);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(desktop);
        fs::create_directories(desktop);
        writeFile(victim, "not audio\n");
        // Deliberately different from the writer's 0600, so that a change of permissions made
        // through a link would be noticed below.
        fs::permissions(victim, fs::perms(0644), fs::perm_options::replace);
        c.plant();
        makeServer(/*dump=*/true);
        // No round advances the clock, so each session begins at the same time and runs into the
        // name just planted.
        streamingClient("T");
        const PcmChunk audio = deterministicPcm(0, 640);
        pipeline->emit(audio);
        scheduler.runUntilIdle();
        server->stop();
        scheduler.runUntilIdle();

        EXPECT_EQ(readFile(victim), "not audio\n");
        EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms(0644));
        // The first name is taken, open() fails with EEXIST, and the second attempt adds "-1".
        const fs::path fresh = desktop / "mac_companion_audio_2026-01-01T00-00-00.000Z-1.raw";
        EXPECT_EQ(readFile(fresh), std::string(audio.begin(), audio.end()));
        // symlink_status() looks at the entry itself without following it, so a link could not
        // pass for the new file.
        EXPECT_EQ(fs::symlink_status(fresh).permissions() & fs::perms::all, fs::perms(0600));
        // A count of one shows that the new file shares its content with no other name.
        EXPECT_EQ(fs::hard_link_count(fresh), 1u);
        EXPECT_TRUE(log.contains("MacCompanionApp: writing raw PCM to " + fresh.string()));
    }
}

TEST_F(AudioServerLogicTest, RawDumpWithoutDesktopFolderLeavesStreamingAlone) {
    makeServer(/*dump=*/true);
    // The path is still known but the folder is gone. Creating the file then fails for a reason
    // other than EEXIST, so the writer stops after its first name and logs a single line.
    std::filesystem::remove_all(XdgPaths::desktopDirectory());
    auto connection = streamingClient("T");
    pipeline->emit(deterministicPcm(0, 320));
    scheduler.runUntilIdle();
    // The stream does not depend on the dump: the 320 bytes still arrive as one frame.
    EXPECT_EQ(connection->frames().size(), 1u);
    EXPECT_EQ(log.linesContaining("MacCompanionApp: failed to open raw file: ").size(), 1u);
}

TEST_F(AudioServerLogicTest, DestroyedServerIgnoresLateCallbacks) {
    auto connection = streamingClient("T");
    connection->holdSendCompletions = true;
    // The scheduler is not drained before the server goes, so work for this chunk may still be
    // queued when its owner no longer exists.
    pipeline->emit(deterministicPcm(0, 320));
    server.reset();
    // From here each event comes too late: a new chunk, the completion of held sends, and ten
    // seconds in which deadlines or permission checks could still fire. None may touch the
    // destroyed server or send a frame.
    pipeline->emit(deterministicPcm(0, 320));
    connection->completeHeldSends();
    scheduler.advanceBy(10s);
    EXPECT_TRUE(connection->frames().empty());
}

}  // namespace
