// Whole runs meeting faults of the disks around them: a move or scatter
// that fails, a drive without free space, a file system without fallocate,
// a stop just after a file's last batch. None may leave a short file under a
// plot name, lose finished work or end as if all had arrived.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>

#include "app/drives.h"
#include "app/settings.h"
#include "engine/engine_internal.h"
#include "engine/plots.h"
#include "engine/session.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loop_fs.h"

namespace {

struct fault_fixture : ::testing::Test {
  temp_dir_s dir{"engine_faults", true};
  dialog_log_s dialogs;
  plotter_s* p = nullptr;
  std::vector<std::unique_ptr<drive_s>> drives;
  std::atomic<int> finished_calls{0};

  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    dialogs.install();
    p = plotter_create();
    plotter_set_finished_callback(p, [this] { finished_calls++; });
  }
  void TearDown() override { destroy_after_its_tasks(p); }
  drive_s* drive(const std::string& path, bool ssd = false) {
    drives.push_back(make_drive(path, ssd));
    return drives.back().get();
  }
  job_s* add(drive_s* w, drive_s* m, uint64_t start, uint64_t n) {
    job_s* j = job_create(w, m, 7, start, n);
    plotter_add_job(p, j);
    return j;
  }
  void start_manual(uint64_t c, int buffers, bool double_buffered = false) {
    p->double_buffer = double_buffered ? 1 : 0;
    p->nonces_per_buffer = c;
    for (int i = 0; i < buffers; i++) p->free_buffers.push_back(buffer_create(c));
    p->thread = std::thread(thread_proc, p);
  }
  bool saw(const std::string& line) {
    for (const std::string& l : dialogs.get())
      if (l == line) return true;
    return false;
  }
  bool saw_start(const std::string& start) {
    for (const std::string& l : dialogs.get())
      if (l.compare(0, start.size(), start) == 0) return true;
    return false;
  }
  // Waits for a dialog whose text begins with start.
  bool wait_for_dialog(const std::string& start) {
    return wait_until([&] {
      ui_tasks_run();
      return saw_start(start);
    });
  }
  // Seconds of CPU the work thread uses over about one second of waiting.
  double work_thread_cpu_per_second() {
    clockid_t clock;
    if (pthread_getcpuclockid(p->thread.native_handle(), &clock) != 0) return -1;
    timespec a, b;
    clock_gettime(clock, &a);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clock_gettime(clock, &b);
    return (double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  }
};

std::string plot_path(const drive_s* d, uint64_t start, uint64_t n, const char* suffix = "") {
  return std::string(d->path) + "/7_" + std::to_string(start) + "_" + std::to_string(n) + suffix;
}

// A complete staged file of n nonces with bytes that tell where they came from.
std::vector<uint8_t> make_staged(const std::string& path, uint64_t n) {
  std::vector<uint8_t> data(n * NONCE);
  for (size_t i = 0; i < data.size(); i += 64) data[i] = (uint8_t)(i / 4096);
  write_bytes(path, 0, data.data(), data.size());
  return data;
}

}  // namespace

// A scatter into a target folder that has gone: the staged file stays, the
// user is told, and only that target stops: the run ends with the staged
// file waiting for it, not as if it had arrived. A move into a target that is full waits for space instead, as a
// direct write does: no dialog, no end of the run, the wait shown through
// the job, and nothing of the copy left on the target.
TEST_F(fault_fixture, failed_scatter_and_move_keep_the_staged_file_and_never_finish) {
  loop_fs_s small(32);
  for (bool scatter : {true, false}) {
    SCOPED_TRACE(scatter ? "scatter, target folder gone" : "move, target full");
    if (!scatter && !small.ok()) GTEST_SKIP() << "loop ext4: " << small.why;
    drive_s* ssd = drive(dir.file(scatter ? "ssd1" : "ssd2"), true);
    drive_s* hdd = drive(scatter ? dir.file("hdd") : small.file("hdd"));
    job_s* j = add(ssd, hdd, 0, 256);
    std::string src = plot_path(ssd, 0, 256);
    std::vector<uint8_t> staged = make_staged(src, 256);
    if (scatter) {
      plotter_set_ssd_scatter(p, true);
      ASSERT_TRUE(plan_scatter_ranges(p->jobs));
      std::filesystem::remove_all(hdd->path);
    }
    start_manual(256, 1);
    if (scatter) {
      // The reason follows the file: "a full disk and an I/O error" must
      // not look the same.
      const std::string reason = "Opening " + plot_path(hdd, 0, 256, ".scattering") + ": No such file or directory.";
      ASSERT_TRUE(wait_for_dialog("M:Error|Could not scatter file:\n " + src + "\n"));
      for (const std::string& l : dialogs.get())
        if (l.compare(0, 8, "M:Error|") == 0) {
          EXPECT_NE(l.find(reason), std::string::npos) << l;
        }
      // Only the target stops: the run, which has nothing else, ends with
      // the staged file waiting for it.
      EXPECT_TRUE(run_until_finished(p));
      EXPECT_FALSE(saw("exit"));
      EXPECT_EQ(plotter_files_waiting_for_disk(p), std::vector<std::string>{src});
    } else {
      ASSERT_TRUE(wait_until([&] { return j->bytes_missing.load() != 0 && j->state == JOB_STAGED; }));
      ui_tasks_run();
      EXPECT_FALSE(saw("exit"));
      EXPECT_TRUE(plotter_is_running(p));
      for (const std::string& l : dialogs.get()) EXPECT_NE(l.compare(0, 8, "M:Error|"), 0) << l;
      // The whole file does not fit: at least what the small disk lacks.
      EXPECT_GT(j->bytes_missing.load(), 256 * NONCE - (32ull << 20));
    }
    plotter_stop(p, false);
    ui_tasks_run();
    EXPECT_EQ(finished_calls.load(), scatter ? 1 : 0);
    EXPECT_EQ(plotter_is_finished(p), scatter);
    finished_calls = 0;
    EXPECT_EQ(j->state, JOB_STAGED);
    EXPECT_TRUE(read_bytes(src, 0, staged.size()) == staged);
    EXPECT_FALSE(file_exists(plot_path(hdd, 0, 256)));
    EXPECT_FALSE(file_exists(plot_path(hdd, 0, 256, ".moving")));
    plotter_destroy(p);
    p = plotter_create();
    dialogs.lines.clear();
  }
}

