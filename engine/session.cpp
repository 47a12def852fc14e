#include "engine/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/plot_file.h"
#include "platform/sys_linux.h"
#include "platform/util.h"

namespace {

enum name_kind_e { NAME_FINAL, NAME_PLOTTING, NAME_MOVING, NAME_SCATTERING };

struct plot_name_s {
  uint64_t account, start, nonces;
  int kind;
  bool operator<(const plot_name_s& o) const {
    if (start != o.start) return start < o.start;
    if (nonces != o.nonces) return nonces < o.nonces;
    if (account != o.account) return account < o.account;
    return kind < o.kind;
  }
};

const char* name_suffix(int kind) {
  switch (kind) {
    case NAME_PLOTTING: return PLOT_FILE_PLOTTING;
    case NAME_MOVING: return PLOT_FILE_MOVING;
    case NAME_SCATTERING: return PLOT_FILE_SCATTERING;
    default: return "";
  }
}

// A decimal number as the plan writes it (no sign, no leading zero), up to
// the character that ends it; false when there is none.
bool parse_number(const char** at, uint64_t* value) {
  const char* p = *at;
  if (!isdigit((unsigned char)*p) || (p[0] == '0' && isdigit((unsigned char)p[1]))) return false;
  uint64_t v = 0;
  for (; isdigit((unsigned char)*p); p++) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (~0ull - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *at = p;
  *value = v;
  return true;
}

bool parse_plot_name(const char* name, plot_name_s* out) {
  const char* p = name;
  if (!parse_number(&p, &out->account) || *p++ != '_' || !parse_number(&p, &out->start) || *p++ != '_' ||
      !parse_number(&p, &out->nonces))
    return false;
  for (int kind : {NAME_FINAL, NAME_PLOTTING, NAME_MOVING, NAME_SCATTERING})
    if (strcmp(p, name_suffix(kind)) == 0) {
      out->kind = kind;
      return true;
    }
  return false;
}

// The plot files of each folder, read once per survey: one folder read
// answers for every file of the session there, where a lookup per file
// would cost a round trip per file on a network mount. Only the names of
// plot files are kept, as numbers; a name found is then looked up itself.
struct folder_names_s {
  std::map<std::string, std::set<plot_name_s>> folders;

  // The file in folder that the session would name so, when the folder
  // holds it; "" when it does not.
  std::string find(const char* folder, uint64_t account, uint64_t start, uint64_t nonces, int kind) {
    auto it = folders.find(folder);
    if (it == folders.end()) {
      it = folders.emplace(folder, std::set<plot_name_s>()).first;
      std::set<plot_name_s>& names = it->second;
      sys_list_dir(folder, [&names](const char* entry) {
        const char* name = strrchr(entry, '/');
        plot_name_s n;
        if (parse_plot_name(name ? name + 1 : entry, &n)) names.insert(n);
        return true;
      });
    }
    if (it->second.count({account, start, nonces, kind}) == 0) return "";
    char path[PLOT_PATH_MAX];
    snprintf(path, sizeof path, "%s/%llu_%llu_%llu%s", folder, (unsigned long long)account,
             (unsigned long long)start, (unsigned long long)nonces, name_suffix(kind));
    return sys_exists(path) ? path : "";
  }
  // The job's file on its target (which 1) or its write drive (which 0).
  std::string job_file(const job_s* j, int which, int kind) {
    const drive_s* d = which == 1 && j->move_drive ? j->move_drive : j->write_drive;
    return find(d->path, j->account_id, j->start_nonce, j->nonces, kind);
  }
};

// Nonces of a file's size that its blocks do not cover yet: all of them
// when the file is not there ("").
uint64_t nonces_missing(const std::string& path, uint64_t nonces) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return nonces;
  uint64_t missing = sys_unallocated_bytes(path.c_str(), plot_file_bytes(nonces));
  return std::min(nonces, (missing + PLOT_NONCE_BYTES - 1) / PLOT_NONCE_BYTES);
}

}  // namespace

void session_scatter_range(const std::vector<job_s*>& jobs, const drive_s* target, uint64_t* first,
                           uint64_t* nonces) {
  *first = ~0ull;
  *nonces = 0;
  for (const job_s* j : jobs)
    if (j->move_drive == target) {
      *first = std::min(*first, j->start_nonce);
      *nonces += j->nonces;
    }
}

