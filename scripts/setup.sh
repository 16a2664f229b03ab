#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages).
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v clang++ >/dev/null || need+=(clang)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
if [ "${1:-}" = "--bench" ]; then
  # Benchmark-only: the sqlite3 program (listing benchmark) and SQLite's C
  # library and header (api_bench).
  command -v sqlite3 >/dev/null || need+=(sqlite3)
  [ -e /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
fi
if [ "${1:-}" = "--gluster" ]; then
  # Cross-machine tests only (scripts/gluster.sh): a GlusterFS server and its
  # FUSE client, the network namespaces' tools, and strace for the counts.
  command -v glusterd >/dev/null || need+=(glusterfs-server)
  command -v glusterfs >/dev/null || need+=(glusterfs-client)
  command -v ip >/dev/null || need+=(iproute2)
  command -v unshare >/dev/null || need+=(util-linux)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
