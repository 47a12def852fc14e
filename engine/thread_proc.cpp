// The work thread of a run: passes over the job list again and again and
// moves each job on by its state until every file is finished (or the run is
// stopped), then collects every task it started.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/plot_file.h"
#include "engine/session.h"
#include "engine/plotter.h"
#include "gpu/gpu.h"
#include "platform/sys_linux.h"
#include "platform/util.h"
#include "plot/plt_cpu.h"

namespace {

// What one pass has seen so far, and what the run's own stops were.
// A file refused at its file system's largest file (job_s::write_refusal).
struct job_refusal_s {
  drive_s* drive;
  uint64_t start, nonces;
  std::string path, reason;
};

struct pass_s {
  double now;
  bool all_done;
  bool work;
  bool end_pass;   // the rest of the list waits for the next pass
  // Jobs refused at their file system's largest file that have given back
  // what they held: the next pass begins by planning them anew
  // (plan_anew_within_limits).
  std::vector<job_refusal_s> refused;
  bool self_stop;  // the stop was set by this thread (its files are kept)
  int gpu_failures;  // GPU batches failed since the last one that worked
};

void sleep_seconds(double s) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

bool future_ready(std::future<void>& f, std::chrono::microseconds wait) {
  return f.wait_for(wait) == std::future_status::ready;
}

void stop_run(plotter_s* p, pass_s* pass) {
  pass->self_stop = true;
  pass->end_pass = true;
  plotter_request_stop(&p->stop);
}

void report_file_error(const char* what, const char* path, int err, const char* kept) {
  report_s r;
  r.what = what;
  r.path = path;
  r.reason = report_reason(err);
  r.kept = kept;
  engine_post_file_error(r);
}

void plotting_path(job_s* job, char* out) {
  job_path(job, PLOT_PATH_MAX, out, 0);
  text_append(PLOT_PATH_MAX, out, PLOT_FILE_PLOTTING);
}

// A context is only usable when every device came up: gpu_create hands back
// a set with null handles for a device that failed, which would fail every
// batch and recover again forever.
bool gpu_context_usable(const gpu_s* gpu) {
  if (!gpu || gpu->count <= 0) return false;
  for (int i = 0; i < gpu->count; i++)
    if (!gpu->queue[i] || !gpu->kernel_final[i] || !gpu->scoopbuf[i]) return false;
  return true;
}

// Waits until every write and move task of the run has ended.
void collect_tasks(plotter_s* p) {
  for (job_s* job : p->jobs) {
    if (job->write_future.valid()) job->write_future.get();
    if (job->move_future.valid()) job->move_future.get();
  }
}

// Ends the process from this thread on an error the run cannot go on from;
// the stop ends the run's tasks first, so that none still writes at exit.
void exit_from_run(plotter_s* p, pass_s* pass) {
  stop_run(p, pass);
  collect_tasks(p);
  engine_exit_error();
}

void gpu_recover(plotter_s* p, job_s* job, pass_s* pass) {
  sys_log("Attempting to recover from GPU failure.\n");
  sys_log("  Recreating OpenCL device context\n");
  job->compute_buffer->progress.exchange(0);
  uint64_t n = gpu_batch_nonces(p->gpu_context);
  // The new context's launches are bounded by the rate the old one measured.
  double device_rate = p->gpu_context ? p->gpu_context->device_rate : 0;
  // And it launches the work groups the plan made the batch of.
  uint64_t group = p->gpu_context ? p->gpu_context->work_group : 0;
  util_assert(n <= p->nonces_per_buffer, false, __FILE__, __LINE__);
  gpu_destroy(p->gpu_context);
  p->gpu_context = nullptr;
  // A fresh context that fails its very next batch again is no recovery:
  // without this the run would recreate contexts forever without progress.
  if (pass->gpu_failures < 2) p->gpu_context = gpu_create(p->gpu_count, p->gpu_index, n, p->settings);
  if (p->gpu_context) {
    p->gpu_context->device_rate = device_rate;
    if (group != 0) gpu_choose_work_group(p->gpu_context, group);
  }
  if (gpu_context_usable(p->gpu_context)) return;
  gpu_destroy(p->gpu_context);
  {
    // The processing screen names the processors from these.
    std::lock_guard<std::mutex> lock(p->mutex);
    p->gpu_context = nullptr;
    p->gpu_mask = 0;
    p->gpu_count = 0;
  }
  // The question tells the failure that made the run give the GPU up.
  const std::string why = gpu_last_failure();
  const std::string text = why.empty() ? std::string("Failed to recover GPU device. Fall back to CPU processing?")
                                       : "Failed to recover GPU device after " + why +
                                             ".\nFall back to CPU processing?";
  report_s r;
  r.what = text;
  bool yes = report_ask_user(
      r, [p](const char* title, const char* t) { return engine_question(true, &p->stop, title, t); });
  if (!yes && plotter_stop_requested(&p->stop)) {
    // The wait was abandoned because the window is closing: that is a stop
    // like any close (the UI thread joins this one and then saves the
    // settings and the resume data), not the user's "No".
    pass->end_pass = true;
    return;
  }
  if (!yes) {
    exit_from_run(p, pass);
    return;
  }
  sys_log("  Falling back to CPU mode\n");
}

// State 2: the last batch is on disk; make it durable under its final name
// and give back what the job holds.
void visit_written(plotter_s* p, job_s* job, pass_s* pass) {
  // The write task's last act was the state change; collecting its future
  // here costs nothing and leaves no task behind that still owns the job.
  if (job->write_future.valid()) job->write_future.get();
  util_assert(job->fd != 0, false, __FILE__, __LINE__);
  char final_path[PLOT_PATH_MAX];
  char temp_path[PLOT_PATH_MAX];
  job_path(job, PLOT_PATH_MAX, final_path, 0);
  plotting_path(job, temp_path);
  if (!plot_file_finish(job->fd, temp_path, final_path)) {
    // The file keeps its unfinished name and its data; a resume finds it.
    // Only its drive stops: the job waits for the disk.
    int err = errno;
    job->fd = 0;
    report_s r;
    r.what = "Could not finish file:";
    r.path = temp_path;
    r.reason = report_reason(err);
    r.kept = ENGINE_KEPT_PLOTTING;
    engine_drive_failed(job->write_drive, r);
    pass->all_done = false;
    return;
  }
  sys_log("Writing to %llu complete.\n", (unsigned long long)job->start_nonce);

  std::lock_guard<std::mutex> lock(p->mutex);
  job->fd = 0;
  drive_s* w = job->write_drive;
  util_assert(w->job_writing_in == job, false, __FILE__, __LINE__);
  w->job_writing_in = nullptr;
  job_s* next = w->job_next_in;
  if (next) {
    // The drive's next file has been hashing meanwhile: now that this one is
    // durable under its final name, it may write, from the buffer this
    // file's last batch came from.
    w->job_next_in = nullptr;
    w->job_writing_in = next;
    util_assert(next->write_buffer == nullptr, false, __FILE__, __LINE__);
    next->write_buffer = job->write_buffer;
    if (next->write_buffer) next->write_buffer->progress.exchange(0);
    job->write_buffer = nullptr;
  }
  plotter_release_buffer(p, job->compute_buffer);
  plotter_release_buffer(p, job->write_buffer);
  job->compute_buffer = nullptr;
  job->write_buffer = nullptr;
  job->state = job->move_drive ? JOB_STAGED : JOB_DONE;
}

// State 3: a complete staged file waits for its target's writing slot.
void visit_staged(plotter_s* p, job_s* job, pass_s* pass) {
  pass->all_done = false;
  // A move stopped or failed puts its job back here; the run is ending.
  if (plotter_stop_requested(&p->stop)) return;
  drive_s* m = job->move_drive;
  char staged[PLOT_PATH_MAX];
  job_path(job, PLOT_PATH_MAX, staged, 0);
  // A target (or staging drive) gone while the file waited: that drive
  // stops and the file waits for it on the staging drive, holding no slot
  // there, so that the staging drive goes on with the other targets' files.
  if (!engine_job_disks_present(job, staged, ENGINE_KEPT_STAGED_DISK_MISSING)) return;
  // A move or scatter that found its target full waits for the room it
  // needs there.
  if (job->bytes_missing.load(std::memory_order_relaxed) != 0) {
    double now = pass->now != 0 ? pass->now : sys_time();
    uint64_t bytes = engine_target_room_needed(p, job);
    uint64_t free_bytes = drive_free_space_cached(m, now);
    if (free_bytes < bytes) {
      job->bytes_missing.store(bytes - free_bytes, std::memory_order_relaxed);
      return;
    }
    job->bytes_missing.store(0, std::memory_order_relaxed);
    sys_log("%s has room again for %llu\n", m->path, (unsigned long long)job->start_nonce);
  }
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (!m->job_writing_in) {
      m->job_writing_in = job;
      // A move already reading from the staging drive keeps the slot.
      if (!job->write_drive->job_moving_out) job->write_drive->job_moving_out = job;
      job->state = JOB_MOVING;
      taken = true;
    }
  }
  if (!taken) {
    double t = sys_time();
    if (sys_seconds_between(job->wait_log_time, t) > 60.0) {
      job->wait_log_time = t;
      sys_log("%llu is ready to move, waiting for drive %s to become available.\n",
              (unsigned long long)job->start_nonce, m->path);
    }
    return;
  }
  sys_log("Starting move of %llu to %s\n", (unsigned long long)job->start_nonce, m->path);
  job->move_future = std::async(std::launch::async, job_move, p, job, &p->stop);
}

