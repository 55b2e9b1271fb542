#!/usr/bin/env bash
# Morva.exe's dialog under Wine in an X server of its own (Xvfb), driven by
# synthetic input (xdotool) and looked at from outside (inspect.exe):
#
#   dialog.sh Morva.exe inspect.exe
#
# - the 11 controls of template 102 with their ids, classes and captions, the
#   tab order, the focus on Cancel, common controls 6 loaded by the manifest;
# - paths and a password typed, "Szyfruj": the file that openssl makes for that
#   password, the run log in the lower-case log box; "Deszyfruj" gives the
#   plain text back;
# - the load buttons: the open-file dialog with its one filter, the chosen
#   path in the button's box, a cancelled choice that empties it;
# - an empty path box: the missing-input box of each command, owned by the
#   dialog, which is disabled while it shows;
# - an empty first file and a second file with content: the two "dane"
#   warnings, one after the other, without an owner, the dialog enabled;
# - a long run: the dialog keeps answering (WM_NULL probes), its command and
#   load buttons are disabled, a progress window owned by it shows the
#   source's name and "Przerwij"; Cancel asks whether to stop the run, with
#   Tak and Nie and Nie the default, and Enter keeps it going; "Przerwij"
#   stops it with the 3e3 report, the buttons come back and neither file is
#   held any more;
# - Cancel ends the program.
# With MORVA_DIALOG_SHOT=FILE it leaves a screenshot of the dialog after the
# encryption there. Prints a line per check and a closing count.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/windows/wine-prefix.sh
. "$here/wine-prefix.sh"
# shellcheck source=tests/support/openssl.sh
. "$here/../support/openssl.sh"
# shellcheck source=tests/windows/checks.sh
. "$here/checks.sh"

morva=$(realpath "$1")
inspect=$(realpath "$2")

morva_pid=
stop() {
  [ -n "$morva_pid" ] && kill "$morva_pid" 2>/dev/null
  wine_prefix_stop
}
trap stop EXIT
wine_prefix_start --display || exit 1
work=$wine_scratch/work
mkdir -p "$work"
cd "$work" || exit 1

inspect() { WINE_RUN_TIMEOUT=60 wine_run "$inspect" "$@" | tr -d '\r'; }