// A disk that fails under a run (EIO on every write) while a batch is
// written, and while a staged file is scattered onto it: the process goes
// on (the direct run ends with its file waiting for the disk), the user is
// told which file, where and why, the files keep what they
// held (the direct file its marker of the batch before), and once the disk
// works again the run resumes to byte-correct files.
TEST_F(fault_fixture, failing_disk_stops_the_run_with_its_reason_and_the_resume_completes_it) {
  loop_fs_s disk(400);
  if (!disk.ok()) GTEST_SKIP() << "loop ext4: " << disk.why;
  for (bool scatter : {false, true}) {
    SCOPED_TRACE(scatter ? "scatter" : "direct");
    drive_s* ssd = nullptr;
    drive_s* hdd = nullptr;
    // Each start reads its drives afresh, as the program does.
    auto drives_read = [&] {
      ssd = scatter ? drive(dir.file("ssd"), true) : nullptr;
      hdd = drive(disk.file(scatter ? "scattered" : "direct"));
    };
    drives_read();
    const uint64_t n = scatter ? 256 : 512;
    std::string file = scatter ? plot_path(ssd, 0, n) : plot_path(hdd, 0, n, ".plotting");
    std::vector<uint8_t> staged;
    auto plan = [&] {
      add(scatter ? ssd : hdd, scatter ? hdd : nullptr, 0, n);
      if (scatter) {
        plotter_set_ssd_scatter(p, true);
        ASSERT_TRUE(plan_scatter_ranges(p->jobs));
      }
    };
    plan();
    if (scatter) {
      staged = make_staged(file, n);
      // The scatter file was begun before (by an earlier file of its range),
      // so that the failing disk meets the rows rather than the file's
      // creation.
      int fd = sys_create_file(plot_path(hdd, 0, n, ".scattering").c_str(), n * NONCE, false);
      ASSERT_GT(fd, 0);
      ASSERT_TRUE(sys_sync_data(fd) && sys_sync_folder_of(plot_path(hdd, 0, n, ".scattering").c_str()));
      sys_close(fd);
      ASSERT_TRUE(disk.failing(true));
      start_manual(256, 1);
    } else {
      start_manual(256, 1);
      // The disk fails once the first batch is durable behind its marker.
      ASSERT_TRUE(wait_for_run(p, [&] { return read_marker(file, n) == 256; }));
      ASSERT_TRUE(disk.failing(true));
    }
    const std::string start = std::string("M:Error|Could not ") + (scatter ? "scatter" : "write") + " file:\n " + file +
                              "\n";
    ASSERT_TRUE(wait_for_dialog(start));
    // Only the drive stops: its run has no other file, so it ends there,
    // the file waiting for its disk.
    EXPECT_TRUE(run_until_finished(p));
    EXPECT_FALSE(saw("exit"));
    EXPECT_EQ(plotter_files_waiting_for_disk(p), std::vector<std::string>{file});
    finished_calls = 0;
    plotter_stop(p, true);
    for (const std::string& l : dialogs.get()) {
      if (l.compare(0, 8, "M:Error|") != 0) continue;
      // The write meets the failing device itself (EIO), or ext4 met it
      // first in its journal and turned the file system read-only: either
      // is the kernel's word for this disk, given as it is.
      const std::string where =
          "\n" + (scatter ? "Writing " + plot_path(hdd, 0, n, ".scattering") + " at byte 0: " : std::string());
      const std::string tail = scatter ? "" : " (at byte ";
      EXPECT_TRUE(l.find(where + "Input/output error" + tail) != std::string::npos ||
                  l.find(where + "Read-only file system" + tail) != std::string::npos)
          << l;
      EXPECT_NE(l.find(scatter ? ENGINE_KEPT_STAGED : ENGINE_KEPT_WAITING), std::string::npos) << l;
    }
    EXPECT_EQ(finished_calls.load(), 0);
    ASSERT_TRUE(disk.failing(false));
    // A disk that the machine keeps read-only fails here, saying so, not in
    // the resume below as the program's fault.
    ASSERT_TRUE(disk.remount()) << disk.why;
    if (scatter) {
      EXPECT_TRUE(read_bytes(file, 0, staged.size()) == staged);
    } else {
      // The marker is the one of the batch before, or, when the failing
      // disk's journal lost its last change, an earlier one: never one that
      // claims more than is on the disk.
      uint64_t marker = read_marker(file, n);
      EXPECT_TRUE(marker == 256u || marker == 0u) << marker;
      if (marker == 256u) expect_plot_nonces(file, 7, 0, n, {0, 100, 255});
    }

    // The disk works again: a new run of the same plan finishes the files.
    plotter_destroy(p);
    p = plotter_create();
    plotter_set_finished_callback(p, [this] { finished_calls++; });
    dialogs.lines.clear();
    drives_read();
    plan();
    start_manual(256, 1);
    ASSERT_TRUE(wait_for_run(p, [&] {
      ui_tasks_run();
      return plotter_is_finished(p) || saw("exit");
    }));
    EXPECT_TRUE(dialogs.get().empty());
    EXPECT_TRUE(plotter_is_finished(p));
    if (scatter) {
      EXPECT_FALSE(file_exists(file));
      EXPECT_TRUE(read_bytes(plot_path(hdd, 0, n), 0, staged.size()) == staged);
    } else {
      EXPECT_FALSE(file_exists(file));
      expect_plot_nonces(plot_path(hdd, 0, n), 7, 0, n, {0, 100, 255, 256, 300, 511});
      sys_unlink(plot_path(hdd, 0, n).c_str());  // room for the scatter
    }
    plotter_destroy(p);
    p = plotter_create();
    plotter_set_finished_callback(p, [this] { finished_calls++; });
    finished_calls = 0;
  }
}

