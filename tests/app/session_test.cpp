// An unfinished session as the next start meets it: what is stored as one,
// which restored entries are taken, what a discard removes, and a session
// whose disk is not there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "app/drives.h"
#include "app/prefs.h"
#include "app/startup.h"
#include "appdata_fixture.h"
#include "engine/plot_file.h"
#include "engine/run_plan.h"
#include "platform/sys_linux.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loop_fs.h"
#include "tests/support/write_throttle.h"

using namespace appdata_test;

namespace {

std::vector<std::string>& questions() {
  static std::vector<std::string> list;
  return list;
}
bool g_answer = true;
// The answers to the next questions, in turn; g_answer once they are used.
std::vector<bool>& answers() {
  static std::vector<bool> list;
  return list;
}
bool record_question(const char* title, const char* text) {
  questions().push_back(std::string(title) + ": " + text);
  if (answers().empty()) return g_answer;
  bool a = answers().front();
  answers().erase(answers().begin());
  return a;
}

class session_test : public app_fixture {
 protected:
  void SetUp() override {
    app_fixture::SetUp();
    questions().clear();
    answers().clear();
    g_answer = true;
    old_question_ = g_app_question;
    g_app_question = record_question;
  }
  void TearDown() override {
    g_app_question = old_question_;
    g_plan_restored = false;
    app_fixture::TearDown();
  }
  bool load(const std::string& text) {
    write_file(dir_ + "/config.yml", text);
    bool ok = prefs_load();
    ui_tasks_run();
    return ok;
  }
  bool told(const std::string& part) {
    for (const std::string& m : messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  void restart() {
    plotter_destroy(g_plotter);
    plots_destroy(g_plots);
    g_plotter = plotter_create();
    g_plots = plots_create();
    g_ssds.clear();
    g_drives.clear();
    g_plan_restored = false;
    messages().clear();
    unlink((dir_ + "/config.yml.damaged").c_str());
  }
  static std::string entry(uint64_t start, uint64_t count, const std::string& write, const std::string& move = "") {
    return "  - {start: " + std::to_string(start) + ", count: " + std::to_string(count) + ", write: " + write +
           (move.empty() ? "" : ", move: " + move) + "}\n";
  }
  bool (*old_question_)(const char*, const char*) = nullptr;
};

void preallocate(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(posix_fallocate(fd, 0, (off_t)bytes), 0) << path;
  close(fd);
}

}  // namespace

// A plan drawn up and never started is no session; the RAM amount is a
// setting of its own and outlives every run.
TEST_F(session_test, plan_that_never_ran_is_no_session_and_the_ram_amount_stays) {
  std::string t = sub("t");
  drive_add(1, t.c_str(), 0);
  ASSERT_GT(plotter_job_count(g_plotter), 0u);
  g_resume_ram = 3ull << 30;
  ASSERT_TRUE(prefs_save());
  restart();
  g_resume_ram = 0;
  ASSERT_TRUE(load(read_file(dir_ + "/config.yml")));
  EXPECT_FALSE(told("Auto-Resuming"));
  EXPECT_EQ(plotter_job_count(g_plotter), 0u);
  EXPECT_EQ(g_resume_ram, 3ull << 30);

  // A run that was started is one, scatter runs included.
  g_ssd_scatter = true;
  drive_add(1, t.c_str(), 0);
  g_plan_restored = true;  // what starting the run sets
  ASSERT_TRUE(prefs_save());
  restart();
  ASSERT_TRUE(load(read_file(dir_ + "/config.yml")));
  EXPECT_TRUE(told("Auto-Resuming"));
  EXPECT_GT(plotter_job_count(g_plotter), 0u);
}

// Hand-made entries get the checks of a new plan, each refusal naming its
// entry; the valid ones still resume. A session short of free space is no
// damage: it is kept, and the user is told.
TEST_F(session_test, restored_entries_pass_the_checks_of_a_new_plan) {
  std::string t = sub("t");
  const std::string head = "account: 7\nresume_drives: [" + t + "]\nresume_plots:\n";
  // 15 TiB of nonces: past any free space, and within the largest file of
  // the file system the test's folder is on (ext4's is 16 TiB).
  const uint64_t huge = 15ull << 22;
  struct case_s {
    std::string entries;
    std::string why;
    std::vector<planned_s> kept;
  } cases[] = {
      {entry(0, 1000, t), "resume entry 1 has 1000 nonces, not a multiple of 256", {}},
      {entry(0, 256, t) + entry(0, 256, t), "resume entry 2 names the same file as resume entry 1", {{t, "", 0, 256}}},
      {entry(0, 512, t) + entry(256, 512, t), "resume entry 2 is refused: two files share nonces from 256",
       {{t, "", 0, 512}}},
      {entry(0, 256, t) + entry(1 << 20, huge, t),
       "Not enough free space: The unfinished plotting session needs more free space than its disks have now (a "
       "file system would be booked",
       {{t, "", 0, 256}, {t, "", 1 << 20, huge}}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.entries);
    restart();
    ASSERT_TRUE(load(head + c.entries));
    EXPECT_TRUE(told(c.why));
    EXPECT_EQ(planned_jobs(), c.kept);
  }
}

// A file that is already on its disk books only the blocks it lacks: a
// preallocated one nothing, a sparse one (a file system without
// preallocation) the rest of its size.
TEST_F(session_test, restored_files_book_the_blocks_they_still_need) {
  loop_fs_s fs(192);
  if (!fs.ok()) GTEST_SKIP() << fs.why;
  std::string t = fs.file("t");
  mkdir(t.c_str(), 0755);
  preallocate(t + "/7_0_512.plotting", 512 * 262144);
  make_file(t + "/7_512_512.plotting", 512 * 262144);
  ASSERT_TRUE(load("account: 7\nresume_drives: [" + t + "]\nresume_plots:\n" + entry(0, 512, t) +
                   entry(512, 512, t)));
  std::vector<planned_s> want = {{t, "", 0, 512}, {t, "", 512, 512}};
  EXPECT_EQ(planned_jobs(), want);
  EXPECT_TRUE(told("a file system would be booked for 512 nonces with room for 0"));
  EXPECT_FALSE(told("Settings damaged"));
}

// "Discard" names and removes every unfinished file of the session, and
// only those: ".plotting", complete staged files, ".moving", ".scattering".
TEST_F(session_test, discard_removes_and_names_every_unfinished_file) {
  for (bool scatter : {false, true}) {
    SCOPED_TRACE(scatter ? "scatter" : "move");
    restart();
    g_ssd_scatter = scatter;
    std::string ssd = sub(scatter ? "ssd2" : "ssd"), t = sub(scatter ? "t2" : "t");
    std::vector<std::string> files = {ssd + "/7_0_256.plotting", ssd + "/7_256_256"};
    files.push_back(scatter ? t + "/7_0_768.scattering" : t + "/7_512_256.moving");
    if (!scatter) make_file(ssd + "/7_512_256", 256 * 262144);
    for (const std::string& f : files) make_file(f, 4096);
    std::string other = t + "/7_9000_256";  // a finished plot of another run
    make_file(other, 256 * 262144);
    ASSERT_TRUE(load("account: 7\nresume_ssds: [" + ssd + "]\nresume_drives: [" + t + "]\nresume_plots:\n" +
                     entry(0, 256, ssd, t) + entry(256, 256, ssd, t) + entry(512, 256, ssd, t)));
    ASSERT_EQ(plotter_job_count(g_plotter), 3u);
    ASSERT_TRUE(drive_plan_may_replace());
    ASSERT_EQ(questions().size(), 1u);
    const std::string& q = questions().back();
    for (const std::string& f : files) {
      EXPECT_NE(q.find(f), std::string::npos) << f;
      EXPECT_FALSE(sys_exists(f.c_str())) << f;
    }
    if (!scatter) {
      EXPECT_NE(q.find(ssd + "/7_512_256\n"), std::string::npos);
      EXPECT_FALSE(sys_exists((ssd + "/7_512_256").c_str()));
    }
    EXPECT_EQ(q.find(".plotting", q.find(files[0]) + files[0].size()), std::string::npos) << "names only what exists";
    EXPECT_TRUE(sys_exists(other.c_str()));
    questions().clear();
  }
}

// A restored job whose folder is no longer on the file system its session
// wrote on (the disk is not mounted): the user hears of the file as it is
// and of the disk, and lets it wait while the rest plots (it stays in the
// session), discards it (a separate answer), or plots nothing yet.
TEST_F(session_test, session_whose_disk_is_missing_waits_or_drops_that_part) {
  std::string t = sub("t"), u = sub("u");
  std::string here;
  ASSERT_TRUE(sys_fs_identity(t.c_str(), &here));
  const std::string text = "account: 7\nresume_drives: [" + t + ", " + u + "]\nresume_plots:\n" +
                           "  - {start: 0, count: 256, write: " + t + ", write_fs: \"fsid:gone\", begun: true}\n" +
                           "  - {start: 256, count: 256, write: " + u + ", write_fs: \"" + here + "\", begun: false}\n";
  std::vector<planned_s> all = {{t, "", 0, 256}, {u, "", 256, 256}};
  std::vector<planned_s> rest = {{u, "", 256, 256}};
  struct case_s {
    const char* what;
    std::vector<bool> answers;
    bool started;
    std::vector<planned_s> planned;
    bool waits;
  } cases[] = {
      {"the rest plots while it waits", {true}, true, all, true},
      {"discarded", {false, true}, true, rest, false},
      {"nothing plotted yet", {false, false}, false, all, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    ASSERT_TRUE(load(text));
    ASSERT_EQ(plotter_job_count(g_plotter), 2u);
    answers() = c.answers;
    questions().clear();
    EXPECT_EQ(drive_session_disks_ready(), c.started);
    ASSERT_EQ(questions().size(), c.answers.size());
    for (const std::string& q : questions()) {
      EXPECT_NE(q.find(t + "/7_0_256.plotting on " + t), std::string::npos) << q;
      EXPECT_EQ(q.find(u + "/7_256_256"), std::string::npos) << q;
    }
    EXPECT_EQ(planned_jobs(), c.planned);
    bool waits = false;
    plotter_for_each_job(g_plotter, [&waits](job_s* j) {
      waits = waits || j->awaits_disk.load();
      return true;
    });
    EXPECT_EQ(waits, c.waits);
  }
  answers() = {false, true};
  restart();
  ASSERT_TRUE(load(text));
  ASSERT_TRUE(drive_session_disks_ready());
  // What the session is stored with names its file systems again.
  g_plan_restored = true;
  ASSERT_TRUE(prefs_save());
  YAML::Node saved = YAML::Load(read_file(dir_ + "/config.yml"));
  EXPECT_EQ(saved["resume_plots"][0]["write_fs"].as<std::string>(""), here);
}

// A session stored without its disks (an older config.yml, one edited by
// hand) whose disk is not mounted: its folder is the empty mount point on
// the system disk. Start asks, naming the file and the folder, and nothing
// is made there. A folder that holds a file of the session is its disk, so
// a job there that never began is not asked about.
TEST_F(session_test, older_session_whose_disk_is_absent_asks_before_anything_is_made) {
  loop_fs_s fs(64);
  if (!fs.ok()) GTEST_SKIP() << "loop ext4: " << fs.why;
  ASSERT_TRUE(fs.unmount());
  const std::string gone = fs.mount_point, here = sub("here");
  make_file(here + "/7_512_256.plotting", 4096);
  const std::string text = "account: 7\nresume_drives: [" + gone + ", " + here + "]\nresume_plots:\n" +
                           entry(0, 256, gone) + entry(512, 256, here) + entry(768, 256, here);
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "wait");
    restart();
    ASSERT_TRUE(load(text));
    ASSERT_EQ(plotter_job_count(g_plotter), 3u);
    answers() = {false, discard};  // not while the rest plots: discard, or plot nothing
    questions().clear();
    EXPECT_EQ(drive_session_disks_ready(), discard);
    ASSERT_EQ(questions().size(), 2u);
    const std::string& q = questions()[1];
    EXPECT_EQ(q.rfind("Disk missing: ", 0), 0u) << q;
    EXPECT_NE(q.find(gone + "/7_0_256 (nothing of it is written yet) on " + gone), std::string::npos) << q;
    EXPECT_EQ(q.find("7_768_256"), std::string::npos) << q;
    std::vector<planned_s> all = {{gone, "", 0, 256}, {here, "", 512, 256}, {here, "", 768, 256}};
    std::vector<planned_s> rest = {{here, "", 512, 256}, {here, "", 768, 256}};
    EXPECT_EQ(planned_jobs(), discard ? rest : all);
    struct stat st;
    EXPECT_NE(stat((gone + "/7_0_256.plotting").c_str(), &st), 0) << "made on the empty mount point";
  }
}

// A job whose new file could not be made left nothing on disk, and its
// drive stopped: the stored session keeps it as a file not begun, to be
// made at a later start, and not as one whose file has gone missing.
TEST_F(session_test, job_whose_file_was_refused_is_stored_as_not_begun) {
  std::string t = sub("t");
  ASSERT_TRUE(load("account: 7\nresume_drives: [" + t + "]\nresume_plots:\n" + entry(0, 256, t) + entry(256, 256, t)));
  std::vector<job_s*> jobs;
  plotter_for_each_job(g_plotter, [&jobs](job_s* j) {
    jobs.push_back(j);
    return true;
  });
  ASSERT_EQ(jobs.size(), 2u);
  jobs[0]->file_made = true;
  jobs[1]->file_refused = true;
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "both refused" : "the second refused");
    if (both) jobs[0]->file_refused = true;
    ASSERT_TRUE(prefs_save());
    YAML::Node saved = YAML::Load(read_file(dir_ + "/config.yml"));
    ASSERT_EQ(saved["resume_plots"].size(), 2u);
    EXPECT_EQ(saved["resume_plots"][0]["start"].as<uint64_t>(), 0u);
    EXPECT_EQ(saved["resume_plots"][1]["start"].as<uint64_t>(), 256u);
    EXPECT_EQ(saved["resume_plots"][0]["begun"].as<bool>(), !both);
    EXPECT_FALSE(saved["resume_plots"][1]["begun"].as<bool>());
  }
}

