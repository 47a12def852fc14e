// The batch write: one RAM batch goes into its place in the preallocated
// direct-I/O plot file, scoop row by scoop row, followed by the resume marker
// in the file's last sector unless the batch completes the file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "engine/engine_internal.h"
#include "engine/plot_file.h"
#include "engine/plotter.h"
#include "engine/session.h"
#include "platform/sys_linux.h"
#include "platform/util.h"

namespace {

uint64_t drive_sector(const job_s* job) { return job->write_drive ? job->write_drive->sector_size : 0; }

// A batch that cannot be written stops its drive, not the run: the file
// keeps what is on it and its previous marker (the batch is written again at
// a resume), the user learns which file failed, where and why, and the other
// drives go on.
void write_failed(job_s* job, const std::string& where) {
  int err = errno;
  char path[PLOT_PATH_MAX];
  job_path(job, PLOT_PATH_MAX, path, 0);
  text_append(PLOT_PATH_MAX, path, PLOT_FILE_PLOTTING);
  report_s r;
  r.what = "Could not write file:";
  r.path = path;
  r.reason = report_reason(err) + " (" + where + ")";
  r.kept = ENGINE_KEPT_PLOTTING;
  engine_drive_failed(job->write_drive, r);
}

// A row write refused by the file system for its place (EFBIG, or EPERM as
// fusefat gives past 2 GiB) is no failing disk: it would be refused at the
// same byte at every start. The drive learns the limit, so that a plan made
// from it keeps its files below that, and the user is told so in words.
bool refused_for_its_place(int err) { return err == EFBIG || err == EPERM || err == EOVERFLOW; }

// at: the refused row's offset; taken: where the rows written before it
// end, the most the file system is known to take.
void write_refused(job_s* job, uint64_t at, uint64_t taken) {
  int err = errno;
  drive_s* d = job->write_drive;
  char path[PLOT_PATH_MAX];
  job_path(job, PLOT_PATH_MAX, path, 0);
  text_append(PLOT_PATH_MAX, path, PLOT_FILE_PLOTTING);
  const std::string fs = d->fs_name[0] ? std::string(" (") + d->fs_name + ")" : std::string();
  report_s r;
  r.what = "Could not write file:";
  r.path = path;
  r.reason = report_reason(err) + " (at byte " + std::to_string(at) + "): the file system of " + d->path + fs +
             " takes no file reaching past byte " + std::to_string(taken) + " (" + format_size(taken, true, "") +
             "), so this file cannot be completed there";
  engine_file_refused(job, r, taken);
}

// Where the file being written ends, on a drive whose file system fills
// gaps (drive_s::fills_gaps); UINT64_MAX elsewhere, where files are
// preallocated or keep holes and nothing is filled.
struct zero_fill_s {
  uint64_t end;
};

// Before a write at offset at: the zeros
// the file system would put between the file's end and at, written here in
// order and counted as the file's progress, so that a disk written twice is
// seen filling rather than standing at 0 %, and a stop during it leaves a
// file that the next start goes on filling from its end. False when the run
// stopped or the drive failed (told here).
bool zeros_up_to(job_s* job, zero_fill_s* fill, uint64_t at, volatile bool* stop) {
  if (fill->end >= at) return true;
  const int filled = plot_file_fill_zeros(job->fd, &fill->end, at, [job, stop](uint64_t bytes) {
    job->bytes_zeroed.fetch_add(bytes, std::memory_order_relaxed);
    drive_add_bytes_zeroed(job->write_drive, bytes);
    return !plotter_stop_requested(stop);
  });
  if (filled == PLOT_FILE_DONE) return true;
  if (filled == PLOT_FILE_FAILED && refused_for_its_place(errno) && fill->end != 0)
    write_refused(job, fill->end, fill->end);
  else if (filled == PLOT_FILE_FAILED)
    write_failed(job, "while filling it with zeros at byte " + std::to_string(fill->end));
  return false;
}

}  // namespace

void engine_file_refused(job_s* job, const report_s& told, uint64_t taken) {
  drive_s* d = job->write_drive;
  uint64_t known = __atomic_load_n(&d->max_file_bytes, __ATOMIC_RELAXED);
  if (known == 0 || taken < known) __atomic_store_n(&d->max_file_bytes, taken, __ATOMIC_RELAXED);
  __atomic_store_n(&d->max_file_learned, true, __ATOMIC_RELAXED);
  if (session_file_limit_nonces(d) == 0) {
    // Not one batch fits below the limit: nothing can be planned there.
    report_s r = told;
    r.kept = ENGINE_KEPT_TOO_LARGE;
    engine_drive_failed(d, r);
    return;
  }
  // Its jobs wait, and this one gives back what it holds, until the work
  // thread has planned its nonces anew (or found that its file claims some,
  // and tells why the drive stops); it tells the user then.
  job->refusal_what = told.what;
  job->write_refusal = told.reason;
  drive_set_failed(d, true);
}

