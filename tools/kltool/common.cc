// common.cc - code pages, day numbers, fields, the engine session, progress.
#include "tools/kltool/common.h"

#include <fmt/core.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/api/handles.h"
#include "engine/api/session.h"
#include "engine/core/os_layer.h"
#include "engine/core/platform.h"
#include "engine/storage/names.h"

namespace kl::kltool {

void Error(const std::string &what, int16_t code) {
  if (code != 0)
    fmt::print(stderr, "kltool: {}: {} (code {})\n", what, KLERRMSG(code), code);
  else
    fmt::print(stderr, "kltool: {}\n", what);
}

// ---- Code pages --------------------------------------------------------------

namespace {

// Decodes one UTF-8 character at s[*i]; false for a malformed sequence.
bool NextCodePoint(std::string_view s, size_t *i, uint32_t *c) {
  // The lead byte gives the number n of bytes that follow and the top bits of the character. A
  // stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up fits no pattern and is
  // malformed.
  const auto b = static_cast<unsigned char>(s[*i]);
  int n;
  if (b < 0x80) {
    *c = b;
    n = 0;
  } else if ((b & 0xE0) == 0xC0) {
    *c = b & 0x1F;
    n = 1;
  } else if ((b & 0xF0) == 0xE0) {
    *c = b & 0x0F;
    n = 2;
  } else if ((b & 0xF8) == 0xF0) {
    *c = b & 0x07;
    n = 3;
  } else {
    return false;
  }
  // A sequence cut off by the end of s is malformed; the test also keeps the loop below inside s.
  if (*i + n >= s.size()) return false;
  for (int k = 1; k <= n; ++k) {
    const auto cb = static_cast<unsigned char>(s[*i + k]);
    if ((cb & 0xC0) != 0x80) return false;
    *c = *c << 6 | (cb & 0x3F);
  }
  // The smallest character each length may carry. C0 80 decodes to 0 with n = 1, below 0x80, and
  // is refused as overlong. Surrogates (D800 to DFFF) and values above 10FFFF are refused too. *i
  // moves on only after these tests, so on failure it still points at the bad sequence.
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (*c < kMin[n] || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return false;
  *i += n + 1;
  return true;
}

}  // namespace

// Converts the bytes 1 to 255 one at a time into utf8_, with back_ as the reverse map, so later
// conversions need no iconv. Byte 0 is left out: it has no entry in back_, and FromUtf8 refuses a
// zero character.
bool CodePage::Open(const std::string &name, std::string *why) {
  name_ = name;
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *why = fmt::format("iconv does not know the code page \"{}\"", name);
    return false;
  }
  back_.clear();
  ascii_identity_ = true;
  for (int b = 1; b < 256; ++b) {
    char in = static_cast<char>(b);
    char outBuf[8];
    char *ip = &in, *op = outBuf;
    size_t il = 1, ol = sizeof outBuf;
    // Puts cd back into its initial state, so that a failed byte cannot affect the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) {
      // EINVAL means an incomplete sequence: iconv wants another byte after this one, so the
      // encoding is multi-byte.
      if (errno == EINVAL) {
        iconv_close(cd);
        *why = fmt::format("\"{}\" is not a code page of one byte per character", name);
        return false;
      }
      utf8_[b] = "\xEF\xBF\xBD";  // a byte the code page leaves undefined
      continue;
    }
    utf8_[b].assign(outBuf, op);
    size_t i = 0;
    uint32_t c = 0;
    if (NextCodePoint(utf8_[b], &i, &c) && i == utf8_[b].size()) {
      // emplace keeps the first entry, so when two bytes decode to the same character, FromUtf8
      // yields the lower byte. Undefined bytes skip this step and get no way back.
      back_.emplace(c, static_cast<uint8_t>(b));
      if (b < 0x80 && c != static_cast<uint32_t>(b)) ascii_identity_ = false;
    }
  }
  iconv_close(cd);
  return true;
}

void CodePage::AppendUtf8(std::string_view s, std::string *out) const {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII go across in one piece when the code page keeps them.
    size_t j = i;
    // When some byte below 0x80 means another character, j stays at i, nothing is copied in one
    // piece and each byte goes through utf8_.
    if (ascii_identity_)
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out->append(s.data() + i, j - i);
    if (j == s.size()) break;
    out->append(utf8_[static_cast<unsigned char>(s[j])]);
    i = j + 1;
  }
}

