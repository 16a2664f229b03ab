// Table file headers and relation descriptors: layout, round trip, damaged
// headers and blocks, primary index checks, the descriptor chain.
#include <unistd.h>

#include "engine/storage/compare.h"
#include "engine/storage/names.h"
#include "tests/storage/storage_fixture.h"

namespace kl::testing {
namespace {

// Checks table files from both sides: engine calls create, save and find tables, while the tests
// compare or damage the raw bytes on disk and look at the descriptor a find gives back.
// Descriptors sit on one shared chain, and a name already on it gives the same descriptor again,
// so a test has to drop a descriptor before a find will read changed bytes. Find problems come
// back as a code in REGFINDCODE, whereas damage met while reading blocks is raised and becomes
// EngineDo's result. AVAILHANDLES and the chain head serve as leak checks after refused opens.
class TableFileTest : public StorageTest {};

TEST_F(TableFileTest, NewTableSizesFollowTheFieldList) {
  struct Case {
    const char *what;
    uint8_t fileType;
    std::vector<Field> fields;
    uint16_t keyFields;
    uint16_t recSize, hdrSize, blockKB, perBlock, indexRecSize;
  };
  // The header is 88 fixed bytes, 2 per field type, 4 per pointer (one more than the fields), a
  // 79-byte file name and the field names with their NULs. For A20 + S that is 88 + 4 + 12 + 79 +
  // 9 = 192. A block loses 6 bytes to its own header, so (1024 - 6) / 22 gives 46 records.
  const std::vector<Case> cases = {
      {"A20 + S unkeyed", kFileUnkeyed, NameQtyFields(), 0, 22, 192, 1, 46, 0},
      // 3 x 400 + 6 = 1206 bytes: 2-KB blocks of 5 records.
      {"400-byte keyed", kFileKeyed, {{"K", TypeLong()}, {"Pad", TypeAlpha(255)}, {"Pad2", TypeAlpha(141)}},
       1, 400, 88 + 6 + 16 + 79 + 2 + 4 + 5, 2, 5, 10},
      // Unkeyed types need room for one record only.
      {"1000-byte unkeyed", kFileUnkeyed, {{"A", TypeAlpha(250)}, {"B", TypeAlpha(250)}, {"C", TypeAlpha(250)}, {"D", TypeAlpha(250)}},
       0, 1000, 88 + 8 + 20 + 79 + 8, 1, 1, 0},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    // RCREATE takes the file name first and the field names after it. The pointers lead into
    // tc.fields, which outlives the call.
    std::vector<const char *> names{"c:\\tmp\\SIZES.DB"};
    std::vector<uint16_t> types;
    for (const Field &f : tc.fields) {
      names.push_back(f.name.c_str());
      types.push_back(f.type);
    }
    RD *rd = nullptr;
    ASSERT_EQ(EngineDo([&] {
                rd = RCREATE(tc.fileType, names.data(), static_cast<uint16_t>(types.size()), types.data(),
                             tc.keyFields);
              }),
              0);
    EXPECT_EQ(rd->recSize, tc.recSize);
    EXPECT_EQ(rd->hdrSize, tc.hdrSize);
    EXPECT_EQ(rd->blockKB, tc.blockKB);
    EXPECT_EQ(TCAPACITY(rd), tc.perBlock);
    // The value is -1 while the file does not exist on disk yet. An open file has a handle above
    // 0, and a saved and closed one has 0.
    EXPECT_EQ(rd->fileHandle, -1);
    // The offsets hold one entry more than the fields, and the last one is the end of the record.
    EXPECT_EQ(rd->fieldOffsets.back(), tc.recSize);
    EXPECT_EQ(CURRRDCHAIN(), rd);
    if (tc.keyFields) {
      ASSERT_NE(rd->indexRD, nullptr);
      // An index record is the key fields plus 6 bytes, here 4 + 6 = 10.
      EXPECT_EQ(rd->indexRD->recSize, tc.indexRecSize);
      EXPECT_EQ(rd->indexRD->hdrSize, 171 + 2 * tc.keyFields);
      EXPECT_EQ(rd->indexRD->fileType, kFilePrimaryIndex);
      EXPECT_EQ(rd->indexRD->indexRoot, 1);
      EXPECT_STREQ(RFILENAME(rd->indexRD), "c:\\tmp\\SIZES.KL");
    } else {
      EXPECT_EQ(rd->indexRD, nullptr);
    }
    // The next case uses the same file name and expects its own descriptor at the head of the
    // chain, so this one has to go first.
    EngineDo([&] { RKILL(rd); });
  }
}

TEST_F(TableFileTest, HeaderRoundTripsThroughTheFile) {
  std::string path = MakeNameQty(50);
  std::string bytes = ReadFileBytes(DosToHost(path));
  // 50 records at 46 to a block fill one block and put 4 in a second. Blocks are written whole, so
  // the file is 192 + 2048 bytes however full the last one is.
  ASSERT_EQ(bytes.size(), 192u + 2 * 1024u);
  EXPECT_EQ(Le16(bytes, 0x00), 22);    // recSize
  EXPECT_EQ(Le16(bytes, 0x02), 192);   // hdrSize
  EXPECT_EQ(bytes[0x04], kFileUnkeyed);
  EXPECT_EQ(bytes[0x05], 1);           // blockKB
  EXPECT_EQ(Le16(bytes, 0x06), 50);    // numRecs
  EXPECT_EQ(Le16(bytes, 0x0C), 2);     // fileBlocks
  EXPECT_EQ(Le16(bytes, 0x21), 2);     // numFields
  EXPECT_EQ(bytes[0x14], 0);           // blocksDirty, stored 0 by a save
  EXPECT_EQ(bytes[0x2A], 0);           // hdrDirty
  EXPECT_EQ(bytes[0x3C], 0);           // writeError
  EXPECT_EQ(bytes[0x39], 3);           // fileVersion
  EXPECT_EQ(Le16(bytes, 0x3A), 2);     // lastWritten
  EXPECT_EQ(Le16(bytes, 0x58), TypeAlpha(20));
  EXPECT_EQ(Le16(bytes, 0x5A), TypeShort());
  // Field names follow the 12 pointer bytes and the 79-byte file-name slot.
  EXPECT_EQ(bytes.substr(88 + 4 + 12 + 79, 9), std::string("Name\0Qty\0", 9));

  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->numRecs, 50);
  EXPECT_EQ(rd->usedBlocks, 2);
  EXPECT_EQ(rd->firstBlock, 1);
  EXPECT_EQ(rd->lastBlock, 2);
  EXPECT_EQ(rd->keyFields, 0);
  EXPECT_EQ(rd->tableRights, 31);
  EXPECT_EQ(rd->fieldRights, 15);
  EXPECT_STREQ(FIELDNAME(rd, 1), "Name");
  EXPECT_STREQ(FIELDNAME(rd, 2), "Qty");
  EXPECT_EQ(FIELDTYPE(rd, 2), TypeShort());
  // FLDOFFSET(rd, 1) is where the first field ends and the second starts, so the 20 is the width
  // of the A20 field. FIELDNAME and FIELDTYPE count fields from 1.
  EXPECT_EQ(FLDOFFSET(rd, 1), 20);
  EXPECT_TRUE(CAPEQUAL(RFILENAME(rd), path.c_str()));
  EXPECT_GT(rd->fileHandle, 0);
}

TEST_F(TableFileTest, LongPathIsKeptInMemoryAndCutInTheNameSlot) {
  // Two 60-character directories make the path longer than the 79-byte slot whatever the temporary
  // directory is called.
  std::string sub = dir.host() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  ASSERT_EQ(system(("mkdir -p " + sub).c_str()), 0);
  std::string path = HostToDos(sub) + "\\LONG.DB";
  ASSERT_GT(path.size(), 79u);
  std::vector<Bytes> recs{NameQty(1)};
  ASSERT_EQ(MakeTable(path, NameQtyFields(), 0, recs), 0);
  std::string bytes = ReadFileBytes(DosToHost(path));
  // The slot begins after the 88 fixed bytes, two types and three pointers. It keeps 78 characters
  // of the path and a closing NUL.
  std::string slot = bytes.substr(88 + 4 + 12, 79);
  EXPECT_EQ(slot[78], '\0');
  EXPECT_EQ(slot.substr(0, 78), path.substr(0, 78));
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  // The full length shows that the name in memory comes from the path given to the find, since the
  // header holds only the cut one.
  EXPECT_EQ(std::string(RFILENAME(rd)).size(), path.size());
}

// Each case damages one thing in a valid header; the table must be refused
// with 6 and its file closed again.
TEST_F(TableFileTest, DamagedHeadersAreRefused) {
  std::string path = MakeNameQty(60);
  const std::string good = ReadFileBytes(DosToHost(path));
  struct Case {
    const char *what;
    void (*damage)(std::string &);
  };
  // The valid file has 60 records in 2 blocks, 2 fields and a 192-byte header, so 3 is already out
  // of range for a block number or for keyFields. A type word holds the code in its low byte and
  // the width in its high byte: 0x58 is the first field's code, 0x5B the second's width. Byte 191
  // is the NUL that ends "Qty". The last case claims 0x7FFFFFFF records where two blocks hold 92.
  const Case cases[] = {
      {"80-byte file", [](std::string &b) { b.resize(80); }},
      {"writeError set", [](std::string &b) { b[0x3C] = 41; }},
      {"no fields", [](std::string &b) { PutLe16(b, 0x21, 0); }},
      {"recSize not the sum of the widths", [](std::string &b) { PutLe16(b, 0x00, 23); }},
      {"blockKB 0", [](std::string &b) { b[0x05] = 0; }},
      {"blockKB 5", [](std::string &b) { b[0x05] = 5; }},
      {"hdrSize beyond the file", [](std::string &b) { PutLe16(b, 0x02, 60000); }},
      {"hdrSize below the descriptors", [](std::string &b) { PutLe16(b, 0x02, 100); }},
      {"too many fields for the header", [](std::string &b) { PutLe16(b, 0x21, 40); }},
      {"type code 11", [](std::string &b) { b[0x58] = 11; }},
      {"short of width 3", [](std::string &b) { b[0x5B] = 3; }},
      {"keyFields above numFields", [](std::string &b) { PutLe16(b, 0x23, 3); }},
      {"firstBlock beyond fileBlocks", [](std::string &b) { PutLe16(b, 0x0E, 9); }},
      {"freeBlock beyond fileBlocks", [](std::string &b) { PutLe16(b, 0x4D, 3); }},
      {"lastWritten beyond fileBlocks", [](std::string &b) { PutLe16(b, 0x3A, 3); }},
      {"field name runs past the header", [](std::string &b) { b[191] = 'x'; }},
      {"an index file in place of the table", [](std::string &b) { b[0x04] = kFilePrimaryIndex; }},
      {"more records than the blocks hold",
       [](std::string &b) { b[0x06] = b[0x07] = b[0x08] = static_cast<char>(0xFF), b[0x09] = 0x7F; }},
  };
  // Taken before the first refused open, so a handle leaked by any case shows up as a lower count.
  const int16_t handles = AVAILHANDLES;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string bytes = good;
    tc.damage(bytes);
    WriteFileBytes(DosToHost(path), bytes);
    // A non-null start value proves that RFIND itself stored the null. EngineDo still returns 0,
    // because a refused table is reported through REGFINDCODE and not raised.
    RD *rd = reinterpret_cast<RD *>(1);
    ASSERT_EQ(EngineDo([&] { rd = RFIND(path.c_str()); }), 0);
    EXPECT_EQ(rd, nullptr);
    EXPECT_EQ(REGFINDCODE, 6);
    EXPECT_EQ(AVAILHANDLES, handles);
    EXPECT_EQ(CURRRDCHAIN(), nullptr);
  }
  // With the good bytes back the same name opens, so the refusals left nothing behind that blocks
  // it.
  WriteFileBytes(DosToHost(path), good);
  EXPECT_NE(Find(path), nullptr);
}