// A disk taken away under an open file (a lazy unmount, a folder mounted
// over) leaves the file writable where nobody sees it: before each batch the
// file's place must still be on the file's disk. Otherwise the drive stops,
// told as a missing disk with the file rather than as a free-space error at
// its next file.
bool file_still_on_its_drive(job_s* job) {
  char path[PLOT_PATH_MAX];
  plotting_path(job, path);
  if (sys_fd_disk_present(job->fd, path)) return true;
  report_s r;
  r.what = "The disk of this file is missing:";
  r.path = path;
  r.reason = std::string(job->write_drive->path) + " is no longer on the disk of the file being written (the "
             "disk was unmounted or unplugged)";
  r.kept = ENGINE_KEPT_WAITING_DISK_MISSING;
  engine_drive_failed(job->write_drive, r);
  return false;
}

// State 1: hash the next batch when there is one to hash, and hand it to a
// write once the job's previous write has ended.
void visit_plotting(plotter_s* p, job_s* job, pass_s* pass) {
  pass->all_done = false;
  if (job->nonces_done >= job->nonces) return;
  // In single buffering the write task swaps the job's buffers at its end:
  // look at them only once that task is over.
  if (p->double_buffer == 0 && job->write_future.valid() &&
      !future_ready(job->write_future, std::chrono::microseconds(0)))
    return;
  if (!job->compute_buffer || !job->compute_buffer->data) return;

  if (job->compute_buffer->progress.load() == 0) {
    if (p->gpu_mask != 0) {
      // Only what the file still lacks: nothing is computed past its end.
      uint64_t n = gpu_plot_nonces(p->gpu_context, job->account_id, job->start_nonce + job->nonces_done,
                                   job->compute_buffer, job->nonces - job->nonces_done, &p->stop);
      if (n != 0) pass->gpu_failures = 0;
      if (n == 0 && !plotter_stop_requested(&p->stop)) {
        pass->gpu_failures++;
        gpu_recover(p, job, pass);
        pass->work = true;
        return;
      }
    } else {
      job_plot_cpu(job, p->settings.cpu_threads, &p->stop);
    }
    pass->work = true;
    if (plotter_stop_requested(&p->stop)) {
      pass->end_pass = true;
      return;
    }
  }

  {
    // A file that started while the one before it on its drive was still
    // being written keeps its batch until that file is finished.
    std::lock_guard<std::mutex> lock(p->mutex);
    if (job->write_drive->job_writing_in != job) return;
  }
  if (job->write_future.valid()) {
    if (p->concurrent && !future_ready(job->write_future, std::chrono::microseconds(1))) return;
    job->write_future.get();
  }
  if (!file_still_on_its_drive(job)) return;

  uint64_t done = job->compute_buffer->progress.load();
  uint64_t first = job->nonces_done;
  uint64_t count = std::min(job->nonces - first, done);
  util_assert(count > 0, false, __FILE__, __LINE__);
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    util_assert(job->write_drive->job_writing_in == job, false, __FILE__, __LINE__);
    job->compute_buffer->progress.exchange(0);
    job->write_buffer->progress.exchange(0);
    std::swap(job->compute_buffer, job->write_buffer);
    // Counted before the write starts, so that a screen never sees the
    // batch neither in the buffer nor among the nonces done.
    job->nonces_done.fetch_add(count, std::memory_order_relaxed);
  }
  job->write_future = std::async(std::launch::async, job_write, p, job, first, count, &p->stop);
  util_assert(job->nonces_done <= job->nonces, false, __FILE__, __LINE__);
  if (p->double_buffer != 0 && job->nonces_done >= job->nonces) {
    // The file's last batch is out: the buffer it would hash into next goes
    // back to the pool, so that the drive's next file hashes into it while
    // this batch is written (visit_new).
    std::lock_guard<std::mutex> lock(p->mutex);
    plotter_release_buffer(p, job->compute_buffer);
    job->compute_buffer = nullptr;
  }
}

