/*
 * Checks that RegularFileReader::read gives either the whole content of a regular file or one
 * error with a kind and a description. The descriptions are compared in full and begin with the
 * path, so a change of wording breaks these tests. Without further arguments, links are followed
 * and the limit is 1 MiB; the tests for links and for the limit pass their own values.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/RegularFileReader.h"
#include "testsupport/PlantedFile.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::PlantedFile;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;
namespace fs = std::filesystem;

TEST(RegularFileReaderTest, ReadsARegularFileWhetherNamedDirectlyOrThroughALink) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "Info.json", R"({"CFBundleName":"Kestova"})");
    fs::create_symlink(dir.path() / "Info.json", dir.path() / "linked.json");

    auto direct = RegularFileReader::read(dir.path() / "Info.json");
    ASSERT_TRUE(direct) << direct.error().description;
    EXPECT_EQ(*direct, R"({"CFBundleName":"Kestova"})");
    auto linked = RegularFileReader::read(dir.path() / "linked.json", RegularFileReader::Links::follow);
    ASSERT_TRUE(linked) << linked.error().description;
    EXPECT_EQ(*linked, *direct);

    // Where links are not accepted, the link is refused and its target left alone.
    auto refused = RegularFileReader::read(dir.path() / "linked.json", RegularFileReader::Links::refuse);
    ASSERT_FALSE(refused);
    // A refused link shares its kind with directories, FIFOs and devices; only the description
    // tells them apart.
    EXPECT_EQ(refused.error().kind, RegularFileError::Kind::notRegular);
    EXPECT_EQ(refused.error().description, (dir.path() / "linked.json").string() + " is a symbolic link, not a file");

    // Files that claim no size (as in /proc) are read to their end.
    auto status = RegularFileReader::read("/proc/self/status");
    // The kernel reports size 0 for this file, so a reader that trusted the size would return
    // nothing.
    ASSERT_TRUE(status) << status.error().description;
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(RegularFileReaderTest, TheLimitIsInclusive) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "exact", std::string(1000, 'x'));
    // 1000 bytes under a limit of 1000 are accepted, while the same file under 999 is refused
    // below, which pins the boundary to the byte.
    auto exact = RegularFileReader::read(dir.path() / "exact", RegularFileReader::Links::follow, 1000);
    ASSERT_TRUE(exact) << exact.error().description;
    EXPECT_EQ(exact->size(), 1000u);
    auto over = RegularFileReader::read(dir.path() / "exact", RegularFileReader::Links::follow, 999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, RegularFileError::Kind::tooLarge);
    // A limit of 999 is spelled out in bytes, while the default limit appears as "1 MiB" in the
    // cases further down.
    EXPECT_EQ(over.error().description, (dir.path() / "exact").string() + " is larger than 999 bytes");
}

TEST(RegularFileReaderTest, EverythingButASmallRegularFileIsOneClearErrorAtOnce) {
    struct Case {
        std::optional<PlantedFile> planted;  // absent: nothing there
        RegularFileError::Kind kind;
        std::string reason;
    };
    // The link to a device is followed by default and judged by its target, so the reason names a
    // device and not a symbolic link. Size alone could not rule such files out, because /dev/zero
    // has no end to reach.
    const std::vector<Case> cases = {
        {std::nullopt, RegularFileError::Kind::missing, "does not exist"},
        {PlantedFile::directory, RegularFileError::Kind::notRegular, "is a directory, not a file"},
        {PlantedFile::fifo, RegularFileError::Kind::notRegular, "is a FIFO, not a file"},
        {PlantedFile::linkToDevZero, RegularFileError::Kind::notRegular, "is a device, not a file"},
        {PlantedFile::oversize, RegularFileError::Kind::tooLarge, "is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted ? describe(*c.planted) : "nothing");
        TemporaryDirectory dir;
        const auto path = dir.path() / "Info.json";
        if (c.planted) plant(*c.planted, path);
        std::optional<Expected<std::string, RegularFileError>> result;
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
        // a reader that opened it plainly would exceed the 5 seconds.
        ASSERT_TRUE(kestova::testing::returnsWithin(5s, path, [&] { result = RegularFileReader::read(path); }));
        // The star reaches through the optional to the Expected inside; without it the check would
        // only ask whether read had returned.
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind, c.kind);
        EXPECT_EQ(result->error().description, path.string() + " " + c.reason);
    }
}

TEST(RegularFileReaderTest, AnUnreadableFileSaysWhy) {
    TemporaryDirectory dir;
    // Below a regular file nothing can exist.
    writeFile(dir.path() / "file", "x");
    // The parent of this path is a file, so the system answers "Not a directory" instead of "No
    // such file". That makes the kind unreadable rather than missing, with the system's text as
    // the reason.
    auto result = RegularFileReader::read(dir.path() / "file/Info.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RegularFileError::Kind::unreadable);
    EXPECT_EQ(result.error().description, (dir.path() / "file/Info.json").string() + " cannot be read: Not a directory");
}
