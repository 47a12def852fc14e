#include "app/prefs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "app/address.h"
#include "app/drives.h"
#include "app/settings.h"
#include "engine/plots.h"
#include "engine/plotter.h"
#include "engine/session.h"
#include "platform/sys_linux.h"

namespace {

const char k_file[] = "config.yml";
// The last line of every file this program writes, announced in its header:
// a file that announces it but lacks it was cut short (a crash of an older
// writer, a copy that stopped, a full disk), however well its YAML parses.
const char k_end_line[] = "# End of config.yml";
const std::string k_end_announce = std::string("A complete file ends with the line \"") + k_end_line + "\".";
// Names a kept file gets beside config.yml: one that could not be loaded,
// and a copy of one whose data was loaded only in part.
const char k_unreadable_suffix[] = ".unreadable";
const char k_damaged_suffix[] = ".damaged";

// Set when a file that failed to load could not be kept: the session then
// never writes config.yml, so the user's only copy stays where it is.
bool g_save_blocked = false;
// Set when the user ends the program leaving config.yml as it is.
bool g_left_as_it_is = false;


const double k_gb = 1000.0;  // applied three times: GB of 10^9 bytes

double bytes_to_gb(uint64_t bytes) { return static_cast<double>(bytes) / k_gb / k_gb / k_gb; }

void emit_path_seq(YAML::Emitter& out, const std::vector<drive_s>& list) {
  out << YAML::BeginSeq;
  for (const drive_s& d : list) out << std::string(d.path);
  out << YAML::EndSeq;
}

void emit_resume(YAML::Emitter& out) {
  out << YAML::Newline << YAML::Newline << YAML::Newline;
  out << YAML::Comment("Unfinished plotting session resume data");
  out << YAML::Key << "resume_ram" << YAML::Value << g_resume_ram;
  if (!g_ssds.empty()) {
    out << YAML::Key << "resume_ssds";
    emit_path_seq(out, g_ssds);
  }
  if (!g_drives.empty()) {
    out << YAML::Key << "resume_drives";
    emit_path_seq(out, g_drives);
  }
  out << YAML::Key << "resume_plots" << YAML::BeginSeq;
  plotter_for_each_job(g_plotter, [&out](job_s* job) {
    out << YAML::BeginMap;
    out << YAML::Key << "account" << YAML::Value << job->account_id;
    out << YAML::Key << "start" << YAML::Value << job->start_nonce;
    out << YAML::Key << "count" << YAML::Value << job->nonces;
    out << YAML::Key << "write" << YAML::Value << std::string(job->write_drive ? job->write_drive->path : "");
    if (job->move_drive) out << YAML::Key << "move" << YAML::Value << std::string(job->move_drive->path);
    // The file systems the session wrote on: a later start writes nowhere
    // else (an unmounted disk leaves an empty folder on the system disk).
    if (!job->write_fs.empty()) out << YAML::Key << "write_fs" << YAML::Value << job->write_fs;
    if (!job->move_fs.empty()) out << YAML::Key << "move_fs" << YAML::Value << job->move_fs;
    // A job whose file was made: if none of its files is found at a later
    // start, its file is missing, not yet to be made. One whose new file
    // could not be made left nothing on disk: its drive stopped and it
    // waits there, to be made at a later start.
    // Said either way: a session that does not say (an earlier version's)
    // cannot tell a job not begun from one whose files are missing.
    out << YAML::Key << "begun" << YAML::Value
        << (job->begun || (job->file_made.load() && !job->file_refused.load()));
    out << YAML::EndMap;
    return true;
  });
  out << YAML::EndSeq;
}

// Only a session is stored: jobs whose run was started (here or before the
// restart that restored them), never a plan that was only drawn up.
bool resume_wanted() {
  if (!g_plotter || !g_plan_restored) return false;
  // A finished run keeps the files that wait for a disk that failed.
  if (plotter_is_finished(g_plotter) && plotter_files_waiting_for_disk(g_plotter).empty()) return false;
  return plotter_job_count(g_plotter) != 0;
}

void emit_document(YAML::Emitter& out) {
  out << YAML::Comment(
      "Configuration file for Veldgrain\nThis file stores remembered settings from your prior plots\n"
      "and advanced settings and overrides.\nYou can delete this file to return to all default values.\n" +
      k_end_announce);
  out << YAML::Newline;
  out << YAML::BeginMap;
  out << YAML::Key << "account" << YAML::Value << g_account;
  out << YAML::Key << "auto_start_nonce" << YAML::Value << g_auto_start_nonce;
  out << YAML::Newline;
  out << YAML::Key << "gpus" << YAML::Flow << YAML::BeginSeq;
  for (int n = 0; n < 32; n++)
    if (g_gpus & (1u << n)) out << std::to_string(n);
  out << YAML::EndSeq;
  out << YAML::Comment("Last GPU(s) used or empty for CPU");
  out << YAML::Key << "ssds" << YAML::Flow << YAML::BeginSeq;
  for (const drive_s& d : g_ssds) out << std::string(d.path);
  for (const std::string& path : g_ssds_unusable) out << path;
  out << YAML::EndSeq;
  out << YAML::Newline << YAML::Newline;
  out << YAML::Comment(
      "Paths you made plots in are remembered to double check and\n"
      "ensure new plots never overlap nonces of existing plots.");
  out << YAML::Newline;
  out << YAML::Key << "plots" << YAML::BeginSeq;
  if (g_plots)
    plots_for_each_folder(g_plots, [&out](const char* folder) {
      out << std::string(folder);
      return true;
    });
  out << YAML::EndSeq;
  out << YAML::Newline << YAML::Newline;
  out << YAML::Comment("Overrides");
  out << YAML::Newline;
  out << YAML::Key << "max_gb_per_file" << YAML::Value << bytes_to_gb(g_max_bytes_per_file);
  out << YAML::Comment("Each plot file will be this size or less in GB");
  out << YAML::Key << "max_gb_to_fill" << YAML::Value << bytes_to_gb(g_max_bytes_to_fill);
  out << YAML::Comment("Use this to fill only part of a target drive");
  out << YAML::Newline << YAML::Newline;
  out << YAML::Comment("SSD Configuration");
  out << YAML::Newline;
  out << YAML::Key << "ssd_double_buffer" << YAML::Value << g_ssd_double_buffer;
  out << YAML::Comment(
      "Overlap writing and moving to SSD (disable this if you use spinning disk as SSD or for larger plots)");
  out << YAML::Key << "ssd_scatter" << YAML::Value << g_ssd_scatter;
  out << YAML::Comment(
      "Experiment to create single plot regardless of SSD size (works well with 1TB SSD and "
      "ssd_double_buffer:false)");
  out << YAML::Newline << YAML::Newline;
  out << YAML::Comment("Advanced and experimental settings");
  out << YAML::Newline;
  out << YAML::Key << "dont_adjust_gpu_dog" << YAML::Value << g_dont_adjust_gpu_dog;
  out << YAML::Key << "hash_per_dispatch" << YAML::Value << g_hash_per_dispatch;
  out << YAML::Key << "threads_per_group" << YAML::Value << g_threads_per_group;
  out << YAML::Key << "cpu_threads" << YAML::Value << g_cpu_threads;
  out << YAML::Comment("Default is CPU threads - 1");
  out << YAML::Key << "max_gpu_nonces" << YAML::Value << g_max_gpu_nonces;
  // The comment invites an edit: it gives the range a run can use.
  out << YAML::Comment("Try 1024 here if you get GPU errors (0 for no cap, else " +
                       std::to_string(RUN_MIN_GPU_NONCES) + " or more)");
  out << YAML::Key << "sector_size_override" << YAML::Value << 0;
  out << YAML::Comment("Experiment, can try 16384 here for increased write speed on some drives");
  const char* ram = g_ram_double_buffer == -1 ? "auto" : g_ram_double_buffer == 1 ? "true" : "false";
  out << YAML::Key << "ram_double_buffer" << YAML::Value << ram;
  out << YAML::Comment("Use auto to let VLDG decide, use true or false to force what you prefer");
  out << YAML::Key << "disable_opencl" << YAML::Value << g_disable_opencl;
  out << YAML::Comment("If you plan to CPU plot and have trouble with OpenCL drivers you can set this to true");
  out << YAML::Key << "min_ram_gb_per_task" << YAML::Value << g_min_ram_gb_per_task;
  out << YAML::Comment("Override for max concurrent tasks calculations when direct plotting many drives");
  out << YAML::Key << "experimental_fast_splats" << YAML::Value << g_experimental_fast_splats;
  out << YAML::Comment("Experiment for extra fast disk writes");
  out << YAML::Key << "ram_bytes" << YAML::Value << g_resume_ram;
  out << YAML::Comment("RAM to use for plotting in bytes, 0 for automatic");
  if (!g_fs_file_limits.empty()) {
    out << YAML::Newline << YAML::Newline;
    out << YAML::Comment("Largest file in bytes each file system took when a write past it was refused");
    out << YAML::Key << "file_system_limits" << YAML::Value << YAML::BeginMap;
    for (const auto& kv : g_fs_file_limits) out << YAML::Key << kv.first << YAML::Value << kv.second;
    out << YAML::EndMap;
  }
  if (resume_wanted()) emit_resume(out);
  out << YAML::Newline;
  out << YAML::EndMap;
}

// Files the session stopped naming (an unfinished file planned anew within
// its file system's limit, a scatter file a drop named anew): the file just
// written no longer names them, so they go now. Never before: a session
// that still named a removed file would find it missing. The room they free
// shows in their drive's figures at once.
void remove_replaced_files() {
  for (const std::string& f : session_take_replaced_files(g_plotter)) {
    if (unlink(f.c_str()) == 0 || errno == ENOENT) {
      sys_log("Removed %s: the stored session no longer names it\n", f.c_str());
      sys_sync_folder_of(f.c_str());
      drive_read_free_space(f.substr(0, f.rfind('/')).c_str());
    } else {
      sys_log("Could not remove %s: %s\n", f.c_str(), strerror(errno));
    }
  }
}

// A failure that makes the whole file unusable; its text tells the user why.
struct load_error_s : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a load found damaged without failing: each entry is one sentence part
// for the log and the message.
struct load_report_s {
  std::vector<std::string> damage;
  std::vector<drive_refusal_s> unusable_ssds;  // staging folders kept in the file, not used
};

// A GB figure of the file as bytes, rounded to the nearest so that what was
// written reads back as the same bytes; false for values no byte count holds.
bool gb_to_bytes(double v, uint64_t* bytes) {
  if (!std::isfinite(v) || v < 0) return false;
  double b = std::round(v * k_gb * k_gb * k_gb);
  if (!(b < 18446744073709551616.0)) return false;
  *bytes = static_cast<uint64_t>(b);
  return true;
}

// A number the key holds; false (with no effect) when the key is missing,
// true with parsed false when it holds something that is no number.
template <typename T>
bool read_number(const YAML::Node& root, const char* key, T* v, bool* parsed) {
  const YAML::Node n = root[key];
  if (!n.IsDefined()) return false;
  *parsed = n.IsScalar() && YAML::convert<T>::decode(n, *v);
  return true;
}

void refuse_value(load_report_s* report, const char* key, std::string why, const std::string& instead) {
  // The range sentences end in a full stop; the list of refusals joins
  // them with semicolons and ends with its own.
  while (!why.empty() && why.back() == '.') why.pop_back();
  report->damage.push_back(std::string(key) + " was not used: " + why + "; " + instead);
}

std::string as_written(const YAML::Node& n) { return n.IsScalar() ? "\"" + n.Scalar() + "\"" : "a list or map"; }

// The keys of the file that set one value each, in the order they are read
// (the size limits before the drives, whose additions replan with them).
// Every value passes the range check of the prompt that sets it, where one
// does; a value outside it costs that key alone, which takes its default,
// and is named with its key and range. A key missing from the file takes
// the same default.
struct setting_key_s {
  const char* key;
  // Sets the default; run first, also for a missing key.
  std::function<void()> fallback;
  // Takes a present value: "" when used, else the range it missed (the
  // setting is then left at its default).
  std::function<std::string(const YAML::Node&)> read;
  const char* instead;  // what is used when the value is refused (no full stop)
  // A list key instead takes its entries itself: each entry it cannot use
  // costs that entry alone, named in the report (read and instead unused).
  std::function<void(const YAML::Node&, load_report_s*)> read_list = nullptr;
};

void read_gpus(const YAML::Node& node, load_report_s* report);
void read_fs_limits(const YAML::Node& node, load_report_s* report);
void add_drives(const YAML::Node& node, int kind, int resuming, load_report_s* report);
// The staging folders of the stored session: under "ssds:" they are the
// session's own drives, judged with its files (which hold their room), not
// as drives added anew. Read before "ssds:" is.
std::vector<std::string> g_session_ssds;

void add_plot_folders(const YAML::Node& plots, load_report_s* report);

std::function<std::string(const YAML::Node&)> read_bool(bool* setting, const char* key) {
  return [setting, key](const YAML::Node& n) {
    bool v = false;
    if (n.IsScalar() && YAML::convert<bool>::decode(n, v)) {
      *setting = v;
      return std::string();
    }
    return std::string(key) + " must be true or false, not " + as_written(n);
  };
}

// A whole number that fault accepts ("" for a value in range, else the
// range); text that is no number is judged as INT_MIN, which no range holds.
std::function<std::string(const YAML::Node&)> read_int(int* setting, std::function<std::string(int)> fault) {
  return [=](const YAML::Node& n) {
    int v = 0;
    bool parsed = n.IsScalar() && YAML::convert<int>::decode(n, v);
    std::string why = fault(parsed ? v : INT_MIN);
    if (parsed && why.empty()) {
      *setting = v;
      return std::string();
    }
    return why.empty() ? std::string("the value must be a whole number") : why;
  };
}

const std::vector<setting_key_s>& setting_keys() {
  static const std::vector<setting_key_s> keys = {
      {"auto_start_nonce", [] {}, read_bool(&g_auto_start_nonce, "auto_start_nonce"), "the setting stays as it was"},
      {"dont_adjust_gpu_dog", [] {}, read_bool(&g_dont_adjust_gpu_dog, "dont_adjust_gpu_dog"),
       "the setting stays as it was"},
      {"ssd_scatter", [] {}, read_bool(&g_ssd_scatter, "ssd_scatter"), "the setting stays as it was"},
      {"ssd_double_buffer", [] {}, read_bool(&g_ssd_double_buffer, "ssd_double_buffer"),
       "the setting stays as it was"},
      {"disable_opencl", [] {}, read_bool(&g_disable_opencl, "disable_opencl"), "the setting stays as it was"},
      // Buffering decides the least RAM a run needs, checked with the RAM
      // amount further down.
      {"ram_double_buffer", [] { g_ram_double_buffer = -1; },
       [](const YAML::Node& n) {
         std::string v = n.IsScalar() ? n.Scalar() : std::string();
         g_ram_double_buffer = v == "true" ? 1 : v == "false" ? 0 : -1;
         if (v == "true" || v == "false" || v == "auto") return std::string();
         return "ram_double_buffer must be auto, true or false, not " + as_written(n);
       },
       "auto is used"},
      {"max_gb_to_fill", [] {},
       [](const YAML::Node& n) {
         double v = 0;
         uint64_t bytes = 0;
         if (n.IsScalar() && YAML::convert<double>::decode(n, v) && gb_to_bytes(v, &bytes)) {
           g_max_bytes_to_fill = bytes;
           return std::string();
         }
         return std::string("it must be a number of GB, 0 or more (0 fills whole drives).");
       },
       "the setting stays as it was"},
      // 0 means no cap; every other size is kept to the byte, also below 1 GB.
      {"max_gb_per_file", [] {},
       [](const YAML::Node& n) {
         double v = 0;
         uint64_t bytes = 0;
         bool parsed = n.IsScalar() && YAML::convert<double>::decode(n, v) && gb_to_bytes(v, &bytes);
         std::string why = settings_file_size_fault(parsed, bytes);
         if (why.empty()) g_max_bytes_per_file = bytes;
         return why;
       },
       "the setting stays as it was"},
      {"min_ram_gb_per_task", [] { g_min_ram_gb_per_task = 4.0; },
       [](const YAML::Node& n) {
         double v = 0;
         bool parsed = n.IsScalar() && YAML::convert<double>::decode(n, v);
         std::string why = settings_min_ram_per_task_fault(parsed ? v : -1);
         if (why.empty()) g_min_ram_gb_per_task = v;
         return why;
       },
       "4 is used"},
      {"hash_per_dispatch", [] { g_hash_per_dispatch = 0; },
       read_int(&g_hash_per_dispatch, settings_hash_per_dispatch_fault),
       "0 (the GPU's own) is used"},
      {"threads_per_group", [] { g_threads_per_group = 0; },
       read_int(&g_threads_per_group, settings_threads_per_group_fault),
       "0 (32) is used"},
      {"cpu_threads", [] { g_cpu_threads = 0; }, read_int(&g_cpu_threads, settings_cpu_threads_fault),
       "0 (automatic) is used"},
      {"max_gpu_nonces", [] { g_max_gpu_nonces = 0; },
       read_int(&g_max_gpu_nonces, settings_max_gpu_nonces_fault),
       "0 (no cap) is used"},
      {"experimental_fast_splats", [] { g_experimental_fast_splats = false; },
       read_bool(&g_experimental_fast_splats, "experimental_fast_splats"), "false is used"},
      // The lists, after the values the drive additions replan with: the
      // GPUs add to the current selection, the staging folders are added
      // (and the plan made again) before the plot folders are registered.
      // Before any drive is read: a drive on such a file system is planned
      // within its limit.
      {"file_system_limits", [] { g_fs_file_limits.clear(); }, nullptr, "", read_fs_limits},
      {"gpus", [] {}, nullptr, "", read_gpus},
      {"ssds", [] {}, nullptr, "", [](const YAML::Node& n, load_report_s* r) { add_drives(n, 0, 0, r); }},
      {"plots", [] {}, nullptr, "", add_plot_folders},
  };
  return keys;
}

void read_setting_keys(const YAML::Node& root, load_report_s* report) {
  for (const setting_key_s& k : setting_keys()) {
    k.fallback();
    const YAML::Node n = root[k.key];
    if (!n.IsDefined()) continue;
    if (k.read_list) {
      k.read_list(n, report);
      continue;
    }
    std::string why = k.read(n);
    if (why.empty()) continue;
    k.fallback();
    refuse_value(report, k.key, why, k.instead);
  }
}

// The entries of a list key, each as its text, in order. A single value
// where the list belongs is the list of that one value (what a hand-edited
// "ssds: /mnt/ssd" means). An entry that is no single value (a list or map
// where a folder path or a number belongs) costs only itself, and a map in
// place of the whole list costs the key; both are named with the key. An
// empty or null entry comes back as "", for the caller to judge. each says
// what one entry must be ("a folder path").
std::vector<std::string> read_text_list(const YAML::Node& node, const char* key, const char* each,
                                        load_report_s* report) {
  std::vector<std::string> out;
  if (!node.IsDefined() || node.IsNull()) return out;
  if (node.IsScalar()) {
    out.push_back(node.Scalar());
    return out;
  }
  if (!node.IsSequence()) {
    refuse_value(report, key, std::string(key) + " must be a list, each entry " + each + ", not a map",
                 "none of it is used");
    return out;
  }
  const std::string entry = std::string("an entry of ") + key;
  for (const YAML::Node& e : node) {
    if (e.IsNull()) {
      out.emplace_back();
    } else if (e.IsScalar()) {
      out.push_back(e.Scalar());
    } else {
      refuse_value(report, entry.c_str(), std::string("each entry must be ") + each + ", not " + as_written(e),
                   "that entry is left out");
    }
  }
  return out;
}

void read_gpus(const YAML::Node& node, load_report_s* report) {
  const std::string entry = "an entry of gpus";
  for (const std::string& text : read_text_list(node, "gpus", "a GPU number from 0 to 31", report)) {
    int n = -1;
    if (!YAML::convert<int>::decode(YAML::Node(text), n) || n < 0 || n > 31) {
      refuse_value(report, entry.c_str(), "each GPU is a number from 0 to 31, not \"" + text + "\"",
                   "that entry is left out");
      continue;
    }
    g_gpus |= 1u << n;
  }
}

// The RAM amount: a value below what one batch needs or above the
// installed memory becomes the nearest one in range, so that a file of an
// older build (whose batches were smaller) still starts a run.
void read_ram(const YAML::Node& root, const char* key, load_report_s* report) {
  const YAML::Node n = root[key];
  if (!n.IsDefined()) return;
  uint64_t v = 0;
  bool parsed = n.IsScalar() && YAML::convert<uint64_t>::decode(n, v);
  // yaml-cpp reads "-1" as the largest number: a sign means no amount.
  if (parsed && n.Scalar().find('-') != std::string::npos) parsed = false;
  std::string why = settings_ram_fault(parsed, v);
  if (why.empty()) {
    g_resume_ram = v;
    return;
  }
  g_resume_ram = parsed ? settings_ram_nearest(v) : 0;
  char used[96];
  if (g_resume_ram == 0)
    snprintf(used, sizeof used, "0 (automatic) is used");
  else
    snprintf(used, sizeof used, "%0.3f GiB, the nearest amount in range, is used", g_resume_ram / 1073741824.0);
  refuse_value(report, key, why, used);
}

// A message for the user: shown at once when the window exists, else queued
// for the first turn of the main loop (at start-up there is no window yet).
void tell_user(const std::string& title, const std::string& text) {
  if (g_window) {
    g_app_message(title.c_str(), text.c_str());
    return;
  }
  std::function<void()> task = [title, text] { g_app_message(title.c_str(), text.c_str()); };
  ui_task_post(std::move(task));
}

// Each entry is a file system's identity and a size in bytes above 0; an
// entry that is not costs itself alone.
void read_fs_limits(const YAML::Node& node, load_report_s* report) {
  if (!node.IsMap()) {
    refuse_value(report, "file_system_limits", "it must map file systems to sizes in bytes", "no limit is used");
    return;
  }
  for (const auto& kv : node) {
    uint64_t bytes = 0;
    bool ok = kv.first.IsScalar() && !kv.first.Scalar().empty() && kv.second.IsScalar() &&
              YAML::convert<uint64_t>::decode(kv.second, bytes) && bytes > 0;
    if (ok) {
      g_fs_file_limits[kv.first.Scalar()] = bytes;
      continue;
    }
    std::string key = "file_system_limits " + (kv.first.IsScalar() ? kv.first.Scalar() : std::string("entry"));
    refuse_value(report, key.c_str(), "the size must be a number of bytes above 0, not " + as_written(kv.second),
                 "that file system's files are planned as its probe shows");
  }
}

// Drives from the file beyond what a list holds are dropped with a log line
// (no dialog per entry at start-up); drive_add refuses the rest itself. An
// empty entry names no folder: it is skipped, and in the resume lists it is
// damage (the entry it stood for is gone).
void add_drives(const YAML::Node& node, int kind, int resuming, load_report_s* report) {
  const std::vector<drive_s>& list = kind == 0 ? g_ssds : g_drives;
  const char* key = resuming ? (kind == 0 ? "resume_ssds" : "resume_drives") : "ssds";
  // The resume lists are written by this program alone: one that is no
  // list lost what it held.
  if (resuming && !node.IsSequence() && !node.IsScalar()) {
    report->damage.push_back(std::string(key) + " is not a list");
    return;
  }
  for (const std::string& path : read_text_list(node, key, "a folder path", report)) {
    if (path.empty()) {
      sys_log("Ignoring an empty entry of %s in config.yml\n", key);
      if (resuming) report->damage.push_back(std::string(key) + " holds an empty entry");
      continue;
    }
    bool known = false;
    for (const drive_s& d : list) known = known || path == d.path;
    if (!known && list.size() >= DRIVE_LIST_MAX) {
      sys_log("Ignoring drive %s from config.yml: a list holds at most %d drives\n", path.c_str(),
              DRIVE_LIST_MAX);
      continue;
    }
    // A staging folder that cannot be used now stays in the file: it is
    // the user's setting, and its disk may only be unmounted today.
    std::vector<drive_refusal_s> refused;
    const int session_drive =
        resuming || (kind == 0 && std::find(g_session_ssds.begin(), g_session_ssds.end(), path) != g_session_ssds.end());
    if (!drive_add(kind, path.c_str(), session_drive, kind == 0 && !resuming ? &refused : nullptr) &&
        !refused.empty()) {
      if (std::find(g_ssds_unusable.begin(), g_ssds_unusable.end(), path) == g_ssds_unusable.end())
        g_ssds_unusable.push_back(path);
      report->unusable_ssds.push_back(refused[0]);
    }
  }
}

void add_plot_folders(const YAML::Node& plots, load_report_s* report) {
  for (const std::string& folder : read_text_list(plots, "plots", "a folder path", report)) {
    if (folder.empty()) {
      sys_log("Ignoring an empty entry of plots in config.yml\n");
      continue;
    }
    if (g_plots) plots_folder_add(g_plots, folder.c_str());
  }
}

template <typename T>
bool read_field(const YAML::Node& entry, const char* key, T* out) {
  const YAML::Node n = entry[key];
  return n.IsDefined() && n.IsScalar() && YAML::convert<T>::decode(n, *out);
}

// Why entry number index (from 1) cannot be rebuilt as a job; "" when it can,
// with the job's fields filled in.
std::string resume_entry_fault(const YAML::Node& e, size_t index, uint64_t* start, uint64_t* count,
                               drive_s** write_drive, drive_s** move_drive) {
  std::string which = "resume entry " + std::to_string(index);
  std::string write, move;
  if (!e.IsMap() || !read_field(e, "start", start) || !read_field(e, "count", count) ||
      !read_field(e, "write", &write))
    return which + " lacks its start, count or write";
  if (*count == 0 || *start > ~0ull - *count) return which + " has no valid nonce range";
  bool staged = e["move"].IsDefined();
  if (staged && !read_field(e, "move", &move)) return which + " has an unreadable move path";
  // Any spelling of a listed folder names it: a file saved while one folder
  // stood in a list twice ("a" and "a/") still finds its drive.
  *write_drive = drive_find(staged ? 0 : 1, write.c_str());
  if (!*write_drive) return which + " writes to " + write + ", which is no drive of the resume lists";
  *move_drive = staged ? drive_find(1, move.c_str()) : nullptr;
  if (staged && !*move_drive) return which + " moves to " + move + ", which is no drive of the resume lists";
  // A folder that is not there now (its disk unplugged, mounted elsewhere)
  // is no fault of the file: the job stays in the session and waits for its
  // disk or the user's word when plotting starts.
  // Batches, and the marker in the file's last sector, are whole sector
  // units: any other count would put the marker over written data.
  uint64_t unit = std::max<uint64_t>((*write_drive)->sector_size / 64, 1);
  if (*count % unit != 0)
    return which + " has " + std::to_string(*count) + " nonces, not a multiple of " + std::to_string(unit);
  return "";
}

// The file an entry names, to find two entries on one file.
std::string entry_file(const drive_s* write, uint64_t start, uint64_t count) {
  return std::string(write->path) + "/" + std::to_string(start) + "_" + std::to_string(count);
}

// A file planned past the largest file its file system takes (learned by an
// earlier run from a refused write) would fail at the same byte at every
// start: its nonces are planned anew within that size on the same drive,
// the user is told, and its unfinished file, which claims nothing, is
// removed once the new plan is stored. added follows: each new file stands
// for the entry of the file it replaces.
void fit_file_limits(std::vector<std::pair<size_t, job_s*>>* added) {
  struct entry_s {
    size_t index;
    uint64_t end;
  };
  std::vector<entry_s> entries;
  for (const auto& a : *added) entries.push_back({a.first, a.second->start_nonce + a.second->nonces});
  std::vector<session_refit_s> refits = session_fit_file_limits(g_plotter, g_ssd_scatter);
  if (refits.empty()) return;
  added->clear();
  size_t k = 0;
  plotter_for_each_job(g_plotter, [&](job_s* j) {
    if (k >= entries.size()) return false;
    added->emplace_back(entries[k].index, j);
    if (j->start_nonce + j->nonces == entries[k].end) k++;
    return true;
  });
  for (const session_refit_s& r : refits) {
    drive_s* d = drive_find(0, r.drive.c_str());
    if (!d) d = drive_find(1, r.drive.c_str());
    std::string what = r.file.empty() ? "The file of nonces " + std::to_string(r.start) + " to " +
                                            std::to_string(r.start + r.nonces - 1)
                                      : r.file;
    std::string text = what + " cannot be completed: " + session_refit_reason(r, d ? d->fs_name : nullptr) +
                       ". " + session_refit_kept(r);
    sys_log("%s\n", text.c_str());
    tell_user("Files planned anew", text);
  }
}

// Every entry is read before anything is judged against the disks: the
// session is checked as one, so that each of its files on disk (a target's
// scatter file is named by all the target's staged files) is credited before
// any space is booked. What is finished on its target is finished.
void rebuild_resume_jobs(const YAML::Node& plots, load_report_s* report) {
  if (g_plotter) plotter_clear_jobs(g_plotter);
  if (!plots.IsSequence()) {
    report->damage.push_back("resume_plots is not a list");
    return;
  }
  size_t index = 0;
  std::vector<std::string> files;
  std::vector<std::pair<size_t, job_s*>> added;  // entry number, job
  for (const YAML::Node& e : plots) {
    uint64_t start = 0, count = 0;
    drive_s* write_drive = nullptr;
    drive_s* move_drive = nullptr;
    std::string fault = resume_entry_fault(e, ++index, &start, &count, &write_drive, &move_drive);
    std::string which = "resume entry " + std::to_string(index);
    if (fault.empty()) {
      std::string file = entry_file(write_drive, start, count);
      for (size_t i = 0; i < files.size() && fault.empty(); i++)
        if (files[i] == file) fault = which + " names the same file as resume entry " + std::to_string(i + 1);
      files.push_back(fault.empty() ? file : std::string());
    } else {
      files.emplace_back();
    }
    if (!fault.empty()) {
      report->damage.push_back(fault);
      continue;
    }
    if (!g_plotter) continue;
    job_s* job = job_create(write_drive, move_drive, g_account, start, count);
    read_field(e, "write_fs", &job->write_fs);
    read_field(e, "move_fs", &job->move_fs);
    job->begun_unknown = !read_field(e, "begun", &job->begun);
    plotter_add_job(g_plotter, job);
    added.emplace_back(index, job);
  }
  if (g_plotter) fit_file_limits(&added);
  // Only a session no run of this program leaves (entries that share
  // nonces) is damaged; its entries are refused from the last, each named.
  // A session short of free space now (its disk filled since) is the
  // user's work all the same: it is kept, and its files wait for the space.
  std::string why;
  bool no_room = false;
  while (!added.empty() && !drive_plan_check(&why, &no_room) && !no_room) {
    plotter_remove_job(g_plotter, added.back().second);
    report->damage.push_back("resume entry " + std::to_string(added.back().first) + " is refused: " + why);
    added.pop_back();
  }
  if (no_room) {
    sys_log("The unfinished session needs more free space than its disks have now: %s\n", why.c_str());
    tell_user("Not enough free space",
              "The unfinished plotting session needs more free space than its disks have now (" + why +
                  "). It is kept: its files wait for free space once plotting starts.");
  }
  std::vector<job_s*> jobs;
  for (const auto& a : added) jobs.push_back(a.second);
  session_s session;
  session_survey(jobs, g_ssd_scatter, &session);
  for (const session_job_s& e : session.jobs)
    if (e.finished) e.job->state = JOB_DONE;
}

void show_resume_message() {
  g_app_message("Auto-Resuming",
                "An unfinished plotting session was detected. Settings have been restored for you to "
                "resume plotting.\nYou may review your CPU/GPU and RAM settings then click Start.");
}

// The account decides whose plots are made: a value that is no 64-bit
// number must not quietly become "no account".
void read_account(const YAML::Node& root) {
  const YAML::Node n = root["account"];
  if (!n.IsDefined()) return;
  uint64_t v = 0;
  if (n.IsScalar() && YAML::convert<uint64_t>::decode(n, v)) {
    g_account = v;
    return;
  }
  // Written by hand, the account may be an address as the prompt takes it.
  address_s a{};
  if (n.IsScalar() && address_parse(&a, n.Scalar().c_str())) {
    g_account = address_to_id(&a);
    return;
  }
  throw load_error_s("the account is neither a number nor an address");
}

void read_resume(const YAML::Node& root, load_report_s* report) {
  // The RAM amount is a setting of its own; files of older versions kept it
  // only beside their resume data.
  // The range depends on the buffering and the processor, read before.
  read_ram(root, "ram_bytes", report);
  read_ram(root, "resume_ram", report);
  const YAML::Node resume_ram = root["resume_ram"];
  const YAML::Node resume_ssds = root["resume_ssds"];
  if (resume_ssds.IsDefined()) add_drives(resume_ssds, 0, 1, report);
  const YAML::Node resume_drives = root["resume_drives"];
  if (resume_drives.IsDefined()) add_drives(resume_drives, 1, 1, report);
  const YAML::Node resume_plots = root["resume_plots"];
  if (!resume_plots.IsDefined()) {
    // The list of plot files is the section's last key: the rest without it
    // is a section that lost its end.
    if (resume_ram.IsDefined() || resume_ssds.IsDefined() || resume_drives.IsDefined())
      report->damage.push_back("the resume data has no list of plot files");
    return;
  }
  rebuild_resume_jobs(resume_plots, report);
  g_plan_restored = plotter_job_count(g_plotter) != 0;
  // A session of which no file could be restored is not announced as
  // restored; the refusals say why.
  if (!g_plan_restored && resume_plots.IsSequence() && resume_plots.size() != 0) return;
  std::function<void()> task = show_resume_message;
  ui_task_post(std::move(task));
}

// Text of the file quoted in a message: a control byte would cut it short
// or garble it, and a long line would crowd out the rest.
std::string printable(std::string l) {
  for (char& ch : l)
    if ((unsigned char)ch < 0x20 || ch == 0x7f) ch = '?';
  if (l.size() > 60) l = l.substr(0, 57) + "...";
  return l;
}

// The keys of the file the program reads or writes itself; any other is no
// setting (a misspelt one, one of another program) and is told, since the
// next save leaves it out.
bool is_known_key(const std::string& key) {
  static const char* const others[] = {"account",   "sector_size_override", "ram_bytes",    "resume_ram",
                                       "resume_ssds", "resume_drives",      "resume_plots"};
  for (const char* k : others)
    if (key == k) return true;
  for (const setting_key_s& k : setting_keys())
    if (key == k.key) return true;
  return false;
}

void report_unknown_keys(const YAML::Node& root, load_report_s* report) {
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) {
      report->damage.push_back("a key that is no name was not used");
      continue;
    }
    if (!is_known_key(kv.first.Scalar()))
      refuse_value(report, printable(kv.first.Scalar()).c_str(), "Veldgrain has no setting of that name",
                   "it is left out of the file from the next save");
  }
}

