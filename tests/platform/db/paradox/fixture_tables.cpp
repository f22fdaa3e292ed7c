// The fixture writer (fixture_tables.h): headers, blocks, the .PX and the
// .MB laid out byte by byte as the format's description gives them.
#include "tests/platform/db/paradox/fixture_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace db::paradox::fixtures {

void Le16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Le16(b, at, v);
  Le16(b, at + 2, v >> 16);
}

namespace {

// The header's variable part: field types, the name pointers, the table
// name, field names (tables only), field numbers and the sort order's name.
std::vector<uint8_t> Header(const Table& t, const std::vector<Field>& fields, bool index, uint8_t fileType,
                            int blockKiB, int recordSize, uint32_t records, int blocks, int root, int levels) {
  const bool level4 = !index && t.version >= 5;
  const size_t nameLen = t.version >= 0x0C ? 261 : 79;
  size_t need = (level4 ? 0x78 : 0x58) + 2 * fields.size() + 4 + nameLen + 2 * fields.size() + t.sortOrderName.size() + 1;
  if (!index) {
    need += 4 * fields.size();
    for (const auto& f : fields) need += f.name.size() + 1;
  }
  const size_t size = (need + 0x7FF) / 0x800 * 0x800;
  std::vector<uint8_t> h(size, 0);
  Le16(h, 0x00, static_cast<uint32_t>(recordSize));
  Le16(h, 0x02, static_cast<uint32_t>(size));
  h[0x04] = fileType;
  h[0x05] = static_cast<uint8_t>(blockKiB);
  Le32(h, 0x06, records);
  Le16(h, 0x0A, static_cast<uint32_t>(blocks));
  Le16(h, 0x0C, static_cast<uint32_t>(blocks));
  Le16(h, 0x0E, blocks ? 1 : 0);
  Le16(h, 0x10, static_cast<uint32_t>(blocks));
  if (index) {
    Le16(h, 0x1E, static_cast<uint32_t>(root));
    h[0x20] = static_cast<uint8_t>(levels);
  }
  Le16(h, 0x21, static_cast<uint32_t>(fields.size()));
  Le16(h, 0x23, index ? 0 : static_cast<uint32_t>(t.keyFields));
  if (level4) Le32(h, 0x25, 0xFF00FF00u);
  h[0x29] = t.sortOrder;
  h[0x39] = t.version;
  Le16(h, 0x3A, static_cast<uint32_t>(blocks));
  size_t p = 0x58;
  if (level4) {
    Le16(h, 0x58, 0x0100u | t.version);
    Le16(h, 0x5A, 0x0100u | t.version);
    Le16(h, 0x64, static_cast<uint32_t>(fields.size() + 1));
    Le16(h, 0x6A, static_cast<uint32_t>(t.codePage));
    p = 0x78;
  }
  for (const auto& f : fields) {
    h[p++] = f.type;
    h[p++] = f.size;
  }
  p += 4;
  if (!index) p += 4 * fields.size();
  std::memcpy(h.data() + p, t.name.data(), std::min(t.name.size(), nameLen - 1));
  p += nameLen;
  if (!index)
    for (const auto& f : fields) {
      std::memcpy(h.data() + p, f.name.data(), f.name.size());
      p += f.name.size() + 1;
    }
  for (size_t i = 0; i < fields.size(); ++i, p += 2) Le16(h, p, static_cast<uint32_t>(i + 1));
  std::memcpy(h.data() + p, t.sortOrderName.data(), t.sortOrderName.size());
  return h;
}

// Blocks of `per` records each, chained in order; the file ends after the
// last block's used part when `shortLast`.
void AppendBlocks(std::vector<uint8_t>& file, const std::vector<std::vector<uint8_t>>& records, size_t per,
                  int blockBytes, bool shortLast, size_t firstNumber = 1, bool chain = true) {
  const size_t n = (records.size() + per - 1) / per;
  for (size_t b = 0; b < n; ++b) {
    std::vector<uint8_t> block(static_cast<size_t>(blockBytes), 0);
    const size_t count = std::min(per, records.size() - b * per);
    const size_t rs = records.front().size();
    if (chain) {
      Le16(block, 0, b + 1 < n ? static_cast<uint32_t>(firstNumber + b + 1) : 0);
      Le16(block, 2, b > 0 ? static_cast<uint32_t>(firstNumber + b - 1) : 0);
    }
    Le16(block, 4, static_cast<uint32_t>(static_cast<uint16_t>((count - 1) * rs)));
    for (size_t r = 0; r < count; ++r) std::copy(records[b * per + r].begin(), records[b * per + r].end(), block.begin() + 6 + static_cast<long>(r * rs));
    if (shortLast && b + 1 == n) block.resize(6 + count * rs);
    file.insert(file.end(), block.begin(), block.end());
  }
}

}  // namespace