// Reads the resume marker of a reopened ".plotting" file. A file whose
// marker's place holds its final batch is complete (a crash came before its
// rename) and only needs its final name; any other file without a valid
// marker is written again from its first nonce. True when complete.
bool read_marker(job_s* job) {
  uint64_t value = 0;
  const uint64_t sector = job->write_drive->sector_size;
  if (plot_file_marker_read(job->fd, job->nonces, sector, &value)) {
    sys_log("  resuming from nonce %llu\n", (unsigned long long)value);
    job->nonces_done.store(value, std::memory_order_relaxed);
    job->nonces_resumed.store(value, std::memory_order_relaxed);
    return false;
  }
  if (plot_file_is_complete(job->fd, job->account_id, job->start_nonce, job->nonces, sector)) {
    sys_log("  the file is complete; giving it its final name\n");
    job->nonces_done.store(job->nonces, std::memory_order_relaxed);
    job->nonces_resumed.store(job->nonces, std::memory_order_relaxed);
    return true;
  }
  const uint64_t size = sys_file_size(job->fd);
  if (job->write_drive->fills_gaps && size < plot_file_bytes(job->nonces)) {
    // Its first batch, and the zeros written before that batch's rows, were
    // cut off: the file holds nothing a resume could keep, but the zeros
    // need not be written again.
    sys_log("  its first batch was cut off; filling it with zeros goes on from byte %llu\n",
            (unsigned long long)size);
    return false;
  }
  sys_log("  incorrect resume data... starting from nonce 0\n");
  return false;
}

