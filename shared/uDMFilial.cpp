// The branch configuration data module: publishing its components to the
// description reader, and the three after-post handlers that commit Filial,
// Escricfg and Estoqcfg after every post.
#include "shared/uDMFilial.h"

#include <string_view>

#include "platform/db/save_changes.h"

extern const std::string_view kDMFilialForm;

TDMFilial* DMFilial = nullptr;

TDMFilial::TDMFilial(rtl::TComponent* owner) : ui::TDataModule(owner) {
  PublishComponent("TFilial", TFilial);
  PublishComponent("DSFilial", DSFilial);
  PublishComponent("TEscriCfg", TEscriCfg);
  PublishComponent("DSEscriCfg", DSEscriCfg);
  PublishComponent("TEstoqCfg", TEstoqCfg);
  PublishComponent("DSEstoqCfg", DSEstoqCfg);
  PublishComponent("TCreCfg", TCreCfg);
  PublishComponent("DsCreCfg", DsCreCfg);
  PublishComponent("TAcesso", TAcesso);
  PublishComponent("DSAcesso", DSAcesso);
  PublishComponent("TLimitCod", TLimitCod);
  PublishComponent("TFaturCfg", TFaturCfg);
  PublishComponent("TPedidCfp", TPedidCfp);
  PublishComponent("TFilialFilial", TFilialFilial);
  PublishComponent("TFilialFATMODNF", TFilialFATMODNF);
  PublishComponent("TFilialNOME", TFilialNOME);
  PublishComponent("TFilialFIL_ENDERE", TFilialFIL_ENDERE);
  PublishComponent("TFilialFIL_NUMERO", TFilialFIL_NUMERO);
  PublishComponent("TFilialFIL_COMPLE", TFilialFIL_COMPLE);
  PublishComponent("TFilialFIL_CIDADE", TFilialFIL_CIDADE);
  PublishComponent("TFilialFIL_BAIRRO", TFilialFIL_BAIRRO);
  PublishComponent("TFilialFIL_ESTADO", TFilialFIL_ESTADO);
  PublishComponent("TFilialFIL_CEP", TFilialFIL_CEP);
  PublishComponent("TFilialFIL_FONE", TFilialFIL_FONE);
  PublishComponent("TFilialFIL_FAX", TFilialFIL_FAX);
  PublishComponent("TFilialPERCENT_L2", TFilialPERCENT_L2);
  PublishComponent("TFilialPERCENT_L3", TFilialPERCENT_L3);
  PublishComponent("TFilialPERCENT_L4", TFilialPERCENT_L4);
  PublishComponent("TFilialPERCENT_L5", TFilialPERCENT_L5);
  PublishComponent("TFilialPERCENT_L6", TFilialPERCENT_L6);
  PublishComponent("TFilialCOMIS_PVE", TFilialCOMIS_PVE);
  PublishComponent("TFilialCGC", TFilialCGC);
  PublishComponent("TFilialINSCEST", TFilialINSCEST);
  PublishComponent("TFilialINSCMUN", TFilialINSCMUN);
  PublishComponent("TFilialPERCL1SCDE", TFilialPERCL1SCDE);
  PublishComponent("TFilialPERCL2SCDE", TFilialPERCL2SCDE);
  PublishComponent("TFilialPERCL1SCFE", TFilialPERCL1SCFE);
  PublishComponent("TFilialPERCL2SCFE", TFilialPERCL2SCFE);
  PublishComponent("TFilialTIPO_DUPL", TFilialTIPO_DUPL);
  PublishComponent("TFilialFATMODDPL", TFilialFATMODDPL);
  PublishComponent("TFilialFATMODBLOQ", TFilialFATMODBLOQ);
  PublishComponent("TFilialFATQTITNF", TFilialFATQTITNF);
  PublishComponent("TFilialFATTAM_OBS", TFilialFATTAM_OBS);
  PublishComponent("TFilialFATLIMCRED", TFilialFATLIMCRED);
  PublishComponent("TFilialFATDESCPRO", TFilialFATDESCPRO);
  PublishComponent("TFilialFATPRECOCL", TFilialFATPRECOCL);
  PublishComponent("TFilialFATCODREFE", TFilialFATCODREFE);
  PublishComponent("TFilialFATHISTEST", TFilialFATHISTEST);
  PublishComponent("TFilialFATNATOPER", TFilialFATNATOPER);
  PublishComponent("TFilialFATVDACUST", TFilialFATVDACUST);
  PublishComponent("TFilialFATDIASATR", TFilialFATDIASATR);
  PublishComponent("TFilialFATOBSCOMP", TFilialFATOBSCOMP);
  PublishComponent("TFilialMAOOBRA", TFilialMAOOBRA);
  PublishComponent("TFilialUSATAMANHO", TFilialUSATAMANHO);
  PublishComponent("TFilialUSAMETRCUB", TFilialUSAMETRCUB);
  PublishComponent("TFilialBLOQSLDNEG", TFilialBLOQSLDNEG);
  PublishComponent("TFilialPERC_ISSQN", TFilialPERC_ISSQN);
  PublishComponent("TFilialUSA3NOMENF", TFilialUSA3NOMENF);
  PublishComponent("TFilialUSAPETICAO", TFilialUSAPETICAO);
  PublishComponent("TFilialUSAOS", TFilialUSAOS);
  PublishComponent("TFilialDIRCOBOL", TFilialDIRCOBOL);
  PublishComponent("TFilialINSCSCI", TFilialINSCSCI);
  PublishComponent("TFilialDIREMP1", TFilialDIREMP1);
  PublishComponent("TFilialDIREMP2", TFilialDIREMP2);
  PublishComponent("TFilialDIREMP3", TFilialDIREMP3);
  PublishComponent("TFilialMCRE", TFilialMCRE);
  PublishComponent("TFilialMFAT", TFilialMFAT);
  PublishComponent("TFilialMEST", TFilialMEST);
  PublishComponent("TFilialMESC", TFilialMESC);
  PublishComponent("TFilialMPDCP", TFilialMPDCP);
  PublishComponent("TFilialMFOL", TFilialMFOL);
  PublishComponent("TFilialMCON", TFilialMCON);
  PublishComponent("TFilialMPCP", TFilialMPCP);
  PublishComponent("TFilialPERTRIBFRE", TFilialPERTRIBFRE);
  PublishComponent("TFilialMODFICHTEC", TFilialMODFICHTEC);
  PublishComponent("TFilialMODORDSERV", TFilialMODORDSERV);
  PublishComponent("TFilialOBSERVPROD", TFilialOBSERVPROD);
  PublishComponent("TFilialDADOSPESSO", TFilialDADOSPESSO);
  PublishComponent("TFilialTIPODESCIT", TFilialTIPODESCIT);
  PublishComponent("TFilialTIPOTRIBUT", TFilialTIPOTRIBUT);
  PublishComponent("TFilialDATAPROCES", TFilialDATAPROCES);
  PublishComponent("TFilialVELPORTSER", TFilialVELPORTSER);
  PublishComponent("TFilialUltimaNota", TFilialUltimaNota);
  PublishComponent("TFilialUltOrdComp", TFilialUltOrdComp);
  PublishComponent("TFilialUltOrdServ", TFilialUltOrdServ);
  PublishComponent("TFilialTDoc_Cod", TFilialTDoc_Cod);
  PublishComponent("TFilialCod_Histo", TFilialCod_Histo);
  PublishComponent("TFilialReduzido", TFilialReduzido);
  PublishComponent("TFilialCod_CCusto", TFilialCod_CCusto);
  PublishComponent("TFilialUltimCupom", TFilialUltimCupom);
  PublishComponent("TFilialNumLotePcp", TFilialNumLotePcp);
  PublishComponent("TFilialUltPedido", TFilialUltPedido);
  PublishComponent("TFilialEst_Hist", TFilialEst_Hist);
  PublishComponent("TFilialPortaEcf", TFilialPortaEcf);
  PublishComponent("TFilialModeloEcf", TFilialModeloEcf);
  PublishComponent("TFilialFantasia1", TFilialFantasia1);
  PublishComponent("TFilialFantasia2", TFilialFantasia2);
  PublishComponent("TFilialPrecoAB", TFilialPrecoAB);
  PublishComponent("TFilialCod_Deposi", TFilialCod_Deposi);
  PublishComponent("TFilialBase", TFilialBase);
  PublishComponent("TFilialNro_Autent", TFilialNro_Autent);
  PublishComponent("TFilialTroca_Merc", TFilialTroca_Merc);
  PublishComponent("TFilialEmail", TFilialEmail);
  PublishComponent("TFilialPerc_MP135", TFilialPerc_MP135);
  PublishComponent("TEstoqCfgFilial", TEstoqCfgFilial);
  PublishComponent("TEstoqCfgCRECOB", TEstoqCfgCRECOB);
  PublishComponent("TEstoqCfgCONTABIL", TEstoqCfgCONTABIL);
  PublishComponent("TEstoqCfgData", TEstoqCfgData);
  PublishComponent("TEstoqCfgUltimaNota", TEstoqCfgUltimaNota);
  PublishComponent("TLimitCodFilial", TLimitCodFilial);
  PublishComponent("TLimitCodCod_IniCli", TLimitCodCod_IniCli);
  PublishComponent("TLimitCodCod_FimCli", TLimitCodCod_FimCli);
  PublishComponent("TLimitCodUltCod_Cli", TLimitCodUltCod_Cli);
  PublishComponent("TLimitCodCod_IniVen", TLimitCodCod_IniVen);
  PublishComponent("TLimitCodCod_FimVen", TLimitCodCod_FimVen);
  PublishComponent("TLimitCodUltCod_Ven", TLimitCodUltCod_Ven);
  PublishComponent("TLimitCodCod_IniFor", TLimitCodCod_IniFor);
  PublishComponent("TLimitCodCod_FimFor", TLimitCodCod_FimFor);
  PublishComponent("TLimitCodUltCod_For", TLimitCodUltCod_For);
  PublishComponent("TLimitCodCod_IniBan", TLimitCodCod_IniBan);
  PublishComponent("TLimitCodCod_FimBan", TLimitCodCod_FimBan);
  PublishComponent("TLimitCodUltCod_Ban", TLimitCodUltCod_Ban);
  PublishComponent("TLimitCodCod_IniTra", TLimitCodCod_IniTra);
  PublishComponent("TLimitCodCod_FimTra", TLimitCodCod_FimTra);
  PublishComponent("TLimitCodUltCod_Tra", TLimitCodUltCod_Tra);
  PublishComponent("TLimitCodCod_IniOut", TLimitCodCod_IniOut);
  PublishComponent("TLimitCodCod_FimOut", TLimitCodCod_FimOut);
  PublishComponent("TLimitCodUltCod_Out", TLimitCodUltCod_Out);
  PublishComponent("TLimitCodCod_IniDiv", TLimitCodCod_IniDiv);
  PublishComponent("TLimitCodCod_FimDiv", TLimitCodCod_FimDiv);
  PublishComponent("TLimitCodUltCod_Div", TLimitCodUltCod_Div);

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
