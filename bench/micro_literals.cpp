// dw_sql_value throughput next to memcpy of the same bytes, on one core. The writer is the
// worker's: a 1 MiB buffer flushed to an output sink on /dev/null, so every flush is a real
// write call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dump/sql_literal.h"

namespace {

constexpr uint64_t kBuffer = 1 << 20;
constexpr uint8_t kVarString = 253, kBlob = 252, kLong = 3;
constexpr uint16_t kUtf8mb4 = 45, kBinary = 63;

struct null_writer {
  int64_t bytes_written = 0;
  std::vector<uint8_t> storage = std::vector<uint8_t>(kBuffer);
  output_sink sink{};
  dump_writer w{};
  null_writer() {
    output_options plain{};
    sink_open(&sink, "/dev/null", &plain, nullptr);
    w = dump_writer{&sink, &bytes_written, storage.data(), kBuffer, 0, 0, nullptr};
  }
  ~null_writer() { sink_abort(&sink); }
};

std::string clean_text(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

std::string one_in_ten_escaped(size_t n) {
  std::string s = clean_text(n);
  const char esc[] = {'\'', '\\', '\n', '\r', 0, 0x1A};
  for (size_t i = 0; i < n; i += 10) s[i] = esc[(i / 10) % 6];
  return s;
}

std::string random_bytes(size_t n) {
  std::string s(n, 0);
  uint32_t x = 2463534242u;
  for (char &c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Renders the value over and over; bytes/s counts source bytes of the value.
void run_literal(benchmark::State &state, const std::string &v, uint8_t type, uint16_t charset) {
  null_writer nw;
  my_value cell{reinterpret_cast<const uint8_t *>(v.data()), v.size()};
  for (auto _ : state) {
    if (dw_sql_value(&nw.w, &cell, type, charset) != 0) state.SkipWithError("write failed");
  }
  benchmark::DoNotOptimize(nw.w.fill);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

// The reference: the same bytes copied into a 1 MiB buffer that is written to /dev/null
// whenever it fills.
void run_memcpy(benchmark::State &state, const std::string &v) {
  null_writer nw;
  uint64_t fill = 0;
  for (auto _ : state) {
    if (fill + v.size() > kBuffer) {
      sink_write(&nw.sink, nw.storage.data(), fill);
      fill = 0;
    }
    memcpy(nw.storage.data() + fill, v.data(), v.size());
    fill += v.size();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}

void BM_memcpy(benchmark::State &state) {
  run_memcpy(state, clean_text(state.range(0)));
}
void BM_text_clean(benchmark::State &state) {
  run_literal(state, clean_text(state.range(0)), kVarString, kUtf8mb4);
}
void BM_text_escaped_1_in_10(benchmark::State &state) {
  run_literal(state, one_in_ten_escaped(state.range(0)), kVarString, kUtf8mb4);
}
void BM_binary_hex(benchmark::State &state) {
  run_literal(state, random_bytes(state.range(0)), kBlob, kBinary);
}

// One row of the cells of the wide benchmark table (BIGINT, INT, DOUBLE, DECIMAL, DATETIME, a
// 60-character VARCHAR with two quotes, a 200-character TEXT, a NULL) between "(" and ")":
// BM_row as the table dump writes it (dw_sql_row, the kinds decided once), BM_row_by_cell one
// dw_sql_value call per cell with its type, as the dump wrote rows before.
// The cells lie one after the other behind a length byte each, as in a row packet.
struct wide_row {
  std::string packet;
  uint8_t types[8] = {8, 3, 5, 246, 12, kVarString, 252, kVarString};
  uint16_t charsets[8] = {63, 63, 63, 63, 63, kUtf8mb4, kUtf8mb4, kUtf8mb4};
  uint8_t kinds[8];
  my_value row[8];
  uint64_t bytes = 0;
  wide_row() {
    std::string varchar = clean_text(60), text = clean_text(200);
    varchar[10] = '\'';
    varchar[40] = '\\';
    const std::string v[] = {"1234567", "42", "3.14159265358979", "12345.67", "2024-05-17 10:11:12",
                             varchar,   text};
    size_t at[7];
    for (int i = 0; i < 7; i++) {
      packet += static_cast<char>(v[i].size());
      at[i] = packet.size();
      packet += v[i];
      bytes += v[i].size();
    }
    packet += static_cast<char>(0xFB);  // the NULL
    for (int i = 0; i < 7; i++)
      row[i] = my_value{reinterpret_cast<const uint8_t *>(packet.data()) + at[i], v[i].size()};
    row[7] = my_value{nullptr, 0};
    for (int i = 0; i < 8; i++) kinds[i] = dw_cell_kind(types[i], charsets[i]);
  }
  const uint8_t *end() const {
    return reinterpret_cast<const uint8_t *>(packet.data()) + packet.size();
  }
};

void BM_row(benchmark::State &state) {
  null_writer nw;
  wide_row r;
  int32_t bad = -1;
  for (auto _ : state) {
    int rc = dw_put(&nw.w, ",\n(", 3);
    rc |= dw_sql_row(&nw.w, r.row, r.kinds, 8, r.end(), &bad);
    rc |= dw_put(&nw.w, ")", 1);
    if (rc != 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}

void BM_row_by_cell(benchmark::State &state) {
  null_writer nw;
  wide_row r;
  for (auto _ : state) {
    int rc = dw_put(&nw.w, ",\n(", 3);
    for (int c = 0; c < 8; c++) {
      if (c > 0) rc |= dw_put(&nw.w, ",", 1);
      rc |= dw_sql_value(&nw.w, &r.row[c], r.types[c], r.charsets[c]);
    }
    rc |= dw_put(&nw.w, ")", 1);
    if (rc != 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}

// The text path of processors without AVX2 (SSE2 only), on the same machine.
void BM_text_clean_sse2(benchmark::State &state) {
  dw_literal_plain_only(1);
  run_literal(state, clean_text(state.range(0)), kVarString, kUtf8mb4);
  dw_literal_plain_only(0);
}
void BM_text_escaped_1_in_10_sse2(benchmark::State &state) {
  dw_literal_plain_only(1);
  run_literal(state, one_in_ten_escaped(state.range(0)), kVarString, kUtf8mb4);
  dw_literal_plain_only(0);
}

void BM_numeric(benchmark::State &state) {
  run_literal(state, std::string(static_cast<size_t>(state.range(0)), '7'), kLong, kBinary);
}

// 64 KiB values show the steady rate; small values the cost per cell of a typical row.
BENCHMARK(BM_memcpy)->Arg(65536)->Arg(200)->Arg(64)->Arg(16);
BENCHMARK(BM_text_clean)->Arg(65536)->Arg(200)->Arg(64)->Arg(24)->Arg(16)->Arg(8);
BENCHMARK(BM_text_escaped_1_in_10)->Arg(65536)->Arg(200)->Arg(64);
BENCHMARK(BM_binary_hex)->Arg(65536)->Arg(100)->Arg(16);
BENCHMARK(BM_numeric)->Arg(7);
BENCHMARK(BM_row);
BENCHMARK(BM_row_by_cell);
BENCHMARK(BM_text_clean_sse2)->Arg(65536);
BENCHMARK(BM_text_escaped_1_in_10_sse2)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
