// What a run finds of an interrupted session on its disks: a complete file
// that lost its rename, a scatter cut between two staged files, a disk that
// is not mounted, a preallocation that did not fit, and files on a nearly
// full xfs disk that hold their space already.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "engine/plot_file.h"
#include "engine/run_plan.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loop_fs.h"

namespace {

#define SKIP_WITHOUT(fs)                                       \
  do {                                                         \
    if (!(fs).ok()) GTEST_SKIP() << "loop ext4: " << (fs).why; \
  } while (0)

struct recovery_fixture : ::testing::Test {
  temp_dir_s dir{"engine_recovery", true};
  dialog_log_s dialogs;
  plotter_s* p = nullptr;
  std::vector<std::unique_ptr<drive_s>> drives;

  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    dialogs.install();
    p = plotter_create();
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
  void start(uint64_t c) {
    p->double_buffer = 0;
    p->nonces_per_buffer = c;
    p->free_buffers.push_back(buffer_create(c));
    p->thread = std::thread(thread_proc, p);
  }
  void restart() {
    plotter_destroy(p);
    p = plotter_create();
  }
  static std::string name(const drive_s* d, uint64_t start, uint64_t n, const char* suffix = "") {
    return std::string(d->path) + "/7_" + std::to_string(start) + "_" + std::to_string(n) + suffix;
  }
  bool told(const std::string& part) {
    for (const std::string& l : dialogs.get())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // The staging run of the two-target tests: the folders made and the
  // three file systems' ids read (for plan to give its jobs), plan run,
  // the first half of the SSD's first file (7_0_512) plotted, and the loop
  // disk fs unmounted while the run holds for a pause.
  void stage_half_then_unmount(loop_fs_s& fs, const std::string& ssd_path, const std::string& other_path,
                               std::string* write_fs, std::string* move_fs, std::string* other_fs,
                               const std::function<void()>& plan) {
    mkdir(ssd_path.c_str(), 0755);
    mkdir(other_path.c_str(), 0755);
    ASSERT_TRUE(sys_fs_identity(ssd_path.c_str(), write_fs));
    ASSERT_TRUE(sys_fs_identity(fs.mount_point.c_str(), move_fs));
    ASSERT_TRUE(sys_fs_identity(other_path.c_str(), other_fs));
    plan();
    start(256);
    ASSERT_TRUE(wait_for_run(p, [&] { return read_marker(ssd_path + "/7_0_512.plotting", 512) == 256; }));
    plotter_toggle_pause(p);
    ASSERT_TRUE(wait_until([&] { return p->holding.load(); })) << "the work thread never held for the pause";
    ASSERT_TRUE(fs.unmount());
  }
  // The next run of that session, with the disk mounted again: it ends as
  // done.
  void resume_with_the_disk_back(loop_fs_s& fs, const std::function<void()>& plan) {
    plotter_stop(p, true);
    restart();
    ASSERT_TRUE(fs.mount_now());
    plan();
    start(256);
    ASSERT_TRUE(run_until_finished(p));
  }
};

std::vector<uint8_t> whole_file(const std::string& path) { return read_bytes(path, 0, file_size(path)); }

// The names in a folder other than "." and "..".
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  sys_list_dir(folder.c_str(), [&out](const char* p) {
    std::string n = std::string(p).substr(std::string(p).rfind('/') + 1);
    if (n != "." && n != ".." && n != "lost+found") out.push_back(n);
    return true;
  });
  return out;
}

}  // namespace

// A crash after the last batch and before the rename leaves a complete file
// under its unfinished name, with plot data where the marker was.
TEST_F(recovery_fixture, complete_file_that_missed_its_rename_is_finished_not_plotted_again) {
  drive_s* a = drive(dir.file("straight"));
  drive_s* b = drive(dir.file("crashed"));
  add(a, nullptr, 0, 512);
  start(256);
  ASSERT_TRUE(run_until_finished(p));
  std::vector<uint8_t> straight = whole_file(name(a, 0, 512));
  ASSERT_EQ(straight.size(), 512 * NONCE);
  restart();

  write_bytes(name(b, 0, 512, ".plotting"), 0, straight.data(), straight.size());
  job_s* j = add(b, nullptr, 0, 512);
  start(256);
  ASSERT_TRUE(run_until_finished(p));
  EXPECT_EQ(j->bytes_written, 0u);
  EXPECT_FALSE(file_exists(name(b, 0, 512, ".plotting")));
  EXPECT_TRUE(whole_file(name(b, 0, 512)) == straight);
}

