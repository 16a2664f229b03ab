#!/usr/bin/env bash
# Builds the complete programs of README.md (its ```c blocks with a main) as
# the README says, runs each in a fresh directory that holds the demo tables,
# and compares what it prints with the ```text block that follows the program
# in the README. A line "..." in that block stands for any lines.
#
#   readme_programs.sh archive README SOURCE_DIR LIBENGINE MKDEMO WORK_DIR
#     links each program against LIBENGINE with gcc and clang (as C, with
#     -lstdc++) and with g++ and clang++ (as C++); a compiler that is missing
#     is left out, and the run then ends with 77 (skipped) unless it failed.
#     README_PROGRAM_FLAGS adds compiler flags (the sanitizer build's
#     -fsanitize=...; clang then also gets its C++ sanitizer runtime).
#   readme_programs.sh subproject README SOURCE_DIR MKDEMO WORK_DIR CMAKE GENERATOR CC CXX
#     builds the programs in another CMake project that includes SOURCE_DIR
#     with add_subdirectory (tests/use/project, a Release build without
#     GoogleTest), runs them, and then checks its libengine.a as above.
set -euo pipefail

mode=$1
readme=$2
source_dir=$3
if [ "$mode" = archive ]; then
  libengine=$4 mkdemo=$5 work=$6
else
  mkdemo=$4 work=$5 cmake=$6 generator=$7 cc=$8 cxx=$9
fi
failed=0
missing=0

rm -rf "$work"
mkdir -p "$work/programs"
# The work folder's path may be long and have long directory names, as a
# clone's may: mkdemo and the programs must work there.
runs=0
mkdir "$work/demo"
"$mkdemo" "$work/demo" >/dev/null

# Writes programs/NAME.c and programs/NAME.expected for each program, NAME
# being "readme_line_N" after the line of its opening fence.
awk -v dir="$work/programs" -v readme="$readme" '
  /^```/ && !inside {
    inside = 1; kind = substr($0, 4); start = NR; text = ""
    next
  }
  /^```$/ && inside {
    inside = 0
    if (kind == "c" && text ~ /int main\(/) {
      if (pending != "") { missing_output(pending) }
      pending = "readme_line_" start
      printf "%s", text > (dir "/" pending ".c"); close(dir "/" pending ".c")
    } else if (kind == "text" && pending != "") {
      printf "%s", text > (dir "/" pending ".expected"); close(dir "/" pending ".expected")
      pending = ""
    } else if (pending != "") {
      missing_output(pending)
    }
    next
  }
  inside { text = text $0 "\n" }
  function missing_output(name) {
    printf "%s: the program at line %s has no ```text block of its output after it\n", readme, substr(name, 13) > "/dev/stderr"
    bad = 1; pending = ""
  }
  END { if (pending != "") missing_output(pending); exit bad }
' "$readme" || exit 1
programs=("$work"/programs/*.c)
[ -e "${programs[0]}" ] || { echo "$readme: no complete program found"; exit 1; }

# check_output NAME ACTUAL: compares ACTUAL with programs/NAME.expected.
check_output() {
  local name=$1 actual=$2 expected="$work/programs/$1.expected"
  if grep -qx '\.\.\.' "$expected"; then
    local head tail
    head=$(sed '/^\.\.\.$/,$d' "$expected")
    tail=$(sed '1,/^\.\.\.$/d' "$expected")
    local nh nt na
    nh=$(printf '%s\n' "$head" | grep -c '' || true)
    nt=$(printf '%s\n' "$tail" | grep -c '' || true)
    na=$(grep -c '' "$actual" || true)
    if [ "$na" -ge $((nh + nt)) ] && [ "$(head -n "$nh" "$actual")" = "$head" ] &&
      [ "$(tail -n "$nt" "$actual")" = "$tail" ]; then
      return 0
    fi
    # Compare the lines the README shows with the same lines of the output.
    actual=$work/shown.txt
    { head -n "$nh" "$2"; echo ...; [ "$na" -gt "$nh" ] && tail -n "$nt" "$2"; } >"$actual" || true
  elif cmp -s "$expected" "$actual"; then
    return 0
  fi
  echo "  the output differs from the README's (< README, > output):"
  diff "$expected" "$actual" | head -20 || true
  return 1
}

# run_program LABEL NAME EXE: runs EXE in a fresh directory with the demo
# tables in demo/ and checks its exit status and output.
run_program() {
  local label=$1 name=$2 exe=$3 dir status=0
  runs=$((runs + 1))
  dir="$work/run/$runs-$label-$name"
  mkdir -p "$dir" && cp -r "$work/demo" "$dir/demo"
  (cd "$dir" && "$exe" >out.txt 2>err.txt) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL $label $name: exit status $status"
    cat "$dir/out.txt" "$dir/err.txt" | head -20
    failed=1
  elif ! check_output "$name" "$dir/out.txt"; then
    echo "FAIL $label $name: wrong output"
    failed=1
  else
    echo "ok   $label $name"
  fi
}

# check_archive LIBENGINE: each program with each compiler, linked as the
# README says.
check_archive() {
  local lib=$1 compiler language src name exe
  for compiler in gcc clang g++ clang++; do
    if ! command -v "$compiler" >/dev/null; then
      echo "skip $compiler: not installed"
      missing=1
      continue
    fi
    for src in "${programs[@]}"; do
      name=$(basename "$src" .c)
      exe="$work/bin/$compiler-$name"
      mkdir -p "$work/bin"
      case $compiler in
        *++) cp "$src" "$work/bin/$name.cc"
             set -- "$work/bin/$name.cc" "$lib" ;;
        *) set -- "$src" "$lib" -lstdc++ ;;
      esac
      # shellcheck disable=SC2206
      local flags=(${README_PROGRAM_FLAGS:-})
      case "$compiler ${flags[*]}" in
        "clang "*-fsanitize=*) flags+=(-fsanitize-link-c++-runtime) ;;
      esac
      if ! "$compiler" -Wall -Werror "${flags[@]}" -I"$source_dir" "$@" -o "$exe" >"$exe.log" 2>&1; then
        echo "FAIL $compiler $name: does not build"
        head -30 "$exe.log"
        failed=1
        continue
      fi
      run_program "$compiler" "$name" "$exe"
    done
  done
}

if [ "$mode" = archive ]; then
  check_archive "$libengine"
else
  project="$source_dir/tests/use/project"
  build="$work/build"
  # ENGINE_TESTS is left unset: the including project gets no tests, and
  # GoogleTest must not be looked for (finding it is disabled, so a search for
  # it fails the configure).
  if ! "$cmake" -S "$project" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DENGINE_SOURCE_DIR="$source_dir" -DPROGRAM_DIR="$work/programs" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >"$work/configure.log" 2>&1; then
    echo "FAIL: the including project does not configure"
    cat "$work/configure.log"
    exit 1
  fi
  if ! "$cmake" --build "$build" -j 4 >"$work/build.log" 2>&1; then
    echo "FAIL: the including project does not build"
    tail -40 "$work/build.log"
    exit 1
  fi
  for src in "${programs[@]}"; do
    name=$(basename "$src" .c)
    run_program subproject "$name" "$build/$name"
  done
  # The Release archive holds link-time-optimised objects: it must still link
  # with every compiler.
  check_archive "$build/engine/libengine.a"
fi

[ "$failed" -eq 0 ] || exit 1
[ "$missing" -eq 0 ] || exit 77
echo "passed"
