/* The crash of a run at a chosen point, as SQLite's crash tests make them:
 * preloaded into the program, it counts the program's calls of each class
 * below, across all of its threads, and right after the Nth call of one
 * class it ends the program there:
 *   write     write, pwrite           data into a file
 *   datasync  fdatasync
 *   fsync     fsync                   a file or a folder
 *   fallocate fallocate
 *   rename    rename
 *   unlink    unlink
 *   copy      sendfile, copy_file_range
 *   range     sync_file_range
 *   save      a rename onto config.yml (a save of the settings is complete)
 * Only calls on the disks named in VG_CRASH_COUNTED (mount points, ':'
 * between them) count, and none on config.yml or its temporary copies but
 * the save itself: the program's other calls (its window, its log) come at
 * times no run repeats, and the plot files' calls are what a point names.
 *   VG_CRASH_CLASS, VG_CRASH_AT   the class and N (1 is the first call)
 *   VG_CRASH_MODE   kill: SIGKILL, as kill -9 or a crash of the program;
 *                   power: every disk of VG_CRASH_DISKS (mount points) is
 *                   shut down without flushing its journal
 *                   (EXT4_IOC_SHUTDOWN), as a power cut leaves it, and then
 *                   the program is killed
 *   VG_CRASH_NOTE   a file that receives the point's call ("class N path")
 *                   when it is reached; with VG_CRASH_TRACE set, every
 *                   counted call, for choosing points. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/types.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#define GOING_FLAGS_NOLOGFLUSH 2

enum { C_WRITE, C_DATASYNC, C_FSYNC, C_FALLOCATE, C_RENAME, C_UNLINK, C_COPY, C_RANGE, C_SAVE, C_COUNT };
static const char* const k_names[C_COUNT] = {"write", "datasync", "fsync", "fallocate", "rename",
                                             "unlink", "copy", "range", "save"};

static atomic_long g_calls[C_COUNT];
static atomic_int g_ready;
static int g_class = -1;
static long g_at;
static int g_power;
static int g_trace;
static dev_t g_devices[8];
static int g_device_count;

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void init(void) {
  if (atomic_load(&g_ready)) return;
  const char* cls = getenv("VG_CRASH_CLASS");
  const char* at = getenv("VG_CRASH_AT");
  for (int i = 0; cls && i < C_COUNT; i++)
    if (strcmp(cls, k_names[i]) == 0) g_class = i;
  g_at = at ? atol(at) : 0;
  const char* mode = getenv("VG_CRASH_MODE");
  g_power = mode && strcmp(mode, "power") == 0;
  g_trace = getenv("VG_CRASH_TRACE") != NULL;
  const char* counted = getenv("VG_CRASH_COUNTED");
  char list[4096];
  snprintf(list, sizeof list, "%s", counted ? counted : "");
  int n = 0;
  for (char* save = NULL, *p = strtok_r(list, ":", &save); p && n < 8; p = strtok_r(NULL, ":", &save)) {
    struct stat st;
    if (stat(p, &st) == 0) g_devices[n++] = st.st_dev;
  }
  g_device_count = n;
  atomic_store(&g_ready, 1);
}

static int on_counted_disk(dev_t dev) {
  for (int i = 0; i < g_device_count; i++)
    if (g_devices[i] == dev) return 1;
  return 0;
}

static int is_config(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  return strncmp(base, "config.yml", 10) == 0;
}

/* The file a descriptor is open on, when it is on a counted disk and is not
 * config.yml's; "" otherwise. */
static int fd_counted(int fd, char* path, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !on_counted_disk(st.st_dev) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, size - 1);
  path[n > 0 ? n : 0] = 0;
  return !is_config(path);
}

/* Whether a path names a place on a counted disk: its folder is looked at,
 * as the file itself may be gone (unlink) or not there yet (rename). */
static int path_counted(const char* path) {
  char folder[4096];
  snprintf(folder, sizeof folder, "%s", path);
  char* slash = strrchr(folder, '/');
  if (slash == folder)
    folder[1] = 0;
  else if (slash)
    *slash = 0;
  else
    snprintf(folder, sizeof folder, ".");
  struct stat st;
  return stat(folder, &st) == 0 && on_counted_disk(st.st_dev);
}