void job_write(plotter_s* p, job_s* job, uint64_t first, uint64_t count, volatile bool* stop) {
  const uint64_t n = job->nonces;
  buffer_s* buf = job->write_buffer;
  util_assert(count <= n, false, __FILE__, __LINE__);
  util_assert(buf && buf->data && buf->progress.load() == 0, false, __FILE__, __LINE__);
  {
    // The drive's slots change under the lock, also on other threads.
    std::lock_guard<std::mutex> lock(p->mutex);
    util_assert(job->write_drive && job->write_drive->job_writing_in == job, false, __FILE__, __LINE__);
  }
  util_assert(job->state == JOB_PLOTTING, false, __FILE__, __LINE__);
  util_assert(first + count <= n, false, __FILE__, __LINE__);
  if (!buf || !buf->data) return;  // nothing to write from; the batch stays unwritten

  const uint64_t run = count * PLOT_SCOOP_BYTES;
  // The final batch keeps the marker's place for last (see plot_file_seal):
  // its last row is written without that sector first.
  const uint64_t seal = plot_file_marker_bytes(drive_sector(job));
  const bool sealing = first + count == n && run >= seal && (run - seal) % 4096 == 0;
  bool stopped = false;
  zero_fill_s fill{UINT64_MAX};
  if (job->write_drive && job->write_drive->fills_gaps) {
    fill.end = sys_file_size(job->fd) / 4096 * 4096;
    // Exact now that the batch and the file's end are known.
    const uint64_t zeros = plot_file_zero_fill_bytes(n, first, count, drive_sector(job), fill.end);
    job->zero_fill_bytes.store(job->bytes_zeroed.load() + zeros);
    const char* fs = job->write_drive->fs_name;
    if (zeros != 0)
      sys_log("Filling %llu with %s of zeros before its first batch's rows, front to back: the file system of "
              "%s%s%s%s keeps no holes\n",
              (unsigned long long)job->start_nonce, format_size(zeros, false, ""), job->write_drive->path,
              fs[0] ? " (" : "", fs, fs[0] ? ")" : "");
  }
  // The drive's cost per row of this size and fixed cost per batch are
  // timed here, for the buffering choice of later runs.
  const auto rows_begin = std::chrono::steady_clock::now();
  for (uint64_t s = 0; s < PLOT_SCOOPS; s++) {
    const uint8_t* row = buf->data + s * buf->capacity * PLOT_SCOOP_BYTES;
    uint64_t at = plot_file_scoop_offset(n, s, first);
    if (!zeros_up_to(job, &fill, at, stop)) {
      stopped = true;
      break;
    }
    bool written;
    if (sealing && s == PLOT_SCOOPS - 1) {
      written = run == seal || sys_write_at(job->fd, at, run - seal, row);
      if (written && !plot_file_seal(job->fd, n, drive_sector(job), row + run - seal)) {
        write_failed(job, "while writing its last sector");
        stopped = true;
        break;
      }
    } else {
      written = sys_write_at(job->fd, at, run, row);
    }
    if (!written && refused_for_its_place(errno) && s != 0) {
      write_refused(job, at, plot_file_scoop_offset(n, s - 1, first) + run);
      stopped = true;
      break;
    }
    if (!written) {
      write_failed(job, "at byte " + std::to_string(at));
      stopped = true;
      break;
    }
    if (s % 32 == 0 && plotter_stop_requested(stop)) {
      stopped = true;
      break;
    }
    if (fill.end != UINT64_MAX) fill.end = std::max(fill.end, at + run);
    buf->progress.fetch_add(run);
    job->bytes_written.fetch_add(run, std::memory_order_relaxed);
    if (job->write_drive) drive_add_bytes_in(job->write_drive, run);
  }

  const auto rows_end = std::chrono::steady_clock::now();
  if (!stopped && first + count < n &&
      !zeros_up_to(job, &fill, plot_file_bytes(n) - plot_file_marker_bytes(drive_sector(job)), stop))
    stopped = true;
  const bool marking = !stopped && first + count < n;
  if (marking && !plot_file_mark(job->fd, n, drive_sector(job), first + count)) {
    // The marker's place is the file's last sector: a file system that takes
    // every row of the batch may still refuse a file reaching that far.
    if (refused_for_its_place(errno))
      write_refused(job, plot_file_bytes(n) - seal, plot_file_scoop_offset(n, PLOT_SCOOPS - 1, first) + run);
    else
      write_failed(job, "while saving its resume marker");
    stopped = true;
  }
  if (marking && !stopped && job->write_drive) {
    auto ns = [](std::chrono::steady_clock::duration d) {
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    };
    drive_add_batch_timing(job->write_drive, run, PLOT_SCOOPS, ns(rows_end - rows_begin),
                           ns(std::chrono::steady_clock::now() - rows_end));
  }

  if (p->double_buffer == 0) {
    // Screens copy the buffer pointers under the mutex; the swap is done
    // under it too so that no copy sees one buffer in both places.
    std::lock_guard<std::mutex> lock(p->mutex);
    if (job->compute_buffer) job->compute_buffer->progress.exchange(0);
    buf->progress.exchange(0);
    std::swap(job->compute_buffer, job->write_buffer);
    util_assert(job->compute_buffer && job->compute_buffer->data, false, __FILE__, __LINE__);
  }

  // Last: the work thread may take the buffers and the file once it sees it.
  if (!stopped && first + count == n) job->state = JOB_WRITTEN;
}
