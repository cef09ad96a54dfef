// Column-type predicates over every listed type code, with the binary and utf8mb4 charsets.
#include <gtest/gtest.h>

#include "client/mysql_client.h"

namespace {

TEST(ColumnType, Table) {
  struct {
    uint8_t type;
    int numeric;
    int binary63;  // my_type_is_binary with character set 63
  } cases[] = {
      {0, 1, 0},   {1, 1, 0},   {2, 1, 0},   {3, 1, 0},   {4, 1, 0},   {5, 1, 0},
      {8, 1, 0},   {9, 1, 0},   {13, 1, 0},  {246, 1, 0}, {15, 0, 1},  {16, 0, 1},
      {249, 0, 1}, {250, 0, 1}, {251, 0, 1}, {252, 0, 1}, {253, 0, 1}, {254, 0, 1},
      {6, 0, 0},   {7, 0, 0},   {10, 0, 0},  {11, 0, 0},  {12, 0, 0},  {14, 0, 0},
      {245, 0, 0}, {247, 0, 0}, {248, 0, 0}, {255, 0, 0}, {17, 0, 0},  {100, 0, 0},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(int(k.type));
    EXPECT_EQ(k.numeric, my_type_is_numeric(k.type));
    EXPECT_EQ(k.binary63, my_type_is_binary(k.type, 63));
    EXPECT_EQ(0, my_type_is_binary(k.type, 45));  // never binary outside charset 63
    EXPECT_EQ(0, my_type_is_binary(k.type, 0));
  }
}

}  // namespace
