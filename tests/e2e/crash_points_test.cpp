// Crashes of the real program at fixed points of a small staged run, in the
// manner of SQLite's crash tests: a preloaded library (crash_points/) counts
// the program's calls of each class on its disks and, right after the Nth
// call of one class, kills the program, or shuts its ext4 loop disks down
// without flushing their journals (a power cut) and then kills it. The
// disks come back as after a reboot and the program is started again; the
// point passes when the restart runs to "All done!" asking nothing but
// "Auto-Resuming", every final file is byte-exact, nothing else is left on
// any disk, and config.yml keeps no resume data.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys_linux.h"
#include "engine/plotter.h"
#include "plot/nonce.h"
#include "plot/plt_cpu.h"
#include "tests/support/loop_fs.h"
#include "tests/support/temp_dir.h"

namespace {

const uint64_t NONCE_BYTES = 262144;
const uint64_t ACCOUNT = 1234567890123456789ull;

struct point_s {
  const char* run;  // "scatter" or "move": two staged files for one target
  const char* mode;  // "kill" or "power"
  const char* call;  // the class of calls counted (crash_points.c)
  long at;           // the call after which the program ends
  const char* name;
};

// Files of the two runs: the scatter run's are two batches each, so that
// resume markers are among its calls.
uint64_t file_nonces(const point_s& p) { return std::string(p.run) == "scatter" ? 512 : 256; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The stored plan's record of the file system a folder is on.
std::string fs_line(const char* key, const std::string& folder) {
  std::string id;
  if (!sys_fs_identity(folder.c_str(), &id)) return "";
  // A plan stored by this release and not yet begun: without the key it
  // would be a session of an older release, asked about first.
  return std::string("\n    ") + key + ": \"" + id + "\"" + (std::string(key) == "write_fs" ? "\n    begun: false" : "");
}

// Every file under folder (not lost+found), as paths relative to it.
std::set<std::string> files_under(const std::string& folder) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), folder).string();
    if (rel.rfind("lost+found", 0) == 0) continue;
    if (!it->is_directory()) found.insert(rel);
  }
  return found;
}

std::string listing(const std::set<std::string>& files) {
  std::string t;
  for (const std::string& f : files) t += "  " + f + "\n";
  return t.empty() ? "  (nothing)\n" : t;
}

// The scoop-major file of n nonces from start must hold the plot's bytes:
// every nonce hashed by the processor's widest worker, as in a batch (the
// plot tests hold those equal to plot_nonce), and a few by plot_nonce itself.
void expect_byte_exact(const std::string& path, uint64_t start, uint64_t n) {
  const std::string file = read_file(path);
  ASSERT_EQ(file.size(), n * NONCE_BYTES) << path;
  buffer_s batch;
  batch.capacity = n;
  batch.progress = 0;
  batch.data = static_cast<uint8_t*>(aligned_alloc(4096, n * NONCE_BYTES));
  ASSERT_NE(batch.data, nullptr);
  std::vector<uint64_t> counters(2, 0);
  volatile bool stop = false;
  std::vector<std::thread> threads;
  const plot_thread_fn worker = plot_thread_select();
  for (uint64_t t = 0; t < 2; t++)
    threads.emplace_back(worker, &batch, t, ACCOUNT, start + t * (n / 2), n / 2, &stop, counters.data());
  for (auto& t : threads) t.join();
  uint64_t wrong = ~0ull;
  for (uint64_t s = 0; s < 4096 && wrong == ~0ull; s++)
    for (uint64_t k = 0; k < n && wrong == ~0ull; k++)
      if (memcmp(&file[(s * n + k) * 64], &batch.data[(s * n + k) * 64], 64) != 0) wrong = k;
  free(batch.data);
  EXPECT_EQ(wrong, ~0ull) << "first wrong nonce of " << path;
  std::vector<uint8_t> nonce(NONCE_BYTES);
  for (uint64_t k : {uint64_t(0), n / 2 - 1, n / 2, n - 1}) {
    plot_nonce(ACCOUNT, start + k, nonce.data(), true);
    int bad = 0;
    for (uint64_t s = 0; s < 4096; s++) bad += memcmp(&file[(s * n + k) * 64], &nonce[s * 64], 64) != 0;
    EXPECT_EQ(bad, 0) << "nonce " << k << " of " << path;
  }
}

class CrashPoint : public ::testing::TestWithParam<point_s> {
 protected:
  temp_dir_s root{"crash", true};
  std::string out;