// Both kinds of interruption between the two staged files of one scatter
// range: a power cut on both disks, and an end with the files left as they
// are (a kill). The next run takes up the rest: the first file's rows are
// not plotted again, the scatter file is complete and verifies in every
// scoop, and nothing else of the session is left on either disk.
TEST_F(recovery_fixture, scatter_cut_between_two_staged_files_resumes) {
  for (bool power_cut : {true, false}) {
    SCOPED_TRACE(power_cut ? "power cut" : "killed");
    loop_fs_s ssd_fs(256, "commit=60");
    loop_fs_s hdd_fs(256, "commit=60");
    SKIP_WITHOUT(ssd_fs);
    SKIP_WITHOUT(hdd_fs);
    restart();
    drives.clear();
    drive_s* ssd = drive(ssd_fs.file("ssd"), true);
    drive_s* hdd = drive(hdd_fs.file("hdd"));
    job_s* first = add(ssd, hdd, 512, 256);
    add(ssd, hdd, 768, 256);
    plotter_set_ssd_scatter(p, true);
    plotter_set_ram_double_buffer(p, 0);
    plotter_start(p, 0, 1, 1, ram_for_buffers(64ull << 20));
    ASSERT_TRUE(wait_for_run(p, [&] { return first->state == JOB_DONE; }))
        << "the run stood still before the first file was scattered: the program's fault";
    plotter_stop(p, true);
    restart();
    if (power_cut) {
      ASSERT_TRUE(ssd_fs.cut_power_and_remount());
      ASSERT_TRUE(hdd_fs.cut_power_and_remount());
    }

    ssd = drive(ssd_fs.file("ssd"), true);  // as a new start of the program
    hdd = drive(hdd_fs.file("hdd"));
    job_s* again = add(ssd, hdd, 512, 256);
    add(ssd, hdd, 768, 256);
    plotter_set_ssd_scatter(p, true);
    plotter_set_ram_double_buffer(p, 0);
    plotter_start(p, 0, 1, 1, ram_for_buffers(64ull << 20));
    ASSERT_TRUE(run_until_finished(p)) << "the resumed run stood still before it finished: the program's fault";
    EXPECT_EQ(again->bytes_written, 0u);
    // Every scoop row of both staged files, through nonces at their edges
    // and inside: hashing all 512 nonces again took this test past its time
    // limit on a loaded machine under ThreadSanitizer.
    expect_plot_nonces(name(hdd, 512, 512), 7, 512, 512, {0, 1, 128, 255, 256, 257, 400, 511});
    EXPECT_EQ(names_in(ssd->path), std::vector<std::string>{});
    EXPECT_EQ(names_in(hdd->path), std::vector<std::string>{"7_512_512"});
    restart();
  }
}

