// net_calls DIR NETTYPE [SRC TARGET]: one program's operations on a shared
// table, each preceded by a marker, so that `strace` of this process (not
// its child) counts the system calls of each: login, open, a read of an
// unchanged record, a read after another program's change, an insert, a
// close and the logout. bench/net_calls.sh runs it and prints the counts.
//
// DIR is a host directory that the control file and the table "T" go into
// (made here); NETTYPE 37 shares a local directory, 5 suits a network mount.
// The other program is a forked child; with SRC and TARGET it first binds
// SRC at TARGET in a mount namespace of its own (another machine's mount at
// the common path).
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "tools/table_maker.h"

namespace {

std::string Dos(const std::string &host) {
  std::string d = "c:" + host;
  for (char &c : d)
    if (c == '/') c = '\\';
  return d;
}

// A marker strace shows: write(-1, "@name", ...) = -1 EBADF. The time from
// one marker to the next is kept for the second round and printed at the end.
std::string lastMark;
std::chrono::steady_clock::time_point lastTime;
std::vector<std::pair<std::string, double>> times;
int rounds = 0;
void Mark(const char *name) {
  const auto now = std::chrono::steady_clock::now();
  if (rounds == 1 && !lastMark.empty() && lastMark != "-")
    times.emplace_back(lastMark, std::chrono::duration<double, std::micro>(now - lastTime).count());
  std::string m = std::string("@") + name;
  (void)!write(-1, m.data(), m.size());
  lastMark = name;
  lastTime = std::chrono::steady_clock::now();
}

void Check(const char *what, int16_t code) {
  if (code != 0) {
    std::fprintf(stderr, "net_calls: %s: %d %s\n", what, code, KLERRMSG(code));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: net_calls DIR NETTYPE [SRC TARGET]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int16_t netType = static_cast<int16_t>(std::atoi(argv[2]));
  mkdir(dir.c_str(), 0777);
  const std::string netDir = Dos(dir) + "\\";
  std::string table = netDir + "T";

  // The table is made on the local disk and copied in, so that a shared
  // directory never meets a single-user program.
  {
    char tmpl[] = "/tmp/kncXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    Check("start", KLINIT());
    std::vector<kl::tools::Bytes> recs;
    for (int i = 1; i <= 200; ++i)
      recs.push_back(kl::tools::Rec({kl::tools::Long(i), kl::tools::Alpha("r" + std::to_string(i), 8)}));
    Check("make", kl::tools::MakeTable(Dos(tmpl) + "\\T.DB",
                                {{"Id", kl::tools::TypeLong()}, {"Name", kl::tools::TypeAlpha(8)}}, 1, recs));
    Check("stop", KLEXIT());
    const std::string cmd = std::string("cp ") + tmpl + "/T.DB " + tmpl + "/T.KL " + dir +
                            "/ && rm -rf " + tmpl;
    if (std::system(cmd.c_str()) != 0) return 1;
  }

  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    if (argc == 5 && (unshare(CLONE_NEWNS) != 0 ||
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount(argv[3], argv[4], nullptr, MS_BIND, nullptr) != 0))
      _exit(1);
    Check("other: login", KLNETINIT(netDir.c_str(), netType, "other"));
    TABLEHANDLE t = 0;
    RECORDHANDLE r = 0;
    Check("other: open", KLTBLOPEN(table.data(), &t, 0, 0));
    Check("other: buffer", KLRECBUFOPEN(t, &r));
    char c;
    int32_t v = 1000;
    while (read(down[0], &c, 1) == 1) {
      Check("other: goto", KLRECGOTO(t, 100));
      Check("other: get", KLRECGET(t, r));
      Check("other: put", KLPUTALPHA(r, 2, ("x" + std::to_string(++v)).c_str()));
      Check("other: update", KLRECUPDATE(t, r));
      Check("other: save", KLSAVE());
      (void)!write(up[1], "k", 1);
    }
    KLEXIT();
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  char c;
  TABLEHANDLE t = 0;
  RECORDHANDLE r = 0;
  // Each operation twice: the first of a kind may pay for caches warming.
  for (int round = 0; round < 2; ++round) {
    rounds = round;
    Mark("login");
    Check("login", KLNETINIT(netDir.c_str(), netType, "me"));
    Mark("open");
    Check("open", KLTBLOPEN(table.data(), &t, 0, 0));
    Mark("-");
    Check("buffer", KLRECBUFOPEN(t, &r));
    Check("goto", KLRECGOTO(t, 100));
    Check("get", KLRECGET(t, r));
    Mark("read");
    Check("read", KLRECGET(t, r));
    Mark("-");
    (void)!write(down[1], "c", 1);
    (void)!read(up[0], &c, 1);
    Mark("changed-read");
    Check("read after a change", KLRECGET(t, r));
    Mark("-");
    Check("put", KLPUTLONG(r, 1, 10000 + round));
    Mark("insert");
    Check("insert", KLRECINSERT(t, r));
    Mark("close");
    Check("close", KLTBLCLOSE(t));
    Mark("exit");
    Check("exit", KLEXIT());
    Mark("-");
  }
  close(down[1]);
  int status;
  waitpid(child, &status, 0);
  for (const auto &[name, us] : times) std::printf("time %-14s %10.1f us\n", name.c_str(), us);
  return 0;
}
