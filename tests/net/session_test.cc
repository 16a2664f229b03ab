// The network session between real programs: slots and session numbers in
// KALINOR.NET, dead sessions and their reclaim, damaged control files, a
// forked child that must not keep its parent's session alive.
#include <signal.h>

#include <array>
#include <set>

#include "engine/net/net_session.h"
#include "tests/net/net_env.h"

namespace kl::testing {
namespace {

using SessionTest = NetTest;

TEST_F(SessionTest, SlotsSessionNumbersAndTheControlFileBytes) {
  Peer a, b, c;
  PeerReply ra = a.call("start", netDir(), 37, "alice");
  ASSERT_EQ(ra.code, 0);
  EXPECT_EQ(ra.a, 1);  // session 1 in slot 0
  EXPECT_EQ(ra.b, 0);
  PeerReply rb = b.call("start", netDir(), 37, "");
  ASSERT_EQ(rb.code, 0);
  EXPECT_EQ(rb.a, 2);
  EXPECT_EQ(rb.b, 1);

  std::string nf = ControlFile();
  ASSERT_EQ(nf.size(), 8076u);
  EXPECT_EQ(Get16(nf, 0), 2);  // format marker
  EXPECT_EQ(Get16(nf, 2), 2);  // session counter
  EXPECT_EQ(Get16(nf, 4), 2);  // slots in use
  EXPECT_EQ(SlotSession(nf, 0), 1);
  EXPECT_EQ(SlotName(nf, 0), "alice");
  EXPECT_EQ(SlotSession(nf, 1), 2);
  // No name given: net type 5's name is the machine name, at most 14
  // characters, never empty.
  EXPECT_FALSE(SlotName(nf, 1).empty());
  EXPECT_LE(SlotName(nf, 1).size(), 14u);
  // Name entries: session number right-aligned in 7, "-001", 1 at offset 20;
  // each slot's bit set names its entry.
  EXPECT_EQ(std::string(nf.c_str() + 5260), "      1-001");
  EXPECT_EQ(Get16(nf, 5260 + 20), 1);
  EXPECT_EQ(std::string(nf.c_str() + 5282), "      2-001");
  EXPECT_EQ(static_cast<uint8_t>(nf[10 + 18]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(nf[10 + 34 + 18]), 0x02);

  // A clean logout frees the slot; a killed program leaves its slot behind,
  // and the next login reclaims it.
  EXPECT_EQ(b.call("exit").code, 0);
  EXPECT_EQ(SlotSession(ControlFile(), 1), 0);
  a.kill();
  EXPECT_EQ(SlotSession(ControlFile(), 0), 1);
  PeerReply rc = c.call("start", netDir(), 37, "carol");
  ASSERT_EQ(rc.code, 0);
  EXPECT_EQ(rc.b, 0);
  EXPECT_EQ(rc.a, 3);
  nf = ControlFile();
  EXPECT_EQ(SlotName(nf, 0), "carol");
  EXPECT_EQ(Get16(nf, 4), 1);  // trailing free slots dropped from the count
  EXPECT_EQ(c.call("exit").code, 0);
}

TEST_F(SessionTest, EightProgramsLogInAndOpenAtOnce) {
  Make("T");
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<Peer>());
  // Every peer gets both commands before any answer is read, so the logins
  // and the opens overlap.
  const auto [sessions, slots] = LogInAndOpenAtOnce(peers, netDir(), 37, "T");
  EXPECT_EQ(sessions.size(), 8u);
  EXPECT_EQ(slots, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  LockFile t = ReadLock("T.LCK");
  EXPECT_EQ(t.Count(0), 8);
  EXPECT_EQ(t.Count(2), 8);  // one image area per open handle
  std::set<int> areas;
  for (const LockEntry &e : t.entries)
    if (e.type == 2) areas.insert(e.areaNo);
  EXPECT_EQ(areas.size(), 8u);
  EXPECT_EQ(ReadLock("KALINOR.LCK").count, 8);
  for (auto &p : peers) EXPECT_EQ(p->call("close", "", p->handle).code, 0);
  EXPECT_FALSE(ReadLock("T.LCK").exists);
  EXPECT_FALSE(ReadLock("KALINOR.LCK").exists);
  for (auto &p : peers) EXPECT_EQ(p->call("exit").code, 0);
}

// Half of eight programs log in and open two tables while the other half
// close them and log out, over and over: every call succeeds, and at the end
// no slot, lock file or registration is left behind.
TEST_F(SessionTest, ProgramsComingAndGoingTogetherAllGetIn) {
  Make("T");
  Make("U");
  constexpr int kPrograms = 8, kRounds = 12;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPrograms; ++i) peers.push_back(std::make_unique<Peer>());
  std::vector<std::array<int32_t, 2>> handles(kPrograms, {0, 0});
  std::vector<bool> in(kPrograms, false);
  for (int i = 0; i < kPrograms; i += 2) {  // the odd ones start outside
    ASSERT_EQ(peers[i]->start(netDir(), "p"), 0);
    for (int t = 0; t < 2; ++t) {
      ASSERT_EQ(peers[i]->open(t == 0 ? "T" : "U"), 0);
      handles[i][t] = peers[i]->handle;
    }
    in[i] = true;
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kPrograms; ++i) {
      Peer &p = *peers[i];
      if (in[i]) {
        p.post("close", "", handles[i][0]);
        p.post("close", "", handles[i][1]);
        p.post("exit");
      } else {
        p.post("start", netDir(), 37, "p");
        p.post("open", "T");
        p.post("open", "U");
      }
    }
    for (int i = 0; i < kPrograms; ++i) {
      for (int k = 0; k < 3; ++k) {
        PeerReply r = peers[i]->receive();
        EXPECT_EQ(r.code, 0) << "program " << i << (in[i] ? " leaving" : " coming") << ", call "
                             << k;
        if (!in[i] && k > 0) handles[i][k - 1] = r.a;
      }
      in[i] = !in[i];
    }
  }
  for (int i = 0; i < kPrograms; ++i) {
    if (!in[i]) continue;
    EXPECT_EQ(peers[i]->call("close", "", handles[i][0]).code, 0);
    EXPECT_EQ(peers[i]->call("close", "", handles[i][1]).code, 0);
    EXPECT_EQ(peers[i]->call("exit").code, 0);
  }
  const std::string nf = ControlFile();
  for (int s = 0; s < 150; ++s) EXPECT_EQ(SlotSession(nf, s), 0) << "slot " << s;
  EXPECT_FALSE(ReadLock("T.LCK").exists);
  EXPECT_FALSE(ReadLock("U.LCK").exists);
  EXPECT_FALSE(ReadLock("KALINOR.LCK").exists);
}

TEST_F(SessionTest, ALoginWaitsWhileTheControlFileIsHeldAloneForAMoment) {
  // A program that has just created the control file holds it alone until it
  // has shared it. A login that comes in that moment waits, where asking again
  // at once used up its attempts and failed with 98.
  std::string nf(8076, '\0');
  nf[0] = 2;
  WriteFileBytes(dir.hostFile("KALINOR.NET"), nf);
  Peer holder, p;
  ASSERT_EQ(holder.call("hold", dir.hostFile("KALINOR.NET"), 60).code, 0);
  PeerReply r = p.call("start", netDir(), 37, "late");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(p.call("exit").code, 0);
}

TEST_F(SessionTest, DamagedControlFilesRefuseTheLoginAndStayAsTheyAre) {
  struct Case {
    const char *what;
    std::string bytes;
  };
  std::string wrongMarker(8076, '\0');
  wrongMarker[0] = 3;
  const Case cases[] = {{"short", std::string(5000, '\0')}, {"marker not 2", wrongMarker}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytes;
    if (bytes.size() >= 2 && bytes[0] == 0) bytes[0] = 2;
    WriteFileBytes(dir.hostFile("KALINOR.NET"), bytes);
    Peer p;
    EXPECT_EQ(p.start(netDir(), "u"), KLERR_NET_LOGIN);
    EXPECT_EQ(ControlFile(), bytes);
  }
}

TEST_F(SessionTest, ASlotsInUseCountAbove150IsClamped) {
  std::string nf(8076, '\0');
  nf[0] = 2;
  nf[4] = static_cast<char>(0xFF);
  nf[5] = static_cast<char>(0xFF);
  WriteFileBytes(dir.hostFile("KALINOR.NET"), nf);
  Peer p;
  PeerReply r = p.call("start", netDir(), 37, "u");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.b, 0);
  EXPECT_EQ(Get16(ControlFile(), 4), 1);
  EXPECT_EQ(p.call("exit").code, 0);
}