// A crash after a staged file's plot took its final name on the target and
// before the staged file's removal was durable leaves both. The next run
// finds the target's copy holding the staged file and removes the staged
// file, moving or scattering nothing again; a copy that does not hold it
// (its last scoop row lost) is made again from the staged file.
TEST_F(recovery_fixture, staged_file_left_beside_its_finished_plot_is_removed_once_the_plot_holds_it) {
  struct case_s {
    bool scatter;
    bool damaged;
  };
  for (const case_s c : {case_s{false, false}, case_s{true, false}, case_s{false, true}, case_s{true, true}}) {
    SCOPED_TRACE(std::string(c.scatter ? "scatter" : "move") + (c.damaged ? ", damaged copy" : ""));
    restart();
    drives.clear();
    const std::string tag = std::string(c.scatter ? "s" : "m") + (c.damaged ? "d" : "");
    drive_s* ssd = drive(dir.file("ssd_" + tag), true);
    drive_s* hdd = drive(dir.file("hdd_" + tag));
    auto plan = [&] {
      add(ssd, hdd, 0, 256);
      add(ssd, hdd, 256, 256);
      plotter_set_ssd_scatter(p, c.scatter);
      plotter_set_ram_double_buffer(p, 0);
    };
    plan();
    plotter_start(p, 0, 1, 1, ram_for_buffers(64ull << 20));
    ASSERT_TRUE(run_until_finished(p));
    restart();
    // The second staged file as it was before its removal: its rows, from
    // where its plot holds them.
    const std::string plot = c.scatter ? name(hdd, 0, 512) : name(hdd, 256, 256);
    const uint64_t plot_nonces = c.scatter ? 512 : 256, first = c.scatter ? 256 : 0;
    const std::vector<uint8_t> finished = whole_file(plot);
    ASSERT_EQ(finished.size(), plot_nonces * NONCE);
    std::vector<uint8_t> staged(256 * NONCE);
    for (uint64_t s = 0; s < 4096; s++)
      memcpy(&staged[s * 256 * 64], &finished[(s * plot_nonces + first) * 64], 256 * 64);
    write_bytes(name(ssd, 256, 256), 0, staged.data(), staged.size());
    if (c.damaged) {
      std::vector<uint8_t> zeros(256 * 64);
      write_bytes(plot, (4095 * plot_nonces + first) * 64, zeros.data(), zeros.size());
    }

    plan();
    plotter_start(p, 0, 1, 1, ram_for_buffers(64ull << 20));
    ASSERT_TRUE(run_until_finished(p));
    uint64_t moved = 0;
    plotter_for_each_job(p, [&moved](job_s* j) {
      moved += j->bytes_moved;
      return true;
    });
    EXPECT_EQ(moved, c.damaged ? 256 * NONCE : 0u);
    EXPECT_EQ(names_in(ssd->path), std::vector<std::string>{});
    EXPECT_TRUE(whole_file(plot) == finished);
    EXPECT_EQ(names_in(hdd->path).size(), c.scatter ? 1u : 2u);
  }
}

// A disk that is not mounted leaves its empty mount point on the system
// disk. The session's job writes nothing there and says which file; only
// that drive stops, so the other drive's file is completed and the run ends
// as done with the job waiting for its disk. Once the disk is back it
// resumes and finishes.
TEST_F(recovery_fixture, job_of_an_unmounted_disk_writes_nothing_until_it_is_back) {
  loop_fs_s fs(256);
  SKIP_WITHOUT(fs);
  drive_s* d = drive(fs.file("plots"));
  std::string session_fs;
  ASSERT_TRUE(sys_fs_identity(d->path, &session_fs));
  {
    job_s* j = add(d, nullptr, 0, 512);
    j->write_fs = session_fs;
    start(256);
    ASSERT_TRUE(wait_for_run(p, [&] { return read_marker(name(d, 0, 512, ".plotting"), 512) == 256; }));
    plotter_stop(p, true);
  }
  restart();
  ASSERT_TRUE(fs.unmount());
  d = drive(fs.file("plots"));  // as a new start of the program, which makes the folder
  drive_s* other = drive(dir.file("other"));

  job_s* j = add(d, nullptr, 0, 512);
  j->write_fs = session_fs;
  add(other, nullptr, 512, 256);
  start(256);
  ASSERT_TRUE(wait_for_run(p, [&] { return p->ended.load(); }));
  ui_tasks_run();
  EXPECT_FALSE(plotter_stop_requested(&p->stop)) << "the run was stopped for every drive";
  EXPECT_TRUE(p->finished) << "the run did not end as done";
  EXPECT_EQ(names_in(d->path), std::vector<std::string>{});
  EXPECT_TRUE(told("The disk of this file is missing:\n " + name(d, 0, 512))) << "the message names the file";
  EXPECT_FALSE(told("exit"));
  EXPECT_EQ(plotter_files_waiting_for_disk(p), std::vector<std::string>{name(d, 0, 512, ".plotting")});
  expect_plot_nonces(name(other, 512, 256), 7, 512, 256, {0, 1, 128, 255});
  plotter_stop(p, true);
  restart();
  rmdir(d->path);

  ASSERT_TRUE(fs.mount_now());
  d = drive(fs.file("plots"));
  j = add(d, nullptr, 0, 512);
  j->write_fs = session_fs;
  start(256);
  ASSERT_TRUE(run_until_finished(p));
  EXPECT_EQ(j->nonces_resumed, 256u);
  expect_plot_nonces(name(d, 0, 512), 7, 0, 512, {0, 1, 128, 255, 256, 257, 400, 511});
}

