// The session slots of a library that has started no dump.
#include <gtest/gtest.h>

#include "api/sessions.h"

namespace {

TEST(SessionSlots, FreshLibraryHasFourIdleZeroSlots) {
  ASSERT_EQ(SESSION_SLOTS, 4);
  for (const session_slot &slot : g_slots) {
    const dump_context &s = slot.dump;
    EXPECT_EQ(session_state(&s), DUMP_IDLE);
    EXPECT_EQ(session_cancelled(&s), 0);
    EXPECT_EQ(slot.thread_started, 0);
    EXPECT_EQ(counter_load(&s.tables_total), 0);
    EXPECT_EQ(counter_load(&s.tables_done), 0);
    EXPECT_EQ(counter_load(&s.rows_written), 0);
    EXPECT_EQ(counter_load(&s.bytes_written), 0);
    EXPECT_EQ(counter_load(&s.elapsed_ms), 0);
    EXPECT_EQ(s.error[0], 0);
    char name[DUMP_NAME_SIZE];
    session_read_table(&s, name);
    EXPECT_STREQ(name, "");
  }
}

}  // namespace