static void note(const char* what, long n, const char* path) {
  const char* file = getenv("VG_CRASH_NOTE");
  if (!file) return;
  int fd = (int)syscall(SYS_open, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4400];
  int len = snprintf(line, sizeof line, "%s %ld %s\n", what, n, path);
  if (len > 0) syscall(SYS_write, fd, line, (size_t)(len < (int)sizeof line ? len : (int)sizeof line - 1));
  syscall(SYS_close, fd);
}

static void end_here(void) {
  if (g_power) {
    const char* disks = getenv("VG_CRASH_DISKS");
    char list[4096];
    snprintf(list, sizeof list, "%s", disks ? disks : "");
    for (char* save = NULL, *p = strtok_r(list, ":", &save); p; p = strtok_r(NULL, ":", &save)) {
      int fd = (int)syscall(SYS_open, p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      __u32 flags = GOING_FLAGS_NOLOGFLUSH;
      ioctl(fd, EXT4_IOC_SHUTDOWN, &flags);
      syscall(SYS_close, fd);
    }
  }
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

/* Called after a counted call has returned. */
static void counted(int cls, const char* path) {
  long n = atomic_fetch_add(&g_calls[cls], 1) + 1;
  if (g_trace) note(k_names[cls], n, path);
  if (cls != g_class || n != g_at) return;
  note(k_names[cls], n, path);
  end_here();
}

static void fd_call(int cls, int fd) {
  init();
  char path[4096];
  if (fd_counted(fd, path, sizeof path)) counted(cls, path);
}

ssize_t write(int fd, const void* buf, size_t n) {
  ssize_t r = NEXT(write)(fd, buf, n);
  fd_call(C_WRITE, fd);
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  ssize_t r = NEXT(pwrite)(fd, buf, n, at);
  fd_call(C_WRITE, fd);
  return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  ssize_t r = NEXT(pwrite64)(fd, buf, n, at);
  fd_call(C_WRITE, fd);
  return r;
}

int fdatasync(int fd) {
  int r = NEXT(fdatasync)(fd);
  fd_call(C_DATASYNC, fd);
  return r;
}

int fsync(int fd) {
  int r = NEXT(fsync)(fd);
  fd_call(C_FSYNC, fd);
  return r;
}

int fallocate(int fd, int mode, off_t at, off_t len) {
  int r = NEXT(fallocate)(fd, mode, at, len);
  fd_call(C_FALLOCATE, fd);
  return r;
}

int fallocate64(int fd, int mode, off64_t at, off64_t len) {
  int r = NEXT(fallocate64)(fd, mode, at, len);
  fd_call(C_FALLOCATE, fd);
  return r;
}

ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  ssize_t r = NEXT(sendfile)(out, in, at, n);
  fd_call(C_COPY, out);
  return r;
}

ssize_t sendfile64(int out, int in, off64_t* at, size_t n) {
  ssize_t r = NEXT(sendfile64)(out, in, at, n);
  fd_call(C_COPY, out);
  return r;
}

ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned flags) {
  ssize_t r = NEXT(copy_file_range)(in, in_at, out, out_at, n, flags);
  fd_call(C_COPY, out);
  return r;
}

int sync_file_range(int fd, off64_t at, off64_t n, unsigned flags) {
  int r = NEXT(sync_file_range)(fd, at, n, flags);
  fd_call(C_RANGE, fd);
  return r;
}

int rename(const char* from, const char* to) {
  init();
  int counts = path_counted(to);
  int r = NEXT(rename)(from, to);
  if (is_config(to)) {
    if (r == 0 && strcmp(strrchr(to, '/') ? strrchr(to, '/') + 1 : to, "config.yml") == 0) counted(C_SAVE, to);
  } else if (counts) {
    counted(C_RENAME, to);
  }
  return r;
}

int unlink(const char* path) {
  init();
  int counts = path_counted(path) && !is_config(path);
  int r = NEXT(unlink)(path);
  if (counts) counted(C_UNLINK, path);
  return r;
}