// A staged file bound for a disk that went away during the run (unmounted,
// or another file system mounted in its place) beside one bound for a
// second target: the missing disk's place takes nothing and only that
// target stops. The user hears whose disk is gone, its staged file stays on
// the SSD, the other target's file arrives and the run ends as done with
// the first file still in the session; with the disk back, the next run
// brings that file there.
TEST_F(recovery_fixture, move_into_a_target_whose_disk_went_away_stops_only_that_target) {
  struct row_s {
    bool scatter;
    bool replaced;  // another file system is mounted where the disk was
  } rows[] = {{false, false}, {true, true}};
  for (const row_s& row : rows) {
    const bool scatter = row.scatter;
    SCOPED_TRACE(std::string(scatter ? "scatter" : "move") + (row.replaced ? ", disk replaced" : ", disk unmounted"));
    loop_fs_s fs(256);
    SKIP_WITHOUT(fs);
    loop_fs_s stranger(64);
    if (row.replaced) SKIP_WITHOUT(stranger);
    std::string ssd_path = dir.file(scatter ? "ssd_scatter" : "ssd_move");
    std::string other_path = dir.file(scatter ? "other_scatter" : "other_move");
    std::string write_fs, move_fs, other_fs;
    job_s* gone = nullptr;
    auto plan = [&]() {
      drive_s* ssd = drive(ssd_path, true);
      drive_s* hdd = drive(fs.mount_point);
      drive_s* other = drive(other_path);
      gone = add(ssd, hdd, 0, 512);
      job_s* kept = add(ssd, other, 512, 512);
      gone->write_fs = kept->write_fs = write_fs;
      gone->move_fs = move_fs;
      kept->move_fs = other_fs;
      plotter_set_ssd_scatter(p, scatter);
      // The staging drive holds one file at a time: the file waiting for
      // its target must not keep it from the next one.
      plotter_set_wait_for_moves(p, true);
      ASSERT_TRUE(plan_scatter_ranges(p->jobs));
    };
    ASSERT_NO_FATAL_FAILURE(
        stage_half_then_unmount(fs, ssd_path, other_path, &write_fs, &move_fs, &other_fs, plan));
    bool in_its_place = false;
    if (row.replaced) {
      ASSERT_TRUE(stranger.unmount());
      in_its_place = mount(stranger.device.c_str(), fs.mount_point.c_str(), "ext4", 0, "") == 0;
    }
    plotter_toggle_pause(p);
    bool ended = wait_for_run(p, [&] { return p->ended.load(); });
    ui_tasks_run();
    const std::vector<std::string> on_its_place = names_in(fs.mount_point);
    if (in_its_place) umount(fs.mount_point.c_str());
    ASSERT_TRUE(!row.replaced || in_its_place) << "the other file system could not be mounted in the disk's place";
    ASSERT_TRUE(ended) << "the run stood still";
    EXPECT_FALSE(plotter_stop_requested(&p->stop)) << "the run was stopped for every drive";
    EXPECT_TRUE(p->finished) << "the run did not end as done";
    EXPECT_EQ(on_its_place, std::vector<std::string>{}) << "written where the disk was";
    const std::string staged = ssd_path + "/7_0_512";
    EXPECT_TRUE(file_exists(staged)) << "the staged file is kept";
    EXPECT_TRUE(told("The disk of this file is missing:\n " + staged + "\n" + fs.mount_point +
                     " is no longer on the disk the session wrote to"));
    EXPECT_FALSE(told("exit"));
    EXPECT_EQ(plotter_files_waiting_for_disk(p), std::vector<std::string>{staged});
    const std::string arrived = other_path + "/7_512_512";
    expect_plot_nonces(arrived, 7, 512, 512, {0, 1, 128, 255, 256, 257, 400, 511});
    ASSERT_NO_FATAL_FAILURE(resume_with_the_disk_back(fs, plan));
    EXPECT_EQ(gone->bytes_written, 0u);
    expect_plot_nonces(fs.file("7_0_512"), 7, 0, 512, {0, 1, 128, 255, 256, 257, 400, 511});
    EXPECT_EQ(names_in(ssd_path), std::vector<std::string>{});
    restart();
  }
}