TEST_F(TableFileTest, MissingTableIsNotFound) {
  RD *rd = reinterpret_cast<RD *>(1);
  ASSERT_EQ(EngineDo([&] { rd = RFIND(dir.dosFile("NONE.DB").c_str()); }), 0);
  EXPECT_EQ(rd, nullptr);
  EXPECT_EQ(REGFINDCODE, 120);
}

// Damage inside the blocks is met while reading and raised as 6, never a
// crash or an endless walk. 100 records make three blocks (46, 46, 8).
TEST_F(TableFileTest, DamagedBlocksRaiseCorruption) {
  std::string path = MakeNameQty(100);
  const std::string good = ReadFileBytes(DosToHost(path));
  // Block n starts at 192 + (n - 1) * 1024. Within a block the next number is at +0, the previous
  // one at +2 and lastOffset, the offset of the last record, at +4.
  const size_t blk1 = 192, blk2 = 192 + 1024, blk3 = 192 + 2048;
  struct Case {
    const char *what;
    size_t off;
    uint16_t value;
  };
  // A full block has lastOffset 45 * 22 = 990, so 46 * 22 = 1012 would mean a 47th record. An
  // empty block has -22, which makes -44 impossible, and -22 itself is wrong in the middle of a
  // chain. The loop cases are caught because the block reached does not name the block it was
  // reached from as its previous one.
  const Case cases[] = {
      {"lastOffset not a multiple of recSize", blk2 + 4, 23},
      {"lastOffset beyond the block", blk2 + 4, 46 * 22},
      {"lastOffset below -recSize", blk2 + 4, static_cast<uint16_t>(-44)},
      {"next block beyond fileBlocks", blk1 + 0, 7},
      {"chain ends before lastBlock", blk2 + 0, 0},
      {"next block does not point back", blk3 + 2, 1},
      {"chain loops back to the first block", blk2 + 0, 1},
      {"block names itself as the next", blk2 + 0, 2},
      {"empty block inside the chain", blk2 + 4, static_cast<uint16_t>(-22)},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string bytes = good;
    PutLe16(bytes, tc.off, tc.value);
    WriteFileBytes(DosToHost(path), bytes);
    // The header is intact in these cases, so the find succeeds and the damage is met only by the
    // scan below.
    RD *rd = Find(path);
    ASSERT_NE(rd, nullptr);
    RCB *c = nullptr;
    int seen = 0;
    int16_t code = EngineDo([&] {
      c = ROPEN(rd);
      DTOFIRST(c);
      while (DPTNEXT(c) && seen < 1000) seen++;
    });
    EXPECT_EQ(code, 6);
    // The error has to come before the scan has delivered all 100 records. The limit of 1000 in
    // the loop only stops the test from hanging if a circular chain is not noticed.
    EXPECT_LT(seen, 100);
    EngineDo([&] { RCLOSE(c); });
    // The next case needs a descriptor built from its own bytes, not this one again.
    RFREE1(rd);
  }
}