// Two direct targets, one of whose disks fails (EIO) after its first batch:
// the failure is told with its file and reason, the process goes on, the
// other drive's file is completed and the run ends as finished, with the
// failed drive's file and its marker kept and its job waiting for the disk.
// Once the disk works again, the same plan completes that file too.
TEST_F(fault_fixture, one_failing_disk_stops_only_its_own_drive) {
  loop_fs_s disk(400);
  if (!disk.ok()) GTEST_SKIP() << "loop ext4: " << disk.why;
  const uint64_t n = 512;
  drive_s* bad = nullptr;
  drive_s* good = nullptr;
  job_s* failing = nullptr;
  auto plan = [&] {
    bad = drive(disk.file("bad"));
    good = drive(dir.file("good"));
    failing = add(bad, nullptr, 0, n);
    add(good, nullptr, n, n);
  };
  plan();
  const std::string file = plot_path(bad, 0, n, ".plotting");
  start_manual(256, 1);
  ASSERT_TRUE(wait_for_run(p, [&] { return read_marker(file, n) == 256; }));
  ASSERT_TRUE(disk.failing(true));
  ASSERT_TRUE(wait_for_run(p, [&] {
    ui_tasks_run();
    return p->finished || saw("exit");
  }));
  ui_tasks_run();
  EXPECT_FALSE(saw("exit"));
  EXPECT_EQ(finished_calls.load(), 1);
  ASSERT_TRUE(saw_start("M:Error|Could not write file:\n " + file + "\n"));
  for (const std::string& l : dialogs.get()) {
    if (l.compare(0, 8, "M:Error|") != 0) continue;
    EXPECT_TRUE(l.find("Input/output error") != std::string::npos ||
                l.find("Read-only file system") != std::string::npos)
        << l;
    EXPECT_NE(l.find(ENGINE_KEPT_WAITING), std::string::npos) << l;
  }
  expect_plot_nonces(plot_path(good, n, n), 7, n, n, {0, 255, 256, 511});
  EXPECT_NE(failing->state, JOB_DONE);
  EXPECT_EQ(plotter_files_waiting_for_disk(p), std::vector<std::string>{file});
  plotter_stop(p, true);

  ASSERT_TRUE(disk.failing(false));
  ASSERT_TRUE(disk.remount());
  uint64_t marker = read_marker(file, n);
  EXPECT_TRUE(marker == 256u || marker == 0u) << marker;
  plotter_destroy(p);
  p = plotter_create();
  plotter_set_finished_callback(p, [this] { finished_calls++; });
  dialogs.lines.clear();
  plan();
  start_manual(256, 1);
  ASSERT_TRUE(run_until_finished(p));
  EXPECT_TRUE(dialogs.get().empty()) << ::testing::PrintToString(dialogs.get());
  EXPECT_TRUE(plotter_files_waiting_for_disk(p).empty());
  expect_plot_nonces(plot_path(bad, 0, n), 7, 0, n, {0, 100, 255, 256, 300, 511});
  expect_plot_nonces(plot_path(good, n, n), 7, n, n, {0, 511});
}

// A disk lazily unmounted while its file is written (the open file still
// takes the writes, where nobody sees them): before its next batch the file
// is told as missing, with the file, and only its drive stops; the run ends
// with the file waiting for its disk, and no free-space error is logged.
TEST_F(fault_fixture, a_disk_unmounted_mid_write_is_told_as_missing) {
  loop_fs_s disk(400);
  if (!disk.ok()) GTEST_SKIP() << "loop ext4: " << disk.why;
  drive_s* d = drive(disk.file("plots"));
  const uint64_t n = 1024;
  add(d, nullptr, 0, n);
  const std::string file = plot_path(d, 0, n, ".plotting");
  testing::internal::CaptureStderr();
  start_manual(256, 1);
  bool marked = wait_for_run(p, [&] { return read_marker(file, n) == 256; });
  bool detached = marked && umount2(disk.mount_point.c_str(), MNT_DETACH) == 0;
  if (detached) disk.mounted = false;
  bool ended = detached && wait_for_run(p, [&] {
    ui_tasks_run();
    return p->finished || saw("exit");
  });
  plotter_stop(p, true);
  ui_tasks_run();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(marked && detached);
  ASSERT_TRUE(ended) << log;
  EXPECT_FALSE(saw("exit"));
  EXPECT_TRUE(saw_start("M:Error|The disk of this file is missing:\n " + file + "\n")) << log;
  EXPECT_EQ(log.find("Error getting free space"), std::string::npos) << log;
  EXPECT_EQ(plotter_files_waiting_for_disk(p), std::vector<std::string>{file});
}

// A file larger than its file system takes (here fusefat, which refuses any
// write past 2 GiB with EPERM, even while the file is filled with zeros up
// to a row, and a plan made without asking it): the
// refusal is told in words as the file system's limit, not as a failing
// disk, the drive learns it, and the file's nonces are planned anew below
// it. Its old file stays until the application has stored the new plan.
TEST_F(fault_fixture, a_write_refused_at_a_place_is_learned_as_the_file_systems_limit) {
  loop_fs_s fs(2300, "", "fat32");
  if (!fs.ok()) GTEST_SKIP() << "FAT32 through FUSE: " << fs.why;
  drive_s* d = drive(fs.file("plots"));
  snprintf(d->fs_name, sizeof d->fs_name, "fuse.fusefat");  // as the drive is read
  d->fills_gaps = true;
  const uint64_t n = 8448;  // 2.06 GiB: its last rows lie past 2 GiB
  add(d, nullptr, 0, n);
  const std::string file = plot_path(d, 0, n, ".plotting");
  start_manual(256, 1);
  ASSERT_TRUE(wait_for_dialog("M:Files planned anew|Could not write file:\n " + file + "\n"))
      << ::testing::PrintToString(dialogs.get());
  plotter_stop(p, true);
  ui_tasks_run();
  ASSERT_EQ(dialogs.get().size(), 1u) << ::testing::PrintToString(dialogs.get());
  EXPECT_NE(dialogs.get()[0].find("(fuse.fusefat) takes no file reaching past byte"), std::string::npos)
      << dialogs.get()[0];
  EXPECT_NE(dialogs.get()[0].find("nonces are planned anew as 2 files of at most "), std::string::npos)
      << dialogs.get()[0];
  EXPECT_GT(d->max_file_bytes, 0u);
  EXPECT_LE(d->max_file_bytes, 2ull << 30);
  EXPECT_TRUE(file_exists(file));
  EXPECT_EQ(session_take_replaced_files(p), std::vector<std::string>{file});
}

