// A small ext4 file system on a loop device, mounted in a temporary folder,
// for tests of full disks, read-only folders, failing disks and power cuts;
// or one of the other file systems miners use: "btrfs", "xfs", "ext2", "ext3", "fat32",
// "exfat" and "ntfs" (the last three through FUSE, fusefat, exfat-fuse and
// ntfs-3g, as this kernel may have no module for them). Needs root, loop devices and the
// file system's tools; ok() is false (with the reason in why) where they are
// missing, so that the test can skip. Everything is unmounted and detached when the loop_fs_s goes
// out of scope, whether the test passed or not. A test killed by its runner
// (ctest's time limit kills with SIGKILL, which no handler sees) cannot do
// that: the next loop_fs_s made on the machine clears the mounts, loop
// devices and folders of every test process that no longer runs.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
// Stops the file system as a power cut would: what its journal has not
// committed yet is lost.
const unsigned LOOP_FS_GOING_NOLOGFLUSH = 2;

struct loop_fs_s {
  temp_dir_s base{"loopfs"};
  std::string image, device, mount_point, why;
  std::string options;
  std::string type;
  std::string mkfs_options;
  bool mounted = false;

  // size_mb of ext4 (or of the type given: "btrfs"), mounted with options
  // (e.g. "commit=60"), made with mkfs's own options added (e.g. "-b 1024").
  // The image is sparse: a disk of terabytes costs what mkfs writes.
  explicit loop_fs_s(unsigned size_mb, const std::string& mount_options = "", const std::string& fs_type = "ext4",
                     const std::string& mkfs_extra = "")
      : options(mount_options), type(fs_type), mkfs_options(mkfs_extra) {
    if (geteuid() != 0) {
      why = "needs root";
      return;
    }
    clear_leftovers();
    if (base.path.empty()) {
      why = "no temporary folder";
      return;
    }
    std::ofstream(base.file("owner")) << getpid() << "\n";
    image = base.file("fs.img");
    mount_point = base.file("mnt");
    std::string out;
    if (!run("truncate -s " + std::to_string(size_mb) + "M " + image, &out) ||
        !run(mkfs_command(), &out) || !run("losetup -f --show " + image, &device) ||
        device.empty()) {
      why = "no loop device or mkfs: " + out + device;
      device.clear();
      return;
    }
    if (mkdir(mount_point.c_str(), 0755) != 0 || !mount_now()) why = "mount failed";
  }
  ~loop_fs_s() {
    if (!image.empty()) failing(false);
    unmount();
    if (!device.empty()) run("losetup -d " + device, nullptr);
  }
  loop_fs_s(const loop_fs_s&) = delete;
  loop_fs_s& operator=(const loop_fs_s&) = delete;

  bool ok() const { return mounted; }
  std::string file(const std::string& name) const { return mount_point + "/" + name; }

