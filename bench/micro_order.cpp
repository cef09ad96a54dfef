// Cost of ordering a dump's views: the names each view definition reads, found through the
// name index, and the topological sort, for databases of 1,000 to 20,000 views.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dump/object_order.h"

namespace {

// n views named v00000...; each definition reads the view before it in a shuffled order, as
// the server states definitions (database, view and column quoted).
struct fixture {
  std::vector<std::string> names;
  // Each entry's name points into the string of the same index in names, so names must not be
  // resized once these are set; moving the fixture keeps the strings in place, a copy would not.
  std::vector<dump_list_entry> views;
  std::vector<int32_t> which;
  std::vector<std::string> definitions;
};

fixture make_fixture(int32_t n) {
  fixture f;
  f.names.resize(static_cast<size_t>(n));
  f.views.resize(static_cast<size_t>(n));
  f.which.resize(static_cast<size_t>(n));
  std::vector<int32_t> perm(static_cast<size_t>(n));
  uint32_t seed = 1;
  for (int32_t i = 0; i < n; i++) {
    char name[16];
    snprintf(name, sizeof name, "v%05d", i);
    f.names[i] = name;
    f.views[i].name = f.names[i].c_str();
    f.which[i] = i;
    perm[i] = i;
  }
  for (int32_t i = n - 1; i > 0; i--) {
    // The fixed seed and unsigned wraparound give the same shuffle in every run; the remainder by
    // i + 1 picks a slot from 0 to i.
    seed = seed * 1103515245u + 12345u;
    std::swap(perm[i], perm[seed % static_cast<uint32_t>(i + 1)]);
  }
  f.definitions.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) {
    // Every tenth position starts a new chain on base, which is no view: perm[10] reads base,
    // perm[11] reads perm[10], up to perm[19]. This also keeps i = 0 from reaching perm[-1].
    std::string from = i % 10 ? std::string(f.views[perm[i - 1]].name) : "base";
    f.definitions[perm[i]] = "select `db`.`" + from +
                             "`.`a` AS `a`,'it''s `x`' AS `s` from `db`.`" + from +
                             "` where `db`.`" + from + "`.`a` > 0";
  }
  return f;
}

void BM_OrderViews(benchmark::State &state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  fixture f = make_fixture(n);
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (auto _ : state) {
    name_index *ix = name_index_build(f.views.data(), f.which.data(), n);
    std::vector<int32_t> edges;
    struct ctx_t {
      std::vector<int32_t> *edges;
      int32_t view;
    } ctx{&edges, 0};
    for (int32_t v = 0; v < n; v++) {
      ctx.view = v;
      const std::string &d = f.definitions[v];
      for_each_named(
          reinterpret_cast<const uint8_t *>(d.data()), d.size(), ix,
          [](void *c, int32_t position) {
            ctx_t *x = static_cast<ctx_t *>(c);
            // A view's own name adds no edge, since the view would have to come before itself.
            // Otherwise the view read goes first, then its reader: view 7 reading view 4 appends
            // 4, 7.
            if (position != x->view) {
              x->edges->push_back(position);
              x->edges->push_back(x->view);
            }
            return 0;
          },
          &ctx);
    }
    // Positions are pushed two at a time, so the flat vector reads as pairs and half its size is
    // their count.
    order_by_dependencies(n, reinterpret_cast<const int32_t(*)[2]>(edges.data()),
                          static_cast<int64_t>(edges.size() / 2), order.data());
    name_index_free(ix);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_OrderViews)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
