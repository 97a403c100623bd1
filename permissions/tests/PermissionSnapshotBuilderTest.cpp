/*
 * Checks how raw permission answers become the three rows shown to the user. The fixture writes an
 * optional Info.json into a temporary bundle, builds a snapshot from the microphone status, system
 * audio state, flow state and two secure connection flags, and compares one row at a time. Table
 * tests vary a single row's input while the others keep granted values, so a failure points at one
 * rule. The last test covers the snapshot type by itself, without a builder.
 */
#include <gtest/gtest.h>

#include "permissions/PermissionSnapshotBuilder.h"
#include "permissions/tests/SystemAudioStateNames.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;
using kestova::testing::denied;
using kestova::testing::granted;
using kestova::testing::unknown;
using kestova::testing::writeFile;

namespace {

class PermissionSnapshotBuilderTest : public ::testing::Test {
protected:
    // The defaults describe a flow with nothing under way and a ready secure connection, so a test
    // passes only the input it varies.
    PermissionSnapshot build(int microphone, SystemAudioAuthorizationState systemAudio,
                             PermissionFlowState flow = {}, bool secureReady = true, bool insecure = false) {
        // A fresh Bundle and builder on each call, so an Info.json written just before is picked
        // up.
        return PermissionSnapshotBuilder(Bundle(bundle_.path())).buildSnapshot(microphone, systemAudio, flow, secureReady, insecure);
    }
    TemporaryDirectory bundle_;
};

// Leaves out the kind and the sentence, which have tests of their own.
struct RowExpectation {
    std::optional<std::string> buttonTitle;
    PermissionActionKind action;
    bool isGranted;
};

void expectRow(const PermissionSnapshot& snapshot, PermissionKind kind, const RowExpectation& expected) {
    auto row = snapshot.row(kind);
    // Stops this helper if the row is missing, because the lines below dereference the optional.
    // The assertion leaves only the helper, not the calling test.
    ASSERT_TRUE(row) << toString(kind);
    EXPECT_EQ(row->buttonTitle, expected.buttonTitle) << toString(kind);
    EXPECT_EQ(row->actionKind, expected.action) << toString(kind);
    EXPECT_EQ(row->isGranted, expected.isGranted) << toString(kind);
}

}  // namespace

// No Info.json is written here, so the sentences also show the fallback name Kestova. The order of
// the rows is part of the contract, since the tests here index into them directly.
TEST_F(PermissionSnapshotBuilderTest, AlwaysThreeRowsInDisplayOrderWithTheFixedSentences) {
    auto snapshot = build(MicrophoneAuthorizationStatus::authorized, granted);
    ASSERT_EQ(snapshot.rows.size(), 3u);
    EXPECT_EQ(snapshot.rows[0].kind, PermissionKind::microphone);
    EXPECT_EQ(snapshot.rows[1].kind, PermissionKind::systemAudio);
    EXPECT_EQ(snapshot.rows[2].kind, PermissionKind::secureConnection);
    EXPECT_EQ(snapshot.rows[0].description, "Allow Kestova to capture your voice through your microphone");
    EXPECT_EQ(snapshot.rows[1].description, "Allow Kestova to capture your session audio through your system");
    EXPECT_EQ(snapshot.rows[2].description, "Allow Kestova to communicate securely with Kestova in your browser");
    EXPECT_TRUE(snapshot.allGranted());
}

TEST_F(PermissionSnapshotBuilderTest, DisplayNameComesFromTheInformationDictionary) {
    struct Case {
        const char* info;
        const char* expectedName;
    };
    // The display name wins if it is a non-empty string, then the bundle name, then the fixed
    // Kestova. An empty string and a number such as 7 both count as absent, and a file that does
    // not parse behaves like an empty dictionary.
    const Case cases[] = {
        {R"({"CFBundleDisplayName":"Kestova Dev","CFBundleName":"KestovaName"})", "Kestova Dev"},
        {R"({"CFBundleDisplayName":"","CFBundleName":"KestovaName"})", "KestovaName"},
        {R"({"CFBundleDisplayName":7,"CFBundleName":"KestovaName"})", "KestovaName"},
        {R"({"CFBundleDisplayName":"","CFBundleName":""})", "Kestova"},
        {R"({})", "Kestova"},
        {"not json", "Kestova"},
    };
    for (const auto& c : cases) {
        writeFile(bundle_.path() / "Info.json", c.info);
        auto snapshot = build(MicrophoneAuthorizationStatus::authorized, granted);
        EXPECT_EQ(snapshot.rows[0].description,
                  std::string("Allow ") + c.expectedName + " to capture your voice through your microphone")
            << c.info;
        // The secure-connection sentence names the product, whatever the display name.
        EXPECT_EQ(snapshot.rows[2].description, std::string("Allow ") + c.expectedName +
                                                    " to communicate securely with Kestova in your browser");
    }
    // The bundle's dictionary is read once: a builder keeps the one it was
    // given, a bundle read again shows the change.
    const PermissionSnapshotBuilder earlier{Bundle(bundle_.path())};
    writeFile(bundle_.path() / "Info.json", R"({"CFBundleName":"Later"})");
    // Only the system audio sentence is read, so the microphone status passed here does not
    // matter.
    EXPECT_EQ(build(0, granted).rows[1].description, "Allow Later to capture your session audio through your system");
    // The last table case left "not json" in the file when this builder was made, so it holds the
    // fallback name and does not see "Later".
    EXPECT_EQ(earlier.displayName(), "Kestova");
}