// A job that cannot start for lack of free space says so once per wait; the
// processing screen shows the missing bytes from the job.
void wait_for_space(job_s* job, const drive_s* w, uint64_t missing) {
  if (job->bytes_missing.exchange(missing, std::memory_order_relaxed) == 0)
    sys_log("%llu is waiting for free space on %s: %s missing\n", (unsigned long long)job->start_nonce, w->path,
            format_size(missing, false, ""));
}

// A staging drive's files are sized to the room it has, often one at a
// time. When finished files that wait there for their targets' failed disks
// hold that room and nothing of the drive is under way (no file written,
// waiting to move or moving out), the room a new file of the drive lacks
// does not come back during this run: the job waits in the session with
// those files, for the next start, rather than keep the run from its end.
bool staging_room_held(const plotter_s* p, job_s* job, uint64_t missing) {
  if (!job->move_drive) return false;
  bool held = false;
  for (const job_s* other : p->jobs) {
    if (other == job || other->write_drive != job->write_drive) continue;
    const int state = other->state.load();
    if (state == JOB_PLOTTING || state == JOB_WRITTEN || state == JOB_MOVING) return false;
    if (state != JOB_STAGED) continue;
    if (!drive_failed(other->move_drive)) return false;
    held = true;
  }
  if (!held) return false;
  job->room_held.store(true, std::memory_order_relaxed);
  sys_log("%llu cannot be staged on %s (%s missing): its room there is held by finished files that wait for their "
          "target's disk; it waits with them for the next start\n",
          (unsigned long long)job->start_nonce, job->write_drive->path, format_size(missing, false, ""));
  return true;
}

