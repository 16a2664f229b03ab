#!/usr/bin/env bash
# Installs the build into a fresh prefix (cmake --install) and builds the
# README's first C program against the installed files both ways: with the
# pkg-config file and with find_package(engine) in a CMake project. Each
# program runs over the demo tables and must print what the README shows
# (its first and last lines; "..." stands for the lines between).
#   install_test.sh README BUILD_DIR WORK_DIR CMAKE GENERATOR CC
set -euo pipefail
readme=$1 build=$2 work=$3 cmake=$4 generator=$5 cc=$6
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
for f in lib/libengine.a include/engine/api/engine_api.h include/engine/core/error_codes.h \
  lib/cmake/engine/engineConfig.cmake lib/pkgconfig/engine.pc bin/TABSHOW bin/TABSHOW2; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The first C program of the README and the text block after it.
awk -v dir="$work" '
  /^```c$/ && !done && !inside { inside = 1; text = ""; next }
  /^```$/ && inside == 1 { inside = 0; if (text ~ /int main\(/) { printf "%s", text > (dir "/app.c"); want = 1 } next }
  /^```text$/ && want && !done { inside = 2; text = ""; next }
  /^```$/ && inside == 2 { printf "%s", text > (dir "/expected"); done = 1; inside = 0; next }
  inside { text = text $0 "\n" }
' "$readme"
[ -s "$work/app.c" ] && [ -s "$work/expected" ]
mkdir "$work/run" "$work/run/demo"
"$prefix/bin/mkdemo" "$work/run/demo" >/dev/null
check() {  # program
  (cd "$work/run" && "$1") >"$work/got"
  if [ "$(head -1 "$work/got")" != "$(head -1 "$work/expected")" ] ||
    [ "$(tail -1 "$work/got")" != "$(tail -1 "$work/expected")" ]; then
    echo "$1 printed:"; head -3 "$work/got"; echo ...; tail -1 "$work/got"; exit 1
  fi
}
# pkg-config, with only the prefix's include directory on the path.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs engine >"$work/flags"
"$cc" "$work/app.c" $(cat "$work/flags") -o "$work/app_pc"
check "$work/app_pc"
# find_package(engine) in a C project.
mkdir "$work/project"
cp "$work/app.c" "$work/project/app.c"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(app C)
find_package(engine 1.0 REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE engine::engine)
CMAKE
"$cmake" -S "$work/project" -B "$work/project/build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/project.log"
"$cmake" --build "$work/project/build" >>"$work/project.log"
check "$work/project/build/app"
echo "installed package: pkg-config and find_package(engine) builds pass"