void read_document(const YAML::Node& root, load_report_s* report) {
  report_unknown_keys(root, report);
  read_account(root);
  g_session_ssds.clear();
  const YAML::Node resume_ssds = root["resume_ssds"];
  if (root["resume_plots"].IsDefined() && resume_ssds.IsDefined() && resume_ssds.IsSequence())
    for (const YAML::Node& e : resume_ssds)
      if (e.IsScalar() && !e.Scalar().empty()) g_session_ssds.push_back(e.Scalar());
  read_setting_keys(root, report);
  g_session_ssds.clear();
  read_resume(root, report);
}

// A key written twice: only its first value is read, so the user must
// know the other is not in force (and the kept copy still holds it).
void report_duplicates(const YAML::Node& root, load_report_s* report) {
  std::vector<std::string> seen, twice;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (std::find(seen.begin(), seen.end(), key) == seen.end())
      seen.push_back(key);
    else if (std::find(twice.begin(), twice.end(), key) == twice.end())
      twice.push_back(key);
  }
  for (const std::string& key : twice)
    report->damage.push_back(key + " is given more than once; only its first value is used");
}

// Line number line (from 1) of text, as the user sees it.
std::string text_line(const std::string& text, int line) {
  size_t at = 0;
  for (int i = 1; i < line && at != std::string::npos; i++) {
    at = text.find('\n', at);
    if (at != std::string::npos) at++;
  }
  if (at == std::string::npos || at >= text.size()) return "";
  size_t end = text.find('\n', at);
  std::string l = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
  return printable(l);
}

