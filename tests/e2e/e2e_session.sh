#!/usr/bin/env bash
# Drives the real program with xdotool on the display this runs under (the
# caller starts a private Xvfb), as a person would:
#   e2e_session.sh SCENARIO PROGRAM HELPER WORKDIR OUTDIR [ARGS...]
# The program starts in WORKDIR (its config.yml and log.txt live there).
# Screenshots (PPM), exit statuses and copies of config.yml go to OUTDIR;
# the test checks them. Exit status 3: something did not happen while the
# program stood still for minutes.
set -u
scenario=$1 program=$2 helper=$3 work=$4 out=$5
shift 5
app_pid= frozen= stopped=
# Variables for the program alone (not for the tools that drive it).
app_env=()
# A file system a scenario froze is thawed first, and a FUSE daemon it
# stopped goes on: a program blocked in a call to it could not end.
trap '[ -n "$frozen" ] && fsfreeze -u "$frozen"; [ -n "$stopped" ] && kill -CONT "$stopped"; [ -n "$app_pid" ] && kill $app_pid 2>/dev/null' EXIT

fail() { echo "e2e: $*" >&2; exit 3; }

# Waits go on while the program gets on with its work, at whatever speed the
# machine allows (a sanitizer build on a loaded machine is many times slower),
# and fail only when nothing has moved for $stall seconds: not the log, the
# settings, any file in the test's folders (a .plotting file grows a batch at
# a time), the screenshot a wait looks at, nor the processor time the program
# uses (every ten seconds of it count: hashing and building GPU kernels use
# it, a program that only redraws its window takes minutes for ten).
stall=${VG_E2E_STALL:-300}
root=$(dirname "$work")
hz=$(getconf CLK_TCK)
last_state= last_move=$SECONDS
wait_begins() { last_move=$SECONDS; }
cpu_tens() {
  [ -n "$app_pid" ] && awk -v hz="$hz" '{ print int(($14 + $15) / hz / 10) }' "/proc/$app_pid/stat" 2>/dev/null
}
# moving [SHOT]: true until nothing has moved for $stall seconds
moving() {
  local state
  state=$({ find "$root" -path "$out" -prune -o -printf '%p %s %T@\n' 2>/dev/null
            [ -n "${1:-}" ] && md5sum <"$out/$1.ppm" 2>/dev/null
            cpu_tens; } | md5sum)
  if [ "$state" != "$last_state" ]; then
    last_state=$state
    last_move=$SECONDS
  fi
  [ $((SECONDS - last_move)) -lt "$stall" ]
}

