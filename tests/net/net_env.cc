// net_env.cc - the commands a Peer runs.
#include "tests/net/net_env.h"

#include <dirent.h>
#include <sched.h>
#include <strings.h>
#include <sys/mount.h>

#include "engine/api/session.h"
#include "engine/net/image_areas.h"
#include "engine/net/lock_file.h"
#include "engine/net/net_file.h"
#include "engine/net/net_session.h"
#include "engine/net/registration.h"

namespace kl::testing {

namespace {

NetFile held;            // a lock file a peer holds deny-all ("hold")
int releaseAfterMs = 0;  // "hold" with n > 0: let go this long after answering

int32_t RegCode(bool ok) { return ok ? 0 : REGFINDCODE; }

// The writer's table and record buffer ("wopen").
TABLEHANDLE wTable = 0;
RECORDHANDLE wRec = 0;

}  // namespace

PeerReply RunPeerCommand(const PeerCmd &c) {
  PeerReply r;
  const std::string op = c.op;
  if (op == "start") {
    r.code = KLNETINIT(c.arg[0] ? c.arg : nullptr, static_cast<int16_t>(c.n),
                       c.text[0] ? c.text : nullptr);
    r.a = SESSION;
    r.b = OURNETSLOT;
  } else if (op == "open") {
    std::string name = c.arg;
    TABLEHANDLE h = 0;
    r.code = KLTBLOPEN(name.data(), &h, 0, 0);
    r.a = h;
    std::snprintf(r.text, sizeof r.text, "%.127s", BADNETDIR);
  } else if (op == "wopen") {
    std::string name = c.arg;
    r.code = KLTBLOPEN(name.data(), &wTable, 0, 0);
    if (r.code == 0) r.code = KLRECBUFOPEN(wTable, &wRec);
  } else if (op == "delete" || op == "update" || op == "insert") {
    // Changes record n of the "wopen" table (update: field 1 becomes text's
    // number; insert: a record with that number before n) and saves, so the
    // change is on disk when the answer comes.
    r.code = KLRECGOTO(wTable, c.n);
    if (r.code == 0 && op == "delete") r.code = KLRECDELETE(wTable);
    if (r.code == 0 && op != "delete") {
      r.code = KLRECGET(wTable, wRec);
      if (r.code == 0) r.code = KLPUTLONG(wRec, 1, std::atoi(c.text));
      if (r.code == 0)
        r.code = op == "update" ? KLRECUPDATE(wTable, wRec) : KLRECINSERT(wTable, wRec);
    }
    if (r.code == 0) r.code = KLSAVE();
  } else if (op == "close") {
    r.code = KLTBLCLOSE(static_cast<TABLEHANDLE>(c.n));
  } else if (op == "exit") {
    r.code = KLEXIT();
  } else if (op == "regf" || op == "deregf") {
    bool ok = false;
    const int16_t raised = EngineDo([&] {
      ok = op == "regf" ? REGF(c.arg, static_cast<int16_t>(c.n)) != 0
                        : DEREGF(c.arg, static_cast<int16_t>(c.n)) != 0;
    });
    r.code = raised != 0 ? raised : RegCode(ok);
    std::snprintf(r.text, sizeof r.text, "%s", REGUNAME);
    r.b = REGNUSERS;
  } else if (op == "reclock") {
    bool ok = false;
    const int16_t raised = EngineDo([&] { ok = REGRECLOCK(c.arg, c.n) != 0; });
    r.code = raised != 0 ? raised : RegCode(ok);
    std::snprintf(r.text, sizeof r.text, "%s", REGUNAME);
  } else if (op == "hold") {
    // Holds a file deny-all as a lock sequence would; with n > 0 the answer
    // comes at once and the file is let go n milliseconds later.
    r.code = held.open(c.arg, Share::DenyAll);
    if (r.code == 0) releaseAfterMs = c.n;
  } else if (op == "unhold") {
    r.code = held.close();
  } else if (op == "forkhold") {
    // A child of this program that lives on after it.
    int ready[2];
    if (pipe(ready) != 0) return r;
    pid_t g = fork();
    if (g == 0) {
      // fork() returns here after the engine's fork handlers ran.
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    char x;
    if (g > 0) (void)!read(ready[0], &x, 1);
    close(ready[0]);
    close(ready[1]);
    r.code = g > 0 ? 0 : -1;
    r.a = g;
  } else if (op == "cycle") {
    // Opens and closes the tables named in arg (separated by ",") for ever,
    // until killed.
    std::vector<std::string> names;
    std::string all = c.arg;
    for (size_t p = 0; p <= all.size();) {
      size_t q = all.find(',', p);
      if (q == std::string::npos) q = all.size();
      names.push_back(all.substr(p, q - p));
      p = q + 1;
    }
    for (;;) {
      for (std::string n : names) {
        TABLEHANDLE h = 0;
        if (KLTBLOPEN(n.data(), &h, 0, 0) == 0) KLTBLCLOSE(h);
      }
    }
  } else if (op == "norename") {
    // The file system has no rename that refuses to replace (as FUSE), and
    // with n > 0 the first n hard links each take 2 ms, as on a slow server,
    // so that programs placing files at once overlap.
    auto *fp = static_cast<FaultPlatform *>(CurrentPlatform());
    fp->failAlways(FaultPlatform::Op::Rename, EINVAL);
    for (int i = 1; i <= c.n; ++i) fp->beforeNth(FaultPlatform::Op::Link, i, [] { usleep(2000); });
    r.code = 0;
  } else if (op == "machine") {
    // Becomes a program of another machine: its own mount namespace, with
    // that machine's mount (arg) bound at the common path (after the last
    // "|" of arg), and its own host name (text).
    const std::string a = c.arg;
    const size_t bar = a.rfind('|');
    r.code = -1;
    if (bar != std::string::npos && unshare(CLONE_NEWNS | CLONE_NEWUTS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(a.substr(0, bar).c_str(), a.substr(bar + 1).c_str(), nullptr, MS_BIND, nullptr) ==
            0 &&
        sethostname(c.text, std::strlen(c.text)) == 0)
      r.code = 0;
  } else if (op == "goto") {
    r.code = KLRECGOTO(wTable, c.n);
  } else if (op == "read") {
    // The "wopen" table's current record: field 1 in a, the record count in b.
    int32_t v = 0;
    RECORDNUMBER n = 0;
    r.code = KLRECGET(wTable, wRec);
    if (r.code == 0) r.code = KLGETLONG(wRec, 1, &v);
    KLTBLNRECS(wTable, &n);
    r.a = v;
    r.b = n;
  } else if (op == "lock") {
    // Locks record n of the "wopen" table; the lock handle in a.
    LOCKHANDLE l = 0;
    r.code = KLRECGOTO(wTable, c.n);
    if (r.code == 0) r.code = KLRECLOCK(wTable, &l);
    r.a = l;
  } else if (op == "unlock") {
    r.code = KLRECUNLOCK(wTable, static_cast<LOCKHANDLE>(c.n));
  } else if (op == "incr") {
    // n times: lock record 1 of the "wopen" table (again while another
    // program holds it), add 1 to field 1, save, let go. a: the tries that
    // met a lock; b: the increments done.
    for (int i = 0; i < c.n; ++i) {
      LOCKHANDLE l = 0;
      int16_t rc = 0;
      for (int tries = 0; tries < 100000; ++tries) {
        rc = KLRECGOTO(wTable, 1);
        if (rc == 0) rc = KLRECLOCK(wTable, &l);
        if (rc != KLERR_RECORD_LOCKED) break;
        ++r.a;
        usleep(200);
      }
      int32_t v = 0;
      if (rc == 0) rc = KLRECGET(wTable, wRec);
      if (rc == 0) rc = KLGETLONG(wRec, 1, &v);
      if (rc == 0) rc = KLPUTLONG(wRec, 1, v + 1);
      if (rc == 0) rc = KLRECUPDATE(wTable, wRec);
      if (rc == 0) rc = KLSAVE();
      const int16_t un = l != 0 ? KLRECUNLOCK(wTable, l) : 0;
      if (rc == 0) rc = un;
      r.code = rc;
      if (rc != 0) break;
      ++r.b;
    }
  } else if (op == "kput" || op == "kget") {
    // The "wopen" table keyed on field 1 (a long): kput gives record n the
    // value text in field 2 (inserted when missing; text "-" deletes it; a
    // missing record's deletion is no change) and saves before answering;
    // kget answers 1 in a when record n is there, with field 2's number in b.
    // The search bisects by record number, which other programs' changes
    // shift under it: a search that lost its way (31, or a miss that the
    // insert then finds, 97) is made again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      int16_t f = KLERR_OUT_OF_RANGE;
      for (int i = 0; i < 100 && f == KLERR_OUT_OF_RANGE; ++i) f = FindByKey(wTable, wRec, 1, c.n);
      if (op == "kget") {
        char v[16] = {};
        r.code = f == KLERR_RECORD_NOT_FOUND ? 0 : f;
        if (f == 0) r.code = KLGETALPHA(wRec, 2, sizeof v, v);
        r.a = f == 0;
        r.b = std::atoi(v);
        break;
      }
      if (std::strcmp(c.text, "-") == 0) {
        r.code = f == 0 ? KLRECDELETE(wTable) : f == KLERR_RECORD_NOT_FOUND ? 0 : f;
      } else if (f == 0) {
        r.code = KLPUTALPHA(wRec, 2, c.text);
        if (r.code == 0) r.code = KLRECUPDATE(wTable, wRec);
      } else if (f == KLERR_RECORD_NOT_FOUND) {
        r.code = KLRECBUFEMPTY(wRec);
        if (r.code == 0) r.code = KLPUTLONG(wRec, 1, c.n);
        if (r.code == 0) r.code = KLPUTALPHA(wRec, 2, c.text);
        if (r.code == 0) r.code = KLRECINSERT(wTable, wRec);
      } else {
        r.code = f;
      }
      if (r.code == KLERR_KEY_VIOLATION || r.code == KLERR_OUT_OF_RANGE) continue;
      if (r.code == 0) r.code = KLSAVE();
      break;
    }
  } else if (op == "check") {
    // KLTBLCHECK of table arg: the problems found in a.
    char report[2048];
    int16_t problems = 0;
    r.code = KLTBLCHECK(c.arg, sizeof report, report, &problems);
    r.a = problems;
    std::snprintf(r.text, sizeof r.text, "%.127s", report);
  } else if (op == "create") {
    // KLTBLCREATE of table arg (a long and an alpha field), replacing it.
    const char *names[] = {"Id", "Name"};
    const uint16_t types[] = {TypeLong(), TypeAlpha(8)};
    r.code = KLTBLCREATE(c.arg, 2, names, types, 0, 1);
  } else if (op == "quit") {
    _exit(0);
  }
  return r;
}

void RunAfterReply() {
  if (releaseAfterMs > 0) {
    usleep(static_cast<useconds_t>(releaseAfterMs) * 1000);
    held.close();
    releaseAfterMs = 0;
  }
}

std::vector<std::string> NetTest::FilesEndingWith(const std::string &ext) const {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.host().c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() >= ext.size() && strcasecmp(n.c_str() + n.size() - ext.size(), ext.c_str()) == 0)
        out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

int16_t FindByKey(TABLEHANDLE t, RECORDHANDLE r, FIELDHANDLE field, int32_t key) {
  RECORDNUMBER n = 0;
  if (int16_t c = KLTBLNRECS(t, &n)) return c;
  RECORDNUMBER lo = 1, hi = n;
  while (lo <= hi) {
    const RECORDNUMBER mid = lo + (hi - lo) / 2;
    if (int16_t c = KLRECGOTO(t, mid)) return c;
    if (int16_t c = KLRECGET(t, r)) return c;
    int32_t value = 0;
    KLGETLONG(r, field, &value);
    if (value == key) return 0;
    if (value < key)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return KLERR_RECORD_NOT_FOUND;
}

}  // namespace kl::testing
