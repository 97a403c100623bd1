/*
 * Moves bundles to the trash on real file systems and compares the returned path, the source's
 * absence and the .trashinfo record with what is expected. A temporary home supplies the ordinary
 * trash under its data home, while /dev/shm stands for a second file system with a trash of its
 * own. Trash::moveToTrash yields either the item's new path or an error text, so the tests check
 * which one came back before reading it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Trash.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::readFile;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TemporaryHome;
using kestova::testing::writeFile;
namespace fs = std::filesystem;

TEST(TrashTest, MovesAnItemWithItsRestoreRecordAndNeverReusesANameInUse) {
    TemporaryHome home;
    TemporaryDirectory apps;
    const auto trash = home.dataHome() / "Trash";
    // The same path is trashed three times, so rounds 2 and 3 meet a taken name: the results are
    // files/Kestova, Kestova.2 and Kestova.3.
    for (int round = 1; round <= 3; ++round) {
        const auto bundle = apps.path() / "My Apps" / "Kestova";
        writeFile(bundle / "Info.json", "{\"round\":" + std::to_string(round) + "}");
        auto moved = Trash::moveToTrash(bundle);
        ASSERT_TRUE(moved) << moved.error();
        const std::string name = round == 1 ? "Kestova" : "Kestova." + std::to_string(round);
        EXPECT_EQ(*moved, trash / "files" / name);
        EXPECT_FALSE(fs::exists(bundle));
        EXPECT_EQ(readFile(*moved / "Info.json"), "{\"round\":" + std::to_string(round) + "}");

        const auto record = readFile(trash / "info" / (name + ".trashinfo"));
        const std::regex expected("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record, match, expected)) << record;
        // The record holds the absolute path percent-encoded: the space turns into %20, the
        // slashes stay.
        EXPECT_EQ(match[1].str(), (apps.path() / "My%20Apps/Kestova").string());
    }
    EXPECT_EQ(fs::status(trash / "files").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(TrashTest, FailuresMoveNothingAndLeaveNoRecord) {
    TemporaryHome home;
    TemporaryDirectory apps;
    const auto info = home.dataHome() / "Trash" / "info";

    auto missing = Trash::moveToTrash(apps.path() / "Nothing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("Nothing"), std::string::npos);

    // A broken trash: files/ is not a directory, so the rename fails.
    writeFile(home.dataHome() / "Trash" / "files", "not a directory");
    writeFile(apps.path() / "Kestova" / "Info.json", "{}");
    auto broken = Trash::moveToTrash(apps.path() / "Kestova");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("cannot move"), std::string::npos) << broken.error();
    EXPECT_TRUE(fs::exists(apps.path() / "Kestova" / "Info.json"));
    // is_empty throws for a missing directory, so info/ must exist by now and hold no record of
    // the failed rename.
    EXPECT_TRUE(fs::is_empty(info));
}

TEST(TrashTest, AnItemOnAnotherFileSystemGoesToTheTrashAtTheTopOfItsMount) {
    TemporaryHome home;
    struct stat homeStatus {}, shmStatus {};
    // Different st_dev values mean that a plain rename between the two places cannot work, which
    // is the case under test.
    if (::stat(home.home().c_str(), &homeStatus) != 0 || ::stat("/dev/shm", &shmStatus) != 0 ||
        homeStatus.st_dev == shmStatus.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    }
    // /dev/shm is the top of its mount.
    const fs::path item = fs::path("/dev/shm") / ("kestova-trash-test-" + std::to_string(::getpid()));
    writeFile(item / "Info.json", "{}");
    const auto trash = fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid()));
    // Remembered so that the cleanup deletes the whole trash only if this test brought it into
    // being.
    const bool trashExisted = fs::exists(trash);
    auto moved = Trash::moveToTrash(item);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, trash / "files" / item.filename());
    EXPECT_FALSE(fs::exists(item));
    EXPECT_TRUE(fs::exists(*moved / "Info.json"));
    const auto infoPath = trash / "info" / (item.filename().string() + ".trashinfo");
    const auto record = readFile(infoPath);
    EXPECT_NE(record.find("\nPath=" + item.filename().string() + "\n"), std::string::npos) << record;  // relative
    // Nothing may be recorded in the home trash for an item that went elsewhere.
    EXPECT_FALSE(fs::exists(home.dataHome() / "Trash" / "info"));

    std::error_code ignored;
    fs::remove_all(*moved, ignored);
    fs::remove(infoPath, ignored);
    if (!trashExisted) fs::remove_all(trash, ignored);
}