// A staging drive with room for one file at a time, whose file waits there
// for a target that went away: the next file, bound for another target,
// cannot be staged during this run. It waits in the session with that file
// rather than keep the run from its end; with the disk back, the next run
// brings the first file there and then makes the second.
TEST_F(recovery_fixture, a_file_held_off_a_staging_drive_by_a_file_waiting_for_its_target_lets_the_run_end) {
  loop_fs_s ssd_fs(200);  // one file of 512 nonces, not two
  loop_fs_s fs(256);
  SKIP_WITHOUT(ssd_fs);
  SKIP_WITHOUT(fs);
  const std::string ssd_path = ssd_fs.file("ssd"), other_path = dir.file("other");
  std::string write_fs, move_fs, other_fs;
  auto plan = [&]() {
    drive_s* ssd = drive(ssd_path, true);
    drive_s* hdd = drive(fs.mount_point);
    drive_s* other = drive(other_path);
    job_s* gone = add(ssd, hdd, 0, 512);
    job_s* held = add(ssd, other, 512, 512);
    gone->write_fs = held->write_fs = write_fs;
    gone->move_fs = move_fs;
    held->move_fs = other_fs;
    plotter_set_wait_for_moves(p, true);
  };
  ASSERT_NO_FATAL_FAILURE(stage_half_then_unmount(fs, ssd_path, other_path, &write_fs, &move_fs, &other_fs, plan));
  plotter_toggle_pause(p);
  ASSERT_TRUE(wait_for_run(p, [&] { return p->ended.load(); })) << "the run stood still";
  ui_tasks_run();
  EXPECT_FALSE(plotter_stop_requested(&p->stop)) << "the run was stopped for every drive";
  EXPECT_TRUE(p->finished) << "the run did not end as done";
  EXPECT_EQ(names_in(fs.mount_point), std::vector<std::string>{}) << "written where the disk was";
  EXPECT_EQ(names_in(ssd_path), std::vector<std::string>{"7_0_512"});
  EXPECT_EQ(plotter_files_waiting_for_disk(p),
            (std::vector<std::string>{ssd_path + "/7_0_512", ssd_path + "/7_512_512.plotting"}));
  ASSERT_NO_FATAL_FAILURE(resume_with_the_disk_back(fs, plan));
  expect_plot_nonces(fs.file("7_0_512"), 7, 0, 512, {0, 1, 255, 256, 511});
  expect_plot_nonces(other_path + "/7_512_512", 7, 512, 512, {0, 1, 255, 256, 511});
  EXPECT_EQ(names_in(ssd_path), std::vector<std::string>{});
}

// A file made for a preallocation that does not fit is removed with what it
// had taken; a file that was there before is kept.
TEST_F(recovery_fixture, failed_preallocation_removes_only_the_file_it_made) {
  loop_fs_s fs(64);
  SKIP_WITHOUT(fs);
  uint64_t free_before = sys_free_space(fs.mount_point.c_str(), nullptr);
  std::string made = fs.file("7_0_1024.scattering");
  EXPECT_EQ(sys_create_file(made.c_str(), 1024 * NONCE, true), 0);
  EXPECT_FALSE(file_exists(made));
  EXPECT_GE(sys_free_space(fs.mount_point.c_str(), nullptr), free_before);

  std::string kept = fs.file("7_0_1024.plotting");
  write_bytes(kept, 0, "earlier data", 12);
  EXPECT_EQ(sys_create_file(kept.c_str(), 1024 * NONCE, true), 0);
  EXPECT_TRUE(file_exists(kept));
}

namespace {

// Takes all but bytes of fs's free space, as the other files of a nearly
// full disk do.
void leave_free(const loop_fs_s& fs, uint64_t bytes) {
  uint64_t free_bytes = sys_free_space(fs.mount_point.c_str(), nullptr);
  ASSERT_GT(free_bytes, bytes);
  int fd = open(fs.file("other files").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fallocate(fd, 0, 0, (off_t)(free_bytes - bytes)), 0) << strerror(errno);
  close(fd);
}

// Scoop row s of a file of n nonces, from its nonce first on, count nonces.
std::vector<uint8_t> row_of(const std::string& path, uint64_t n, uint64_t s, uint64_t first, uint64_t count) {
  return read_bytes(path, (s * n + first) * 64, count * 64);
}

// Whether the file of two halves' nonces at path holds, in every scoop
// row, the rows of the complete plots low and high of half nonces each.
bool holds_both_halves(const std::string& path, const std::string& low, const std::string& high, uint64_t half) {
  if (file_size(path) != 2 * half * NONCE) return false;
  for (uint64_t s = 0; s < 4096; s++)
    if (row_of(path, 2 * half, s, 0, half) != row_of(low, half, s, 0, half) ||
        row_of(path, 2 * half, s, half, half) != row_of(high, half, s, 0, half))
      return false;
  return true;
}

}  // namespace

