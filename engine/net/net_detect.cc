// net_detect.cc - network presence, user names, drive and directory privacy.
#include "engine/net/net_detect.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/core/os_layer.h"
#include "engine/core/platform.h"

namespace kl {

// Answers which networks are present, what name the user goes by, and whether a drive or directory
// is private to this machine. Platform calls supply the facts, and two parallel tables let callers
// pick a presence test and a name routine by network number. Privacy questions first pass the
// override flags, then map the DOS drive or path to a host directory, whose file system decides.
// Directory answers stay in a session cache until the reset, which also clears the two drive
// flags.
uint8_t DRIVECSHARED = 0;
uint8_t DRIVEDSHARED = 0;

namespace {

Platform *P() { return CurrentPlatform(); }

// Privacy of a directory, by its upper-cased DOS path.
std::unordered_map<std::string, bool> privateDirs;

void CopyName(char *buf128, const std::string &name) {
  // Copies at most 127 characters, so a longer name is cut and the last byte is left for the
  // terminator.
  std::strncpy(buf128, name.c_str(), 127);
  buf128[127] = '\0';
}

void LoginName(char *buf128) {
  std::string name;
  // On failure the buffer is left untouched, so the caller must have zeroed it to read an empty
  // name.
  if (P()->userName(&name) == 0) CopyName(buf128, name);
}

void MachineName(char *buf128) {
  std::string name;
  if (P()->machineName(&name) == 0) CopyName(buf128, name);
}

// Whether the host directory (or, when it does not exist, its nearest
// existing parent) lies on a local file system. Unknown answers count as
// shared, the safe side.
bool HostDirPrivate(std::string host) {
  for (int depth = 0; depth < 256; ++depth) {
    // The added "/." makes a plain file fail with ENOTDIR, which moves the search to its parent.
    int rc = P()->isNetworkPath(host + "/.");
    if (rc >= 0) return rc == 0;
    if (rc != -ENOENT && rc != -ENOTDIR) return false;
    size_t slash = host.find_last_of('/');
    if (slash == std::string::npos || host == "/") return false;
    // Climbs one level: "/a/b" becomes "/a", then "/", where a further failure ends the search as
    // not private.
    host = slash == 0 ? "/" : host.substr(0, slash);
  }
  return false;
}

}  // namespace

int16_t ISNOVELL() { return P()->vendorNetworkPresent(1) ? 1 : 0; }
int16_t IS3COM() { return P()->vendorNetworkPresent(2) ? 1 : 0; }
int16_t ISIBMPC() { return P()->vendorNetworkPresent(3) ? 1 : 0; }
int16_t ISOTHER() { return 1; }
int16_t ISTORUS() { return P()->vendorNetworkPresent(5) ? 1 : 0; }
int16_t ISSTARLAN() { return P()->vendorNetworkPresent(6) ? 1 : 0; }
int16_t ISBANYAN() { return P()->vendorNetworkPresent(7) ? 1 : 0; }

const IsNetFn ISNET[7] = {ISNOVELL, IS3COM, ISIBMPC, ISOTHER, ISTORUS, ISSTARLAN, ISBANYAN};
// Must stay in the order of ISNET: index 3 pairs ISOTHER with the machine name.
const NameNetFn NAMENET[7] = {LoginName, LoginName, LoginName, MachineName,
                              LoginName, LoginName, LoginName};

void SETRETRYCOUNT() {}
uint16_t VERNOVELL() { return 0; }
int16_t NUMDRIVES() { return 1; }
int16_t SHAREDDRIVE(const char *) { return 0; }
void ENABLEINTR() {}

int16_t ISLOCALDRIVE(char letter) {
  const char l = static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter);
  if (l < 'a' || l > 'z') return 1;
  // Drives count from 1, so 'c' gives 3.
  const char *root = DriveRoot(l - 'a' + 1);
  if (root == nullptr) return 1;  // the question cannot be asked: local
  return HostDirPrivate(root) ? 1 : 0;
}

int16_t ISPRIVDRIVE(char letter) {
  if (FORCESHARE) return 0;
  const char l = static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter);
  if (l == 'c' && DRIVECSHARED) return 0;
  if (l == 'd' && DRIVEDSHARED) return 0;
  return ISLOCALDRIVE(l);
}

int16_t ISPRIVPATH(const char *fullPath) {
  if (FORCESHARE) return 0;
  if (fullPath == nullptr || fullPath[0] == '\0') return 0;
  char letter = fullPath[1] == ':' ? fullPath[0] : static_cast<char>('a' + OSGETDISK());
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  // Tested before the cache, so a flag set later overrides an answer already stored.
  if ((letter == 'c' && DRIVECSHARED) || (letter == 'd' && DRIVEDSHARED)) return 0;
  std::string dir(fullPath);
  size_t sep = dir.find_last_of("\\/");
  dir = sep == std::string::npos ? std::string() : dir.substr(0, sep + 1);
  std::string key = dir;
  for (char &c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  auto it = privateDirs.find(key);
  if (it != privateDirs.end()) return it->second ? 1 : 0;
  // Resolve as far as the directory exists; the missing rest is judged by
  // its nearest existing parent.
  std::string probe = dir, host;
  bool priv = false;
  for (;;) {
    int rc = ResolveDosPath(probe.empty() ? "." : probe.c_str(), false, &host);
    if (rc == 0) {
      priv = HostDirPrivate(host);
      break;
    }
    if (rc != -ENOENT && rc != -ENOTDIR) break;  // unmapped drive, unreadable: not private
    while (!probe.empty() && (probe.back() == '\\' || probe.back() == '/')) probe.pop_back();
    size_t cut = probe.find_last_of("\\/");
    if (cut == std::string::npos) break;
    // Keeps the separator: "C:\A\B\" is retried as "C:\A\", then "C:\"; after that no separator is
    // left and the answer stays not private.
    probe.resize(cut + 1);
  }
  // Failed lookups are stored too, so a directory that becomes reachable later keeps its old
  // answer until NETDETECTRESET.
  privateDirs.emplace(key, priv);
  return priv ? 1 : 0;
}

void NETDETECTRESET() {
  privateDirs.clear();
  DRIVECSHARED = 0;
  DRIVEDSHARED = 0;
}

}  // namespace kl
