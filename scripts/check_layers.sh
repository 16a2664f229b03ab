#!/usr/bin/env bash
# Fails when a file includes a header of a higher layer, or when library or
# program code includes a header of tests/.
#
# Layers, lowest first (each may include its own folder and those before it):
#   engine/core  engine/storage  engine/index  engine/net  engine/api  tools
# bench/ and fuzz/ sit beside tools/ and may include any layer and tools/.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(engine/core engine/storage engine/index engine/net engine/api tools)
fail=0

# rank DIR: position of DIR in the layer list, or -1.
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

check_file() {  # FILE OWN_RANK
  local file=$1 own=$2 line inc dir r
  while IFS= read -r line; do
    inc=${line#*\"}
    inc=${inc%%\"*}
    case $inc in
      tests/*)
        echo "$file: includes $inc (test code)"
        fail=1
        continue
        ;;
    esac
    dir=${inc%/*}
    # bench/ and fuzz/ files may include their own folder's headers.
    if [ "$dir" = "${file%%/*}" ] && { [ "$dir" = bench ] || [ "$dir" = fuzz ]; }; then
      continue
    fi
    r=$(rank "$dir")
    if [ "$r" -lt 0 ]; then
      echo "$file: includes $inc, which is in no layer"
      fail=1
    elif [ "$r" -gt "$own" ]; then
      echo "$file: includes $inc from a higher layer (${layers[$r]})"
      fail=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
}

for i in "${!layers[@]}"; do
  dir=${layers[$i]}
  [ -d "$dir" ] || continue
  while IFS= read -r f; do check_file "$f" "$i"; done \
    < <(find "$dir" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cc' \))
done
top=$((${#layers[@]} - 1))
for dir in bench fuzz; do
  [ -d "$dir" ] || continue
  while IFS= read -r f; do check_file "$f" "$top"; done \
    < <(find "$dir" -type f \( -name '*.h' -o -name '*.cc' \))
done

if [ "$fail" -ne 0 ]; then
  echo "layers: failed (includes must only go down: ${layers[*]})"
  exit 1
fi
echo "layers: passed"