  void SetUp() override {
    ASSERT_FALSE(root.path.empty());
    out = root.file("out");
    mkdir(out.c_str(), 0755);
  }

  // Runs a scenario of the session script under a private Xvfb; env: the
  // variables for the script (and the program through it).
  bool run(const std::string& scenario, const std::string& work, const std::string& env, const std::string& args) {
    std::string cmd = env + " timeout 3500 " VG_SOURCE_DIR "/tests/xvfb-run.sh bash " VG_SOURCE_DIR
                      "/tests/e2e/e2e_session.sh " + scenario + " " + VG_PROGRAM + " " + VG_X11_HELPER + " " +
                      work + " " + out + " " + args + " 2>>" + out + "/session_stderr.txt";
    int rc = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
      rc = system(cmd.c_str());
      if (rc == 0 || !contains(read_file(out + "/session_stderr.txt"), "Xvfb failed to start")) break;
    }
    if (rc != 0)
      ADD_FAILURE() << scenario << " failed (" << rc << "): " << read_file(out + "/session_stderr.txt")
                    << "\nlog:\n" << read_file(work + "/log.txt");
    return rc == 0;
  }
};

TEST_P(CrashPoint, TheRestartFinishesTheSessionAndLeavesNothingElse) {
  const point_s& p = GetParam();
  const bool scatter = std::string(p.run) == "scatter";
  const uint64_t n = file_nonces(p);
  loop_fs_s ssd_disk(400), target_disk(400), work_disk(32);
  if (!ssd_disk.ok() || !target_disk.ok() || !work_disk.ok())
    GTEST_SKIP() << "loop ext4: " << ssd_disk.why << target_disk.why << work_disk.why;
  const std::string ssd = ssd_disk.file("ssd"), target = target_disk.file("target"), work = work_disk.file("start");
  for (auto& d : {ssd, target, work}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;

  std::ostringstream c;
  c << "account: " << ACCOUNT << "\ndisable_opencl: true\ncpu_threads: 2\nssd_scatter: " << (scatter ? "true" : "false")
    << "\nram_double_buffer: false\nmin_ram_gb_per_task: 0.0625\nresume_ram: "
    << (64ull << 20) + 3ull * 2 * 65540 * 4 * 8 << "\nresume_ssds:\n  - " << ssd << "\nresume_drives:\n  - " << target
    << "\nresume_plots:\n";
  for (uint64_t start : {uint64_t(0), n})
    c << "  - account: " << ACCOUNT << "\n    start: " << start << "\n    count: " << n << "\n    write: " << ssd
      << "\n    move: " << target << fs_line("write_fs", ssd) << fs_line("move_fs", target) << "\n";
  std::ofstream(work + "/config.yml") << c.str();
  // The user's folders and settings were on the disks long before the run.
  sync();

  const std::string disks = ssd_disk.mount_point + ":" + target_disk.mount_point;
  // A restart that stands still has failed already: it waits for no one.
  const std::string env = std::string("VG_E2E_STALL=120 VG_CRASH_CLASS=") + p.call + " VG_CRASH_AT=" + std::to_string(p.at) +
                          " VG_CRASH_MODE=" + p.mode + " VG_CRASH_COUNTED=" + disks + " VG_CRASH_DISKS=" + disks +
                          ":" + work_disk.mount_point + " VG_CRASH_NOTE=" + out + "/point";
  ASSERT_TRUE(run("crash_run", work, env, VG_CRASH_POINTS));
  // VG_CRASH_TRACE=file (for choosing points): every counted call of the
  // first run goes there, one a line.
  if (const char* trace = getenv("VG_CRASH_TRACE"))
    std::filesystem::copy_file(out + "/point", trace, std::filesystem::copy_options::overwrite_existing);
  const std::string reached = read_file(out + "/point");
  ASSERT_FALSE(reached.empty()) << "the run ended before its point; log:\n" << read_file(work + "/log.txt");
  EXPECT_EQ(read_file(out + "/exit_1"), "137\n") << "not ended at " << reached;
  EXPECT_EQ(read_file(out + "/asked_1"), "Auto-Resuming\n");
  if (std::string(p.mode) == "power") {
    for (loop_fs_s* d : {&ssd_disk, &target_disk, &work_disk}) {
      ASSERT_TRUE(d->remount()) << d->why;
    }
  }
  const std::string log_1 = read_file(work + "/log.txt");
  const std::string config_1 = read_file(work + "/config.yml");

  // A session whose resume data is gone has ended: nothing is started.
  const bool resumed = contains(config_1, "resume_plots");
  if (resumed) {
    ASSERT_TRUE(run("resume_run", work, "VG_E2E_STALL=120", ""));
    EXPECT_EQ(read_file(out + "/asked_2"), "Auto-Resuming\nDone!\n");
    EXPECT_EQ(read_file(out + "/exit_2"), "0\n") << read_file(out + "/stderr_2.txt");
    EXPECT_TRUE(contains(read_file(work + "/log.txt"), "All done!\n"));
  }
  const std::string config = read_file(work + "/config.yml");
  EXPECT_FALSE(contains(config, "resume_")) << config;

  std::set<std::string> expected;
  const std::string prefix = std::to_string(ACCOUNT) + "_";
  if (scatter) {
    expected.insert(prefix + "0_" + std::to_string(2 * n));
  } else {
    expected.insert(prefix + "0_" + std::to_string(n));
    expected.insert(prefix + std::to_string(n) + "_" + std::to_string(n));
  }
  EXPECT_EQ(files_under(target), expected) << "on the target:\n" << listing(files_under(target));
  EXPECT_TRUE(files_under(ssd_disk.mount_point) == std::set<std::string>{"ssd"} ||
              files_under(ssd_disk.mount_point).empty())
      << "on the SSD:\n" << listing(files_under(ssd_disk.mount_point));
  std::set<std::string> work_files = files_under(work_disk.mount_point);
  for (const char* kept : {"start/config.yml", "start/log.txt", "start/log.old.txt"}) work_files.erase(kept);
  EXPECT_TRUE(work_files.empty()) << "beside config.yml:\n" << listing(work_files);
  for (const std::string& f : expected) {
    uint64_t start = 0, count = 0;
    sscanf(f.c_str() + prefix.size(), "%lu_%lu", &start, &count);
    if (std::filesystem::exists(target + "/" + f)) expect_byte_exact(target + "/" + f, start, count);
  }
  if (HasFailure())
    ADD_FAILURE() << "point: " << reached << "log of the crashed run:\n" << log_1 << "\nconfig.yml it left:\n"
                  << config_1 << "\nlog of the restart:\n" << (resumed ? read_file(work + "/log.txt") : "(none)");
}

// A fixed sample of points over both runs: the files' creation and first
// batches, a batch's marker, the finished files' names, the scatters and
// moves, the removal of the staged files and the saves of config.yml up to
// the last one, at "All done!". Counts of a class run across both files
// (with the scatter or move of the first beside the writing of the second),
// so the later points fall where the two files' calls meet; the first two
// preallocations and removals are the probe files of the two folders.
// (VG_CRASH_TRACE lists every call of a run, to choose others.)
const point_s k_points[] = {
    {"scatter", "power", "fallocate", 3, "scatter_power_fallocate_3"},  // the first file is made
    {"scatter", "kill", "write", 3000, "scatter_kill_write_3000"},      // in its first batch
    {"scatter", "power", "datasync", 1, "scatter_power_datasync_1"},    // before the first marker
    {"scatter", "kill", "rename", 1, "scatter_kill_rename_1"},          // its final name on the SSD
    {"scatter", "power", "write", 13000, "scatter_power_write_13000"},  // its scatter, the second's batch
    {"scatter", "kill", "unlink", 3, "scatter_kill_unlink_3"},          // it is gone from the SSD
    {"scatter", "power", "rename", 3, "scatter_power_rename_3"},        // the scatter file's final name
    {"scatter", "kill", "rename", 3, "scatter_kill_rename_3"},          // ... the last staged file not gone
    {"scatter", "power", "unlink", 4, "scatter_power_unlink_4"},        // the last staged file gone
    {"scatter", "power", "save", 4, "scatter_power_save_4"},            // the save at "All done!"
    {"move", "kill", "copy", 5, "move_kill_copy_5"},                    // in the first move
    {"move", "power", "range", 20, "move_power_range_20"},              // in the second move
    {"move", "kill", "rename", 2, "move_kill_rename_2"},                // the first copy's final name
    {"move", "power", "rename", 4, "move_power_rename_4"},              // the second copy's final name
    {"move", "power", "unlink", 4, "move_power_unlink_4"},              // the last staged file gone
    {"move", "power", "save", 4, "move_power_save_4"},                  // the save at "All done!"
};

INSTANTIATE_TEST_SUITE_P(Sweep, CrashPoint, ::testing::ValuesIn(k_points),
                         [](const ::testing::TestParamInfo<point_s>& info) { return std::string(info.param.name); });

}  // namespace
