#include <gtest/gtest.h>

#include <regex>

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
    EXPECT_TRUE(fs::is_empty(info));
}