// The file's settings, read to its end. A YAML reader stops at the end of
// its first document: after an indented first key, a "---" or "..." line or
// a "%" line the rest is another document, which a hand edit makes without
// a sign on the screen. Every document's keys are read as one map, in
// order (a key given again in a later one is a key given twice), and the
// split is told, so that the user sees it and keeps the file as it was; a
// later document that holds no settings is told as not used.
YAML::Node read_whole_text(const std::string& text, load_report_s* report) {
  const std::vector<YAML::Node> docs = YAML::LoadAll(text);
  YAML::Node root;
  bool first = true;
  for (const YAML::Node& doc : docs) {
    if (doc.IsNull()) continue;  // a "---" with nothing after it
    const int line = doc.Mark().line + 1;
    const std::string where = "the text from line " + std::to_string(line) + " (\"" + text_line(text, line) + "\") on";
    if (first) {
      if (!doc.IsMap()) throw load_error_s("it holds no settings");
      root = doc;
      first = false;
      continue;
    }
    if (!doc.IsMap()) {
      report->damage.push_back(where + " is a second YAML document that holds no settings; it was not used");
      continue;
    }
    std::string keys;
    for (const auto& kv : doc) {
      if (kv.first.IsScalar()) keys += (keys.empty() ? "" : ", ") + printable(kv.first.Scalar());
      root.force_insert(kv.first, kv.second);
    }
    report->damage.push_back(where + " is a second YAML document, where a YAML reader stops; its keys (" + keys +
                             ") are read with the others");
  }
  if (first) throw load_error_s("it holds no settings");
  // Whatever else a reader might leave unread: a line that starts with a
  // key's name and is no key of what was read.
  int line = 0;
  for (size_t at = 0; at < text.size(); line++) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t name = 0;
    while (at + name < end && (isalnum((unsigned char)text[at + name]) || text[at + name] == '_')) name++;
    if (name > 0 && !isdigit((unsigned char)text[at]) && at + name < end && text[at + name] == ':' &&
        (at + name + 1 == end || text[at + name + 1] == ' ' || text[at + name + 1] == '\r')) {
      const std::string key = text.substr(at, name);
      bool read = false;
      for (const auto& kv : root) read = read || (kv.first.IsScalar() && kv.first.Scalar() == key);
      if (!read)
        report->damage.push_back("line " + std::to_string(line + 1) + " (\"" + text_line(text, line + 1) +
                                 "\") was not read");
    }
    at = end + 1;
  }
  return root;
}

