// This program's own fallocate comes before libc's; off, it hands on to the
// next definition (libc's, or a sanitizer's). No libc header that declares
// fallocate is included here, so the declarations cannot clash.
#include "fallocate_zeros.h"

#include <dlfcn.h>
#include <stdio.h>

#include <atomic>

extern "C" {
int open(const char* path, int flags, ...);
int close(int fd);
long pwrite(int fd, const void* buf, unsigned long n, long offset);
}

namespace {

std::atomic<bool> g_on{false};
std::atomic<long> g_calls{0};

using fallocate_f = int (*)(int, int, long, long);

// The zeros go through a descriptor of its own, without the caller's
// O_DIRECT, so that any range is written as asked.
int write_zeros(int fd, long offset, long len) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int out = open(path, 01 /* O_WRONLY */);
  if (out < 0) return -1;
  static const char zeros[65536] = {};
  for (long done = 0; done < len;) {
    long step = len - done < (long)sizeof zeros ? len - done : (long)sizeof zeros;
    long n = pwrite(out, zeros, (unsigned long)step, offset + done);
    if (n <= 0) {
      close(out);
      return -1;
    }
    done += n;
  }
  close(out);
  return 0;
}

int stand_in(const char* name, int fd, int mode, long offset, long len) {
  if (!g_on.load()) {
    static auto next = reinterpret_cast<fallocate_f>(dlsym(RTLD_NEXT, "fallocate"));
    static auto next64 = reinterpret_cast<fallocate_f>(dlsym(RTLD_NEXT, "fallocate64"));
    return name[9] == '6' ? next64(fd, mode, offset, len) : next(fd, mode, offset, len);
  }
  g_calls.fetch_add(1);
  return write_zeros(fd, offset, len);
}

}  // namespace

namespace fallocate_zeros {

void set(bool on) {
  g_calls = 0;
  g_on = on;
}

long calls() { return g_calls.load(); }

}  // namespace fallocate_zeros

extern "C" {

int fallocate(int fd, int mode, long offset, long len) { return stand_in("fallocate", fd, mode, offset, len); }
int fallocate64(int fd, int mode, long offset, long len) { return stand_in("fallocate64", fd, mode, offset, len); }

}