bool CodePage::FromUtf8(std::string_view s, std::string *out, std::string *why) const {
  // On failure *out holds the part converted so far, so it is of use only when the result is true.
  out->clear();
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 && ascii_identity_) {
      if (b == 0) {
        *why = "a zero character";
        return false;
      }
      out->push_back(s[i++]);
      continue;
    }
    uint32_t c = 0;
    const size_t at = i;
    if (!NextCodePoint(s, &i, &c)) {
      *why = fmt::format("bytes that are not UTF-8 at character {}", at + 1);
      return false;
    }
    auto it = back_.find(c);
    if (it == back_.end()) {
      std::string ch(s.substr(at, i - at));
      *why = fmt::format("the character \"{}\" (U+{:04X}), which code page {} lacks", ch, c, name_);
      return false;
    }
    out->push_back(static_cast<char>(it->second));
  }
  return true;
}

// ---- Day numbers -------------------------------------------------------------
// The civil-date arithmetic on 400-year eras; day 1 is 0001-01-01, so day
// numbers are the era-based day count from 1 March of year 0 shifted by the
// days from there to 1 January of year 1 (306).

int32_t DayNumber(int year, int month, int day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. For 0001-01-01: y = 0, mp = 10, doy = (1530 + 2) / 5 + 1 - 1 = 306, doe = 306, and
  // the result is 0 + 306 - 306 + 1 = 1. The arguments are not range-checked here.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 306 + 1;
}

