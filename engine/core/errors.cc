// errors.cc - error variables, raising, exception frames and temporary memory.
//
// Frames are counted, not stored: a C++ exception (EngineRaise) carries the
// unwinding to the innermost `catch` that owns an ExFrame, so the frame stack
// only needs its depth, which enforces the limit of kMaxExFrames frames.
#include "engine/core/errors.h"

#include <cstring>

#include "engine/core/os_layer.h"

namespace kl {

int16_t KL_ERROR_CODE = 0;
int16_t HW_ERROR_CODE = 0;
int16_t INT_ERROR_CODE = 0;
int16_t ISAM_STATE = 0;
int16_t REGFINDCODE = 0;
TeardownFn teardownHook = nullptr;

uint16_t EXVECTOR = 0;
int16_t STACKX = 0;

namespace {
char internFile[256] = "";
}

void ResetErrorState() {
  KL_ERROR_CODE = 0;
  HW_ERROR_CODE = 0;
  INT_ERROR_CODE = 0;
  ISAM_STATE = 0;
  REGFINDCODE = 0;
  teardownHook = nullptr;
  internFile[0] = '\0';
  EXINIT();
}

int16_t SETKLERROR(int16_t code) {
  KL_ERROR_CODE = code;
  return 0;
}

int16_t CLRKLERROR() {
  KL_ERROR_CODE = 0;
  REGFINDCODE = 0;
  return 0;
}

void KLERROR(int16_t code) {
  KL_ERROR_CODE = code;
  SETEX(EX_ERROR);
  CHECKEX();
  throw EngineRaise{};  // CHECKEX always throws here; this keeps [[noreturn]] honest
}

void INTERR(int16_t code) {
  // The fatal path pushes its frame without the depth check: it must work even
  // when the overflow of the frame stack is what brought it here.
  ++STACKX;
  try {
    KL_ERROR_CODE = code;
    HW_ERROR_CODE = code;
    if (ISAM_STATE != 2) {
      ISAM_STATE = 2;
      if (teardownHook != nullptr) teardownHook(1);
    }
  } catch (...) {
    // An error during the tear-down ends it early; the engine is stopped anyway.
  }
  if (STACKX > 0) --STACKX;
}

void INTERNERR(int16_t code) {
  INTERR(code);
  SETEX(EX_INTERNAL);
  CHECKEX();
  throw EngineRaise{};
}

void INTERNFERR(int16_t code, const char *fileName) {
  if (fileName != nullptr) {
    std::strncpy(internFile, fileName, sizeof internFile - 1);
    internFile[sizeof internFile - 1] = '\0';
  }
  INTERNERR(code);
}

const char *InternalErrorFile() { return internFile; }

// ---- Exception frames ----------------------------------------------------------

void EXINIT() {
  EXVECTOR = 0;
  STACKX = 0;
}

void PUSHEX() {
  if (STACKX >= kMaxExFrames) INTERNERR(kIntFrameStack);
  ++STACKX;
}

void POPEX() {
  if (STACKX <= 0) INTERNERR(kIntFrameStack);
  --STACKX;
}

void SETEX(int16_t n) {
  if (n >= 0 && n < 16) EXVECTOR = static_cast<uint16_t>(EXVECTOR | (1u << n));
}

void RESETEX(int16_t n) {
  if (n >= 0 && n < 16) EXVECTOR = static_cast<uint16_t>(EXVECTOR & ~(1u << n));
}

int16_t POLLEX() {
  if (EXVECTOR == 0) return 0;
  for (int16_t n = 1; n <= 5; ++n) {
    if (EXVECTOR & (1u << n)) return n;
  }
  return 0;
}

int16_t EXNOTLOWDISK() {
  int16_t n = POLLEX();
  return n == EX_LOWDISK ? 0 : n;
}

void CHECKEX() {
  if (EXVECTOR == 0) return;
  if (STACKX <= 0) {
    // A raise with no frame: report internal error 232 and unwind anyway; every
    // exported function catches whatever reaches it.
    INTERR(kIntNoFrame);
  }
  throw EngineRaise{};
}

void POPANDRESETCURREX() {
  RESETEX(POLLEX());
  POPEX();
}

ExFrame::~ExFrame() {
  if (!popped_ && STACKX > 0) --STACKX;
}

void ExFrame::pop() {
  if (popped_) return;
  popped_ = true;
  POPEX();
}

void ExFrame::popAndReset() {
  if (popped_) return;
  popped_ = true;
  POPANDRESETCURREX();
  RESETEX(EX_ERROR);
}

// ---- Temporary memory levels ----------------------------------------------------
//
// A block is one zero-filled allocation: an 8-byte header (total size, bytes in
// use including the header, next block) followed by the space handed out. The
// header is kept in a C++ struct; its 8 bytes are still counted in the sizes, so
// a block holds max(request + 8, 256) bytes. Handed-out pieces are
// aligned to 8 bytes (the rounding never takes more than the block has).

namespace {

constexpr uint32_t kMemHeader = 8;
constexpr int kMemLevels = 6;

struct MemBlock {
  uint32_t total;  // bytes, header included
  uint32_t used;   // bytes in use, header included
  MemBlock *next;
  alignas(16) unsigned char data[1];
};

MemBlock *MEMPTRS[kMemLevels] = {};

// Frees a chain from its last block back to its first.
void freeChain(MemBlock *&head) {
  MemBlock *reversed = nullptr;
  while (head != nullptr) {
    MemBlock *next = head->next;
    head->next = reversed;
    reversed = head;
    head = next;
  }
  while (reversed != nullptr) {
    MemBlock *next = reversed->next;
    OSDEALLOC(reversed);
    reversed = next;
  }
}

}  // namespace

int16_t ACTMEMPTR = -1;

void MARKM() {
  ++ACTMEMPTR;
  if (ACTMEMPTR < kMemLevels) {
    // A new level starts with an empty chain (an old chain would have been
    // freed by POPM).
    MEMPTRS[ACTMEMPTR] = nullptr;
  }
}

void *GETM(uint16_t size) {
  if (size == 0) return nullptr;
  if (ACTMEMPTR < 0) {
    ACTMEMPTR = 0;
    MEMPTRS[0] = nullptr;
  }
  MemBlock *&head = MEMPTRS[ACTMEMPTR < kMemLevels ? ACTMEMPTR : kMemLevels - 1];
  MemBlock **link = &head;
  for (MemBlock *b = head; b != nullptr; b = b->next) {
    if (b->total - b->used >= size) {
      unsigned char *p = b->data + (b->used - kMemHeader);
      uint32_t step = (static_cast<uint32_t>(size) + 7u) & ~7u;
      b->used = b->used + step > b->total ? b->total : b->used + step;
      return p;
    }
    link = &b->next;
  }
  uint32_t total = static_cast<uint32_t>(size) + kMemHeader;
  if (total < 256) total = 256;
  void *mem = nullptr;
  if (OSALLOC(static_cast<uint32_t>(offsetof(MemBlock, data)) + (total - kMemHeader), &mem) != 0 ||
      mem == nullptr) {
    KLERROR(KLERR_NO_MEMORY);
  }
  std::memset(mem, 0, offsetof(MemBlock, data) + (total - kMemHeader));
  MemBlock *b = static_cast<MemBlock *>(mem);
  b->total = total;
  uint32_t step = (static_cast<uint32_t>(size) + 7u) & ~7u;
  b->used = kMemHeader + step > total ? total : kMemHeader + step;
  b->next = nullptr;
  *link = b;
  return b->data;
}

void POPM() {
  if (ACTMEMPTR < 0) return;
  if (ACTMEMPTR < kMemLevels) freeChain(MEMPTRS[ACTMEMPTR]);
  --ACTMEMPTR;
}

void POPMALL() {
  // Most calls never take temporary memory: level 0 with an empty chain.
  if (ACTMEMPTR == 0 && MEMPTRS[0] == nullptr) {
    ACTMEMPTR = -1;
    return;
  }
  while (ACTMEMPTR >= 0) POPM();
}

int MemLevelBlocks(uint32_t *sizes, int max) {
  if (ACTMEMPTR < 0) return 0;
  int n = 0;
  for (MemBlock *b = MEMPTRS[ACTMEMPTR < kMemLevels ? ACTMEMPTR : kMemLevels - 1]; b != nullptr;
       b = b->next) {
    if (n < max && sizes != nullptr) sizes[n] = b->total;
    ++n;
  }
  return n;
}

// ---- Resource checks --------------------------------------------------------------

int16_t CKSTACK(uint16_t bytes) {
  if (OSCKSTK(bytes)) return 1;
  return SETKLERROR(KLERR_NO_STACK);
}

int16_t CKMEM(uint16_t bytes) {
  if (OSMEMREQ(static_cast<int32_t>(bytes) + 512)) return 1;
  return SETKLERROR(KLERR_NO_MEMORY);
}

}  // namespace kl
