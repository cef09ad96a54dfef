// The statement scanner over dump text, on one core: 64 MiB of INSERT statements of mostly
// string cells (the loader's common case), of numeric cells, and of strings without
// backslash escapes (NO_BACKSLASH_ESCAPES), fed in 1 MiB chunks as a file reader would, next
// to memchr over the same bytes for one byte (a lower bound of any scan).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "sql/sql_lexer.h"

namespace {

constexpr size_t kText = 64 << 20, kChunk = 1 << 20;

// INSERT statements of 100 rows each, until n bytes; a quote in a string is written \' with
// backslash escapes, else doubled.
std::string dump_text(size_t n, bool strings, bool escapes = true) {
  std::string s;
  s.reserve(n + 4096);
  unsigned x = 1;
  while (s.size() < n) {
    s += "INSERT INTO `t` VALUES ";
    for (int r = 0; r < 100; r++) {
      x = x * 1103515245 + 12345;
      s += r ? ",(" : "(";
      s += std::to_string(x % 1000000);
      if (strings) {
        s += ",'name ";
        s += std::to_string(x % 977);
        s += (x & 15) != 0 ? " plain" : escapes ? " it\\'s" : " it''s";
        s += "','a longer text cell of some forty bytes or so, ";
        s += (x & 31) != 0 ? "nothing special')"
             : escapes     ? "with \\\\ a backslash')"
                           : "with \\ a backslash')";
      } else {
        s += ",";
        s += std::to_string(x % 99991);
        s += ".";
        s += std::to_string(x % 97);
        s += ",NULL,";
        s += std::to_string(x);
        s += ")";
      }
    }
    s += ";\n";
  }
  return s;
}

void scan(benchmark::State &state, const std::string &text, bool escapes) {
  int64_t statements = 0;
  for (auto _ : state) {
    sql_lex_state st;
    sql_lex_init(&st, escapes, false);
    for (size_t at = 0; at < text.size(); at += kChunk) {
      size_t n = text.size() - at < kChunk ? text.size() - at : kChunk;
      const char *p = text.data() + at;
      while (n) {
        sql_lex_event ev;
        size_t used = sql_lex_scan(&st, p, n, &ev);
        statements += ev.kind == SQL_LEX_STATEMENT_END;
        p += used;
        n -= used;
      }
    }
    benchmark::DoNotOptimize(statements);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ScanStringRows(benchmark::State &state) {
  static const std::string text = dump_text(kText, true);
  scan(state, text, true);
}

void BM_ScanNumericRows(benchmark::State &state) {
  static const std::string text = dump_text(kText, false);
  scan(state, text, true);
}

void BM_ScanStringRowsNoBackslashEscapes(benchmark::State &state) {
  static const std::string text = dump_text(kText, true, false);
  scan(state, text, false);
}

void BM_MemchrSameBytes(benchmark::State &state) {
  static const std::string text = dump_text(kText, true);
  for (auto _ : state) {
    size_t found = 0;
    const char *p = text.data(), *end = p + text.size();
    while (const void *q = memchr(p, '\x01', static_cast<size_t>(end - p))) {
      found++;
      p = static_cast<const char *>(q) + 1;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ScanStringRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNumericRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanStringRowsNoBackslashEscapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
