#!/usr/bin/env bash
# Checks that the application's folders stand in layers: a file in vendrel/ includes headers of
# its own folder and of folders in the same or a lower layer, never of a higher one. A folder
# that is in no layer fails the check too, so a new folder is placed before it is used.
#
# Usage: scripts/check_layers.sh [vendrel source folder]   (default: the checkout's vendrel/)
set -euo pipefail

src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/vendrel}"

# Lowest first. Folders on one line are one layer and may include each other.
layers=(
  "view"                                                            # the state every module reads
  "agents browser code composer conversation sessions settings terminal"    # the modules
  "app"                                                             # the shell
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

if ((checked == 0)); then
  echo "no sources found under $src"
  exit 1
fi
exit $status
