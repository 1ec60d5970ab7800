// Write, read and list rates of the rolling store on a temporary folder.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kestrova_testing/temp_dir.h"
#include "ringvault/ringvault.h"

namespace {

// Spreads keys over eight prefixes by n modulo 8, so n = 11 gives "agent-3-11" and BM_ListCamera's
// "agent-3" filter matches one key in eight.
std::string key_of(int64_t n) { return "agent-" + std::to_string(n % 8) + "-" + std::to_string(n); }

void BM_Write(benchmark::State& state) {
  kestrova_testing::TempDir folder;
  // A quota of 200 blobs keeps eviction running once the store has filled.
  const size_t size = static_cast<size_t>(state.range(0));
  auto store = RingVault::with_quota_bytes(folder / "store", size * 200, false);
  std::vector<unsigned char> data(size, 0x5a);
  int64_t n = 0;
  for (auto _ : state) {
    // The counter also goes in as the last argument, the value that list_meta filters by range in
    // BM_ListCamera, so each write carries one more than the previous write.
    if (!store->write_blob_at(key_of(n), data, "{\"n\":1}", n)) state.SkipWithError("write failed");
    ++n;
  }
  // Counts one blob's size per iteration, so the reported rate is blob bytes written per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Write)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();

// One reader instance shared by all benchmark threads, as the link daemon's workers share one.
kestrova_testing::TempDir* read_folder = nullptr;
RingVault* shared_reader = nullptr;

void BM_Read(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Only thread 0 builds the store and the shared reader. The benchmark library holds every thread
  // at the start of the timed loop until all arrive, so the reader exists before any read. The end
  // of the loop waits the same way, so thread 0 deletes the reader only after every thread has
  // stopped using it.
  if (state.thread_index() == 0) {
    read_folder = new kestrova_testing::TempDir;
    auto store = RingVault::with_quota_bytes(*read_folder / "store", 0, false);
    std::vector<unsigned char> data(size, 0x5a);
    // Keys for n from 0 to 499 are written here, and the read loop cycles over exactly these 500
    // keys.
    for (int64_t n = 0; n < 500; ++n) store->write_blob_at(key_of(n), data, "{}", n);
    shared_reader = new RingVault(*read_folder / "store", 1, true);
  }
  std::vector<unsigned char> out;
  // Start offsets of 131 make four threads begin at keys 0, 131, 262 and 393, each then cycling
  // modulo 500.
  int64_t n = state.thread_index() * 131;
  for (auto _ : state) {
    if (!shared_reader->read_blob(key_of(n++ % 500), out)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  if (state.thread_index() == 0) {
    delete shared_reader;
    delete read_folder;
  }
}
BENCHMARK(BM_Read)->Arg(4 << 10)->Arg(256 << 10)->Threads(1)->Threads(4)->UseRealTime();

void BM_ListCamera(benchmark::State& state) {
  kestrova_testing::TempDir folder;
  auto store = RingVault::with_quota_bytes(folder / "store", 0, false);
  std::vector<unsigned char> data(16, 1);
  // Values n*10 run from 0 to 49990, so the 10000 to 30000 range covers about n = 1000 to 3000, of
  // which about 250 keys carry the agent-3 prefix.
  for (int64_t n = 0; n < 5000; ++n) store->write_blob_at(key_of(n), data, "{}", n * 10);
  for (auto _ : state) {
    auto entries = store->list_meta(10000, 30000, "agent-3");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListCamera);

}  // namespace

BENCHMARK_MAIN();
