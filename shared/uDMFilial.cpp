// The branch configuration data module: publishing its components to the
// description reader, and the three after-post handlers that commit Filial,
// Escricfg and Estoqcfg after every post.
#include "shared/uDMFilial.h"

#include <string_view>

#include "platform/db/save_changes.h"

extern const std::string_view kDMFilialForm;

TDMFilial* DMFilial = nullptr;

TDMFilial::TDMFilial(rtl::TComponent* owner) : ui::TDataModule(owner) {
#define DMFILIAL_COMPONENT(Class, Name) PublishComponent(#Name, Name);
#include "shared/uDMFilial_components.inc"

  PublishMethod("TFilialAfterPost",
                [this](rtl::TObject* sender) { TFilialAfterPost(dynamic_cast<db::TDataSet*>(sender)); });
  PublishMethod("TEscriCfgAfterPost",
                [this](rtl::TObject* sender) { TEscriCfgAfterPost(dynamic_cast<db::TDataSet*>(sender)); });
  PublishMethod("TEstoqCfgAfterPost",
                [this](rtl::TObject* sender) { TEstoqCfgAfterPost(dynamic_cast<db::TDataSet*>(sender)); });
  InitFromDescription(kDMFilialForm, "uDMFilial.form");
}

namespace {

// The module whose table a handler commits: the global instance, which with
// the one module of a running program is the one whose table has just
// posted. A module made while DMFilial is not set (outside the start-up
// sequence) commits its own table rather than dereference nothing.
TDMFilial& Module(TDMFilial& self) { return DMFilial ? *DMFilial : self; }

}  // namespace

// The commit's result is not looked at: a failed commit is not the
// handler's to report, and the post stays successful. (The layer keeps the
// failure and raises it at the next call on a dataset of the connection, so
// that it cannot go unseen.)
void TDMFilial::TFilialAfterPost(db::TDataSet* /*DataSet*/) { db::SaveChanges(Module(*this).TFilial->Handle()); }

void TDMFilial::TEscriCfgAfterPost(db::TDataSet* /*DataSet*/) { db::SaveChanges(Module(*this).TEscriCfg->Handle()); }

void TDMFilial::TEstoqCfgAfterPost(db::TDataSet* /*DataSet*/) { db::SaveChanges(Module(*this).TEstoqCfg->Handle()); }