# A program that could not open the display ended before it did anything
# else (the display is opened first); under a heavy load a fresh private
# server was twice refused a second after it had answered, so such a start
# is tried again, twice at most. Any other early end fails the session.
# While the window is awaited, $while_starting runs (when set).
start_app() { # phase
  local tries=0
  while :; do
    # With fsize_cap_kb set, every write of the program past that size is
    # refused (EFBIG), as a file system refuses a file larger than it takes.
    (cd "$work" && if [ -n "${fsize_cap_kb:-}" ]; then trap '' XFSZ; ulimit -f "$fsize_cap_kb"; fi &&
      exec env "${app_env[@]}" "$program") >"$out/stdout_$1.txt" 2>"$out/stderr_$1.txt" &
    app_pid=$!
    wait_begins
    wid=
    while moving; do
      [ -n "${while_starting:-}" ] && $while_starting
      wid=$(xdotool search --name '^Veldgrain v' 2>/dev/null | head -1)
      [ -n "$wid" ] && break
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.2
    done
    [ -n "$wid" ] && break
    kill -0 "$app_pid" 2>/dev/null && break
    wait "$app_pid" 2>/dev/null
    tries=$((tries + 1))
    if [ $tries -le 2 ] && grep -q "cannot open display" "$out/stderr_$1.txt"; then
      echo "e2e: phase $1: the program could not open the display; starting it again" >&2
      cp "$out/stderr_$1.txt" "$out/stderr_$1.display_$tries.txt"
      sleep 1
      continue
    fi
    fail "program ended before its window opened"
  done
  [ -n "$wid" ] || fail "no main window"
  # Clicks reach the regions of the latest frame: the first one must be
  # on the screen (more than the background's one colour) before any.
  wait_begins
  until painted; do
    [ -n "${while_starting:-}" ] && $while_starting
    running || fail "program ended before its window was drawn"
    moving || fail "the main window was never drawn"
    sleep 0.2
  done
}
painted() {
  xdotool search --onlyvisible --name '^Veldgrain v' >/dev/null 2>&1 &&
    import -window "$wid" -depth 8 "$out/painted.ppm" 2>/dev/null &&
    [ "$(convert "$out/painted.ppm" -format %k info: 2>/dev/null)" -gt 1 ] 2>/dev/null
}
# wait_window TITLE: prints the window's id
wait_window() {
  local id
  wait_begins
  while moving; do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    # A program that ended (a sanitizer's report ends it at once) shows no
    # window any more: said now rather than after minutes of waiting.
    [ -n "$app_pid" ] && ! running && fail "the program ended while a window '$1' was awaited"
    sleep 0.2
  done
  fail "no window '$1'"
}
# A window not mapped yet refuses the focus (BadMatch): tried again until
# the server says it has it, or keys would go to the window behind.
focused() { xdotool windowfocus "$1" 2>/dev/null && [ "$(xdotool getwindowfocus -f 2>/dev/null)" = "$1" ]; }
# give_focus ID TITLE
give_focus() {
  wait_begins
  until focused "$1"; do
    moving || fail "the dialog '$2' never took the focus"
    sleep 0.1
  done
}
# answer TITLE KEY: the dialog titled TITLE (a regular expression) gets KEY
# and closes
answer() {
  local id
  id=$(wait_window "$1") || exit 3
  give_focus "$id" "$1"
  xdotool key "$2"
  wait_begins
  while moving; do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || { sleep 0.3; return 0; }
    sleep 0.2
  done
  fail "dialog '$1' stayed open"
}
visible() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
# press TITLE KEY: the dialog gets KEY, without waiting for it to close (a
# dialog under another one only closes once the one over it has)
press() {
  local id
  id=$(wait_window "$1") || exit 3
  give_focus "$id" "$1"
  xdotool key "$2"
  sleep 0.3
}
# wait_log TEXT COUNT: log.txt holds TEXT at least COUNT times (its lines
# begin with the time)
wait_log() {
  wait_begins
  while moving; do
    [ "$(grep -cF -- "$1" "$work/log.txt" 2>/dev/null)" -ge "$2" ] && return 0
    sleep 0.2
  done
  fail "log line '$1' not there $2 times"
}
# shows_soon TITLE: the dialog shows within a few seconds (for a dialog that
# must not show: its absence is only ever taken as a pass)
shows_soon() {
  for _ in $(seq 15); do
    visible "$1" && return 0
    sleep 0.2
  done
  return 1
}
# answer_until_exit PHASE ERROR_KEY: every dialog that shows until the
# program ends is named in OUTDIR/asked_PHASE and answered: the close and
# keep questions Yes, "Done!" closed, the GPU's "Error" with ERROR_KEY. The
# one over another is answered first.
answer_until_exit() {
  local t
  wait_begins
  while running && moving; do
    for t in 'Done!' Error 'Leave work in progress files\?' 'Close Veldgrain\?'; do
      visible "$t" || continue
      echo "$t" >>"$out/asked_$1"
      case $t in
        'Done!') answer "$t" Escape ;;
        Error) answer "$t" "$2" ;;
        *) answer "$t" alt+y ;;
      esac
      break
    done
    sleep 0.2
  done
  wait_exit "$1"
}
# The dialogs open now, one a line: its window id and its title.
dialogs() {
  local id name
  for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
    name=$(xdotool getwindowname "$id" 2>/dev/null) || continue
    case $name in
      'Veldgrain v'* | '' | 'Drag source') ;;
      *) echo "$id $name" ;;
    esac
  done
}
# answer_dialogs PHASE: until the program ends (also when something ends it
# at any moment), every dialog is named once in OUTDIR/asked_PHASE and
# answered with Escape; after "Auto-Resuming" plotting is started, after
# "Done!" the window is closed, and the closing questions are answered Yes.
answer_dialogs() {
  local line id t started= seen=" "
  wait_begins
  while running && moving; do
    line=$(dialogs | head -1)
    if [ -n "$line" ]; then
      id=${line%% *} t=${line#* }
      case $seen in *" $id "*) ;; *) echo "$t" >>"$out/asked_$1"; seen="$seen$id " ;; esac
      xdotool windowfocus "$id" 2>/dev/null
      if [ "$(xdotool getwindowfocus -f 2>/dev/null)" = "$id" ]; then
        case $t in
          'Close Veldgrain?' | 'Leave work in progress files?') xdotool key alt+y ;;
          *) xdotool key Escape ;;
        esac
        sleep 0.3
        if [ "$t" = Auto-Resuming ] && [ -z "$started" ]; then
          started=1
          sleep 0.3
          running && start_plotting
        fi
        [ "$t" = 'Done!' ] && running && close_main
      fi
      wait_begins
    fi
    sleep 0.2
  done
}
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.3; }
# shot NAME: the window as it is now into OUTDIR/NAME.ppm. A shot the test
# judges follows a wait for what it must show (a log line, a pixel, a
# changed screen): the screen may lag a step behind anything else.
shot() { import -window "$wid" -depth 8 "$out/$1.ppm"; }
# differs A B: pixels that differ between shots A and B (ImageMagick's
# compare prints their count on standard error)
differs() { compare -metric AE "$out/$1.ppm" "$out/$2.ppm" null: 2>&1 >/dev/null | cut -d' ' -f1; }
# wait_change BEFORE SHOT MIN: screenshots into SHOT until more than MIN
# pixels differ from shot BEFORE
wait_change() {
  local n
  wait_begins
  while shot "$2" && moving "$2"; do
    n=$(differs "$1" "$2")
    [ "${n%.*}" -gt "$3" ] 2>/dev/null && return 0
    sleep 0.2
  done
  fail "the screen did not change from '$1'"
}
close_main() { "$helper" close "$wid"; sleep 0.5; }
# wait_exit PHASE: the program's exit status into OUTDIR/exit_PHASE
wait_exit() {
  wait_begins
  while kill -0 "$app_pid" 2>/dev/null && moving; do sleep 0.2; done
  kill -0 "$app_pid" 2>/dev/null && fail "program still running"
  wait "$app_pid"
  echo $? >"$out/exit_$1"
  app_pid=
}
wait_file() { # PATH
  wait_begins
  while moving; do
    [ -e "$1" ] && return 0
    sleep 0.2
  done
  fail "no file $1"
}
# wait_marker PATH: a batch has been written and left its resume marker in
# the file's last sector (zeros until then)
wait_marker() {
  wait_begins
  while moving; do
    [ "$(tail -c 16384 "$1" 2>/dev/null | tr -d '\0' | wc -c)" -gt 0 ] && return 0
    sleep 0.2
  done
  fail "no resume marker in $1"
}
running() { kill -0 "$app_pid" 2>/dev/null; }
start_plotting() { click 551 436; }
# The processing screen's "Pause": the batch being hashed is finished and
# written, no other is started.
pause() { click 577 465; }
# drag URI...: drags the URIs from the helper's window onto the main window,
# dropping them at (drop_x, drop_y) (on the SSD list unless set otherwise).
# While the drop is not finished, $while_dropping runs (when set). The
# window asks for the data of every drop it gets (a screen that takes none
# then ignores it); on a machine so busy that the source handled the button
# after its release, the drag ends without a drop, and is made again.
drop_x=300 drop_y=250 while_dropping=
drag() {
  local tries=0
  while :; do
    drag_once "$@"
    grep -q "^data given" "$out/drag.txt" && return 0
    tries=$((tries + 1))
    [ $tries -lt 3 ] || fail "the window never got the drop ($(tr '\n' ' ' <"$out/drag.txt"))"
    echo "the drag ended without a drop ($(tr '\n' ' ' <"$out/drag.txt")); dragging again" >&2
  done
}
drag_once() {
  "$helper" drag "$@" >"$out/drag.txt" 2>&1 &
  local hp=$!
  local src
  src=$(wait_window "Drag source") || exit 3
  sleep 0.3
  xdotool mousemove --window "$src" 50 50 mousedown 1
  for _ in $(seq 10); do
    xdotool mousemove_relative -- -20 -20
    sleep 0.05
  done
  xdotool mousemove --window "$wid" "$drop_x" "$drop_y"
  sleep 0.3
  xdotool mousemove --window "$wid" $((drop_x + 5)) $((drop_y + 5))
  sleep 0.5
  xdotool mouseup 1
  wait_begins
  while kill -0 $hp 2>/dev/null && moving; do
    [ -n "$while_dropping" ] && $while_dropping
    sleep 0.1
  done
  # The source's drag ends once the program has finished the drop, also
  # when what was dropped asks a question.
  kill -0 $hp 2>/dev/null && { kill $hp; fail "the drop was never finished"; }
  wait $hp 2>/dev/null
  sleep 0.5
}
# wait_white X Y: the window's pixel at (X, Y) turns white
wait_white() {
  wait_begins
  while shot white && moving white; do
    [ "$(convert "$out/white.ppm" -depth 8 -format "%[hex:p{$1,$2}]" info:)" = FFFFFF ] && return 0
    sleep 0.2
  done
  fail "pixel $1,$2 did not turn white"
}
# wait_cells SHOT: screenshots until the checker's grid cells cover more
# than 100000 of the 590 x 300 pixels at (24, 74)
wait_cells() {
  local white
  wait_begins
  while shot "$1" && moving "$1"; do
    white=$(convert "$out/$1.ppm" -crop 590x300+24+74 +repage -fill black +opaque white \
              -format "%[fx:int(mean*w*h+0.5)]" info: 2>/dev/null)
    [ -n "$white" ] && [ $((590 * 300 - white)) -gt 100000 ] && return 0
    sleep 0.2
  done
  fail "the checker's grid never filled its view"
}
# has_colour SHOT WxH+X+Y HEX: the area holds a pixel of that colour
has_colour() {
  convert "$out/$1.ppm" -crop "$2" +repage -unique-colors txt:- | grep -qi "#$3"
}
# wait_verdict SHOT: screenshots until the checker's verdict shows in one of
# its colours
wait_verdict() {
  local colour
  wait_begins
  while shot "$1" && moving "$1"; do
    for colour in 4cd964 de1d10 8e44ad; do
      has_colour "$1" 400x40+170+410 $colour && return 0
    done
    sleep 0.2
  done
  fail "no verdict"
}