// Makes an empty keyed table (one key field) and its primary index on disk.
std::string MakeEmptyKeyed(StorageTest *t, const TempDir &dir) {
  std::string path = dir.dosFile("KEYED.DB");
  const char *names[] = {path.c_str(), "Id", "Name"};
  const uint16_t types[] = {TypeShort(), TypeAlpha(10)};
  EXPECT_EQ(EngineDo([&] {
              RD *rd = RCREATE(kFileKeyed, names, 2, types, 1);
              RCB *c = ROPEN(rd);
              RCLOSE(c);
              // Nothing is on disk until this point: RFORGET saves the table and its index before
              // it drops the descriptor. RKILL in its place would leave no files.
              RFORGET(rd);
            }),
            0);
  (void)t;
  return path;
}

TEST_F(TableFileTest, PrimaryIndexIsCheckedAtOpen) {
  std::string path = MakeEmptyKeyed(this, dir);
  std::string xpath = DosToHost(path.substr(0, path.size() - 2) + "KL");
  const std::string goodIndex = ReadFileBytes(xpath);
  // The index header is 171 bytes plus 2 for the one key field, followed by a single 1-KB block.
  ASSERT_EQ(goodIndex.size(), 171u + 2u + 1024u);

  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->fileType, kFileKeyed);
  ASSERT_NE(rd->indexRD, nullptr);
  EXPECT_EQ(rd->indexRD->recSize, 2 + 6);
  // Forgetting the table makes the finds below read the index file again.
  EngineDo([&] { RFORGET(rd); });

  struct Case {
    const char *what;
    void (*damage)(std::string &);
    int16_t code;
  };
  // A stale index gives 8, but 13 takes precedence when the sort order differs as well. An index
  // header that makes no sense gives 7. The correct recSize is 8, a 2-byte key plus 6.
  const Case cases[] = {
      {"version differs", [](std::string &b) { b[0x2C] = static_cast<char>(b[0x2C] + 1); }, 8},
      {"version and sort order differ",
       [](std::string &b) {
         b[0x2C] = static_cast<char>(b[0x2C] + 1);
         b[0x29] = static_cast<char>(b[0x29] + 1);
       },
       13},
      {"index header cut short", [](std::string &b) { b.resize(60); }, 7},
      {"index recSize wrong", [](std::string &b) { PutLe16(b, 0x00, 9); }, 7},
      {"index levels impossible", [](std::string &b) { b[0x20] = 40; }, 7},
  };
  const int16_t handles = AVAILHANDLES;
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string bytes = goodIndex;
    tc.damage(bytes);
    WriteFileBytes(xpath, bytes);
    RD *found = reinterpret_cast<RD *>(1);
    ASSERT_EQ(EngineDo([&] { found = RFIND(path.c_str()); }), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(REGFINDCODE, tc.code);
    // Both the table and its index may have been opened by then, so both handles must be back.
    EXPECT_EQ(AVAILHANDLES, handles);
  }

  // Without its index file the table opens unkeyed.
  ASSERT_EQ(unlink(xpath.c_str()), 0);
  rd = Find(path);
  ASSERT_NE(rd, nullptr);
  // Here a non-null descriptor comes with a nonzero code, so REGFINDCODE alone does not tell
  // whether a find failed.
  EXPECT_EQ(REGFINDCODE, 5);
  EXPECT_EQ(rd->fileType, kFileUnkeyed);
  EXPECT_EQ(rd->keyFields, 0);
  EXPECT_EQ(rd->indexRD, nullptr);
}

