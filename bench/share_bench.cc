// share_bench - what one record read costs on a table other programs share,
// against the same read on a private table.
//
// A keyed table of N records (Id, Val) in DIR. Three cases, each the median
// of ROUNDS timed KLRECGET calls on one record in the middle of the table:
//   private    the engine started with KLINIT;
//   shared     net type 37 (the directory shared by force), nothing changed
//              since the last read: the read asks the table's change
//              sequence number (one 4-byte read) and touches no lock file;
//   changed    the same, but before each read another program (a child
//              process with its own engine) has changed the Val of another
//              record: the read drops the table's blocks, re-reads the
//              headers and brings its cursor in step from its image area.
//
//   share_bench [DIR [N [ROUNDS]]]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "tools/table_maker.h"

namespace {

constexpr FIELDHANDLE kId = 1, kVal = 2;

[[noreturn]] void Die(const char *what, int code) {
  std::fprintf(stderr, "share_bench: %s gave %d\n", what, code);
  std::exit(1);
}

void Check(const char *what, int16_t code) {
  if (code != 0) Die(what, code);
}

double MedianUs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The other program: starts its engine on the shared directory, then for
// every byte it reads from `in` changes the Val of record 1 and answers one
// byte on `out`.
[[noreturn]] void Writer(const std::string &base, int in, int out) {
  if (KLNETINIT(base.c_str(), 37, "writer") != 0) _exit(1);
  std::string name = base + "\\T";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  if (KLTBLOPEN(name.data(), &t, 0, 0) != 0 || KLRECBUFOPEN(t, &r) != 0) _exit(1);
  char c = 0;
  int32_t val = 0;
  while (read(in, &c, 1) == 1) {
    int16_t code = KLRECFIRST(t);
    if (code == 0) code = KLRECGET(t, r);
    if (code == 0) code = KLPUTLONG(r, kVal, ++val);
    if (code == 0) code = KLRECUPDATE(t, r);
    c = static_cast<char>(code == 0 ? 0 : 1);
    if (write(out, &c, 1) != 1) break;
  }
  KLEXIT();
  _exit(0);
}

// Times `rounds` reads of the record in the middle; before each, run before().
template <class F>
double TimeReads(const std::string &base, long n, int rounds, F before) {
  std::string name = base + "\\T";
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  Check("KLTBLOPEN", KLTBLOPEN(name.data(), &t, 0, 0));
  Check("KLRECBUFOPEN", KLRECBUFOPEN(t, &r));
  Check("KLRECGOTO", KLRECGOTO(t, static_cast<RECORDNUMBER>(n / 2)));
  Check("KLRECGET", KLRECGET(t, r));
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    before();
    const auto t0 = std::chrono::steady_clock::now();
    const int16_t code = KLRECGET(t, r);
    const auto t1 = std::chrono::steady_clock::now();
    if (code != 0) Die("KLRECGET", code);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  int32_t id = 0;
  KLGETLONG(r, kId, &id);
  if (id != n / 2) Die("the record read (its Id)", id);
  Check("KLRECBUFCLOSE", KLRECBUFCLOSE(r));
  Check("KLTBLCLOSE", KLTBLCLOSE(t));
  return MedianUs(us);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = argc > 1 ? argv[1] : "share_bench_data";
  const long n = argc > 2 ? std::atol(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2000;
  if (n < 2 || n > 1000000 || rounds < 1) {
    std::fprintf(stderr, "usage: share_bench [DIR [N [ROUNDS]]]\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  const std::string base = kl::tools::HostToDos(std::filesystem::canonical(dir).string());

  // The other program is forked before this one starts an engine.
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) Die("pipe", -1);
  const pid_t child = fork();
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    char go = 0;
    if (read(down[0], &go, 1) != 1) _exit(0);  // the table is made first
    Writer(base, down[0], up[1]);
  }
  close(down[0]);
  close(up[1]);

  Check("KLINIT", KLINIT());
  std::vector<kl::tools::Bytes> records;
  for (long i = 1; i <= n; ++i)
    records.push_back(kl::tools::Rec({kl::tools::Long(static_cast<int32_t>(i)),
                                      kl::tools::Long(static_cast<int32_t>(i))}));
  const std::vector<kl::tools::Field> fields = {{"Id", kl::tools::TypeLong()},
                                                {"Val", kl::tools::TypeLong()}};
  Check("making T", kl::tools::MakeTable(base + "\\T.DB", fields, 1, records));
  const double privateUs = TimeReads(base, n, rounds, [] {});
  Check("KLEXIT", KLEXIT());

  Check("KLNETINIT", KLNETINIT(base.c_str(), 37, "reader"));
  const double sharedUs = TimeReads(base, n, rounds, [] {});
  char c = 0;
  if (write(down[1], &c, 1) != 1) Die("starting the other program", -1);
  const double changedUs = TimeReads(base, n, rounds, [&] {
    char ask = 1, answer = 1;
    if (write(down[1], &ask, 1) != 1 || read(up[0], &answer, 1) != 1 || answer != 0)
      Die("the other program's change", answer);
  });
  Check("KLEXIT", KLEXIT());
  close(down[1]);
  close(up[0]);
  int status = 0;
  waitpid(child, &status, 0);

  std::printf("one KLRECGET on a keyed table of %ld records, median of %d reads\n", n, rounds);
  std::printf("private table                                %8.2f us\n", privateUs);
  std::printf("shared table, nothing changed                %8.2f us\n", sharedUs);
  std::printf("shared table, after another program's change %8.2f us\n", changedUs);
  return 0;
}
