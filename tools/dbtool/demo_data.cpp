// Makes up the rows of the demo database (see demo_data.h for what they look
// like). Every draw goes through Rng below, whose results are fixed to the
// bit: the engine of <random> is specified exactly by the standard, its
// distributions are not, so the draws from a range are made here.
#include "tools/dbtool/demo_data.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string_view>

namespace dbtool {
namespace {

class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  // Uniform in [0, n); the modulo bias is far below anything visible for the
  // ranges used here.
  uint64_t Below(uint64_t n) { return gen_() % n; }
  int64_t Between(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1));
  }
  bool Percent(int p) { return Below(100) < static_cast<uint64_t>(p); }

 private:
  std::mt19937_64 gen_;
};

// The attributes of a product code (its description and base price) must not
// depend on the order of the draws, so that a product looks the same in every
// branch: they come from a hash of the seed and the code.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

constexpr uint64_t kEstpromaStream = 0x45535450524f4d41ULL;
constexpr uint64_t kPrecoCliStream = 0x505245434f434c49ULL;
constexpr uint64_t kAliqBaseStream = 0x414c49514241534bULL;
constexpr uint64_t kProductStream = 0x50524f4455544f53ULL;
constexpr uint64_t kShuffleStream = 0x53485546464c4544ULL;

constexpr std::array<int32_t, 4> kBranchNumbers = {1, 2, 3, 5};
constexpr int kFormulas = 3;   // customer price formulas 1..3

constexpr std::array<std::string_view, 32> kNouns = {
    "PARAFUSO SEXTAVADO", "PORCA SEXTAVADA", "ARRUELA LISA", "BROCA AÇO RÁPIDO",
    "CAFÉ TORRADO MOÍDO", "AÇÚCAR CRISTAL", "FEIJÃO CARIOCA", "ARROZ AGULHINHA",
    "ÓLEO DE SOJA", "SABÃO EM PÓ", "DETERGENTE LÍQUIDO", "FARINHA DE TRIGO",
    "MACARRÃO ESPAGUETE", "LEITE INTEGRAL", "CABO FLEXÍVEL", "DISJUNTOR MONOPOLAR",
    "LÂMPADA LED", "TOMADA 2P+T", "FITA ISOLANTE", "TINTA ACRÍLICA",
    "PINCEL CERDAS", "LIXA D'ÁGUA", "MANGUEIRA JARDIM", "TORNEIRA PLÁSTICA",
    "CIMENTO CP II", "ARGAMASSA AC-I", "TUBO PVC", "JOELHO PVC 90",
    "CHAVE DE FENDA", "ALICATE UNIVERSAL", "TRENA AÇO", "LUVA DE RASPA"};
constexpr std::array<std::string_view, 12> kQualifiers = {
    "ZINCADO", "INOX", "TRADICIONAL", "PREMIUM", "ECONÔMICO", "EXTRA",
    "BRANCO", "PRETO", "REFORÇADO", "TIPO 1", "NACIONAL", "IMPORTADO"};
constexpr std::array<std::string_view, 14> kSizes = {
    "1/4", "3/8X2", "5KG", "1KG", "500G", "900ML", "2,5MM", "10A",
    "9W", "18L", "3/4", "50M", "20KG", "CX 100"};