int FieldBytes(const Field& f) {
  switch (f.type) {
    case kDate: case kLong: case 0x14: case 0x16: return 4;
    case kShort: return 2;
    case kMoney: case kNumber: case 0x15: return 8;
    case kLogical: return 1;
    case kBcd: return 17;
    default: return f.size;   // alpha, bytes and the BLOb types
  }
}

int RecordSize(const Table& t) {
  int n = 0;
  for (const auto& f : t.fields) n += FieldBytes(f);
  return n;
}

int FieldOffset(const Table& t, int field) {
  int n = 0;
  for (int i = 0; i < field; ++i) n += FieldBytes(t.fields[static_cast<size_t>(i)]);
  return n;
}

void Write(const std::string& folder, const Table& t) {
  const int rs = RecordSize(t);
  const int bs = t.blockKiB * 1024;
  const size_t per = t.recordsPerBlock ? static_cast<size_t>(t.recordsPerBlock) : static_cast<size_t>((bs - 6) / rs);
  const int blocks = static_cast<int>((t.records.size() + per - 1) / per);
  const bool keyed = t.keyFields > 0 || t.markedKeyed;
  std::vector<uint8_t> db = Header(t, t.fields, false, keyed ? 0 : 2, t.blockKiB, rs, static_cast<uint32_t>(t.records.size()), blocks, 0, 0);
  if (!t.records.empty()) AppendBlocks(db, t.records, per, bs, t.shortLastBlock);
  WriteFile(folder + "/" + t.name + ".DB", db);
  if (t.keyFields == 0) return;

  // The .PX: one entry per data block (its first key, its number, its
  // count), and above them a root when they fill more than one block.
  int keySize = 0;
  for (int i = 0; i < t.keyFields; ++i) keySize += FieldBytes(t.fields[static_cast<size_t>(i)]);
  const int ers = keySize + 6;
  const int pbs = t.pxBlockKiB * 1024;
  const size_t perIndex = static_cast<size_t>((pbs - 6) / ers);
  std::vector<std::vector<uint8_t>> entries;
  std::vector<size_t> counts;
  for (int b = 0; b < blocks; ++b) {
    const size_t first = static_cast<size_t>(b) * per, count = std::min(per, t.records.size() - first);
    std::vector<uint8_t> e(t.records[first].begin(), t.records[first].begin() + keySize);
    for (auto v : {Int(b + 1, 2), Int(static_cast<int64_t>(count), 2), Int(0, 2)}) e.insert(e.end(), v.begin(), v.end());
    entries.push_back(std::move(e));
    counts.push_back(count);
  }
  const std::vector<Field> keys(t.fields.begin(), t.fields.begin() + t.keyFields);
  std::vector<uint8_t> px;
  if (entries.size() <= perIndex) {
    px = Header(t, keys, true, 1, t.pxBlockKiB, ers, static_cast<uint32_t>(entries.size()), entries.empty() ? 0 : 1, 1, 1);
    if (!entries.empty()) AppendBlocks(px, entries, perIndex, pbs, t.shortLastBlock);
  } else {
    const size_t leaves = (entries.size() + perIndex - 1) / perIndex;
    if (leaves > perIndex) throw std::runtime_error("fixture too large for a .PX of two levels");
    std::vector<std::vector<uint8_t>> root;
    for (size_t l = 0; l < leaves; ++l) {
      size_t sum = 0;
      for (size_t k = l * perIndex; k < std::min(entries.size(), (l + 1) * perIndex); ++k) sum += counts[k];
      std::vector<uint8_t> e(entries[l * perIndex].begin(), entries[l * perIndex].begin() + keySize);
      for (auto v : {Int(static_cast<int64_t>(l + 1), 2), Int(static_cast<int64_t>(sum & 0x7FFF), 2), Int(0, 2)}) e.insert(e.end(), v.begin(), v.end());
      root.push_back(std::move(e));
    }
    const int total = static_cast<int>(leaves + 1);
    px = Header(t, keys, true, 1, t.pxBlockKiB, ers, static_cast<uint32_t>(entries.size() + root.size()), total, total, 2);
    AppendBlocks(px, entries, perIndex, pbs, false);
    AppendBlocks(px, root, perIndex, pbs, t.shortLastBlock, leaves + 1, false);
  }
  WriteFile(folder + "/" + t.name + ".PX", px);
}