// A staged job of a scatter run whose staged and unfinished files are gone:
// done when its rows are in the target's scatter file, new when not.
bool scattered(job_s* job) {
  char temp[PLOT_PATH_MAX];
  plotting_path(job, temp);
  if (sys_exists(temp)) return false;
  char dst[PLOT_PATH_MAX];
  job_scatter_path(job, PLOT_PATH_MAX, dst);
  if (!session_job_scattered(job, dst)) return false;
  sys_log("Found %llu already scattered into %s\n", (unsigned long long)job->start_nonce, dst);
  return true;
}

// Lends the job its buffers and its drive's writing slot (state 0 to 1). A
// job next in line behind a file whose last batch is being written gets its
// compute buffer only; the slot and the write buffer follow when that file
// is finished (visit_written).
bool take_buffers(plotter_s* p, job_s* job, bool next_in) {
  std::unique_lock<std::mutex> lock(p->mutex);
  buffer_s* compute = p->free_buffers.back();
  p->free_buffers.pop_back();
  buffer_s* write = nullptr;
  if (next_in) {
    if (compute) compute->progress.exchange(0);
    job->compute_buffer = compute;
    job->write_buffer = nullptr;
    job->write_drive->job_next_in = job;
    job->state = JOB_PLOTTING;
    return compute != nullptr;
  }
  if (p->double_buffer) {
    write = p->free_buffers.back();
    p->free_buffers.pop_back();
  } else {
    write = buffer_create(0);
    if (write) write->capacity = p->nonces_per_buffer;
  }
  if (compute) compute->progress.exchange(0);
  if (write) write->progress.exchange(0);
  job->compute_buffer = compute;
  job->write_buffer = write;
  job->write_drive->job_writing_in = job;
  job->state = JOB_PLOTTING;
  return compute && write;
}

// Whether a new file may start on w while w's writing slot is held (called
// with the mutex held): with double buffering, when the holder is a file of
// this drive whose last batch has been handed to its write, and no other
// file waits for the slot yet. The new file hashes its first batch into the
// buffer the holder no longer needs, so that the drive's writes follow one
// another without the hashing in between. Not where the holder's file is
// to be moved off the drive before the next one may start (wait_for_moves:
// a staging SSD planned to hold one file at a time).
bool may_start_next_in(const plotter_s* p, const drive_s* w) {
  const job_s* holder = w->job_writing_in;
  if (p->double_buffer == 0 || w->job_next_in || holder->write_drive != w) return false;
  if (p->wait_for_moves && holder->move_drive) return false;
  const int state = holder->state.load();
  return state == JOB_WRITTEN || (state == JOB_PLOTTING && holder->nonces_done.load() >= holder->nonces);
}