// The largest file a file system takes, learned in a run from a refused
// write, outlives the run: stored by the file system's identity, it is
// applied when the drive is read again. The session's file that lies past
// it is planned anew within it (the same nonces, the plan's checks kept),
// the user is told, and its unfinished file, which claims nothing, is
// removed once the new plan is stored. A new plan on that disk keeps its
// files within the limit from the start, and says so.
TEST_F(session_test, a_learned_file_size_limit_is_kept_and_the_session_planned_within_it) {
  const std::string t = sub("t"), plotting = t + "/7_0_1024.plotting";
  make_file(plotting, 1 << 20);  // what the refused run left: no marker
  ASSERT_TRUE(load("account: 7\nresume_drives: [" + t + "]\nresume_plots:\n  - {start: 0, count: 1024, write: " + t +
                   ", begun: true}\n"));
  drive_s* d = drive_find(1, t.c_str());
  ASSERT_NE(d, nullptr);
  const uint64_t limit = (128ull << 20) + 4096;  // 512 nonces and a little
  d->max_file_bytes = limit;  // what the refused write leaves on the drive
  d->max_file_learned = true;
  g_plan_restored = true;
  ASSERT_TRUE(prefs_save());  // the end of that run

  restart();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(load(read_file(dir_ + "/config.yml")));
  std::string log = testing::internal::GetCapturedStderr();
  d = drive_find(1, t.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->max_file_bytes, limit);
  std::vector<planned_s> within = {{t, "", 0, 512}, {t, "", 512, 512}};
  EXPECT_EQ(planned_jobs(), within);
  std::string why;
  EXPECT_TRUE(drive_plan_check(&why)) << why;
  EXPECT_TRUE(told(plotting)) << ::testing::PrintToString(messages());
  EXPECT_FALSE(told("Settings damaged"));
  EXPECT_FALSE(sys_exists(plotting.c_str()));
  YAML::Node saved = YAML::Load(read_file(dir_ + "/config.yml"));
  ASSERT_EQ(saved["resume_plots"].size(), 2u);
  EXPECT_EQ(saved["resume_plots"][1]["start"].as<uint64_t>(), 512u);

  // A new plan on that disk.
  g_plan_restored = false;
  g_max_bytes_to_fill = 3ull << 30;
  testing::internal::CaptureStderr();
  drive_plan();
  log += testing::internal::GetCapturedStderr();
  ASSERT_GT(plotter_job_count(g_plotter), 1u);
  for (const planned_s& j : planned_jobs()) EXPECT_LE(j.count, 512u);
  EXPECT_NE(log.find("Files on " + t + " are cut to"), std::string::npos) << log;
}