# A disk that no longer answers: the FUSE daemon of a test's mount is stopped
# (as a network share whose server is gone, or a dying USB disk). The
# window's thread must never wait on it; the verdict is taken from the
# thread itself, not from a clock: its kernel stack shows a wait in FUSE.
stop_daemon() { # PID
  kill -STOP "$1" || fail "cannot stop the FUSE daemon $1"
  stopped=$1
}
held() { grep -q fuse "/proc/$app_pid/task/$app_pid/stack" 2>/dev/null; }
unheld() {
  held || return 0
  [ -n "${wid:-}" ] && shot held
  fail "the window's thread waits on the dead mount ($1)"
}
# wait_unheld WHAT COMMAND...: until COMMAND succeeds, failing as soon as
# the window's thread is found waiting on the dead mount
wait_unheld() {
  local what=$1
  shift
  wait_begins
  until "$@"; do
    unheld "$what"
    moving || fail "nothing moved while waiting for $what"
    sleep 0.05
  done
}
# The window is closed while the disk is still dead: the program must end
# all the same (its time to close goes to OUTDIR/close_ms); only then does
# the daemon go on, so that the mount can be let go.
close_while_dead() {
  local start
  start=$(date +%s%N)
  "$helper" close "$wid"
  wait_unheld "the program to end" eval '! running'
  echo $((($(date +%s%N) - start) / 1000000)) >"$out/close_ms"
  wait_exit 1
  kill -CONT "$stopped"
  stopped=
}
# choose TITLE PATH: types PATH into the chooser TITLE and takes it. A
# Return while the location entry still completes the typed path is lost;
# it is pressed again until the chooser closes.
choose() {
  local id n=0
  id=$(wait_window "$1") || exit 3
  give_focus "$id" "$1"
  xdotool key --clearmodifiers ctrl+l
  xdotool type --delay 15 "$2"
  sleep 0.3
  wait_begins
  while visible "$1"; do
    unheld "the chooser's answer"
    if [ $((n % 20)) -eq 0 ] && focused "$id"; then xdotool key Return; fi
    n=$((n + 1))
    moving || fail "the chooser '$1' never took '$2'"
    sleep 0.05
  done
}

