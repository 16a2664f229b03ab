// net_env.h - several programs sharing a directory, as real processes.
//
// A Peer is a forked child that runs engine calls when told to, over a pipe,
// and answers with their codes; it has its own engine (started by the
// "start" command) and a fault backend whose delays are virtual, so its waits
// take milliseconds. Peers are forked before the test's own process starts
// an engine. NetTest gives a fresh working directory (tables are named
// relative to it), a table maker, and readers for the control file and lock
// files.
#ifndef TESTS_NET_NET_ENV_H
#define TESTS_NET_NET_ENV_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/api/session.h"
#include "tests/support/fault_platform.h"
#include "tests/support/test_env.h"
#include "tools/table_maker.h"

namespace kl::testing {

struct PeerCmd {
  char op[16] = {};
  char arg[256] = {};
  char text[32] = {};
  int32_t n = 0;
};

struct PeerReply {
  int32_t code = -1;
  int32_t a = 0;
  int32_t b = 0;
  char text[128] = {};
};

// A peer's command: op with its argument, number and text.
inline PeerCmd MakePeerCmd(const char *op, const std::string &arg = "", int32_t n = 0,
                           const std::string &text = "") {
  PeerCmd c;
  std::snprintf(c.op, sizeof c.op, "%s", op);
  std::snprintf(c.arg, sizeof c.arg, "%s", arg.c_str());
  std::snprintf(c.text, sizeof c.text, "%s", text.c_str());
  c.n = n;
  return c;
}

// Runs one command in the child; defined in net_env.cc.
PeerReply RunPeerCommand(const PeerCmd &cmd);
// Runs what the last command left for after its answer (a delayed release).
void RunAfterReply();

// A program of its own, forked before the test's engine starts, that runs
// commands of type Cmd with run() and answers with a Reply over a pipe; its
// fault backend's delays are virtual, so its waits take milliseconds. after(),
// when given, runs after each answer (a delayed release).
template <class Cmd, class Reply>
class ChildProgram {
 public:
  explicit ChildProgram(Reply (*run)(const Cmd &), void (*after)() = nullptr) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own ends: a copy of another program's pipe would keep that
      // program from seeing the end of its commands.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != down[0] && fd != up[1]) close(fd);
      static FaultPlatform *fp = new FaultPlatform();  // stays installed in the child
      fp->virtualDelays();
      Cmd cmd;
      while (read(down[0], &cmd, sizeof cmd) == static_cast<ssize_t>(sizeof cmd)) {
        Reply r = run(cmd);
        if (write(up[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) break;
        if (after != nullptr) after();
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~ChildProgram() { Stop(false); }
  ChildProgram(const ChildProgram &) = delete;
  ChildProgram &operator=(const ChildProgram &) = delete;

  void send(const Cmd &c) {
    if (write(to_, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) std::abort();
  }
  // The answer to the last command sent; code -2 when the program is gone.
  Reply receive() {
    Reply r;
    if (read(from_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.code = -2;
    return r;
  }
  // Sends c and waits for its answer; code -2 when the program is gone.
  Reply exchange(const Cmd &c) {
    Reply r;
    if (write(to_, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) {
      r.code = -2;
      return r;
    }
    return receive();
  }
  // Ends the program: killed with SIGKILL, or told to end by closing its
  // command pipe; waits for it either way.
  void Stop(bool kill) {
    if (pid_ <= 0) return;
    if (kill) ::kill(pid_, SIGKILL);
    close(to_);
    close(from_);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class Peer {
 public:
  Peer() : child_(RunPeerCommand, RunAfterReply) {}

  PeerReply call(const char *op, const std::string &arg = "", int32_t n = 0,
                 const std::string &text = "") {
    post(op, arg, n, text);
    return receive();
  }
  // Sends a command without waiting for its answer (receive() reads it).
  void post(const char *op, const std::string &arg = "", int32_t n = 0,
            const std::string &text = "") {
    send(MakePeerCmd(op, arg, n, text));
  }
  void send(const PeerCmd &c) { child_.send(c); }
  PeerReply receive() { return child_.receive(); }
  // Logs in with net type 37 (any network, shared by force).
  int32_t start(const std::string &netDir, const std::string &user, int32_t netType = 37) {
    return call("start", netDir, netType, user).code;
  }
  int32_t open(const std::string &table) {
    PeerReply r = call("open", table);
    handle = r.a;
    return r.code;
  }
  void kill() { child_.Stop(true); }
  pid_t pid() const { return child_.pid(); }
  int32_t handle = 0;

 private:
  ChildProgram<PeerCmd, PeerReply> child_;
};

// The sessions and slots a group of peers' logins got.
struct Logins {
  std::set<int> sessions, slots;
};

// Tells every peer to log in (as "user0", "user1", ... with net type netType)
// and to open `table` before any answer is read, so that the logins and the
// opens overlap; then reads the answers, each open's handle kept in its peer.
inline Logins LogInAndOpenAtOnce(const std::vector<std::unique_ptr<Peer>> &peers,
                                 const std::string &netDir, int32_t netType,
                                 const std::string &table) {
  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i]->post("start", netDir, netType, "user" + std::to_string(i));
    peers[i]->post("open", table);
  }
  Logins out;
  for (const auto &p : peers) {
    PeerReply s = p->receive();
    EXPECT_EQ(s.code, 0);
    out.sessions.insert(s.a);
    out.slots.insert(s.b);
    PeerReply o = p->receive();
    EXPECT_EQ(o.code, 0);
    p->handle = o.a;
  }
  return out;
}

// Positions (t, r) on the record whose long field `field` holds key, by
// bisection (the table is keyed on that field, so record numbers follow the
// keys); 89 when there is none.
int16_t FindByKey(TABLEHANDLE t, RECORDHANDLE r, FIELDHANDLE field, int32_t key);

// A lock file as read from disk.
struct LockEntry {
  uint16_t size, session;
  uint8_t type, mask;
  std::string user, ext;
  uint16_t areaNo = 0;                     // type 2
  int32_t areaRecNo = 0, windowStart = 0;  // type 2: contents offsets 0 and 8
  uint16_t areaBlock = 0;                  // type 2: contents offset 4
};
struct LockFile {
  bool exists = false;
  std::string bytes;
  uint8_t deleting = 0, version = 0;
  uint16_t count = 0, total = 0;
  std::string netDir;
  std::vector<LockEntry> entries;
  int Count(uint8_t type) const {
    int n = 0;
    for (const LockEntry &e : entries) n += e.type == type;
    return n;
  }
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngineState();
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(chdir(dir.host().c_str()), 0);
  }
  void TearDown() override {
    if (KLEXIT() == 79) KLEXIT();
    ResetEngineState();
    ASSERT_EQ(chdir(oldCwd_), 0);
  }

  // Makes unkeyed table NAME with n records (the engine is started and
  // stopped around it: call before the test's own engine runs).
  void Make(const std::string &name, int n = 3, bool keyed = false) {
    ASSERT_EQ(KLINIT(), 0);
    std::vector<Bytes> recs;
    for (int i = 1; i <= n; ++i) recs.push_back(Rec({Long(i), Alpha("r" + std::to_string(i), 8)}));
    EXPECT_EQ(MakeTable(dir.dosFile(name + ".DB"), {{"Id", TypeLong()}, {"Name", TypeAlpha(8)}},
                        keyed ? 1 : 0, recs),
              0);
    ASSERT_EQ(KLEXIT(), 0);
  }
  std::string netDir() const { return dir.dos() + "\\"; }
  // A writer program (a peer) logged in and holding table `name` open for
  // changes.
  void StartWriter(Peer &w, const std::string &name) {
    ASSERT_EQ(w.start(netDir(), "writer"), 0);
    ASSERT_EQ(w.call("wopen", name).code, 0);
  }
  // This program as a reader: the engine started with net type 37 (the
  // directory shared by force), a handle on table `name` (a view on the index
  // of `field` when it is not 0) and a record buffer.
  void OpenReader(const std::string &name, TABLEHANDLE *h, RECORDHANDLE *r, FIELDHANDLE field = 0) {
    ASSERT_EQ(KLNETINIT(netDir().c_str(), 37, "reader"), 0);
    std::string n = name;
    ASSERT_EQ(KLTBLOPEN(n.data(), h, field, 0), 0);
    ASSERT_EQ(KLRECBUFOPEN(*h, r), 0);
  }
  static uint16_t Get16(const std::string &b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
  }
  LockFile ReadLock(const std::string &name) const {
    LockFile f;
    const std::string path = dir.hostFile(name);
    if (!FileExists(path)) return f;
    f.exists = true;
    f.bytes = ReadFileBytes(path);
    const std::string &b = f.bytes;
    if (b.size() < 94) return f;
    f.deleting = static_cast<uint8_t>(b[0]);
    f.version = static_cast<uint8_t>(b[3]);
    f.count = Get16(b, 4);
    f.total = Get16(b, 6);
    f.netDir = std::string(b.c_str() + 12);
    size_t pos = 94;
    for (int i = 0; i < f.count && pos + 22 <= b.size(); ++i) {
      LockEntry e;
      e.size = Get16(b, pos);
      e.type = static_cast<uint8_t>(b[pos + 2]);
      e.mask = static_cast<uint8_t>(b[pos + 3]);
      e.session = Get16(b, pos + 4);
      e.user = std::string(b.c_str() + pos + 6);
      if (e.type == 0) e.ext = std::string(b.c_str() + pos + 22);
      if (e.type == 2 && pos + 246 <= b.size()) {
        e.areaNo = Get16(b, pos + 22);
        e.areaRecNo = static_cast<int32_t>(Get16(b, pos + 24) | Get16(b, pos + 26) << 16);
        e.areaBlock = Get16(b, pos + 28);
        e.windowStart = static_cast<int32_t>(Get16(b, pos + 32) | Get16(b, pos + 34) << 16);
      }
      f.entries.push_back(e);
      if (e.size == 0) break;
      pos += e.size;
    }
    return f;
  }
  std::string ControlFile() const { return ReadFileBytes(dir.hostFile("KALINOR.NET")); }
  static uint16_t SlotSession(const std::string &nf, int i) { return Get16(nf, 10 + 34 * i + 16); }
  static std::string SlotName(const std::string &nf, int i) {
    return std::string(nf.c_str() + 10 + 34 * i);
  }
  // Files of the directory whose names end with ext (".LCK", ".NTM", ...).
  std::vector<std::string> FilesEndingWith(const std::string &ext) const;

  TempDir dir;

 private:
  char oldCwd_[4096] = {};
};

}  // namespace kl::testing

#endif  // TESTS_NET_NET_ENV_H
