#pragma once

#include <string>

#include <QImage>
#include <gtest/gtest.h>

namespace kestova::testing {

// Compares a screenshot with the reference PNG <source>/<relativePath> (or
// an absolute path). It
// matches when the sizes agree and at most 0.5 % of the pixels differ by more
// than 48 in any channel (antialiasing may vary slightly). A mismatch saves
// the screenshot as golden-failures/<file name> in the working directory.
// With KESTOVA_UPDATE_GOLDENS=1 the reference is rewritten instead.
::testing::AssertionResult matchesGolden(const QImage& actual, const std::string& relativePath);

}  // namespace kestova::testing
