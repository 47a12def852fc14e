#include "app/drives.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <string>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <cstdlib>

#include "app/settings.h"
#include "engine/plot_file.h"
#include "engine/plots.h"
#include "engine/session.h"
#include "platform/sys_linux.h"
#include "platform/util.h"
#include "ui/report.h"
#include "ui/window.h"

std::vector<drive_s> g_ssds;
std::vector<drive_s> g_drives;
uint64_t g_start_nonce = 0;
uint64_t g_max_job_bytes = 0;
std::vector<std::string> g_ssds_unusable;

// Told from a worker (the stored settings are read on one at start), the
// message is handed to the window's thread, the only one GTK may be driven
// from.
static void app_message_window(const char* title, const char* text) {
  if (!window_on_main_thread()) {
    std::string t = title, x = text;
    ui_task_post([t, x] { g_app_message(t.c_str(), x.c_str()); });
    return;
  }
  window_message(g_window, title, "%s", text);
}
void (*g_app_message)(const char* title, const char* text) = app_message_window;

static bool app_question_window(const char* title, const char* text) {
  if (!window_on_main_thread()) return window_question_from_thread(g_window, nullptr, title, "%s", text);
  return window_question(g_window, title, "%s", text);
}
bool (*g_app_question)(const char* title, const char* text) = app_question_window;

void app_report(const report_s& r) {
  report_to_user(r, [](const char* title, const char* text) { g_app_message(title, text); });
}
bool g_plan_restored = false;
std::map<std::string, uint64_t> g_fs_file_limits;

namespace {

const uint64_t k_min_free_bytes = 134217727;  // a drive needs at least 128 MiB
const uint64_t k_logged_collision_steps = 64;

// What a plan says about the drives (limits, start nonces, collisions): the
// lists are planned again at every click, and a plan repeats every fact
// that still holds. A line is logged when the previous plan did not say it,
// so each fact appears once when it starts to hold (again after it had
// stopped), and once within one plan.
std::set<std::string> g_plan_said;    // by the previous plan
std::set<std::string> g_plan_saying;  // by the plan being made

void plan_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void plan_log(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (g_plan_saying.insert(line).second && g_plan_said.count(line) == 0) sys_log("%s", line);
}

// A limit in the GB its setting and the Fill prompt are given in, as
// precise as typed: 0.07 GB, 2.5 GB, 1000 GB.
std::string limit_text(uint64_t bytes) {
  char t[32];
  snprintf(t, sizeof t, "%g GB", static_cast<double>(bytes) / 1e9);
  return t;
}

// Nonces of one sector-rounding unit of the drive (256 for 16 KiB sectors).
uint64_t rounding_unit(const drive_s& d) { return std::max<uint64_t>(d.sector_size / 64, 1); }

uint64_t round_down(uint64_t n, uint64_t unit) { return n - n % unit; }

// Nonces of the largest plot file the drive's file system holds, in whole
// rounding units; 0 when it sets no limit of its own.
uint64_t file_limit_nonces(const drive_s& d) { return session_file_limit_nonces(&d); }

// Cuts a file size to what the drive's file system holds, saying so.
uint64_t fit_file_system(const drive_s& d, uint64_t f) {
  uint64_t limit = file_limit_nonces(d);
  if (limit == 0 || f <= limit) return f;
  plan_log("Files on %s are cut to %s: its file system (%s) holds files of at most %s\n", d.path,
           format_size(limit * PLOT_NONCE_BYTES, true, ""), d.fs_name, format_size(d.max_file_bytes, true, ""));
  return limit;
}

// A file system that has neither preallocation nor sparse files (exFAT,
// FAT) fills everything before a write with zeros, and a batch writes one
// row per scoop across its whole file: the disk would be written twice. It
// is written once where each file is written whole by one batch (its rows
// in order, front to back) or copied in order from a staging drive. Cuts a
// direct target's file size to the smallest batch of the settings, and
// says before Start how the disk is written.
uint64_t fit_written_once(const drive_s& t, const drive_s* ssd, uint64_t f) {
  if (!t.fills_gaps) return f;
  if (ssd && !g_ssd_scatter) {
    plan_log("Files on %s are written once: they are plotted on %s and copied there in order, as its file system "
             "(%s) has neither preallocation nor sparse files\n",
             t.path, ssd->path, t.fs_name);
    return f;
  }
  if (ssd) {
    plan_log("Files on %s are written twice: its file system (%s) has neither preallocation nor sparse files, so "
             "the rows scattered into its one file fill it with zeros first (without SSD scatter the files are "
             "copied there in order, once)\n",
             t.path, t.fs_name);
    return f;
  }
  uint64_t batch = round_down(plan_smallest_batch(settings_for_run(), g_resume_ram, g_ram_double_buffer,
                                                  (int)g_ssds.size(), (int)g_drives.size(), t.sector_size),
                              rounding_unit(t));
  if (batch == 0) {
    plan_log("Files on %s are written twice: its file system (%s) has neither preallocation nor sparse files, and "
             "the RAM to use holds no batch of a whole file, so the first batch of each fills it with zeros\n",
             t.path, t.fs_name);
    return f;
  }
  plan_log("Files on %s are written once: each holds at most one batch (%s), written whole from front to back, as "
           "its file system (%s) has neither preallocation nor sparse files\n",
           t.path, format_size(batch * PLOT_NONCE_BYTES, true, ""), t.fs_name);
  return std::min(f, batch);
}

// Where a folder lives: its file system and its canonical path. A path that
// cannot be resolved (a drive restored while unplugged) stands for itself.
struct place_s {
  uint64_t device = 0;
  std::string real;
  bool resolved = false;
};

place_s place_of(const char* path) {
  place_s p;
  p.resolved = sys_path_identity(path, &p.device, &p.real);
  if (!p.resolved) p.real = path_with_slash(path);
  return p;
}

// Where each listed drive's folder was when it was read, by path: lists are
// compared and plans made from these, never by asking the disks again (one
// that no longer answers would hold the window).
std::map<std::string, drive_place_s> g_drive_places;

// The place kept for a drive's folder; read now for one never read (a drive
// put in a list by other means).
place_s kept_place(const char* path) {
  auto it = g_drive_places.find(path);
  if (it == g_drive_places.end()) return place_of(path);
  place_s p;
  p.resolved = it->second.resolved;
  p.real = it->second.real;
  return p;
}

// The drive of the list that is this folder (at place p), under this or
// another spelling ("a", "a/", a symbolic link); null when none is.
const drive_s* same_place(const std::vector<drive_s>& list, const char* path, const place_s& p) {
  for (const drive_s& d : list) {
    if (strcmp(d.path, path) == 0) return &d;
    place_s q = kept_place(d.path);
    if (p.resolved == q.resolved && p.real == q.real) return &d;
  }
  return nullptr;
}

const drive_s* same_folder(const std::vector<drive_s>& list, const char* path) {
  return same_place(list, path, place_of(path));
}

// Paths the drive record cannot hold, and lists the screen cannot show, are
// refused outright rather than cut or overflowed.
bool drive_path_acceptable(const char* path) {
  size_t len = strlen(path);
  if (len == 0) {
    sys_log("Ignoring a drive with an empty path\n");
    return false;
  }
  if (len >= sizeof(drive_s::path)) {
    char text[128];
    snprintf(text, sizeof text, "This folder path is too long (%llu characters; at most %d are supported):",
             static_cast<unsigned long long>(len), static_cast<int>(sizeof(drive_s::path)) - 1);
    report_s r;
    r.title = "Sorry";
    r.what = text;
    r.path = path;
    app_report(r);
    return false;
  }
  return true;
}

// Why a folder cannot take plot files, in words; "" when it can. Free
// space is judged apart, so that a folder that is not there is never taken
// for a full one.
std::string folder_fault(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return "it does not exist (is its disk connected and mounted?)";
    if (err == ELOOP) return "its path is a loop of symbolic links";
    return "it cannot be reached (" + report_reason(err) + ")";
  }
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (access(path, W_OK | X_OK) != 0) {
    int err = errno;
    if (err == EROFS) return "its file system is read-only";
    return "it cannot be written to (" + report_reason(err) + ")";
  }
  return "";
}

