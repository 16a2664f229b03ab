// byte_order.h - 16- and 32-bit values as the engine's files store them:
// little-endian, at any alignment (table and index headers, the control
// file, lock files, image areas).
#ifndef ENGINE_CORE_BYTE_ORDER_H
#define ENGINE_CORE_BYTE_ORDER_H

#include <cstdint>

namespace kl {

inline uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t GetU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t Get32(const uint8_t *p) { return static_cast<int32_t>(GetU32(p)); }
inline void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace kl

#endif  // ENGINE_CORE_BYTE_ORDER_H
