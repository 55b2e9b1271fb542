#!/usr/bin/env bash
# Runs a command in a desktop session's D-Bus session bus of its own:
#
#   portal  a GNOME-like desktop (XDG_CURRENT_DESKTOP=GNOME) whose bus starts
#           the desktop portal and its GTK backend on demand, from the
#           system's service files, as a desktop session does
#   none    a desktop that gives no name, and whose bus offers no service
#           at all: no portal, and no desktop theme with a dialog of its own
#
# The services the bus starts get a home and a runtime folder of their own,
# so that what the command leaves in its own home is the command's doing.
# Without the portal and its GTK backend installed, "portal" exits 77
# (skipped) with a line that says so.
#
#   tests/ui/with_session_bus.sh portal|none COMMAND [ARG...]
set -u
mode=$1
shift
case $mode in
  portal)
    for needed in /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gtk \
      /usr/share/dbus-1/services/org.freedesktop.portal.Desktop.service; do
      if [ ! -e "$needed" ]; then
        echo "with_session_bus.sh: no desktop portal to start ($needed is missing; bash scripts/deps.sh test installs it)"
        exit 77
      fi
    done
    ;;
  none) ;;
  *)
    echo "with_session_bus.sh: unknown mode '$mode' (portal or none)" >&2
    exit 2
    ;;
esac

desktop=$(mktemp -d)
mkdir -m 700 "$desktop/home" "$desktop/runtime" "$desktop/services"
config=()
desktop_name=(XDG_CURRENT_DESKTOP=GNOME)
if [ "$mode" = none ]; then
  desktop_name=(-u XDG_CURRENT_DESKTOP)
  cat >"$desktop/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$desktop/runtime</listen>
  <servicedir>$desktop/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  config=(--config-file="$desktop/session.conf")
fi

# The command's own settings, as they were, for it to run with.
unset_own=()
own=()
for name in HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME; do
  if [ -n "${!name+set}" ]; then
    own+=("$name=${!name}")
  else
    unset_own+=(-u "$name")
  fi
done

# dbus-run-session ends the bus when the command ends, and the services it
# started go with their bus. Their chatter goes to a log of their own, shown
# only when the command fails; the command's own goes where it went.
exec 3>&2
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME "${desktop_name[@]}" \
  HOME="$desktop/home" XDG_RUNTIME_DIR="$desktop/runtime" NO_AT_BRIDGE=1 \
  dbus-run-session "${config[@]}" -- \
  env "${unset_own[@]}" "${own[@]}" bash -c '"$@" 2>&3' command "$@" 2>"$desktop/log"
status=$?
exec 3>&-
if [ $status -ne 0 ]; then
  sed 's/^/desktop session: /' "$desktop/log" >&2
fi
# The document portal's folder may still be mounted for a moment.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  fusermount3 -u "$desktop/runtime/doc" 2>/dev/null || true
  rm -rf "$desktop" 2>/dev/null && break
  sleep 0.5
done
exit $status