  // The power cut: the file system stops without flushing its journal, then
  // it is mounted again as after a reboot.
  bool cut_power_and_remount() { return shut_down() && unmount() && mount_now(); }
  // The file system stops without flushing its journal: from then on every
  // call into it ends in EIO, as on a disk that died, until it is mounted
  // again (ext4 and xfs). A power cut alone: unmount() and mount_now() are
  // the reboot, once nothing holds a file of it open.
  bool shut_down() {
    int fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    unsigned flags = LOOP_FS_GOING_NOLOGFLUSH;
    bool cut = ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) == 0;
    close(fd);
    return cut;
  }

  // The disk fails: with its backing file immutable, every write the file
  // system sends to the device ends in EIO. Cleared again by failing(false).
  bool failing(bool on) { return run(std::string("chattr ") + (on ? "+i " : "-i ") + image, nullptr); }
  // After a failure: the file system is mounted again, its journal replayed,
  // and found writable before a test lays anything on the program. One that
  // the kernel keeps read-only (ext4 recorded the failure and a busy
  // machine's umount did not let go of the old mount) gets what a user
  // would give it, e2fsck, and is mounted once more; should it stay
  // read-only, false with why saying that the machine, not the program,
  // failed.
  bool remount() {
    if (!unmount() || !mount_now()) {
      why = "the machine: " + device + " could not be unmounted and mounted again at " + mount_point;
      return false;
    }
    std::string state;
    if (writable(&state)) return true;
    fprintf(stderr, "loop_fs: %s came back read-only (%s); repairing it with e2fsck\n", mount_point.c_str(),
            state.c_str());
    std::string out;
    if (type == "ext4" && unmount()) run("e2fsck -fy " + device, &out);
    if (mounted || mount_now()) {
      if (writable(&state)) return true;
    }
    why = "the machine: the file system on " + device + " stays read-only after the disk recovered (" + state +
          "; e2fsck: " + out + "), before the program wrote anything to it";
    return false;
  }

  // A file can be made, written and synced on the mounted file system;
  // state tells the mount's options and the error otherwise.
  bool writable(std::string* state) {
    const std::string probe = file(".loop_fs_probe");
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, "x", 1) == 1 && fsync(fd) == 0;
    int err = errno;
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
    if (ok) return true;
    std::string line;
    std::ifstream mounts("/proc/mounts");
    for (std::string l; std::getline(mounts, l);)
      if (l.find(" " + mount_point + " ") != std::string::npos) line = l;
    *state = std::string(strerror(err)) + "; mounted as: " + (line.empty() ? "not mounted" : line);
    return false;
  }

  // Bytes the file system has sent to its device so far (the kernel's
  // count for the loop device), once everything it holds is flushed there.
  uint64_t bytes_written() const {
    sync();
    std::ifstream in("/sys/block/" + device.substr(device.rfind('/') + 1) + "/stat");
    uint64_t v[7] = {};
    for (uint64_t& x : v) in >> x;
    return v[6] * 512;
  }

  bool remount_read_only() {
    return mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Writes zeros into a file until the file system has no block left: the
  // full disk a user meets (no blocks are reserved for root).
  void fill() {
    FILE* f = fopen(file("fill").c_str(), "wb");
    if (!f) return;
    static const char zeros[4096] = {};
    setvbuf(f, nullptr, _IONBF, 0);
    while (fwrite(zeros, 1, sizeof zeros, f) == sizeof zeros) {
    }
    while (fwrite(zeros, 1, 1, f) == 1) {
    }
    fclose(f);
  }

  std::string mkfs_command() const {
    const std::string image = mkfs_options.empty() ? this->image : mkfs_options + " " + this->image;
    if (type == "btrfs") return "mkfs.btrfs -q -f " + image;
    if (type == "xfs") return "mkfs.xfs -q -f " + image;
    if (type == "ext2") return "mkfs.ext2 -q -F -m 0 " + image;  // no fallocate: files grow as written
    if (type == "ext3") return "mkfs.ext3 -q -F -m 0 " + image;
    if (type == "fat32") return "mkfs.vfat -F 32 -S 512 -s 8 " + image;  // fusefat counts no free space with smaller clusters
    if (type == "exfat") return "mkfs.exfat " + image;
    if (type == "ntfs") return "mkfs.ntfs -Q -F " + image;
    return "mkfs.ext4 -q -F -m 0 " + image;
  }
  bool fuse() const { return type == "fat32" || type == "exfat" || type == "ntfs"; }

  bool mount_now() {
    if (fuse()) {
      std::string out;
      const char* driver = type == "fat32" ? "fusefat -o rw+ " : type == "ntfs" ? "ntfs-3g " : "mount.exfat-fuse ";
      mounted = run(driver + device + " " + mount_point, &out);
      if (!mounted) why = "FUSE mount failed: " + out;
      return mounted;
    }
    mounted = mount(device.c_str(), mount_point.c_str(), type.c_str(), 0, options.c_str()) == 0;
    return mounted;
  }
  // The disk comes back on another device number (another USB port, a
  // reboot that numbers disks anew): unmounted, attached to a second loop
  // device, the first one let go, mounted again.
  bool reattach_elsewhere() {
    std::string other;
    if (!unmount() || !run("losetup -f --show " + image, &other) || other.empty()) return false;
    run("losetup -d " + device, nullptr);
    device = other;
    return mount_now();
  }

  bool unmount() {
    if (!mounted) return true;
    // A file system that was shut down may still be busy for a moment.
    bool done = false;
    for (int i = 0; i < 100 && !(done = umount(mount_point.c_str()) == 0); i++) usleep(100000);
    if (!done) umount2(mount_point.c_str(), MNT_DETACH);
    mounted = false;
    return done;
  }

  // The mounts, loop devices and folders that loop_fs_s of test processes
  // which no longer run left behind.
  static void clear_leftovers() {
    const char* bases[] = {"/tmp", "/var/tmp", VG_SOURCE_DIR};
    for (const char* b : bases) {
      DIR* d = opendir(b);
      if (!d) continue;
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, 10, "vg_loopfs_") != 0) continue;
        const std::string dir = std::string(b) + "/" + name;
        long pid = 0;
        std::ifstream(dir + "/owner") >> pid;
        // No owner yet (being made) or an owner that still runs: not ours.
        if (pid <= 0 || kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        const std::string img = dir + "/fs.img", mnt = dir + "/mnt";
        fprintf(stderr, "loop_fs: clearing %s, left by test process %ld that no longer runs\n", dir.c_str(), pid);
        umount2(mnt.c_str(), MNT_DETACH);
        run("chattr -i " + img, nullptr);
        std::string devices;
        run("losetup -n -O NAME -j " + img, &devices);
        std::istringstream lines(devices);
        for (std::string dev; std::getline(lines, dev);)
          if (!dev.empty()) run("losetup -d " + dev, nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
      closedir(d);
    }
  }

  static bool run(const std::string& command, std::string* out) {
    FILE* f = popen((command + " 2>&1").c_str(), "r");
    if (!f) return false;
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) text += buf;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (out) *out = text;
    return pclose(f) == 0;
  }
};