std::string session_scatter_file(const std::vector<job_s*>& jobs, const job_s* job) {
  // A run that has set its range names the file it writes.
  uint64_t first = job->move_drive->scatter_start, nonces = job->move_drive->scatter_nonces;
  if (first == ~0ull) session_scatter_range(jobs, job->move_drive, &first, &nonces);
  return std::string(job->move_drive->path) + "/" + std::to_string(job->account_id) + "_" + std::to_string(first) +
         "_" + std::to_string(nonces);
}

bool session_job_scattered(job_s* job, const char* scatter_file) {
  return plot_file_scatter_holds(scatter_file, job->start_nonce, job->nonces);
}

void session_survey(const std::vector<job_s*>& jobs, bool scatter, session_s* out) {
  *out = session_s();
  folder_names_s names;
  // Each target's scatter file, its range and what of it is on disk.
  struct scatter_s {
    uint64_t first = 0, nonces = 0;
    std::string final_file, temp_file;
  };
  std::map<const drive_s*, scatter_s> scatters;
  if (scatter)
    for (const job_s* j : jobs) {
      if (!j->move_drive || scatters.count(j->move_drive)) continue;
      scatter_s& s = scatters[j->move_drive];
      session_scatter_range(jobs, j->move_drive, &s.first, &s.nonces);
      s.final_file = names.find(j->move_drive->path, j->account_id, s.first, s.nonces, NAME_FINAL);
      s.temp_file = names.find(j->move_drive->path, j->account_id, s.first, s.nonces, NAME_SCATTERING);
      if (!s.final_file.empty() || !s.temp_file.empty()) out->holding.insert(j->move_drive);
      out->target_needed[j->move_drive] += s.final_file.empty() ? nonces_missing(s.temp_file, s.nonces) : 0;
    }
  for (job_s* j : jobs) {
    session_job_s e{j, false, false, false, 0, 0};
    const bool staged = j->move_drive != nullptr;
    const std::string plotting = names.job_file(j, 0, NAME_PLOTTING);
    const std::string written = names.job_file(j, 0, NAME_FINAL);  // on the target when direct
    if (!plotting.empty() || !written.empty()) out->holding.insert(j->write_drive);
    if (!staged) {
      e.finished = !written.empty();
      e.own_plot = e.finished || !plotting.empty();
      e.target_needed = e.finished ? 0 : nonces_missing(plotting, j->nonces);
      out->target_needed[j->write_drive] += e.target_needed;
    } else if (scatter) {
      const scatter_s& s = scatters[j->move_drive];
      e.own_plot = !s.final_file.empty() || !s.temp_file.empty() || !names.job_file(j, 1, NAME_FINAL).empty() ||
                   !plotting.empty();
      // A staged file not yet scattered, or one still being written, is
      // scattered again; its rows then count only once they are there. One
      // left beside the finished scatter file (a crash before its removal
      // was durable) is removed by the run once the scatter file is found
      // to hold it.
      e.finished = (!s.final_file.empty() && written.empty()) ||
                   (plotting.empty() && written.empty() && !s.temp_file.empty() &&
                    session_job_scattered(j, (std::string(j->move_drive->path) + "/" + std::to_string(j->account_id) +
                                              "_" + std::to_string(s.first) + "_" + std::to_string(s.nonces))
                                                 .c_str()));
    } else {
      const std::string moved = names.job_file(j, 1, NAME_FINAL);
      const std::string moving = names.job_file(j, 1, NAME_MOVING);
      if (!moved.empty() || !moving.empty()) out->holding.insert(j->move_drive);
      e.own_plot = !moved.empty() || !plotting.empty();
      // A copy on the target beside its staged file is an interrupted move,
      // which starts again.
      e.finished = !moved.empty() && written.empty() && plotting.empty();
      // A whole copy beside its staged file is replaced by the new one in
      // the same blocks.
      e.target_needed = e.finished || !moved.empty() ? 0 : nonces_missing(moving, j->nonces);
      out->target_needed[j->move_drive] += e.target_needed;
    }
    if (staged && !e.finished && written.empty()) e.staging_needed = nonces_missing(plotting, j->nonces);
    e.on_disk = e.finished || !plotting.empty() || !written.empty() ||
                (staged && (!names.job_file(j, 1, NAME_FINAL).empty() || !names.job_file(j, 1, NAME_MOVING).empty()));
    out->jobs.push_back(e);
  }
}

