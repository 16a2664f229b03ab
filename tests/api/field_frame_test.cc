// The field functions on a table handle's buffer run in the light call frame.
// It must answer as the full frame does: the same checks and codes, outputs
// cleared on a failure, and nothing of the frame left behind; whatever is
// left over at its end (memory taken, a latched code) takes the full way out.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/api/engine_api.h"
#include "engine/api/handles.h"
#include "engine/api/session.h"
#include "engine/core/errors.h"
#include "tests/api/api_env.h"
#include "tests/support/fault_platform.h"

namespace kl::testing {
namespace {

class FieldFrameTest : public ApiEnv {
 protected:
  void SetUp() override {
    ApiEnv::SetUp();
    Make("T", 3, true);
    t_ = Open("T");
    ASSERT_NE(t_, 0);
    ASSERT_EQ(KLRECBUFOPEN(t_, &r_), 0);
    ASSERT_EQ(KLRECGET(t_, r_), 0);
  }
  // Nothing of a call's frame is left: no frame, memory level or exception.
  static void ExpectNoFrameLeft() {
    EXPECT_EQ(STACKX, 0);
    EXPECT_EQ(ACTMEMPTR, -1);
    EXPECT_EQ(EXVECTOR, 0);
  }
  TABLEHANDLE t_ = 0;
  RECORDHANDLE r_ = 0;
};

TEST_F(FieldFrameTest, MemoryCheckAndCodesAsInTheFullFrame) {
  int32_t id = 7;
  int16_t blank = 5;
  char text[16] = "old";
  double price = 1.5;
  {
    FaultPlatform fp;
    fp.setFreeMemory(2048 + 512);  // a call wants more than 2048 + 512 bytes
    EXPECT_EQ(KLGETLONG(r_, 1, &id), KLERR_NO_MEMORY);
    EXPECT_EQ(KLFLDBLANK(r_, 1, &blank), KLERR_NO_MEMORY);
    EXPECT_EQ(KLGETALPHA(r_, 2, sizeof text, text), KLERR_NO_MEMORY);
    EXPECT_EQ(KLGETDOUB(r_, 3, &price), KLERR_NO_MEMORY);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(blank, 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(price, 0.0);
    ExpectNoFrameLeft();
    fp.setFreeMemory(2048 + 513);
    EXPECT_EQ(KLGETLONG(r_, 1, &id), 0);
  }
  EXPECT_EQ(id, 10);
  // A failed check sets its code; the next call starts clean.
  EXPECT_EQ(KLGETLONG(r_, 4, &id), KLERR_INVALID_FIELD_HANDLE);
  ExpectNoFrameLeft();
  EXPECT_EQ(KLGETALPHA(r_, 2, sizeof text, text), 0);
  EXPECT_STREQ(text, "item1");
  EXPECT_EQ(KLFLDBLANK(r_, 3, &blank), 0);
  EXPECT_EQ(blank, 0);
  // A closed buffer is refused as before.
  ASSERT_EQ(KLRECBUFCLOSE(r_), 0);
  EXPECT_EQ(KLGETLONG(r_, 1, &id), KLERR_INVALID_RECORD_HANDLE);
  ExpectNoFrameLeft();
}

TEST_F(FieldFrameTest, WhatIsLeftAtTheEndTakesTheFullWayOut) {
  // A raise inside ends the work with its code.
  EXPECT_EQ(KlLightCall([] { KLERROR(KLERR_TABLE_CORRUPT); }), KLERR_TABLE_CORRUPT);
  ExpectNoFrameLeft();
  // Temporary memory taken after all is freed.
  EXPECT_EQ(KlLightCall([] { ASSERT_NE(GETM(100), nullptr); }), 0);
  ExpectNoFrameLeft();
  // A device error trapped during the call becomes the call's code.
  EXPECT_EQ(KlLightCall([] { HW_ERROR_CODE = KLERR_HARDWARE; }), KLERR_HARDWARE);
  ExpectNoFrameLeft();
  EXPECT_EQ(ISAM_STATE, 1);
  // A latched error that leaves files in doubt stops the engine.
  EXPECT_EQ(KlLightCall([] { INT_ERROR_CODE = 203; }), 203);
  EXPECT_EQ(ISAM_STATE, 2);
  int32_t id = 0;
  EXPECT_EQ(KLGETLONG(r_, 1, &id), 79);
  ExpectNoFrameLeft();
}

// Whichever way a field call takes, it leaves the buffer's table current as
// the handle check does, and answers a failed check with the check's code.
TEST_F(FieldFrameTest, TheCallMakesItsTableCurrentAsTheHandleCheckDoes) {
  Make("U", 2);
  TABLEHANDLE u = Open("U");
  RECORDHANDLE ru = 0;
  ASSERT_NE(u, 0);
  ASSERT_EQ(KLRECBUFOPEN(u, &ru), 0);
  ASSERT_EQ(KLRECGET(u, ru), 0);
  struct Current {
    int16_t bhndl, sxfld;
    RD *rd;
    RCB *rcb;
    TableEntry *tbuf;
    RCB *sxrcb;
    bool operator==(const Current &o) const {
      return bhndl == o.bhndl && sxfld == o.sxfld && rd == o.rd && rcb == o.rcb &&
             tbuf == o.tbuf && sxrcb == o.sxrcb;
    }
  };
  auto now = [] { return Current{CURRBHNDL, CURRSXFLD, CURRRD, CURRRCB, CURRTBUF, CURRSXRCB}; };
  Current want[2];
  ASSERT_EQ(ISVALIDHANDLE(t_), 1);
  want[0] = now();
  ASSERT_EQ(ISVALIDHANDLE(u), 1);
  want[1] = now();
  int32_t id = 0;
  int16_t blank = 0;
  char text[16];
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(KLGETLONG(r_, 1, &id), 0);
    EXPECT_TRUE(now() == want[0]);
    EXPECT_EQ(KLFLDBLANK(ru, 2, &blank), 0);
    EXPECT_TRUE(now() == want[1]);
    EXPECT_EQ(KLGETALPHA(r_, 2, sizeof text, text), 0);
    EXPECT_TRUE(now() == want[0]);
    EXPECT_EQ(FHNDLLIST[BASEHANDLE(t_)].lastSxField, 0);
    EXPECT_EQ(FHNDLLIST[BASEHANDLE(t_)].lastSxRcb, nullptr);
  }
  struct Case {
    int16_t code;
    int16_t want;
  } cases[] = {
      {KLGETALPHA(r_, 1, sizeof text, text), KLERR_TYPE_MISMATCH},
      {KLGETDATE(r_, 2, &id), KLERR_TYPE_MISMATCH},
      {KLGETLONG(r_, 1, nullptr), KLERR_INVALID_ARGUMENT},
      {KLFLDBLANK(ru, 1, nullptr), KLERR_INVALID_ARGUMENT},
      {KLGETALPHA(r_, 2, 3, text), KLERR_BUFFER_TOO_SMALL},
      {KLGETLONG(r_, 0, &id), KLERR_INVALID_FIELD_HANDLE},
      {KLFLDBLANK(0, 1, &blank), KLERR_INVALID_RECORD_HANDLE},
      {KLGETLONG(static_cast<RECORDHANDLE>(MAXRECBUFS + 1), 1, &id), KLERR_INVALID_RECORD_HANDLE},
      {KLGETLONG(r_, 1, &id), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.code, c.want);
  ExpectNoFrameLeft();
  // Not running: the state check's code.
  ASSERT_EQ(KLEXIT(), 0);
  EXPECT_EQ(KLGETLONG(r_, 1, &id), KLERR_NOT_INITIALIZED);
  ExpectNoFrameLeft();
}

}  // namespace
}  // namespace kl::testing
