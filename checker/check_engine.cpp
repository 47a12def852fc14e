// The plot checker's engine: one check thread lists the dropped paths, then
// opens the files one after another and hands their work to two pools that
// serve the whole check: readers that read the blocks around the sampled
// scoops, several at a time so that a disk can serve them side by side, and
// hashing workers that take the sampled nonces of all files together in
// lane-filling groups. Each sampled nonce is hashed once, and every scoop of
// it that the blocks read hold is compared.
//
// Ownership: nothing the UI thread waits for touches the file system. The
// check thread (stat, open, folder listing) and the readers (read) hold
// references and are abandoned when the check stops; only the hashing
// workers, which end within one lane group, are waited for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "checker/check_state.h"
#include "checker/ui_check.h"
#include "platform/cpu_features.h"
#include "platform/sys_linux.h"
#include "platform/util.h"
#include "plot/nonce.h"
#include "plot/plt_cpu.h"
#include "ui/regions.h"
#include "ui/window.h"

checker_s* g_checker = nullptr;
ssize_t (*g_check_pread)(int fd, void* buf, size_t count, off_t offset) = pread;
void (*g_check_nonces)(uint64_t account_id, int n, const uint64_t* nonces, const int* first, const uint32_t* scoops,
                       uint8_t* out, bool poc2) = plot_nonces_scoop_sets;
// A worker that finds fewer nonces than its call has lanes waits this long
// for more while the check thread is still opening files; a file system
// that hangs in an open thus delays the files before it only this much.
std::chrono::milliseconds g_check_partial_patience(250);

