#!/bin/bash
# Records the screen an independent emulator (xterm) shows for a file of bytes, as the expected
# screens of the fidelity tests were recorded: record_screen.sh BYTES COLSxROWS [cursor]
# The bytes are written to a fresh xterm under Xvfb, then the screen is printed through its media
# copy (CSI i) to standard output, one line per row, trailing blanks removed. The second half of
# a wide character prints as U+FFFF: it is removed here. With "cursor", a last line gives the
# cursor's row and column counted from 0 (read back with a cursor position report).
set -euo pipefail
bytes=$(realpath "$1")
size=${2:-20x4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/feed" <<'SH'
#!/bin/bash
stty raw -echo
cat "$1"
printf '\033[6n'
IFS= read -r -d R -t 5 report || true
printf '%s' "$report" >"$3"
printf '\033[?19h\033[i'
while [ ! -s "$2" ]; do sleep 0.05; done
SH
chmod +x "$work/feed"
timeout 30 xvfb-run -a xterm -u8 -geometry "$size" -xrm "XTerm*printerCommand: cat > $work/screen" \
  -xrm 'XTerm*printAttributes: 0' -xrm 'XTerm*combiningChars: 8' -xrm 'XTerm*c132: true' \
  -e "$work/feed" "$bytes" "$work/screen" "$work/cursor" 2>/dev/null || true
sed 's/\xef\xbf\xbf//g' "$work/screen"
if [ "${3:-}" = cursor ]; then
  report=$(cat "$work/cursor")
  report=${report#*[}
  echo "cursor $((${report%;*} - 1)),$((${report#*;} - 1))"
fi
