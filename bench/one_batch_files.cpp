// A plan of many files of one batch each against one file of as many
// batches, the same nonces on the same drive with double buffering: the
// next file's hashing should go on while the last batch of the file before
// it is written, so that the two take about as long.
//
//   VG_BENCH_FOLDER=/mnt/target taskset -c 4-7 bench_one_batch_files 2>log
//
// VG_BENCH_FOLDER is the target (default /var/tmp): to show the overlap it
// should write about as fast as the workers hash (a loop-device file system
// under a cgroup write limit). VG_BENCH_FILES (default 8) files of
// VG_BENCH_BATCH (default 256) nonces, VG_BENCH_THREADS (default 3) CPU
// workers, VG_BENCH_ROUNDS (default 4) rounds, the two plans in turn and
// in alternating order. Compare the median seconds as a ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/settings.h"
#include "engine/plotter.h"
#include "bench/bench_env.h"
#include "platform/sys_linux.h"
#include "plot/plt_cpu.h"

namespace {

// Argument: the number of files the nonces are split into (1 or
// VG_BENCH_FILES).
void BM_files(benchmark::State& state) {
  const uint64_t batch = env_number("VG_BENCH_BATCH", 256);
  const uint64_t files = state.range(0) == 1 ? 1 : env_number("VG_BENCH_FILES", 8);
  const uint64_t total = batch * env_number("VG_BENCH_FILES", 8);
  g_cpu_threads = static_cast<int>(env_number("VG_BENCH_THREADS", 3));
  const run_settings_s settings = settings_for_run();
  // Two buffers of one batch each, beside the workers' work areas.
  const uint64_t ram = 2 * batch * 262144 + plot_cpu_work_bytes(plot_cpu_thread_count(settings.cpu_threads));
  std::unique_ptr<drive_s> d(new drive_s{});
  snprintf(d->path, sizeof d->path, "%s", bench_folder().c_str());
  d->sector_size = 16384;
  d->scatter_start = UINT64_MAX;
  static uint64_t start = 5000000;
  for (auto _ : state) {
    plotter_s* p = plotter_create();
    plotter_set_run_settings(p, settings);
    plotter_set_ram_double_buffer(p, 1);
    const uint64_t first = start;
    for (uint64_t i = 0; i < files; i++) plotter_add_job(p, job_create(d.get(), nullptr, 7, start + i * (total / files), total / files));
    start += total;
    auto t0 = std::chrono::steady_clock::now();
    plotter_start(p, 0, 0, 1, ram);
    while (!plotter_is_finished(p)) {
      ui_tasks_run();
      usleep(1000);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["batch"] = static_cast<double>(p->nonces_per_buffer);
    plotter_destroy(p);
    ui_tasks_run();
    for (uint64_t i = 0; i < files; i++)
      unlink((bench_folder() + "/7_" + std::to_string(first + i * (total / files)) + "_" + std::to_string(total / files)).c_str());
  }
}

}  // namespace

BENCHMARK(BM_files)
    ->Apply([](benchmark::internal::Benchmark* b) {
      const uint64_t rounds = env_number("VG_BENCH_ROUNDS", 4);
      for (uint64_t r = 0; r < rounds; r++) {
        b->Arg(r % 2 ? 1 : 8);
        b->Arg(r % 2 ? 8 : 1);
      }
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