bool drive_list_has_room(const std::vector<drive_s>& list, const char* path) {
  if (list.size() < DRIVE_LIST_MAX) return true;
  char text[128];
  snprintf(text, sizeof text, "A drive list holds at most %d drives; remove one first. Not added:", DRIVE_LIST_MAX);
  report_s r;
  r.title = "Sorry";
  r.what = text;
  r.path = path;
  app_report(r);
  return false;
}

drive_s drive_read(int kind, const char* path, const std::map<std::string, uint64_t>& limits = g_fs_file_limits) {
  drive_s d{};
  text_copy(d.path, path, sizeof d.path);
  d.is_ssd = kind == 0;
  d.scatter_start = ~0ull;
  d.free_bytes = sys_free_space(path, &d.total_bytes);
  sys_volume_info(path, sizeof d.volume_name, d.volume_name, d.fs_name, &d.serial);
  d.sector_size = sys_sector_size(path);
  // What the file system can hold is asked of it, not guessed from the
  // folder: FAT's files end at 4 GiB.
  sys_fs_info_s fs;
  if (sys_fs_info(path, &fs)) {
    text_copy(d.fs_name, fs.type.c_str(), sizeof d.fs_name);
    d.max_file_bytes = fs.max_file_bytes;
    d.fills_gaps = fs.fills_gaps;
  }
  // A limit an earlier run learned from a refused write.
  std::string id;
  if (!limits.empty() && sys_fs_identity(path, &id)) {
    auto it = limits.find(id);
    if (it != limits.end() && (d.max_file_bytes == 0 || it->second < d.max_file_bytes))
      d.max_file_bytes = it->second;
  }
  if (d.volume_name[0] == '\0') text_copy(d.volume_name, "No name", sizeof d.volume_name);
  if (d.serial == 0) {
    sys_log("Warning: failed to determine serial number of HDD %s\n", path);
    sys_random(sizeof d.serial, &d.serial);
  }
  return d;
}

bool ranges_share(uint64_t a, uint64_t b, uint64_t c, uint64_t n) {
  if (b == 0 || n == 0) return false;
  return a >= c ? a - c < n : c - a < b;
}

uint64_t range_end(uint64_t start, uint64_t count) { return start > ~0ull - count ? ~0ull : start + count; }

// The nonces taken, by the registered plots and by the files planned so far,
// as disjoint stretches (start -> end, the end saturated at 2^64 - 1). Every
// question the plan asks of it is one lookup, so a plan of n files costs
// n log n, not n times the files before it.
struct taken_s {
  std::map<uint64_t, uint64_t> stretches;

  void add(uint64_t start, uint64_t count) {
    if (count == 0) return;
    uint64_t end = range_end(start, count);
    auto it = stretches.upper_bound(start);
    if (it != stretches.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        start = prev->first;
        end = std::max(end, prev->second);
        it = stretches.erase(prev);
      }
    }
    while (it != stretches.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = stretches.erase(it);
    }
    stretches[start] = end;
  }
  // The end of the taken stretch that shares a nonce with [start, start +
  // count); 0 when none does. Stretches are disjoint, so only the last one
  // beginning before the range's end can reach into it.
  uint64_t collision_end(uint64_t start, uint64_t count) const {
    if (count == 0) return 0;
    auto it = stretches.lower_bound(range_end(start, count));
    if (it == stretches.begin()) return 0;
    --it;
    return it->second > start ? it->second : 0;
  }
};

taken_s taken_by_plots() {
  taken_s taken;
  if (g_plots)
    for (const auto& folder : g_plots->ranges)
      for (const auto& r : folder.second) taken.add(r.first, r.second);
  return taken;
}

// Moves nonce forward by whole file sizes s until [nonce, nonce + s) misses
// every known plot. A colliding range is cleared in one jump (every step in
// between would collide with it too), so a name claiming a huge range cannot
// stall the plan. False when no such range fits below 2^64.
bool avoid_collisions(uint64_t* nonce, uint64_t s, const taken_s& taken) {
  for (;;) {
    if (*nonce > ~0ull - s) return false;
    uint64_t end = taken.collision_end(*nonce, s);
    if (end == 0) return true;
    uint64_t gap = end - *nonce;
    uint64_t steps = gap / s + (gap % s != 0);
    if (steps <= k_logged_collision_steps) {
      for (uint64_t i = 0; i < steps; i++)
        plan_log("Preventing collision with %llu\n", static_cast<unsigned long long>(*nonce + i * s));
    } else {
      plan_log("Preventing collision with %llu (skipping %llu files)\n",
              static_cast<unsigned long long>(*nonce), static_cast<unsigned long long>(steps));
    }
    if (steps > (~0ull - *nonce) / s) return false;
    *nonce += steps * s;
  }
}

