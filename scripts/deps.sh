#!/usr/bin/env bash
# Installs, with apt-get, whatever the named sets of Debian packages lack.
# Idempotent and without prompts; as root it runs apt-get itself, otherwise
# through sudo when sudo may run it (without a password, or with one typed at a
# terminal). Where neither is possible it prints one line with the missing
# packages and the command an administrator can run, and exits 1.
#
#   bash scripts/deps.sh [SET...]        (default: test)
#
# The sets, each including the ones before it (windows stands alone):
#   run      building and running Morva and morva-cli (scripts/run.sh)
#   package  the Debian package and its man pages (scripts/package.sh)
#   windows  building Morva.exe and morva-cli.exe, and running them under
#            Wine (scripts/build-windows.sh); adds the i386 architecture
#   test     every suite of scripts/test.sh and its tools, the Windows ones too
set -euo pipefail

# One function per set: it adds the set's packages, and those of the sets it
# builds on, to `wanted`. A new set is a new function and a line in the case
# below.
run_set() {
  wanted+=(
    build-essential cmake ninja-build pkg-config
    libssl-dev
    qt6-base-dev libgl-dev qt6-xdgdesktopportal-platformtheme
  )
}
package_set() {
  run_set
  wanted+=(scdoc dpkg-dev file)
}
windows_set() {
  wanted+=(
    cmake ninja-build googletest
    g++-mingw-w64-i686-posix
    wine wine32:i386
  )
}
test_set() {
  package_set
  windows_set
  wanted+=(
    wine64 fonts-wine xdotool
    git openssl
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format clang-tidy
    xvfb xauth libxcb1-dev icoutils librsvg2-bin desktop-file-utils imagemagick
    dbus-daemon xdg-desktop-portal xdg-desktop-portal-gtk
    time procps strace age
    lintian man-db bash-completion appstream
  )
}

wanted=()
[ $# -gt 0 ] || set -- test
for set in "$@"; do
  case $set in
    run) run_set ;;
    package) package_set ;;
    windows) windows_set ;;
    test) test_set ;;
    *)
      echo "deps.sh: unknown set '$set' (known: run, package, windows, test)" >&2
      exit 2
      ;;
  esac
done

missing=()
declare -A seen=()
for p in "${wanted[@]}"; do
  [ -z "${seen[$p]:-}" ] || continue
  seen[$p]=1
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# wine32 comes from the i386 architecture, whose lists the update then fetches.
add_i386=false
if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_i386=true
fi
install_command="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if $add_i386; then
  install_command="dpkg --add-architecture i386 && $install_command"
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  # sudo -n never asks; at a terminal, sudo -v may ask for the password once.
  if command -v sudo >/dev/null && { sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v; }; }; then
    sudo=(sudo)
  else
    echo "deps.sh: missing packages: ${missing[*]}; installing them needs root or sudo," \
      "so ask an administrator to run as root: $install_command" >&2
    exit 1
  fi
fi

echo "Installing: ${missing[*]}"
if $add_i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
# Other apt-get runs may hold the lists' lock for a while; update does not wait
# for it, install does.
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update; then
    break
  fi
  [ "$attempt" -lt 10 ] || exit 1
  sleep 15
done
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
