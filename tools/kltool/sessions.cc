// sessions.cc - kltool sessions: the user slots of a control file, read
// without logging in (a login would reclaim the very sessions it lists). A
// slot's session is alive while its owner holds the slot's lock byte; the
// test asks the kernel who holds it and takes nothing. --reclaim logs in
// and out once, which frees the slots of dead sessions.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/core/byte_order.h"
#include "engine/core/platform.h"
#include "engine/net/net_session.h"
#include "tools/kltool/common.h"
#include "tools/kltool/kltool.h"

namespace kl::kltool {

namespace {

using Json = nlohmann::ordered_json;

// The control file's path on the host for the DOS or host directory dir.
std::string ControlFile(const std::string &dir) {
  std::string d = dir;
  if (!d.empty() && d.back() != '/' && d.back() != '\\') d += '\\';
  std::string host;
  if (ResolveDosPath((d + "KALINOR.NET").c_str(), false, &host) != 0) return std::string();
  return host;
}

// False with *why when the file cannot be read.
bool ReadSlots(const std::string &path, Json *slots, std::string *why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> b(NF_SIZE);
  ssize_t got = pread(fd, b.data(), b.size(), 0);
  if (got != static_cast<ssize_t>(NF_SIZE) || Get16(&b[NF_MARKER]) != 2) {
    close(fd);
    *why = "not a control file";
    return false;
  }
  *slots = Json::array();
  for (uint32_t i = 0; i < NF_MAXSLOTS; ++i) {
    const uint8_t *s = &b[NF_SLOTS + i * NF_SLOTSIZE];
    const uint16_t session = Get16(s + SLOT_SESSION);
    if (session == 0) continue;
    char user[17] = "";
    std::memcpy(user, s + SLOT_NAME, 16);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = NF_LOCKBYTES + i;
    fl.l_len = 1;
    bool alive = false;
    if (fcntl(fd, F_OFD_GETLK, &fl) == 0) alive = fl.l_type != F_UNLCK;
    slots->push_back({{"slot", i}, {"user", user}, {"session", session}, {"alive", alive}});
  }
  close(fd);
  return true;
}

}  // namespace

int Sessions(const SessionsOptions &o) {
  const std::string path = ControlFile(o.netDir);
  if (path.empty()) {
    Error(fmt::format("{}: no control file KALINOR.NET there", o.netDir));
    return kExitCannotOpen;
  }
  Json slots;
  std::string why;
  if (!ReadSlots(path, &slots, &why)) {
    Error(fmt::format("cannot read {}: {}", path, why));
    return kExitCannotOpen;
  }
  int reclaimed = 0;
  if (o.reclaim) {
    int dead = 0;
    for (const Json &s : slots) dead += s["alive"].get<bool>() ? 0 : 1;
    if (dead > 0) {
      EngineSession login(o.netDir);  // a login reclaims the dead sessions' slots
      if (login.code() != 0) {
        Error(fmt::format("cannot log in to {}", o.netDir), login.code());
        return kExitCannotOpen;
      }
      login.Exit();
      Json after;
      if (!ReadSlots(path, &after, &why)) {
        Error(fmt::format("cannot read {}: {}", path, why));
        return kExitCannotOpen;
      }
      reclaimed = static_cast<int>(slots.size()) - static_cast<int>(after.size());
      slots = after;
    }
  }
  if (o.json) {
    Json j;
    j["control_file"] = path;
    j["slots"] = slots;
    if (o.reclaim) j["reclaimed"] = reclaimed;
    fmt::print("{}\n", j.dump(2));
    return kExitOk;
  }
  fmt::print("{:<5} {:<16} {:>7}  {}\n", "slot", "user", "session", "state");
  for (const Json &s : slots)
    fmt::print("{:<5} {:<16} {:>7}  {}\n", s["slot"].get<int>(), s["user"].get<std::string>(),
               s["session"].get<int>(), s["alive"].get<bool>() ? "alive" : "dead");
  if (o.reclaim) fmt::print("reclaimed {} dead session{}\n", reclaimed, reclaimed == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace kl::kltool
