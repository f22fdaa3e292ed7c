// The header fields a commit moves (header_stamps.h).
#include "platform/db/paradox/header_stamps.h"

#include "platform/db/paradox/format.h"

namespace db::paradox {
namespace {

// A DOS packed date (high word) and time (low word).
uint32_t DosStamp(const std::tm& t) {
  const uint32_t date = static_cast<uint32_t>(((t.tm_year - 80) & 0x7F) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  const uint32_t time = static_cast<uint32_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  return date << 16 | time;
}

// Seconds since 1970 from 2000 on, not beyond a year after `now`.
bool LooksLikeUnixTime(uint32_t v, std::time_t now) { return v >= 946684800u && static_cast<std::time_t>(v) <= now + 366 * 86400; }

}  // namespace

void StampCommit(std::vector<uint8_t>& h, uint8_t version, std::time_t now, const std::tm& local) {
  ++h[0x2D];
  if (version < 5 || h.size() < 0x78) return;
  PutLe16(h.data() + 0x70, Le16(h.data() + 0x70) + 1u);
  const uint32_t stored = Le32(h.data() + 0x60);
  if (version <= 9 && local.tm_year >= 80) PutLe32(h.data() + 0x60, DosStamp(local));
  else if (version > 9 && LooksLikeUnixTime(stored, now)) PutLe32(h.data() + 0x60, static_cast<uint32_t>(now));
}

}  // namespace db::paradox