session_drop_s session_plan_drop(const std::vector<job_s*>& jobs, const std::vector<job_s*>& drop, bool scatter) {
  session_drop_s out;
  std::map<const job_s*, std::string> kept;  // the jobs to drop that stay, and why
  std::set<const drive_s*> targets;
  if (scatter)
    for (const job_s* j : drop)
      if (j->move_drive) targets.insert(j->move_drive);
  const std::set<const job_s*> dropping(drop.begin(), drop.end());
  for (const drive_s* t : targets) {
    std::vector<job_s*> staying, leaving;
    for (job_s* j : jobs)
      if (j->move_drive == t) (dropping.count(j) ? leaving : staying).push_back(j);
    const std::string name = session_scatter_file(jobs, leaving[0]);
    const std::string temp = name + PLOT_FILE_SCATTERING;
    // Rows that only the scatter file holds: a staged file goes once its
    // rows are durable there. A job the run finished counts as well, as
    // its target may be the disk that is gone.
    std::string only_there;
    for (job_s* j : staying) {
      char file[PLOT_PATH_MAX];
      job_path(j, PLOT_PATH_MAX, file, 0);
      if (sys_exists(file) || sys_exists((std::string(file) + PLOT_FILE_PLOTTING).c_str())) continue;
      if (j->state == JOB_DONE || session_job_scattered(j, name.c_str()))
        only_there += (only_there.empty() ? "" : ", ") + std::string(file);
    }
    if (!only_there.empty()) {
      for (const job_s* j : leaving)
        kept[j] = "its target's scatter file " + temp + " already holds the rows of " + only_there +
                  ", which exist nowhere else; dropped alone, this file would give the scatter file another name "
                  "that leaves them out";
      continue;
    }
    // What stays must be one range of nonces: a job to drop inside it stays.
    uint64_t first = ~0ull, end = 0;
    for (const job_s* j : staying) {
      first = std::min(first, j->start_nonce);
      end = std::max(end, j->start_nonce + j->nonces);
    }
    bool renamed = false;
    for (const job_s* j : leaving) {
      if (j->start_nonce >= first && j->start_nonce < end)
        kept[j] = "without it the rest of its target's scatter file " + name +
                  " would not be one range of nonces, which a scatter file must be";
      else
        renamed = true;
    }
    // Every row in the old scatter file is in a staged file as well, or is
    // of a file the user discards: it goes once the stored session names
    // the new one instead.
    if (renamed && sys_exists(temp.c_str())) out.freed.push_back(temp);
  }
  for (job_s* j : drop) {
    auto k = kept.find(j);
    if (k == kept.end())
      out.dropped.push_back(j);
    else
      out.kept.push_back({j, k->second});
  }
  return out;
}

uint64_t session_file_limit_nonces(const drive_s* d) {
  uint64_t bytes = d ? __atomic_load_n(&d->max_file_bytes, __ATOMIC_RELAXED) : 0;
  if (bytes == 0) return 0;
  uint64_t unit = std::max<uint64_t>(d->sector_size / 64, 1);
  uint64_t n = bytes / PLOT_NONCE_BYTES;
  return n - n % unit;
}

namespace {

// Whether the unfinished file at path claims nonces: a marker that the
// file's batches wrote. A file past its file system's limit never has one,
// as the marker's place, its last sector, lies past that limit too.
bool file_claims_nonces(const std::string& path, const job_s* j) {
  int fd = sys_open_read(path.c_str(), false);
  if (!fd) return true;  // unreadable: kept as it is
  uint64_t value = 0;
  bool marked = plot_file_marker_read(fd, j->nonces, j->write_drive->sector_size, &value) && value > 0;
  sys_close(fd);
  return marked;
}

}  // namespace

