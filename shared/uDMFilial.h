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

  // The tables, in the order the module stores them, each with its data
  // source where it has one. DSFilial is also the master source of
  // TEscriCfg, TEstoqCfg and TCreCfg.
  db::TTable* TFilial = nullptr;
  db::TDataSource* DSFilial = nullptr;
  db::TTable* TEscriCfg = nullptr;
  db::TDataSource* DSEscriCfg = nullptr;
  db::TTable* TEstoqCfg = nullptr;
  db::TDataSource* DSEstoqCfg = nullptr;
  db::TTable* TCreCfg = nullptr;
  db::TDataSource* DsCreCfg = nullptr;
  db::TTable* TAcesso = nullptr;
  db::TDataSource* DSAcesso = nullptr;
  db::TTable* TLimitCod = nullptr;
  db::TTable* TFaturCfg = nullptr;
  db::TTable* TPedidCfp = nullptr;

  // Filial.DB: the branch table.
  db::TIntegerField* TFilialFilial = nullptr;
  db::TSmallintField* TFilialFATMODNF = nullptr;
  db::TStringField* TFilialNOME = nullptr;
  db::TStringField* TFilialFIL_ENDERE = nullptr;
  db::TSmallintField* TFilialFIL_NUMERO = nullptr;
  db::TStringField* TFilialFIL_COMPLE = nullptr;
  db::TStringField* TFilialFIL_CIDADE = nullptr;
  db::TStringField* TFilialFIL_BAIRRO = nullptr;
  db::TStringField* TFilialFIL_ESTADO = nullptr;
  db::TStringField* TFilialFIL_CEP = nullptr;
  db::TStringField* TFilialFIL_FONE = nullptr;
  db::TStringField* TFilialFIL_FAX = nullptr;
  db::TFloatField* TFilialPERCENT_L2 = nullptr;
  db::TFloatField* TFilialPERCENT_L3 = nullptr;
  db::TFloatField* TFilialPERCENT_L4 = nullptr;
  db::TFloatField* TFilialPERCENT_L5 = nullptr;
  db::TFloatField* TFilialPERCENT_L6 = nullptr;
  db::TStringField* TFilialCOMIS_PVE = nullptr;
  db::TStringField* TFilialCGC = nullptr;
  db::TStringField* TFilialINSCEST = nullptr;
  db::TStringField* TFilialINSCMUN = nullptr;
  db::TFloatField* TFilialPERCL1SCDE = nullptr;
  db::TFloatField* TFilialPERCL2SCDE = nullptr;
  db::TFloatField* TFilialPERCL1SCFE = nullptr;
  db::TFloatField* TFilialPERCL2SCFE = nullptr;
  db::TStringField* TFilialTIPO_DUPL = nullptr;
  db::TSmallintField* TFilialFATMODDPL = nullptr;
  db::TSmallintField* TFilialFATMODBLOQ = nullptr;
  db::TSmallintField* TFilialFATQTITNF = nullptr;
  db::TSmallintField* TFilialFATTAM_OBS = nullptr;
  db::TStringField* TFilialFATLIMCRED = nullptr;
  db::TStringField* TFilialFATDESCPRO = nullptr;
  db::TStringField* TFilialFATPRECOCL = nullptr;
  db::TStringField* TFilialFATCODREFE = nullptr;
  db::TSmallintField* TFilialFATHISTEST = nullptr;
  db::TStringField* TFilialFATNATOPER = nullptr;
  db::TStringField* TFilialFATVDACUST = nullptr;
  db::TStringField* TFilialFATDIASATR = nullptr;
  db::TSmallintField* TFilialFATOBSCOMP = nullptr;
  db::TStringField* TFilialMAOOBRA = nullptr;
  db::TStringField* TFilialUSATAMANHO = nullptr;
  db::TStringField* TFilialUSAMETRCUB = nullptr;
  db::TStringField* TFilialBLOQSLDNEG = nullptr;
  db::TFloatField* TFilialPERC_ISSQN = nullptr;
  db::TStringField* TFilialUSA3NOMENF = nullptr;
  db::TStringField* TFilialUSAPETICAO = nullptr;
  db::TStringField* TFilialUSAOS = nullptr;
  db::TStringField* TFilialDIRCOBOL = nullptr;
  db::TStringField* TFilialINSCSCI = nullptr;
  db::TStringField* TFilialDIREMP1 = nullptr;
  db::TStringField* TFilialDIREMP2 = nullptr;
  db::TStringField* TFilialDIREMP3 = nullptr;
  db::TStringField* TFilialMCRE = nullptr;
  db::TStringField* TFilialMFAT = nullptr;
  db::TStringField* TFilialMEST = nullptr;
  db::TStringField* TFilialMESC = nullptr;
  db::TStringField* TFilialMPDCP = nullptr;
  db::TStringField* TFilialMFOL = nullptr;
  db::TStringField* TFilialMCON = nullptr;
  db::TStringField* TFilialMPCP = nullptr;
  db::TFloatField* TFilialPERTRIBFRE = nullptr;
  db::TSmallintField* TFilialMODFICHTEC = nullptr;
  db::TSmallintField* TFilialMODORDSERV = nullptr;
  db::TStringField* TFilialOBSERVPROD = nullptr;
  db::TStringField* TFilialDADOSPESSO = nullptr;
  db::TStringField* TFilialTIPODESCIT = nullptr;
  db::TStringField* TFilialTIPOTRIBUT = nullptr;
  db::TDateField* TFilialDATAPROCES = nullptr;
  db::TFloatField* TFilialVELPORTSER = nullptr;
  db::TIntegerField* TFilialUltimaNota = nullptr;
  db::TIntegerField* TFilialUltOrdComp = nullptr;
  db::TIntegerField* TFilialUltOrdServ = nullptr;
  db::TIntegerField* TFilialTDoc_Cod = nullptr;
  db::TSmallintField* TFilialCod_Histo = nullptr;
  db::TSmallintField* TFilialReduzido = nullptr;
  db::TSmallintField* TFilialCod_CCusto = nullptr;
  db::TIntegerField* TFilialUltimCupom = nullptr;
  db::TSmallintField* TFilialNumLotePcp = nullptr;
  db::TIntegerField* TFilialUltPedido = nullptr;
  db::TSmallintField* TFilialEst_Hist = nullptr;
  db::TStringField* TFilialPortaEcf = nullptr;
  db::TStringField* TFilialModeloEcf = nullptr;
  db::TStringField* TFilialFantasia1 = nullptr;
  db::TStringField* TFilialFantasia2 = nullptr;
  db::TFloatField* TFilialPrecoAB = nullptr;
  db::TIntegerField* TFilialCod_Deposi = nullptr;
  db::TDateField* TFilialBase = nullptr;
  db::TIntegerField* TFilialNro_Autent = nullptr;
  db::TStringField* TFilialTroca_Merc = nullptr;
  db::TStringField* TFilialEmail = nullptr;
  db::TFloatField* TFilialPerc_MP135 = nullptr;

  // Estoqcfg.DB: the stock settings of a branch.
  db::TSmallintField* TEstoqCfgFilial = nullptr;
  db::TStringField* TEstoqCfgCRECOB = nullptr;
  db::TStringField* TEstoqCfgCONTABIL = nullptr;
  db::TDateField* TEstoqCfgData = nullptr;
  db::TIntegerField* TEstoqCfgUltimaNota = nullptr;

  // LIMITCOD.DB: the code ranges of each kind of party, by branch.
  db::TSmallintField* TLimitCodFilial = nullptr;
  db::TIntegerField* TLimitCodCod_IniCli = nullptr;
  db::TIntegerField* TLimitCodCod_FimCli = nullptr;
  db::TIntegerField* TLimitCodUltCod_Cli = nullptr;
  db::TIntegerField* TLimitCodCod_IniVen = nullptr;
  db::TIntegerField* TLimitCodCod_FimVen = nullptr;
  db::TIntegerField* TLimitCodUltCod_Ven = nullptr;
  db::TIntegerField* TLimitCodCod_IniFor = nullptr;
  db::TIntegerField* TLimitCodCod_FimFor = nullptr;
  db::TIntegerField* TLimitCodUltCod_For = nullptr;
  db::TIntegerField* TLimitCodCod_IniBan = nullptr;
  db::TIntegerField* TLimitCodCod_FimBan = nullptr;
  db::TIntegerField* TLimitCodUltCod_Ban = nullptr;
  db::TIntegerField* TLimitCodCod_IniTra = nullptr;
  db::TIntegerField* TLimitCodCod_FimTra = nullptr;
  db::TIntegerField* TLimitCodUltCod_Tra = nullptr;
  db::TIntegerField* TLimitCodCod_IniOut = nullptr;
  db::TIntegerField* TLimitCodCod_FimOut = nullptr;
  db::TIntegerField* TLimitCodUltCod_Out = nullptr;
  db::TIntegerField* TLimitCodCod_IniDiv = nullptr;
  db::TIntegerField* TLimitCodCod_FimDiv = nullptr;
  db::TIntegerField* TLimitCodUltCod_Div = nullptr;

  // The after-post handlers: each commits its own table (taken from the
  // global DMFilial, not from the argument) with one save-changes call, and
  // ignores the call's result.
  void TFilialAfterPost(db::TDataSet* DataSet);
  void TEscriCfgAfterPost(db::TDataSet* DataSet);
  void TEstoqCfgAfterPost(db::TDataSet* DataSet);
};

// The one instance, set when the start-up sequence creates the module.
extern TDMFilial* DMFilial;
