#!/usr/bin/env bash
# Runs a command in an X server of its own: Xvfb, on a display number that the
# server picks itself, so that runs side by side never take the same one; Qt
# is told to use it.
#
#   tests/ui/with_xvfb.sh COMMAND [ARG...]
set -u
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
server=$!
display=
read -r -t 60 display <"$fifo"
rm -f "$fifo"
if [ -z "$display" ]; then
  echo "with_xvfb.sh: Xvfb did not start" >&2
  kill "$server" 2>/dev/null
  exit 1
fi
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"
status=$?
kill "$server"
wait "$server" 2>/dev/null
exit "$status"
