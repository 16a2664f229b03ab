// Message texts: the lookup rules, the internal-error text and the texts whose
// exact spelling (trailing blanks, shared texts) callers compare against.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/api/engine_api.h"

namespace {

// KLERRMSG is checked against a table of codes, by a sweep over 0 to 129 and by comparing the
// results of two calls. Codes without a text, negative ones included, give "Undefined errorcode",
// while those tried from 200 to 250 give a text built around the number in a shared buffer.
struct MsgCase {
  int16_t code;
  const char *text;
};

TEST(Messages, LookupRules) {
  // Neighbouring codes pin the edges of the ranges: 129 and 130, 199 and 200, 250 and 251.
  const MsgCase cases[] = {
      {0, "No error"},
      {1, "Drive not ready"},
      {3, "File is busy "},
      {4, "File is locked "},
      {10, "Sharing violation"},
      {11, "Sharing violation"},
      {14, "Single user but directory is shared"},
      {16, "Undefined errorcode"},
      {21, "Insufficient password rights."},
      {95, "Table is NOT indexed "},
      {107, "Engine not initialized with KLNetInit"},
      {115, "Too many passwords specified"},
      {129, "Not enough swap buffer space to complete operation"},
      {130, "Undefined errorcode"},
      {199, "Undefined errorcode"},
      {-1, "Undefined errorcode"},
      {251, "Undefined errorcode"},
      {-32768, "Undefined errorcode"},
      {200, "Internal error no :      200"},
      {201, "Internal error no :      201"},
      {250, "Internal error no :      250"},
  };
  for (const MsgCase &c : cases) {
    EXPECT_STREQ(KLERRMSG(c.code), c.text) << "code " << c.code;
  }
}

TEST(Messages, EveryDefinedTextFitsItsSlot) {
  int defined = 0;
  size_t longest = 0;
  for (int code = 0; code < 130; ++code) {
    const char *text = KLERRMSG(static_cast<int16_t>(code));
    if (std::strcmp(text, "Undefined errorcode") == 0) continue;
    ++defined;
    longest = std::max(longest, std::strlen(text));
  }
  EXPECT_EQ(defined, 72);
  // Reached by code 129, whose text is 50 characters long; a longer text, or one more defined
  // code, must change these expected values.
  EXPECT_EQ(longest, 50u);
}

TEST(Messages, InternalErrorBufferIsRewrittenByEachCall) {
  const char *first = KLERRMSG(232);
  // Copied before the second call, because first then points at the text for 234.
  std::string copy = first;
  const char *second = KLERRMSG(234);
  EXPECT_EQ(first, second);  // one shared buffer
  EXPECT_EQ(copy, "Internal error no :      232");
  EXPECT_STREQ(second, "Internal error no :      234");
}

}  // namespace
