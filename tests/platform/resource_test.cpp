/*
 * Checks that platform::FindResource matches type and name without regard to case, returns the
 * same result for both spellings, and gives null for an unknown name.
 */
#include <gtest/gtest.h>

#include "platform/system/resource.h"

TEST(Resource, FoundByTypeAndNameWithoutRegardToCase) {
    auto a = platform::FindResource("CERTIFICATE", "CA.INF");
    auto b = platform::FindResource("Certificate", "ca.inf");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(platform::FindResource("CERTIFICATE", "missing"), nullptr);
}
