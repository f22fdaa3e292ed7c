// The branch configuration data module: the branch table Filial and seven
// configuration tables, their persistent fields and data sources, and the
// links that make Escricfg, Estoqcfg and CRECFG follow the current branch.
// Its one rule of its own: every record posted to Filial, Escricfg or
// Estoqcfg is committed to disk at once with the save-changes call.
//
// Creating the module builds its components from uDMFilial.form and opens
// nothing: every table stays closed, and no connection to the database is
// made until a caller opens one. Callers reach it through the one global
// instance DMFilial and use the platform's table operations on its
// components; when a table opens, the layer checks its persistent fields
// (each present, of the declared family of kinds) and, for the three detail
// tables, an index whose first field is Filial.
#pragma once

#include "platform/db/datasource.h"
#include "platform/db/field.h"
#include "platform/db/table.h"
#include "platform/ui/forms.h"

class TDMFilial : public ui::TDataModule {
 public:
  explicit TDMFilial(rtl::TComponent* owner);
  std::string ClassName() const override { return "TDMFilial"; }

  // One member for each component of the description, named as it is
  // there: the tables with their data sources, then the persistent fields
  // of each table (see the list for which is which).
#define DMFILIAL_COMPONENT(Class, Name) Class* Name = nullptr;
#include "shared/uDMFilial_components.inc"

  // The after-post handlers: each commits its own table (taken from the
  // global DMFilial, not from the argument) with one save-changes call, and
  // ignores the call's result.
  void TFilialAfterPost(db::TDataSet* DataSet);
  void TEscriCfgAfterPost(db::TDataSet* DataSet);
  void TEstoqCfgAfterPost(db::TDataSet* DataSet);
};

// The one instance, set when the start-up sequence creates the module.
extern TDMFilial* DMFilial;
