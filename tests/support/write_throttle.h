// A disk that writes as slowly as a test needs: this process is moved into
// a block-I/O cgroup of its own whose write limit (writes per second) holds
// only the device given, e.g. a loop_fs_s's. A limit of 1 holds a batch
// write of 4096 rows for more than an hour, as good as a disk that stopped
// answering; 0 lifts the limit, and writes held by it go on at once. Needs
// root and the cgroup v1 blkio controller; ok() is false (why says what
// is missing) elsewhere, so that the test can skip. The process is back in
// its own cgroup and the limit gone when the write_throttle_s goes out of
// scope, whether the test passed or not.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

struct write_throttle_s {
  std::string group, device_numbers, why;
  bool joined = false;

  explicit write_throttle_s(const std::string& device) {
    const std::string root = "/sys/fs/cgroup/blkio";
    struct stat st;
    if (geteuid() != 0) {
      why = "needs root";
      return;
    }
    if (stat((root + "/blkio.throttle.write_iops_device").c_str(), &st) != 0) {
      why = "no cgroup v1 blkio throttle";
      return;
    }
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      why = "no block device " + device;
      return;
    }
    device_numbers = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    group = root + "/vg_test_throttle_" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0 || !put(group + "/cgroup.procs", std::to_string(getpid()))) {
      why = "cannot join a blkio cgroup";
      return;
    }
    joined = true;
  }
  ~write_throttle_s() {
    if (group.empty()) return;
    if (joined) {
      limit_writes(0);
      put("/sys/fs/cgroup/blkio/cgroup.procs", std::to_string(getpid()));
    }
    rmdir(group.c_str());
  }
  write_throttle_s(const write_throttle_s&) = delete;
  write_throttle_s& operator=(const write_throttle_s&) = delete;

  bool ok() const { return joined; }
  // Writes per second to the device from this process; 0 = no limit.
  bool limit_writes(unsigned per_second) {
    return put(group + "/blkio.throttle.write_iops_device", device_numbers + " " + std::to_string(per_second));
  }

  static bool put(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
};
