// An unfinished session as its disks hold it: for the jobs of a session (a
// stored run restored from config.yml, or a plan about to start) it finds
// every file of theirs on disk and says what each job still needs, what is
// finished and which drives hold any of it. Loading config.yml, the plan's
// space check and the work thread ask it, so that a file of the session is
// recognised the same way wherever it is looked at:
//   ".plotting" on the write drive     - unfinished, credited by its blocks;
//   complete file on the staging drive - written, waiting for its move;
//   ".moving" on the target            - a copy on its way (restarted);
//   ".scattering" on the target        - the scatter file of the whole range
//                                        of the target's staged files;
//   complete file on the target        - finished (a scatter file: every
//                                        staged file of its range finished).
// The session is judged whole: the scatter file of a target is named by
// all the staged files of that target in the session, never by those seen
// so far.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/plotter.h"

// What one job of the session has on disk.
struct session_job_s {
  job_s* job;
  // Its file is complete where it belongs: on its target (moved, written
  // directly), or its rows are in its target's scatter file. Nothing of it
  // is left to plot, stage or move.
  bool finished;
  // The plot its target shows for its range (the plots registry sees it) is
  // its own file: unfinished, finished or the scatter file it goes into.
  bool own_plot;
  // A file of it is on disk (unfinished, staged, on its way or finished).
  bool on_disk;
  // Nonces its final place still lacks the blocks of (0 when finished or
  // preallocated); for a scatter job the target's scatter file is booked once
  // in session_s::target_needed instead.
  uint64_t target_needed;
  // Nonces its staged file still lacks on the staging drive (staged jobs).
  uint64_t staging_needed;
};

struct session_s {
  std::vector<session_job_s> jobs;  // in the order given
  // Nonces each target folder still needs booked (its jobs' files, its
  // scatter file once).
  std::map<const drive_s*, uint64_t> target_needed;
  // Drives that hold a file of the session (unfinished, staged, on its way
  // or finished): such a folder is the session's own disk.
  std::set<const drive_s*> holding;
};

// The range of the scatter file of a target: every staged job of the
// session for it, from the first nonce, their nonces summed (a plan's
// ranges are gap-free).
void session_scatter_range(const std::vector<job_s*>& jobs, const drive_s* target, uint64_t* first,
                           uint64_t* nonces);

// "<target>/<account>_<first>_<nonces>", the scatter file of the job's target:
// the range a run has set, else the session's.
std::string session_scatter_file(const std::vector<job_s*>& jobs, const job_s* job);

// Looks at the disks once for the whole session (one folder read per
// drive) and fills out. scatter: staged files go into scatter files.
void session_survey(const std::vector<job_s*>& jobs, bool scatter, session_s* out);

// Whether a staged job of a scatter session whose staged and unfinished
// files are gone has its rows in the target's scatter file (finished or
// not yet named), as the given name says.
bool session_job_scattered(job_s* job, const char* scatter_file);

// What dropping jobs of a session (the user's answer for files whose disk
// is missing) would do to their targets' scatter files. A target's scatter
// file is named by all its staged jobs, so dropping one gives it another
// name: the file under the old name, with every row scattered into it,
// would be no session's. Such a job is kept (it stays in the session,
// waiting for its disk) where the scatter file holds rows of a job that
// stays which exist nowhere else (its staged file went once they were
// there), or where the jobs that stay would no longer be one range of
// nonces, which a scatter file must be. A scatter file that the drop leaves
// no session naming, and whose every row is elsewhere, is freed: its room is
// what the smaller file of the rest needs.
struct session_drop_s {
  struct kept_s {
    job_s* job;
    std::string why;  // in words: "its target's scatter file ... already holds ..."
  };
  std::vector<kept_s> kept;        // in the order given
  std::vector<job_s*> dropped;     // the others, in the order given
  std::vector<std::string> freed;  // ".scattering" files to remove once the stored session no longer names them
};
session_drop_s session_plan_drop(const std::vector<job_s*>& jobs, const std::vector<job_s*>& drop, bool scatter);

// A job planned past the largest file its file system takes (a write drive's
// or target's max_file_bytes, learned when a write past it was refused)
// would fail at the same byte at every start. Such a job whose file claims
// no nonce (none is on disk, or its unfinished file has no marker: the
// marker's place lies past the limit) is replaced in the plotter's job list,
// at its place, by files of the same nonces within the limit on the same
// drives. A file that claims nonces is kept as it is. Only jobs that have
// not started (JOB_NEW) are replaced: the work thread calls it outside its
// walk of the jobs, and a restored session before a run. Each replaced
// unfinished file goes to plotter_s::replaced_files, to be removed once the
// stored session names the new files instead; the caller tells the user.
struct session_refit_s {
  std::string file;          // the replaced job's unfinished file; "" when none is on disk
  std::string drive;         // the drive whose file system sets the limit
  drive_s* write_drive;      // the replaced job's write drive
  uint64_t start, nonces;    // the replaced job's range
  uint64_t limit_bytes;      // the limit
  uint64_t pieces, piece_nonces;  // the files it became (the last may be smaller)
};
std::vector<session_refit_s> session_fit_file_limits(plotter_s* p, bool scatter);
// Nonces of the largest plot file the drive's file system takes, in whole
// sector-rounding units; 0 when it sets no limit of its own.
uint64_t session_file_limit_nonces(const drive_s* d);
// The words that tell the user of a refit: why the file cannot be completed
// (fs_name: the file system's type, may be null), and what becomes of it.
std::string session_refit_reason(const session_refit_s& r, const char* fs_name);
std::string session_refit_kept(const session_refit_s& r);
// Files the stored session is to stop naming (plotter_s::replaced_files):
// added, taken out of the list, and whether any is waiting to be taken.
void session_add_replaced_files(plotter_s* p, const std::vector<std::string>& files);
std::vector<std::string> session_take_replaced_files(plotter_s* p);
bool session_replaced_files_waiting(plotter_s* p);
