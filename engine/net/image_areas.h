// image_areas.h - record locks (type-1 entries) and image areas (type-2
// entries) in a table's lock file, and the creation of a handle's image area
// when a shared table is opened.
//
// The file argument of every operation is a table's file name; its lock file
// is the one beside it. Record numbers start at 1; image-area numbers are
// 16-bit and never 0. The 222 bytes of an image area are laid out at the top
// of image_areas.cc.
#ifndef ENGINE_NET_IMAGE_AREAS_H
#define ENGINE_NET_IMAGE_AREAS_H

#include <cstdint>

namespace kl {

struct RCB;

constexpr uint16_t IMAREA_SIZE = 222;
constexpr uint32_t IMAREA_OFFSET = 24;  // contents within the type-2 entry
constexpr int IMAREA_WINDOW = 48;       // records a window holds
// Offsets within the contents.
constexpr uint32_t IMA_RECNO = 0;       // 4: owner's record number (unkeyed tables)
constexpr uint32_t IMA_BLOCK = 4;       // 2: its block (unkeyed tables)
constexpr uint32_t IMA_OFFSET = 6;      // 2: its offset in the block (unkeyed tables)
constexpr uint32_t IMA_WSTART = 8;      // 4: window start
constexpr uint32_t IMA_SHIFTS = 12;     // 48 x 4: shifts
constexpr uint32_t IMA_MODIFIED = 204;  // 6: modified set
constexpr uint32_t IMA_DELETED = 210;   // 6: deleted set
constexpr uint32_t IMA_TRACKED = 216;   // 4 + 1 + 1: tracked record and its flags

// Record locks. REGRECLOCK: 1 locked (r 0: nothing to lock, only the test),
// 0 refused with REGFINDCODE 9 or 3 and the conflict report filled in.
int16_t REGRECLOCK(const char *file, int32_t r);
int16_t ISREGRECLOCK(const char *file, int32_t r);
int32_t REGFINDLOCK(const char *file, int16_t n, int16_t remove, int16_t release);
int16_t ISOURRECLOCK(const char *file, int32_t r);
int16_t DEREGRECLOCK(const char *file, int32_t r);  // internal error 231 when absent
int16_t SKEWRECLOCK(const char *file, int32_t r, int16_t d);

// Image areas (internal error 230 for a number not in the file).
uint16_t CRIMAREA(const char *file, const uint8_t *contents);
int16_t RDIMAREA(const char *file, uint16_t number, uint8_t *dst);
int16_t WRIMAREA(const char *file, uint16_t number, const uint8_t *src);
int16_t RMIMAREA(const char *file, int16_t number);
uint16_t RDNTHIMAREA(const char *file, int16_t n, uint8_t *dst);
int16_t WRNTHIMAREA(const char *file, int16_t n, const uint8_t *src);
int16_t HASIMAREA(const char *file);

// Centres the contents on cursor c: bytes 0 to 215 from the cursor, the
// tracked-record bytes left alone.
void CENTREAREA(uint8_t *area, const RCB *c);
// The image area of a newly opened handle: created when its table is shared.
// 1 with *areaNo and *windowStart set, else 0 with *areaNo 0.
int16_t INITIMAREA(RCB *c, int16_t *areaNo, int32_t *windowStart);
// False while this program has never given one of its handles an image
// area: no handle can have one then, and the area bracket has nothing to do.
bool AnyImageAreaMade();

}  // namespace kl

#endif  // ENGINE_NET_IMAGE_AREAS_H