std::vector<uint8_t> Int(int64_t v, int size) {
  std::vector<uint8_t> b(static_cast<size_t>(size));
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = size - 1; i >= 0; --i, u >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(u);
  b[0] ^= 0x80;
  return b;
}

std::vector<uint8_t> Double(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  u = (u >> 63) ? ~u : u | (uint64_t{1} << 63);
  std::vector<uint8_t> b(8);
  for (int i = 7; i >= 0; --i, u >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(u);
  return b;
}

std::vector<uint8_t> Bcd(const std::string& text, int decimals) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string s = negative ? text.substr(1) : text;
  const size_t dot = s.find('.');
  std::string whole = s.substr(0, dot), fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
  fraction.resize(static_cast<size_t>(decimals), '0');
  std::string digits = std::string(static_cast<size_t>(32 - decimals) - whole.size(), '0') + whole + fraction;
  std::vector<uint8_t> b(17, 0);
  b[0] = static_cast<uint8_t>((negative ? 0x40 : 0xC0) | decimals);
  for (size_t i = 0; i < 32; ++i) {
    int d = digits[i] - '0';
    if (negative) d = 15 - d;
    const size_t nib = i + 2;
    b[nib / 2] |= static_cast<uint8_t>(nib % 2 ? d : d << 4);
  }
  return b;
}

std::vector<uint8_t> BlobField(int size, const std::string& leader, uint32_t offset, uint32_t length, uint16_t mod) {
  std::vector<uint8_t> b(static_cast<size_t>(size), 0);
  std::copy(leader.begin(), leader.begin() + static_cast<long>(std::min<size_t>(leader.size(), static_cast<size_t>(size - 10))), b.begin());
  Le32(b, static_cast<size_t>(size - 10), offset);
  Le32(b, static_cast<size_t>(size - 6), length);
  Le16(b, static_cast<size_t>(size - 2), mod);
  return b;
}

Record& Record::Set(int field, const std::vector<uint8_t>& bytes) {
  const Field& f = t_.fields[static_cast<size_t>(field)];
  if (bytes.size() != static_cast<size_t>(FieldBytes(f))) throw std::runtime_error("fixture: wrong size for field " + f.name);
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + FieldOffset(t_, field));
  return *this;
}

Record& Record::Text(int field, const std::string& bytes) {
  std::vector<uint8_t> b(static_cast<size_t>(FieldBytes(t_.fields[static_cast<size_t>(field)])), 0);
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Set(field, b);
}

std::vector<uint32_t> WriteMb(const std::string& path, const std::vector<std::string>& values) {
  // A 4 KiB header block (type 0), then one block of whole 4 KiB units per
  // value: type 2, its size in units, the value's length, a modification
  // number, the value.
  std::vector<uint8_t> mb(4096, 0);
  Le16(mb, 1, 1);
  std::vector<uint32_t> offsets;
  for (const auto& v : values) {
    const size_t units = (9 + v.size() + 4095) / 4096;
    const size_t at = mb.size();
    mb.resize(at + units * 4096, 0);
    mb[at] = 2;
    Le16(mb, at + 1, static_cast<uint32_t>(units));
    Le32(mb, at + 3, static_cast<uint32_t>(v.size()));
    Le16(mb, at + 7, 1);
    std::copy(v.begin(), v.end(), mb.begin() + static_cast<long>(at + 9));
    offsets.push_back(static_cast<uint32_t>(at) | 0xFF);
  }
  WriteFile(path, mb);
  return offsets;
}

Table Prices(const std::string& name, int rows, int perBlock) {
  Table t;
  t.name = name;
  t.version = 0x09;
  t.blockKiB = 2;
  t.pxBlockKiB = 1;
  t.keyFields = 1;
  t.recordsPerBlock = perBlock;
  t.fields = {{"Codigo", kAlpha, 10}, {"Nome", kAlpha, 20}, {"Preco", kMoney, 8}};
  for (int i = 0; i < rows; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "P%05d", i * 2);
    t.records.push_back(Record(t).Text(0, code).Text(1, "Produto " + std::to_string(i)).Set(2, Double(i * 0.25 + 1)).Bytes());
  }
  return t;
}

