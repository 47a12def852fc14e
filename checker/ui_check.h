// The plot checker: verifies finished plot files by recomputing sampled
// scoops and comparing them with what is on disk, with its own screen.
// Every function here runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct window_s;
struct checker_s;

// A plot the program knows of besides the dropped files (a remembered
// folder's plot, a file of the stored session): where it begins and how
// many nonces it holds; account 0 when the account is not known.
struct check_known_plot_s {
    uint64_t account = 0;
    uint64_t start = 0;
    uint64_t count = 0;
};

// The running checker (null when none); its records are in
// checker/check_state.h.
extern checker_s* g_checker;

// Starts checking the given paths (plot files, and folders searched one
// level deep) and switches the window to the checker screen. A checker that
// is still running is stopped and freed first. back puts the window's screen
// of the application back (its paint) when the checker stops.
// settings_account is the account the settings name (0 for none), known
// the plots the program knows of: a file whose every sample differs is
// tried under the names they suggest (their accounts, and the starts where
// they begin and end), so that a file a rename would mend is told so.
void ui_check_start(window_s* w, int count, const char* const* paths, std::function<void()> back,
                    uint64_t settings_account = 0, std::vector<check_known_plot_s> known = {});

// Stops the checker, returns to the application's screen through the back
// of ui_check_start and lets go of it, waiting for no thread: its check
// thread ends its workers and readers on its own, and is collected by a
// later start or stop or by the program's end. Does nothing when no checker
// exists.
void ui_check_stop();

// The program's end: waits for every check that Back, a new drop or the
// close stopped to end its threads, and joins them. A check thread that
// waits on a file system that no longer answers (none ended for 10 s) is
// left to the process's end, and the log says so.
void ui_check_end_all();