namespace {

// Writes of this process past bytes are refused with EFBIG, as a file
// system refuses a file larger than it takes; undone when it goes.
struct file_size_cap_s {
  rlimit before{};
  void (*signal_before)(int) = SIG_DFL;
  bool ok = false;
  explicit file_size_cap_s(uint64_t bytes) {
    signal_before = signal(SIGXFSZ, SIG_IGN);
    rlimit cap{};
    cap.rlim_cur = bytes;
    ok = getrlimit(RLIMIT_FSIZE, &before) == 0 && (cap.rlim_max = before.rlim_max, setrlimit(RLIMIT_FSIZE, &cap) == 0);
  }
  ~file_size_cap_s() {
    if (ok) setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, signal_before);
  }
};

}  // namespace

// A file system whose largest file nobody knew (ext2, which has no
// fallocate, so that files grow as they are written, under a file size cap
// that refuses every write past it), be it a row of a batch that is refused
// or, with every row of the first batch taken, the resume marker in the
// file's last sector: resumed, the file would be refused at the same place
// at every start. The drive learns the limit, the file's nonces are planned
// anew in files within it (same nonces, the file claimed none), the user is
// told in words, and the run ends with every file byte-exact. The unusable
// file is left for the application to remove once its stored session no
// longer names it. With double buffering the file's next batch, hashed
// while the refused one was written, is dropped with it, unwritten: one
// refusal, told once.
TEST_F(fault_fixture, a_file_past_its_file_systems_learned_limit_is_planned_anew_within_it) {
  const uint64_t n = 512;  // 128 MiB, written in two batches
  const char* const row = "Could not write file:";
  const char* const made = "Could not create file:";
  struct case_s {
    const char* what;
    const char* type;
    uint64_t cap;
    bool double_buffered;
    const char* refused;  // the step told
    const char* says;
  } cases[] = {
      {"a row refused", "ext2", 100ull << 20, false, row, "takes no file reaching past byte"},
      // where the first batch's rows end
      {"the marker refused", "ext2", n * NONCE - SECTOR, false, row, "takes no file reaching past byte"},
      {"a row refused, double buffering", "ext2", 100ull << 20, true, row, "takes no file reaching past byte"},
      {"the marker refused, double buffering", "ext2", n * NONCE - SECTOR, true, row,
       "takes no file reaching past byte"},
      // ext4 preallocates: the file's creation meets the cap.
      {"the creation refused", "ext4", 100ull << 20, false, made, "takes no file larger than"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    loop_fs_s fs(300, "", c.type);
    if (!fs.ok()) GTEST_SKIP() << "loop " << c.type << ": " << fs.why;
    file_size_cap_s cap(c.cap);
    ASSERT_TRUE(cap.ok);
    destroy_after_its_tasks(p);
    p = plotter_create();
    dialogs.lines.clear();
    drive_s* d = drive(fs.file("plots"));
    add(d, nullptr, 0, n);
    const std::string file = plot_path(d, 0, n, ".plotting");
    start_manual(256, c.double_buffered ? 2 : 1, c.double_buffered);
    ASSERT_TRUE(run_until_finished(p)) << ::testing::PrintToString(dialogs.get());
    ui_tasks_run();
    ASSERT_EQ(dialogs.get().size(), 1u) << ::testing::PrintToString(dialogs.get());
    const std::string told = dialogs.get()[0];
    EXPECT_EQ(told.rfind(std::string("M:Files planned anew|") + c.refused + "\n " + file + "\n", 0), 0u) << told;
    EXPECT_NE(told.find(c.says), std::string::npos) << told;
    EXPECT_NE(told.find("planned anew as 2 files of at most 256 nonces"), std::string::npos) << told;
    EXPECT_GT(d->max_file_bytes, 0u);
    EXPECT_LE(d->max_file_bytes, c.cap);
    EXPECT_TRUE(d->max_file_learned);
    EXPECT_FALSE(drive_failed(d));
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    plotter_for_each_job(p, [&ranges](job_s* j) {
      ranges.emplace_back(j->start_nonce, j->nonces);
      return true;
    });
    EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 256}, {256, 256}}));
    for (uint64_t start : {0, 256}) {
      EXPECT_EQ(file_size(plot_path(d, start, 256)), 256 * NONCE);
      expect_plot_nonces(plot_path(d, start, 256), 7, start, 256, {0, 1, 128, 255});
    }
    // A file refused at its creation was removed with what it had taken.
    const bool made_refused = c.refused == made;
    EXPECT_EQ(file_exists(file), !made_refused);
    EXPECT_EQ(session_take_replaced_files(p), made_refused ? std::vector<std::string>{} : std::vector<std::string>{file});
  }
}