// The first line after the end line that holds more than blanks; "" when
// the end line is the file's last (or is missing).
std::string line_after_end(const std::string& text) {
  size_t at = 0;
  for (;;) {
    size_t found = text.find(k_end_line, at);
    if (found == std::string::npos) return "";
    bool line_start = found == 0 || text[found - 1] == '\n';
    size_t eol = text.find('\n', found);
    at = found + 1;
    if (!line_start || eol == std::string::npos) continue;
    size_t next = text.find_first_not_of(" \t\r\n", eol);
    if (next == std::string::npos) return "";
    size_t next_end = text.find('\n', next);
    return text.substr(next, next_end == std::string::npos ? std::string::npos : next_end - next);
  }
}

// Whether text ends with the end line (blanks after it allowed).
bool has_end_line(const std::string& text) {
  size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string::npos) return false;
  size_t line = text.rfind('\n', last);
  line = line == std::string::npos ? 0 : line + 1;
  return text.compare(line, last + 1 - line, k_end_line) == 0;
}

// False with the reason in *err when the file cannot be read whole.
bool read_config_text(std::string* text, int* err) {
  FILE* f = fopen(k_file, "rbe");
  if (!f) {
    *err = errno;
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  bool ok = !ferror(f);
  *err = ok ? 0 : EIO;
  fclose(f);
  return ok;
}

// A free name beside config.yml ("config.yml<suffix>", then "-2", "-3" ...),
// so that a file kept earlier is never replaced; "" when none is free.
std::string kept_name(const char* suffix) {
  std::string base = std::string(k_file) + suffix;
  if (!sys_exists(base.c_str())) return base;
  for (int i = 2; i < 1000; i++) {
    std::string name = base + "-" + std::to_string(i);
    if (!sys_exists(name.c_str())) return name;
  }
  return "";
}

// Writes text under a kept name; the kept file's full path, or "" (logged)
// when no copy could be made.
std::string keep_copy(const std::string& text, const char* suffix) {
  std::string name = kept_name(suffix);
  std::string error = "no free name";
  if (!name.empty() && sys_write_file_atomic(name.c_str(), text.data(), text.size(), &error))
    return std::string(g_start_dir) + "/" + name;
  sys_log("Could not keep a copy of config.yml: %s\n", error.c_str());
  return "";
}

// The file cannot be used: its bytes are kept before anything overwrites
// config.yml, and if they cannot be kept, nothing overwrites it.
void report_unreadable(const std::string& text, const std::string& why) {
  sys_log("config.yml could not be loaded: %s\n", why.c_str());
  std::string kept = keep_copy(text, k_unreadable_suffix);
  std::string message = "config.yml could not be loaded (" + why + ").\nVeldgrain starts with default settings.";
  if (!kept.empty()) {
    message += " Your file was kept as " + kept + ".";
  } else {
    g_save_blocked = true;
    message += " No copy of the file could be kept, so config.yml will not be changed until Veldgrain is "
               "started again.";
  }
  tell_user("Settings not loaded", message);
}

// The file loaded, but not all of it: what could be read is in use, and the
// file as it was is kept for the user.
void report_damaged(const std::string& text, const load_report_s& report) {
  std::string what;
  for (const std::string& d : report.damage) {
    sys_log("config.yml is damaged: %s\n", d.c_str());
    what += (what.empty() ? "" : "; ") + d;
  }
  std::string kept = keep_copy(text, k_damaged_suffix);
  std::string message = "config.yml is damaged: " + what + ".\nWhat could be read has been restored.";
  if (!kept.empty()) {
    message += " The file as it was is kept as " + kept + ".";
  } else {
    g_save_blocked = true;
    message += " No copy of the file could be kept, so config.yml will not be changed until Veldgrain is "
               "started again.";
  }
  tell_user("Settings damaged", message);
}

// Everything a load may change, to put back when it fails.
struct loaded_state_s {
  uint64_t account, max_bytes_per_file, max_bytes_to_fill, resume_ram;
  bool auto_start_nonce, dont_adjust_gpu_dog, ssd_scatter, ssd_double_buffer, disable_opencl, fast_splats;
  uint32_t gpus;
  int hash_per_dispatch, threads_per_group, cpu_threads, max_gpu_nonces, ram_double_buffer;
  double min_ram_gb_per_task;
  std::vector<drive_s> ssds, drives;
  plots_s plots;
  bool plan_restored;
  std::vector<std::string> ssds_unusable;
  std::map<std::string, uint64_t> fs_file_limits;
};

loaded_state_s loaded_state_take() {
  loaded_state_s s{g_account,
                   g_max_bytes_per_file,
                   g_max_bytes_to_fill,
                   g_resume_ram,
                   g_auto_start_nonce,
                   g_dont_adjust_gpu_dog,
                   g_ssd_scatter,
                   g_ssd_double_buffer,
                   g_disable_opencl,
                   g_experimental_fast_splats,
                   g_gpus,
                   g_hash_per_dispatch,
                   g_threads_per_group,
                   g_cpu_threads,
                   g_max_gpu_nonces,
                   g_ram_double_buffer,
                   g_min_ram_gb_per_task,
                   g_ssds,
                   g_drives,
                   g_plots ? *g_plots : plots_s{},
                   g_plan_restored,
                   g_ssds_unusable,
                   g_fs_file_limits};
  return s;
}

void loaded_state_restore(const loaded_state_s& s) {
  // Jobs refer to the drives about to be replaced: they go first.
  if (g_plotter) plotter_clear_jobs(g_plotter);
  g_account = s.account;
  g_max_bytes_per_file = s.max_bytes_per_file;
  g_max_bytes_to_fill = s.max_bytes_to_fill;
  g_resume_ram = s.resume_ram;
  g_auto_start_nonce = s.auto_start_nonce;
  g_dont_adjust_gpu_dog = s.dont_adjust_gpu_dog;
  g_ssd_scatter = s.ssd_scatter;
  g_ssd_double_buffer = s.ssd_double_buffer;
  g_disable_opencl = s.disable_opencl;
  g_experimental_fast_splats = s.fast_splats;
  g_gpus = s.gpus;
  g_hash_per_dispatch = s.hash_per_dispatch;
  g_threads_per_group = s.threads_per_group;
  g_cpu_threads = s.cpu_threads;
  g_max_gpu_nonces = s.max_gpu_nonces;
  g_ram_double_buffer = s.ram_double_buffer;
  g_min_ram_gb_per_task = s.min_ram_gb_per_task;
  g_ssds = s.ssds;
  g_drives = s.drives;
  if (g_plots) *g_plots = s.plots;
  g_plan_restored = s.plan_restored;
  g_ssds_unusable = s.ssds_unusable;
  g_fs_file_limits = s.fs_file_limits;
  // The session those files were replaced in is not loaded: they stay.
  session_take_replaced_files(g_plotter);
  drive_plan();
}

}  // namespace