TEST_F(PermissionSnapshotBuilderTest, MicrophoneRowByAuthorizationStatus) {
    struct Case {
        int status;
        RowExpectation expected;
    };
    // Only notDetermined offers a request, because the user can still be asked. Values outside the
    // known statuses, here 7 and -1, are treated like a refusal and lead to the settings.
    const Case cases[] = {
        {MicrophoneAuthorizationStatus::authorized, {std::nullopt, PermissionActionKind::none, true}},
        {MicrophoneAuthorizationStatus::notDetermined, {"Enable Microphone", PermissionActionKind::request, false}},
        {MicrophoneAuthorizationStatus::denied, {"Open Settings", PermissionActionKind::openSettings, false}},
        {MicrophoneAuthorizationStatus::restricted, {"Open Settings", PermissionActionKind::openSettings, false}},
        {7, {"Open Settings", PermissionActionKind::openSettings, false}},
        {-1, {"Open Settings", PermissionActionKind::openSettings, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        expectRow(build(c.status, granted), PermissionKind::microphone, c.expected);
    }
}

TEST_F(PermissionSnapshotBuilderTest, SystemAudioRowFromPreflightOverrideAndFallback) {
    struct Case {
        SystemAudioAuthorizationState preflight;
        std::optional<SystemAudioAuthorizationState> override;
        bool resolving;
        RowExpectation expected;
    };
    const RowExpectation resolving{"Resolving Permissions...", PermissionActionKind::disabled, false};
    const RowExpectation grantedRow{std::nullopt, PermissionActionKind::none, true};
    const RowExpectation settings{"Open Settings", PermissionActionKind::openSettings, false};
    const RowExpectation request{"Enable System Audio", PermissionActionKind::request, false};
    // The override fills in for an unknown preflight: unknown with denied gives the settings row,
    // unknown with granted gives the granted one. An override that is itself unknown adds nothing,
    // so the row still offers the request.
    const Case cases[] = {
        {granted, std::nullopt, false, grantedRow},
        {denied, std::nullopt, false, settings},
        {unknown, std::nullopt, false, request},
        {unknown, denied, false, settings},
        {unknown, granted, false, grantedRow},
        {unknown, unknown, false, request},
        // Resolving the fallback wins over every answer.
        {granted, std::nullopt, true, resolving},
        {unknown, granted, true, resolving},
        {denied, denied, true, resolving},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.preflight)) + " override " +
                     (c.override ? std::string(toString(*c.override)) : "absent") + (c.resolving ? " resolving" : ""));
        // A fresh flow state per case, so that no override or resolving flag carries over from the
        // case before.
        PermissionFlowState flow;
        flow.systemAudioPromptResultOverride = c.override;
        flow.isResolvingSystemAudioFallback = c.resolving;
        expectRow(build(MicrophoneAuthorizationStatus::authorized, c.preflight, flow), PermissionKind::systemAudio,
                  c.expected);
    }
}

TEST_F(PermissionSnapshotBuilderTest, SecureConnectionRowGrantedWhenReadyOrInsecure) {
    struct Case {
        bool ready;
        bool insecure;
        RowExpectation expected;
    };
    // Either flag is enough for a granted row; only the case with both false offers the secure
    // prompt.
    const Case cases[] = {
        {true, false, {std::nullopt, PermissionActionKind::none, true}},
        {false, true, {std::nullopt, PermissionActionKind::none, true}},
        {true, true, {std::nullopt, PermissionActionKind::none, true}},
        {false, false, {"Enable Secure Connection", PermissionActionKind::securePrompt, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ready " << c.ready << " insecure " << c.insecure);
        auto snapshot = build(MicrophoneAuthorizationStatus::authorized, granted, {}, c.ready, c.insecure);
        expectRow(snapshot, PermissionKind::secureConnection, c.expected);
        // The other two rows are granted in this test, so the whole snapshot is granted exactly
        // when this row is.
        EXPECT_EQ(snapshot.allGranted(), c.expected.isGranted);
    }
}

TEST(PermissionSnapshotTest, QueriesAndEquality) {
    // Without rows nothing is missing, so an empty snapshot counts as granted while a lookup in it
    // finds no row.
    EXPECT_TRUE(PermissionSnapshot{}.allGranted());
    EXPECT_FALSE(PermissionSnapshot{}.row(PermissionKind::microphone));

    PermissionRowState first{PermissionKind::systemAudio, "a", std::nullopt, PermissionActionKind::none, true};
    // Has the same kind as the first row but is not granted. The lookup therefore returns a
    // granted row while allGranted, which looks at both, is false.
    PermissionRowState second{PermissionKind::systemAudio, "b", "Open Settings", PermissionActionKind::openSettings,
                              false};
    PermissionSnapshot snapshot{{first, second}};
    EXPECT_EQ(snapshot.row(PermissionKind::systemAudio), first);  // the first of its kind
    EXPECT_FALSE(snapshot.row(PermissionKind::secureConnection));
    EXPECT_FALSE(snapshot.allGranted());

    auto titled = first;
    titled.buttonTitle = "";
    EXPECT_NE(first, titled);  // an absent title differs from an empty one
    // Equality depends on the order of the rows as well as their contents.
    EXPECT_NE(snapshot, (PermissionSnapshot{{second, first}}));
    EXPECT_EQ(snapshot, (PermissionSnapshot{{first, second}}));
}