namespace {

// Plot bytes (never a row of zeros) in the first and the last scoop row of
// nonces [s0, s0 + n) of a scatter file of dn nonces from d0: where a scatter
// that has copied that staged file left its rows.
void scatter_rows(const std::string& path, uint64_t d0, uint64_t dn, uint64_t s0, uint64_t n) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  std::string row(n * 64, '\x5a');
  for (uint64_t scoop : {uint64_t(0), uint64_t(4095)})
    ASSERT_EQ(pwrite(fd, row.data(), row.size(), (off_t)plot_file_scoop_offset(dn, scoop, s0 - d0)),
              (ssize_t)row.size());
  close(fd);
}

std::vector<int> job_states() {
  std::vector<int> out;
  plotter_for_each_job(g_plotter, [&out](job_s* j) {
    out.push_back(j->state);
    return true;
  });
  return out;
}

}  // namespace

// What the program itself leaves when a run is cut (kill -9, a keep-close,
// a crash) is restored whole: each file of the session on disk is credited
// before any space is booked, a job finished on its target is finished, and
// nothing is called damaged. The target of a scatter run is full of its own
// scatter file, which only the whole session names.
TEST_F(session_test, a_session_the_program_left_resumes_whole) {
  loop_fs_s target_disk(400);
  if (!target_disk.ok()) GTEST_SKIP() << "loop ext4: " << target_disk.why;
  loop_fs_s small_ssd(64);
  ASSERT_TRUE(small_ssd.ok()) << small_ssd.why;
  const std::string ssd = sub("ssd"), full = target_disk.file("t"), tight = small_ssd.file("ssd");
  const std::string t1 = sub("t1"), t2 = sub("t2"), t3 = sub("t3");
  for (const std::string& d : {full, tight}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const uint64_t n = 512;
  struct case_s {
    const char* what;
    bool scatter;
    std::function<void()> files;
    std::string lists, entries;
    std::vector<int> states;
  } cases[] = {
      {"scatter cut after the first file was scattered (kill -9 or a keep-close)", true,
       [&] {
         preallocate(full + "/7_0_1024.scattering", 1024 * 262144);
         scatter_rows(full + "/7_0_1024.scattering", 0, 1024, 0, n);
         make_file(ssd + "/7_512_512", n * 262144);
       },
       "resume_ssds: [" + ssd + "]\nresume_drives: [" + full + "]\n", entry(0, n, ssd, full) + entry(n, n, ssd, full),
       {JOB_DONE, JOB_NEW}},
      {"scatter cut while the first file was scattered", true,
       [&] {
         preallocate(full + "/7_0_1024.scattering", 1024 * 262144);
         make_file(ssd + "/7_0_512", n * 262144);
         make_file(ssd + "/7_512_512", n * 262144);
       },
       "resume_ssds: [" + ssd + "]\nresume_drives: [" + full + "]\n", entry(0, n, ssd, full) + entry(n, n, ssd, full),
       {JOB_NEW, JOB_NEW}},
      {"keep-close of a scatter run over three targets, two scatter files complete", true,
       [&] {
         make_plot(t1 + "/7_0_512");
         make_plot(t2 + "/7_512_512");
         make_file(ssd + "/7_1024_256", 256 * 262144);
         make_file(ssd + "/7_1280_256.plotting", 256 * 262144);
       },
       "plots: [" + t1 + "/, " + t2 + "/, " + t3 + "/]\nresume_ssds: [" + ssd + "]\nresume_drives: [" + t1 + ", " +
           t2 + ", " + t3 + "]\n",
       entry(0, 256, ssd, t1) + entry(256, 256, ssd, t1) + entry(512, 256, ssd, t2) + entry(768, 256, ssd, t2) +
           entry(1024, 256, ssd, t3) + entry(1280, 256, ssd, t3),
       {JOB_DONE, JOB_DONE, JOB_DONE, JOB_DONE, JOB_NEW, JOB_NEW}},
      {"crash just after a move completed, on a staging disk with no room left", false,
       [&] {
         make_file(t1 + "/7_0_256", 256 * 262144);
         make_file(tight + "/7_256_256", 256 * 262144);
       },
       "resume_ssds: [" + tight + "]\nresume_drives: [" + t1 + "]\n",
       entry(0, 256, tight, t1) + entry(256, 256, tight, t1), {JOB_DONE, JOB_NEW}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    for (const std::string& d : {ssd, full, tight, t1, t2, t3}) {
      remove_tree(d);
      mkdir(d.c_str(), 0755);
    }
    c.files();
    g_ssd_scatter = c.scatter;
    ASSERT_TRUE(load("account: 7\nssd_scatter: " + std::string(c.scatter ? "true" : "false") + "\n" + c.lists +
                     "resume_plots:\n" + c.entries));
    for (const std::string& m : messages()) EXPECT_EQ(m.rfind("Settings damaged", 0), std::string::npos) << m;
    EXPECT_TRUE(told("Auto-Resuming"));
    EXPECT_EQ(job_states(), c.states);
    std::string why;
    EXPECT_TRUE(drive_plan_check(&why)) << why;
    EXPECT_FALSE(sys_exists((dir_ + "/config.yml.damaged").c_str()));
  }
}

// Started once without the plot folder's disk (the desktop removed its empty
// mount point), then closed: the session is neither damaged nor forgotten.
// Start asks "Disk missing", naming the folder, and waiting keeps the
// session; with the disk back the next start resumes from its marker.
TEST_F(session_test, a_session_started_without_its_disk_waits_for_it) {
  loop_fs_s disk(128);
  if (!disk.ok()) GTEST_SKIP() << "loop ext4: " << disk.why;
  const std::string t = disk.mount_point, plotting = t + "/7_0_256.plotting";
  preallocate(plotting, 256 * 262144);
  std::string id;
  ASSERT_TRUE(sys_fs_identity(t.c_str(), &id));
  const std::string text = "account: 7\nresume_drives: [" + t + "]\nresume_plots:\n  - {start: 0, count: 256, write: " +
                           t + ", write_fs: \"" + id + "\"}\n";
  write_file(dir_ + "/config.yml", text);
  ASSERT_TRUE(disk.unmount());
  ASSERT_EQ(rmdir(t.c_str()), 0);

  ASSERT_TRUE(prefs_load());
  ui_tasks_run();
  for (const std::string& m : messages()) EXPECT_EQ(m.rfind("Settings damaged", 0), std::string::npos) << m;
  std::vector<planned_s> want = {{t, "", 0, 256}};
  EXPECT_EQ(planned_jobs(), want);
  g_answer = false;  // Wait
  EXPECT_FALSE(drive_session_disks_ready());
  ASSERT_EQ(questions().size(), 1u);
  EXPECT_EQ(questions()[0].rfind("Disk missing: ", 0), 0u) << questions()[0];
  EXPECT_NE(questions()[0].find(t), std::string::npos) << questions()[0];
  EXPECT_EQ(planned_jobs(), want);
  ASSERT_TRUE(prefs_save());  // the close
  YAML::Node saved = YAML::Load(read_file(dir_ + "/config.yml"));
  ASSERT_EQ(saved["resume_plots"].size(), 1u);
  EXPECT_EQ(saved["resume_plots"][0]["write"].as<std::string>(), t);
  EXPECT_EQ(saved["resume_plots"][0]["write_fs"].as<std::string>(), id);

  // The disk is back.
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_TRUE(disk.mount_now());
  ASSERT_TRUE(sys_exists(plotting.c_str()));
  std::string config = read_file(dir_ + "/config.yml");
  restart();
  questions().clear();
  ASSERT_TRUE(load(config));
  EXPECT_FALSE(told("Settings damaged"));
  EXPECT_EQ(planned_jobs(), want);
  EXPECT_TRUE(drive_session_disks_ready());
  EXPECT_TRUE(questions().empty());
}

// "Discard unfinished session?" answered yes while removing a drive: the
// drives that stay are planned with what their disks hold now (the
// session's files are gone from them), so Start is enabled at once.
TEST_F(session_test, drives_left_after_a_discard_get_true_figures) {
  loop_fs_s a(128), b(128);
  if (!a.ok() || !b.ok()) GTEST_SKIP() << "loop ext4: " << a.why << b.why;
  const std::string t1 = a.mount_point, t2 = b.mount_point, t3 = sub("t3");
  preallocate(t1 + "/7_0_256.plotting", 256 * 262144);
  preallocate(t2 + "/7_256_256.plotting", 256 * 262144);
  ASSERT_TRUE(load("account: 7\nresume_drives: [" + t1 + ", " + t2 + ", " + t3 + "]\nresume_plots:\n" +
                   entry(0, 256, t1) + entry(256, 256, t2) + entry(512, 256, t3)));
  ASSERT_EQ(plotter_job_count(g_plotter), 3u);
  // The remove action of the configuration screen, on t3.
  ASSERT_TRUE(drive_plan_may_replace());
  g_drives.pop_back();
  drive_plan();
  ASSERT_EQ(g_drives.size(), 2u);
  EXPECT_FALSE(sys_exists((t1 + "/7_0_256.plotting").c_str()));
  EXPECT_FALSE(sys_exists((t2 + "/7_256_256.plotting").c_str()));
  for (const drive_s& d : g_drives) {
    SCOPED_TRACE(d.path);
    uint64_t now = sys_free_space(d.path, nullptr);
    EXPECT_EQ(d.free_bytes, now);
    bool planned = false;
    for (const planned_s& j : planned_jobs()) planned = planned || j.write == d.path;
    EXPECT_TRUE(planned);
  }
}

// The session's disk is replaced by one that has its id but none of its
// files: an ext4 copy made before the session (the same UUID), or a second
// FAT disk through FUSE (whose mount's device number the next FUSE mount of
// any disk gets). Start asks "Disk missing" instead of making the missing
// ".plotting" file afresh at nonce 0.
TEST_F(session_test, a_disk_with_the_sessions_id_but_not_its_files_is_asked_about) {
  for (const char* type : {"ext4", "fat32"}) {
    SCOPED_TRACE(type);
    restart();
    questions().clear();
    loop_fs_s disk(128, "", type);
    if (!disk.ok()) GTEST_SKIP() << type << ": " << disk.why;
    // The other disk: a copy of the session's disk made before the session
    // began, or another disk of the same kind.
    loop_fs_s other(128, "", type);
    ASSERT_TRUE(other.ok()) << other.why;
    ASSERT_TRUE(other.unmount());
    if (std::string(type) == "ext4") {
      std::string clone = other.image + ".copy", device;
      ASSERT_TRUE(loop_fs_s::run("sync && cp " + disk.image + " " + clone, nullptr));
      ASSERT_TRUE(loop_fs_s::run("losetup -f --show " + clone, &device)) << device;
      loop_fs_s::run("losetup -d " + other.device, nullptr);
      other.device = device;
    }
    const std::string t = disk.mount_point, plotting = t + "/7_0_256.plotting";
    preallocate(plotting, 256 * 262144);
    std::string id;
    ASSERT_TRUE(sys_fs_identity(t.c_str(), &id));
    const std::string text = "account: 7\nresume_drives: [" + t + "]\nresume_plots:\n  - {start: 0, count: 256, write: " +
                             t + ", write_fs: \"" + id + "\", begun: true}\n";
    ASSERT_TRUE(disk.unmount());
    // The other disk where the session's was.
    std::swap(disk.device, other.device);
    ASSERT_TRUE(disk.mount_now()) << disk.why;
    ASSERT_FALSE(sys_exists(plotting.c_str()));
    ASSERT_TRUE(load(text));
    g_answer = false;  // Wait
    EXPECT_FALSE(drive_session_disks_ready());
    ASSERT_EQ(questions().size(), 1u);
    EXPECT_EQ(questions()[0].rfind("Disk missing: ", 0), 0u) << questions()[0];
    EXPECT_NE(questions()[0].find(t + "/7_0_256.plotting"), std::string::npos) << questions()[0];
    EXPECT_NE(questions()[0].find(" on " + t), std::string::npos) << questions()[0];
    EXPECT_FALSE(sys_exists(plotting.c_str()));
    plotter_clear_jobs(g_plotter);
    ASSERT_TRUE(disk.unmount());
    std::swap(disk.device, other.device);
  }
}

// A job whose run began is stored as begun, and stays so through restarts;
// one never begun is not.
TEST_F(session_test, a_begun_job_is_stored_as_begun) {
  std::string t = sub("t");
  ASSERT_TRUE(load("account: 7\nresume_drives: [" + t + "]\nresume_plots:\n" + entry(0, 256, t) + entry(256, 256, t) +
                   "  - {start: 512, count: 256, write: " + t + ", begun: true}\n"));
  std::vector<job_s*> jobs;
  plotter_for_each_job(g_plotter, [&jobs](job_s* j) {
    jobs.push_back(j);
    return true;
  });
  ASSERT_EQ(jobs.size(), 3u);
  jobs[0]->state = JOB_PLOTTING;  // what the work thread does as it begins it,
  jobs[0]->file_made = true;      // and once its file is on the disk for good
  ASSERT_TRUE(prefs_save());
  YAML::Node saved = YAML::Load(read_file(dir_ + "/config.yml"));
  ASSERT_EQ(saved["resume_plots"].size(), 3u);
  EXPECT_TRUE(saved["resume_plots"][0]["begun"].as<bool>(false));
  EXPECT_FALSE(saved["resume_plots"][1]["begun"].as<bool>(true));
  EXPECT_TRUE(saved["resume_plots"][2]["begun"].as<bool>(false));
  jobs[0]->state = JOB_NEW;
}

namespace {

// A complete plot file of n nonces from start, made by the program's own run
// in folder (a direct file: a staged file holds the same bytes).
void plot_with_the_program(const std::string& folder, uint64_t start, uint64_t n) {
  std::unique_ptr<drive_s> d = make_drive(folder);
  plotter_s* p = plotter_create();
  plotter_add_job(p, job_create(d.get(), nullptr, 7, start, n));
  plotter_set_ram_double_buffer(p, 0);
  plotter_start(p, 0, 0, 1, ram_for_buffers(64ull << 20));
  EXPECT_TRUE(p->thread.joinable()) << "the run was refused";
  EXPECT_TRUE(p->thread.joinable() && run_until_finished(p)) << "the run stood still";
  destroy_after_its_tasks(p);
}

std::string staged_entry(uint64_t start, uint64_t count, const std::string& write, const std::string& move,
                         const std::string& write_fs, const std::string& move_fs, bool begun) {
  return "  - {start: " + std::to_string(start) + ", count: " + std::to_string(count) + ", write: " + write +
         ", move: " + move + ", write_fs: \"" + write_fs + "\", move_fs: \"" + move_fs + "\"" +
         ", begun: " + (begun ? "true" : "false") + "}\n";
}

}  // namespace

// A scatter session whose staging disk B is missing at Start: its file goes
// into the target's one scatter file beside the file of staging folder A.
// "Yes" (discard these files, plot the rest) drops B's part only where A's
// plotted rows stay where they are:
// - A's rows are only in the target's ".scattering" file (its staged file
//   was deleted once they were there): B's file stays in the session and
//   the question says why; the run writes nothing on B's empty mount point
//   and ends with B's file waiting; with B back the next start completes
//   the scatter file, right in every row;
// - A's staged file still holds every row: B's file is dropped, and the
//   scatter file, which the session no longer names and whose room the
//   smaller one needs, is removed once the session is stored without it;
//   the target shows its true free space, Start stays enabled, and the run
//   makes A's file alone;
// - B's file lies between two of A's in the target's range: without it the
//   scatter file would not be one range, so it stays, waiting.
TEST_F(session_test, dropping_a_missing_disks_part_of_a_scatter_session_keeps_the_others_rows) {
  loop_fs_s target_disk(160), b_disk(96);
  if (!target_disk.ok() || !b_disk.ok()) GTEST_SKIP() << "loop ext4: " << target_disk.why << b_disk.why;
  dialog_log_s engine_dialogs;
  engine_dialogs.install();
  const std::string a = sub("ssd_a"), b = b_disk.mount_point, t = target_disk.file("t"), made = sub("made");
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  plot_with_the_program(made, 0, 256);
  std::string id_a, id_b, id_t;
  ASSERT_TRUE(sys_fs_identity(a.c_str(), &id_a));
  ASSERT_TRUE(sys_fs_identity(b.c_str(), &id_b));
  ASSERT_TRUE(sys_fs_identity(t.c_str(), &id_t));
  const std::string staged = a + "/7_0_256", b_file = b + "/7_256_256";
  enum { HELD, SAFE, GAP };
  for (int c : {HELD, SAFE, GAP}) {
    SCOPED_TRACE(c == HELD ? "A's rows only in the scatter file" : c == SAFE ? "A's rows in its staged file too"
                                                                             : "B's file inside the range");
    restart();
    questions().clear();
    if (!b_disk.mounted) {
      ASSERT_TRUE(b_disk.mount_now());
    }
    for (const std::string& d : {a, t}) {
      remove_tree(d);
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    }
    ASSERT_TRUE(loop_fs_s::run("rm -f " + b + "/7_*", nullptr));
    const std::string scatter = t + (c == GAP ? "/7_0_768" : "/7_0_512");
    if (c != GAP) {
      ASSERT_TRUE(loop_fs_s::run("cp " + made + "/7_0_256 " + staged, nullptr));
      ASSERT_EQ(plot_file_scatter(staged.c_str(), scatter.c_str(), false, [](uint64_t) { return true; }, nullptr,
                                  nullptr),
                PLOT_FILE_DONE);
      ASSERT_FALSE(sys_exists(staged.c_str()));
      if (c == SAFE) {
        ASSERT_TRUE(loop_fs_s::run("cp " + made + "/7_0_256 " + staged, nullptr));
      }
    }
    std::string entries = staged_entry(0, 256, a, t, id_a, id_t, c != GAP) + staged_entry(256, 256, b, t, id_b, id_t, false);
    if (c == GAP) entries += staged_entry(512, 256, a, t, id_a, id_t, false);
    ASSERT_TRUE(b_disk.unmount());  // its empty mount point stays
    ASSERT_TRUE(load("account: 7\nssd_scatter: true\nresume_ssds: [" + a + ", " + b + "]\nresume_drives: [" + t +
                     "]\nresume_plots:\n" + entries));
    std::vector<planned_s> all = {{a, t, 0, 256}, {b, t, 256, 256}};
    if (c == GAP) all.push_back({a, t, 512, 256});
    ASSERT_EQ(planned_jobs(), all);
    // Not made again on A: discard B's file and plot the rest where it can
    // be discarded; where it cannot, the rest plots while it waits.
    answers() = c == SAFE ? std::vector<bool>{false, false, true} : std::vector<bool>{false, true};
    EXPECT_TRUE(drive_session_disks_ready());
    ASSERT_EQ(questions().size(), c == SAFE ? 3u : 2u);
    const std::string& q = questions().back();
    EXPECT_EQ(q.rfind("Disk missing: ", 0), 0u) << q;
    EXPECT_NE(q.find(b_file + " (nothing of it is written yet) on " + b), std::string::npos) << q;
    if (c == HELD) {
      EXPECT_NE(q.find("its target's scatter file " + scatter + ".scattering already holds the rows of " + staged +
                       ", which exist nowhere else"),
                std::string::npos)
          << q;
      EXPECT_EQ(planned_jobs(), all);
    } else if (c == SAFE) {
      EXPECT_NE(q.find(scatter + ".scattering"), std::string::npos) << q;
      std::vector<planned_s> rest = {{a, t, 0, 256}};
      EXPECT_EQ(planned_jobs(), rest);
      EXPECT_TRUE(sys_exists((scatter + ".scattering").c_str())) << "removed while the stored session names it";
    } else {
      EXPECT_NE(q.find("one range"), std::string::npos) << q;
      EXPECT_EQ(planned_jobs(), all);
      std::vector<job_s*> jobs;
      plotter_for_each_job(g_plotter, [&jobs](job_s* j) {
        jobs.push_back(j);
        return true;
      });
      EXPECT_TRUE(plan_scatter_ranges(jobs)) << "the run would refuse the session";
      continue;
    }
    // Start stores the session, then runs it.
    g_plan_restored = true;
    ASSERT_TRUE(prefs_save());
    YAML::Node saved = YAML::Load(read_file(dir_ + "/config.yml"));
    EXPECT_EQ(saved["resume_plots"].size(), c == HELD ? 2u : 1u);
    EXPECT_EQ(sys_exists((scatter + ".scattering").c_str()), c == HELD);
    drive_s* target = drive_find(1, t.c_str());
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->free_bytes, sys_free_space(t.c_str(), nullptr));
    std::string why;
    EXPECT_TRUE(drive_plan_check(&why)) << why;
    EXPECT_GT(plotter_job_count(g_plotter), 0u);  // Start is enabled
    // Start: the run makes what it can. With A's rows held, B's file waits
    // for its disk, nothing is written in B's empty mount point, and the
    // session stays stored; with B back, the next start of the program asks
    // nothing and completes the scatter file.
    auto run = [&] {
      plotter_set_ssd_scatter(g_plotter, true);
      plotter_set_ram_double_buffer(g_plotter, 0);
      plotter_start(g_plotter, 0, (int)g_ssds.size(), (int)g_drives.size(), ram_for_buffers(128ull << 20));
      bool ran = g_plotter->thread.joinable() && run_until_finished(g_plotter);
      plotter_stop(g_plotter, true);
      ui_tasks_run();
      return ran;
    };
    ASSERT_TRUE(run()) << "the run was refused or stood still: " << ::testing::PrintToString(engine_dialogs.get());
    if (c == HELD) {
      EXPECT_EQ(plotter_files_waiting_for_disk(g_plotter), std::vector<std::string>{b_file + ".plotting"});
      EXPECT_FALSE(sys_exists((b_file + ".plotting").c_str()));
      EXPECT_FALSE(sys_exists(b_file.c_str()));
      EXPECT_TRUE(sys_exists((scatter + ".scattering").c_str()));
      ASSERT_TRUE(prefs_save());  // the end of the run
      EXPECT_EQ(YAML::Load(read_file(dir_ + "/config.yml"))["resume_plots"].size(), 2u);
      // The next start of the program, with B's disk back.
      ASSERT_TRUE(b_disk.mount_now());
      const std::string config = read_file(dir_ + "/config.yml");
      restart();
      questions().clear();
      ASSERT_TRUE(load(config));
      EXPECT_EQ(planned_jobs(), all);
      EXPECT_TRUE(drive_session_disks_ready());
      EXPECT_TRUE(questions().empty()) << questions()[0];
      ASSERT_TRUE(run()) << "the run was refused or stood still: " << ::testing::PrintToString(engine_dialogs.get());
    }
    const std::string done = c == HELD ? scatter : t + "/7_0_256";
    const uint64_t n = c == HELD ? 512 : 256;
    ASSERT_TRUE(sys_exists(done.c_str())) << ::testing::PrintToString(engine_dialogs.get());
    EXPECT_EQ(file_size(done), n * NONCE);
    expect_plot_nonces(done, 7, 0, n, c == HELD ? std::vector<uint64_t>{0, 1, 128, 255, 256, 257, 400, 511}
                                                : std::vector<uint64_t>{0, 1, 128, 255});
    EXPECT_FALSE(sys_exists((scatter + ".scattering").c_str()));
    EXPECT_FALSE(sys_exists(staged.c_str()));
  }
  if (!b_disk.mounted) b_disk.mount_now();
}

// A staged run cut on a small SSD: the files it holds there take the room
// of the files still to be staged, so the restore books only what the
// session has yet to write. No "Not enough free space", and the SSD under
// "ssds:" is judged with the session's files, not as a new drive. A
// warning that is true names the disk it is about.
TEST_F(session_test, a_cut_staged_run_on_a_small_ssd_restores_without_a_space_warning) {
  loop_fs_s ssd_disk(320);
  if (!ssd_disk.ok()) GTEST_SKIP() << "loop ext4: " << ssd_disk.why;
  const std::string ssd = ssd_disk.file("ssd"), t = sub("t");
  const uint64_t n = 256, room = 384;  // room for one more staged file, not two (counted in 256s)
  struct case_s {
    const char* what;
    std::vector<std::string> staged, plotting;
    bool warned;
  } cases[] = {
      {"a staged file waits for its move, the next one is being written", {"7_0_256"}, {"7_256_256.plotting"}, false},
      {"a staged file waits for its move", {"7_0_256"}, {}, false},
      {"nothing staged yet, and room for one file where two are staged at a time", {}, {}, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    for (const std::string& d : {ssd, t}) {
      remove_tree(d);
      mkdir(d.c_str(), 0755);
    }
    g_ssd_double_buffer = true;
    for (const std::string& f : c.staged) preallocate(ssd + "/" + f, n * 262144);
    for (const std::string& f : c.plotting) preallocate(ssd + "/" + f, n * 262144);
    uint64_t free_now = sys_free_space(ssd.c_str(), nullptr);
    ASSERT_GT(free_now, room * 262144);
    preallocate(ssd_disk.file("filler"), free_now - room * 262144 - (8 << 20));
    ASSERT_TRUE(load("account: 7\nssd_double_buffer: true\nssds: [" + ssd + "]\nresume_ssds: [" + ssd +
                     "]\nresume_drives: [" + t + "]\nresume_plots:\n" + entry(0, n, ssd, t) + entry(n, n, ssd, t) +
                     entry(2 * n, n, ssd, t) + entry(3 * n, n, ssd, t)));
    EXPECT_TRUE(told("Auto-Resuming"));
    EXPECT_FALSE(told("Sorry")) << (messages().empty() ? "" : messages()[0]);
    EXPECT_EQ(told("Not enough free space"), c.warned);
    if (c.warned) {
      EXPECT_TRUE(told("Not enough free space: The unfinished plotting session needs more free space "
                                   "than its disks have now (a file system would be booked for 512 nonces with "
                                   "room for 256 on " + ssd));
    }
    ASSERT_EQ(g_ssds.size(), 1u);
    EXPECT_EQ(plotter_job_count(g_plotter), 4u);
    unlink(ssd_disk.file("filler").c_str());
  }
}

// Power cut just after the run made a job's file, before anything else made
// the file's folder durable (its first batch is held by a disk that writes
// once a second, and the journal commits only every minute). Whatever the
// session stored by then, the restart does not ask "Disk missing" for the
// mounted disk: a job is stored as begun only once its file is on the disk
// for good.
TEST_F(session_test, a_power_cut_just_after_a_file_is_made_gives_no_false_disk_missing) {
  loop_fs_s disk(256, "commit=60");
  if (!disk.ok()) GTEST_SKIP() << "loop ext4: " << disk.why;
  write_throttle_s throttle(disk.device);
  if (!throttle.ok()) GTEST_SKIP() << throttle.why;
  const std::string t = disk.file("t"), plotting = t + "/7_0_256.plotting";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_TRUE(loop_fs_s::run("sync -f " + t, nullptr));
  std::string id;
  ASSERT_TRUE(sys_fs_identity(t.c_str(), &id));
  ASSERT_TRUE(load("account: 7\nresume_drives: [" + t + "]\nresume_plots:\n  - {start: 0, count: 256, write: " + t +
                   ", write_fs: \"" + id + "\"}\n"));
  ASSERT_TRUE(drive_session_disks_ready());
  job_s* job = nullptr;
  plotter_for_each_job(g_plotter, [&job](job_s* j) {
    job = j;
    return false;
  });
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(throttle.limit_writes(1));
  plotter_set_ram_double_buffer(g_plotter, 0);
  plotter_start(g_plotter, 0, 0, 1, ram_for_buffers(64ull << 20));
  ASSERT_TRUE(g_plotter->thread.joinable()) << "the run was refused";
  ASSERT_TRUE(wait_for_run(g_plotter, [&] { return job->state != JOB_NEW && sys_exists(plotting.c_str()); }));
  ASSERT_TRUE(prefs_save());  // what the run stores while it goes on
  ASSERT_TRUE(disk.shut_down());
  throttle.limit_writes(0);
  destroy_after_its_tasks(g_plotter);
  g_plotter = plotter_create();
  ASSERT_TRUE(disk.unmount() && disk.mount_now()) << disk.why;

  const std::string config = read_file(dir_ + "/config.yml");
  const bool stored_begun = YAML::Load(config)["resume_plots"][0]["begun"].as<bool>(false);
  if (stored_begun) {
    EXPECT_TRUE(sys_exists(plotting.c_str())) << "stored as begun before its file was durable";
  }
  restart();
  questions().clear();
  ASSERT_TRUE(load(config));
  EXPECT_TRUE(drive_session_disks_ready());
  EXPECT_TRUE(questions().empty()) << questions()[0];
  plotter_clear_jobs(g_plotter);
}

// Whether a job of a session whose disk has the session's id but none of
// its files was begun: the stored session says so for each job ("begun"),
// and one stored by the previous release, which did not, is asked about
// once before anything is plotted afresh. A session that says its jobs were
// not begun (cut before its first file was made) resumes without a question,
// as does an old one whose disk holds a file of it.
TEST_F(session_test, an_older_session_on_a_disk_with_its_id_but_none_of_its_files_asks_first) {
  loop_fs_s disk(128);
  if (!disk.ok()) GTEST_SKIP() << "loop ext4: " << disk.why;
  const std::string t = disk.file("t");
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  std::string id;
  ASSERT_TRUE(sys_fs_identity(t.c_str(), &id));
  auto session = [&](const char* begun) {
    std::string text = "account: 7\nresume_drives: [" + t + "]\nresume_plots:\n";
    for (uint64_t s : {0, 256})
      text += "  - {start: " + std::to_string(s) + ", count: 256, write: " + t + ", write_fs: \"" + id + "\"" +
              begun + "}\n";
    return text;
  };
  struct case_s {
    const char* what;
    std::string config;
    std::vector<std::string> files;
    bool asked;
  } cases[] = {
      {"stored by the previous release, none of its files here", session(""), {}, true},
      {"stored by the previous release, a file of it here", session(""), {"7_0_256.plotting"}, false},
      {"stored saying nothing was begun", session(", begun: false"), {}, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    questions().clear();
    remove_tree(t);
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    for (const std::string& f : c.files) preallocate(t + "/" + f, 256 * 262144);
    ASSERT_TRUE(load(c.config));
    g_answer = false;  // wait
    EXPECT_EQ(drive_session_disks_ready(), !c.asked);
    ASSERT_EQ(questions().size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_NE(questions()[0].find(t + "/7_0_256"), std::string::npos) << questions()[0];
      // Agreed to, the files are made afresh, and the next Start asks no more.
      g_answer = true;
      questions().clear();
      EXPECT_TRUE(drive_session_disks_ready());
      EXPECT_EQ(plotter_job_count(g_plotter), 2u);
      questions().clear();
      EXPECT_TRUE(drive_session_disks_ready());
      EXPECT_TRUE(questions().empty()) << questions()[0];
    }
    plotter_clear_jobs(g_plotter);
  }
}

// A power cut during a save of config.yml leaves its temporary copy: the
// next start removes it.
TEST_F(session_test, a_save_cut_short_leaves_nothing_behind) {
  const std::string stale = dir_ + "/config.yml.saving-Ab12Cd";
  write_file(stale, "account: 7\n");
  ASSERT_TRUE(load("account: 7\n"));
  EXPECT_FALSE(sys_exists(stale.c_str()));
}

// The end of a run whose session had a disk missing at Start: the files
// that wait are named as they are on disk (a job never begun has no
// ".plotting" file), and the text says their disk was missing at Start,
// not that it went missing during the run.
TEST_F(session_test, the_end_of_a_run_names_what_waits_as_it_is_and_when_its_disk_went) {
  loop_fs_s gone_disk(64);
  if (!gone_disk.ok()) GTEST_SKIP() << "loop ext4: " << gone_disk.why;
  const std::string t = sub("t"), gone = gone_disk.mount_point;
  std::string id_t, id_gone;
  ASSERT_TRUE(sys_fs_identity(t.c_str(), &id_t));
  ASSERT_TRUE(sys_fs_identity(gone.c_str(), &id_gone));
  ASSERT_TRUE(gone_disk.unmount());
  ASSERT_TRUE(load("account: 7\nresume_drives: [" + t + ", " + gone + "]\nresume_plots:\n" +
                   "  - {start: 0, count: 256, write: " + t + ", write_fs: \"" + id_t + "\", begun: false}\n" +
                   "  - {start: 256, count: 256, write: " + gone + ", write_fs: \"" + id_gone + "\", begun: false}\n"));
  answers() = {true};  // the rest plots while it waits
  ASSERT_TRUE(drive_session_disks_ready());
  dialog_log_s engine_dialogs;
  engine_dialogs.install();
  plotter_set_ram_double_buffer(g_plotter, 0);
  plotter_start(g_plotter, 0, 0, 1, ram_for_buffers(64ull << 20));
  ASSERT_TRUE(g_plotter->thread.joinable()) << "the run was refused";
  ASSERT_TRUE(run_until_finished(g_plotter));
  const std::string text = run_end_text();
  EXPECT_NE(text.find(gone + "/7_256_256 (nothing of it is written yet)"), std::string::npos) << text;
  EXPECT_EQ(text.find(".plotting"), std::string::npos) << text;
  EXPECT_NE(text.find("missing at Start"), std::string::npos) << text;
  EXPECT_EQ(text.find("during the run"), std::string::npos) << text;
  EXPECT_TRUE(sys_exists((t + "/7_0_256").c_str()));
  struct stat st;
  EXPECT_NE(stat((gone + "/7_256_256.plotting").c_str(), &st), 0) << "made on the empty mount point";
  destroy_after_its_tasks(g_plotter);
  g_plotter = plotter_create();
}

// A scatter session whose second staging SSD is gone for good (its file had
// nothing written yet): Start offers to make that file again on the staging
// SSD that is here, and the run completes the target's scatter file instead
// of leaving it ".scattering" until a disk that never comes back.
TEST_F(session_test, a_staged_file_whose_staging_disk_is_gone_is_made_again_on_another) {
  loop_fs_s target_disk(300), b_disk(96);
  if (!target_disk.ok() || !b_disk.ok()) GTEST_SKIP() << "loop ext4: " << target_disk.why << b_disk.why;
  dialog_log_s engine_dialogs;
  engine_dialogs.install();
  const std::string a = sub("ssd_a"), b = b_disk.mount_point, t = target_disk.file("t");
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  std::string id_a, id_b, id_t;
  ASSERT_TRUE(sys_fs_identity(a.c_str(), &id_a));
  ASSERT_TRUE(sys_fs_identity(b.c_str(), &id_b));
  ASSERT_TRUE(sys_fs_identity(t.c_str(), &id_t));
  ASSERT_TRUE(b_disk.unmount());  // gone for good
  ASSERT_TRUE(load("account: 7\nssd_scatter: true\nresume_ssds: [" + a + ", " + b + "]\nresume_drives: [" + t +
                   "]\nresume_plots:\n" + staged_entry(0, 256, a, t, id_a, id_t, false) +
                   staged_entry(256, 256, b, t, id_b, id_t, false) + staged_entry(512, 256, a, t, id_a, id_t, false)));
  answers() = {true};  // make it again where the session can
  ASSERT_TRUE(drive_session_disks_ready());
  ASSERT_EQ(questions().size(), 1u);
  EXPECT_NE(questions()[0].find(b + "/7_256_256 (nothing of it is written yet)"), std::string::npos) << questions()[0];
  EXPECT_NE(questions()[0].find("again on the staging drive " + a), std::string::npos) << questions()[0];
  std::vector<planned_s> want = {{a, t, 0, 256}, {a, t, 256, 256}, {a, t, 512, 256}};
  EXPECT_EQ(planned_jobs(), want);
  g_plan_restored = true;
  ASSERT_TRUE(prefs_save());  // what Start stores
  plotter_set_ssd_scatter(g_plotter, true);
  plotter_set_ram_double_buffer(g_plotter, 0);
  plotter_start(g_plotter, 0, (int)g_ssds.size(), (int)g_drives.size(), ram_for_buffers(128ull << 20));
  ASSERT_TRUE(g_plotter->thread.joinable()) << "the run was refused";
  EXPECT_TRUE(run_until_finished(g_plotter));
  EXPECT_TRUE(sys_exists((t + "/7_0_768").c_str()));
  EXPECT_FALSE(sys_exists((t + "/7_0_768.scattering").c_str()));
  struct stat st;
  EXPECT_NE(stat((b + "/7_256_256.plotting").c_str(), &st), 0) << "made on the empty mount point";
  destroy_after_its_tasks(g_plotter);
  g_plotter = plotter_create();
}
