// `dbtool demo`: makes a demo VELMOR database (the price tables Estproma,
// PrecoCli and AliqBase, filled from demo_data.h, and the eight branch
// configuration tables of demo_config.h) through the data-access layer: the
// engine's create-table call and a TTable insert for every row, so that the
// same code fills a database of any engine.
//
// The schemas (DemoSchema): the demo's tables hold the fields the programs
// use,
//   Estproma (Filial, Cod_Reduz, Descricao, Lista1),
//   PrecoCli (Filial, Cod_Clifor, Cod_Reduz, Formula INTEGER, Preco),
//   AliqBase (Filial, Cod_Reduz, Regiaofisc, Aliquota);
// the wide ones add the columns of a working database, so that rows are two
// to three times as long, and make PrecoCli's Formula a text:
//   Estproma + Unidade, Cod_Barras, Lista2, Lista3, Custo, Estoque,
//              Estoque_Min, Cod_Grupo, Observacao,
//   PrecoCli (..., Formula VARCHAR(10), Preco, Desconto, Cod_Vendedor, Usuario),
//   AliqBase + Aliq_Reduzida, Cst.
// Every key is the same composite primary key in both, and the extra columns
// are made from each row's key and prices, so the rows the programs read are
// the same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/dbtool/demo_data.h"

namespace dbtool {

struct DemoResult {
  int64_t estproma = 0, precoCli = 0, aliqBase = 0;
  // The configuration tables and their rows, Filial first.
  std::vector<std::pair<std::string, int64_t>> config;
};

// Makes the database at `url`. A database that already exists there is an
// error unless `force`, when it is replaced. A file database is built beside
// its final place and moved there only when complete, so that a failure
// leaves nothing half-written (and, with `force`, the old database as it was).
// `progress` hears of each table when it is filled; `rowProgress`, when
// given, hears during the filling of each price table how many of its rows
// are in (every few thousand rows, and once at the end). `layout` chooses the
// order in which the rows are stored and the schema (see above).
// Throws std::invalid_argument for bad sizes, rtl::Exception (and its
// db::EDatabaseError) for database failures, std::runtime_error otherwise.
using RowProgress = std::function<void(const std::string& table, int64_t done, int64_t total)>;
DemoResult MakeDemo(const std::string& url, const DemoSizes& sizes, bool force,
                    const std::function<void(const std::string& table, int64_t rows)>& progress,
                    const DemoLayout& layout = {}, const RowProgress& rowProgress = {});

}  // namespace dbtool
