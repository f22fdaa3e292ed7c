// A second, independent Paradox reader-writer for the engine's tests, built on
// pxlib: it writes the sample table that the tests expect (within pxlib's
// known limits: rows appended in key order, 7.x files, minimum integers
// avoided) and dumps any table in the tests' line format.
//   pxlib_peer write FILE ROWS      the sample table, keyed on Id
//   pxlib_peer dump FILE            one line per record in chain order
//   pxlib_peer write-memo FILE MB   a table with a memo field and its .MB
//   pxlib_peer write-bcd FILE       an unkeyed table of an Id and a #4 BCD field
//   pxlib_peer index FILE PX        reads the primary index PX and checks,
//                                   as pxlib does when it attaches one, that
//                                   its level-1 counts add up to FILE's
//                                   records
//   pxlib_peer set FILE REC FIELD X a number field of record REC (0-based,
//                                   chain order) set to X in place
// Line format: fields joined by '|', NULL as "NULL", numbers %.17g, dates
// YYYY-MM-DD, logicals T/F, BCD as pxlib's decimal text, bytes in hex,
// BLOb fields as "BLOB". pxlib reads a NULL long as INT_MIN, so NULLs are
// told by the field's bytes, never by pxlib's value.
extern "C" {
#include <paradox.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool Zero(const char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

int Write(const char* file, int rows) {
  pxdoc_t* d = PX_new();
  struct Def {
    const char* name;
    char type;
    int len;
  } defs[] = {{"Id", pxfLong, 4},   {"Nome", pxfAlpha, 20}, {"Preco", pxfCurrency, 8}, {"Data", pxfDate, 4},
              {"Ativo", pxfLogical, 1}, {"Qtd", pxfShort, 2}, {"Peso", pxfNumber, 8}};
  const int n = 7;
  auto* f = static_cast<pxfield_t*>(std::calloc(n, sizeof(pxfield_t)));
  for (int i = 0; i < n; ++i) {
    f[i].px_fname = PX_strdup(d, defs[i].name);
    f[i].px_ftype = defs[i].type;
    f[i].px_flen = defs[i].len;
  }
  if (PX_create_file(d, f, n, file, pxfFileTypIndexDB) < 0) return 1;
  PX_set_inputencoding(d, "UTF-8");
  PX_set_targetencoding(d, "CP1252");
  d->px_head->px_primarykeyfields = 1;   // written to the header at close
  std::vector<char> rec(static_cast<size_t>(PX_get_recordsize(d)));
  for (int i = 0; i < rows; ++i) {
    std::memset(rec.data(), 0, rec.size());
    char* p = rec.data();
    PX_put_data_long(d, p, 4, i * 3 + 1);
    p += 4;
    if (i % 5) {
      std::string name = "Ação " + std::to_string(i);
      PX_put_data_alpha(d, p, 20, name.data());
    }
    p += 20;
    PX_put_data_double(d, p, 8, i * 1.25 - 100.005);
    p += 8;
    PX_put_data_long(d, p, 4, static_cast<int>(PX_GregorianToSdn(1996, 5, 4) - 1721425 + i));
    p += 4;
    if (i % 3) PX_put_data_byte(d, p, 1, i % 3 == 2 ? 1 : 0);
    p += 1;
    if (i % 7) PX_put_data_short(d, p, 2, static_cast<short>(i % 30000 - 15000));
    p += 2;
    if (i % 11) PX_put_data_double(d, p, 8, i / 7.0);
    PX_put_record(d, rec.data());
  }
  PX_close(d);
  PX_delete(d);
  return 0;
}

// An unkeyed table of an Id and a memo whose values lie in the leader, in a
// suballocated block and in a block of their own of the .MB.
int WriteMemo(const char* file, const char* mbFile) {
  pxdoc_t* d = PX_new();
  auto* f = static_cast<pxfield_t*>(std::calloc(2, sizeof(pxfield_t)));
  f[0].px_fname = PX_strdup(d, "Id");
  f[0].px_ftype = pxfLong;
  f[0].px_flen = 4;
  f[1].px_fname = PX_strdup(d, "Nota");
  f[1].px_ftype = pxfMemoBLOb;
  f[1].px_flen = 20;
  if (PX_create_file(d, f, 2, file, pxfFileTypNonIndexDB) < 0) return 1;
  pxblob_t* b = PX_new_blob(d);
  if (PX_create_blob_file(b, mbFile) < 0) return 1;
  d->px_blob = b;
  const std::string values[] = {"short", std::string(100, 'y'), std::string(2999, 'x')};
  for (int i = 0; i < 3; ++i) {
    char rec[24] = {};
    PX_put_data_long(d, rec, 4, i + 1);
    std::string v = values[i];
    PX_put_data_blob(d, rec + 4, 20, v.data(), static_cast<int>(v.size()));
    PX_put_record(d, rec);
  }
  PX_close_blob(b);
  PX_close(d);
  PX_delete(d);
  return 0;
}

// Values in decimal text, written through pxlib's own BCD encoder.
int WriteBcd(const char* file) {
  pxdoc_t* d = PX_new();
  auto* f = static_cast<pxfield_t*>(std::calloc(2, sizeof(pxfield_t)));
  f[0].px_fname = PX_strdup(d, "Id");
  f[0].px_ftype = pxfLong;
  f[0].px_flen = 4;
  f[1].px_fname = PX_strdup(d, "Valor");
  f[1].px_ftype = pxfBCD;
  f[1].px_flen = 17;
  f[1].px_fdc = 4;
  if (PX_create_file(d, f, 2, file, pxfFileTypNonIndexDB) < 0) return 1;
  const char* values[] = {"0.9999", "-12.5000", "123456789.1234", "0.0000", "-0.0001", "1.0000"};
  int id = 1;
  for (const char* v : values) {
    char rec[21] = {};
    PX_put_data_long(d, rec, 4, id++);
    std::string text = v;
    PX_put_data_bcd(d, rec + 4, 4, text.data());
    PX_put_record(d, rec);
  }
  PX_close(d);
  PX_delete(d);
  return 0;
}

int Dump(const char* file) {
  pxdoc_t* d = PX_new();
  FILE* fp = std::fopen(file, "rb");
  if (!fp || PX_open_fp(d, fp) < 0) return 1;
  PX_set_targetencoding(d, "UTF-8");
  const int n = PX_get_num_fields(d);
  pxfield_t* fields = PX_get_fields(d);
  std::vector<char> rec(static_cast<size_t>(PX_get_recordsize(d)));
  for (int r = 0; r < PX_get_num_records(d); ++r) {
    if (!PX_get_record(d, r, rec.data())) return 1;
    char* p = rec.data();
    std::string line;
    for (int i = 0; i < n; ++i) {
      const int len = fields[i].px_flen;
      if (i) line += '|';
      char buf[64];
      if (Zero(p, len)) {
        line += "NULL";
      } else {
        switch (fields[i].px_ftype) {
          case pxfAlpha: {
            char* v = nullptr;
            if (PX_get_data_alpha(d, p, len, &v) > 0 && v) {
              line += v;
              d->free(d, v);
            }
            break;
          }
          case pxfLong: case pxfAutoInc: {
            long v = 0;
            PX_get_data_long(d, p, len, &v);
            line += std::to_string(static_cast<int>(v));
            break;
          }
          case pxfDate: {
            long v = 0;
            PX_get_data_long(d, p, len, &v);
            int y, m, dd;
            PX_SdnToGregorian(v + 1721425, &y, &m, &dd);
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, dd);
            line += buf;
            break;
          }
          case pxfShort: {
            short v = 0;
            PX_get_data_short(d, p, len, &v);
            line += std::to_string(v);
            break;
          }
          case pxfLogical: {
            char v = 0;
            PX_get_data_byte(d, p, len, &v);
            line += v ? "T" : "F";
            break;
          }
          case pxfCurrency: case pxfNumber: {
            double v = 0;
            PX_get_data_double(d, p, len, &v);
            std::snprintf(buf, sizeof buf, "%.17g", v);
            line += buf;
            break;
          }
          case pxfBCD: {
            char* v = nullptr;
            if (PX_get_data_bcd(d, reinterpret_cast<unsigned char*>(p), fields[i].px_fdc, &v) > 0 && v) {
              line += v;
              d->free(d, v);
            }
            break;
          }
          case pxfBytes:
            for (int k = 0; k < len; ++k) {
              std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(p[k]));
              line += buf;
            }
            break;
          case pxfMemoBLOb: case pxfBLOb: case pxfFmtMemoBLOb: case pxfOLE: case pxfGraphic:
            line += "BLOB";
            break;
          default: line += "?";
        }
      }
      p += len;
    }
    std::puts(line.c_str());
  }
  PX_close(d);
  PX_delete(d);
  std::fclose(fp);
  return 0;
}

