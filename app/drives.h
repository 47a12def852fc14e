// The staging (SSD) and target drive lists and the plan of jobs over them.
// Every change of a list is followed by drive_plan, so the plotter's job list
// always matches what the configuration screen shows. UI thread only, and
// never while plotting runs (jobs point into these vectors).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/plotter.h"
#include "ui/report.h"

// A list holds at most this many drives; the configuration screen is laid
// out for no more.
enum { DRIVE_LIST_MAX = 64 };

extern std::vector<drive_s> g_ssds;    // staging drives, in the order added
extern std::vector<drive_s> g_drives;  // target drives, in the order added
extern uint64_t g_start_nonce;         // first nonce when auto start is off
extern uint64_t g_max_job_bytes;       // bytes of the plan's largest job
// Staging folders of config.yml that could not be used at load (a disk not
// mounted, a folder gone): not in the list or the plan, but written back to
// config.yml, so that they are used again once they can be.
extern std::vector<std::string> g_ssds_unusable;

// The largest file each file system takes where a run learned it from a
// write refused past it, which no probe of the file system shows: by the
// file system's identity (sys_fs_identity), in bytes. Kept in config.yml, so
// that a drive read on that file system later plans its files within it
// instead of failing at the same byte at every start.
extern std::map<std::string, uint64_t> g_fs_file_limits;
// Takes the limits the run learned on the jobs' drives into g_fs_file_limits.
void drive_keep_learned_limits();

// Tells the user why something was refused (a drive, a path); by default a
// window_message on g_window. Tests put a recorder here, since a modal
// dialog needs a running display.
extern void (*g_app_message)(const char* title, const char* text);
// A yes/no question to the user; by default a window_question on g_window.
extern bool (*g_app_question)(const char* title, const char* text);
// A failure or refusal told to the user: its log line, then its dialog
// through g_app_message (report_to_user).
void app_report(const report_s& r);

// True while the job list is an unfinished session restored from config.yml
// or taken over from a dropped ".plotting" file rather than a plan of the
// lists; drive_plan clears it.
extern bool g_plan_restored;

// A folder that was not added, and why, in words ("its file system is
// read-only"); no_space when the cause is the lack of free space.
struct drive_refusal_s {
  std::string path;
  std::string cause;
  bool no_space;
};

// The disk a drive's folder is on, as the configuration screen names it, so
// that a folder on the wrong disk (a typo, a USB disk not mounted) shows
// before Start. Read when the drive is added and kept, so that painting
// never waits on a disk; known is false for a drive never read.
struct drive_disk_s {
  bool known = false;
  std::string name;     // the file system's label, else the mount's source
  std::string fs_type;  // "ext4", "fuseblk.exfat"
  uint64_t bytes = 0;   // the file system's size
  bool system = false;  // the file system of "/" or of the working folder
};

// Where a folder was when it was read: kept with its drive, so that the
// lists are compared and the plan is made without asking any disk again.
struct drive_place_s {
  bool resolved = false;  // its canonical path could be found
  std::string real;       // the canonical path (with "/"), else the path as given
  std::string fs_key;     // the file system whose free space it shares ("" when unresolved)
  bool present = false;   // it was a folder
  std::string fs_id;      // its file system's identity (sys_fs_identity), "" when unknown
};

// All that adding a folder asks of its disk, read in one go on a worker
// thread (drive_look) and handed to the window's thread (drive_accept),
// which asks the disk nothing more.
struct drive_look_s {
  int kind = 0;
  int resuming = 0;
  std::string path;
  std::string fault;  // why it cannot take plot files, in words; "" when it can
  int err = 0;        // what stat said of it; 0 when it was there
  bool folder = false;
  drive_s drive{};
  drive_disk_s disk;
  drive_place_s place;
  bool listed = false;  // plot_ranges were read (a target's plot files)
  std::vector<std::pair<uint64_t, uint64_t>> plot_ranges;
};
// Reads a folder as drive_add would (any thread; it waits on the disk).
// limits: the file systems' learned limits (g_fs_file_limits, copied on
// the window's thread).
drive_look_s drive_look(int kind, const char* path, int resuming, const std::map<std::string, uint64_t>& limits);
// drive_add with a folder already read; asks no disk.
bool drive_accept(const drive_look_s& look, std::vector<drive_refusal_s>* refusals = nullptr);
// The folder a worker is reading now, for the word that it does not answer
// ("" when none); any thread.
std::string drive_reading();
void drive_reading_set(const std::string& path);
// The text told of a folder that does not answer.
extern const char* const DRIVE_NO_ANSWER;

// kind 0 adds a staging SSD, 1 a target; true when added. resuming (1) skips
// the tests of the folder (it exists, is a folder, can be written to, has
// free space) and, for targets, the registration of the folder. A folder
// already in the list, under this or another spelling ("a/" for "a", a
// symbolic link), is ignored. A refused folder is told to the user at once,
// or, with refusals given, appended there for the caller to tell with
// others (drive_refusals_tell).
bool drive_add(int kind, const char* path, int resuming, std::vector<drive_refusal_s>* refusals = nullptr);
// Tells the user of the refusals of one action in one message, each folder
// with its cause.
void drive_refusals_tell(const std::vector<drive_refusal_s>& refusals);
// That message, for a caller that tells it its own way.
report_s drive_refusals_report(const std::vector<drive_refusal_s>& refusals);
// Adds the folders of one action (a drop) to a list; those refused are told
// in one message.
void drive_add_folders(int kind, const std::vector<std::string>& paths);

// Rebuilds the plotter's job list from the lists, the settings and the plots
// registry. Folders on one file system share its free space, and no two
// files of the plan, nor a file and a known plot, share a nonce; a plan that
// would break either is refused (no jobs, logged and told).
void drive_plan();

// Whether the current job list keeps those rules; why not in *why, and
// with no_room given, whether the rule it breaks is the free space (the
// nonces are sound).
bool drive_plan_check(std::string* why, bool* no_room = nullptr);

// Asked before any change the user makes to the plan. With a restored
// session it asks whether to discard it, naming its ".plotting" files, which
// are deleted when the user agrees; false (nothing changed) when the user
// keeps it. True at once without a restored session. keep (may be null)
// names a file that is not deleted: the one the new plan takes over.
bool drive_plan_may_replace(const char* keep = nullptr);

// Deletes files of a discarded session (plotter_unfinished_files), each
// named in the log.
void drive_discard_session_files(const std::vector<std::string>& files);

// Before a run starts: every job of a restored session must find its disks
// where the session wrote. When some do not, the user is told which files
// and disks, and either discards those files from the session or waits
// (false: nothing starts). Then records for each job the file systems it
// writes on. False also when no job is left.
bool drive_session_disks_ready();

// What a job of a restored session holds on disk, by the name the user
// finds: its staged or unfinished file, the scatter file of its target that
// holds its rows, or, where its disk is not here to look at, what the
// session made there; a job not begun says that nothing of it is written.
std::string drive_job_file_now(job_s* j);
// The files of a job that are on a disk now (unfinished, staged, a copy on
// its way), which discarding it removes.
std::vector<std::string> drive_job_files_on_disk(job_s* j);

// The drive of a list (kind as for drive_add) that is this folder under any
// spelling; null when none is.
drive_s* drive_find(int kind, const char* path);
// Reads anew the free space of the drives (of either list) that are this
// folder, after a file of theirs was removed.
void drive_read_free_space(const char* folder);

const drive_disk_s& drive_disk(const drive_s& d);
// Registers a target's folder in the plots registry with the plot files
// listed when it was read (read now when it never was).
void drive_register_plot_folder(const char* path);
