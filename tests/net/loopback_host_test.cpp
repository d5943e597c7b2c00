/*
 * Checks that each LoopbackHost hands out its own 127.0.0.x address.
 */
#include "support/LoopbackHost.h"

#include <gtest/gtest.h>

TEST(LoopbackHost, HandsOutDistinctLoopbackAddresses)
{
    testsupport::LoopbackHost a, b;
    EXPECT_EQ(a.address().rfind("127.0.0.", 0), 0u);
    EXPECT_NE(a.address(), b.address());
}