TEST_F(TableFileTest, FindsInAnyCaseGiveTheSameDescriptor) {
  std::string path = MakeNameQty(3);
  std::string lower = path;
  for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  RD *a = Find(path);
  RD *b = Find(lower);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // The second find added no entry of its own to the chain.
  EXPECT_EQ(a->nextRD, nullptr);
  // The last three characters, ".DB", are cut off: the chain can be searched by a name without
  // extension, in any case.
  EXPECT_EQ(ISONCHAIN(lower.substr(0, lower.size() - 3).c_str()), 1);
  ASSERT_EQ(EngineDo([&] { RFORGET(a); }), 0);
  EXPECT_EQ(CURRRDCHAIN(), nullptr);
  EXPECT_EQ(ISONCHAIN(path.c_str()), 0);
}

TEST_F(TableFileTest, KillRemovesOnlyFilesThatWereWritten) {
  std::string path = dir.dosFile("GONE.DB");
  const char *names[] = {path.c_str(), "Id", "Name"};
  const uint16_t types[] = {TypeShort(), TypeAlpha(10)};
  ASSERT_EQ(EngineDo([&] {
              RD *rd = RCREATE(kFileKeyed, names, 2, types, 1);
              RCB *c = ROPEN(rd);  // allocates block 1 in memory only
              RCLOSE(c);
              RKILL(rd);
            }),
            0);
  EXPECT_FALSE(FileExists(DosToHost(path)));
  EXPECT_EQ(CURRRDCHAIN(), nullptr);

  std::string kept = MakeEmptyKeyed(this, dir);
  std::string xkept = DosToHost(kept.substr(0, kept.size() - 2) + "KL");
  ASSERT_TRUE(FileExists(xkept));
  RD *rd = Find(kept);
  // Unlike the table above, this one was saved, so the kill has two files to remove, the table and
  // its index.
  ASSERT_EQ(EngineDo([&] { RKILL(rd); }), 0);
  EXPECT_FALSE(FileExists(DosToHost(kept)));
  EXPECT_FALSE(FileExists(xkept));
}