TEST_F(SessionTest, AfterTheCounterRestartsTheLoginSkipsNumbersOfLiveSlots) {
  Peer a, b, n;
  ASSERT_EQ(a.start(netDir(), "a"), 0);  // session 1, slot 0
  ASSERT_EQ(b.start(netDir(), "b"), 0);  // session 2, slot 1
  ASSERT_EQ(a.call("exit").code, 0);
  // b's live slot now carries number 1, and the counter is past 8000h.
  std::string nf = ControlFile();
  nf[10 + 34 + 16] = 1;
  nf[10 + 34 + 17] = 0;
  nf[2] = 0;
  nf[3] = static_cast<char>(0x80);
  WriteFileBytes(dir.hostFile("KALINOR.NET"), nf);
  PeerReply r = n.call("start", netDir(), 37, "n");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.b, 0);  // slot 0: the counter restarts ...
  EXPECT_EQ(r.a, 2);  // ... and skips 1, which a live session holds
  EXPECT_EQ(n.call("exit").code, 0);
  EXPECT_EQ(b.call("exit").code, 0);
}

TEST_F(SessionTest, AForkedChildDoesNotKeepItsParentsSessionAlive) {
  Peer a, b;
  ASSERT_EQ(a.start(netDir(), "parent"), 0);
  PeerReply f = a.call("forkhold");
  ASSERT_EQ(f.code, 0);
  a.kill();
  // The grandchild lives on with copies of the parent's descriptors, closed
  // at the fork: the parent's slot is dead and reclaimed.
  PeerReply r = b.call("start", netDir(), 37, "next");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.b, 0);
  kill(f.a, SIGKILL);
  waitpid(f.a, nullptr, 0);
  EXPECT_EQ(b.call("exit").code, 0);
}

TEST_F(SessionTest, MissingNetworkSoftwareFailsWith98) {
  // Net type 2 (NetWare) is absent on Linux.
  Peer p;
  EXPECT_EQ(p.start(netDir(), "u", 2), KLERR_NET_LOGIN);
  EXPECT_FALSE(FileExists(dir.hostFile("KALINOR.NET")));
}

}  // namespace
}  // namespace kl::testing
