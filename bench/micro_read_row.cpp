// my_read_row over an in-memory stream of row packets (a Unix socket pair fed by a thread),
// next to memcpy of the same bytes, on one core for the reader.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/mysql_client.h"

namespace {

constexpr int kCells = 8;

std::string lenenc(const std::string &cell) {
  std::string out;
  size_t n = cell.size();
  if (n < 251) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0xFC);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
  }
  return out + cell;
}

// One row like the wide benchmark table's: BIGINT, INT, DOUBLE, DECIMAL, DATETIME, a VARCHAR
// of about 60 characters, a TEXT of about 200 and a NULL, as a framed packet.
std::string row_packet(uint8_t seq) {
  std::string payload = lenenc("1234567") + lenenc("42") + lenenc("3.14159265358979") +
                        lenenc("12345.67") + lenenc("2024-05-17 10:11:12") +
                        lenenc(std::string(60, 'v')) + lenenc(std::string(200, 't')) + "\xFB";
  std::string pkt(4, 0);
  pkt[0] = static_cast<char>(payload.size() & 0xFF);
  pkt[1] = static_cast<char>(payload.size() >> 8 & 0xFF);
  pkt[2] = static_cast<char>(payload.size() >> 16);
  pkt[3] = static_cast<char>(seq);
  return pkt + payload;
}

// A block of rows the feeder sends again and again until the reader closes its end.
std::string row_block(size_t rows) {
  std::string block;
  for (size_t i = 0; i < rows; i++) block += row_packet(static_cast<uint8_t>(i + 1));
  return block;
}

void BM_read_row(benchmark::State &state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::string block = row_block(1024);
  std::thread feeder([&] {
    for (;;) {
      size_t sent = 0;
      while (sent < block.size()) {
        ssize_t r = send(sv[1], block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return;
        sent += static_cast<size_t>(r);
      }
    }
  });
  my_conn conn;
  memset(&conn, 0, sizeof conn);
  conn.sock = sv[0];
  std::vector<my_column> cols(kCells);
  my_meta meta{cols.data(), kCells};
  my_value row[kCells];
  for (auto _ : state) {
    if (my_read_row(&conn, &meta, row) != 1) {
      state.SkipWithError(conn.err_msg);
      break;
    }
    benchmark::DoNotOptimize(row[6].len);
  }
  shutdown(sv[0], SHUT_RDWR);
  my_close(&conn);  // closes sv[0] and frees what the record holds
  feeder.join();
  close(sv[1]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCells);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * row_packet(1).size()));
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCells, benchmark::Counter::kIsRate);
}

// The reference: the same packet bytes copied one row at a time.
void BM_memcpy_rows(benchmark::State &state) {
  std::string block = row_block(1024);
  std::string pkt = row_packet(1);
  std::vector<char> dst(block.size());
  size_t at = 0;
  for (auto _ : state) {
    if (at + pkt.size() > block.size()) at = 0;
    memcpy(dst.data() + at, block.data() + at, pkt.size());
    at += pkt.size();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCells);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCells, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_memcpy_rows);
BENCHMARK(BM_read_row)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