// Nonces to plan on target t, after the global and the drive's fill limits.
uint64_t target_nonces(const drive_s& t) {
  uint64_t g = rounding_unit(t);
  uint64_t n = nonces_in_bytes(t.free_bytes, 0);
  if (g_max_bytes_to_fill != 0) {
    uint64_t limit = g_max_bytes_to_fill / PLOT_NONCE_BYTES;
    if (n > limit) {
      n = round_down(limit, g);
      plan_log("Limiting drive use to %s max.\n", limit_text(g_max_bytes_to_fill).c_str());
    }
  }
  if (t.fill_limit != 0) {
    uint64_t limit = t.fill_limit / PLOT_NONCE_BYTES;
    if (n > limit) {
      n = round_down(limit, g);
      plan_log("Limiting drive %s to %s.\n", t.path, limit_text(t.fill_limit).c_str());
    }
  }
  return n;
}

void choose_auto_start(const drive_s& t, uint64_t* nonce) {
  uint64_t base = static_cast<uint64_t>(t.serial) << 32;
  if (g_plots) drive_register_plot_folder(t.path);
  uint64_t next = g_plots ? plots_folder_next_nonce(g_plots, t.path) : 0;
  if (next > base) {
    plan_log("Continuing drive %s from nonce %llu\n", t.path, static_cast<unsigned long long>(next));
    *nonce = next;
  } else {
    plan_log("Auto starting drive %s with nonce %llu\n", t.path, static_cast<unsigned long long>(base));
    *nonce = base;
  }
}

// Cuts n nonces from *nonce into files of at most f nonces; returns the
// nonces planned.
uint64_t plan_target(drive_s* t, drive_s* ssd, uint64_t n, uint64_t f, uint64_t* nonce, taken_s* taken) {
  uint64_t done = 0;
  while (done < n) {
    uint64_t s = std::min(n - done, f);
    if (!avoid_collisions(nonce, s, *taken)) {
      plan_log("No free nonce range left for drive %s\n", t->path);
      break;
    }
    drive_s* write = ssd ? ssd : t;
    drive_s* move = ssd ? t : nullptr;
    plotter_add_job(g_plotter, job_create(write, move, g_account, *nonce, s));
    taken->add(*nonce, s);
    g_max_job_bytes = std::max(g_max_job_bytes, plot_file_bytes(s));
    done += s;
    *nonce += s;
  }
  return done;
}

// The file system that holds real (a resolved path) as the kernel counts
// free space: btrfs gives each subvolume its own st_dev and ZFS each
// dataset, yet all of one pool share its space. The mount under which the
// path lies names the pool: its source device for file systems on a block
// device, the pool for ZFS. Anything else (tmpfs, network shares) keeps
// st_dev.
std::string file_system_key(const std::string& real, uint64_t device) {
  std::string type, source, key;
  if (sys_mount_of(real, &type, &source)) {
    if (type == "zfs")
      key = "zfs:" + source.substr(0, source.find('/'));
    else if (source.rfind("/dev/", 0) == 0)
      key = "source:" + source;
  }
  return key.empty() ? "dev:" + std::to_string(device) : key;
}

// Folders on one file system share its free space: the plan books each file
// system once, the least free space any of its folders reported (they were
// read at different times), less the room its staging folders may fill.
struct space_s {
  std::map<std::string, uint64_t> left;  // nonces, by file system key

  static std::string key(const drive_s& d) {
    auto kept = g_drive_places.find(d.path);
    if (kept != g_drive_places.end())
      return kept->second.resolved ? kept->second.fs_key : "path:" + kept->second.real;
    place_s p = place_of(d.path);
    return p.resolved ? file_system_key(p.real, p.device) : "path:" + p.real;
  }
  void add(const drive_s& d) {
    uint64_t n = nonces_in_bytes(d.free_bytes, 0);
    auto it = left.find(key(d));
    if (it == left.end())
      left[key(d)] = n;
    else
      it->second = std::min(it->second, n);
  }
  void reserve(const drive_s& d, uint64_t nonces) {
    auto it = left.find(key(d));
    if (it != left.end()) it->second -= std::min(it->second, nonces);
  }
};

// The free space of every file system the lists use, before any booking.
space_s space_of_lists() {
  space_s space;
  for (const drive_s& t : g_drives) space.add(t);
  for (const drive_s& ssd : g_ssds) space.add(ssd);
  return space;
}

// Staging capacity of each SSD in nonces: SSD folders on one file system
// split its space, since their files are staged at the same time.
std::vector<uint64_t> staging_capacity(uint64_t max_file) {
  std::map<std::string, int> sharing;
  for (const drive_s& ssd : g_ssds) sharing[space_s::key(ssd)]++;
  std::vector<uint64_t> capacity;
  for (const drive_s& ssd : g_ssds) {
    uint64_t free_bytes = ssd.free_bytes / (uint64_t)sharing[space_s::key(ssd)];
    uint64_t c = nonces_in_bytes(free_bytes >> (g_ssd_double_buffer ? 1 : 0), ssd.sector_size);
    if (max_file != 0 && max_file < c) c = max_file;
    capacity.push_back(round_down(c, rounding_unit(ssd)));
  }
  return capacity;
}

std::string job_file(job_s* j, int which, const char* suffix = "") {
  char path[PLOT_PATH_MAX];
  job_path(j, sizeof path, path, which);
  return std::string(path) + suffix;
}

void plan_refuse(const std::string& why) {
  plotter_clear_jobs(g_plotter);
  g_max_job_bytes = 0;
  report_s r;
  r.what = "The plan was refused because it would waste disk space: " + why + ".";
  app_report(r);
}

}  // namespace

namespace {

// The disks of the drives added, by folder path.
std::map<std::string, drive_disk_s> g_drive_disks;

std::string file_system_key_of(const char* path) {
  place_s p = place_of(path);
  return p.resolved ? file_system_key(p.real, p.device) : "";
}

drive_disk_s drive_disk_read(const drive_s& d) {
  drive_disk_s disk;
  sys_fs_info_s fs;
  std::string key = file_system_key_of(d.path);
  if (key.empty() || !sys_fs_info(d.path, &fs)) return disk;
  disk.known = true;
  disk.fs_type = fs.type;
  disk.name = sys_fs_label(fs.source);
  if (disk.name.empty()) disk.name = fs.source;
  disk.bytes = d.total_bytes;
  char work[START_DIR_MAX] = {};
  if (g_start_dir[0])
    text_copy(work, g_start_dir, sizeof work);
  else
    sys_getcwd(sizeof work, work);
  disk.system = key == file_system_key_of("/") || (work[0] && key == file_system_key_of(work));
  return disk;
}

}  // namespace

namespace {

// The plot files of the targets' folders as listed when they were read, by
// path: the registry takes them from here, not from the disk.
std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> g_drive_plot_ranges;

std::mutex g_reading_mutex;
std::string g_reading;

}  // namespace

const char* const DRIVE_NO_ANSWER = "it does not answer (is its disk or network share gone?)";

std::string drive_reading() {
  std::lock_guard<std::mutex> lock(g_reading_mutex);
  return g_reading;
}