void prefs_leave_as_it_is() { g_left_as_it_is = true; }

bool prefs_save(std::string* failure) {
  if (g_left_as_it_is) {
    sys_log("config.yml is left as it is, as chosen\n");
    return true;
  }
  sys_chdir(g_start_dir);
  if (g_plots)
    for (const drive_s& d : g_drives) drive_register_plot_folder(d.path);
  if (g_save_blocked) {
    sys_log("Not writing config.yml: the file that failed to load is still the only copy\n");
    if (failure)
      *failure = "config.yml is left as it is until Veldgrain is started again: the file that failed to load "
                 "could not be kept elsewhere";
    return false;
  }
  drive_keep_learned_limits();
  YAML::Emitter out;
  emit_document(out);
  std::string error;
  if (out.good()) {
    std::string text = out.c_str();
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(k_end_line) + "\n";
    if (sys_write_file_atomic(k_file, text.data(), text.size(), &error)) {
      remove_replaced_files();
      return true;
    }
  } else {
    error = out.GetLastError();
  }
  // The previous file is untouched; the user must know that what is on the
  // screen (and any unfinished session) is not what it holds.
  sys_log("Failed to write config.yml: %s\n", error.c_str());
  if (failure) {
    *failure = error;
    return false;
  }
  tell_user("Settings not saved", "config.yml could not be written (" + error +
                                      "). It still holds the settings saved before; the current "
                                      "settings and plan are not stored.");
  return false;
}

