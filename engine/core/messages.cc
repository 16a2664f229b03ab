// messages.cc - the message table and KLERRMSG.
//
// Codes 0 to 129 map to one of 82 message slots of 60 characters (ERRMAP,
// MESSAGES); codes 200 to 250 are internal-error numbers, shown through the one
// shared INTERROR buffer. Trailing blanks inside the texts are part of them.
#include <cstdio>
#include <cstring>

#include "engine/core/messages.h"

namespace kl {
namespace {

// Codes 0 to 129 are looked up directly. This is both the length of the array in ErrMap and the
// upper bound KLERRMSG tests, so a higher code in kCodeSlots needs a larger value here. It must
// stay at or below 200, or the table range would swallow the internal-error numbers.
constexpr int kNumCodes = 130;
constexpr int kMessageSlots = 82;
// Includes the terminating NUL, so a text may have at most 59 characters; a longer literal does
// not compile.
constexpr int kSlotLen = 60;

// The 82 message slots; "" marks a slot no code uses.
const char MESSAGES[kMessageSlots][kSlotLen] = {
    "No error",                                            // 0
    "Drive not ready",                                     // 1
    "Directory not found",                                 // 2
    "File is busy ",                                       // 3
    "File is locked ",                                     // 4
    "Could not find file",                                 // 5
    "Table is corrupted",                                  // 6
    "Primary index is corrupted",                          // 7
    "Primary index is out of date",                        // 8
    "Record is locked",                                    // 9
    "Sharing violation",                                   // 10
    "Sharing violation",                                   // 11
    "No access to directory",                              // 12
    "Sort for index different from table",                 // 13
    "Single user but directory is shared",                 // 14
    "Multiple KALINOR.NET files found",                    // 15
    "Too many passwords specified",                        // 16
    "Insufficient password rights.",                       // 17
    "Table is write protected",                            // 18
    "Invalid password",                                    // 19
    "Data type mismatch",                                  // 20
    "Argument is out of range",                            // 21
    "Buffer is too small for result",                      // 22
    "Invalid argument",                                    // 23
    "Table is busy",                                       // 24
    "Table is locked",                                     // 25
    "Not enough memory to complete operation",             // 26
    "Not enough disk space to complete operation",         // 27
    "Table was not found",                                 // 28
    "Secondary index was not found",                       // 29
    "Another user deleted record.",                        // 30
    "Secondary index is corrupted",                        // 31
    "Secondary index already open",                        // 32
    "Disk is write protected",                             // 33
    "Record too big for index",                            // 34
    "General hardware error",                              // 35
    "Not enough stack space to complete operation",        // 36
    "No more file handles available",                      // 37
    "Table is full",                                       // 38
    "No more table handles available",                     // 39
    "Invalid date given",                                  // 40
    "Invalid field name",                                  // 41
    "Invalid field handle",                                // 42
    "Invalid table handle",                                // 43
    "Not enough swap buffer space to complete operation",  // 44
    "Engine not initialized",                              // 45
    "Previous fatal error; cannot proceed",                // 46
    "",                                                    // 47
    "Table structures are different",                      // 48
    "Engine already initialized",                          // 49
    "Unable to perform operation on open table",           // 50
    "",                                                    // 51
    "",                                                    // 52
    "No more temporary names available",                   // 53
    "",                                                    // 54
    "",                                                    // 55
    "Record was not found",                                // 56
    "",                                                    // 57
    "",                                                    // 58
    "",                                                    // 59
    "",                                                    // 60
    "Table IS indexed",                                    // 61
    "Table is NOT indexed ",                               // 62
    "Secondary index is out of date",                      // 63
    "Key violation",                                       // 64
    "Could not login on network",                          // 65
    "Table name is invalid",                               // 66
    "",                                                    // 67
    "End of table",                                        // 68
    "Start of table",                                      // 69
    "No more record handles available",                    // 70
    "Invalid record handle",                               // 71
    "Operation on empty table",                            // 72
    "Invalid lock code",                                   // 73
    "Engine not initialized with KLNetInit",               // 74
    "Invalid file name",                                   // 75
    "Invalid unlock",                                      // 76
    "Invalid lock handle",                                 // 77
    "Too many locks on table",                             // 78
    "Invalid sort order table",                            // 79
    "Invalid net type",                                    // 80
    "Invalid directory name",                              // 81
};

// One pair of the sparse list from which ErrMap is built. slot must lie in 0 to 81: KLERRMSG tests
// it only for being negative before it indexes MESSAGES.
struct CodeSlot {
  int16_t code;
  int16_t slot;
};

// Codes left out, such as 16 to 20, have no text. Up to 15 the slot equals the code, and from 70
// to 114 it is the code minus 33 (75 gives 42, "Invalid field handle"). Codes 115 to 129 take the
// texts that the lower codes skip, so their slots follow no formula. If a code were listed twice,
// the later pair would win.
constexpr CodeSlot kCodeSlots[] = {
    {0, 0},     {1, 1},     {2, 2},     {3, 3},     {4, 4},     {5, 5},     {6, 6},
    {7, 7},     {8, 8},     {9, 9},     {10, 10},   {11, 11},   {12, 12},   {13, 13},
    {14, 14},   {15, 15},   {21, 17},   {22, 18},   {30, 20},   {31, 21},   {33, 23},
    {40, 26},   {41, 27},   {50, 30},   {70, 37},   {72, 39},   {73, 40},   {74, 41},
    {75, 42},   {76, 43},   {78, 45},   {79, 46},   {81, 48},   {82, 49},   {83, 50},
    {86, 53},   {89, 56},   {94, 61},   {95, 62},   {96, 63},   {97, 64},   {98, 65},
    {99, 66},   {101, 68},  {102, 69},  {103, 70},  {104, 71},  {105, 72},  {106, 73},
    {107, 74},  {108, 75},  {109, 76},  {110, 77},  {111, 78},  {112, 79},  {113, 80},
    {114, 81},  {115, 16},  {116, 19},  {117, 22},  {118, 24},  {119, 25},  {120, 28},
    {121, 29},  {122, 31},  {123, 32},  {124, 33},  {125, 34},  {126, 35},  {127, 36},
    {128, 38},  {129, 44},
};

// Expands the pair list into an array indexed by code, so a lookup is one access and needs no
// search.
struct ErrMap {
  int16_t slot[kNumCodes];
  // The slot() initializer is needed because a constexpr constructor before C++20 must initialize
  // every member, even though the loop overwrites the zeros.
  constexpr ErrMap() : slot() {
    // Marks every code as having no text before the pairs are entered. Zero would not do as the
    // mark, because slot 0 is "No error" and an unlisted code would then read as success.
    for (int i = 0; i < kNumCodes; ++i) slot[i] = -1;
    for (const CodeSlot &cs : kCodeSlots) slot[cs.code] = cs.slot;
  }
};
// Built during compilation, so no start-up order matters and a pair whose code is outside 0 to 129
// stops the build.
constexpr ErrMap ERRMAP;

// The internal-error text: 44 characters, the number written from position 25.
constexpr char INTERRORTEMPLATE[] = "Internal error no :                         ";
// The 1 taken off is the terminating NUL. The length matters because KLERRMSG writes at a fixed
// offset: 45 bytes in all leave 20 from offset 25 on, ample for three digits and a NUL.
static_assert(sizeof INTERRORTEMPLATE - 1 == 44, "the internal-error text has 44 characters");
// Writable and zero at load, so it holds no text until KLERRMSG copies the template in.
char INTERROR[sizeof INTERRORTEMPLATE];

// Shared answer for unlisted codes within the table and for numbers outside both ranges.
const char UNDEF[] = "Undefined errorcode";

}  // namespace

// The translation block that follows the texts: a mark, a version and a
// signature naming the language of the texts. The engine never reads it.
extern const char TRANSLATEMARK[6];
// A const at namespace scope has internal linkage by default; the extern declarations give these
// arrays external linkage.
extern const unsigned char TRANSLATEVERSION[4];
extern const char TRANSLATESIGNATURE[29];
// Exactly six characters with no terminating NUL, so it must not be passed to string functions.
// The signature below has none either.
const char TRANSLATEMARK[6] = {'$', '*', '$', '*', '$', '*'};
const unsigned char TRANSLATEVERSION[4] = {1, 14, 1, 1};
// Module tag (five letters and three blanks), then the language padded to 21.
const char TRANSLATESIGNATURE[29] = {'K', 'L', 'M', 'S', 'G', ' ', ' ', ' ', 'E', 'N',
                                     'G', 'L', 'I', 'S', 'H', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

}  // namespace kl

// Defined outside namespace kl to match the global C declaration. Results point to static storage,
// so the caller must not free them. No error variable is read or changed.
extern "C" const char *KLERRMSG(int16_t code) {
  using namespace kl;
  // The parameter is signed, so the lower bound keeps a status such as -1 from indexing before the
  // array.
  if (code >= 0 && code < kNumCodes) {
    int16_t slot = ERRMAP.slot[code];
    // Code 21 gives slot 17, "Insufficient password rights."; code 16 gives -1 and so UNDEF.
    return slot < 0 ? UNDEF : MESSAGES[slot];
  }
  // Both ends are included. Numbers with no named constant, such as 222, are formatted as well.
  if (code >= 200 && code <= 250) {
    std::memcpy(INTERROR, INTERRORTEMPLATE, sizeof INTERROR);
    // For 232 the digits go to offsets 25 to 27 and the NUL to 28, which cuts off the template's
    // remaining blanks: the result is the 19-character label, six blanks and "232".
    std::snprintf(INTERROR + 25, sizeof INTERROR - 25, "%d", code);
    return INTERROR;
  }
  // Reached by negative codes, 130 to 199 and anything above 250.
  return UNDEF;
}
