// Start-up and close: the order of start-up is fixed (settings need the
// registry and the plotter; OpenCL and the window need the settings), and
// every callback that frames a run or the program's life lives here.
#include "app/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/drives.h"
#include "app/prefs.h"
#include "app/settings.h"
#include "app/ui_config.h"
#include "app/ui_processing.h"
#include "app/ui_prompts.h"
#include "checker/ui_check.h"
#include "engine/plot_file.h"
#include "engine/plots.h"
#include "engine/plotter.h"
#include "gpu/gpu.h"
#include "platform/cpu_features.h"
#include "platform/sys_linux.h"
#include "ui/draw.h"
#include "ui/report.h"
#include "ui/window.h"

namespace {

const char* VERSION_TEXT = VG_VERSION;

void log_simd_level(uint32_t f) {
    if (f & 0x80)
        sys_log("  AVX2 support detected!\n");
    else if (f & 0x40)
        sys_log("  AVX1 support detected!\n");
    else if (f & 0x20)
        sys_log("  SSE4.2 support detected!\n");
    else if (f & 0x10)
        sys_log("  SSE4.1 support detected!\n");
    else if (f & 0x08)
        sys_log("  SSE4a support detected!\n");
}

void on_finished() {
    g_finish_time = elapsed_clock_read(&g_run_clock);
    sys_log("All done!\n");
    // The run is complete: config.yml drops its resume data now, not at
    // close, so that a power cut while the summary shows does not resume a
    // finished run at the next start.
    prefs_save();
    summary_show();
    std::string text = run_end_text();
    if (text.empty()) {
        window_message(nullptr, "Done!", "All done! All plot files have been completed.");
        return;
    }
    window_message(nullptr, "Done!", "%s", text.c_str());
}

// Set once a fault the run cannot go on from has been told to the user.
std::atomic<bool> g_ending_after_fault{false};

// Such a fault ends the program the way a close that keeps the files does:
// the main loop ends, the run is stopped with its files kept, the settings
// and the resume data are saved, and only then does the process end, with
// status 1. Any thread; the engine calls it after its dialog.
void end_after_fault() {
    if (g_ending_after_fault.exchange(true)) return;
    sys_log("Ending after the error above; the unfinished files and the resume data are kept\n");
    window_quit_loop();
}

// The stored settings are read on a worker while the window shows: their
// drives' disks are asked about, and one that does not answer (a dying USB
// disk, a network share whose server is gone) must not keep the window from
// opening, painting or closing. Until the worker is done the window shows
// no screen of the settings (they are being changed) and offers nothing to
// click; a disk that has not answered in this time is named on it.
const double LOAD_ANSWER_SECONDS = 10.0;
std::atomic<bool> g_loading{false};
std::atomic<bool> g_loaded{false};
std::string g_load_waiting;  // the folder that does not answer; "" while none is told

void loading_paint(void*) {
    window_s* w = g_window;
    // Blank until a disk does not answer: a load is over in a moment.
    draw_clear(w, 0xffffffff);
    if (g_load_waiting.empty()) return;
    draw_set_font(w, "Microsoft Sans Serif", 10);
    draw_set_fill(w, 0xffc62828);
    draw_text(w, "The stored settings are not loaded yet: this folder of theirs does not answer", 24, 24);
    draw_text(w, g_load_waiting.c_str(), 24, 44);
    draw_set_fill(w, 0xff707070);
    draw_text(w, "Is its disk or network share gone? Once it answers, the settings are loaded.", 24, 72);
    draw_text(w, "Closing Veldgrain now leaves config.yml as it is.", 24, 90);
}

void finish_start();

void load_settings_beside_window(bool settings_ok) {
    g_loading = true;
    std::thread([settings_ok] {
        sys_thread_name("settings load");
        if (!prefs_load() && settings_ok) prefs_save();
        drive_reading_set("");
        g_loaded = true;
    }).detach();
    auto waited = std::make_shared<std::chrono::steady_clock::duration>(0);
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    sys_timer_add(100, [waited, last] {
        if (g_loaded.load()) {
            g_loading = false;
            if (!g_load_waiting.empty()) sys_log("The stored settings are loaded: %s answered\n", g_load_waiting.c_str());
            g_load_waiting.clear();
            finish_start();
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!window_tasks_held()) *waited += now - *last;
        *last = now;
        const std::string reading = drive_reading();
        if (*waited >= std::chrono::duration<double>(LOAD_ANSWER_SECONDS) && !reading.empty() &&
            reading != g_load_waiting) {
            g_load_waiting = reading;
            report_s r;
            r.what = "The stored settings are not loaded yet:";
            r.path = reading;
            r.reason = DRIVE_NO_ANSWER;
            report_log(r);
            window_redraw(g_window);
        }
        return true;
    });
}

// The plotter still exists here, so jobs kept at close become resume data.
// A check still running ends first: its threads read and hash until joined.
void after_loop() {
    if (g_loading.load()) {
        // The settings are half read: nothing is stored, and what the worker
        // still uses is left to the end of the process.
        sys_log("Closed while the stored settings were being read; config.yml is left as it is\n");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (g_plan_starting) {
        // Start is still reading or timing the plan's disks, on a worker
        // that may wait on one that does not answer: the run is not
        // started. What the screen showed is stored as at any close (the
        // worker changes the plan only on the user's answer), and what the
        // worker still uses is left to the end of the process.
        sys_log("Closed while the run was starting; plotting was not started\n");
        prefs_save();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    ui_check_stop();
    bool fault = g_ending_after_fault.load();
    if (fault) plotter_stop(g_plotter, true);
    prefs_save();
    window_destroy(g_window);
    g_window = nullptr;
    // With the window gone: a stopped check's threads end before the process.
    ui_check_end_all();
    plotter_destroy(g_plotter);
    g_plotter = nullptr;
    plots_destroy(g_plots);
    g_plots = nullptr;
    if (fault) sys_exit_error();
}

// "GPU 1", "GPUs 1 and 2", "GPUs 0, 1 and 3": the GPUs of mask by number.
std::string gpu_numbers(uint32_t mask) {
    std::vector<int> numbers;
    for (int n = 0; n < 32; n++)
        if (mask & (1u << n)) numbers.push_back(n);
    std::string text = numbers.size() == 1 ? "GPU " : "GPUs ";
    for (size_t i = 0; i < numbers.size(); i++) {
        if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
        text += std::to_string(numbers[i]);
    }
    return text;
}

// What OpenCL offers now, for the question about GPUs that are not listed.
std::string gpus_listed_now() {
    if (g_disable_opencl) return "OpenCL is switched off in config.yml (disable_opencl)";
    if (g_gpu_count == 0) return gpu_list_failure().empty() ? "OpenCL lists no GPU" : gpu_list_failure();
    std::string text = "OpenCL lists " + std::to_string(g_gpu_count) + (g_gpu_count == 1 ? " GPU (" : " GPUs (");
    for (int i = 0; i < g_gpu_count; i++)
        text += (i ? ", GPU " : "GPU ") + std::to_string(i) + ": " + g_gpu_names[i];
    return text + ")";
}

// GPUs that config.yml selects and that are not listed at start (a driver
// update, a card moved, OpenCL switched off) are asked about before anything
// is planned: a run would otherwise leave them out without a word, and a
// resumed session plot the night on the CPU. Yes plots without them (on the
// CPU when none is left); No ends the program, leaving config.yml's
// selection as it was for a start once they are back.
void ask_about_unlisted_gpus() {
    const uint32_t listed = g_gpu_count >= 32 ? 0xffffffffu : (1u << g_gpu_count) - 1;
    const uint32_t missing = g_gpus & ~listed, kept = g_gpus & listed;
    if (missing == 0) return;
    report_s r;
    r.title = "GPU not found";
    r.what = "config.yml selects " + gpu_numbers(missing) +
             (missing & (missing - 1) ? ", which are not listed now: " : ", which is not listed now: ") +
             gpus_listed_now() + ".";
    r.kept = (kept ? "Plot on " + gpu_numbers(kept) + " alone instead?" : std::string("Plot on the CPU instead?")) +
             " No ends Veldgrain and leaves config.yml as it is.";
    ui_task_post([r, kept] {
        if (report_ask_user(r, [](const char* title, const char* text) { return g_app_question(title, text); })) {
            g_gpus = kept;
            sys_log(kept ? "Plotting on %s\n" : "Plotting on the CPU%s\n", kept ? gpu_numbers(kept).c_str() : "");
            window_redraw(g_window);
            return;
        }
        sys_log("Ending: the GPU selection of config.yml is kept for a later start\n");
        prefs_leave_as_it_is();
        window_quit(g_window);
    });
}

}  // namespace

std::string run_end_text() {
    // A drive whose disk failed under the run stopped alone, and a disk
    // missing at Start kept its files out of the run: they wait in the
    // session (the resume data keeps them) for the disk to work again.
    // A drive stopped by its file system's largest file (a file that could
    // not be planned anew within it) has no failing disk.
    std::vector<job_s*> at_start, during, too_large;
    plotter_for_each_job(g_plotter, [&](job_s* j) {
        if (j->state == JOB_DONE || !job_waits_for_disk(j)) return true;
        const drive_s* d = j->write_drive;
        if (d && drive_failed(d) && __atomic_load_n(&d->max_file_learned, __ATOMIC_RELAXED))
            too_large.push_back(j);
        else if (j->awaits_disk.load(std::memory_order_relaxed) && !drive_failed(d) && !drive_failed(j->move_drive))
            at_start.push_back(j);
        else
            during.push_back(j);
        return true;
    });
    const size_t waiting = at_start.size() + during.size() + too_large.size();
    if (waiting == 0) return "";
    // Each as it is on disk now (the lock is not held: naming looks at the
    // disks and the session).
    auto list = [](const std::vector<job_s*>& jobs) {
        std::string t;
        for (size_t i = 0; i < jobs.size() && i < 5; i++) t += "  " + drive_job_file_now(jobs[i]) + "\n";
        if (jobs.size() > 5) t += "  and " + std::to_string(jobs.size() - 5) + " more\n";
        return t;
    };
    std::string text = "All done! The plot files of the other drives have been completed.";
    const char* kept = "\nThey are kept with the resume data: once the disk is back and works again, start Veldgrain "
                       "and they go on.";
    std::string sep = " ";
    if (!at_start.empty()) {
        text += sep + "These files wait for their disk, which was missing at Start:\n" + list(at_start) + kept;
        sep = "\n\n";
    }
    if (!during.empty()) {
        text += sep + "These files wait for their disk, which failed or went missing during the run:\n" +
                list(during) + kept;
        sep = "\n\n";
    }
    if (!too_large.empty())
        text += sep + "These files wait on a drive whose file system takes no file of their size:\n" +
                list(too_large) +
                "\nThey are kept with the resume data; plans made from now on keep that drive's files below that "
                "size.";
    sys_log("%llu file(s) of the session wait for their disk\n", (unsigned long long)waiting);
    return text;
}

bool close_cb(void*) {
    if (g_loading.load()) return true;
    // A confirmed close ends the main loop itself once the run has ended.
    if (g_run_closing) return false;
    if (!plotter_is_running(g_plotter)) {
        ui_check_stop();
        return true;
    }
    if (!window_question(g_window, "Close Veldgrain?",
                         "Are you sure you want to stop plotting and close Veldgrain?"))
        return false;
    // The run may have ended while the question waited: nothing is left to
    // stop, and no work in progress to ask about.
    if (!plotter_is_running(g_plotter)) return true;
    bool keep = window_question(g_window, "Leave work in progress files?",
                                "Would you like to leave the in progress .plotting file(s) so you can resume "
                                "later? (You can drag and drop .plotting files to the config screen to resume "
                                "them)");
    if (!plotter_is_running(g_plotter)) return true;
    close_run(keep, [] { window_quit(g_window); });
    return false;
}

void close_run(bool keep, std::function<void()> closed) {
    // The work thread may take a while to end (a write or a move finishes its
    // current step first): the UI thread never waits for it, so the window
    // goes on painting what the run is finishing.
    g_run_closing = true;
    plotter_stop_begin(g_plotter, keep);
    window_redraw(g_window);
    sys_timer_add(100, [keep, closed] {
        if (!plotter_has_ended(g_plotter)) return true;
        plotter_stop(g_plotter, keep);  // the thread has ended: no wait
        // Without jobs the end-of-loop save stores no resume data; nothing of
        // the session is left behind either (staged files, partial copies).
        if (!keep) {
            drive_discard_session_files(plotter_unfinished_files(g_plotter, g_ssd_scatter));
            plotter_clear_jobs(g_plotter);
        }
        g_run_closing = false;
        closed();
        return false;
    });
}

void mouse_cb(void*, int, int, int) {}

void vg_main() {
    sys_init();
    sys_time_start();
    sys_getcwd(START_DIR_MAX, g_start_dir);
    ui_tasks_run();
    uint32_t features = cpu_features();
    if (!(features & 0x10) && !(features & 0x08)) {
        window_message(nullptr, "Sorry", "A CPU with SSE4 instruction support is required.");
        return;
    }
    g_start_nonce = 0;
    sys_log("Veldgrain version %s\n", VERSION_TEXT);
    cpu_brand_string(CPU_BRAND_MAX, g_cpu_brand);
    sys_log("CPU: %s\n", g_cpu_brand);
    log_simd_level(features);

    g_plots = plots_create();
    g_plotter = plotter_create();
    plotter_set_finished_callback(g_plotter, on_finished);
    plotter_dialogs_s dialogs;
    dialogs.exit_error = end_after_fault;
    plotter_set_dialogs(dialogs);

    // Told before anything else: a run whose resume data cannot be saved
    // would be lost to a crash or a power cut, so Start is refused while
    // config.yml cannot be written. A log that cannot be written alone
    // stops nothing: the run's messages still show on the screen.
    std::string unwritable, why;
    bool folder_ok = prefs_folder_writable(&unwritable, &why);
    bool settings_ok = folder_ok || unwritable != "config.yml";
    if (!folder_ok) {
        report_s r;
        r.title = settings_ok ? "Log not writable" : "Working folder not writable";
        r.what = "Veldgrain cannot write " + unwritable + " in its working folder";
        r.path = g_start_dir;
        r.reason = why;
        if (settings_ok)
            r.kept = "The settings and the data to resume a run are saved there, so plotting can start, but no log "
                     "is kept until log.txt can be written (failures are still shown on the screen). Free space on "
                     "its disk or make log.txt writable to keep one.";
        else
            r.kept = "Settings, the log and the data to resume a run cannot be saved there, so plotting cannot "
                     "start until they can: free space on its disk or make the folder writable.";
        report_to_user_later(r, [](const char* title, const char* text) { g_app_message(title, text); });
    }

    // The window first: the settings' drives are read beside it.
    std::string title = std::string("Veldgrain v") + VERSION_TEXT;
    g_window = window_create(title.c_str(), 640, 480, 0);
    window_set_callbacks(g_window, nullptr, close_cb, mouse_cb, loading_paint);
    load_settings_beside_window(settings_ok);
    window_run_loop(after_loop);
}

namespace {

// Start-up once the stored settings are in: they decide OpenCL, the
// plotter's options and the first screen.
void finish_start() {
    if (!g_disable_opencl) {
        sys_log("Starting up OpenCL...\n");
        for (int i = 0; i < GPU_MAX; i++) g_gpu_names[i] = new char[GPU_NAME_MAX]();
        g_gpu_count = gpu_list_devices(GPU_MAX, GPU_NAME_MAX, g_gpu_names);
    }
    ask_about_unlisted_gpus();

    plotter_set_ssd_scatter(g_plotter, g_ssd_scatter);
    plotter_set_wait_for_moves(g_plotter, !g_ssd_double_buffer);
    plotter_set_ram_double_buffer(g_plotter, g_ram_double_buffer);
    window_set_paint(g_window, g_account == 0 ? ui_prompt_latest_plot_paint : config_paint);
}

}  // namespace