// State 0: find out what exists on disk; start or resume the file.
void visit_new(plotter_s* p, job_s* job, pass_s* pass) {
  drive_s* w = job->write_drive;
  bool moving_out;
  bool next_in = false;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    moving_out = w->job_moving_out != nullptr;
    if (w->job_writing_in) next_in = may_start_next_in(p, w);
    if ((w->job_writing_in && !next_in) || (p->wait_for_moves && moving_out)) {
      pass->all_done = false;
      return;
    }
  }
  char path[PLOT_PATH_MAX];
  job_path(job, PLOT_PATH_MAX, path, 0);
  if (!engine_job_disks_present(job, path, ENGINE_KEPT_DISK_MISSING)) {
    // Nothing taken yet: the drive that is missing stops and this job waits
    // for it. Only its target gone: a finished file on the staging drive
    // waits there as staged, and is named so among the waiting files.
    pass->all_done = false;
    if (job->move_drive && !drive_failed(w) && sys_exists(path)) {
      job->file_made.store(true);
      job->state = JOB_STAGED;
    }
    return;
  }
  bool final_exists = sys_exists(path);
  // What the run finds of it was on the disk before this run: it stays.
  if (final_exists) job->file_made.store(true);
  if (job->move_drive) {
    char target[PLOT_PATH_MAX];
    job_path(job, PLOT_PATH_MAX, target, 1);
    bool target_exists = sys_exists(target);
    if (target_exists && final_exists) {
      sys_log("Restarting move of %s from SSD to %s\n", path, target);
      sys_unlink(target);
      job->state = JOB_STAGED;
      pass->all_done = false;
      pass->end_pass = true;
      return;
    }
    if (target_exists) {
      char temp[PLOT_PATH_MAX];
      plotting_path(job, temp);
      if (!sys_exists(temp)) {
        job->file_made.store(true);
        sys_log("Found %s already completed.\n", target);
        job->state = JOB_DONE;
        pass->all_done = false;
        return;
      }
      sys_log("Found %s to resume from SSD.\n", temp);
    } else if (final_exists) {
      job->state = JOB_STAGED;
      pass->all_done = false;
      return;
    } else if (p->scatter && scattered(job)) {
      job->file_made.store(true);
      job->state = JOB_DONE;
      pass->all_done = false;
      return;
    }
  } else if (final_exists) {
    sys_log("Found %s already completed.\n", path);
    job->state = JOB_DONE;
    pass->all_done = false;
    return;
  }

  text_append(PLOT_PATH_MAX, path, PLOT_FILE_PLOTTING);
  bool resume = sys_exists(path);
  double now = pass->now != 0 ? pass->now : sys_time();
  uint64_t free_bytes = drive_free_space_cached(w, now);
  // A resumed file needs only the blocks it lacks: none when preallocated,
  // the unwritten part when its file system could not preallocate it.
  const uint64_t bytes = resume ? sys_unallocated_bytes(path, plot_file_bytes(job->nonces)) : plot_file_bytes(job->nonces);
  // A folder that has gone reports no free space; waiting for space would
  // hide the fault, so the creation below is tried and reports it.
  if (bytes != 0 && free_bytes < bytes && sys_dir_exists(w->path)) {
    if (!moving_out) {
      sleep_seconds(0.05);
      free_bytes = sys_free_space(w->path, nullptr);
      drive_set_free_bytes(w, free_bytes);
    }
    if (free_bytes < bytes) {
      if (staging_room_held(p, job, bytes - free_bytes)) return;
      wait_for_space(job, w, bytes - free_bytes);
      pass->all_done = false;
      return;
    }
  }
  job->bytes_missing.store(0, std::memory_order_relaxed);
  uint64_t needed = p->double_buffer && !next_in ? 2 : 1;
  if (p->free_buffers.size() < needed) {
    pass->all_done = false;
    return;
  }
  if (!take_buffers(p, job, next_in)) {
    report_s r;
    r.title = "Memory Error";
    r.what = "Failed to allocate buffer memory.";
    report_to_user(r, [p](const char* title, const char* t) { engine_message(true, &p->stop, title, t); });
    // A close during the message is a stop like any close: no exit, so that
    // the UI thread can save the settings once it has joined this one.
    if (plotter_stop_requested(&p->stop)) {
      pass->end_pass = true;
      return;
    }
    exit_from_run(p, pass);
    return;
  }

  if (resume) {
    sys_log("Attempting to resume %s...\n", path);
    job->fd = plot_file_open(path, job->nonces, true);
    if (!job->fd) {
      int err = errno;
      stop_run(p, pass);
      report_file_error("Could not open file:", path, err, ENGINE_KEPT_PLOTTING);
      return;
    }
    job->file_made.store(true);
    if (read_marker(job)) {
      // State 2 as after its last batch: the next visit finishes it.
      job->state = JOB_WRITTEN;
      pass->all_done = false;
      return;
    }
  } else {
    sys_log("Creating file %s\n", path);
    job->fd = plot_file_open(path, job->nonces, false);
    if (!job->fd) {
      int err = errno;
      if (!sys_exists(path)) job->file_refused.store(true);
      stop_run(p, pass);
      report_file_error("Could not create file:", path, err, ENGINE_KEPT_NOTHING_WRITTEN);
      return;
    }
    // Its name is made durable before the session may say it began.
    if (!g_plot_file_sync || sys_sync_folder_of(path)) job->file_made.store(true);
  }
  engine_plan_zero_fill(p, job, sys_file_size(job->fd));
  visit_plotting(p, job, pass);
}