void CivilDate(int32_t dayNumber, int *year, int *month, int *day) {
  // Undoes DayNumber's shift: day 1 gives z = 306, the days from 1 March of year 0 to 1 January of
  // year 1. The 64-bit type keeps the sum from overflowing near INT32_MAX.
  const int64_t z = static_cast<int64_t>(dayNumber) - 1 + 306;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era doe is 146096, and
  // (146096 - 100 + 4 - 1) / 365 gives 399; without the last term it would be 146000 / 365 = 400,
  // a year too far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

std::string IsoDate(int32_t dayNumber) {
  int y, m, d;
  CivilDate(dayNumber, &y, &m, &d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

bool ParseIsoDate(std::string_view s, int32_t *dayNumber) {
  // The first dash fixes the year's length: 4 digits in a text of 10 characters, 5 in one of 11.
  // Once the size is checked, the fixed offsets below stay inside s. A text without a dash gives
  // npos and fails here.
  const size_t dash = s.find('-');
  if (dash != 4 && dash != 5) return false;
  if (s.size() != dash + 6 || s[dash + 3] != '-') return false;
  int y = 0, m = 0, d = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == dash || i == dash + 3) continue;
    if (s[i] < '0' || s[i] > '9') return false;
  }
  for (size_t i = 0; i < dash; ++i) y = y * 10 + (s[i] - '0');
  m = (s[dash + 1] - '0') * 10 + (s[dash + 2] - '0');
  d = (s[dash + 4] - '0') * 10 + (s[dash + 5] - '0');
  if (y < 1 || y > 32767 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is already known to be 1 to 12, so the index is in range. 2000-02-29 passes with 28
  // + 1 days; 1900-02-29 fails, as 1900 is no leap year.
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  *dayNumber = DayNumber(y, m, d);
  return true;
}

// ---- Fields --------------------------------------------------------------------

uint16_t Field::Packed() const {
  switch (type) {
    case Type::kAlpha:
      return KLTYPE_ALPHA(width);
    case Type::kNumber:
      return KLTYPE_NUMBER;
    case Type::kCurrency:
      return KLTYPE_CURRENCY;
    case Type::kShort:
      return KLTYPE_SHORT;
    case Type::kDate:
      return KLTYPE_DATE;
    case Type::kLong:
      return KLTYPE_LONG;
  }
  return 0;
}

std::string Field::Spelling() const {
  if (type == Type::kAlpha) return fmt::format("A{}", width);
  return std::string(1, static_cast<char>(type));
}

bool ReadFields(TABLEHANDLE t, std::vector<Field> *fields, int16_t *keyFields) {
  int16_t n = 0;
  if (KLRECNFLDS(t, &n) != 0 || KLKEYNFLDS(t, keyFields) != 0) return false;
  // Opened at the first "N" field and used again for later ones, so a table without such fields
  // needs no buffer. The 0.5 goes into this buffer only; no record is written to the table.
  RECORDHANDLE probe = 0;
  fields->clear();
  for (FIELDHANDLE f = 1; f <= n; ++f) {
    char name[64], type[16];
    if (KLFLDNAME(t, f, sizeof name, name) != 0 || KLFLDTYPE(t, f, sizeof type, type) != 0)
      return false;
    Field fd;
    fd.name = name;
    fd.type = static_cast<Type>(type[0]);
    if (fd.type == Type::kAlpha) fd.width = std::atoi(type + 1);
    if (fd.type == Type::kNumber) {
      // "N" is the type string of long and number fields alike; only a long
      // field refuses a value with a fraction.
      if (probe == 0 && KLRECBUFOPEN(t, &probe) != 0) return false;
      if (KLPUTDOUB(probe, f, 0.5) == KLERR_OUT_OF_RANGE) fd.type = Type::kLong;
    }
    fields->push_back(fd);
  }
  if (probe != 0) KLRECBUFCLOSE(probe);
  return true;
}

// ---- Engine session --------------------------------------------------------------

EngineSession::EngineSession(const std::string &netDir) {
  constexpr int16_t kForceShare = 37;
  // Programs sharing a directory must name the control directory alike (the
  // lock files record it): the full DOS path of the directory, as from its
  // host path ("/apps/ctl" is "c:\\apps\\ctl\\").
  std::string dir = netDir;
  std::string host;
  // A directory that cannot be resolved goes to KLNETINIT as it was given. realpath removes
  // symbolic links and dots, so different spellings of one directory end up as the same name.
  if (!dir.empty() && ResolveDosPath(dir.c_str(), false, &host) == 0) {
    char real[PATH_MAX];
    if (realpath(host.c_str(), real) != nullptr) {
      dir = "c:";
      for (const char *c = real; *c != '\0'; ++c) dir += *c == '/' ? '\\' : *c;
      if (dir.back() != '\\') dir += '\\';
    }
  }
  code_ = dir.empty() ? KLINIT() : KLNETINIT(dir.c_str(), kForceShare, "kltool");
  running_ = code_ == 0;
}

EngineSession::~EngineSession() { Exit(); }

int16_t EngineSession::Exit() {
  if (!running_) return 0;
  // Cleared before KLEXIT is called, so after an early Exit the destructor has nothing left to do
  // and the engine is not stopped twice.
  running_ = false;
  return KLEXIT();
}

// ---- Progress ----------------------------------------------------------------------

Progress::Progress(const char *what, int64_t total) : what_(what), total_(total) {
  // A total of 0 keeps the bar off, and with it the division by total_ in Draw.
  shown_ = total > 0 && isatty(STDERR_FILENO) != 0;
  // Limits the bar to about 200 redraws: 10,000 records give a step of 50. Small totals fall back
  // to a step of 1.
  step_ = total / 200 > 0 ? total / 200 : 1;
}

Progress::~Progress() {
  if (shown_) fmt::print(stderr, "\r\033[K");
}

void Progress::Draw(int64_t done) {
  last_ = done;
  constexpr int kWidth = 40;
  // The empty strings are padded to the wanted widths: 50 of 200 gives 10 equals signs and 30
  // blanks.
  const int filled = static_cast<int>(done * kWidth / total_);
  fmt::print(stderr, "\r{} [{:=<{}}{: <{}}] {}/{}", what_, "", filled, "", kWidth - filled, done,
             total_);
}

// ---- Names ---------------------------------------------------------------------------

bool TablePaths(const std::string &table, std::string *dosBase, int16_t *code) {
  char name[kMaxPathLen + 1];
  char full[kMaxPathLen + 1] = "";
  // The buffers hold kMaxPathLen characters and the end mark, so a longer name is refused before
  // strcpy.
  if (table.size() > static_cast<size_t>(kMaxPathLen)) {
    *code = KLERR_INVALID_TABLE_NAME;
    return false;
  }
  std::strcpy(name, table.c_str());
  *code = KlCall([&] {
    ZAPEXT(name);
    if (VALTBLNAME(name, full)) ZAPEXT(full);
  });
  if (*code != 0) return false;
  *dosBase = full;
  return true;
}

std::string HostPath(const std::string &dosBase, const char *ext) {
  const std::string name = dosBase + "." + ext;
  std::string host;
  if (ResolveDosPath(name.c_str(), true, &host) != 0) return std::string();
  return host;
}

// ---- Journals -----------------------------------------------------------------------

std::string JournalWords(const JournalReport &j) {
  // The first state that applies decides the words, so a live journal is reported as live even if
  // it is also foreign or has a bad header.
  if (!j.present) return std::string();
  if (j.live)
    return "its writer still runs (a save under way): left alone until that program is gone";
  if (j.foreign)
    return fmt::format("it names another table ({}): never played back", j.tableInHeader);
  if (j.badHeader)
    return "its header is damaged or cut (a save that never wrote in place): the next open "
           "deletes it, the table is as its last save left it";
  std::string words = fmt::format(
      "a save did not finish: the next open plays back {} block and header image{} "
      "({} bytes)",
      j.entries, j.entries == 1 ? "" : "s", j.bytes);
  if (!j.detail.empty()) words += " and restores " + j.detail;
  return words;
}

}  // namespace kl::kltool