// xfs reserves a file's whole size again for a second fallocate over it and
// refuses it with "no space" whenever less than that is free beside the
// file, though every block is allocated: so a file is never allocated
// again. An unfinished file of the session that nearly fills its xfs disk
// resumes, and a scatter file that nearly fills it takes its second staged
// file; both end done, without a dialog or a wait for space, byte for byte
// the plots of their nonces.
TEST_F(recovery_fixture, files_that_hold_their_space_on_a_nearly_full_xfs_disk_are_not_allocated_again) {
  const uint64_t half = 256;
  drive_s* plain = drive(dir.file("plain"));
  add(plain, nullptr, 0, half);
  add(plain, nullptr, half, half);
  start(256);
  ASSERT_TRUE(run_until_finished(p));
  restart();
  const std::string low = name(plain, 0, half), high = name(plain, half, half);
  expect_plot_nonces(low, 7, 0, half, {0, 255});
  expect_plot_nonces(high, 7, half, half, {0, 255});

  for (bool scatter : {false, true}) {
    SCOPED_TRACE(scatter ? "the scatter file takes its second staged file" : "the unfinished file resumes");
    loop_fs_s fs(320, "", "xfs");
    if (!fs.ok()) GTEST_SKIP() << "loop xfs: " << fs.why;
    restart();
    dialogs.lines.clear();
    drive_s* hdd = drive(fs.file("hdd"));
    if (scatter) {
      drive_s* ssd = drive(dir.file("ssd"), true);
      for (const std::string& from : {low, high}) {
        std::vector<uint8_t> plot = whole_file(from);
        write_bytes(std::string(ssd->path) + from.substr(from.rfind('/')), 0, plot.data(), plot.size());
      }
      add(ssd, hdd, 0, half);
      add(ssd, hdd, half, half);
      plotter_set_ssd_scatter(p, true);
      ASSERT_TRUE(plan_scatter_ranges(p->jobs));
      leave_free(fs, 2 * half * NONCE + (22ull << 20));  // the scatter file, then 22 MiB
    } else {
      // Its first batch written and marked, in its whole preallocated size.
      const std::string plotting = name(hdd, 0, 2 * half, ".plotting");
      int fd = open(plotting.c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fallocate(fd, 0, 0, (off_t)(2 * half * NONCE)), 0);
      close(fd);
      for (uint64_t s = 0; s < 4096; s++) {
        std::vector<uint8_t> row = row_of(low, half, s, 0, half);
        write_bytes(plotting, s * 2 * half * 64, row.data(), row.size());
      }
      std::vector<uint8_t> marker = marker_sector(half);
      write_bytes(plotting, 2 * half * NONCE - SECTOR, marker.data(), marker.size());
      add(hdd, nullptr, 0, 2 * half);
      leave_free(fs, 22ull << 20);
    }
    start(256);
    // A wait for free space or a message ends the wait as well as the end.
    bool waits = false;
    ASSERT_TRUE(wait_for_run(p, [&] {
      ui_tasks_run();
      plotter_for_each_job(p, [&waits](job_s* j) {
        waits = waits || j->bytes_missing.load() != 0;
        return true;
      });
      return p->finished || waits || !dialogs.get().empty();
    }));
    EXPECT_FALSE(waits) << "waited for free space";
    EXPECT_TRUE(dialogs.get().empty()) << ::testing::PrintToString(dialogs.get());
    ASSERT_TRUE(p->finished);
    EXPECT_EQ(names_in(hdd->path), std::vector<std::string>{"7_0_512"});
    EXPECT_TRUE(holds_both_halves(name(hdd, 0, 2 * half), low, high, half));
    plotter_stop(p, true);
    restart();
  }
}