TEST_F(TableFileTest, SaveBumpsVersionsAndKeepsTheIndexInStep) {
  std::string path = MakeEmptyKeyed(this, dir);
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  const uint8_t version = rd->changeVersion;
  const int32_t seq = rd->seqNo;
  RCB *c = nullptr;
  ASSERT_EQ(EngineDo([&] {
              c = ROPEN(rd);
              TOFIRST(c);
              // Marking the block is enough to count as a change; the save does not compare
              // contents.
              DIRTY(c);
              RCLOSE(c);
              RSAVE(rd);
            }),
            0);
  // The version wraps at 255: 253 is followed by 254, and 254 by 0.
  EXPECT_EQ(rd->changeVersion, (version + 1) % 255);
  EXPECT_EQ(rd->seqNo, seq + 1);
  // The index stores a value derived from the table's version. If a save changed one without the
  // other, the next find would refuse the table with 8.
  EXPECT_EQ(rd->indexRD->indexVersion, XIVERSION(rd->changeVersion));
  EXPECT_EQ(rd->fileHandle, 0);
  EXPECT_EQ(READSEQNO(rd), seq + 1);
  // A save with nothing changed writes nothing.
  ASSERT_EQ(EngineDo([&] { RSAVE(rd); }), 0);
  EXPECT_EQ(rd->seqNo, seq + 1);
  // Not shared: CHANGED leaves the sequence number alone.
  ASSERT_EQ(EngineDo([&] { CHANGED(rd); }), 0);
  EXPECT_EQ(rd->seqNo, seq + 1);
  ASSERT_EQ(EngineDo([&] { RFORGET(rd); }), 0);
  EXPECT_NE(Find(path), nullptr);  // the index still matches
}

