// Cost of reading configuration documents and of escaping reply texts.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/config.h"
#include "api/json_reply.h"

namespace {

// Times parse_config on a short mixed document and on one with a 512-entry table list, and
// json_escape on a single name. Inputs are built before the timed loops, and rates count input
// bytes, so documents of different sizes compare.
void BM_ParseTypical(benchmark::State &state) {
  const std::string doc =
      R"({"host":"127.0.0.1","port":3306,"user":"backup","password":"p\u00e4ss\"w","database":"shop",)"
      R"("out_path":"/var/backups/shop.sql","include_drop":true,"rows_per_insert":500,)"
      R"("tables":["orders","order_items","customers"],"connect_timeout":10})";
  // Allocated once outside the loop, so the timing leaves out the allocation and every pass reuses
  // the same record.
  auto c = std::make_unique<lib_config>();
  for (auto _ : state) benchmark::DoNotOptimize(parse_config(doc.c_str(), c.get()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseTypical);

void BM_ParseManyTables(benchmark::State &state) {
  std::string doc = R"({"user":"u","database":"d","tables":[)";
  // At i = 0 no comma is added, which keeps the array valid JSON.
  for (int i = 0; i < 512; i++)
    doc += (i ? "," : "") + std::string("\"table_name_number_") + std::to_string(i) + "\"";
  doc += "]}";
  auto c = std::make_unique<lib_config>();
  for (auto _ : state) benchmark::DoNotOptimize(parse_config(doc.c_str(), c.get()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseManyTables);

void BM_JsonEscapeName(benchmark::State &state) {
  const std::string name = "customer_order_items_archive_2024_q3_\"quoted\"_and\\slash_end";
  char out[512];
  for (auto _ : state) {
    json_escape(name.c_str(), out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}
BENCHMARK(BM_JsonEscapeName);

}  // namespace

BENCHMARK_MAIN();