// File systems whose largest file is smaller than a file planned on them
// (a plan made without asking them), on sparse disks larger than that: ext2
// with 1 KiB blocks (about 16 GiB) and ext3 with 4 KiB blocks (about 2 TiB)
// make the file, which grows as it is written, and refuse its rows past the
// limit as too large (a seek there would fail as a bad argument instead).
// That is the file system's limit, learned and planned anew as any refusal
// for its place is: told once, in words, the drive going on with files
// within it, while the other drive's file is finished meanwhile.
TEST_F(fault_fixture, a_file_larger_than_its_file_system_takes_is_planned_anew) {
  struct case_s {
    const char* type;
    const char* mkfs;  // beside the type's own options
    unsigned mb;
    uint64_t nonces;
  } cases[] = {
      {"ext2", "-b 1024 -N 1024 -O ^resize_inode", 17u << 10, 66048},
      {"ext3", "-N 1024 -J size=4 -O ^resize_inode", 2200u << 10, 8650752},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.type);
    loop_fs_s fs(c.mb, "", c.type, c.mkfs);
    if (!fs.ok()) GTEST_SKIP() << "loop " << c.type << ": " << fs.why;
    destroy_after_its_tasks(p);
    p = plotter_create();
    dialogs.lines.clear();
    drive_s* d = drive(fs.file("plots"));
    snprintf(d->fs_name, sizeof d->fs_name, "%s", c.type);  // as the drive is read
    const uint64_t bytes = c.nonces * NONCE;

    const std::string probe = fs.file("row past the limit");
    int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    ASSERT_GE(fd, 0);
    void* row = aligned_alloc(4096, SECTOR);
    memset(row, 0, SECTOR);
    errno = 0;
    EXPECT_FALSE(sys_write_at(fd, bytes - SECTOR, SECTOR, row));
    EXPECT_EQ(errno, EFBIG) << strerror(errno);
    free(row);
    close(fd);
    unlink(probe.c_str());

    drive_s* other = drive(dir.file(std::string("other ") + c.type));
    add(d, nullptr, 0, c.nonces);
    add(other, nullptr, c.nonces, 256);
    const std::string file = plot_path(d, 0, c.nonces, ".plotting");
    const std::string done = plot_path(other, c.nonces, 256);
    // A buffer for each drive: the files planned anew come first in the
    // list, and are far larger than this test lets them become.
    start_manual(256, 2);
    ASSERT_TRUE(wait_for_run(p, [&] {
      ui_tasks_run();
      return (file_exists(done) && !dialogs.get().empty()) || saw("exit") || p->finished;
    })) << ::testing::PrintToString(dialogs.get());
    plotter_stop(p, true);
    ui_tasks_run();
    ASSERT_EQ(dialogs.get().size(), 1u) << ::testing::PrintToString(dialogs.get());
    const std::string told = dialogs.get()[0];
    EXPECT_EQ(told.rfind("M:Files planned anew|Could not write file:\n " + file + "\nFile too large", 0), 0u) << told;
    EXPECT_NE(told.find(std::string("(") + c.type + ") takes no file "), std::string::npos) << told;
    EXPECT_NE(told.find("planned anew as 2 files of at most "), std::string::npos) << told;
    EXPECT_TRUE(d->max_file_learned);
    EXPECT_GT(d->max_file_bytes, bytes / 2);
    EXPECT_LT(d->max_file_bytes, bytes);
    EXPECT_FALSE(drive_failed(d));
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    plotter_for_each_job(p, [&ranges, d](job_s* j) {
      if (j->write_drive == d) ranges.emplace_back(j->start_nonce, j->nonces);
      return true;
    });
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].first, 0u);
    EXPECT_EQ(ranges[1].first, ranges[0].second);
    EXPECT_EQ(ranges[0].second + ranges[1].second, c.nonces);
    EXPECT_LE(ranges[0].second * NONCE, d->max_file_bytes);
    expect_plot_nonces(done, 7, c.nonces, 256, {0, 255});
  }
}

// A disk that fails before its file is made (every call into its file
// system ends in EIO) stops only its drive, as a write that fails does: the
// other drive of the session finishes its file, and the run ends as done
// with the failed drive's file waiting for its disk, told once with the file
// and the reason.
TEST_F(fault_fixture, a_disk_that_fails_before_its_file_is_made_stops_only_its_drive) {
  loop_fs_s bad_fs(100), good_fs(100);
  if (!bad_fs.ok() || !good_fs.ok()) GTEST_SKIP() << "loop ext4: " << bad_fs.why << good_fs.why;
  drive_s* bad = drive(bad_fs.file("plots"));
  drive_s* good = drive(good_fs.file("plots"));
  job_s* failing = add(bad, nullptr, 0, 256);
  job_s* going = add(good, nullptr, 256, 256);
  ASSERT_TRUE(sys_fs_identity(bad->path, &failing->write_fs));
  ASSERT_TRUE(sys_fs_identity(good->path, &going->write_fs));
  ASSERT_TRUE(bad_fs.shut_down());
  start_manual(256, 1);
  ASSERT_TRUE(wait_for_run(p, [&] {
    ui_tasks_run();
    return p->finished || saw("exit");
  }));
  ui_tasks_run();
  EXPECT_FALSE(saw("exit"));
  EXPECT_EQ(finished_calls.load(), 1);
  const std::string file = plot_path(bad, 0, 256, ".plotting");
  ASSERT_EQ(dialogs.get().size(), 1u) << ::testing::PrintToString(dialogs.get());
  EXPECT_EQ(dialogs.get()[0].rfind("M:Error|Could not create file:\n " + file + "\nInput/output error.", 0), 0u)
      << dialogs.get()[0];
  EXPECT_EQ(plotter_files_waiting_for_disk(p), std::vector<std::string>{file});
  expect_plot_nonces(plot_path(good, 256, 256), 7, 256, 256, {0, 128, 255});
}

// A staged file waiting for its busy target costs the work thread no CPU.
TEST_F(fault_fixture, waiting_for_a_target_sleeps) {
  drive_s* ssd = drive(dir.file("ssd"), true);
  drive_s* busy = drive(dir.file("busy"));
  make_staged(plot_path(ssd, 0, 256), 256);
  job_s* staged = add(ssd, busy, 0, 256);
  job_s* other = job_create(ssd, busy, 7, 256, 256);  // holds the target's slot
  busy->job_writing_in = other;
  start_manual(256, 1);
  ASSERT_TRUE(wait_until([&] { return staged->state == JOB_STAGED; }));
  double cpu = work_thread_cpu_per_second();
  plotter_stop(p, false);
  busy->job_writing_in = nullptr;
  job_destroy(other);
  EXPECT_LT(cpu, 0.1) << "the work thread spins while it waits";
}

// Waiting for free space is said once in the log, shown with the missing
// bytes in the run's snapshot (the processing screen's line) and costs no CPU.
TEST_F(fault_fixture, waiting_for_free_space_is_reported) {
  drive_s* full = drive(dir.file("full"));
  job_s* big = add(full, nullptr, 0, 1ull << 30);  // 256 TiB
  testing::internal::CaptureStderr();
  start_manual(256, 1);
  ASSERT_TRUE(wait_until([&] { return big->bytes_missing.load() != 0; }));
  double cpu = work_thread_cpu_per_second();
  plotter_snapshot_s snap;
  plotter_snapshot(p, &snap);
  plotter_stop(p, false);
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_LT(cpu, 0.1);
  ASSERT_EQ(snap.jobs.size(), 1u);
  EXPECT_GT(snap.jobs[0].bytes_missing, (1ull << 30) * NONCE / 2);  // no test machine has 128 TiB free
  const std::string line = "0 is waiting for free space on " + std::string(full->path) + ": ";
  size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said more than once:\n" << log;
  EXPECT_NE(log.find(" missing\n", at), std::string::npos) << log;
  EXPECT_TRUE(dialogs.get().empty());
}

