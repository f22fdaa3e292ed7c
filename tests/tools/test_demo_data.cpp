// Tests of the demo data generator on its own, over many sizes: exact row
// counts, keys unique and ascending, prices only for products that exist,
// and AliqBase rows on the products' keys.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <tuple>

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

TEST(DemoData, RefusesSizesItCannotMake) {
  EXPECT_THROW(DemoData(DemoSizes{-1, 0, 0, 1}), std::invalid_argument);
  EXPECT_THROW(DemoData(DemoSizes{10, DemoData::kMaxRows + 1, 0, 1}), std::invalid_argument);
  EXPECT_THROW(DemoData(DemoSizes{0, 1, 0, 1}), std::invalid_argument);
  EXPECT_NO_THROW(DemoData(DemoSizes{0, 0, 5, 1}));
}

}  // namespace
