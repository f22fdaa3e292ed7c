// Tests of the demo data generator on its own, over many sizes: exact row
// counts, keys unique and ascending, prices only for products that exist,
// and AliqBase rows on the products' keys; the shuffled order hands out the
// same rows in a seeded order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tools/dbtool/demo_data.h"

namespace {

using dbtool::DemoData;
using dbtool::DemoSizes;

TEST(DemoData, EverySizeGivesExactlyThatManyRowsInKeyOrder) {
  const int64_t products[] = {1, 2, 3, 9, 10, 11, 39, 40, 41, 257};
  for (int64_t e : products) {
    for (int64_t p : {int64_t{0}, int64_t{1}, e, 3 * e, 13 * e + 5}) {
      for (int64_t a : {int64_t{0}, int64_t{1}, e - 1, e, e + 7}) {
        SCOPED_TRACE(testing::Message() << "sizes " << e << "/" << p << "/" << a);
        const DemoData data(DemoSizes{e, p, a, 11});

        std::set<std::pair<int32_t, int32_t>> keys;
        std::pair<int32_t, int32_t> last{INT32_MIN, INT32_MIN};
        data.Estproma([&](const dbtool::EstpromaRow& r) {
          const std::pair k{r.filial, r.codReduz};
          EXPECT_LT(last, k);
          last = k;
          keys.insert(k);
          EXPECT_GE(r.lista1, 0);
        });
        EXPECT_EQ(static_cast<int64_t>(keys.size()), e);

        int64_t prices = 0;
        std::tuple<int32_t, int32_t, int32_t, int32_t> lastPrice{INT32_MIN, 0, 0, 0};
        data.PrecoCli([&](const dbtool::PrecoCliRow& r) {
          const std::tuple k{r.filial, r.codClifor, r.codReduz, r.formula};
          EXPECT_LT(lastPrice, k);
          lastPrice = k;
          EXPECT_TRUE(keys.count({r.filial, r.codReduz}));
          EXPECT_GE(r.preco, 0);
          ++prices;
        });
        EXPECT_EQ(prices, p);

        int64_t rates = 0, onProducts = 0;
        last = {INT32_MIN, INT32_MIN};
        data.AliqBase([&](const dbtool::AliqBaseRow& r) {
          const std::pair k{r.filial, r.codReduz};
          EXPECT_LT(last, k);
          last = k;
          onProducts += static_cast<int64_t>(keys.count(k));
          ++rates;
        });
        EXPECT_EQ(rates, a);
        // As many AliqBase rows on products as there can be; the rest on
        // product codes without an Estproma row.
        EXPECT_EQ(onProducts, std::min(a, e));
      }
    }
  }
}

// Every table's rows as tuples, in the order they are handed out.
struct AllRows {
  std::vector<std::tuple<int32_t, int32_t, std::string, int64_t>> estproma;
  std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t, int64_t>> precoCli;
  std::vector<std::tuple<int32_t, int32_t, std::optional<std::string>, double>> aliqBase;
};

AllRows Collect(const DemoSizes& sizes, dbtool::DemoOrder order) {
  const DemoData data(sizes, order);
  AllRows all;
  data.Estproma([&](const dbtool::EstpromaRow& r) { all.estproma.emplace_back(r.filial, r.codReduz, r.descricao, r.lista1); });
  data.PrecoCli([&](const dbtool::PrecoCliRow& r) {
    all.precoCli.emplace_back(r.filial, r.codClifor, r.codReduz, r.formula, r.preco);
  });
  data.AliqBase(
      [&](const dbtool::AliqBaseRow& r) { all.aliqBase.emplace_back(r.filial, r.codReduz, r.regiaofisc, r.aliquota); });
  return all;
}

// Checks that `shuffled` holds exactly the rows of `keyOrder` (which is
// sorted), in another order.
template <class Rows>
void ExpectSameRowsShuffled(const Rows& keyOrder, Rows shuffled, const char* table) {
  SCOPED_TRACE(table);
  ASSERT_GT(keyOrder.size(), 100u);
  EXPECT_NE(keyOrder, shuffled);
  // Not merely rotated or reversed: far from sorted.
  size_t ascending = 0;
  for (size_t i = 1; i < shuffled.size(); ++i) ascending += shuffled[i - 1] < shuffled[i];
  EXPECT_LT(ascending, shuffled.size() * 3 / 4);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(keyOrder, shuffled);
}

TEST(DemoData, ShuffledOrderHandsOutTheSameRowsInAnOrderFixedByTheSeed) {
  const DemoSizes sizes{257, 771, 300, 11};
  const AllRows key = Collect(sizes, dbtool::DemoOrder::kKey);
  const AllRows shuffled = Collect(sizes, dbtool::DemoOrder::kShuffled);
  ExpectSameRowsShuffled(key.estproma, shuffled.estproma, "Estproma");
  ExpectSameRowsShuffled(key.precoCli, shuffled.precoCli, "PrecoCli");
  ExpectSameRowsShuffled(key.aliqBase, shuffled.aliqBase, "AliqBase");

  const AllRows again = Collect(sizes, dbtool::DemoOrder::kShuffled);
  EXPECT_EQ(shuffled.estproma, again.estproma);
  EXPECT_EQ(shuffled.precoCli, again.precoCli);
  EXPECT_EQ(shuffled.aliqBase, again.aliqBase);
}

TEST(DemoData, FormulaTextsSortAsTheirNumbers) {
  EXPECT_LT(std::string(dbtool::FormulaText(1)), dbtool::FormulaText(2));
  EXPECT_LT(std::string(dbtool::FormulaText(2)), dbtool::FormulaText(3));
  EXPECT_THROW(dbtool::FormulaText(0), std::invalid_argument);
  EXPECT_THROW(dbtool::FormulaText(4), std::invalid_argument);
}

TEST(DemoData, RefusesSizesItCannotMake) {
  EXPECT_THROW(DemoData(DemoSizes{-1, 0, 0, 1}), std::invalid_argument);
  EXPECT_THROW(DemoData(DemoSizes{10, DemoData::kMaxRows + 1, 0, 1}), std::invalid_argument);
  EXPECT_THROW(DemoData(DemoSizes{0, 1, 0, 1}), std::invalid_argument);
  EXPECT_NO_THROW(DemoData(DemoSizes{0, 0, 5, 1}));
}

}  // namespace