// Cuts a UTF-8 text after `n` characters.
std::string FirstCharacters(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < n; ++chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string Description(uint64_t seed, int32_t code) {
  uint64_t h = Mix(seed ^ kProductStream ^ (static_cast<uint64_t>(code) << 20));
  std::string d(kNouns[h % kNouns.size()]);
  h /= kNouns.size();
  d += ' ';
  d += kQualifiers[h % kQualifiers.size()];
  h /= kQualifiers.size();
  d += ' ';
  d += kSizes[h % kSizes.size()];
  return FirstCharacters(d, 40);
}

// A product's base price in ten-thousandths, from 0.5000 to 9999.9999, most of
// them between 10 and 1000.
int64_t BasePrice(uint64_t seed, int32_t code) {
  Rng r(Mix(seed ^ kProductStream ^ static_cast<uint64_t>(code)));
  const auto tier = r.Below(100);
  if (tier < 30) return r.Between(5'000, 99'999);
  if (tier < 70) return r.Between(100'000, 999'999);
  if (tier < 93) return r.Between(1'000'000, 9'999'999);
  return r.Between(10'000'000, 99'999'999);
}

// Gives a price the shape prices have in practice: most keep four decimals,
// many have two, some are whole, a few are zero, and a few end in exactly half
// a cent (the tie of rounding to two decimals).
int64_t Shape(int64_t count, Rng& r) {
  const auto k = r.Below(100);
  if (k < 1) return 0;
  if (k < 4) return count / 100 * 100 + 50;
  if (k < 36) return count / 100 * 100;
  if (k < 44) return std::max<int64_t>(count / 10000, 1) * 10000;
  return count;
}

// Splits `total` into `parts.size()` shares proportional to `parts` (the
// weights, replaced by the shares), exactly.
void SplitProportionally(int64_t total, std::vector<int64_t>& parts) {
  int64_t weightSum = 0;
  for (auto w : parts) weightSum += w;
  int64_t before = 0, given = 0;
  for (auto& w : parts) {
    before += w;
    // Both factors stay below kMaxRows * 4, so the product fits 64 bits.
    const int64_t upTo = total * before / weightSum;
    w = upTo - given;
    given = upTo;
  }
}

// `k` distinct values of [0, space), ascending; `required` (when >= 0) is one
// of them.
std::vector<int64_t> ChooseSorted(int64_t k, int64_t space, int64_t required, Rng& r) {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(k));
  if (k * 4 >= space) {
    // Selection sampling: one pass over the space, exact count.
    int64_t needed = k;
    for (int64_t i = 0; i < space && needed > 0; ++i) {
      bool take = (i == required);
      if (!take) {
        // The required value, when still ahead, keeps its place.
        const int64_t reserved = required > i ? 1 : 0;
        take = r.Below(static_cast<uint64_t>(space - i - reserved)) <
               static_cast<uint64_t>(needed - reserved);
      }
      if (take) {
        out.push_back(i);
        --needed;
      }
    }
    return out;
  }
  if (required >= 0) out.push_back(required);
  while (static_cast<int64_t>(out.size()) < k) {
    while (static_cast<int64_t>(out.size()) < k) out.push_back(static_cast<int64_t>(r.Below(space)));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

void CheckSize(const char* what, int64_t n) {
  if (n < 0 || n > DemoData::kMaxRows)
    throw std::invalid_argument(std::string("the number of ") + what +
                                " rows must be between 0 and " +
                                std::to_string(DemoData::kMaxRows) + ", not " + std::to_string(n));
}

// Hands out the rows that `make` gives, in key order or shuffled by `seed`
// and the table's `stream` (Fisher-Yates on Rng, so fixed to the bit).
template <class Row>
void HandOut(DemoOrder order, uint64_t seed, uint64_t stream,
             const std::function<void(const std::function<void(const Row&)>&)>& make,
             const std::function<void(const Row&)>& row) {
  if (order == DemoOrder::kKey) {
    make(row);
    return;
  }
  std::vector<Row> rows;
  make([&](const Row& r) { rows.push_back(r); });
  Rng r(Mix(seed ^ kShuffleStream ^ stream));
  for (size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[r.Below(i)]);
  for (const Row& x : rows) row(x);
}

}  // namespace

const char* DemoOrderName(DemoOrder order) { return order == DemoOrder::kKey ? "key" : "shuffled"; }

const char* DemoSchemaName(DemoSchema schema) { return schema == DemoSchema::kDemo ? "demo" : "wide"; }

const char* FormulaText(int32_t formula) {
  static constexpr std::array<const char*, kFormulas> kTexts = {"ATACADO", "ESPECIAL", "VAREJO"};
  if (formula < 1 || formula > kFormulas) throw std::invalid_argument("no customer price formula " + std::to_string(formula));
  return kTexts[static_cast<size_t>(formula - 1)];
}

DemoData::DemoData(const DemoSizes& sizes, DemoOrder order) : sizes_(sizes), order_(order) {
  CheckSize("Estproma", sizes.estproma);
  CheckSize("PrecoCli", sizes.precoCli);
  CheckSize("AliqBase", sizes.aliqBase);

  const int64_t n = sizes.estproma;
  if (n == 0) {
    if (sizes.precoCli > 0)
      throw std::invalid_argument("customer prices (PrecoCli) need at least one product (Estproma row)");
    return;
  }
  // Up to four branches, one more for every ten products; branch 1 is the
  // largest and holds every product code, the others a share of them.
  const size_t nb = static_cast<size_t>(std::clamp<int64_t>(n / 10, 1, 4));
  static const std::vector<std::vector<int64_t>> kWeights = {
      {100}, {55, 45}, {40, 30, 30}, {40, 20, 20, 20}};
  std::vector<int64_t> perBranch = kWeights[nb - 1];
  SplitProportionally(n, perBranch);
  std::sort(perBranch.begin() + 1, perBranch.end(), std::greater<>());  // branch 1 stays largest
  branches_.assign(kBranchNumbers.begin(), kBranchNumbers.begin() + static_cast<long>(nb));

  Rng r(sizes.seed ^ kEstpromaStream);
  const int64_t catalogSize = perBranch[0];
  std::vector<int32_t> catalog(static_cast<size_t>(catalogSize));
  int64_t code = 1001;
  for (auto& c : catalog) {
    c = static_cast<int32_t>(code);
    code += 1 + (r.Below(5) == 0 ? static_cast<int64_t>(r.Below(4)) : 0);
  }
  maxCode_ = catalog.back();

  products_.reserve(static_cast<size_t>(n));
  for (size_t b = 0; b < nb; ++b) {
    int64_t needed = perBranch[b];
    size_t inBranch = 0;
    for (int64_t k = 0; k < catalogSize && needed > 0; ++k) {
      if (r.Below(static_cast<uint64_t>(catalogSize - k)) >= static_cast<uint64_t>(needed)) continue;
      --needed;
      const int32_t c = catalog[static_cast<size_t>(k)];
      const int64_t list = BasePrice(sizes.seed, c) * r.Between(95, 105) / 100;
      bool hasPrices = r.Percent(85);
      // Branch 1 starts with a product that has customer prices and one that
      // has none, whatever the seed.
      if (b == 0 && inBranch < 2) hasPrices = (inBranch == 0);
      products_.push_back({branches_[b], c, Shape(list, r), hasPrices});
      ++inBranch;
    }
  }
}

void DemoData::Estproma(const std::function<void(const EstpromaRow&)>& row) const {
  HandOut<EstpromaRow>(order_, sizes_.seed, kEstpromaStream, [this](const auto& r) { EstpromaInKeyOrder(r); }, row);
}

void DemoData::PrecoCli(const std::function<void(const PrecoCliRow&)>& row) const {
  HandOut<PrecoCliRow>(order_, sizes_.seed, kPrecoCliStream, [this](const auto& r) { PrecoCliInKeyOrder(r); }, row);
}

void DemoData::AliqBase(const std::function<void(const AliqBaseRow&)>& row) const {
  HandOut<AliqBaseRow>(order_, sizes_.seed, kAliqBaseStream, [this](const auto& r) { AliqBaseInKeyOrder(r); }, row);
}

void DemoData::EstpromaInKeyOrder(const std::function<void(const EstpromaRow&)>& row) const {
  EstpromaRow out;
  for (const auto& p : products_) {
    out.filial = p.filial;
    out.codReduz = p.codReduz;
    out.descricao = Description(sizes_.seed, p.codReduz);
    out.lista1 = p.lista1;
    row(out);
  }
}

void DemoData::PrecoCliInKeyOrder(const std::function<void(const PrecoCliRow&)>& row) const {
  if (sizes_.precoCli == 0) return;
  Rng r(sizes_.seed ^ kPrecoCliStream);

  // The products of each branch that carry customer prices.
  std::vector<std::vector<const Product*>> eligible(branches_.size());
  for (const auto& p : products_) {
    if (!p.hasPrices) continue;
    const auto b = std::find(branches_.begin(), branches_.end(), p.filial) - branches_.begin();
    eligible[static_cast<size_t>(b)].push_back(&p);
  }
  // Branch 1's first product always carries prices, so some branch has some.
  std::vector<int64_t> perBranch;
  for (const auto& e : eligible) perBranch.push_back(static_cast<int64_t>(e.size()));
  SplitProportionally(sizes_.precoCli, perBranch);

  PrecoCliRow out;
  for (size_t b = 0; b < branches_.size(); ++b) {
    const int64_t prices = perBranch[b];
    if (prices == 0) continue;
    const auto& products = eligible[b];
    const int64_t space = static_cast<int64_t>(products.size()) * kFormulas;  // (product, formula)

    // Customers: about the square root of the branch's prices, each with a
    // share of one to four parts, none with more prices than it can hold.
    int64_t customers = std::max<int64_t>((prices + space - 1) / space,
                                          std::llround(std::sqrt(static_cast<double>(prices))));
    customers = std::min(customers, prices);
    std::vector<int64_t> share(static_cast<size_t>(customers));
    for (auto& s : share) s = 1 + static_cast<int64_t>(r.Below(4));
    SplitProportionally(prices, share);
    int64_t overflow = 0;
    for (auto& s : share) {
      if (s > space) overflow += s - space, s = space;
    }
    for (auto& s : share) {
      const int64_t room = std::min(space - s, overflow);
      s += room;
      overflow -= room;
    }

    // Customer codes: distinct, ascending, from a pool a little larger than
    // the number of customers, so that the codes have gaps.
    const int64_t pool = customers + customers / 2 + 10;
    std::vector<int64_t> codes = ChooseSorted(customers, pool, -1, r);

    for (int64_t c = 0; c < customers; ++c) {
      const int64_t k = share[static_cast<size_t>(c)];
      if (k == 0) continue;
      // The first product of branch 1 always has a customer price.
      const bool first = (b == 0 && c == 0 && products.front() == &products_.front());
      for (int64_t i : ChooseSorted(k, space, first ? 0 : -1, r)) {
        const Product& p = *products[static_cast<size_t>(i / kFormulas)];
        int64_t base = p.lista1 > 0 ? p.lista1 : BasePrice(sizes_.seed, p.codReduz);
        out.filial = p.filial;
        out.codClifor = static_cast<int32_t>(100 + codes[static_cast<size_t>(c)]);
        out.codReduz = p.codReduz;
        out.formula = static_cast<int32_t>(1 + i % kFormulas);
        out.preco = Shape(base * r.Between(80, 100) / 100, r);
        row(out);
      }
    }
  }
}

void DemoData::AliqBaseInKeyOrder(const std::function<void(const AliqBaseRow&)>& row) const {
  const int64_t m = sizes_.aliqBase;
  if (m == 0) return;
  Rng r(sizes_.seed ^ kAliqBaseStream);

  // The first rows take every region once, so that a small database has them
  // all; after that "1" is the most common.
  static const std::array<std::optional<std::string>, 10> kFirst = {
      "1", "1", "2", "01", " 1", "", "3", "1 ", "SP", std::nullopt};
  // Percentiles of the regions after the first rows.
  static const std::array<std::pair<uint64_t, std::optional<std::string>>, 10> kShare = {{
      {55, "1"}, {70, "2"}, {76, "01"}, {81, " 1"}, {86, ""}, {91, "3"}, {94, "1 "},
      {96, "SP"}, {99, "10"}, {100, std::nullopt}}};
  static constexpr std::array<double, 8> kRates = {18.0, 12.0, 7.0, 17.0, 25.0, 4.0, 0.0, 4.5};
  int64_t emitted = 0;
  AliqBaseRow out;
  auto emit = [&](int32_t filial, int32_t code) {
    out.filial = filial;
    out.codReduz = code;
    if (emitted < static_cast<int64_t>(kFirst.size())) {
      out.regiaofisc = kFirst[static_cast<size_t>(emitted)];
    } else {
      const auto k = r.Below(100);
      size_t j = 0;
      while (k >= kShare[j].first) ++j;
      out.regiaofisc = kShare[j].second;
    }
    out.aliquota = kRates[r.Below(kRates.size())];
    row(out);
    ++emitted;
  };

  const int64_t n = static_cast<int64_t>(products_.size());
  if (m <= n) {
    // One row for each of m products, chosen evenly (all of them when m = n).
    int64_t needed = m;
    for (int64_t i = 0; i < n && needed > 0; ++i) {
      if (r.Below(static_cast<uint64_t>(n - i)) >= static_cast<uint64_t>(needed)) continue;
      --needed;
      emit(products_[static_cast<size_t>(i)].filial, products_[static_cast<size_t>(i)].codReduz);
    }
    return;
  }
  // A row for every product, and the rest for product codes that have no
  // Estproma row, after each branch's own codes.
  std::vector<int32_t> branches = branches_.empty() ? std::vector<int32_t>{1} : branches_;
  std::vector<int64_t> extra(branches.size(), 1);
  SplitProportionally(m - n, extra);
  size_t i = 0;
  for (size_t b = 0; b < branches.size(); ++b) {
    for (; i < products_.size() && products_[i].filial == branches[b]; ++i)
      emit(products_[i].filial, products_[i].codReduz);
    int64_t code = maxCode_ + 1;
    for (int64_t e = 0; e < extra[b]; ++e) {
      emit(branches[b], static_cast<int32_t>(code));
      code += 1 + static_cast<int64_t>(r.Below(3));
    }
  }
}

}  // namespace dbtool
