#!/usr/bin/env bash
# Checks that the application's folders stand in layers: a file in vendrel/ includes headers of
# its own folder and of folders in the same or a lower layer, never of a higher one. A folder
# that is in no layer fails the check too, so a new folder is placed before it is used.
#
# Usage: scripts/check_layers.sh [vendrel source folder]   (default: the checkout's vendrel/)
set -euo pipefail

src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/vendrel}"

# Lowest first: a folder includes its own headers and those of the folders before it, never of a
# folder after it, so no two folders include each other.
layers=(
  "view"          # the state every module reads, the widget kit
  "agents"        # the bot's turns, engine runs, approvals, accounts and the companion tool
  "terminal"      # the session shell's pane
  "browser"       # the agent browser
  "code"          # files, the editor pane, diffs, the Git tab, commits and pull requests
  "settings"      # the settings pages, setup, MCP servers, engines
  "composer"      # what the user types and sends
  "conversation"  # the conversation and its cards
  "sessions"      # projects, sessions and worktrees, the sidebar and the inbox
  "app"           # the shell: entry, layout, router, actions, control socket
)

declare -A rank
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do rank[$folder]=$i; done
done

status=0
# Every file's folder must be in a layer (files directly in vendrel/, the executable, sit above
# everything).
checked=0
while IFS= read -r -d '' file; do
  rel="${file#"$src"/}"
  folder="${rel%%/*}"
  [[ "$folder" == "test" || "$rel" != */* ]] && { checked=$((checked + 1)); continue; }
  checked=$((checked + 1))
  if [[ -z "${rank[$folder]+set}" ]]; then
    echo "$rel: the folder $folder/ is in no layer of scripts/check_layers.sh"
    status=1
  fi
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' \) -print0)

# Every include of a vendrel header: file:line:target.
while IFS=: read -r file line target; do
  rel="${file#"$src"/}"
  folder="${rel%%/*}"
  [[ "$folder" == "test" ]] && continue
  if [[ "$rel" != */* ]]; then
    from=${#layers[@]}
  elif [[ -n "${rank[$folder]+set}" ]]; then
    from=${rank[$folder]}
  else
    continue  # reported above
  fi
  to_folder="${target%%/*}"
  if [[ -z "${rank[$to_folder]+set}" ]]; then
    echo "$rel:$line: includes vendrel/$target, whose folder is in no layer"
    status=1
  elif ((rank[$to_folder] > from)); then
    echo "$rel:$line: includes vendrel/$target from a lower layer"
    status=1
  fi
done < <(grep -rnE --include='*.hpp' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"vendrel/' "$src" |
           sed -E 's/^([^:]*):([0-9]+):.*"vendrel\/([^"]*)".*/\1:\2:\3/')

# Namespaces follow folders: what a file declares sits in vendrel::<its folder> (or a namespace
# nested in it). A block of another folder's namespace may hold only forward declarations, or, in
# a source file, the definitions of the view's own classes' members (AppView::, Core::) that the
# shell and the modules implement.
while IFS= read -r -d '' file; do
  rel="${file#"$src"/}"
  folder="${rel%%/*}"
  [[ "$folder" == "test" || "$rel" != */* ]] && continue
  if ! out=$(awk -v folder="$folder" -v rel="$rel" -v source="${rel##*.}" '
    function report(msg) { print rel ":" NR ": " msg; bad = 1 }
    /^namespace vendrel::[a-z_:]+ \{/ {
      ns = $2; sub(/^vendrel::/, "", ns); top = ns; sub(/::.*/, "", top)
      foreign = (top != folder); open_ns = ns; next
    }
    /^\}/ && open_ns != "" && $0 ~ /namespace|^\}$/ { if ($0 !~ /\/\/ namespace$/) { open_ns = ""; foreign = 0 }; next }
    foreign {
      line = $0
      if (line ~ /^[[:space:]]*$/ || line ~ /^[[:space:]]*\/\//) next
      if (line ~ /^[[:space:]]*(class|struct)[[:space:]]+[A-Za-z_]+;/) next
      if (line ~ /^namespace [a-z_]+ \{$/) next
      if (line ~ /^[[:space:]]*enum class [A-Za-z_]+( : [a-z0-9_]+)?;/) next
      if (source == "cpp" && open_ns == "view") { next }
      report("declares in vendrel::" open_ns " from folder " folder "/")
    }
    END { exit bad }
  ' "$file"); then
    echo "$out"
    status=1
  fi
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' \) -print0)

if ((checked == 0)); then
  echo "no sources found under $src"
  exit 1
fi
exit $status