void drive_reading_set(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_reading_mutex);
  g_reading = path;
}

drive_look_s drive_look(int kind, const char* path, int resuming, const std::map<std::string, uint64_t>& limits) {
  drive_reading_set(path);
  drive_look_s look;
  look.kind = kind;
  look.resuming = resuming;
  look.path = path;
  struct stat st;
  if (stat(path, &st) != 0)
    look.err = errno;
  else
    look.folder = S_ISDIR(st.st_mode);
  if (!resuming) look.fault = folder_fault(path);
  look.drive = drive_read(kind, path, limits);
  look.disk = drive_disk_read(look.drive);
  uint64_t device = 0;
  look.place.resolved = sys_path_identity(path, &device, &look.place.real);
  if (look.place.resolved)
    look.place.fs_key = file_system_key(look.place.real, device);
  else
    look.place.real = path_with_slash(path);
  look.place.present = look.folder;
  if (look.folder) sys_fs_identity(path, &look.place.fs_id);
  if (kind != 0 && look.folder) {
    look.plot_ranges = plots_folder_list(path);
    look.listed = true;
  }
  return look;
}

void drive_register_plot_folder(const char* path) {
  if (!g_plots) return;
  auto it = g_drive_plot_ranges.find(path);
  if (it != g_drive_plot_ranges.end())
    plots_folder_add_listed(g_plots, path, it->second);
  else if (g_drive_places.count(path) == 0)
    plots_folder_add(g_plots, path);  // a drive never read (put in a list by other means)
  else
    plots_folder_add_listed(g_plots, path, {});  // its folder could not be listed when read
}

bool drive_add(int kind, const char* path, int resuming, std::vector<drive_refusal_s>* refusals) {
  if (!path) return false;
  return drive_accept(drive_look(kind, path, resuming, g_fs_file_limits), refusals);
}

bool drive_accept(const drive_look_s& look, std::vector<drive_refusal_s>* refusals) {
  const int kind = look.kind, resuming = look.resuming;
  const char* path = look.path.c_str();
  std::vector<drive_s>& list = kind == 0 ? g_ssds : g_drives;
  place_s here;
  here.resolved = look.place.resolved;
  here.real = look.place.real;
  if (const drive_s* known = same_place(list, path, here)) {
    if (strcmp(known->path, path) != 0) sys_log("%s is already in the list as %s\n", path, known->path);
    return false;
  }
  if (!drive_path_acceptable(path) || !drive_list_has_room(list, path)) return false;
  if (look.listed) g_drive_plot_ranges[look.path] = look.plot_ranges;
  if (kind != 0 && !resuming && g_plots) plots_folder_add_listed(g_plots, path, look.plot_ranges);
  drive_refusal_s refusal{path, look.fault, false};
  drive_s d = look.drive;
  bool roomy = d.free_bytes > k_min_free_bytes && nonces_in_bytes(d.free_bytes / 2, d.sector_size) != 0;
  if (refusal.cause.empty() && d.max_file_bytes != 0 && file_limit_nonces(d) == 0) {
    refusal.cause = std::string("its file system (") + d.fs_name + ") holds files of at most " +
                    format_size(d.max_file_bytes, true, "") + ", less than one plot file of " +
                    format_size(rounding_unit(d) * PLOT_NONCE_BYTES, true, "");
  }
  if (refusal.cause.empty() && !roomy && !resuming) {
    refusal.cause = std::string("not enough free space (") + format_size(d.free_bytes, false, "") +
                    " free; a drive needs at least 128 MiB)";
    refusal.no_space = true;
  }
  if (!refusal.cause.empty()) {
    if (refusals)
      refusals->push_back(refusal);
    else
      drive_refusals_tell({refusal});
    return false;
  }
  g_drive_disks[d.path] = look.disk;
  g_drive_places[d.path] = look.place;
  sys_log("Added %s %s\n", kind == 0 ? "SSD" : "target drive", d.path);
  list.push_back(std::move(d));
  if (kind == 0)
    g_ssds_unusable.erase(std::remove(g_ssds_unusable.begin(), g_ssds_unusable.end(), std::string(path)),
                          g_ssds_unusable.end());
  drive_plan();
  window_redraw(g_window);
  return true;
}

const drive_disk_s& drive_disk(const drive_s& d) {
  static const drive_disk_s unknown;
  auto it = g_drive_disks.find(d.path);
  return it == g_drive_disks.end() ? unknown : it->second;
}

void drive_refusals_tell(const std::vector<drive_refusal_s>& refusals) {
  if (refusals.empty()) return;
  app_report(drive_refusals_report(refusals));
}

report_s drive_refusals_report(const std::vector<drive_refusal_s>& refusals) {
  report_s r;
  r.title = "Sorry";
  if (refusals.size() == 1) {
    const drive_refusal_s& one = refusals[0];
    // The program's own words stay first; the cause follows.
    r.what = one.no_space ? "There isn't enough free space on this drive:" : "This folder cannot be used:";
    r.path = one.path;
    r.reason = one.cause;
  } else {
    r.what = "These folders cannot be used:";
    for (const drive_refusal_s& one : refusals) r.reason += (r.reason.empty() ? "" : "\n") + one.path + ": " + one.cause;
  }
  return r;
}

void drive_add_folders(int kind, const std::vector<std::string>& paths) {
  std::vector<drive_refusal_s> refusals;
  for (const std::string& path : paths) drive_add(kind, path.c_str(), 0, &refusals);
  drive_refusals_tell(refusals);
}