// A job whose disk failed under the run gives back what it holds (its
// buffers, its drive's writing slot, its open file) once its write has
// ended, and then waits in the session as a job not begun: its file and
// marker stay as they are for the next start. It keeps no other drive's
// job from ending the run.
void visit_waiting_for_disk(plotter_s* p, job_s* job, pass_s* pass) {
  const int state = job->state.load();
  if (state == JOB_MOVING) {
    pass->all_done = false;  // the move ends on its own, failed or not
    return;
  }
  if (state != JOB_PLOTTING && state != JOB_WRITTEN) return;
  if (job->write_future.valid()) {
    if (!future_ready(job->write_future, std::chrono::microseconds(0))) {
      pass->all_done = false;
      return;
    }
    job->write_future.get();
  }
  // The failure was told with the file; nothing more is said here.
  if (job->fd) sys_close(job->fd);
  std::lock_guard<std::mutex> lock(p->mutex);
  job->fd = 0;
  if (job->write_drive->job_writing_in == job) job->write_drive->job_writing_in = nullptr;
  if (job->write_drive->job_next_in == job) job->write_drive->job_next_in = nullptr;
  plotter_release_buffer(p, job->compute_buffer);
  plotter_release_buffer(p, job->write_buffer);
  job->compute_buffer = nullptr;
  job->write_buffer = nullptr;
  // A later start reads how far the file got from its marker.
  job->nonces_done.store(0, std::memory_order_relaxed);
  job->nonces_resumed.store(0, std::memory_order_relaxed);
  job->state = JOB_NEW;
  if (!job->write_refusal.empty()) {
    char path[PLOT_PATH_MAX];
    plotting_path(job, path);
    pass->refused.push_back({job->write_drive, job->start_nonce, job->nonces, path, job->write_refusal});
    job->write_refusal.clear();
    pass->end_pass = true;  // the job list changes before the next walk
  }
}

// Files refused at their file system's largest file that claim no nonce
// are planned anew within it (with any other file of the run past it),
// between two walks of the job list, which this changes; their drive goes
// on. The user is told either way: a file that could not be planned anew
// keeps its drive stopped, as a failing disk does.
void plan_anew_within_limits(plotter_s* p, std::vector<job_refusal_s>* refused) {
  std::vector<session_refit_s> refits = session_fit_file_limits(p, p->scatter);
  for (const job_refusal_s& f : *refused) {
    report_s r;
    r.what = "Could not write file:";
    r.path = f.path;
    r.reason = f.reason;
    const session_refit_s* refit = nullptr;
    for (const session_refit_s& e : refits)
      if (e.write_drive == f.drive && e.start == f.start && e.nonces == f.nonces) refit = &e;
    if (!refit) {
      r.kept = ENGINE_KEPT_TOO_LARGE;
      engine_drive_failed(f.drive, r);
      continue;
    }
    drive_set_failed(f.drive, false);
    r.title = "Files planned anew";
    r.kept = session_refit_kept(*refit) + " The run goes on.";
    report_to_user_later(r, [](const char* title, const char* text) { engine_message(false, nullptr, title, text); });
  }
  refused->clear();
}

void visit_job(plotter_s* p, job_s* job, pass_s* pass) {
  if (job_waits_for_disk(job)) {
    visit_waiting_for_disk(p, job, pass);
    return;
  }
  switch (job->state.load()) {
    case JOB_DONE:
      return;
    case JOB_MOVING:
      pass->all_done = false;
      return;
    case JOB_WRITTEN:
      visit_written(p, job, pass);
      // A file finished on its staging drive for a target that failed
      // meanwhile waits there for it.
      if (job->state == JOB_STAGED && !job_waits_for_disk(job))
        visit_staged(p, job, pass);
      else
        pass->all_done = false;
      return;
    case JOB_STAGED:
      visit_staged(p, job, pass);
      return;
    case JOB_NEW:
      visit_new(p, job, pass);
      return;
    case JOB_PLOTTING:
      visit_plotting(p, job, pass);
      return;
    default:
      util_assert(0, false, __FILE__, __LINE__);
      pass->all_done = false;
      return;
  }
}