int Index(const char* file, const char* pxFile) {
  pxdoc_t* d = PX_new();
  pxdoc_t* px = PX_new();
  if (PX_open_file(d, file) < 0 || PX_open_file(px, pxFile) < 0) return 1;
  if (PX_read_primary_index(px) < 0) return 1;
  // The check PX_add_primary_index makes: the entries pxlib takes for
  // level 1 count the table's records.
  auto* entries = static_cast<pxpindex_t*>(px->px_data);
  long records = 0;
  for (int i = 0; i < px->px_datalen; ++i)
    if (entries[i].level == 1) records += entries[i].numrecords;
  const int rc = records == PX_get_num_records(d) ? 0 : 1;
  std::printf("%d index records, %ld table records at level 1 of %d\n", px->px_datalen, records, PX_get_num_records(d));
  // pxlib never frees the index it read: its entries' keys and their array.
  for (int i = 0; i < px->px_datalen; ++i) px->free(px, entries[i].data);
  px->free(px, px->px_data);
  px->px_data = nullptr;
  PX_close(px);
  PX_delete(px);
  PX_close(d);
  PX_delete(d);
  return rc;
}

// pxlib's own update: the record read, one number changed, written back.
int Set(const char* file, int recno, int field, double value) {
  pxdoc_t* d = PX_new();
  FILE* fp = std::fopen(file, "r+b");
  if (!fp || PX_open_fp(d, fp) < 0) return 1;
  pxval_t** vals = PX_retrieve_record(d, recno);
  if (!vals || field < 0 || field >= PX_get_num_fields(d)) return 1;
  vals[field]->isnull = 0;
  vals[field]->value.dval = value;
  const int rc = PX_update_record(d, vals, recno) < 0 ? 1 : 0;
  for (int i = 0; i < PX_get_num_fields(d); ++i) {
    if (!vals[i]) continue;
    if (i != field && !vals[i]->isnull && vals[i]->type == pxfAlpha) d->free(d, vals[i]->value.str.val);
    d->free(d, vals[i]);
  }
  d->free(d, vals);
  PX_close(d);
  PX_delete(d);
  std::fclose(fp);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) return Write(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "dump") == 0) return Dump(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "set") == 0) return Set(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  if (argc == 4 && std::strcmp(argv[1], "write-memo") == 0) return WriteMemo(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "write-bcd") == 0) return WriteBcd(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "index") == 0) return Index(argv[2], argv[3]);
  std::fprintf(stderr, "usage: pxlib_peer write FILE ROWS | dump FILE | write-memo FILE MB | write-bcd FILE | index FILE PX\n");
  return 2;
}