Table Blobs(const std::string& folder, std::vector<std::vector<std::string>>* values) {
  Table t;
  t.name = "Produtos";
  t.version = 0x0B;
  t.fields = {{"Id", kShort, 2},      {"Foto", kGraphic, 10}, {"Nota", kMemo, 30},
              {"Texto", kFmtMemo, 15}, {"Dados", kBinary, 11}, {"Objeto", kOle, 250},
              {"Obs", kAlpha, 10}};
  const std::string picture("GIF89a\0\x01\x02", 9), longNote(300, 'n'), rtf = "{\\rtf1 negrito}", ole("\x01\x00ole", 5);
  const auto at = WriteMb(folder + "/Produtos.MB", {picture, longNote, rtf});
  t.records.push_back(Record(t)
                          .Set(0, Int(1, 2))
                          .Set(1, BlobField(10, "", at[0], static_cast<uint32_t>(picture.size()), 1))
                          .Set(2, BlobField(30, "curta", 0, 5, 0))
                          .Set(3, BlobField(15, rtf, at[2], static_cast<uint32_t>(rtf.size()), 2))
                          .Set(5, BlobField(250, ole, 0, 5, 0))
                          .Text(6, "um")
                          .Bytes());
  t.records.push_back(Record(t)
                          .Set(0, Int(2, 2))
                          .Set(2, BlobField(30, longNote, at[1], static_cast<uint32_t>(longNote.size()), 1))
                          .Set(4, BlobField(11, "b", 0, 1, 0))
                          .Text(6, "dois")
                          .Bytes());
  if (values) *values = {{picture, "curta", rtf, "", ole}, {"", longNote, "", "b", ""}};
  return t;
}

Table OutsideTheCodePage() {
  Table t;
  t.name = "Clientes";
  t.version = 0x0B;
  t.codePage = 1252;
  t.keyFields = 1;
  t.fields = {{"Id", kShort, 2}, {"Nome", kAlpha, 10}, {"Obs", kAlpha, 10}, {"Preco", kMoney, 8}};
  t.records.push_back(Record(t).Set(0, Int(1, 2)).Text(1, "Caf\x81").Text(2, "ok").Set(3, Double(2.5)).Bytes());
  t.records.push_back(Record(t).Set(0, Int(2, 2)).Text(1, "Jos\xe9").Text(2, "\x90PT\\").Set(3, Double(3.5)).Bytes());
  return t;
}

std::vector<std::string> WriteSampleFolders(const std::string& root) {
  std::vector<std::string> folders;
  auto folder = [&](const std::string& name) {
    folders.push_back(root + "/" + name);
    std::filesystem::create_directories(folders.back());
    return folders.back();
  };
  Write(folder("short-blocks"), Prices("Estproma", 130, 2));
  const std::string blobs = folder("blobs");
  Write(blobs, Blobs(blobs));
  Write(folder("outside-code-page"), OutsideTheCodePage());
  Table old;
  old.name = "Antiga";
  old.version = 0x03;
  old.keyFields = 1;
  old.fields = {{"Codigo", kShort, 2}, {"Nome", kAlpha, 8}, {"Valor", kNumber, 8}};
  for (int i = 1; i <= 20; ++i) old.records.push_back(Record(old).Set(0, Int(i, 2)).Text(1, "\x82t\xe9 " + std::to_string(i)).Set(2, Double(i / 8.0)).Bytes());
  Write(folder("version-3"), old);
  Table wide;
  wide.name = "Chines";
  wide.version = 0x0C;
  wide.codePage = 936;
  wide.blockKiB = 4;
  wide.pxBlockKiB = 2;
  wide.keyFields = 1;
  wide.fields = {{"Id", kLong, 4}, {"Nome", kAlpha, 12}, {"Valor", kBcd, 2}, {"Marca", kBytes, 4}};
  for (int i = 1; i <= 20; ++i)
    wide.records.push_back(Record(wide)
                               .Set(0, Int(i, 4))
                               .Text(1, "\xd6\xd0\xce\xc4" + std::to_string(i))
                               .Set(2, Bcd(std::to_string(i) + ".05", 2))
                               .Set(3, {0x00, static_cast<uint8_t>(i), 0x09, 0xFF})
                               .Bytes());
  Write(folder("code-page-936"), wide);
  return folders;
}

std::vector<std::string> CommandLines(const std::string& command, int& status) {
  std::vector<std::string> lines;
  status = -1;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  status = ::pclose(p);
  return lines;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace db::paradox::fixtures