TEST_F(TableFileTest, IndexNamesAndBlockSizes) {
  RD sx;
  sx.fileType = kFileSxIncremental;
  sx.fileName = "c:\\data\\ORDERS.X05";
  char name[kMaxPathLen + 1];
  MAKEXNAME(name, &sx);
  EXPECT_STREQ(name, "c:\\data\\ORDERS.Y05");
  RD table;
  table.fileType = kFileKeyed;
  table.fileName = "c:\\data\\ORDERS.DB";
  MAKEXNAME(name, &table);
  EXPECT_STREQ(name, "c:\\data\\ORDERS.KL");
  RD other;
  other.fileName = "c:\\data\\orders.db";
  // The names match although they differ in case and extension; the file type decides the second
  // check.
  EXPECT_EQ(ISSXOF(&sx, &other), 1);
  sx.fileType = kFileUnkeyed;
  EXPECT_EQ(ISSXOF(&sx, &other), 0);

  // An unkeyed block must hold one record and a keyed one three, plus 6 bytes. So 1018 + 6 just
  // fits 1 KB and 1019 does not; 3 * 339 + 6 = 1023 fits and 3 * 340 + 6 = 1026 needs 2 KB. In the
  // last two cases MINSLOTS raises a size that would otherwise be 1.
  struct Case {
    uint8_t type;
    uint16_t recSize, minSlots, kb;
  } cases[] = {{kFileUnkeyed, 22, 0, 1}, {kFileUnkeyed, 1018, 0, 1}, {kFileUnkeyed, 1019, 0, 2},
               {kFileKeyed, 339, 0, 1},  {kFileKeyed, 340, 0, 2},     {kFileKeyed, 1350, 0, 4},
               {kFileUnkeyed, 22, 4, 4}, {kFilePrimaryIndex, 12, 2, 2}};
  for (const Case &tc : cases) {
    MINSLOTS = tc.minSlots;
    EXPECT_EQ(CALCSLOTS(tc.type, tc.recSize), tc.kb) << int(tc.type) << " " << tc.recSize;
  }
  // MINSLOTS is global and would enlarge the blocks of tables made later.
  MINSLOTS = 0;
}

