// What the engine's own units share and no other subsystem needs.
#pragma once

#include <cstdint>

#include "ui/report.h"

struct drive_s;
struct job_s;
struct plotter_s;

// A question or message for the user. from_thread: the caller is not the UI
// thread, so the dialog is handed to it and the caller waits (holding no
// lock) until answered or until *stop is set. Tests replace both through
// plotter_set_dialogs.
bool engine_question(bool from_thread, const volatile bool* stop, const char* title, const char* text);
void engine_message(bool from_thread, const volatile bool* stop, const char* title, const char* text);
// Ends the process with status 1 (replaceable in tests, which then go on).
void engine_exit_error();

// The disk of the job's drive d failed under the run (an I/O error, gone,
// read-only): only that drive stops. Its jobs wait for the disk, their
// files and resume data as they are, while the other drives go on; the user
// is told r (one log line, one dialog) and the process goes on.
void engine_drive_failed(drive_s* d, const report_s& r);

// The file system of the job's write drive refused the job's file for its
// size, at whichever step met it (its creation or reopening with its
// preallocation, a row, its marker): the file system's limit, one judgement
// wherever it is met, and no failing disk, as it would be refused again at
// every start. taken: the most the file system is known to take. The drive
// learns it, so that plans made from it keep its files below that. The job
// gives back what it holds at its next visit, its drive waiting meanwhile,
// and the work thread then plans its nonces anew within the limit when its
// file claims none (no marker on disk); the user is told what was refused
// and what became of the file. Where that cannot be, the drive stops as a
// failing disk's does, told the same way.
void engine_file_refused(job_s* job, const report_s& told, uint64_t taken);

// The one check made before any step creates, reopens, moves into or
// scatters into a file of the job: true while its drives are still the file
// systems its session wrote on. Otherwise each drive that is not stops as
// one whose disk failed (engine_drive_failed): its jobs wait in the session
// while the other drives go on, and the user is told once that the disk of
// path is missing, with kept saying what stays as it was.
bool engine_job_disks_present(job_s* job, const char* path, const char* kept);

// A staging drive's moving-out slot names one of the moves that read from
// it; moves to two targets read from one drive at once. When the named one
// ends, the slot passes to another job still moving out of d (null when
// none is), so that the drive counts as read from until the last move ends.
// Under the plotter's mutex.
job_s* engine_other_move_out_of(const plotter_s* p, const drive_s* d, const job_s* job);

// Free space a staged job's move (its whole file) or scatter (what its
// target's scatter file does not hold allocated yet) needs on its target.
uint64_t engine_target_room_needed(const plotter_s* p, job_s* job);

// The zeros the job's file will need before its rows in this run, from the
// file's size now (0 when it has none yet): on a drive whose file system
// fills gaps, those of its next batch of the run's batch size; elsewhere
// none. Counted in the estimate before the batch write makes them exact.
void engine_plan_zero_fill(const plotter_s* p, job_s* job, uint64_t file_size);

// What the user is told was kept, by the kind of file a run stopped on.
extern const char* const ENGINE_KEPT_PLOTTING;  // a ".plotting" file and the resume data
// A ".plotting" file and the resume data of a drive that stopped alone.
extern const char* const ENGINE_KEPT_WAITING;
// A file larger than its drive's file system takes.
extern const char* const ENGINE_KEPT_TOO_LARGE;
// What was written before a drive's disk went away under its open file.
extern const char* const ENGINE_KEPT_WAITING_DISK_MISSING;
extern const char* const ENGINE_KEPT_STAGED;    // a complete file on its staging drive
extern const char* const ENGINE_KEPT_NOTHING_WRITTEN;  // a file that could not be started
// Said instead of ENGINE_KEPT_PLOTTING or ENGINE_KEPT_STAGED when the file
// is not on the disk when the report is made (its folder's absence is named).
extern const char* const ENGINE_KEPT_NOTHING_LEFT;
extern const char* const ENGINE_KEPT_DISK_MISSING;     // nothing written where the disk should be
extern const char* const ENGINE_KEPT_STAGED_DISK_MISSING;  // a staged file whose target disk is gone
