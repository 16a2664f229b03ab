// net_detect.h - network software, user names and whether a directory is
// private to this machine.
//
// The seven network kinds keep their numbers (NETTYPE 1 to 7). On Linux only
// kind 4, "any other network", is ever present; its user name is the machine
// name. The vendor kinds are present only when the platform says so (the test
// backend can), and their names are the login name.
//
// Privacy is decided per directory, not per drive letter: a directory is
// private when the file system that holds it is a known local one (the
// platform's isNetworkPath answers 0). A directory that does not exist is
// judged by its nearest existing parent, so a mistyped path is "not found",
// never "shared". Answers are cached per directory for the session.
#ifndef ENGINE_NET_NET_DETECT_H
#define ENGINE_NET_NET_DETECT_H

#include <cstdint>

namespace kl {

// Local disks shared out to other machines (never on Linux; kept for the
// sharing probe of the login).
extern uint8_t DRIVECSHARED;
extern uint8_t DRIVEDSHARED;

// Presence tests, indexed by NETTYPE - 1 (ISNET) and user-name routines
// (NAMENET) that fill a zeroed 128-byte buffer.
using IsNetFn = int16_t (*)();
using NameNetFn = void (*)(char *buf128);
extern const IsNetFn ISNET[7];
extern const NameNetFn NAMENET[7];

int16_t ISNOVELL();
int16_t IS3COM();
int16_t ISIBMPC();
int16_t ISOTHER();
int16_t ISTORUS();
int16_t ISSTARLAN();
int16_t ISBANYAN();
void SETRETRYCOUNT();                    // lock conflicts already fail at once on Linux
uint16_t VERNOVELL();                    // 0: no NetWare server
int16_t NUMDRIVES();                     // hard disks: drive C: only
int16_t SHAREDDRIVE(const char *drive);  // 0: local disks are not shared out
int16_t ISLOCALDRIVE(char letter);       // the drive's root is on a local file system
void ENABLEINTR();
int16_t ISPRIVDRIVE(char letter);

// 1 when the directory of fullPath (a full DOS path of a file) is private to
// this machine: FORCESHARE off, not on a shared-out C: or D:, and on a local
// file system. Cached per directory until NETDETECTRESET.
int16_t ISPRIVPATH(const char *fullPath);
void NETDETECTRESET();

}  // namespace kl

#endif  // ENGINE_NET_NET_DETECT_H