namespace {

// Reads in flight at once over the whole check: enough for a disk's queue
// to sort them, few enough that a folder of files starts no crowd of
// threads.
const int READERS = 16;

// A stopped check waits this long for a reader, after the last one that
// returned, before it leaves the rest to a disk that does not answer; the
// program's end waits as long for a stopped check thread.
const std::chrono::seconds READER_PATIENCE{5};
const std::chrono::seconds CHECK_END_PATIENCE{10};

// Check threads that were stopped (Back, a new drop, the close) and may
// still be ending their workers and readers; the UI thread collects them
// without waiting, and the program's end waits for them.
struct ending_check_s {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};
// Never destroyed: a process that ends through exit() elsewhere (a fatal
// error) must not meet a joinable thread in a static destructor.
std::mutex& g_ending_mutex = *new std::mutex;
std::condition_variable& g_ending_cv = *new std::condition_variable;
std::vector<ending_check_s>& g_ending = *new std::vector<ending_check_s>;

void check_hand_on(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
    std::lock_guard<std::mutex> lock(g_ending_mutex);
    g_ending.push_back({std::move(thread), std::move(ended)});
}

// The check thread's last act.
void check_thread_ended(const std::shared_ptr<std::atomic<bool>>& ended) {
    std::lock_guard<std::mutex> lock(g_ending_mutex);
    ended->store(true);
    g_ending_cv.notify_all();
}

// Joins the stopped check threads that have ended; g_ending_mutex is held.
void join_ended_locked() {
    for (auto it = g_ending.begin(); it != g_ending.end();) {
        if (it->ended->load()) {
            it->thread.join();
            it = g_ending.erase(it);
        } else {
            ++it;
        }
    }
}

// Joins the stopped check threads that have ended; waits for none.
void check_collect_ended() {
    std::lock_guard<std::mutex> lock(g_ending_mutex);
    join_ended_locked();
}

// Fewer compared samples than this say too little to tell a file under
// another's name from a damaged one.
const int MISMATCH_MIN_SAMPLES = 16;

// Files whose blocks and expected scoops are held at once, by bytes and by
// count (each holds a descriptor).
const uint64_t IN_FLIGHT_BYTES = 128ull << 20;
const int IN_FLIGHT_FILES = 256;


// Names tried on a file whose every sample differs: at most this many, each
// first for one hashed nonce; a name that fits there is then tried on this
// many nonces spread over the file, with every scoop of them the check
// read, and told only when all of them fit. A file that fits a name in a
// few places only (part of it zeroed or overwritten) is thus not told it
// holds that name's nonces.
const int NAME_TRIES = 1024;
// Names are tried in rounds of this many, likeliest first, so that a fit
// among the first ends the search; a thread takes a group at a time.
const size_t SCREEN_ROUND = 128;
const size_t SCREEN_GROUP = 16;
const int CONFIRM_NONCES = 16;
// Starts tried in steps of the file's own size from a start that begins a
// run of files (0, where a gap between plots begins, the 2^32 boundary an
// automatic start of a drive lies on): the files of one run, planned in
// equal sizes, begin there.
const uint64_t SIZE_STEPS = 64;
// Of the samples that hold data, at most this many are tried at the layout
// a file longer than its data would have, spread over the file.
const int LONGER_SAMPLES = 16;

bool is_dot_entry(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool stopped(const checker_s* c) { return c->stop.load(std::memory_order_relaxed); }

// What the check thread, the readers and the workers share for one file.
// Shared-owned: a reader abandoned in a hanging read keeps it, and with it
// the checker and the descriptor, until the read returns; the descriptor is
// closed only then, so its number cannot be reused under the read.
struct file_work_s {
    checker_s* checker;
    check_entry_s* entry;
    int fd = 0;
    uint64_t account = 0;
    uint64_t start = 0;
    uint64_t nonces = 0;
    bool poc2 = true;
    check_plan_s plan;
    // The blocks read, one after another, and the expected bytes of every
    // compared scoop (in the plan's order).
    std::vector<uint8_t> blocks;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> block_failed;
    std::atomic<int> read_errors{0};
    // Blocks still to read and nonces still to hash; whoever takes it to 0
    // hands the file to the check thread to settle.
    std::atomic<int> pending{0};

    explicit file_work_s(checker_s* c, check_entry_s* e) : checker(c), entry(e) { checker_hold(c); }
    ~file_work_s() {
        if (fd != 0) sys_close(fd);
        checker_release(checker);
    }
    uint64_t bytes() const { return blocks.size() + expected.size(); }
    uint64_t offset_of(int i) const {
        return ((uint64_t)plan.scoop_of[i] * nonces + (plan.nonce_of[i] - start)) * 64;
    }
    const uint8_t* expected_of(int i) const { return expected.data() + (uint64_t)plan.item_of[i] * 64; }
    const uint8_t* read_of(int i) const { return blocks.data() + plan.at[plan.item_of[i]]; }
};
using file_ptr = std::shared_ptr<file_work_s>;

struct read_task_s {
    file_ptr f;
    int block;
};
struct nonce_task_s {
    file_ptr f;
    int j;
};

// The queues of one check, guarded by the checker's check_mutex.
struct check_run_s {
    checker_s* c;
    std::deque<read_task_s> reads;
    std::deque<nonce_task_s> nonces;
    std::deque<file_ptr> done;
    // No more work will come.
    bool closing = false;
    // The check thread is opening files: a worker waits a little for a
    // full lane group rather than hashing a partial one.
    bool producer_busy = true;
    uint64_t in_flight_bytes = 0;
    int in_flight_files = 0;
    int per_call = 1;
    // Which readers have returned (by index), under check_mutex: the check
    // thread joins those and, once stopped, leaves only a read that hangs.
    std::vector<char> reader_ended;

    explicit check_run_s(checker_s* checker) : c(checker) { checker_hold(c); }
    ~check_run_s() { checker_release(c); }
};
using run_ptr = std::shared_ptr<check_run_s>;

void compare_sample(file_work_s* f, int i) {
    check_sample_s& s = f->entry->status[i];
    s.equal.store(memcmp(f->expected_of(i), f->read_of(i), 64) == 0 ? 1 : 0);
    s.compared.store(1);
}

// Whoever sets the second of the two flags compares; both may, with the
// same result.
void compare_if_ready(file_work_s* f, int i) {
    check_sample_s& s = f->entry->status[i];
    if (s.read_done.load() && s.expected_ready.load()) compare_sample(f, i);
}

// One task of the file is done; the last hands the file on.
void task_done(const run_ptr& run, const file_ptr& f) {
    if (f->pending.fetch_sub(1) != 1) return;
    checker_s* c = run->c;
    std::lock_guard<std::mutex> lock(c->check_mutex);
    run->done.push_back(f);
    c->coordinator_cv.notify_one();
}

// count bytes at offset; a short read (the file shrank) counts as failed.
// The first failure of a file is logged with its cause; the count follows
// when the file ends. An abandoned read that fails late says nothing: its
// check is over.
bool read_at(file_work_s* f, uint8_t* out, size_t count, uint64_t offset) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = g_check_pread(f->fd, out + got, count - got, (off_t)(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (f->read_errors.fetch_add(1) == 0 && !stopped(f->checker))
                sys_log("Could not read %s at offset %llu: %s\n", f->entry->path.c_str(),
                        (unsigned long long)(offset + got), n < 0 ? strerror(errno) : "end of file");
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

void read_block(const run_ptr& run, const read_task_s& t) {
    file_work_s* f = t.f.get();
    const check_plan_s& p = f->plan;
    std::vector<check_sample_s>& st = f->entry->status;
    for (int k = p.block_first[t.block]; k < p.block_first[t.block + 1]; k++) st[p.block_sample[k]].read_issued.store(1);
    const uint64_t end = std::min<uint64_t>(p.blocks[t.block] + CHECK_BLOCK_BYTES, f->nonces * PLOT_NONCE_BYTES);
    const bool ok = read_at(f, f->blocks.data() + (uint64_t)t.block * CHECK_BLOCK_BYTES, end - p.blocks[t.block],
                            p.blocks[t.block]);
    if (!ok) f->block_failed[t.block] = 1;
    for (int k = p.block_first[t.block]; k < p.block_first[t.block + 1]; k++) {
        const int i = p.block_sample[k];
        if (ok) {
            st[i].read_done.store(1);
            compare_if_ready(f, i);
        } else {
            st[i].read_failed.store(1);
        }
    }
    task_done(run, t.f);
}

// Takes the blocks in the order the files were opened, each file's in
// ascending offsets, so the reads in flight lie close together. With
// wait false, reads at most one block and returns whether it did.
bool reader_step(const run_ptr& run, bool wait) {
    checker_s* c = run->c;
    read_task_s t;
    {
        std::unique_lock<std::mutex> lock(c->check_mutex);
        while (wait && !stopped(c) && run->reads.empty() && !run->closing) c->readers_cv.wait(lock);
        if (stopped(c) || run->reads.empty()) return false;
        t = std::move(run->reads.front());
        run->reads.pop_front();
    }
    read_block(run, t);
    return true;
}

void check_reader(run_ptr run, int index) {
    while (reader_step(run, true)) {
    }
    checker_s* c = run->c;
    std::lock_guard<std::mutex> lock(c->check_mutex);
    run->reader_ended[index] = 1;
    c->coordinator_cv.notify_all();
}

// Hashes up to one lane-filling call of queued nonces, of one account and
// layout, possibly of several files. With wait true, waits for work (and
// a little for a full group while files are still being opened); returns
// false once there is none and none will come.
bool worker_step(const run_ptr& run, bool wait, std::vector<nonce_task_s>& batch, std::vector<uint64_t>& nonces,
                 std::vector<int>& first, std::vector<uint32_t>& scoops, std::vector<uint8_t>& out) {
    checker_s* c = run->c;
    const int per_call = run->per_call;
    batch.clear();
    {
        std::unique_lock<std::mutex> lock(c->check_mutex);
        auto deadline = std::chrono::steady_clock::now() + g_check_partial_patience;
        for (;;) {
            if (stopped(c)) return false;
            const size_t queued = run->nonces.size();
            if (queued >= (size_t)per_call) break;
            if (queued > 0 && (!run->producer_busy || run->closing || !wait)) break;
            if (queued == 0 && (run->closing || !wait)) return false;
            if (queued == 0) {
                c->workers_cv.wait(lock);
                deadline = std::chrono::steady_clock::now() + g_check_partial_patience;
            } else if (c->workers_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (!run->nonces.empty()) break;
            }
        }
        const file_work_s* lead = run->nonces.front().f.get();
        while (!run->nonces.empty() && (int)batch.size() < per_call) {
            const file_work_s* f = run->nonces.front().f.get();
            if (f->account != lead->account || f->poc2 != lead->poc2) break;
            batch.push_back(std::move(run->nonces.front()));
            run->nonces.pop_front();
        }
        // Room in the queue for the next file.
        c->coordinator_cv.notify_one();
    }
    const int m = (int)batch.size();
    nonces.resize(m);
    first.resize(m + 1);
    scoops.clear();
    first[0] = 0;
    for (int b = 0; b < m; b++) {
        const check_plan_s& p = batch[b].f->plan;
        const int j = batch[b].j;
        nonces[b] = p.nonces[j];
        for (int k = p.first[j]; k < p.first[j + 1]; k++) {
            scoops.push_back(p.scoop[k]);
            if (p.sample[k] >= 0) batch[b].f->entry->status[p.sample[k]].computing.store(1);
        }
        first[b + 1] = (int)scoops.size();
    }
    out.resize(scoops.size() * 64);
    const file_work_s* lead = batch[0].f.get();
    g_check_nonces(lead->account, m, nonces.data(), first.data(), scoops.data(), out.data(), lead->poc2);
    for (int b = 0; b < m; b++) {
        file_work_s* f = batch[b].f.get();
        const check_plan_s& p = f->plan;
        const int j = batch[b].j;
        memcpy(f->expected.data() + (uint64_t)p.first[j] * 64, out.data() + (uint64_t)first[b] * 64,
               (uint64_t)(first[b + 1] - first[b]) * 64);
        for (int k = p.first[j]; k < p.first[j + 1]; k++) {
            if (p.sample[k] < 0) continue;
            f->entry->status[p.sample[k]].expected_ready.store(1);
            compare_if_ready(f, p.sample[k]);
        }
        task_done(run, batch[b].f);
    }
    batch.clear();
    return true;
}

void check_worker(run_ptr run) {
    std::vector<nonce_task_s> batch;
    std::vector<uint64_t> nonces;
    std::vector<int> first;
    std::vector<uint32_t> scoops;
    std::vector<uint8_t> out;
    while (worker_step(run, true, batch, nonces, first, scoops, out)) {
    }
}

// The parse, kind and size tests; CHECK_SKIP_NONE with *fd_out open when
// the file can be checked.
int open_plot(check_entry_s& e, uint64_t* account, uint64_t* start, uint64_t* nonces, bool* poc2, int* fd_out) {
    uint64_t stagger = 0;
    bool parsed = plot_name_parse(e.path.c_str(), account, start, nonces, &stagger);
    util_assert(parsed, false, "ui_check", 77);
    if (!parsed || *nonces == 0 || *start > UINT64_MAX - *nonces) return CHECK_SKIP_NAME;
    e.nonces.store(*nonces);
    if (stagger != 0 && stagger != *nonces) {
        sys_log("Only optimized files are supported by the checker, skipping %s\n", e.path.c_str());
        return CHECK_SKIP_KIND;
    }
    *poc2 = stagger == 0;
    // Its nonces are only partly written: zeros there would read as wrong.
    if (plot_name_is_unfinished(e.path.c_str())) {
        sys_log("%s is unfinished, not checked\n", e.path.c_str());
        return CHECK_SKIP_UNFINISHED;
    }
    // A FIFO named like a plot would block the open until a writer comes,
    // a device its reads: only regular files are opened, and without
    // waiting, in case one is swapped in after the test.
    struct stat st;
    if (stat(e.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        sys_log("%s is not a regular file (a FIFO, a device or a folder), not checked\n", e.path.c_str());
        return CHECK_SKIP_NOT_FILE;
    }
    int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        sys_log("Could not open %s: %s\n", e.path.c_str(), strerror(errno));
        return CHECK_SKIP_UNREADABLE;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sys_log("%s is not a regular file (a FIFO, a device or a folder), not checked\n", e.path.c_str());
        close(fd);
        return CHECK_SKIP_NOT_FILE;
    }
    if (fd == 0) {
        // Descriptor 0 means "none" to the platform layer: keep a copy.
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        if (copy < 0) return CHECK_SKIP_UNREADABLE;
        fd = copy;
    }
    uint64_t size = sys_file_size(fd);
    // A count this large has no size in 64 bits: no file can match it.
    bool fits = *nonces <= UINT64_MAX / PLOT_NONCE_BYTES;
    int skip = size == 0 ? CHECK_SKIP_EMPTY : !fits || size != *nonces * PLOT_NONCE_BYTES ? CHECK_SKIP_SIZE : CHECK_SKIP_NONE;
    if (skip == CHECK_SKIP_SIZE) sys_log("%s has incorrect file size\n", e.path.c_str());
    if (skip != CHECK_SKIP_NONE) {
        sys_close(fd);
        return skip;
    }
    *fd_out = fd;
    return CHECK_SKIP_NONE;
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t k = 0; k < n; k++)
        if (p[k] != 0) return false;
    return true;
}

std::string plot_file_name(uint64_t account, uint64_t start, uint64_t nonces, bool poc2) {
    char name[96];
    if (poc2)
        snprintf(name, sizeof name, "%llu_%llu_%llu", (unsigned long long)account, (unsigned long long)start,
                 (unsigned long long)nonces);
    else
        snprintf(name, sizeof name, "%llu_%llu_%llu_%llu", (unsigned long long)account, (unsigned long long)start,
                 (unsigned long long)nonces, (unsigned long long)nonces);
    return name;
}

// The compared samples whose read scoop holds data.
std::vector<int> data_samples(const file_work_s* f) {
    std::vector<int> out;
    for (int i = 0; i < f->checker->sample_count; i++)
        if (f->entry->status[i].read_done.load() && !all_zero(f->read_of(i), 64)) out.push_back(i);
    return out;
}

// A name a rename may give a file's data.
struct name_try_s {
    uint64_t account, start;
};

// Plot names of the file's own folder other than its own: the plots it may
// continue or be continued by, and a copy's original. The folder was just
// read from, so listing it does not wait on a dead disk any longer than the
// check already has.
std::vector<check_known_plot_s> folder_plots(const std::string& path) {
    std::vector<check_known_plot_s> out;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string own = slash == std::string::npos ? path : path.substr(slash + 1);
    sys_list_dir(dir.c_str(), [&](const char* q) {
        const char* base = strrchr(q, '/');
        base = base ? base + 1 : q;
        check_known_plot_s p;
        uint64_t stagger;
        if (own != base && plot_name_parse(q, &p.account, &p.start, &p.count, &stagger) && p.count != 0 &&
            out.size() < 100000)
            out.push_back(p);
        return true;
    });
    return out;
}

// The names a rename may give the data, most likely first: the accounts the
// program knows (the settings', the name's own, those of the other dropped
// files, of the plots beside the file and of the plots the program knows)
// with the starts they suggest: the name's own (a wrong account), where a
// known plot begins (a copy) and ends (the file continues it), where the
// file would end at a known plot's start (it is continued by it), the
// file's steps through the gaps between known plots, and, known of every
// file, 0, a step of the file's size either side of its name's start, and
// the steps of its size from 0 and from the 2^32 boundary below the start
// (a drive's automatic start lies on one).
std::vector<name_try_s> names_to_try(const file_work_s* f, const checker_s* c) {
    const uint64_t n = f->nonces, own = f->start;
    std::vector<check_known_plot_s> plots;
    for (const check_entry_s& other : c->entries) {
        check_known_plot_s p;
        uint64_t stagger;
        if (&other != f->entry && plot_name_parse(other.path.c_str(), &p.account, &p.start, &p.count, &stagger))
            plots.push_back(p);
    }
    for (const check_known_plot_s& p : folder_plots(f->entry->path)) plots.push_back(p);
    for (const check_known_plot_s& p : c->known_plots) plots.push_back(p);
    std::vector<uint64_t> accounts;
    auto add_account = [&](uint64_t a) {
        if (a != 0 && std::find(accounts.begin(), accounts.end(), a) == accounts.end()) accounts.push_back(a);
    };
    add_account(c->settings_account);
    add_account(f->account);
    for (const check_known_plot_s& p : plots) add_account(p.account);
    std::vector<uint64_t> starts;
    auto add_start = [&](uint64_t s) {
        if (s <= UINT64_MAX - n && std::find(starts.begin(), starts.end(), s) == starts.end()) starts.push_back(s);
    };
    add_start(own);
    for (const check_known_plot_s& p : plots) {
        add_start(p.start);
        if (p.start <= UINT64_MAX - p.count) add_start(p.start + p.count);
        if (p.start >= n) add_start(p.start - n);
    }
    // The gaps between the known plots of each account (of any account for
    // plots whose account is not known), walked in steps of the file's size.
    for (uint64_t a : accounts) {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (const check_known_plot_s& p : plots)
            if ((p.account == a || p.account == 0) && p.start <= UINT64_MAX - p.count)
                ranges.push_back({p.start, p.start + p.count});
        std::sort(ranges.begin(), ranges.end());
        for (size_t r = 0; r + 1 < ranges.size(); r++) {
            const uint64_t gap = ranges[r].second, next = ranges[r + 1].first;
            for (uint64_t k = 1; k <= SIZE_STEPS && next > gap && (next - gap) / n > k; k++) add_start(gap + k * n);
        }
    }
    add_start(0);
    if (own >= n) add_start(own - n);
    add_start(own + n);
    add_start(own / n * n);
    const uint64_t boundary = own & ~0xffffffffull;
    for (uint64_t base : {boundary, (uint64_t)0})
        for (uint64_t k = 0; k <= SIZE_STEPS && k <= (UINT64_MAX - base) / n; k++) add_start(base + k * n);
    std::vector<name_try_s> names;
    for (uint64_t s : starts)
        for (uint64_t a : accounts)
            if (!(a == f->account && s == own) && names.size() < (size_t)NAME_TRIES) names.push_back({a, s});
    return names;
}

// How the scoops the check read of the file's sampled nonces (index j of
// the plan) compare with those of the nonces from start of account:
// counts[2 * t] of them were read, counts[2 * t + 1] equal, for nonce
// js[t]. One lane-filling call per group of nonces.
void compare_under_name(file_work_s* f, uint64_t account, const std::vector<uint64_t>& starts,
                        const std::vector<int>& js, std::vector<uint64_t>* counts) {
    const check_plan_s& p = f->plan;
    const int per_call = std::max(1, plot_nonces_per_call());
    counts->assign(js.size() * 2, 0);
    std::vector<uint64_t> nonces;
    std::vector<int> first;
    std::vector<uint32_t> scoops;
    std::vector<uint8_t> out;
    for (size_t at = 0; at < js.size() && !stopped(f->checker); at += per_call) {
        const size_t m = std::min(js.size() - at, (size_t)per_call);
        nonces.assign(m, 0);
        first.assign(m + 1, 0);
        scoops.clear();
        for (size_t b = 0; b < m; b++) {
            const int j = js[at + b];
            nonces[b] = starts[at + b] + (p.nonces[j] - f->start);
            for (int k = p.first[j]; k < p.first[j + 1]; k++) scoops.push_back(p.scoop[k]);
            first[b + 1] = (int)scoops.size();
        }
        out.resize(scoops.size() * 64);
        g_check_nonces(account, (int)m, nonces.data(), first.data(), scoops.data(), out.data(), f->poc2);
        for (size_t b = 0; b < m; b++) {
            const int j = js[at + b];
            for (int k = p.first[j]; k < p.first[j + 1]; k++) {
                if (f->block_failed[p.at[k] / CHECK_BLOCK_BYTES]) continue;
                (*counts)[2 * (at + b)]++;
                const uint8_t* want = out.data() + (uint64_t)(first[b] + k - p.first[j]) * 64;
                (*counts)[2 * (at + b) + 1] += memcmp(want, f->blocks.data() + p.at[k], 64) == 0;
            }
        }
    }
}

// Whether the file at other holds the bytes the check read of this one
// (a copy of it), at every block read that lies in both.
bool same_bytes(file_work_s* f, const std::string& other) {
    int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == f->nonces * PLOT_NONCE_BYTES;
    std::vector<uint8_t> block(CHECK_BLOCK_BYTES);
    const check_plan_s& p = f->plan;
    for (size_t b = 0; b < p.blocks.size() && same && !stopped(f->checker); b++) {
        if (f->block_failed[b]) continue;
        const uint64_t len = std::min<uint64_t>(CHECK_BLOCK_BYTES, f->nonces * PLOT_NONCE_BYTES - p.blocks[b]);
        same = pread(fd, block.data(), len, (off_t)p.blocks[b]) == (ssize_t)len &&
               memcmp(block.data(), f->blocks.data() + b * CHECK_BLOCK_BYTES, len) == 0;
    }
    close(fd);
    return same;
}

// Every sample differs and neither the layout nor the length explains it:
// the names a rename may give the data are tried, each first on one nonce
// that holds data, then on nonces spread over the file.
check_mismatch_e explain_by_name(file_work_s* f, const checker_s* c) {
    check_entry_s& e = *f->entry;
    const check_plan_s& p = f->plan;
    // A sampled nonce whose scoops read hold data.
    int probe = -1;
    for (int j = 0; j < (int)p.nonces.size() && probe < 0; j++)
        for (int k = p.first[j]; k < p.first[j + 1] && probe < 0; k++)
            if (!f->block_failed[p.at[k] / CHECK_BLOCK_BYTES] && !all_zero(f->blocks.data() + p.at[k], 64)) probe = j;
    if (probe < 0) return CHECK_MISMATCH_UNKNOWN;
    std::vector<int> spread;
    const int nj = (int)p.nonces.size();
    for (int t = 0; t < CONFIRM_NONCES && t < nj; t++) spread.push_back((int)((int64_t)t * nj / std::min(nj, CONFIRM_NONCES)));
    if (std::find(spread.begin(), spread.end(), probe) == spread.end()) spread.push_back(probe);

    const std::vector<name_try_s> names = names_to_try(f, c);
    std::vector<char> hit(names.size(), 0);
    // The first try of the names from..to, spread over threads: each name
    // costs one hashed nonce, and there may be hundreds.
    auto screen_round = [&](size_t from, size_t to) {
        std::atomic<size_t> next{from};
        auto screen = [&] {
            std::vector<uint64_t> counts;
            for (;;) {
                const size_t at = next.fetch_add(SCREEN_GROUP);
                if (at >= to || stopped(f->checker)) return;
                const size_t end = std::min(to, at + SCREEN_GROUP);
                // One account per call: the names come in runs of accounts.
                for (size_t i = at; i < end;) {
                    size_t run = i;
                    std::vector<uint64_t> starts;
                    while (run < end && names[run].account == names[i].account) starts.push_back(names[run++].start);
                    compare_under_name(f, names[i].account, starts, std::vector<int>(starts.size(), probe), &counts);
                    for (size_t t = 0; t < starts.size(); t++) hit[i + t] = counts[2 * t + 1] > 0;
                    i = run;
                }
            }
        };
        std::vector<std::thread> helpers;
        const int threads =
            std::min<int>(std::max(1, cpu_count() - 1), (int)((to - from + SCREEN_GROUP - 1) / SCREEN_GROUP));
        for (int t = 1; t < threads; t++) {
            try {
                helpers.emplace_back(screen);
            } catch (const std::exception&) {
            }
        }
        screen();
        for (std::thread& t : helpers) t.join();
    };

    uint64_t best_tried = 0, best_equal = 0;
    const name_try_s* best = nullptr;
    std::vector<uint64_t> counts;
    // The likeliest names first, a round at a time: a name that fits ends
    // the search without hashing the rest.
    for (size_t from = 0; from < names.size() && !stopped(f->checker); from += SCREEN_ROUND) {
        const size_t to = std::min(names.size(), from + SCREEN_ROUND);
        screen_round(from, to);
        for (size_t i = from; i < to && !stopped(f->checker); i++) {
            if (!hit[i]) continue;
            compare_under_name(f, names[i].account, std::vector<uint64_t>(spread.size(), names[i].start), spread,
                               &counts);
            uint64_t tried = 0, equal = 0;
            for (size_t t = 0; t < spread.size(); t++) {
                tried += counts[2 * t];
                equal += counts[2 * t + 1];
            }
            if (tried >= (uint64_t)MISMATCH_MIN_SAMPLES && equal == tried) {
                e.fitting_name = plot_file_name(names[i].account, names[i].start, f->nonces, f->poc2);
                // A rename must not land on a file that stands beside it: a
                // copy of this one is told as a copy, another as in the way.
                const size_t slash = e.path.rfind('/');
                const std::string there =
                    (slash == std::string::npos ? std::string() : e.path.substr(0, slash + 1)) + e.fitting_name;
                struct stat st;
                if (stat(there.c_str(), &st) != 0) return CHECK_MISMATCH_OTHER_NAME;
                return same_bytes(f, there) ? CHECK_MISMATCH_DUPLICATE : CHECK_MISMATCH_NAME_TAKEN;
            }
            if (!best || equal * best_tried > best_equal * tried) {
                best = &names[i];
                best_tried = tried;
                best_equal = equal;
            }
        }
    }
    if (stopped(f->checker)) return CHECK_MISMATCH_UNKNOWN;
    if (!best) return CHECK_MISMATCH_UNKNOWN;
    e.fitting_name = plot_file_name(best->account, best->start, f->nonces, f->poc2);
    e.fit_tried = best_tried;
    e.fit_equal = best_equal;
    return CHECK_MISMATCH_PART_FITS;
}

// Every sample differs: what the file holds instead.
check_mismatch_e explain_mismatch(file_work_s* f, const checker_s* c) {
    check_entry_s& e = *f->entry;
    const std::vector<int> data = data_samples(f);
    // The other layout: the first halves of PoC1 and PoC2 scoops are the
    // same bytes, only the second halves are swapped across the nonce.
    bool halves = !data.empty();
    for (int i : data) halves = halves && memcmp(f->expected_of(i), f->read_of(i), 32) == 0;
    if (halves) {
        e.fitting_name = plot_file_name(f->account, f->start, f->nonces, !f->poc2);
        return f->poc2 ? CHECK_MISMATCH_POC1_LAYOUT : CHECK_MISMATCH_POC2_LAYOUT;
    }
    // A file of fewer nonces made longer: data up to some nonce count's
    // size, zeros after it.
    uint64_t last_data = 0, first_zero = UINT64_MAX;
    bool any_data = false;
    for (int i = 0; i < c->sample_count; i++) {
        if (!e.status[i].read_done.load()) continue;
        const uint64_t off = f->offset_of(i);
        if (all_zero(f->read_of(i), 64)) {
            first_zero = std::min(first_zero, off);
        } else {
            last_data = std::max(last_data, off);
            any_data = true;
        }
    }
    if (any_data && first_zero != UINT64_MAX && last_data < first_zero) {
        // The data ends at m x 262144 for an m in [low, high]; the largest
        // m whose last 64 bytes still hold data.
        uint64_t low = last_data / PLOT_NONCE_BYTES + 1, high = std::min(first_zero / PLOT_NONCE_BYTES, f->nonces - 1);
        uint64_t found = 0;
        uint8_t probe[64];
        while (low <= high && !stopped(f->checker)) {
            const uint64_t mid = low + (high - low) / 2;
            if (!read_at(f, probe, 64, mid * PLOT_NONCE_BYTES - 64)) break;
            if (!all_zero(probe, 64)) {
                found = mid;
                low = mid + 1;
            } else {
                high = mid - 1;
            }
        }
        // The data is a plot of that many nonces: a few samples read where
        // that layout keeps them.
        std::vector<int> below;
        for (int i : data)
            if (found != 0 && f->plan.nonce_of[i] - f->start < found) below.push_back(i);
        int tried = 0, matched = 0;
        const int want = std::min<int>(LONGER_SAMPLES, (int)below.size());
        for (int t = 0; t < want && !stopped(f->checker); t++) {
            const int i = below[(size_t)t * below.size() / want];
            const uint64_t k = f->plan.nonce_of[i] - f->start;
            tried++;
            if (read_at(f, probe, 64, ((uint64_t)f->plan.scoop_of[i] * found + k) * 64) &&
                memcmp(probe, f->expected_of(i), 64) == 0)
                matched++;
        }
        if (tried > 0 && tried == want && matched == tried) {
            e.data_nonces = found;
            e.fitting_name = plot_file_name(f->account, f->start, found, f->poc2);
            return CHECK_MISMATCH_LONGER;
        }
    }
    return explain_by_name(f, c);
}

// Counts what the samples and the other compared scoops show; a sample
// both threads left uncompared (each saw the other's flag unset) is
// compared here.
void settle_entry(file_work_s* f) {
    checker_s* c = f->checker;
    check_entry_s& e = *f->entry;
    const int n = c->sample_count;
    int wrong = 0, unchecked = 0;
    for (int i = 0; i < n; i++) {
        check_sample_s& s = e.status[i];
        if (s.read_failed.load()) {
            unchecked++;
            continue;
        }
        if (!s.compared.load()) compare_sample(f, i);
        wrong += !s.equal.load();
    }
    const check_plan_s& p = f->plan;
    uint64_t scoops = 0, scoops_wrong = 0;
    for (size_t k = 0; k < p.at.size(); k++) {
        if (f->block_failed[p.at[k] / CHECK_BLOCK_BYTES]) continue;
        scoops++;
        scoops_wrong += memcmp(f->expected.data() + k * 64, f->blocks.data() + p.at[k], 64) != 0;
    }
    if (unchecked > 0) sys_log("%s: %d of %d samples could not be checked\n", e.path.c_str(), unchecked, n);
    const int compared = n - unchecked;
    bool holds_data = false;
    for (int i = 0; i < n && !holds_data; i++) holds_data = !e.status[i].read_failed.load() && !all_zero(f->read_of(i), 64);
    if (compared >= MISMATCH_MIN_SAMPLES && wrong == compared && holds_data) e.mismatch.store(explain_mismatch(f, c));
    e.wrong.store(wrong);
    e.unchecked.store(unchecked);
    e.scoops_compared.store(scoops);
    e.scoops_wrong.store(scoops_wrong);
    e.all_correct.store(wrong == 0 && unchecked == 0 && scoops_wrong == 0);
}

// The file's verdict in the log, for every file: a night's check of many
// files is read there the next morning.
void log_verdict(const check_entry_s& e, int sample_count) {
    int unchecked = e.skip.load() != CHECK_SKIP_NONE ? sample_count : e.unchecked.load();
    sys_log("Check of %s: %s; %d samples compared, %d wrong, %d not checked; %llu scoops compared, %llu wrong\n",
            e.path.c_str(), check_entry_verdict_text(e, sample_count).c_str(), sample_count - unchecked,
            e.wrong.load(), unchecked, (unsigned long long)e.scoops_compared.load(),
            (unsigned long long)e.scoops_wrong.load());
}

// Opens entry d and, when it can be checked, queues its reads and nonces.
void admit_file(const run_ptr& run, int d) {
    checker_s* c = run->c;
    check_entry_s& e = c->entries[d];
    auto f = std::make_shared<file_work_s>(c, &e);
    int skip = open_plot(e, &f->account, &f->start, &f->nonces, &f->poc2, &f->fd);
    // Stopped while the open waited: the file's check is over unsaid.
    if (stopped(c)) return;
    if (skip != CHECK_SKIP_NONE) {
        e.skip.store(skip);
        e.finished.store(true);
        log_verdict(e, c->sample_count);
        return;
    }
    check_plan_make(&f->plan, c->sample_count, f->start, f->nonces);
    const check_plan_s& p = f->plan;
    f->blocks.assign(p.blocks.size() * CHECK_BLOCK_BYTES, 0);
    f->expected.assign(p.at.size() * 64, 0);
    f->block_failed.assign(p.blocks.size(), 0);
    f->pending.store((int)(p.blocks.size() + p.nonces.size()));
    std::lock_guard<std::mutex> lock(c->check_mutex);
    for (int b = 0; b < (int)p.blocks.size(); b++) run->reads.push_back({f, b});
    for (int j = 0; j < (int)p.nonces.size(); j++) run->nonces.push_back({f, j});
    run->in_flight_files++;
    run->in_flight_bytes += f->bytes();
    c->readers_cv.notify_all();
    c->workers_cv.notify_all();
}

// Natural order: "1_9_8" before "1_10_8".
bool name_before(const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; }

}  // namespace

int check_sample_count(int entry_count, int window_width) {
    int n = entry_count == 1 ? (int)CHECK_SINGLE_SAMPLES : window_width - 48;
    if (n < 1) n = 1;
    if (n > CHECK_MAX_SAMPLES) n = CHECK_MAX_SAMPLES;
    return n;
}

std::vector<std::string> check_collect(int count, const char* const* paths) {
    std::vector<std::string> files;
    auto add = [&](const char* q) {
        if (is_plot_name(q)) files.emplace_back(q);
        return true;
    };
    auto first = [&](const char* q) {
        if (is_plot_name(q)) {
            files.emplace_back(q);
        } else if (!is_dot_entry(q) && sys_dir_exists(q)) {
            sys_list_dir(q, add);
        }
        return true;
    };
    for (int i = 0; i < count; i++) {
        const char* p = paths[i];
        if (!p) continue;
        if (is_plot_name(p))
            files.emplace_back(p);
        else if (sys_dir_exists(p))
            sys_list_dir(p, first);
    }
    return files;
}

check_outcome_e check_entry_outcome(const check_entry_s& e) {
    if (!e.finished.load()) return CHECK_PENDING;
    if (e.skip.load() != CHECK_SKIP_NONE) return CHECK_SKIPPED;
    if (e.mismatch.load() != CHECK_MISMATCH_NONE) return CHECK_MISMATCH;
    if (e.wrong.load() > 0 || e.scoops_wrong.load() > 0) return CHECK_WRONG;
    if (e.unchecked.load() > 0) return CHECK_INCOMPLETE;
    return CHECK_CORRECT;
}

check_outcome_e check_verdict(const checker_s& c) {
    if (!c.collected.load()) return CHECK_PENDING;
    bool wrong = false, not_checked = false, compared = false;
    for (const check_entry_s& e : c.entries) {
        switch (check_entry_outcome(e)) {
        case CHECK_PENDING: return CHECK_PENDING;
        case CHECK_WRONG:
        case CHECK_MISMATCH: wrong = true; break;
        case CHECK_CORRECT: compared = true; break;
        case CHECK_INCOMPLETE:
            not_checked = true;
            compared = compared || e.unchecked.load() < c.sample_count;
            break;
        default: not_checked = true; break;
        }
    }
    if (wrong) return CHECK_WRONG;
    if (!compared) return CHECK_NOTHING;
    return not_checked ? CHECK_INCOMPLETE : CHECK_CORRECT;
}

const char* check_skip_text(int skip) {
    switch (skip) {
    case CHECK_SKIP_NAME: return "its name gives no valid nonce range";
    case CHECK_SKIP_KIND: return "only optimized files can be checked";
    case CHECK_SKIP_UNFINISHED: return "the file is unfinished";
    case CHECK_SKIP_UNREADABLE: return "it cannot be opened";
    case CHECK_SKIP_EMPTY: return "the file is empty";
    case CHECK_SKIP_SIZE: return "its size does not match its name";
    case CHECK_SKIP_NOT_FILE: return "it is not a regular file (a FIFO or a device)";
    default: return "";
    }
}

namespace {

// 4194304 as "4,194,304".
std::string grouped(uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (size_t k = 0; k < digits.size(); k++) {
        if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

std::string mismatch_text(const check_entry_s& e) {
    const char* name = e.fitting_name.c_str();
    char text[400];
    switch (e.mismatch.load()) {
    case CHECK_MISMATCH_OTHER_NAME:
        snprintf(text, sizeof text, "holds the nonces of %s: rename it to that name", name);
        break;
    case CHECK_MISMATCH_POC1_LAYOUT:
        snprintf(text, sizeof text, "holds PoC1 data under a PoC2 name: rename it to %s or plot it again as PoC2",
                 name);
        break;
    case CHECK_MISMATCH_POC2_LAYOUT:
        snprintf(text, sizeof text, "holds PoC2 data under a PoC1 name: rename it to %s", name);
        break;
    case CHECK_MISMATCH_LONGER:
        snprintf(text, sizeof text,
                 "is longer than its data: holds %s nonces, then zeros; cut it to %s bytes and rename it to %s",
                 grouped(e.data_nonces).c_str(), grouped(e.data_nonces * PLOT_NONCE_BYTES).c_str(), name);
        break;
    case CHECK_MISMATCH_NAME_TAKEN:
        snprintf(text, sizeof text,
                 "holds the nonces of %s, a name another file beside it has: move that one aside, then rename this "
                 "one to it",
                 name);
        break;
    case CHECK_MISMATCH_DUPLICATE:
        snprintf(text, sizeof text, "holds the same nonces as %s beside it: a copy, which adds nothing; one of the two "
                 "can go", name);
        break;
    case CHECK_MISMATCH_PART_FITS:
        snprintf(text, sizeof text,
                 "fits %s in only %s of %s scoops tried, the rest differ: damaged; renamed to that name, a check "
                 "shows where",
                 name, grouped(e.fit_equal).c_str(), grouped(e.fit_tried).c_str());
        break;
    default:
        // Nothing known fits: the data may still be a plot under a name
        // the checker cannot guess, so it is not called lost.
        snprintf(text, sizeof text,
                 "no sample matches the account and start of its name: if the file was renamed, give it its "
                 "original name; otherwise it is not a plot of this account");
        break;
    }
    return text;
}

}  // namespace

std::string check_entry_verdict_text(const check_entry_s& e, int sample_count) {
    char text[200];
    switch (check_entry_outcome(e)) {
    case CHECK_PENDING: return "";
    case CHECK_CORRECT: snprintf(text, sizeof text, "correct"); break;
    case CHECK_MISMATCH: return mismatch_text(e);
    case CHECK_WRONG:
        if (e.wrong.load() > 0)
            snprintf(text, sizeof text, "%d of %d samples differ", e.wrong.load(), sample_count);
        else
            snprintf(text, sizeof text, "%s of %s scoops compared differ", grouped(e.scoops_wrong.load()).c_str(),
                     grouped(e.scoops_compared.load()).c_str());
        break;
    case CHECK_INCOMPLETE:
        snprintf(text, sizeof text, "%d of %d samples could not be read", e.unchecked.load(), sample_count);
        break;
    default: snprintf(text, sizeof text, "not checked: %s", check_skip_text(e.skip.load())); break;
    }
    return text;
}

std::string check_entry_coverage_text(const check_entry_s& e, int sample_count) {
    const check_outcome_e outcome = check_entry_outcome(e);
    if (outcome != CHECK_CORRECT && outcome != CHECK_WRONG && outcome != CHECK_INCOMPLETE) return "";
    const uint64_t nonces = e.nonces.load(), scoops = e.scoops_compared.load();
    const std::string of = std::to_string(sample_count - e.unchecked.load()) + " samples of " + grouped(nonces) +
                           (nonces == 1 ? " nonce" : " nonces");
    if (scoops == nonces * PLOT_SCOOPS) return of + ": all " + grouped(scoops) + " scoops compared, none left out";
    return of + ", " + grouped(scoops) + " scoops compared: whole-file faults ruled out, single bad nonces may be missed";
}

std::string check_coverage_text(const checker_s& c) {
    if (check_verdict(c) == CHECK_PENDING) return "";
    uint64_t scoops = 0, all = 0;
    int files = 0;
    for (const check_entry_s& e : c.entries) {
        const check_outcome_e outcome = check_entry_outcome(e);
        if (outcome != CHECK_CORRECT && outcome != CHECK_WRONG && outcome != CHECK_INCOMPLETE) continue;
        files++;
        scoops += e.scoops_compared.load();
        all += e.nonces.load() * PLOT_SCOOPS;
    }
    if (files == 0) return "";
    const std::string of = grouped(scoops) + " scoops compared in " + std::to_string(files) +
                           (files == 1 ? " file" : " files");
    if (scoops == all) return of + ": every scoop of every file, none left out";
    return of + ": whole-file faults ruled out, single bad nonces may be missed";
}

checker_s* checker_create(window_s* w, const std::vector<std::string>& files, int sample_count) {
    checker_s* c = new checker_s;
    c->window = w;
    c->sample_count = sample_count;
    c->entries = std::vector<check_entry_s>(files.size());
    for (size_t i = 0; i < files.size(); i++) {
        c->entries[i].path = files[i];
        c->entries[i].status = std::vector<check_sample_s>(sample_count);
    }
    c->collected.store(true);
    return c;
}

checker_s* checker_create_dropped(window_s* w, int count, const char* const* paths) {
    checker_s* c = new checker_s;
    c->window = w;
    c->window_width = w ? window_width(w) : 640;
    for (int i = 0; i < count; i++)
        if (paths[i]) c->dropped.emplace_back(paths[i]);
    return c;
}

void checker_hold(checker_s* c) { c->refs.fetch_add(1, std::memory_order_relaxed); }

void checker_release(checker_s* c) {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

void checker_destroy(checker_s* c) {
    if (!c) return;
    c->stop.exchange(true);
    {
        std::lock_guard<std::mutex> lock(c->check_mutex);
        c->readers_cv.notify_all();
        c->workers_cv.notify_all();
        c->coordinator_cv.notify_all();
    }
    // Nothing is waited for here, on the UI thread: the check thread ends
    // its workers and readers and lets go of its reference, and the
    // program's end collects it (ui_check_end_all).
    if (c->thread.joinable()) {
        if (c->ending)
            check_hand_on(std::move(c->thread), c->ending);
        else
            c->thread.detach();
    }
    checker_release(c);
}

namespace {

// The dropped paths into entries, on the check thread.
void collect_entries(checker_s* c) {
    std::vector<const char*> paths;
    for (const std::string& p : c->dropped) paths.push_back(p.c_str());
    std::vector<std::string> files = check_collect((int)paths.size(), paths.data());
    std::sort(files.begin(), files.end(), name_before);
    c->sample_count = check_sample_count((int)files.size(), c->window_width);
    c->entries = std::vector<check_entry_s>(files.size());
    for (size_t i = 0; i < files.size(); i++) {
        c->entries[i].path = files[i];
        c->entries[i].status = std::vector<check_sample_s>(c->sample_count);
    }
    c->collected.store(true);
}

std::vector<std::thread> start_workers(const run_ptr& run, int count) {
    std::vector<std::thread> workers;
    if (stopped(run->c)) return workers;
    for (int w = 0; w < count; w++) {
        try {
            workers.emplace_back(check_worker, run);
        } catch (const std::exception&) {
            // Fewer workers hash the same nonces, only slower.
        }
    }
    return workers;
}

// Once stopped, waits for the readers to return, as long as one returns now
// and then; a reader whose read hangs (a disk that no longer answers) is
// left to end on its own, and said so.
void end_readers(const run_ptr& run, std::vector<std::thread>& readers) {
    checker_s* c = run->c;
    std::unique_lock<std::mutex> lock(c->check_mutex);
    auto ended = [&] { return (int)std::count(run->reader_ended.begin(), run->reader_ended.end(), 1); };
    int seen = ended();
    while (seen < (int)readers.size()) {
        if (c->coordinator_cv.wait_for(lock, READER_PATIENCE) == std::cv_status::timeout && ended() == seen) break;
        seen = ended();
    }
    std::vector<char> done = run->reader_ended;
    lock.unlock();
    int left = 0;
    for (size_t r = 0; r < readers.size(); r++) {
        if (done[r]) {
            readers[r].join();
        } else {
            readers[r].detach();
            left++;
        }
    }
    if (left > 0)
        sys_log("The check leaves %d read%s that %s not returned in %d s (a disk that does not answer); %s on "
                "%s own\n",
                left, left == 1 ? "" : "s", left == 1 ? "has" : "have",
                (int)std::chrono::duration_cast<std::chrono::seconds>(READER_PATIENCE).count(),
                left == 1 ? "it ends" : "they end", left == 1 ? "its" : "their");
}

}  // namespace

void check_thread_proc(checker_s* c) {
    if (!c->collected.load()) collect_entries(c);
    const int n = (int)c->entries.size();
    if (n == 0 || stopped(c)) return;
    auto run = std::make_shared<check_run_s>(c);
    run->per_call = std::max(1, plot_nonces_per_call());
    std::vector<std::thread> readers;
    run->reader_ended.assign(READERS, 0);
    for (int r = 0; r < READERS; r++) {
        try {
            readers.emplace_back(check_reader, run, (int)readers.size());
        } catch (const std::exception&) {
        }
    }
    std::vector<std::thread> workers = start_workers(run, std::max(1, cpu_count() - 1));
    const bool have_workers = !workers.empty();
    // Enough nonces queued to keep every worker's lanes full.
    const size_t nonce_limit = (size_t)4 * (size_t)std::max(1, cpu_count() - 1) * (size_t)run->per_call;
    std::vector<nonce_task_s> batch;
    std::vector<uint64_t> nonces;
    std::vector<int> first;
    std::vector<uint32_t> scoops;
    std::vector<uint8_t> out;
    int next = 0;
    for (;;) {
        file_ptr settle;
        bool admit = false;
        {
            std::unique_lock<std::mutex> lock(c->check_mutex);
            for (;;) {
                if (stopped(c)) break;
                if (!run->done.empty()) {
                    settle = std::move(run->done.front());
                    run->done.pop_front();
                    break;
                }
                if (next < n && (run->in_flight_files == 0 ||
                                 (run->in_flight_bytes < IN_FLIGHT_BYTES && run->in_flight_files < IN_FLIGHT_FILES &&
                                  run->nonces.size() < nonce_limit))) {
                    admit = true;
                    run->producer_busy = true;
                    break;
                }
                if (next >= n && run->in_flight_files == 0) break;
                if (run->producer_busy) {
                    run->producer_busy = false;
                    c->workers_cv.notify_all();
                }
                // Without threads of its own kind, this thread does the work.
                if (!have_workers && !run->nonces.empty()) {
                    lock.unlock();
                    worker_step(run, false, batch, nonces, first, scoops, out);
                    lock.lock();
                    continue;
                }
                if (readers.empty() && !run->reads.empty()) {
                    lock.unlock();
                    reader_step(run, false);
                    lock.lock();
                    continue;
                }
                // A stop flag set without a wake is still seen.
                c->coordinator_cv.wait_for(lock, std::chrono::milliseconds(100));
            }
        }
        if (stopped(c)) break;
        if (settle) {
            settle_entry(settle.get());
            if (stopped(c)) break;
            settle->entry->finished.store(true);
            log_verdict(*settle->entry, c->sample_count);
            std::lock_guard<std::mutex> lock(c->check_mutex);
            run->in_flight_files--;
            run->in_flight_bytes -= settle->bytes();
            continue;
        }
        if (!admit) break;
        admit_file(run, next++);
    }
    {
        std::lock_guard<std::mutex> lock(c->check_mutex);
        run->closing = true;
        run->producer_busy = false;
        if (stopped(c)) {
            run->reads.clear();
            run->nonces.clear();
            run->done.clear();
        }
        c->readers_cv.notify_all();
        c->workers_cv.notify_all();
    }
    // The workers never touch a file: they end within one call's hashing.
    for (std::thread& t : workers) t.join();
    if (!stopped(c)) {
        for (std::thread& t : readers) t.join();
        return;
    }
    // Once stopped, a reader may be inside a read that hangs: it ends on its
    // own, holding what it reads into.
    end_readers(run, readers);
}

namespace {
// The application's way back from the checker screen.
std::function<void()> g_check_back;
}  // namespace

void ui_check_start(window_s* w, int count, const char* const* paths, std::function<void()> back,
                    uint64_t settings_account, std::vector<check_known_plot_s> known) {
    if (g_checker) {
        checker_s* old = g_checker;
        g_checker = nullptr;
        // Regions of the checker screen point into the old checker.
        ui_regions_clear(w);
        checker_destroy(old);
    }
    // The folders are listed on the check thread: a dead mount must not
    // freeze the window.
    check_collect_ended();
    checker_s* c = checker_create_dropped(w, count, paths);
    c->settings_account = settings_account;
    c->known_plots = std::move(known);
    g_checker = c;
    g_check_back = std::move(back);
    checker_hold(c);
    c->ending = std::make_shared<std::atomic<bool>>(false);
    c->thread = std::thread([c, ended = c->ending] {
        check_thread_proc(c);
        checker_release(c);
        check_thread_ended(ended);
    });
    window_set_paint(w, check_paint);
    window_set_key_callback(w, check_key_cb);
    window_set_redraw_timer(w, 250);
}

void ui_check_stop() {
    checker_s* c = g_checker;
    if (!c) return;
    window_s* w = c->window;
    g_checker = nullptr;
    // The list's wheel region holds a pointer to c->scroll.
    ui_regions_clear(w);
    if (g_check_back) g_check_back();
    window_set_key_callback(w, nullptr);
    window_set_redraw_timer(w, 0);
    checker_destroy(c);
    check_collect_ended();
}

void ui_check_end_all() {
    std::unique_lock<std::mutex> lock(g_ending_mutex);
    for (;;) {
        size_t before = g_ending.size();
        join_ended_locked();
        if (g_ending.empty()) return;
        // A check thread that neither ends nor lets another end for this
        // long waits in a file-system call that does not return.
        if (g_ending_cv.wait_for(lock, CHECK_END_PATIENCE) == std::cv_status::timeout && g_ending.size() == before) {
            bool any = false;
            for (const ending_check_s& e : g_ending) any = any || e.ended->load();
            if (!any) break;
        }
    }
    sys_log("%d check%s did not end in %d s (a file system that does not answer); the program ends without %s\n",
            (int)g_ending.size(), g_ending.size() == 1 ? "" : "s",
            (int)std::chrono::duration_cast<std::chrono::seconds>(CHECK_END_PATIENCE).count(),
            g_ending.size() == 1 ? "it" : "them");
    for (ending_check_s& e : g_ending) e.thread.detach();
    g_ending.clear();
}