case $scenario in
  first_start)
    start_app 1
    shot first
    close_main
    wait_exit 1
    ;;
  unconfirmed_account) # an account typed at the prompt, never confirmed
    start_app 1
    shot question
    click 380 231                            # "No": the account prompt
    wait_change question prompt 5000         # a screen of its own
    xdotool type --delay 20 1028
    wait_change prompt typed 60              # the digits in its entry
    close_main
    wait_exit 1
    ;;
  unreadable_config) # config.yml cannot be loaded: told at start, kept
    start_app 1
    answer 'Settings not loaded' Escape
    shot after_message
    close_main
    wait_exit 1
    ;;
  unwritable_folder) # log.txt and config.yml cannot be written in WORKDIR:
    # told before anything else, and Start refused with the reason
    start_app 1
    answer 'Working folder not writable' Escape
    answer Auto-Resuming Escape
    start_plotting
    wait_window 'Plotting not started' >/dev/null || exit 3
    shot refused
    answer 'Plotting not started' Escape
    close_main
    answer 'Settings not saved' Escape       # nor are they at close
    wait_exit 1
    ;;
  unwritable_log) # only log.txt cannot be written in WORKDIR: told at
    # start, and Start plots (the settings and the resume data are saved)
    start_app 1
    answer 'Log not writable' Escape
    answer Auto-Resuming Escape
    start_plotting
    answer 'Done!' Escape
    close_main
    wait_exit 1
    ;;
  gpu_not_listed) # STAND_IN_OPENCL_DIR VENDORS_DIR KEY [damaged]: config.yml
    # selects a GPU that the OpenCL platforms of VENDORS_DIR do not list; the
    # question about it is answered with KEY (alt+y: plot on the CPU; Escape:
    # stop). With "damaged", config.yml holds a key that is no setting, told
    # before the question.
    export VG_TEST_OPENCL_CPU=1 LD_LIBRARY_PATH="$1" OCL_ICD_VENDORS="$2"
    start_app 1
    answer Auto-Resuming Escape
    [ "${4:-}" = damaged ] && answer 'Settings damaged' Escape
    id=$(wait_window 'GPU not found') || exit 3
    xdotool getwindowname "$id" >"$out/asked_1"
    shot question
    answer 'GPU not found' "$3"
    if [ "$3" = Escape ]; then
      wait_exit 1
    else
      shot config
      start_plotting
      answer 'Done!' Escape
      close_main
      wait_exit 1
    fi
    ;;
  complete_run) # a resume-free plan is on the configuration screen
    start_app 1
    answer Auto-Resuming Escape
    shot config
    start_plotting
    wait_window 'Done!' >/dev/null || exit 3
    # What a power cut while "Done!" waits would leave.
    cp "$work/config.yml" "$out/config_done.yml"
    shot done_dialog
    answer 'Done!' Escape
    shot summary
    close_main
    wait_exit 1
    ;;
  complete_run_gpu) # STAND_IN_OPENCL_DIR KERNEL_GROUP_LIMIT: the stored plan
    # plotted on the GPU (PoCL) whose kernels allow smaller work groups than
    # the device reports
    export VG_TEST_OPENCL_CPU=1 LD_LIBRARY_PATH="$1" VG_E2E_KERNEL_GROUP_LIMIT="$2"
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    id=$(wait_window '(Done!|Error initializing GPU|Error)') || exit 3
    name=$(xdotool getwindowname "$id")
    shot end_dialog
    [ "$name" = 'Done!' ] || fail "the run ended in '$name' instead of 'Done!'"
    answer 'Done!' Escape
    close_main
    wait_exit 1
    ;;
  target_fills_during_move) # STAGED_PLOTTING TARGET_MOUNT_POINT: the target's
    # file system is filled while the file is still plotted on the SSD (the
    # run paused meanwhile); its move or scatter waits for space instead of
    # ending the run, and goes on once space is freed
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$1"
    pause
    dd if=/dev/zero of="$2/filler" bs=1M 2>/dev/null
    sync
    pause                                    # Resume
    wait_log 'is waiting for free space on' 1
    shot waiting
    running || fail "the program ended at the full target"
    rm -f "$2/filler"
    wait_window 'Done!' >/dev/null || exit 3
    answer 'Done!' Escape
    close_main
    wait_exit 1
    ;;
  pause_on_last_batch) # TARGET_PLOTTING: paused while the file's last batch
    # is hashed; the file is finished and the run ends while paused
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$1"
    wait_marker "$1"
    pause
    wait_log 'Plotting paused' 1
    wait_file "${1%.plotting}"
    wait_window 'Done!' >/dev/null || exit 3
    answer 'Done!' Escape
    close_main
    wait_exit 1
    ;;
  start_refused) # Start is refused by the plan with an error, told once
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_window Error >/dev/null || exit 3
    shot refused
    answer Error Escape
    wait_exit 1
    ;;
  close_keep) # TARGET_PLOTTING
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$1"
    wait_marker "$1"
    pause
    shot processing
    close_main
    answer 'Close Veldgrain\?' Escape     # No: the window stays
    sleep 1
    running || fail "closed after No"
    echo running >"$out/after_no"
    close_main
    answer 'Close Veldgrain\?' alt+y
    answer 'Leave work in progress files\?' alt+y
    wait_exit 1
    cp "$work/config.yml" "$out/config_1.yml"
    ls -l "$(dirname "$1")" >"$out/files_1.txt"
    start_app 2
    answer Auto-Resuming Escape
    shot resumed_config
    start_plotting
    wait_window 'Done!' >/dev/null || exit 3
    answer 'Done!' Escape
    close_main
    wait_exit 2
    ;;
  cut_during_scatter) # MODE: the run is cut once its first staged file
    # is being scattered, by kill -9 (MODE kill) or by a close that keeps
    # the work in progress (MODE close); the next start resumes the session
    # and finishes it
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_log '  scattering ' 1
    if [ "$1" = kill ]; then
      sleep 1
      kill -9 "$app_pid"
      wait "$app_pid" 2>/dev/null
      echo killed >"$out/exit_1"
      app_pid=
    else
      close_main
      answer_until_exit 1 Escape
    fi
    cp "$work/config.yml" "$out/config_1.yml"
    start_app 2
    answer Auto-Resuming Escape
    shows_soon 'Settings damaged' && { shot damaged; fail "the session was called damaged"; }
    start_plotting
    wait_window 'Done!' >/dev/null || exit 3
    answer 'Done!' Escape
    close_main
    wait_exit 2
    ;;
  disk_fails) # TARGET_PLOTTING IMAGE DEVICE MOUNT_POINT
    # The target's disk fails (its loop device's backing file made
    # immutable: EIO on every write) once a batch is behind its marker; the
    # error is told, only that drive stops, and the run, which has no other,
    # ends with its file waiting for the disk; the window is closed. The
    # disk works again, and the next start resumes the run to its end.
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$1" 300
    wait_marker "$1" 600
    chattr +i "$2"
    wait_window Error 600 >/dev/null || exit 3
    shot error_dialog
    answer Error Escape
    wait_window 'Done!' 600 >/dev/null || exit 3
    answer 'Done!' Escape
    close_main
    wait_exit 1 120
    cp "$work/config.yml" "$out/config_1.yml"
    chattr -i "$2"
    umount "$4" && mount "$3" "$4" || fail "remount of $4"
    start_app 2
    answer Auto-Resuming Escape
    start_plotting
    wait_window 'Done!' 900 >/dev/null || exit 3
    answer 'Done!' Escape
    close_main
    wait_exit 2 60
    ;;
  file_system_limit) # FILE_SIZE_CAP_KB: the target's file system takes no
    # file past the cap, which no probe shows. The run is refused there,
    # plans the file anew in files within it, says so, and goes on to its end.
    fsize_cap_kb=$1
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    id=$(wait_window '(Files planned anew|Error)' 600) || exit 3
    shot planned_anew
    [ "$(xdotool getwindowname "$id")" = 'Files planned anew' ] || fail "the refusal was told as an error"
    answer 'Files planned anew' Escape
    id=$(wait_window '(Done!|Error)' 900) || exit 3
    [ "$(xdotool getwindowname "$id")" = 'Done!' ] || fail "the run ended in an error"
    cp "$work/config.yml" "$out/config_done.yml"
    answer 'Done!' Escape
    close_main
    wait_exit 1 120
    ;;
  close_at_gpu_question) # FAILING_OPENCL_DIR TARGET_PLOTTING
    # The GPU breaks after the first batch; the window is closed while the
    # fall-back question waits for its answer.
    export VG_TEST_OPENCL_CPU=1 LD_LIBRARY_PATH="$1" VG_E2E_GPU_FAIL="$work/gpu_fail"
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$2"
    wait_marker "$2"
    touch "$VG_E2E_GPU_FAIL"
    wait_window Error >/dev/null || exit 3
    shot question
    stat -c %y "$work/config.yml" >"$out/config_time_0"
    close_main
    answer 'Close Veldgrain\?' alt+y
    answer 'Leave work in progress files\?' alt+y
    # The abandoned question closes by itself and the program ends.
    wait_exit 1
    stat -c %y "$work/config.yml" >"$out/config_time_1"
    cp "$work/config.yml" "$out/config_1.yml"
    ;;
  gpu_question_no) # FAILING_OPENCL_DIR TARGET_PLOTTING
    # The GPU breaks after the first batch and the user does not want the
    # CPU to take over.
    export VG_TEST_OPENCL_CPU=1 LD_LIBRARY_PATH="$1" VG_E2E_GPU_FAIL="$work/gpu_fail"
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$2"
    wait_marker "$2"
    touch "$VG_E2E_GPU_FAIL"
    answer Error Escape                       # No
    wait_exit 1
    ;;
  close_then_gpu_question) # FAILING_OPENCL_DIR TARGET_PLOTTING ERROR_KEY
    # "Close Veldgrain?" is open when the GPU breaks and the work thread asks
    # whether to fall back to the CPU; the close is confirmed, the files
    # kept. A fall-back question that shows is answered with ERROR_KEY.
    export VG_TEST_OPENCL_CPU=1 LD_LIBRARY_PATH="$1" VG_E2E_GPU_FAIL="$work/gpu_fail"
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$2"
    wait_marker "$2"
    close_main
    wait_window 'Close Veldgrain\?' >/dev/null || exit 3
    stat -c %y "$work/config.yml" >"$out/config_time_0"
    touch "$VG_E2E_GPU_FAIL"
    # The context made again after the first failure fails too; the
    # question follows the second attempt at once.
    wait_log 'Attempting to recover from GPU failure.' 2
    shows_soon Error && echo Error >"$out/over_close"
    shot close_question
    press 'Close Veldgrain\?' alt+y
    answer_until_exit 1 "$3"
    stat -c %y "$work/config.yml" >"$out/config_time_1"
    cp "$work/config.yml" "$out/config_1.yml"
    ;;
  gpu_question_then_close) # FAILING_OPENCL_DIR TARGET_PLOTTING ERROR_KEY
    # The fall-back question is open when the window is closed; once the
    # close is confirmed, and before the files are said to be kept, the
    # question is answered with ERROR_KEY.
    export VG_TEST_OPENCL_CPU=1 LD_LIBRARY_PATH="$1" VG_E2E_GPU_FAIL="$work/gpu_fail"
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$2"
    wait_marker "$2"
    touch "$VG_E2E_GPU_FAIL"
    wait_window Error >/dev/null || exit 3
    stat -c %y "$work/config.yml" >"$out/config_time_0"
    close_main
    answer 'Close Veldgrain\?' alt+y
    wait_window 'Leave work in progress files\?' >/dev/null || exit 3
    # Answered, it closes once the question over it has.
    press Error "$3"
    answer 'Leave work in progress files\?' alt+y
    answer_until_exit 1 "$3"
    stat -c %y "$work/config.yml" >"$out/config_time_1"
    cp "$work/config.yml" "$out/config_1.yml"
    ;;
  finish_during_close) # TARGET_PLOTTING MOUNT_POINT CLOSE_KEY
    # The target's file system is frozen once the file is there, so that the
    # run is still on when "Close Veldgrain?" opens; thawed, the run
    # finishes while the question waits, which is then answered CLOSE_KEY.
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$1"
    fsfreeze -f "$2" || fail "fsfreeze of $2"
    frozen=$2
    [ -e "${1%.plotting}" ] && fail "the run finished before the freeze"
    close_main
    wait_window 'Close Veldgrain\?' >/dev/null || exit 3
    fsfreeze -u "$2"
    frozen=
    wait_file "${1%.plotting}"
    wait_log 'Work thread ended' 1
    shot close_question
    # "Done!" over the question takes the keys: it is closed first.
    if shows_soon 'Done!'; then
      echo 'Done!' >"$out/over_close"
      answer 'Done!' Escape
    fi
    answer 'Close Veldgrain\?' "$3"
    if [ "$3" != alt+y ]; then
      # The window stays, and now the end of the run is told.
      [ -e "$out/over_close" ] || { wait_window 'Done!' >/dev/null || exit 3; answer 'Done!' Escape; }
      close_main
    fi
    answer_until_exit 1 Escape
    ;;
  close_discard) # TARGET_PLOTTING
    start_app 1
    answer Auto-Resuming Escape
    start_plotting
    wait_file "$1"
    pause
    close_main
    answer 'Close Veldgrain\?' alt+y
    answer 'Leave work in progress files\?' Escape  # No
    wait_exit 1
    ;;
  checker) # URI... -- SINGLE_URI
    start_app 1
    shot config
    uris=()
    while [ "$1" != -- ]; do uris+=("$1"); shift; done
    single=$2
    drag "${uris[@]}"
    wait_verdict list
    shot list
    drag "$single"                          # the checker screen takes no drop
    shot list_after_drop
    click 89 436                            # Back
    wait_white 30 98
    drag "$single"
    wait_cells single                       # the grid fills as it checks
    shot single
    click 89 436                            # Back, while it checks
    wait_white 30 98                        # a grid cell until the screen changes
    shot back
    drag "$single"                          # a second checker starts
    sleep 0.5
    close_main                              # and the window closes during it
    wait_exit 1
    ;;
  checks) # [--auto-resuming] URI... [-- PLOTTING_URI]: each URI dropped and
          # checked on its own, then the unfinished file dropped and resumed
          # to its end (config.yml with resume data first says it resumes)
    start_app 1
    if [ "$1" = --auto-resuming ]; then
      answer Auto-Resuming Escape
      shift
    fi
    drop_x=320 drop_y=40                      # beside the title: no drive list
    n=0
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
      n=$((n + 1))
      drag "$1"
      shift
      wait_verdict "check_$n"
      click 89 436                            # Back
      wait_white 30 98
    done
    if [ "${1:-}" = -- ]; then
      drag "$2"
      answer 'Resume\?' alt+y
      wait_window 'Done!' >/dev/null || exit 3
      answer 'Done!' Escape
    fi
    close_main
    wait_exit 1
    ;;
  drop_dead_mount) # [--auto-resuming] DAEMON_PID URI: the folder URI lies on
    # a FUSE mount whose daemon is stopped here, as a network mount whose
    # server is gone, and is dropped on the target list (config.yml may hold
    # a target on that mount too). The window's thread must never wait on
    # the mount: the drop is looked at elsewhere, the window stays painted,
    # says that the folder does not answer and closes when asked. Its time
    # to close goes to OUTDIR/close_ms.
    start_app 1
    if [ "$1" = --auto-resuming ]; then
      answer Auto-Resuming Escape
      shift
    fi
    stop_daemon "$1"
    drop_x=300 drop_y=370                    # the target list
    while_dropping="unheld dropping"
    drag "$2"
    wait_unheld "the drop in the log" grep -qF "Files dropped" "$work/log.txt"
    wait_unheld "the word that the folder does not answer" grep -qF "does not answer" "$work/log.txt"
    # Beside the title, white before the drop, words in red now.
    notice_shown() {
      shot told && [ "$(convert "$out/told.ppm" -crop 480x30+130+25 +repage -fx 'r>0.6&&g<0.4&&b<0.4' \
                          -format '%[fx:maxima.r>0]' info: 2>/dev/null)" = 1 ]
    }
    wait_unheld "the screen to say so" notice_shown
    # A second drop is taken as well, and looked at again.
    dropped_twice() { [ "$(grep -cF "Files dropped" "$work/log.txt")" -ge 2 ]; }
    drag "$2"
    wait_unheld "the second drop in the log" dropped_twice
    close_while_dead
    ;;
  drop_beside_dead_target) # DAEMON_PID URI: config.yml holds a target on
    # the FUSE mount whose daemon is stopped here; a healthy folder (URI) is
    # dropped on the target list and must be added, the window's thread
    # never waiting on the dead mount, and the window closes while it is
    # still dead.
    start_app 1
    answer Auto-Resuming Escape
    stop_daemon "$1"
    drop_x=300 drop_y=370                    # the target list
    while_dropping="unheld dropping"
    drag "$2"
    wait_unheld "the folder to be added" grep -qF "Added target drive ${2#file://}" "$work/log.txt"
    shot added
    close_while_dead
    ;;
  choose_on_dead_mount) # DAEMON_PID PATH: a folder on the FUSE mount whose
    # daemon is stopped here is chosen in the folder chooser of the target
    # list; the window says it does not answer and closes while it is dead.
    start_app 1
    stop_daemon "$1"
    click 60 365                             # "Click to select..." of the target list
    choose "Path to external drive plots" "$2"
    wait_unheld "the word that the folder does not answer" grep -qF "does not answer" "$work/log.txt"
    shot told
    close_while_dead
    ;;
  start_on_dead_mount) # DAEMON_PID: config.yml's session has a drive on the
    # FUSE mount whose daemon is stopped before the program starts: the
    # window opens all the same, says which folder does not answer, and
    # closes when asked while the mount is still dead.
    stop_daemon "$1"
    while_starting="unheld starting"
    start_app 1
    while_starting=
    wait_unheld "the word that the drive does not answer" grep -qF "does not answer" "$work/log.txt"
    shot told
    close_while_dead
    ;;
  start_on_dead_disk) # DAEMON_PID: the plan's target lies on the FUSE
    # mount whose daemon is stopped once the window shows the plan; Start is
    # pressed, and the window says what Start waits for, its thread never
    # waiting on the mount, and closes while the mount is still dead.
    start_app 1
    answer Auto-Resuming Escape
    stop_daemon "$1"
    start_plotting
    wait_unheld "the start to read the drives" grep -qF "before the run starts" "$work/log.txt"
    shot starting
    close_while_dead
    ;;
  resume_on_dying_disk) # DAEMON_PID URI: the unfinished file URI, on the
    # FUSE mount, is dropped and "Resume?" asked; the daemon is stopped
    # before Yes. The window's thread never waits on the mount from then on,
    # and the window closes while it is dead.
    start_app 1
    drag "$2"
    id=$(wait_window 'Resume\?') || exit 3
    stop_daemon "$1"
    give_focus "$id" 'Resume\?'
    xdotool key alt+y
    wait_unheld "the answer to Resume?" eval '! visible "Resume\?"'
    wait_unheld "the start to read the drives" grep -qF "before the run starts" "$work/log.txt"
    close_while_dead
    ;;
  drop_during_dialog) # URI: a folder is dropped on the target list while
    # the "Auto-Resuming" message is open and stays open longer than the
    # program waits for a disk's answer; once the message is closed, the
    # folder is added, not told as a disk that does not answer.
    start_app 1
    wait_window Auto-Resuming >/dev/null || exit 3
    drop_x=300 drop_y=370                    # the target list
    drag "$1"
    wait_log "Files dropped" 1
    # The message stays open past the program's time for an answer (10 s):
    # the time it waits must not count while the answer cannot be taken.
    sleep 12
    answer Auto-Resuming Escape
    added_or_told() { grep -qF -e "Added target drive ${1#file://}" -e "does not answer" "$work/log.txt"; }
    wait_begins
    until added_or_told "$1"; do
      moving || fail "the dropped folder was neither added nor told"
      sleep 0.2
    done
    grep -qF "does not answer" "$work/log.txt" && fail "the folder dropped during the message was told as a dead disk"
    shot added
    close_main
    wait_exit 1
    ;;
  crash_run) # SHIM: the stored session is started and the shim ends the
    # program at its point (see crash_points.c; the VG_CRASH_* variables
    # are the caller's). Every dialog shown goes to OUTDIR/asked_1; should
    # the run get past the point, it is closed at its end.
    app_env=("LD_PRELOAD=$1" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
    start_app 1
    answer_dialogs 1
    wait_exit 1
    ;;
  resume_run) # the session left by a crash is started again and run to its
    # end; every dialog shown goes to OUTDIR/asked_2 and is answered with
    # Escape ("Auto-Resuming" is followed by Start)
    start_app 2
    answer_dialogs 2
    wait_exit 2
    ;;
  *) fail "unknown scenario $scenario" ;;
esac
exit 0