# Waits until TEXT shows in control ID (typed keys reach the program a little
# later; a key typed meanwhile may be lost).
wait_text() { # ID TEXT
  local i
  for i in $(seq 100); do
    [ "$(inspect text Morva "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_boxes() { # COUNT
  local i
  for i in $(seq 100); do
    [ "$(inspect boxes Morva | grep -c .)" -eq "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# Clicks the middle of control ID, as a user's mouse would.
click() { # ID
  local x y w h
  read -r x y w h < <(inspect rect Morva "$1")
  xdotool mousemove --window "$window" $((x + w / 2)) $((y + h / 2)) click 1
}
# Types TEXT into box ID, which is empty.
type_into() { # ID TEXT
  click "$1"
  xdotool type --delay 30 "$2"
  wait_text "$1" "$2"
}

wine "$morva" >"$wine_scratch/morva.log" 2>&1 &
morva_pid=$!
if ! inspect wait Morva >/dev/null; then
  echo "FAIL the dialog did not show: $(cat "$wine_scratch/morva.log")"
  exit 1
fi
window=$(timeout 30 xdotool search --sync --name '^Morva$' | head -n1)

check "the controls of template 102, in its order" \
  "$(printf '%s\n' '2 Button "Cancel"' '1000 Edit ""' '1001 Edit ""' '1002 Edit ""' \
    '1003 Button "Zaladuj pierwszy plik"' '1004 Button "Zaladuj drugi plik"' \
    '1005 Button "Szyfruj"' '1006 Edit ""' '1007 Edit ""' '1009 Button "Deszyfruj"' \
    '1 Button "OK"')" \
  "$(inspect controls Morva)"
check "the tab order" "2 1000 1001 1002 1003 1004 1005 1006 1007 1009 1" \
  "$(inspect tab-order Morva)"
check "the focus starts on Cancel" 2 "$(inspect focus Morva)"
comctl=$(inspect module Morva comctl32.dll)
check "common controls 6, from the manifest" yes \
  "$(grep -qi 'x86_microsoft.windows.common-controls_6595b64144ccf1df_6\.0' <<<"$comctl" &&
    echo yes || echo "$comctl")"

# Encrypt: typed paths and password.
head -c 2500 /dev/urandom >plain.txt
source=$(wine_path "$work/plain.txt")
cipher=$(wine_path "$work/cipher.bin")
password='tajne hasło'
openssl_rc4 "$(password_key "$password")" plain.txt expected.bin
type_into 1000 "$source" || echo "  (the first path did not arrive)"
type_into 1001 "$cipher" || echo "  (the second path did not arrive)"
type_into 1002 "$password" || echo "  (the password did not arrive)"
click 1005
for i in $(seq 100); do
  [ -n "$(inspect text Morva 1006)" ] && break
  sleep 0.1
done
check "Szyfruj writes the file that openssl makes for the password" \
  "$(to_hex <expected.bin)" "$(to_hex <cipher.bin 2>/dev/null)"
log="The source plaintext file, $source, is open. \\nThe destination file, $cipher, is open. \\n"
log+="A cryptographic provider has been acquired. \\nA hash object has been created. \\n"
log+="The password has been added to the hash. \\n"
log+="An encryption key is derived from the password hash. \\n"
log+="Memory has been allocated for the buffer. \\n"
check "the run log, in lower case, in the log box" "${log,,}" "$(inspect text Morva 1006)"
check "no report in the error box" "" "$(inspect text Morva 1007)"
if [ -n "${MORVA_DIALOG_SHOT:-}" ]; then
  import -window root -crop 800x360+0+0 "$MORVA_DIALOG_SHOT"
fi

# Decrypt it back into a new file.
inspect set Morva 1000 "$cipher"
inspect set Morva 1001 "$(wine_path "$work/back.txt")"
click 1009
for i in $(seq 100); do
  [ -f back.txt ] && [ "$(stat -c %s back.txt)" -eq 2500 ] && break
  sleep 0.1
done
check "Deszyfruj gives the plain text back" "$(to_hex <plain.txt)" "$(to_hex <back.txt 2>/dev/null)"

# The load buttons: the platform's open-file dialog, owned, with the one
# filter; the chosen file's full path goes into the button's box, and a
# cancelled choice empties it.
printf 'x' >wybrany.txt
click 1003
wait_boxes 1
check "Zaladuj pierwszy plik shows the open-file dialog, owned" 'owner=dialog title="Open" text=""' \
  "$(inspect boxes Morva)"
check "the dialog is disabled under it" 0 "$(inspect enabled Morva)"
check "its one filter" "Txt files (*.txt)" "$(inspect items Morva Open 1136)"
# The file name, without its extension: the default extension completes it.
xdotool type --delay 30 wybrany
for i in $(seq 100); do
  [ "$(inspect owned-text Morva Open 1148)" = wybrany ] && break
  sleep 0.1
done
xdotool key Return
wait_boxes 0
check "the chosen file's full path goes into box 1000" "$(wine_path "$work/wybrany.txt")" \
  "$(inspect text Morva 1000)"
check "box 1001 keeps its text" "$(wine_path "$work/back.txt")" "$(inspect text Morva 1001)"
click 1004
wait_boxes 1
check "Zaladuj drugi plik shows the same dialog" "Txt files (*.txt)" "$(inspect items Morva Open 1136)"
xdotool key Escape
wait_boxes 0
check "a cancelled choice empties box 1001" "" "$(inspect text Morva 1001)"

# A path box left empty: the command's own missing-input box, owned.
inspect set Morva 1000 ""
for button in 1005 1009; do
  if [ $button = 1005 ]; then
    text="Nie podales rzadnych argumentow"
  else
    text="Nie podales zadnych argumentow"
  fi
  click $button
  wait_boxes 1
  check "$button with an empty path box: the missing-input box" \
    "owner=dialog title=\"Morva\" text=\"$text\"" "$(inspect boxes Morva)"
  check "$button: the dialog is disabled under it" 0 "$(inspect enabled Morva)"
  xdotool key Return
  wait_boxes 0
  check "$button: the box closes with Return" "" "$(inspect boxes Morva)"
done

# An empty first file and a second file with content: two warnings without
# an owner, the second once the first is closed; then the run.
: >empty.txt
printf 'old content' >full.txt
inspect set Morva 1000 "$(wine_path "$work/empty.txt")"
inspect set Morva 1001 "$(wine_path "$work/full.txt")"
click 1005
wait_boxes 1
check "an empty first file: the first warning" \
  'owner=none title="dane" text="Blad! Plik z danymi do szyfrowania jest pusty"' \
  "$(inspect boxes Morva)"
check "the dialog stays enabled under a warning" 1 "$(inspect enabled Morva)"
xdotool key Return
sleep 0.5
wait_boxes 1
check "a second file with content: the second warning" \
  'owner=none title="dane" text="Blad! Plik, do ktorego maja zostac zapisane zdeszyfrowane dane nie jest pusty"' \
  "$(inspect boxes Morva)"
xdotool key Return
wait_boxes 0
for i in $(seq 100); do
  [ "$(stat -c %s full.txt)" -eq 0 ] && break
  sleep 0.1
done
check "the run goes on after the warnings" 0 "$(stat -c %s full.txt)"

# A long run: a sparse source of 3 GiB, which no step of the checks outlasts.
truncate -s 3G huge.bin
rm -f huge.out
inspect set Morva 1000 "$(wine_path "$work/huge.bin")"
inspect set Morva 1001 "$(wine_path "$work/huge.out")"
inspect set Morva 1006 ""
inspect set Morva 1007 ""
click 1005
progress=
for i in $(seq 100); do
  progress=$(inspect owned-text Morva Morva 100) && break
  sleep 0.1
done
check "after half a second, a progress window owned by the dialog with the source's name" \
  huge.bin "$progress"
check "its button" Przerwij "$(inspect owned-text Morva Morva 2)"
check "the command and load buttons are disabled" "0 0 0 0" \
  "$(for id in 1003 1004 1005 1009; do inspect enabled Morva $id; done | tr '\n' ' ' | sed 's/ $//')"
figures=$(inspect probe Morva 1006 1)
check "the dialog answers the desktop meanwhile" yes \
  "$(grep -qE 'unanswered=0 ' <<<"$figures" && echo yes || echo "$figures")"
click 2
wait_boxes 1
check "Cancel during a run: the question, owned" \
  'owner=dialog title="Morva" text="Praca nad plikiem jeszcze trwa. Przerwac ja i zamknac okno?"' \
  "$(inspect boxes Morva)"
check "its buttons, Nie the default" '6 "Tak" 7 "Nie" default 7' \
  "$(inspect box-buttons Morva | tr '\n' ' ' | sed 's/ $//')"
xdotool key Return
wait_boxes 0
check "Enter keeps the run going" "" "$(inspect text Morva 1006)"
inspect owned-click Morva Morva 2
for i in $(seq 300); do
  [ -n "$(inspect text Morva 1006)" ] && break
  sleep 0.1
done
report="An error occurred in the program. \\nError reading plaintext!\\n\\nError number 3e3.\\n"
check "Przerwij: the run ends with the 3e3 report" "$report" "$(inspect text Morva 1007)"
check "the buttons come back" "1 1 1 1" \
  "$(for id in 1003 1004 1005 1009; do inspect enabled Morva $id; done | tr '\n' ' ' | sed 's/ $//')"
check "the progress window is gone" "" "$(inspect owned-text Morva Morva 100)"
check "nothing holds the files" "free free" \
  "$(inspect exclusive - "$(wine_path "$work/huge.bin")") $(inspect exclusive - "$(wine_path "$work/huge.out")")"
check "the destination keeps what was written" yes \
  "$(s=$(stat -c %s huge.out); [ "$s" -lt $((3 * 1024 * 1024 * 1024)) ] && echo yes || echo "$s")"

# Cancel ends the program.
click 2
ended=no
for i in $(seq 100); do
  if ! kill -0 "$morva_pid" 2>/dev/null; then
    ended=yes
    break
  fi
  sleep 0.1
done
check "Cancel ends the program" yes "$ended"
if [ $ended = yes ]; then
  wait "$morva_pid"
  check "its exit status" 0 "$?"
  morva_pid=
fi

echo "dialog: $passed passed, $failed failed"
[ $failed -eq 0 ]
