// make_net_seeds DIR OUT: in DIR (a scratch directory) makes the table of
// fuzz_net and the control and lock files of a program at several points of
// its session (logged in; table open; a record locked), and
// writes each set as one seed of fuzz_net into OUT, in the layout of
// net_fixture.h.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/net_fixture.h"

namespace {

std::string outDir;
int seeds = 0;

void Check(const char *what, int16_t code) {
  if (code != 0) {
    std::fprintf(stderr, "make_net_seeds: %s: %d %s\n", what, code, KLERRMSG(code));
    std::exit(1);
  }
}

// Writes the files as they are now, with the operations byte ops.
void Seed(const char *name, uint8_t ops) {
  std::string seed(1, static_cast<char>(ops));
  for (const char *file : fuzznet::kFiles) {
    bool exists = false;
    const std::string bytes = fuzznet::ReadAll(file, &exists);
    const uint16_t len = exists ? static_cast<uint16_t>(bytes.size()) : fuzznet::kAbsent;
    seed += static_cast<char>(len & 0xFF);
    seed += static_cast<char>(len >> 8);
    if (exists) seed += bytes;
  }
  const std::string path = outDir + "/seed_" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) std::exit(1);
  std::fclose(f);
  ++seeds;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_net_seeds DIR OUT\n");
    return 2;
  }
  outDir = argv[2];
  if (chdir(argv[1]) != 0) return 1;
  Check("making the table", fuzznet::MakeTable());
  Seed("none", fuzznet::kOpLock | fuzznet::kOpChange);
  Check("login", KLNETINIT(fuzznet::kNetDir, 37, "seed"));
  Seed("login", fuzznet::kOpLock);
  char name[16];
  std::snprintf(name, sizeof name, "%s", fuzznet::kTable);
  TABLEHANDLE t = 0;
  Check("open", KLTBLOPEN(name, &t, 0, 0));
  Seed("open", fuzznet::kOpLock | fuzznet::kOpChange | fuzznet::kOpTwice);
  LOCKHANDLE l = 0;
  Check("first record", KLRECFIRST(t));
  Check("lock", KLRECLOCK(t, &l));
  Seed("locked", fuzznet::kOpLock | fuzznet::kOpChange | fuzznet::kOpInsert);
  Check("exit", KLEXIT());
  std::printf("make_net_seeds: %d seeds in %s\n", seeds, outDir.c_str());
  return 0;
}