// A failure the work thread tells in a dialog is in the log too, once: a
// buffer missing from the pool when a job starts.
TEST_F(fault_fixture, a_failure_told_in_a_dialog_is_one_log_line_and_one_dialog) {
  add(drive(dir.file("hdd")), nullptr, 0, 256);
  p->double_buffer = 0;
  p->nonces_per_buffer = 256;
  p->free_buffers.push_back(nullptr);
  testing::internal::CaptureStderr();
  p->thread = std::thread(thread_proc, p);
  bool ended = wait_until([&] { return saw("exit"); });
  plotter_stop(p, true);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "awaited the end of the process after the dialog";
  const std::string text = "Failed to allocate buffer memory.";
  EXPECT_EQ(dialogs.get(), (std::vector<std::string>{"M:Memory Error|" + text, "exit"}));
  size_t at = log.find(text);
  EXPECT_NE(at, std::string::npos) << log;
  if (at != std::string::npos) {
    EXPECT_EQ(log.find(text, at + 1), std::string::npos) << "told twice:\n" << log;
  }
}

// A stop that finds a file's last batch written gives it its final name
// instead of leaving it to be plotted again from nonce 0.
TEST_F(fault_fixture, file_written_when_the_stop_comes_is_finished) {
  drive_s* d = drive(dir.file("hdd"));
  job_s* j = add(d, nullptr, 0, 256);
  start_manual(256, 1);
  // Hold the work thread while the only batch is being written, so that the
  // stop comes with the job written but not yet visited.
  ASSERT_TRUE(wait_for_run(p, [&] { return j->nonces_done.load() == 256; }));
  plotter_toggle_pause(p);
  ASSERT_TRUE(wait_for_run(p, [&] { return j->state == JOB_WRITTEN || j->state == JOB_DONE; }));
  if (j->state == JOB_DONE) GTEST_SKIP() << "the work thread finished the file before the pause";
  plotter_stop(p, false);
  EXPECT_EQ(j->state, JOB_DONE);
  EXPECT_FALSE(file_exists(plot_path(d, 0, 256, ".plotting")));
  expect_plot_nonces(plot_path(d, 0, 256), 7, 0, 256, {0, 128, 255});
}