std::vector<session_refit_s> session_fit_file_limits(plotter_s* p, bool scatter) {
  std::vector<session_refit_s> refits;
  folder_names_s names;
  std::lock_guard<std::mutex> lock(p->mutex);
  for (size_t i = 0; i < p->jobs.size(); i++) {
    job_s* j = p->jobs[i];
    if (j->state != JOB_NEW) continue;
    // A scatter target holds one file of all its staged files however they
    // are cut: only a limit of the drive the job's own file is on counts.
    const drive_s* by = j->write_drive;
    uint64_t limit = session_file_limit_nonces(j->write_drive);
    uint64_t target_limit = j->move_drive && !scatter ? session_file_limit_nonces(j->move_drive) : 0;
    if (target_limit != 0 && (limit == 0 || target_limit < limit)) {
      limit = target_limit;
      by = j->move_drive;
    }
    if (limit == 0 || j->nonces <= limit) continue;
    // A staged file or a copy on its target is the job's work: it stays.
    if (!names.job_file(j, 0, NAME_FINAL).empty() ||
        (j->move_drive && (!names.job_file(j, 1, NAME_FINAL).empty() || !names.job_file(j, 1, NAME_MOVING).empty())))
      continue;
    const std::string plotting = names.job_file(j, 0, NAME_PLOTTING);
    if (!plotting.empty() && file_claims_nonces(plotting, j)) {
      sys_log("%s claims nonces, so it is kept, though its file system takes no file of its size\n",
              plotting.c_str());
      continue;
    }
    session_refit_s r;
    r.file = plotting;
    r.drive = by->path;
    r.write_drive = j->write_drive;
    r.start = j->start_nonce;
    r.nonces = j->nonces;
    r.limit_bytes = __atomic_load_n(&by->max_file_bytes, __ATOMIC_RELAXED);
    r.piece_nonces = limit;
    r.pieces = (j->nonces + limit - 1) / limit;
    std::vector<job_s*> pieces;
    for (uint64_t at = 0; at < j->nonces; at += limit) {
      job_s* piece = job_create(j->write_drive, j->move_drive, j->account_id, j->start_nonce + at,
                                std::min(limit, j->nonces - at));
      piece->write_fs = j->write_fs;
      piece->move_fs = j->move_fs;
      pieces.push_back(piece);
    }
    p->jobs.erase(p->jobs.begin() + (std::ptrdiff_t)i);
    p->jobs.insert(p->jobs.begin() + (std::ptrdiff_t)i, pieces.begin(), pieces.end());
    i += pieces.size() - 1;
    sys_log("%llu nonces from %llu on %s are planned anew as %llu files of at most %llu nonces: the file system of "
            "%s takes no file larger than %s\n",
            (unsigned long long)r.nonces, (unsigned long long)r.start, j->write_drive->path,
            (unsigned long long)r.pieces, (unsigned long long)limit, by->path,
            format_size(r.limit_bytes, true, ""));
    job_destroy(j);
    if (!r.file.empty()) p->replaced_files.push_back(r.file);
    refits.push_back(r);
  }
  return refits;
}

std::string session_refit_reason(const session_refit_s& r, const char* fs_name) {
  std::string fs = fs_name && fs_name[0] ? std::string(" (") + fs_name + ")" : std::string();
  return "the file system of " + r.drive + fs + " refused a write past " + format_size(r.limit_bytes, true, "") +
         ", so it takes no larger file";
}

std::string session_refit_kept(const session_refit_s& r) {
  std::string kept = "Its " + std::to_string(r.nonces) + " nonces are planned anew as " + std::to_string(r.pieces) +
                     " files of at most " + std::to_string(r.piece_nonces) + " nonces on the same drive.";
  if (!r.file.empty()) kept += " The unfinished file holds no finished batch and is removed.";
  return kept;
}

void session_add_replaced_files(plotter_s* p, const std::vector<std::string>& files) {
  if (!p || files.empty()) return;
  std::lock_guard<std::mutex> lock(p->mutex);
  p->replaced_files.insert(p->replaced_files.end(), files.begin(), files.end());
}

std::vector<std::string> session_take_replaced_files(plotter_s* p) {
  std::vector<std::string> files;
  if (!p) return files;
  std::lock_guard<std::mutex> lock(p->mutex);
  files.swap(p->replaced_files);
  return files;
}

bool session_replaced_files_waiting(plotter_s* p) {
  if (!p) return false;
  std::lock_guard<std::mutex> lock(p->mutex);
  return !p->replaced_files.empty();
}
