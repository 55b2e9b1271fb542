# A throwaway Wine prefix for one Windows suite, sourced by its scripts.
# Nothing touches the user's own prefix (~/.wine) or desktop: the prefix, the
# wineserver's socket folder (TMPDIR), a home folder and every file Wine makes
# live in one scratch folder, which wine_prefix_stop removes.
#
#   wine_prefix_start [--display]   make and boot the prefix; with --display,
#                                   first start an X server (Xvfb) of its own,
#                                   since Wine takes its display when the
#                                   prefix boots
#   wine_run EXE ARGS...            run EXE there, with a time limit and no stdin
#   wine_path PATH                  the Windows name of an absolute Linux path
#   wine_prefix_stop                stop the wineserver and Xvfb, unmount what a
#                                   suite's fixtures mounted there, remove it all
#
# The callers set `trap wine_prefix_stop EXIT`. WINE_RUN_TIMEOUT (seconds,
# default 600) limits each run.

wine_scratch=
wine_xvfb_pid=

wine_prefix_start() {
  wine_scratch=$(mktemp -d "${TMPDIR:-/tmp}/morva-wine.XXXXXX")
  export TMPDIR=$wine_scratch/tmp
  mkdir -p "$TMPDIR"
  export WINEPREFIX=$wine_scratch/prefix
  # 32-bit programs in a 32-bit prefix: faster to make, half the disk of a
  # 64-bit one.
  export WINEARCH=win32
  export WINEDEBUG=-all
  # No offer to install Mono or Gecko, and no menu entries or file types for
  # the desktop (winemenubuilder).
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # Wine links the prefix's user folders to those of the home folder: a home
  # of the run's own.
  export HOME=$wine_scratch/home XDG_CONFIG_HOME=$wine_scratch/home/.config
  export XDG_DATA_HOME=$wine_scratch/home/.local/share XDG_CACHE_HOME=$wine_scratch/home/.cache
  mkdir -p "$HOME"
  unset DISPLAY WAYLAND_DISPLAY
  # Wine turns Linux file names into Windows ones through the locale's
  # character set: in a login without LANG (the C locale) the suites' UTF-8
  # names would not open.
  if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
    export LC_ALL=C.UTF-8
  fi
  if [ "${1:-}" = --display ]; then
    # Xvfb takes a free display number and writes it to fd 3.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
      3>"$wine_scratch/display" >"$wine_scratch/xvfb.log" 2>&1 &
    wine_xvfb_pid=$!
    local try
    for try in $(seq 100); do
      [ -s "$wine_scratch/display" ] && break
      kill -0 "$wine_xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ ! -s "$wine_scratch/display" ]; then
      echo "wine-prefix: Xvfb did not start:" >&2
      cat "$wine_scratch/xvfb.log" >&2
      return 1
    fi
    export DISPLAY=":$(head -n1 "$wine_scratch/display")"
  fi
  # A wineserver of the prefix's own that stays until wine_prefix_stop: the
  # one Wine starts by itself ends about 3 s after its last program, and a
  # program that connects while it ends loses its connection ("wine client
  # error:0: recvmsg: Connection reset by peer").
  mkdir -p "$WINEPREFIX"
  if ! wineserver -p; then
    echo "wine-prefix: wineserver did not start" >&2
    return 1
  fi
  if ! wine wineboot -i >"$wine_scratch/wineboot.log" 2>&1; then
    echo "wine-prefix: wineboot failed:" >&2
    cat "$wine_scratch/wineboot.log" >&2
    return 1
  fi
  # A program that crashes ends at once with its backtrace, instead of
  # waiting on Wine's crash dialog.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1
}

wine_run() {
  timeout -k 10 "${WINE_RUN_TIMEOUT:-600}" wine "$@" </dev/null
}

wine_path() {
  local p=$1
  printf 'Z:%s' "${p//\//\\}"
}

wine_prefix_stop() {
  if [ -n "$wine_scratch" ] && [ -d "$wine_scratch" ]; then
    # -k fails when the server has ended already; the callers' set -e must
    # not stop the clean-up there.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  # Drives a suite's fixtures mounted in the scratch folder, once nothing of
  # Wine holds a file on them any more; the deepest first.
  if [ -n "$wine_scratch" ] && [ -d "$wine_scratch" ]; then
    awk -v d="$wine_scratch/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r |
      while read -r mounted; do umount "$mounted" 2>/dev/null; done
  fi
  if [ -n "$wine_xvfb_pid" ]; then
    kill "$wine_xvfb_pid" 2>/dev/null
    wait "$wine_xvfb_pid" 2>/dev/null
    wine_xvfb_pid=
  fi
  if [ -n "$wine_scratch" ]; then
    rm -rf "$wine_scratch"
    wine_scratch=
  fi
}
