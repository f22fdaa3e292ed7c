// The rows of the demo's branch configuration tables (see demo_config.h).
// Each row is written as field = value pairs, so that a row reads like a
// record form; RowOf puts them in the table's field order and refuses a row
// that misses a field or names one the table does not have.
#include "tools/dbtool/demo_config.h"

#include <array>
#include <map>
#include <stdexcept>
#include <string>

namespace dbtool {
namespace {

using db::TFieldType;
using db::Value;
using db::engine::FieldDef;
using db::engine::TableDef;

constexpr TFieldType I = TFieldType::ftInteger, S = TFieldType::ftSmallint, T = TFieldType::ftString,
                     F = TFieldType::ftFloat, D = TFieldType::ftDate;

using Row = std::map<std::string, Value>;

Value Int(int64_t v) { return Value{v}; }
Value Num(double v) { return Value{v}; }
Value Txt(std::string v) { return Value{std::move(v)}; }
// Dates travel as 'YYYY-MM-DD' text.
Value Date(std::string v) { return Value{std::move(v)}; }

std::vector<Value> RowOf(const TableDef& def, Row row) {
  std::vector<Value> out;
  out.reserve(def.fields.size());
  for (const FieldDef& f : def.fields) {
    auto it = row.find(f.name);
    if (it == row.end()) throw std::logic_error("demo row of " + def.name + " has no value for " + f.name);
    out.push_back(std::move(it->second));
    row.erase(it);
  }
  if (!row.empty()) throw std::logic_error("demo row of " + def.name + " names no field " + row.begin()->first);
  return out;
}

// A table whose key fields are required (NOT NULL), as keys are.
struct Col {
  const char* name;
  TFieldType type;
  int size;   // characters of a text field
};
TableDef Table(std::string name, const std::vector<Col>& cols, std::vector<std::string> key,
               std::vector<db::engine::IndexDef> indexes) {
  std::vector<FieldDef> fields;
  for (const Col& c : cols) {
    bool inKey = false;
    for (const std::string& k : key) inKey = inKey || k == c.name;
    fields.push_back(FieldDef{c.name, c.type, c.size, inKey});
  }
  return TableDef{std::move(name), std::move(fields), std::move(key), std::move(indexes)};
}

// A company registration number (CNPJ) with its two check digits, printed
// as "12.345.678/0001-95".
std::string Cnpj(const std::string& twelveDigits) {
  std::string d = twelveDigits;
  for (int round = 0; round < 2; ++round) {
    int sum = 0, weight = static_cast<int>(d.size()) - 7;
    for (char c : d) {
      sum += (c - '0') * weight;
      weight = weight == 2 ? 9 : weight - 1;
    }
    const int rest = sum % 11;
    d += static_cast<char>('0' + (rest < 2 ? 0 : 11 - rest));
  }
  return d.substr(0, 2) + "." + d.substr(2, 3) + "." + d.substr(5, 3) + "/" + d.substr(8, 4) + "-" + d.substr(12, 2);
}

// What differs from branch to branch.
struct Branch {
  int32_t filial;
  const char* street;
  int number;
  const char* complement;
  const char* city;
  const char* district;
  const char* state;
  const char* cep;
  const char* phone;
  const char* fax;
  const char* cnpjBase;   // 12 digits
  const char* stateRegistration;
  const char* cityRegistration;
  const char* shortName;  // Fantasia2
  const char* mail;
  double issqn;
  int lastNote, lastPurchase, lastService, lastReceipt, lastOrder;
};

constexpr std::array<Branch, 4> kBranches = {{
    {1, "RUA VOLUNTÁRIOS DA PÁTRIA", 1520, "LOJA 1", "SÃO PAULO", "SANTANA", "SP", "02011000", "01122905500",
     "01122905599", "457812360001", "110.042.490.114", "3.104.882-1", "QUINTELA MATRIZ", "matriz@quintela.example",
     5.0, 18734, 2291, 845, 58231, 40127},
    {2, "AV. FRANCISCO GLICÉRIO", 980, "", "CAMPINAS", "CENTRO", "SP", "13012100", "01932317700", "01932317701",
     "457812360002", "244.318.765.110", "128.447-0", "QUINTELA CPS", "campinas@quintela.example", 3.0, 9102,
     874, 312, 30455, 15530},
    {3, "AV. PRESIDENTE VARGAS", 2121, "SALA 4", "RIBEIRÃO PRETO", "JARDIM SUMARÉ", "SP", "14020260",
     "01636101200", "", "457812360003", "582.104.377.119", "55.210-3", "QUINTELA RP", "rp@quintela.example", 2.5,
     6120, 402, 95, 21007, 9921},
    {5, "RUA XV DE NOVEMBRO", 1050, "TÉRREO", "CURITIBA", "CENTRO", "PR", "80060000", "04132241800", "04132241801",
     "457812360005", "90512378-40", "01.02.334.455-6", "QUINTELA CTBA", "curitiba@quintela.example", 4.0, 2384,
     133, 41, 7730, 3302},
}};

ConfigTable Filial() {
  ConfigTable t;
  t.def = Table("Filial",
                {{"Filial", I, 0}, {"FATMODNF", S, 0}, {"NOME", T, 40}, {"FIL_ENDERE", T, 40}, {"FIL_NUMERO", S, 0},
                 {"FIL_COMPLE", T, 20}, {"FIL_CIDADE", T, 20}, {"FIL_BAIRRO", T, 17}, {"FIL_ESTADO", T, 2},
                 {"FIL_CEP", T, 8}, {"FIL_FONE", T, 11}, {"FIL_FAX", T, 11}, {"PERCENT_L2", F, 0},
                 {"PERCENT_L3", F, 0}, {"PERCENT_L4", F, 0}, {"PERCENT_L5", F, 0}, {"PERCENT_L6", F, 0},
                 {"COMIS_PVE", T, 1}, {"CGC", T, 18}, {"INSCEST", T, 16}, {"INSCMUN", T, 16}, {"PERCL1SCDE", F, 0},
                 {"PERCL2SCDE", F, 0}, {"PERCL1SCFE", F, 0}, {"PERCL2SCFE", F, 0}, {"TIPO_DUPL", T, 10},
                 {"FATMODDPL", S, 0}, {"FATMODBLOQ", S, 0}, {"FATQTITNF", S, 0}, {"FATTAM_OBS", S, 0},
                 {"FATLIMCRED", T, 1}, {"FATDESCPRO", T, 1}, {"FATPRECOCL", T, 1}, {"FATCODREFE", T, 1},
                 {"FATHISTEST", S, 0}, {"FATNATOPER", T, 2}, {"FATVDACUST", T, 1}, {"FATDIASATR", T, 1},
                 {"FATOBSCOMP", S, 0}, {"MAOOBRA", T, 1}, {"USATAMANHO", T, 1}, {"USAMETRCUB", T, 1},
                 {"BLOQSLDNEG", T, 1}, {"PERC_ISSQN", F, 0}, {"USA3NOMENF", T, 1}, {"USAPETICAO", T, 1},
                 {"USAOS", T, 1}, {"DIRCOBOL", T, 40}, {"INSCSCI", T, 11}, {"DIREMP1", T, 30}, {"DIREMP2", T, 30},
                 {"DIREMP3", T, 30}, {"MCRE", T, 10}, {"MFAT", T, 10}, {"MEST", T, 10}, {"MESC", T, 10},
                 {"MPDCP", T, 10}, {"MFOL", T, 10}, {"MCON", T, 10}, {"MPCP", T, 10}, {"PERTRIBFRE", F, 0},
                 {"MODFICHTEC", S, 0}, {"MODORDSERV", S, 0}, {"OBSERVPROD", T, 1}, {"DADOSPESSO", T, 1},
                 {"TIPODESCIT", T, 1}, {"TIPOTRIBUT", T, 2}, {"DATAPROCES", D, 0}, {"VELPORTSER", F, 0},
                 {"UltimaNota", I, 0}, {"UltOrdComp", I, 0}, {"UltOrdServ", I, 0}, {"TDoc_Cod", I, 0},
                 {"Cod_Histo", S, 0}, {"Reduzido", S, 0}, {"Cod_CCusto", S, 0}, {"UltimCupom", I, 0},
                 {"NumLotePcp", S, 0}, {"UltPedido", I, 0}, {"Est_Hist", S, 0}, {"PortaEcf", T, 5},
                 {"ModeloEcf", T, 10}, {"Fantasia1", T, 10}, {"Fantasia2", T, 15}, {"PrecoAB", F, 0},
                 {"Cod_Deposi", I, 0}, {"Base", D, 0}, {"Nro_Autent", I, 0}, {"Troca_Merc", T, 1}, {"Email", T, 50},
                 {"Perc_MP135", F, 0}},
                {"Filial"}, {});
  for (const Branch& b : kBranches) {
    const bool main = b.filial == 1;
    const std::string n = std::to_string(b.filial);
    t.rows.push_back(RowOf(t.def, {
        {"Filial", Int(b.filial)}, {"FATMODNF", Int(main ? 1 : 2)},
        {"NOME", Txt("QUINTELA MATERIAIS DE CONSTRUÇÃO LTDA")}, {"FIL_ENDERE", Txt(b.street)},
        {"FIL_NUMERO", Int(b.number)}, {"FIL_COMPLE", Txt(b.complement)}, {"FIL_CIDADE", Txt(b.city)},
        {"FIL_BAIRRO", Txt(b.district)}, {"FIL_ESTADO", Txt(b.state)}, {"FIL_CEP", Txt(b.cep)},
        {"FIL_FONE", Txt(b.phone)}, {"FIL_FAX", Txt(b.fax)},
        // Price lists 2 to 6: a surcharge on list 1, in per cent.
        {"PERCENT_L2", Num(5)}, {"PERCENT_L3", Num(10)}, {"PERCENT_L4", Num(12.5)}, {"PERCENT_L5", Num(15)},
        {"PERCENT_L6", Num(main ? 20 : 18)}, {"COMIS_PVE", Txt("S")}, {"CGC", Txt(Cnpj(b.cnpjBase))},
        {"INSCEST", Txt(b.stateRegistration)}, {"INSCMUN", Txt(b.cityRegistration)},
        {"PERCL1SCDE", Num(2.5)}, {"PERCL2SCDE", Num(1.5)}, {"PERCL1SCFE", Num(3)}, {"PERCL2SCFE", Num(2)},
        {"TIPO_DUPL", Txt("MERCANTIL")}, {"FATMODDPL", Int(1)}, {"FATMODBLOQ", Int(main ? 2 : 1)},
        {"FATQTITNF", Int(20)}, {"FATTAM_OBS", Int(240)}, {"FATLIMCRED", Txt("S")}, {"FATDESCPRO", Txt("N")},
        {"FATPRECOCL", Txt("S")}, {"FATCODREFE", Txt(main ? "S" : "N")}, {"FATHISTEST", Int(51)},
        {"FATNATOPER", Txt("51")}, {"FATVDACUST", Txt("N")}, {"FATDIASATR", Txt("S")}, {"FATOBSCOMP", Int(3)},
        {"MAOOBRA", Txt("N")}, {"USATAMANHO", Txt("N")}, {"USAMETRCUB", Txt("S")}, {"BLOQSLDNEG", Txt("S")},
        {"PERC_ISSQN", Num(b.issqn)}, {"USA3NOMENF", Txt("N")}, {"USAPETICAO", Txt("N")},
        {"USAOS", Txt(main ? "S" : "N")}, {"DIRCOBOL", Txt("C:\\VELMOR\\COBRANCA\\FIL" + n)},
        {"INSCSCI", Txt(main ? "00031048821" : "")}, {"DIREMP1", Txt("C:\\VELMOR\\EMP" + n + "\\DADOS")},
        {"DIREMP2", Txt("C:\\VELMOR\\EMP" + n + "\\RELAT")}, {"DIREMP3", Txt("C:\\VELMOR\\EMP" + n + "\\COPIA")},
        // The version of each module in use at the branch.
        {"MCRE", Txt("4.2.1")}, {"MFAT", Txt("4.3.0")}, {"MEST", Txt("4.3.0")}, {"MESC", Txt("4.1.7")},
        {"MPDCP", Txt(main ? "2.0.4" : "")}, {"MFOL", Txt(main ? "3.8.2" : "")}, {"MCON", Txt("4.0.9")},
        {"MPCP", Txt(main ? "2.0.4" : "")}, {"PERTRIBFRE", Num(12)}, {"MODFICHTEC", Int(1)},
        {"MODORDSERV", Int(main ? 2 : 1)}, {"OBSERVPROD", Txt("S")}, {"DADOSPESSO", Txt("N")},
        {"TIPODESCIT", Txt("V")}, {"TIPOTRIBUT", Txt(main ? "LR" : "LP")}, {"DATAPROCES", Date("2024-03-28")},
        {"VELPORTSER", Num(9600)}, {"UltimaNota", Int(b.lastNote)}, {"UltOrdComp", Int(b.lastPurchase)},
        {"UltOrdServ", Int(b.lastService)}, {"TDoc_Cod", Int(1)}, {"Cod_Histo", Int(12)}, {"Reduzido", Int(1)},
        {"Cod_CCusto", Int(10 * b.filial)}, {"UltimCupom", Int(b.lastReceipt)}, {"NumLotePcp", Int(main ? 3 : 0)},
        {"UltPedido", Int(b.lastOrder)}, {"Est_Hist", Int(5)}, {"PortaEcf", Txt("COM1")},
        {"ModeloEcf", Txt("ECF-IF 2.0")}, {"Fantasia1", Txt("QUINTELA")}, {"Fantasia2", Txt(b.shortName)},
        {"PrecoAB", Num(0)}, {"Cod_Deposi", Int(b.filial)}, {"Base", Date("2024-01-01")},
        {"Nro_Autent", Int(1000 + b.lastReceipt / 40)}, {"Troca_Merc", Txt("S")}, {"Email", Txt(b.mail)},
        {"Perc_MP135", Num(0.65)},
    }));
  }
  return t;
}

// The fiscal books kept by each branch, a row per book; looked up by branch
// through its index on (Filial, Livro).
ConfigTable Escricfg() {
  ConfigTable t;
  t.def = Table("Escricfg",
                {{"Codigo", I, 0}, {"Filial", I, 0}, {"Livro", S, 0}, {"Descricao", T, 30}, {"UltFolha", I, 0},
                 {"Fechamento", D, 0}},
                {"Codigo"},
                {{"Escricfg_Filial", {"Filial", "Livro"}, true}});
  struct Book {
    int livro;
    const char* name;
  };
  constexpr Book kBooks[] = {{1, "REGISTRO DE ENTRADAS"}, {2, "REGISTRO DE SAÍDAS"}, {7, "REGISTRO DE INVENTÁRIO"}};
  int64_t codigo = 0;
  for (const Branch& b : kBranches)
    for (const Book& book : kBooks) {
      ++codigo;
      t.rows.push_back(RowOf(t.def, {{"Codigo", Int(codigo)}, {"Filial", Int(b.filial)}, {"Livro", Int(book.livro)},
                                     {"Descricao", Txt(book.name)},
                                     {"UltFolha", Int(book.livro == 7 ? 12 * b.filial : b.lastNote / 40)},
                                     {"Fechamento", book.livro == 7 ? Date("2023-12-31") : Date("2024-02-29")}}));
    }
  return t;
}

// The stock settings of each branch.
ConfigTable Estoqcfg() {
  ConfigTable t;
  t.def = Table("Estoqcfg",
                {{"Filial", S, 0}, {"CRECOB", T, 1}, {"CONTABIL", T, 1}, {"Data", D, 0}, {"UltimaNota", I, 0}},
                {"Filial"}, {});
  for (const Branch& b : kBranches)
    t.rows.push_back(RowOf(t.def, {{"Filial", Int(b.filial)}, {"CRECOB", Txt("S")},
                                   {"CONTABIL", Txt(b.filial == 1 ? "S" : "N")}, {"Data", Date("2024-03-28")},
                                   {"UltimaNota", Int(b.lastNote)}}));
  return t;
}

// The collection portfolios of each branch at its banks.
ConfigTable Crecfg() {
  ConfigTable t;
  t.def = Table("CRECFG",
                {{"Filial", I, 0}, {"Carteira", T, 3}, {"Banco", S, 0}, {"Agencia", T, 6}, {"Conta", T, 12},
                 {"JurosMes", F, 0}, {"Multa", F, 0}, {"DiasProtesto", S, 0}},
                {"Filial", "Carteira"}, {});
  for (const Branch& b : kBranches) {
    const std::string n = std::to_string(b.filial);
    t.rows.push_back(RowOf(t.def, {{"Filial", Int(b.filial)}, {"Carteira", Txt("109")}, {"Banco", Int(341)},
                                   {"Agencia", Txt("0" + n + "52")}, {"Conta", Txt("1" + n + "483-" + n)},
                                   {"JurosMes", Num(2)}, {"Multa", Num(2)}, {"DiasProtesto", Int(5)}}));
    if (b.filial <= 2)
      t.rows.push_back(RowOf(t.def, {{"Filial", Int(b.filial)}, {"Carteira", Txt("17")}, {"Banco", Int(1)},
                                     {"Agencia", Txt("3" + n + "07-X")}, {"Conta", Txt("20" + n + "19-7")},
                                     {"JurosMes", Num(1.99)}, {"Multa", Num(2)}, {"DiasProtesto", Int(10)}}));
  }
  return t;
}

// Who may use which module, and where.
ConfigTable Acesso() {
  ConfigTable t;
  t.def = Table("Acesso",
                {{"Usuario", T, 10}, {"Modulo", T, 4}, {"Filial", I, 0}, {"Nome", T, 40}, {"Nivel", S, 0},
                 {"Ativo", T, 1}},
                {"Usuario", "Modulo"}, {});
  struct Grant {
    const char* user;
    const char* module;
    int filial;
    const char* name;
    int level;
    const char* active;
  };
  constexpr Grant kGrants[] = {
      {"ADMIN", "CRE", 1, "ADMINISTRADOR DO SISTEMA", 9, "S"},
      {"ADMIN", "EST", 1, "ADMINISTRADOR DO SISTEMA", 9, "S"},
      {"ADMIN", "FAT", 1, "ADMINISTRADOR DO SISTEMA", 9, "S"},
      {"CAIXA2", "FAT", 2, "CAIXA 2 CAMPINAS", 1, "S"},
      {"JOAOP", "EST", 3, "JOÃO PEDRO ALMEIDA", 3, "S"},
      {"JOAOP", "FAT", 3, "JOÃO PEDRO ALMEIDA", 2, "S"},
      {"MARIAS", "CRE", 1, "MARIA DE SOUZA", 5, "S"},
      {"MARIAS", "ESC", 1, "MARIA DE SOUZA", 5, "S"},
      {"ROBERTO", "FAT", 5, "ROBERTO KOWALSKI", 2, "N"},
  };
  for (const Grant& g : kGrants)
    t.rows.push_back(RowOf(t.def, {{"Usuario", Txt(g.user)}, {"Modulo", Txt(g.module)}, {"Filial", Int(g.filial)},
                                   {"Nome", Txt(g.name)}, {"Nivel", Int(g.level)}, {"Ativo", Txt(g.active)}}));
  return t;
}

// The ranges of codes that each branch gives out to each kind of party.
ConfigTable LimitCod() {
  ConfigTable t;
  t.def = Table("LIMITCOD",
                {{"Filial", S, 0}, {"Cod_IniCli", I, 0}, {"Cod_FimCli", I, 0}, {"UltCod_Cli", I, 0},
                 {"Cod_IniVen", I, 0}, {"Cod_FimVen", I, 0}, {"UltCod_Ven", I, 0}, {"Cod_IniFor", I, 0},
                 {"Cod_FimFor", I, 0}, {"UltCod_For", I, 0}, {"Cod_IniBan", I, 0}, {"Cod_FimBan", I, 0},
                 {"UltCod_Ban", I, 0}, {"Cod_IniTra", I, 0}, {"Cod_FimTra", I, 0}, {"UltCod_Tra", I, 0},
                 {"Cod_IniOut", I, 0}, {"Cod_FimOut", I, 0}, {"UltCod_Out", I, 0}, {"Cod_IniDiv", I, 0},
                 {"Cod_FimDiv", I, 0}, {"UltCod_Div", I, 0}},
                {"Filial"}, {});
  struct Kind {
    const char* suffix;
    int64_t span;       // codes per branch
    int64_t usedByOne;  // given out by branch 1 (the others fewer)
  };
  constexpr Kind kKinds[] = {{"Cli", 100000, 23417}, {"Ven", 1000, 48},  {"For", 10000, 1836}, {"Ban", 100, 7},
                             {"Tra", 1000, 61},      {"Out", 1000, 129}, {"Div", 1000, 12}};
  for (const Branch& b : kBranches) {
    Row row{{"Filial", Int(b.filial)}};
    for (const Kind& k : kKinds) {
      const int64_t first = static_cast<int64_t>(b.filial) * k.span + 1;
      row["Cod_Ini" + std::string(k.suffix)] = Int(first);
      row["Cod_Fim" + std::string(k.suffix)] = Int(first + k.span - 2);
      row["UltCod_" + std::string(k.suffix)] = Int(first - 1 + k.usedByOne / b.filial);
    }
    t.rows.push_back(RowOf(t.def, std::move(row)));
  }
  return t;
}

// The invoicing settings of each branch.
ConfigTable Faturcfg() {
  ConfigTable t;
  t.def = Table("FATURCFG",
                {{"Filial", I, 0}, {"SerieNF", T, 3}, {"ProxNota", I, 0}, {"NatOper", T, 5}, {"AliqICMS", F, 0},
                 {"ViasNota", S, 0}, {"ImprDupl", T, 1}},
                {"Filial"}, {});
  for (const Branch& b : kBranches)
    t.rows.push_back(RowOf(t.def, {{"Filial", Int(b.filial)}, {"SerieNF", Txt("1")}, {"ProxNota", Int(b.lastNote + 1)},
                                   {"NatOper", Txt(std::string(b.state) == "SP" ? "5.102" : "5.405")},
                                   {"AliqICMS", Num(std::string(b.state) == "SP" ? 18 : 19)},
                                   {"ViasNota", Int(b.filial == 1 ? 3 : 2)}, {"ImprDupl", Txt("S")}}));
  return t;
}

// The order-taking settings of each branch.
ConfigTable Pedidcfg() {
  ConfigTable t;
  t.def = Table("PEDIDCFG",
                {{"Filial", I, 0}, {"ProxPedido", I, 0}, {"ValidadeDias", S, 0}, {"DescMaximo", F, 0},
                 {"ExigeVend", T, 1}, {"ObsPadrao", T, 60}},
                {"Filial"}, {});
  for (const Branch& b : kBranches)
    t.rows.push_back(RowOf(t.def, {{"Filial", Int(b.filial)}, {"ProxPedido", Int(b.lastOrder + 1)},
                                   {"ValidadeDias", Int(b.filial == 1 ? 10 : 7)},
                                   {"DescMaximo", Num(b.filial == 1 ? 8 : 5)}, {"ExigeVend", Txt("S")},
                                   {"ObsPadrao", Txt("PREÇOS SUJEITOS A ALTERAÇÃO SEM AVISO PRÉVIO")}}));
  return t;
}

}  // namespace

std::vector<ConfigTable> ConfigTables() {
  return {Filial(), Escricfg(), Estoqcfg(), Crecfg(), Acesso(), LimitCod(), Faturcfg(), Pedidcfg()};
}

}  // namespace dbtool
