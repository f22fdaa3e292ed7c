// The content of a demo VELMOR database: the rows of Estproma, PrecoCli and
// AliqBase, made up deterministically from a seed and the three table sizes,
// and handed out in primary-key order or, for a database laid out as one that
// grew by inserts over the years, the same rows in a seeded random order.
// Nothing here touches a database; demo.h writes these rows through the
// data-access layer, in the order they are handed out.
//
// What the data looks like, so that the programs meet the cases they must
// handle: several branches (1, 2, 3, 5), branch 1 the largest; the same
// product codes in several branches; list prices with four decimals, with two,
// whole and zero, some ending in exactly half a cent; customer prices a little
// below the list price, on average three per product, for about 85% of the
// products (so some products of branch 1 have no customer price at all); tax
// regions "1" (most), "2", "01", " 1", "", "1 ", "3", "10", "SP" and NULL.
// The same seed and sizes always give the same rows, and each table draws
// from its own stream, so resizing one table leaves the others' values alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dbtool {

struct DemoSizes {
  int64_t estproma = 1000;
  int64_t precoCli = 3000;
  int64_t aliqBase = 1000;
  uint64_t seed = 1;
};

// The order in which the rows are handed out, and so stored: in primary-key
// order, or the same rows shuffled by the seed (the same seed, the same
// order), as in tables filled over the years or copied in by another program.
enum class DemoOrder { kKey, kShuffled };

// The tables' columns: the demo's few (the fields the programs use, integer
// Formula), or the wider ones of a working database, with more columns per
// row and a text Formula in PrecoCli's key (demo.h lists them).
enum class DemoSchema { kDemo, kWide };

struct DemoLayout {
  DemoOrder order = DemoOrder::kKey;
  DemoSchema schema = DemoSchema::kDemo;
};

// The names of the orders and schemas, as options spell them ("key",
// "shuffled"; "demo", "wide").
const char* DemoOrderName(DemoOrder order);
const char* DemoSchemaName(DemoSchema schema);

// The text of customer price formula 1..3 in the wide schema; the texts sort
// as the numbers do, so both schemas share one key order.
const char* FormulaText(int32_t formula);

struct EstpromaRow {
  int32_t filial;
  int32_t codReduz;
  std::string descricao;   // at most 40 characters (UTF-8)
  int64_t lista1;          // ten-thousandths
};

struct PrecoCliRow {
  int32_t filial;
  int32_t codClifor;
  int32_t codReduz;
  int32_t formula;
  int64_t preco;           // ten-thousandths
};

struct AliqBaseRow {
  int32_t filial;
  int32_t codReduz;
  std::optional<std::string> regiaofisc;   // nullopt: NULL
  double aliquota;
};

class DemoData {
 public:
  // Plans the products (a few bytes per Estproma row are kept in memory).
  // Throws std::invalid_argument for a negative size, a size beyond the
  // largest supported, or customer prices asked for with no product.
  explicit DemoData(const DemoSizes& sizes, DemoOrder order = DemoOrder::kKey);

  const DemoSizes& Sizes() const { return sizes_; }

  // Each calls `row` once per row, exactly as many times as the table's size
  // says: in primary-key order, or with DemoOrder::kShuffled the same rows in
  // the order of a shuffle seeded by the seed and the table (the whole table
  // is then held in memory, some 30 to 80 bytes a row).
  void Estproma(const std::function<void(const EstpromaRow&)>& row) const;
  void PrecoCli(const std::function<void(const PrecoCliRow&)>& row) const;
  void AliqBase(const std::function<void(const AliqBaseRow&)>& row) const;

  // The largest size accepted for any table.
  static constexpr int64_t kMaxRows = 100'000'000;

 private:
  struct Product {
    int32_t filial;
    int32_t codReduz;
    int64_t lista1;
    bool hasPrices;
  };
  void EstpromaInKeyOrder(const std::function<void(const EstpromaRow&)>& row) const;
  void PrecoCliInKeyOrder(const std::function<void(const PrecoCliRow&)>& row) const;
  void AliqBaseInKeyOrder(const std::function<void(const AliqBaseRow&)>& row) const;

  DemoSizes sizes_;
  DemoOrder order_;
  std::vector<int32_t> branches_;   // the branches that have products
  std::vector<Product> products_;   // in (Filial, Cod_Reduz) order
  int32_t maxCode_ = 0;
};

}  // namespace dbtool
