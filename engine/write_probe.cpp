// The short timed probe of a write drive that the buffering choice of a run
// weighs when no batch has been written to the drive in this process yet:
// scoop rows of the sizes the run's batches would have, written with direct
// I/O at the distance they lie apart in the plan's file, then the sync and
// resume marker that end a batch. What they took is counted as the drive's
// timed batches (drive_add_batch_timing), exactly like real batches.
//
// It writes as a plot file is written on that file system: its rows are
// preallocated where the plot's file would be, and written into a file that
// grows where it would grow (FUSE disks, which refuse fallocate, are timed
// on their own figures that way). Where the file system fills gaps with
// zeros, a plot file is written front to back, and so are the probe's rows
// and its last sector.
//
// The rows go into a file without a name (O_TMPFILE) in the drive's folder,
// or, where the file system has none, into one whose name is gone again
// before anything is written to it: no crash can leave the probe behind,
// and its blocks are free again for the plot that follows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "engine/engine_internal.h"
#include "engine/plot_file.h"
#include "engine/plotter.h"
#include "platform/sys_linux.h"

namespace {

using probe_clock = std::chrono::steady_clock;

uint64_t nanoseconds(probe_clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

int open_probe_file(const char* folder) {
  int fd = open(folder, O_TMPFILE | O_RDWR | O_DIRECT | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  const std::string path = std::string(folder) + "/.veldgrain_write_probe_" + std::to_string(getpid());
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (unlink(path.c_str()) != 0) {
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

// One size of rows: where its next row goes and what its rows took.
struct probe_rows_s {
  uint64_t bytes;
  uint64_t rows = 0;
  uint64_t ns = 0;
};

}  // namespace

bool drive_probe_writes(drive_s* d, uint64_t file_nonces, const uint64_t* row_bytes, int sizes, probe_s* out) {
  *out = probe_s{};
  if (!d || file_nonces == 0 || sizes <= 0 || sizes > 2) return false;
  probe_rows_s rows[2] = {{row_bytes[0]}, {sizes > 1 ? row_bytes[1] : 0}};
  uint64_t largest = 0, span = 0;
  for (int i = 0; i < sizes; i++) {
    if (rows[i].bytes == 0 || rows[i].bytes % 4096 != 0) return false;
    largest = std::max(largest, rows[i].bytes);
    span += rows[i].bytes;
  }
  sys_fs_info_s fs;
  sys_fs_info(d->path, &fs);
  const bool in_order = fs.fills_gaps || d->fills_gaps;
  // A row of the file lies a scoop of all its nonces after the one before;
  // each size writes its rows side by side in those places. In order, they
  // follow each other.
  const uint64_t stride = in_order ? span : std::max<uint64_t>(file_nonces * PLOT_SCOOP_BYTES, span);
  const uint64_t sector = plot_file_marker_bytes(d->sector_size);

  int fd = open_probe_file(d->path);
  if (fd < 0) return false;
  uint8_t* data = static_cast<uint8_t*>(sys_aligned_alloc(4096, std::max(largest, sector)));
  if (!data) {
    close(fd);
    return false;
  }
  memset(data, 0x5A, std::max(largest, sector));

  // Short on any disk: a quarter of a second once each size has 16 rows, at
  // most 256 rows or 64 MiB per size, and never past two seconds once each
  // has 4.
  const auto begin = probe_clock::now();
  bool ok = true;
  uint64_t end = 0;  // where the rows written end
  for (uint64_t block = 0; ok; block++) {
    const double seconds = std::chrono::duration<double>(probe_clock::now() - begin).count();
    bool enough = true, some = true;
    for (int i = 0; i < sizes; i++) {
      enough = enough && (rows[i].rows >= 256 || rows[i].rows * rows[i].bytes >= (64ull << 20) ||
                          (rows[i].rows >= 16 && seconds >= 0.25));
      some = some && rows[i].rows >= 4;
    }
    if (enough || (some && seconds >= 2.0)) break;
    for (int i = 0; i < sizes && ok; i++) {
      const uint64_t at_row = i == 0 ? 0 : rows[0].bytes;
      for (int k = 0; k < 8 && ok; k++) {
        const uint64_t at = (block * 8 + k) * stride + at_row;
        // Where the plot's own space is preallocated, the probe's rows are
        // too, and only they.
        ok = sys_preallocate(fs, fd, at, rows[i].bytes) != SYS_ALLOC_FAILED;
        if (!ok) break;
        const auto t0 = probe_clock::now();
        ok = pwrite(fd, data, rows[i].bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(rows[i].bytes);
        rows[i].ns += nanoseconds(probe_clock::now() - t0);
        rows[i].rows++;
        end = std::max(end, at + rows[i].bytes);
      }
    }
  }
  // A batch ends with the sync and the resume marker in the file's last
  // sector; in order, with the sync and the sector that follows its rows
  // (where a file of one batch is sealed).
  uint64_t end_ns = 0;
  if (ok) {
    const uint64_t marker_at = in_order ? end : plot_file_bytes(file_nonces) - sector;
    ok = sys_preallocate(fs, fd, marker_at, sector) != SYS_ALLOC_FAILED;
    const auto t0 = probe_clock::now();
    if (in_order)
      ok = ok && sys_sync_data(fd) &&
           pwrite(fd, data, sector, static_cast<off_t>(marker_at)) == static_cast<ssize_t>(sector);
    else
      ok = ok && plot_file_mark(fd, file_nonces, d->sector_size, 0);
    end_ns = nanoseconds(probe_clock::now() - t0);
  }
  const int err = errno;
  sys_aligned_free(data);
  close(fd);
  if (!ok) {
    sys_log("Could not time writes into %s before the first batch (%s): the buffering choice goes by assumed "
            "figures\n",
            d->path, strerror(err));
    return false;
  }
  for (int i = 0; i < sizes; i++) {
    drive_add_batch_timing(d, rows[i].bytes, rows[i].rows, rows[i].ns, end_ns);
    out->rows[i] = rows[i].rows;
    out->row_bytes[i] = rows[i].bytes;
  }
  out->sizes = sizes;
  out->seconds = std::chrono::duration<double>(probe_clock::now() - begin).count();
  return true;
}