namespace {

void plan_lists() {
  plotter_clear_jobs(g_plotter);
  g_plan_restored = false;
  uint64_t max_file = g_max_bytes_per_file / PLOT_NONCE_BYTES;
  g_max_job_bytes = 0;
  std::vector<uint64_t> capacity = staging_capacity(max_file);
  if (g_drives.empty()) return;
  space_s space = space_of_lists();
  for (size_t i = 0; i < g_ssds.size(); i++)
    space.reserve(g_ssds[i], capacity[i] << (g_ssd_double_buffer ? 1 : 0));
  taken_s taken = taken_by_plots();
  size_t k = 0;
  uint64_t nonce = g_start_nonce;
  for (drive_s& t : g_drives) {
    uint64_t n = target_nonces(t);
    uint64_t room = space.left[space_s::key(t)];
    if (n > room) {
      n = round_down(room, rounding_unit(t));
      plan_log("Drive %s shares its file system: planning %llu nonces there\n", t.path,
              static_cast<unsigned long long>(n));
    }
    uint64_t f;
    if (!g_ssds.empty())
      f = capacity[k] < n ? capacity[k] : n;
    else
      f = max_file != 0 && max_file < n ? max_file : n;
    f = round_down(f, rounding_unit(t));
    drive_s* ssd = g_ssds.empty() ? nullptr : &g_ssds[k];
    f = fit_file_system(t, f);
    if (ssd) f = round_down(fit_file_system(*ssd, f), rounding_unit(t));
    f = fit_written_once(t, ssd, f);
    // Scattered, the target's staged files become one file there.
    if (ssd && g_ssd_scatter && file_limit_nonces(t) != 0 && n > file_limit_nonces(t)) {
      n = file_limit_nonces(t);
      plan_log("Drive %s takes one scatter file, which its file system (%s) holds up to %s\n", t.path, t.fs_name,
               format_size(t.max_file_bytes, true, ""));
    }
    if (g_auto_start_nonce) choose_auto_start(t, &nonce);
    if (n != 0 && f == 0) {
      // A file size cap under one rounding unit, or a staging drive too full
      // for one, leaves nothing to cut this target into.
      plan_log("Skipping drive %s: its plot files would hold no nonces\n", t.path);
    } else if (n != 0) {
      uint64_t done = plan_target(&t, ssd, n, f, &nonce, &taken);
      space.reserve(t, done);
    }
    if (!g_ssds.empty()) k = (k + 1) % g_ssds.size();
  }
}

}  // namespace

// Set while drive_plan checks the plan it has just made from the lists.
bool g_checking_fresh_plan = false;

void drive_plan() {
  if (!g_plotter) return;
  g_plan_saying.clear();
  plan_lists();
  g_plan_said.swap(g_plan_saying);
  std::string why;
  g_checking_fresh_plan = true;
  const bool sound = drive_plan_check(&why);
  g_checking_fresh_plan = false;
  if (!sound) plan_refuse(why);
}

namespace {

// What session_survey finds of a plan just made, without asking its disks
// (a plan is made on the window's thread): none of its files is there yet,
// as the plan keeps clear of every plot its folders held when read. Each
// file needs its whole room on its target (a scatter file once) and, when
// staged, on its staging drive.
void survey_planned(const std::vector<job_s*>& jobs, bool scatter, session_s* out) {
  *out = session_s();
  std::set<const drive_s*> scatter_targets;
  for (job_s* j : jobs) {
    session_job_s e{j, false, false, false, 0, 0};
    if (!j->move_drive) {
      e.target_needed = j->nonces;
      out->target_needed[j->write_drive] += j->nonces;
    } else {
      e.staging_needed = j->nonces;
      if (!scatter) {
        e.target_needed = j->nonces;
        out->target_needed[j->move_drive] += j->nonces;
      } else if (scatter_targets.insert(j->move_drive).second) {
        uint64_t first = 0, nonces = 0;
        session_scatter_range(jobs, j->move_drive, &first, &nonces);
        out->target_needed[j->move_drive] += nonces;
      }
    }
    out->jobs.push_back(e);
  }
}

}  // namespace

bool drive_plan_check(std::string* why, bool* no_room) {
  if (no_room) *no_room = false;
  std::vector<job_s*> jobs;
  plotter_for_each_job(g_plotter, [&jobs](job_s* j) {
    jobs.push_back(j);
    return true;
  });
  std::sort(jobs.begin(), jobs.end(), [](job_s* a, job_s* b) { return a->start_nonce < b->start_nonce; });
  for (size_t i = 0; i + 1 < jobs.size(); i++)
    if (ranges_share(jobs[i]->start_nonce, jobs[i]->nonces, jobs[i + 1]->start_nonce, jobs[i + 1]->nonces)) {
      *why = "two files share nonces from " + std::to_string(jobs[i + 1]->start_nonce);
      return false;
    }
  taken_s plots = taken_by_plots();
  session_s session;
  if (g_checking_fresh_plan)
    survey_planned(jobs, g_ssd_scatter, &session);
  else
    session_survey(jobs, g_ssd_scatter, &session);
  for (const session_job_s& e : session.jobs)
    if (!e.own_plot && plots.collision_end(e.job->start_nonce, e.job->nonces) != 0) {
      *why = "a file would repeat nonces of an existing plot from " + std::to_string(e.job->start_nonce);
      return false;
    }
  // Booked space per file system: final files on their target, and at most
  // two staged files at a time on a staging drive. A file that is already on
  // the disk (a restored session's) books only the blocks it still lacks,
  // and a finished one nothing.
  // A restored session's disk that is not there now (its folder gone, or
  // another file system in its place) has no free space to judge: nothing is
  // booked there, and the job waits for its disk or the user's word.
  std::set<const drive_s*> absent;
  std::set<std::pair<const drive_s*, std::string>> asked;  // each folder, and each disk recorded for it, once
  for (job_s* j : jobs) {
    const std::pair<const drive_s*, const std::string*> drives[] = {{j->write_drive, &j->write_fs},
                                                                      {j->move_drive, &j->move_fs}};
    for (const auto& d : drives) {
      if (!d.first || absent.count(d.first) != 0) continue;
      // As the folder was when its drive was read: a plan asks no disk.
      auto kept = g_drive_places.find(d.first->path);
      if (kept != g_drive_places.end()) {
        if (!kept->second.present || (!d.second->empty() && kept->second.fs_id != *d.second)) absent.insert(d.first);
        continue;
      }
      struct stat st;
      if (asked.insert({d.first, ""}).second && (stat(d.first->path, &st) != 0 || !S_ISDIR(st.st_mode)))
        absent.insert(d.first);
      if (!d.second->empty() && asked.insert({d.first, *d.second}).second &&
          !sys_fs_identity_is(d.first->path, *d.second))
        absent.insert(d.first);
    }
  }
  space_s space = space_of_lists();
  std::map<std::string, uint64_t> booked;
  std::map<std::string, std::string> named;  // a folder of each file system booked, to name it
  // A staging drive holds at most this many staged files at a time. The
  // files of the session already on it hold their room (the free space was
  // read without it): they take those places, and what they still lack is
  // booked; a file yet to be made takes a place they leave.
  const uint64_t places = g_ssd_double_buffer ? 2 : 1;
  struct staging_s {
    uint64_t fresh = 0;             // the largest file still to be made there
    uint64_t lacking = 0;           // blocks its files on disk still lack
    std::vector<uint64_t> held;     // the nonces of each of its files on disk
  };
  std::map<const drive_s*, staging_s> staged;
  for (const session_job_s& e : session.jobs) {
    if (!e.job->move_drive || e.finished) continue;
    staging_s& s = staged[e.job->write_drive];
    if (e.on_disk) {
      s.held.push_back(e.job->nonces);
      s.lacking += e.staging_needed;
    } else {
      s.fresh = std::max(s.fresh, e.staging_needed);
    }
  }
  // A drive's file system is looked up once, not once per file.
  auto book = [&](const drive_s* d, uint64_t nonces) {
    const std::string key = space_s::key(*d);
    booked[key] += nonces;
    named.emplace(key, d->path);
  };
  for (const auto& d : session.target_needed)
    if (absent.count(d.first) == 0) book(d.first, d.second);
  for (auto& s : staged) {
    if (absent.count(s.first) != 0) continue;
    std::sort(s.second.held.rbegin(), s.second.held.rend());
    uint64_t need = places * s.second.fresh;
    for (size_t i = 0; i < s.second.held.size() && i < places; i++)
      need -= std::min(need, std::min(s.second.held[i], s.second.fresh));
    book(s.first, need + s.second.lacking);
  }
  for (const auto& b : booked)
    if (b.second > space.left[b.first]) {
      const drive_s* d = drive_find(0, named[b.first].c_str());
      if (!d) d = drive_find(1, named[b.first].c_str());
      const std::string disk = d && drive_disk(*d).known ? " (disk " + drive_disk(*d).name + ")" : "";
      *why = "a file system would be booked for " + std::to_string(b.second) + " nonces with room for " +
             std::to_string(space.left[b.first]) + " on " + named[b.first] + disk;
      if (no_room) *no_room = true;
      return false;
    }
  return true;
}

