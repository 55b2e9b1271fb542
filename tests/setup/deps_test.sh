#!/usr/bin/env bash
# scripts/deps.sh for a user who is not root: with sudo that may run apt-get
# it installs through sudo; without sudo, or with sudo that would ask for a
# password where nobody can type one, it prints one line naming the missing
# packages and the command for an administrator, and exits 1 having run
# nothing. The system's commands are stand-ins here (id, dpkg-query, sudo,
# apt-get), so that nothing is installed and no real sudo is asked.
#
#   deps_test.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
deps=$1/scripts/deps.sh

# A PATH of stand-ins only: the real sudo, wherever it is, stays out of reach.
bin=$work/bin
mkdir -p "$bin"
for tool in env sleep cat true; do
  ln -s "$(type -P "$tool")" "$bin/$tool"
done
cat >"$bin/id" <<'STUB'
#!/bin/bash
[ "$1" = -u ] && echo 1000
STUB
# Every package is installed but those named in MISSING.
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
for p in $MISSING; do
  [ "$p" = "${!#}" ] && { echo "dpkg-query: no packages found matching $p" >&2; exit 1; }
done
printf 'install ok installed'
STUB
cat >"$bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $*" >>"$CALLS"
STUB
cat >"$work/sudo-free" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$CALLS"
[ "$1" = -n ] && shift
exec "$@"
STUB
cat >"$work/sudo-password" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$CALLS"
echo "sudo: a password is required" >&2
exit 1
STUB
chmod +x "$bin/id" "$bin/dpkg-query" "$bin/apt-get" "$work"/sudo-*

run() { # sudo-kind missing-packages sets...
  local sudo=$1 missing=$2
  shift 2
  rm -f "$bin/sudo" "$work/calls"
  : >"$work/calls"
  [ "$sudo" = none ] || ln -s "$work/sudo-$sudo" "$bin/sudo"
  status=0
  PATH=$bin MISSING=$missing CALLS=$work/calls "$BASH" "$deps" "$@" \
    </dev/null >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  calls=$(cat "$work/calls")
}

line="deps.sh: missing packages: scdoc lintian; installing them needs root or sudo, so ask an"
line+=" administrator to run as root: apt-get update && apt-get install -y --no-install-recommends"
line+=" scdoc lintian"
for sudo in none password; do
  run "$sudo" "lintian scdoc" test
  [ "$status" -eq 1 ] || fail "sudo $sudo: exit status $status"
  [ "$err" = "$line" ] || fail "sudo $sudo: standard error is [$err]"
  [ -z "$out" ] || fail "sudo $sudo: standard output is [$out]"
  case $sudo in
    none) [ -z "$calls" ] || fail "without sudo, ran: $calls" ;;
    password) [ "$calls" = "sudo -n true" ] || fail "with a password to type, ran: $calls" ;;
  esac
done

# Only the run set: what the test set adds is not asked for.
run none "lintian" run
[ "$status" -eq 0 ] && [ -z "$err$calls" ] || fail "run set: status $status, [$err], [$calls]"

run free "scdoc lintian" test
[ "$status" -eq 0 ] || fail "with sudo: exit status $status: $err"
want="sudo -n true
sudo apt-get -o DPkg::Lock::Timeout=600 update
apt-get -o DPkg::Lock::Timeout=600 update
sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends scdoc lintian
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends scdoc lintian"
[ "$calls" = "$want" ] || fail "with sudo, ran:"$'\n'"$calls"

run none "" test
[ "$status" -eq 0 ] && [ -z "$err$out$calls" ] || fail "nothing missing: status $status, [$err], [$calls]"

run none "" bogus
[ "$status" -eq 2 ] || fail "an unknown set: status $status"
echo "deps.sh: one line for an administrator without sudo, sudo when it may run, nothing when complete"