TEST_F(TableFileTest, TemporaryTableHasTheSameFieldsAndGoesAway) {
  std::string path = MakeNameQty(2);
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The temporary file is looked for relative to the working directory, which is process-wide and
  // so has to be restored at the end.
  ASSERT_EQ(chdir(dir.host().c_str()), 0);
  RD *tmp = nullptr;
  std::string tmpName;
  int16_t code = EngineDo([&] {
    tmp = TEMPCREATE(rd);
    // A copy, because the name is needed after TEMPKILL has done away with the descriptor.
    tmpName = RFILENAME(tmp);
    RCB *c = ROPEN(tmp);
    TOLAST(c);
    PUTNEXT(c, NameQty(9).data());
    RCLOSE(c);
    RSAVE(tmp);
  });
  // EXPECT and not ASSERT, so that a failure still reaches the chdir back.
  EXPECT_EQ(code, 0);
  if (tmp) {
    EXPECT_EQ(tmp->fileType, kFileUnkeyed);
    EXPECT_EQ(tmp->recSize, rd->recSize);
    EXPECT_STREQ(FIELDNAME(tmp, 2), "Qty");
    EXPECT_TRUE(ISEXTEQUAL(tmpName.c_str(), "DB"));
    // The name is kept in upper case; the file is found case-insensitively.
    FileStatus st;
    EXPECT_EQ(OSFILESTAT(&st, tmpName.c_str()), 0);
    EXPECT_EQ(EngineDo([&] { TEMPKILL(tmp); }), 0);
    EXPECT_NE(OSFILESTAT(&st, tmpName.c_str()), 0);
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(TableFileTest, TemporaryTableNeverTruncatesAFileThatTookItsName) {
  std::string path = MakeNameQty(2);
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.host().c_str()), 0);
  RD *tmp = nullptr;
  // TEMPCREATE only picks a name. The file is created at the first open, which leaves a gap in
  // which the name can be taken.
  ASSERT_EQ(EngineDo([&] { tmp = TEMPCREATE(rd); }), 0);
  // Another program creates a file under the chosen name before the first write.
  // The engine keeps the name in upper case; the directory is found
  // case-insensitively, so build the host path from the last component.
  std::string full = RFILENAME(tmp);
  std::string host = dir.hostFile(full.substr(full.find_last_of("\\/") + 1));
  WriteFileBytes(host, "someone else's data");
  EXPECT_EQ(EngineDo([&] { OPENFILE(tmp); }), 86);
  EXPECT_EQ(ReadFileBytes(host), "someone else's data");
  // Killing the descriptor must also spare the file, since this table did not create it.
  EXPECT_EQ(EngineDo([&] { RKILL(tmp); }), 0);
  EXPECT_EQ(ReadFileBytes(host), "someone else's data");
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace kl::testing

namespace kl::testing {
namespace {

// The table maker's keyed path: records given out of order come back in key
// order, and the table reopens keyed with a matching index.
TEST_F(TableFileTest, MadeKeyedTableReopensInKeyOrder) {
  std::vector<Bytes> recs;
  for (int i = 0; i < 120; i++) {
    // 37 and 120 share no factor, so each key from 1 to 120 comes up exactly once, in the order 1,
    // 38, 75, 112, 29 and so on.
    int key = (i * 37) % 120 + 1;
    recs.push_back(Rec({Short(static_cast<int16_t>(key)), Alpha("n", 10)}));
  }
  std::string path = dir.dosFile("KEYS.DB");
  ASSERT_EQ(MakeTable(path, {{"Id", TypeShort()}, {"Name", TypeAlpha(10)}}, 1, recs), 0);
  RD *rd = Find(path);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->fileType, kFileKeyed);
  EXPECT_EQ(rd->numRecs, 120);
  ASSERT_NE(rd->indexRD, nullptr);
  // At 12 bytes a record a 1-KB block holds 84, so 120 records need more than one block and the
  // index has entries to hold.
  EXPECT_GT(rd->indexRD->indexLevels, 0);
  int expect = 0;
  RCB *c = nullptr;
  ASSERT_EQ(EngineDo([&] {
              c = ROPEN(rd);
              DTOFIRST(c);
              while (uint8_t *t = DPTNEXT(c)) ASSERT_EQ(SHDECODE(t), ++expect);
              RCLOSE(c);
            }),
            0);
  // The loop checks order only for the records it gets; this catches a scan that ends early.
  EXPECT_EQ(expect, 120);
}

}  // namespace
}  // namespace kl::testing