// Whether two paths name one file (a link or another spelling included).
static bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return strcmp(a, b) == 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

drive_s* drive_find(int kind, const char* path) {
  std::vector<drive_s>& list = kind == 0 ? g_ssds : g_drives;
  const drive_s* d = same_folder(list, path);
  return d ? &list[d - list.data()] : nullptr;
}

void drive_read_free_space(const char* folder) {
  for (int kind : {0, 1})
    if (drive_s* d = drive_find(kind, folder)) drive_set_free_bytes(d, sys_free_space(d->path, nullptr));
}

void drive_discard_session_files(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (unlink(f.c_str()) == 0)
      sys_log("Deleted unfinished file %s\n", f.c_str());
    else if (errno != ENOENT)
      sys_log("Could not delete unfinished file %s: %s\n", f.c_str(), strerror(errno));
  }
  // The deletions are made durable: a discarded session must not come back
  // after a power cut as files that no plan knows.
  for (const std::string& f : files) sys_sync_folder_of(f.c_str());
}

bool drive_plan_may_replace(const char* keep) {
  if (!g_plan_restored || plotter_job_count(g_plotter) == 0) return true;
  // A finished run whose failed disk's files wait is dropped only on the
  // user's answer.
  if (plotter_is_finished(g_plotter) && plotter_files_waiting_for_disk(g_plotter).empty()) return true;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  for (const std::string& f : plotter_unfinished_files(g_plotter, g_ssd_scatter)) {
    if (keep && same_file(f.c_str(), keep)) continue;
    files.push_back(f);
    struct stat st;
    if (stat(f.c_str(), &st) == 0) bytes += (uint64_t)st.st_size;
  }
  std::string text = "Changing the plan discards the unfinished plotting session (" + std::to_string(files.size()) +
                     " file" + (files.size() == 1 ? "" : "s") + ", " + format_size(bytes, false, "") +
                     "). Its unfinished files are deleted:\n";
  const size_t shown = 5;
  for (size_t i = 0; i < files.size() && i < shown; i++) text += "  " + files[i] + "\n";
  if (files.size() > shown) text += "  and " + std::to_string(files.size() - shown) + " more\n";
  text += "\nDiscard the unfinished session and change the plan?";
  if (!g_app_question("Discard unfinished session?", text.c_str())) {
    sys_log("The unfinished session is kept; the plan is unchanged\n");
    return false;
  }
  drive_discard_session_files(files);
  g_plan_restored = false;
  // The figures of every drive were read while the session's files held
  // their space (or while a disk was absent): the new plan is made with
  // what the disks hold now.
  for (std::vector<drive_s>* list : {&g_ssds, &g_drives})
    for (drive_s& d : *list) {
      drive_s now = drive_read(d.is_ssd ? 0 : 1, d.path);
      now.fill_limit = d.fill_limit;
      now.serial = d.serial;  // the start nonce of its plan stays where it was
      d = now;
    }
  return true;
}

namespace {

std::vector<job_s*> session_jobs() {
  std::vector<job_s*> jobs;
  plotter_for_each_job(g_plotter, [&jobs](job_s* j) {
    jobs.push_back(j);
    return true;
  });
  return jobs;
}

}  // namespace

