// The re-save pass of the benchmarks (see resave_pass.h).
#include "bench/resave_pass.h"

#include "platform/db/field.h"
#include "platform/db/save_changes.h"
#include "platform/db/table.h"
#include "platform/rtl/currency.h"
#include "shared/helpers.h"

namespace bench {
namespace {

// The progress bar of the real program: the pass hands it every position.
volatile int progressMax = 0;
volatile int progressPosition = 0;

}  // namespace

int64_t ResaveTable(db::TTable& table, const char* tableName, const char* field) {
  table.Close();
  table.SetTableName(tableName);
  table.Open();
  const int count = table.RecordCount();
  progressMax = count;
  while (!table.Eof()) {
    progressPosition = table.RecNo();
    table.Edit();
    const double v = Arredonda(2, table.FieldByName(field).AsCurrency().ToDouble());
    table.FieldByName(field).SetAsCurrency(rtl::Currency::FromDouble(v));
    table.Post();
    table.Next();
  }
  db::SaveChanges(table.Handle());
  table.Close();
  return count;
}

}  // namespace bench