bool prefs_folder_writable(std::string* file, std::string* failure) {
  sys_chdir(g_start_dir);
  // Written and synced as config.yml is, so that a full disk shows too.
  const char probe[] = "config.yml.write-test";
  std::string block(4096, '\n');
  std::string error;
  if (!sys_write_file_atomic(probe, block.data(), block.size(), &error)) {
    *file = k_file;
    *failure = error;
    unlink(probe);
    return false;
  }
  unlink(probe);
  int log_error = sys_log_error();
  if (log_error != 0) {
    *file = "log.txt";
    *failure = strerror(log_error);
    return false;
  }
  return true;
}

bool prefs_load() {
  double t0 = sys_time();
  g_save_blocked = false;  // each load decides anew
  g_left_as_it_is = false;
  sys_remove_unfinished_saves(k_file);
  std::string text;
  int err = 0;
  if (!read_config_text(&text, &err)) {
    if (err == ENOENT) return false;  // a first start: a fresh file is written
    sys_log("config.yml could not be read: %s\n", strerror(err));
    g_save_blocked = true;
    tell_user("Settings not loaded", std::string("config.yml could not be read (") + strerror(err) +
                                         ").\nVeldgrain starts with default settings and leaves the file as "
                                         "it is.");
    return false;
  }
  load_report_s report;
  std::string failure;
  // All or nothing: a file that fails part-way leaves no setting, drive,
  // plot folder or job of its own behind.
  loaded_state_s before = loaded_state_take();
  try {
    const YAML::Node root = read_whole_text(text, &report);
    report_duplicates(root, &report);
    read_document(root, &report);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    loaded_state_restore(before);
    report_unreadable(text, failure);
    return false;
  }
  std::string after = line_after_end(text);
  if (!after.empty())
    report.damage.insert(report.damage.begin(), std::string("lines follow its end line \"") + k_end_line +
                                                    "\" (from \"" + after + "\")");
  else if (text.find(k_end_announce) != std::string::npos && !has_end_line(text))
    report.damage.insert(report.damage.begin(), "the file ends early");
  if (!report.damage.empty()) report_damaged(text, report);
  if (!report.unusable_ssds.empty()) {
    report_s r = drive_refusals_report(report.unusable_ssds);
    r.kept = report.unusable_ssds.size() == 1 ? "It stays in config.yml and is used again once it can be."
                                              : "They stay in config.yml and are used again once they can be.";
    report_log(r);
    tell_user(r.title, report_text(r));
  }
  // Files planned anew: stored now, so that their old file can go.
  std::string why;
  if (session_replaced_files_waiting(g_plotter) && !prefs_save(&why))
    sys_log("The files planned anew are not stored yet (%s); their old files are kept until they are\n",
            why.c_str());
  sys_log("Prefs loaded in %0.0fms\n", sys_seconds_between(t0, sys_time()) * 1000);
  return true;
}
