/*
 * Loads libcurl through CurlLibrary and tries a few of its functions: a request that fails without
 * a server, and a header list.
 */
#include <gtest/gtest.h>

#include "core/CurlLibrary.h"

using namespace kestova;

TEST(CurlLibraryTest, LoadsOnceWithEveryFunctionResolved) {
    const auto first = CurlLibrary::load();
    ASSERT_TRUE(first) << first.error();
    const auto second = CurlLibrary::load();
    ASSERT_TRUE(second);
    // Compares what the two results point to: the second load must hand back the same library
    // object.
    EXPECT_EQ(*first, *second);

    const CurlLibrary& curl = **first;
    CURL* handle = curl.easyInit();
    ASSERT_NE(handle, nullptr);
    // A request nothing answers fails with libcurl's own words.
    curl.easySetopt(handle, CURLOPT_URL, "unsupported-scheme://localhost/");
    EXPECT_EQ(curl.easyPerform(handle), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_STREQ(curl.easyStrerror(CURLE_UNSUPPORTED_PROTOCOL), "Unsupported protocol");
    long status = -1;
    EXPECT_EQ(curl.easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    // No response arrived, so the code is 0; starting from -1 shows that the call wrote it.
    EXPECT_EQ(status, 0);
    curl.easyCleanup(handle);

    curl_slist* headers = curl.slistAppend(nullptr, "Accept:");
    ASSERT_NE(headers, nullptr);
    EXPECT_STREQ(headers->data, "Accept:");
    curl.slistFreeAll(headers);
}
