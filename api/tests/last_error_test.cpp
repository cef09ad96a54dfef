// The last-error text before anything has failed (its own program, so nothing ran before).
#include <gtest/gtest.h>

#include "api/mysqldump.h"

namespace {

TEST(LastError, EmptyAtLoadAndAlwaysTheSameText) {
  const char *e = mdump_last_error();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  mdump_test_connection(nullptr);
  EXPECT_EQ(mdump_last_error(), e);
  EXPECT_STREQ(e, "invalid config json");
}

}  // namespace