namespace {

// Refuses fallocate on the calling thread and every thread it starts later,
// as some FUSE and network file systems do.
bool refuse_fallocate() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

// The file systems miners meet on USB disks that cannot preallocate, real
// ones on loop devices: the plot grows batch by batch and ends byte-exact,
// a resume included.
TEST_F(fault_fixture, exfat_and_fat32_through_fuse_get_byte_exact_plots) {
  for (const char* type : {"exfat", "fat32"}) {
    SCOPED_TRACE(type);
    loop_fs_s fs(256, "", type);
    if (!fs.ok()) GTEST_SKIP() << type << " through FUSE: " << fs.why;
    drive_s* d = drive(fs.file("plots"));
    add(d, nullptr, 1000, 512);
    start_manual(256, 1);
    ASSERT_TRUE(wait_for_run(p, [&] { return read_marker(plot_path(d, 1000, 512) + ".plotting", 512) == 256 || p->ended.load(); }));
    ASSERT_FALSE(p->ended.load()) << ::testing::PrintToString(dialogs.get());
    plotter_stop(p, true);
    plotter_destroy(p);
    p = plotter_create();
    d = drive(fs.file("plots"));  // as a new start of the program
    job_s* j = add(d, nullptr, 1000, 512);
    start_manual(256, 1);
    ASSERT_TRUE(run_until_finished(p));
    EXPECT_EQ(j->nonces_resumed, 256u);
    EXPECT_EQ(file_size(plot_path(d, 1000, 512)), 512 * NONCE);
    expect_plot_nonces(plot_path(d, 1000, 512), 7, 1000, 512, {0, 255, 256, 511});
    EXPECT_TRUE(dialogs.get().empty());
    plotter_destroy(p);
    p = plotter_create();
  }
}

// The 64-byte scoops of a file that hold nothing but zeros (plot data never
// does): zeros left where a file system filled a gap.
uint64_t zero_scoops(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return UINT64_MAX;
  std::vector<uint8_t> chunk(8 << 20);
  static const uint8_t zeros[64] = {};
  uint64_t found = 0;
  for (ssize_t got; (got = read(fd, chunk.data(), chunk.size())) > 0;)
    for (ssize_t i = 0; i + 64 <= got; i += 64) found += memcmp(chunk.data() + i, zeros, 64) == 0;
  close(fd);
  return found;
}

// exFAT has neither preallocation nor sparse files: a file larger than its
// first batch gets zeros before that batch's later rows. The batch write
// puts them there itself, front to back, counted as the file's progress, so
// that the fill is seen moving while the first batch is still being written.
// A run stopped during the fill leaves a file shorter than its size and no
// marker; the next start goes on with the fill where the file ends, and the
// file comes out byte-exact with no zeros left in it.
TEST_F(fault_fixture, a_file_written_twice_shows_its_zero_fill_and_goes_on_with_it_after_a_stop) {
  loop_fs_s fs(640, "", "exfat");
  if (!fs.ok()) GTEST_SKIP() << "exfat through FUSE: " << fs.why;
  const uint64_t n = 2048, batch = 256;
  auto gap_filling_drive = [&] {
    drive_s* d = drive(fs.file("plots"));
    sys_fs_info_s info;
    EXPECT_TRUE(sys_fs_info(d->path, &info));
    EXPECT_TRUE(info.fills_gaps) << info.type;
    d->fills_gaps = info.fills_gaps;
    return d;
  };
  drive_s* d = gap_filling_drive();
  job_s* j = add(d, nullptr, 1000, n);
  start_manual(batch, 1);
  // Two different counts of zeros, each seen while the first batch's rows
  // were not all written and the fill not done.
  std::set<uint64_t> seen;
  plotter_snapshot_s s;
  ASSERT_TRUE(wait_for_run(p, [&] {
    plotter_snapshot(p, &s);
    const job_snapshot_s& js = s.jobs[0];
    if (js.bytes_zeroed > 0 && js.bytes_zeroed < js.zero_fill_bytes && js.bytes_written < batch * NONCE)
      seen.insert(js.bytes_zeroed);
    return seen.size() >= 2 || p->ended.load();
  }));
  ASSERT_GE(seen.size(), 2u) << ::testing::PrintToString(dialogs.get());
  // The zeros of a first batch of 256 in a file of 2048: all but its rows
  // and the marker sector.
  const uint64_t whole_fill = (n - batch) * NONCE - SECTOR;
  EXPECT_EQ(j->zero_fill_bytes.load(), whole_fill);
  plotter_stop(p, true);
  const std::string temp = plot_path(d, 1000, n, ".plotting");
  const uint64_t cut = file_size(temp);
  ASSERT_LT(cut, n * NONCE) << "the stop came after the fill";
  EXPECT_EQ(read_marker(temp, n), UINT64_MAX);
  plotter_destroy(p);

  p = plotter_create();
  d = gap_filling_drive();  // as a new start of the program
  j = add(d, nullptr, 1000, n);
  start_manual(batch, 1);
  ASSERT_TRUE(run_until_finished(p));
  // Only what the file lacked was filled.
  EXPECT_EQ(j->bytes_zeroed.load(), j->zero_fill_bytes.load());
  EXPECT_GE(j->zero_fill_bytes.load(), whole_fill - cut) << cut;
  EXPECT_LE(j->zero_fill_bytes.load(), whole_fill - cut + batch * NONCE) << cut;
  const std::string final_path = plot_path(d, 1000, n);
  EXPECT_EQ(file_size(final_path), n * NONCE);
  std::vector<uint64_t> ks;
  for (uint64_t k = 0; k < n; k += batch) ks.insert(ks.end(), {k, k + batch - 1});
  expect_plot_nonces(final_path, 7, 1000, n, ks);
  EXPECT_EQ(zero_scoops(final_path), 0u);
  EXPECT_TRUE(dialogs.get().empty()) << ::testing::PrintToString(dialogs.get());
}

// SSD scatter onto exFAT: the first staged file scattered into the target's
// one file would make the file system fill all before its rows with zeros.
// The scatter writes them itself, seen moving while that file's rows are
// being copied, counted on the target's drive, and the target's file comes
// out byte-exact with no zeros left in it.
TEST_F(fault_fixture, a_scatter_onto_exfat_shows_its_zero_fill) {
  loop_fs_s fs(200, "", "exfat");
  if (!fs.ok()) GTEST_SKIP() << "exfat through FUSE: " << fs.why;
  drive_s* ssd = drive(dir.file("ssd"), true);
  drive_s* usb = drive(fs.file("plots"));
  usb->fills_gaps = true;
  job_s* first = add(ssd, usb, 0, 256);
  job_s* second = add(ssd, usb, 256, 256);
  plotter_set_ssd_scatter(p, true);
  ASSERT_TRUE(plan_scatter_ranges(p->jobs));
  start_manual(256, 1);
  std::set<uint64_t> seen;
  plotter_snapshot_s s;
  ASSERT_TRUE(wait_for_run(p, [&] {
    ui_tasks_run();
    plotter_snapshot(p, &s);
    const job_snapshot_s& js = s.jobs[0];
    if (js.state == JOB_MOVING && js.bytes_zeroed > 0 && js.bytes_zeroed < js.zero_fill_bytes &&
        js.bytes_moved < 256 * NONCE)
      seen.insert(js.bytes_zeroed);
    return p->finished;
  }));
  EXPECT_GE(seen.size(), 2u);
  EXPECT_GT(first->zero_fill_bytes.load(), 0u);
  EXPECT_EQ(first->bytes_zeroed.load(), first->zero_fill_bytes.load());
  EXPECT_EQ(second->bytes_zeroed.load(), 0u);
  EXPECT_EQ(drive_bytes_zeroed(usb), first->bytes_zeroed.load());
  const std::string target = plot_path(usb, 0, 512);
  EXPECT_EQ(file_size(target), 512 * NONCE);
  expect_plot_nonces(target, 7, 0, 512, {0, 255, 256, 511});
  EXPECT_EQ(zero_scoops(target), 0u);
  EXPECT_TRUE(dialogs.get().empty()) << ::testing::PrintToString(dialogs.get());
}

// Bytes the kernel has written to a block device ("/dev/loop3") so far.
uint64_t device_bytes_written(const std::string& device) {
  std::string name = device.substr(device.rfind('/') + 1);
  FILE* f = fopen(("/sys/block/" + name + "/stat").c_str(), "r");
  if (!f) return 0;
  unsigned long long v[7] = {};
  int got = fscanf(f, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
  fclose(f);
  return got == 7 ? v[6] * 512 : 0;
}

// A whole disk planned and plotted with the default settings but a RAM
// amount smaller than the disk, on exFAT and FAT32 (no preallocation, no
// sparse files) and on NTFS: the plan says before Start how an exFAT or FAT
// disk is written once, and each device takes little more than the plot's
// own bytes (not the zeros of a file filled before its first batch's last
// rows), every file byte-exact.
TEST_F(fault_fixture, a_whole_usb_disk_is_written_once) {
  for (const char* type : {"exfat", "ntfs", "fat32"}) {
    SCOPED_TRACE(type);
    loop_fs_s fs(224, "", type);
    if (!fs.ok()) GTEST_SKIP() << type << " through FUSE: " << fs.why;
    plotter_s* const app_plotter = g_plotter;
    g_plotter = p;
    g_drives.clear();
    g_ssds.clear();
    g_auto_start_nonce = false;
    g_start_nonce = 0;
    g_account = 7;
    g_resume_ram = ram_for_buffers(128ull << 20);
    testing::internal::CaptureStderr();
    bool added = drive_add(1, fs.mount_point.c_str(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    g_plotter = app_plotter;
    ASSERT_TRUE(added) << log;
    if (std::string(type) != "ntfs") {
      EXPECT_NE(log.find("Files on " + fs.mount_point + " are written once"), std::string::npos) << log;
    }
    uint64_t plot_bytes = 0;
    std::vector<std::pair<uint64_t, uint64_t>> files;
    for (job_s* j : p->jobs) {
      plot_bytes += j->nonces * NONCE;
      files.push_back({j->start_nonce, j->nonces});
    }
    EXPECT_GT(plot_bytes, (uint64_t)(0.75 * (224 << 20))) << "the whole disk";

    sync();
    const uint64_t before = device_bytes_written(fs.device);
    plotter_start(p, 0, 0, 1, g_resume_ram);
    ASSERT_TRUE(run_until_finished(p));
    ASSERT_TRUE(fs.unmount());  // FUSE's own buffers reach the device
    sync();                     // and the device's cache its backing file
    const uint64_t written = device_bytes_written(fs.device) - before;
    RecordProperty(std::string(type) + "_device_bytes_per_plot_byte",
                   std::to_string((double)written / (double)plot_bytes));
    EXPECT_LE((double)written, 1.25 * (double)plot_bytes) << written << " bytes at the device for " << plot_bytes;
    ASSERT_TRUE(fs.mount_now());
    for (const auto& f : files)
      expect_plot_nonces(fs.file("7_" + std::to_string(f.first) + "_" + std::to_string(f.second)), 7, f.first,
                         f.second, {0, f.second / 2, f.second - 1});
    EXPECT_TRUE(dialogs.get().empty()) << ::testing::PrintToString(dialogs.get());
    g_drives.clear();
    g_resume_ram = 0;
    plotter_destroy(p);
    p = plotter_create();
    plotter_set_finished_callback(p, [this] { finished_calls++; });
  }
}

TEST_F(fault_fixture, file_system_without_fallocate_still_gets_its_plot) {
  drive_s* d = drive(dir.file("nofallocate"));
  add(d, nullptr, 1000, 512);
  bool filtered = false, finished = false;
  testing::internal::CaptureStderr();
  // The filter stays with the thread that installs it: a thread of its own
  // runs the whole plot.
  std::thread run([&] {
    filtered = refuse_fallocate();
    if (!filtered) return;
    start_manual(256, 1);
    finished = run_until_finished(p);
    p->thread.join();
  });
  run.join();
  std::string log = testing::internal::GetCapturedStderr();
  if (!filtered) GTEST_SKIP() << "no seccomp filter here";
  ASSERT_TRUE(finished) << log;
  EXPECT_NE(log.find("does not preallocate files"), std::string::npos) << log;
  EXPECT_EQ(file_size(plot_path(d, 1000, 512)), 512 * NONCE);
  expect_plot_nonces(plot_path(d, 1000, 512), 7, 1000, 512, {0, 255, 256, 511});
  EXPECT_TRUE(dialogs.get().empty());
}

// A move stopped half-way, or cut off by a crash, leaves no file that the
// plots registry counts at the target.
TEST_F(fault_fixture, stopped_move_leaves_no_plot_at_the_target) {
  drive_s* ssd = drive(dir.file("ssd"), true);
  drive_s* hdd = drive(dir.file("hdd"));
  job_s* j = add(ssd, hdd, 0, 256);
  make_staged(plot_path(ssd, 0, 256), 256);
  write_bytes(plot_path(hdd, 4096, 256, ".moving"), 0, "crash", 5);  // an earlier copy cut off
  j->state = JOB_MOVING;
  ssd->job_moving_out = j;
  hdd->job_writing_in = j;
  volatile bool stop = true;
  job_move(p, j, &stop);
  EXPECT_EQ(j->state, JOB_STAGED);
  EXPECT_FALSE(file_exists(plot_path(hdd, 0, 256)));
  plots_s* reg = plots_create();
  plots_folder_add(reg, hdd->path);
  int files = -1;
  plots_folder_bytes(reg, (std::string(hdd->path) + "/").c_str(), &files);
  EXPECT_EQ(files, 0);
  EXPECT_FALSE(plots_range_overlaps(reg, 0, 1ull << 40));
  plots_destroy(reg);
}

// The target folder is removed while its file is written: the writes still
// reach the open file, its final name cannot be given, and the dialog says
// what is on the disk (nothing), not that the file is kept; the failure is
// one log line, and the other drive's file is still completed.
TEST_F(fault_fixture, a_folder_removed_mid_run_is_told_as_it_is_on_disk) {
  drive_s* hdd = drive(dir.file("removed"));
  drive_s* other = drive(dir.file("other"));
  const uint64_t n = 1024;
  add(hdd, nullptr, 0, n);
  add(other, nullptr, n, 256);
  const std::string file = plot_path(hdd, 0, n, ".plotting");
  testing::internal::CaptureStderr();
  start_manual(256, 1);
  bool marked = wait_for_run(p, [&] { return read_marker(file, n) == 256; });
  std::filesystem::remove_all(hdd->path);
  bool told = marked && wait_for_dialog("M:Error|Could not finish file:\n " + file + "\n");
  // Only that drive stops: the other one's file is completed.
  bool ended = told && wait_for_run(p, [&] {
    ui_tasks_run();
    return p->finished || saw("exit");
  });
  plotter_stop(p, true);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(saw("exit"));
  expect_plot_nonces(plot_path(other, n, 256), 7, n, 256, {0, 255});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(marked);
  ASSERT_TRUE(told) << log;
  for (const std::string& l : dialogs.get()) {
    if (l.compare(0, 8, "M:Error|") != 0) continue;
    EXPECT_EQ(l.find("The file is kept"), std::string::npos) << l;
    EXPECT_NE(l.find("Nothing of this file is left: its folder " + std::string(hdd->path) + " no longer exists"),
              std::string::npos)
        << l;
  }
  // Beside the lines of its creation, one line names the file: the failure.
  int lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    lines += line.find(std::string(hdd->path)) != std::string::npos && line.find("reating file") == std::string::npos &&
             line.find("llocat") == std::string::npos;
  EXPECT_EQ(lines, 1) << log;
}
