/*
 * Compares a screenshot with a stored reference image and reports the outcome as a gtest assertion
 * result. In update mode it writes the reference and returns before any comparison. Otherwise it
 * checks that the reference loads, then the sizes, then the pixels, and every mismatch goes
 * through one lambda that saves the screenshot.
 */
#include "ui/testing/GoldenImage.h"

#include <cstdlib>
#include <filesystem>

namespace kestova::testing {

namespace {

constexpr int channelTolerance = 48;
constexpr double differingPixelShare = 0.005;

// The limit itself still matches: a channel 48 apart passes, 49 apart makes the pixel differ.
bool pixelsDiffer(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) > channelTolerance || std::abs(qGreen(a) - qGreen(b)) > channelTolerance ||
           std::abs(qBlue(a) - qBlue(b)) > channelTolerance || std::abs(qAlpha(a) - qAlpha(b)) > channelTolerance;
}

}  // namespace

::testing::AssertionResult matchesGolden(const QImage& actualImage, const std::string& relativePath) {
    // An absolute relativePath replaces the source directory, as operator/ does for absolute
    // right-hand sides.
    const std::filesystem::path reference = std::filesystem::path(KESTOVA_SOURCE_DIR) / relativePath;
    // Both images are brought to ARGB32 so that their scan lines can be read as QRgb below.
    const QImage actual = actualImage.convertToFormat(QImage::Format_ARGB32);
    const char* update = std::getenv("KESTOVA_UPDATE_GOLDENS");
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(reference.parent_path());
        if (!actual.save(QString::fromStdString(reference.string()), "PNG", 9)) {
            return ::testing::AssertionFailure() << "cannot write " << reference;
        }
        return ::testing::AssertionSuccess() << "rewrote " << reference;
    }

    auto failure = [&](const std::string& why) {
        std::filesystem::create_directories("golden-failures");
        const auto saved = std::filesystem::absolute("golden-failures" / reference.filename());
        actual.save(QString::fromStdString(saved.string()), "PNG");
        return ::testing::AssertionFailure() << why << " (screenshot saved as " << saved.string() << ")";
    };

    QImage expected(QString::fromStdString(reference.string()));
    if (expected.isNull()) return failure("no reference image " + reference.string());
    expected = expected.convertToFormat(QImage::Format_ARGB32);
    // Must come before the loop, which walks the reference's rows with the screenshot's width and
    // height.
    if (expected.size() != actual.size()) {
        return failure("size " + std::to_string(actual.width()) + "x" + std::to_string(actual.height()) +
                       " differs from the reference's " + std::to_string(expected.width()) + "x" +
                       std::to_string(expected.height()));
    }
    qsizetype differing = 0;
    for (int y = 0; y < actual.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
        for (int x = 0; x < actual.width(); ++x) differing += pixelsDiffer(a[x], b[x]) ? 1 : 0;
    }
    // A 200x100 image has 20000 pixels, so 100 differing ones pass and 101 fail. The divisor isn't
    // zero: a null reference has already returned and the sizes agree.
    const double share = double(differing) / double(actual.width() * actual.height());
    if (share > differingPixelShare) {
        return failure(std::to_string(differing) + " pixels differ from " + reference.string());
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kestova::testing