void finish(plotter_s* p, pass_s pass) {
  collect_tasks(p);
  bool stopped = plotter_stop_requested(&p->stop);
  // Files are deleted only when the user asked for it; a stop this thread
  // made itself (a file it could not open or create) keeps them for resume.
  bool remove = stopped && !pass.self_stop && !p->keep_files;
  for (job_s* job : p->jobs) {
    // A file whose last batch ended after its job's last visit is complete:
    // it takes its final name now rather than be plotted again next time.
    if (job->state == JOB_WRITTEN && job->fd && !job_waits_for_disk(job)) visit_written(p, job, &pass);
    if (job->state != JOB_PLOTTING && job->state != JOB_WRITTEN) continue;
    if (job->fd) {
      sys_close(job->fd);
      job->fd = 0;
    }
    if (remove) {
      char path[PLOT_PATH_MAX];
      plotting_path(job, path);
      sys_unlink(path);
    }
  }
  // A file next in line that never got its drive's slot leaves none behind.
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    for (job_s* job : p->jobs)
      if (job->write_drive && job->write_drive->job_next_in == job) job->write_drive->job_next_in = nullptr;
  }
  sys_log("Work thread ended\n");
  sys_work_thread_hook(false);
  if (!stopped)
    ui_task_post([p]() {
      p->finished = true;
      if (p->finished_callback) p->finished_callback();
    });
}

}  // namespace

void engine_plan_zero_fill(const plotter_s* p, job_s* job, uint64_t file_size) {
  const drive_s* w = job->write_drive;
  const uint64_t first = job->nonces_done.load(std::memory_order_relaxed);
  uint64_t zeros = 0;
  if (w && w->fills_gaps && first < job->nonces && p->nonces_per_buffer != 0)
    zeros = plot_file_zero_fill_bytes(job->nonces, first, std::min(job->nonces - first, p->nonces_per_buffer),
                                      w->sector_size, file_size / 4096 * 4096);
  job->zero_fill_bytes.store(job->bytes_zeroed.load(std::memory_order_relaxed) + zeros, std::memory_order_relaxed);
}

void thread_proc(plotter_s* p) {
  sys_work_thread_hook(true);
  pass_s pass{};
  while (!plotter_stop_requested(&p->stop) && !p->jobs.empty()) {
    if (plotter_is_paused(p)) {
      p->holding.store(true, std::memory_order_relaxed);
      // A pause starts nothing new, but a file whose last batch is on the
      // disk is finished: it takes its final name now, and a run that this
      // completes ends, rather than wait for Resume with 100 % shown.
      bool all_done = true;
      for (job_s* job : p->jobs) {
        if (job->state == JOB_WRITTEN && job->fd && !job_waits_for_disk(job)) visit_written(p, job, &pass);
        const int state = job->state;
        all_done = all_done && (state == JOB_DONE || ((state == JOB_NEW || state == JOB_STAGED) && job_waits_for_disk(job)));
      }
      if (all_done) break;
      sleep_seconds(0.1);
      continue;
    }
    p->holding.store(false, std::memory_order_relaxed);
    if (!pass.refused.empty()) plan_anew_within_limits(p, &pass.refused);
    pass.now = sys_time();
    pass.all_done = true;
    pass.work = false;
    pass.end_pass = false;
    bool ended_early = false;
    for (job_s* job : p->jobs) {
      visit_job(p, job, &pass);
      if (pass.end_pass) {
        ended_early = true;
        break;
      }
    }
    if (!ended_early && pass.all_done) break;
    // Nothing could move on this pass (every job waits for a write, a move,
    // a drive or free space): sleep rather than spin until one ends.
    if (!pass.work) sleep_seconds(0.016);
  }
  finish(p, pass);
  p->ended.store(true, std::memory_order_release);
}