namespace {

// Whether a drive's folder is on the disk the session recorded for it now.
bool disk_here(const drive_s* d, const std::string& fs) {
  if (!d) return false;
  if (!fs.empty()) return sys_fs_identity_is(d->path, fs);
  struct stat st;
  return stat(d->path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string drive_job_file_now(job_s* j) {
  const std::string name = job_file(j, 0), plotting = name + PLOT_FILE_PLOTTING;
  const bool begun = j->begun || j->file_made.load() || j->state != JOB_NEW;
  if (disk_here(j->write_drive, j->write_fs)) {
    if (sys_exists(name.c_str())) return name;
    if (sys_exists(plotting.c_str())) return plotting;
    // Its staged file went once its rows were in its target's scatter file.
    if (j->move_drive && g_ssd_scatter && begun) {
      const std::string scatter = session_scatter_file(session_jobs(), j);
      return (sys_exists(scatter.c_str()) ? scatter : scatter + PLOT_FILE_SCATTERING) + " (its rows)";
    }
    if (j->move_drive && begun && sys_exists(job_file(j, 1).c_str())) return job_file(j, 1);  // moved
    if (begun) return plotting + " (not found here)";
  } else if (begun) {
    // Its disk is not here to look at: what the session made there.
    return plotting;
  }
  return name + " (nothing of it is written yet)";
}

std::vector<std::string> drive_job_files_on_disk(job_s* j) {
  std::vector<std::string> files;
  const std::string name = job_file(j, 0);
  for (const std::string& f : {name + PLOT_FILE_PLOTTING, j->move_drive ? name : std::string(),
                               j->move_drive && !g_ssd_scatter ? job_file(j, 1, PLOT_FILE_MOVING) : std::string()})
    if (!f.empty() && sys_exists(f.c_str())) files.push_back(f);
  return files;
}

bool drive_session_disks_ready() {
  std::vector<job_s*> gone;
  std::string text;
  // A disk's id does not prove that the disk holds the session: a copy made
  // before the session has its UUID. A job the session had begun whose files
  // are all gone is not plotted afresh from its first nonce without asking.
  // A session stored without its disks (an older config.yml, one edited by
  // hand) cannot tell its disk from the empty mount point an unplugged disk
  // leaves: a folder of it that holds none of its files is not taken for its
  // disk without asking either, or a job would be plotted afresh (or moved)
  // onto the system disk.
  session_s session;
  std::set<const drive_s*> held;
  std::set<const job_s*> without_files;
  // Each Start asks anew which jobs wait for their disk.
  plotter_for_each_job(g_plotter, [](job_s* j) {
    j->awaits_disk.store(false, std::memory_order_relaxed);
    return true;
  });
  if (g_plan_restored) {
    session_survey(session_jobs(), g_ssd_scatter, &session);
    held = session.holding;
    for (const session_job_s& e : session.jobs)
      if (!e.on_disk) without_files.insert(e.job);
  }
  // A session stored by an earlier version does not say which of its jobs
  // were begun: where the disk with the session's id holds none of its
  // files, they may be on another disk (this one a copy made before), and
  // the user is asked once before any of them is plotted afresh.
  std::vector<job_s*> unknown;
  std::string unknown_text;
  for (job_s* j : session_jobs()) {
    if (j->state == JOB_DONE || !j->begun_unknown || !without_files.count(j) || j->write_fs.empty() ||
        held.count(j->write_drive) != 0 || !job_drives_present(j, nullptr))
      continue;
    unknown.push_back(j);
    if (unknown.size() <= 5) unknown_text += "  " + job_file(j, 0) + " on " + j->write_drive->path + "\n";
  }
  if (!unknown.empty()) {
    if (unknown.size() > 5) unknown_text += "  and " + std::to_string(unknown.size() - 5) + " more\n";
    sys_log("None of the files of %llu job(s) of the unfinished session is on its disk, and the session does not "
            "say whether they were begun:\n%s",
            (unsigned long long)unknown.size(), unknown_text.c_str());
    std::string question =
        "The unfinished plotting session was stored by an earlier version of Veldgrain, which did not record "
        "which of its files it had begun. None of its files is in these folders, although their disk has the id "
        "of the session's disk:\n" +
        unknown_text +
        "\nIf they were begun, this disk is a copy made before, or another disk with its id, and their files are "
        "elsewhere.\nPlot these files afresh here, from their first nonce?\nChoose No to wait: mount the disk "
        "that holds them and press Start again.";
    if (!g_app_question("Files of the session not found", question.c_str())) {
      sys_log("Waiting for the disk that holds the session's files; plotting not started\n");
      return false;
    }
    for (job_s* j : unknown) j->begun_unknown = false;
    sys_log("Plotting those files afresh, as the user chose\n");
  }
  for (job_s* j : session_jobs()) {
    if (j->state == JOB_DONE) continue;  // it writes nowhere again
    std::string drive;
    bool present = job_drives_present(j, &drive);
    std::string why;
    if (!present) {
      // The disk the folder had, by the id the session recorded for it.
      const std::string& id = j->write_drive && drive == j->write_drive->path ? j->write_fs : j->move_fs;
      why = " (the session's disk " + id + ")";
    } else if (j->begun && without_files.count(j)) {
      present = false;
      drive = j->write_drive->path;
      why = " (none of its files is here, although the session had made it: " +
            (j->write_fs.empty() ? std::string("another disk") : "a copy of the session's disk " + j->write_fs +
                                                                      ", or another disk with its id") +
            ")";
    } else if (g_plan_restored) {
      const std::pair<const drive_s*, const std::string*> drives[] = {{j->write_drive, &j->write_fs},
                                                                        {j->move_drive, &j->move_fs}};
      for (const auto& d : drives)
        if (d.first && d.second->empty() && held.count(d.first) == 0) {
          drive = d.first->path;
          why = " (no file of the session is in this folder, and the session did not record its disk)";
          present = false;
          break;
        }
    }
    if (present) continue;
    gone.push_back(j);
    if (gone.size() <= 5) text += "  " + drive_job_file_now(j) + " on " + drive + why + "\n";
  }
  auto list = [](const std::vector<std::string>& files) {
    std::string t;
    for (size_t i = 0; i < files.size() && i < 5; i++) t += "  " + files[i] + "\n";
    if (files.size() > 5) t += "  and " + std::to_string(files.size() - 5) + " more\n";
    return t;
  };
  if (!gone.empty()) {
    if (gone.size() > 5) text += "  and " + std::to_string(gone.size() - 5) + " more\n";
    sys_log("The disk of %llu file(s) of the unfinished session is missing:\n%s", (unsigned long long)gone.size(),
            text.c_str());
    // A staged file whose staging disk is gone while its target is here can
    // be made again on a staging drive that is here, or straight on its
    // target when a move session has no other: a plot's data depends only
    // on its account and nonces, so a file with nothing written loses
    // nothing, and the target's scatter file is completed instead of
    // waiting for a disk that may never come back.
    // Another staging drive of the session, on its own disk: one that a
    // file of the session not missing writes on.
    drive_s* other = nullptr;
    for (job_s* j : session_jobs()) {
      if (!j->move_drive || std::find(gone.begin(), gone.end(), j) != gone.end()) continue;
      bool shared = false;
      for (job_s* g : gone) shared = shared || g->write_drive == j->write_drive;
      if (!shared && disk_here(j->write_drive, j->write_fs)) {
        other = j->write_drive;
        break;
      }
    }
    std::vector<job_s*> remake;
    std::vector<std::string> remade, abandoned_there;
    for (job_s* j : gone) {
      if (!j->move_drive || disk_here(j->write_drive, j->write_fs) || !disk_here(j->move_drive, j->move_fs)) continue;
      if (!other && g_ssd_scatter) continue;
      const std::string now = drive_job_file_now(j);
      remake.push_back(j);
      remade.push_back(now);
      if (now.find(" (") == std::string::npos) abandoned_there.push_back(now);
    }
    if (!remake.empty()) {
      const std::string where = other ? std::string("the staging drive ") + other->path : "their target drives";
      std::string question = "The staging disk of these files of the unfinished plotting session is missing, while "
                             "their target is here:\n" + list(remade) +
                             "\nThey can be made again on " + where + ": a plot's data depends only on its account "
                             "and nonces, so a file with nothing written loses nothing.";
      if (!abandoned_there.empty())
        question += "\nWhat was written of these on the missing disk is abandoned; once it is back, remove there by "
                    "hand:\n" + list(abandoned_there);
      question += "\nMake them again on " + where + "?\nChoose No for the other choices.";
      if (g_app_question("Disk missing", question.c_str())) {
        for (job_s* j : remake) {
          sys_log("%s is made again on %s: its staging disk is missing\n", job_file(j, 0).c_str(),
                  other ? other->path : j->move_drive->path);
          if (other) {
            j->write_drive = other;
          } else {
            j->write_drive = j->move_drive;  // written straight on its target
            j->move_drive = nullptr;
            j->move_fs.clear();
          }
          j->write_fs.clear();
          j->begun = false;
          j->begun_unknown = false;
          j->file_made.store(false);
          gone.erase(std::find(gone.begin(), gone.end(), j));
        }
        text.clear();
        for (size_t i = 0; i < gone.size() && i < 5; i++)
          text += "  " + drive_job_file_now(gone[i]) + " on " + gone[i]->write_drive->path + "\n";
        if (gone.size() > 5) text += "  and " + std::to_string(gone.size() - 5) + " more\n";
      }
    }
  }
  if (!gone.empty()) {
    const std::string missing = "The disk of these files of the unfinished plotting session is missing (the folder "
                                "is not on the disk the session wrote to, or holds none of its files), so nothing "
                                "is written there:\n" + text;
    // Waiting loses nothing: the files stay in the session (and in
    // config.yml) while the rest plots, and go on once their disk is back.
    // A target's scatter file is named by all its staged files: a file
    // dropped alone may take with it the rows the others scattered there,
    // or split the range the rest goes into. Such a file stays whatever the
    // answer, and the questions say so.
    session_drop_s drop = session_plan_drop(session_jobs(), gone, g_ssd_scatter);
    std::string stays;
    for (size_t i = 0; i < drop.kept.size(); i++) {
      const std::string line = drive_job_file_now(drop.kept[i].job) + ": " + drop.kept[i].why;
      sys_log("Stays in the session whatever the answer, waiting for its disk: %s\n", line.c_str());
      if (i < 5) stays += "  " + line + "\n";
    }
    if (drop.kept.size() > 5) stays += "  and " + std::to_string(drop.kept.size() - 5) + " more\n";
    if (!stays.empty()) stays = "\nThese cannot be discarded, and wait for their disk whatever you choose:\n" + stays;
    bool rest = false;
    for (job_s* j : session_jobs())
      rest = rest || (j->state != JOB_DONE && std::find(gone.begin(), gone.end(), j) == gone.end());
    // Where none of them can be discarded, waiting is all there is to offer.
    const bool offer_wait = rest || drop.dropped.empty();
    const std::string no = drop.dropped.empty()
                               ? "\nChoose No to plot nothing yet: plug the disk in and press Start again."
                               : "\nChoose No to discard them instead, or to plot nothing yet.";
    if (offer_wait && g_app_question("Disk missing", (missing + stays +
                                                      "\nPlot the rest while these wait for their disk? They stay in "
                                                      "the session and go on once their disk is back." + no)
                                                         .c_str())) {
      for (job_s* j : gone) j->awaits_disk.store(true, std::memory_order_relaxed);
      sys_log("The files of the missing disk wait for it while the rest plots\n");
    } else {
      // What discarding abandons, as it is on disk now; what of it is here
      // is removed, and what is on the missing disk is named for the user
      // to remove once it is back.
      std::vector<std::string> abandoned, removed, out_of_reach;
      for (job_s* j : drop.dropped) {
        const std::string now = drive_job_file_now(j);
        abandoned.push_back(now);
        std::vector<std::string> here = drive_job_files_on_disk(j);
        removed.insert(removed.end(), here.begin(), here.end());
        if (here.empty() && now.find(" (") == std::string::npos) out_of_reach.push_back(now);
      }
      removed.insert(removed.end(), drop.freed.begin(), drop.freed.end());
      std::string question = missing + stays;
      if (!drop.dropped.empty()) {
        question += "\nDiscarding abandons the plotted work of these files:\n" + list(abandoned);
        if (!removed.empty()) question += "\nIt removes:\n" + list(removed);
        if (!out_of_reach.empty())
          question += "\nThe missing disk cannot be reached: once it is back, remove there by hand:\n" +
                      list(out_of_reach);
        question += drop.kept.empty() ? "\nDiscard these files from the session and plot the rest?"
                                      : "\nDiscard the others from the session and plot the rest?";
        question += "\nChoose No to wait: plug the disk in and press Start again.";
      }
      if (drop.dropped.empty()) {  // the user chose to wait
        sys_log("Waiting for the missing disk; plotting not started\n");
        return false;
      }
      if (!g_app_question("Disk missing", question.c_str())) {
        sys_log("Waiting for the missing disk; plotting not started\n");
        return false;
      }
      for (const session_drop_s::kept_s& k : drop.kept) k.job->awaits_disk.store(true, std::memory_order_relaxed);
      for (job_s* j : drop.dropped) {
        sys_log("Discarded %s from the session: its disk is missing\n", drive_job_file_now(j).c_str());
        plotter_remove_job(g_plotter, j);
      }
      // The files go once the session stored at Start no longer names them:
      // until then a restart would still look for them.
      for (const std::string& f : removed)
        sys_log("%s is removed once the session is stored without it\n", f.c_str());
      for (const std::string& f : out_of_reach)
        sys_log("%s is on the missing disk: it is named by no session now, and is to be removed there\n",
                f.c_str());
      session_add_replaced_files(g_plotter, removed);
      if (plotter_job_count(g_plotter) == 0) return false;
    }
  }
  // From the start of a run on, its jobs write only on these file systems.
  // A job that waits for its disk is not on it now: its folder's file
  // system is not the session's.
  plotter_for_each_job(g_plotter, [](job_s* j) {
    if (j->awaits_disk.load(std::memory_order_relaxed)) return true;
    if (j->write_fs.empty() && j->write_drive) sys_fs_identity(j->write_drive->path, &j->write_fs);
    if (j->move_fs.empty() && j->move_drive) sys_fs_identity(j->move_drive->path, &j->move_fs);
    return true;
  });
  return true;
}

void drive_keep_learned_limits() {
  if (!g_plotter) return;
  plotter_for_each_job(g_plotter, [](job_s* j) {
    const drive_s* d = j->write_drive;
    if (!d || !__atomic_load_n(&d->max_file_learned, __ATOMIC_RELAXED)) return true;
    // The file system the session wrote on, not whatever the folder is on
    // now (an unplugged disk leaves its empty mount point).
    std::string id = j->write_fs;
    if (id.empty() && !sys_fs_identity(d->path, &id)) return true;
    uint64_t bytes = __atomic_load_n(&d->max_file_bytes, __ATOMIC_RELAXED);
    auto it = g_fs_file_limits.find(id);
    if (it == g_fs_file_limits.end() || bytes < it->second) g_fs_file_limits[id] = bytes;
    return true;
  });
}
