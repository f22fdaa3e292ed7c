// A small program that creates the two dialogs as the re-save tool will, so
// that they can be previewed, driven by scripts and photographed:
//
//   dialog_preview --show-form foTipoImpr --platform qt
//   dialog_preview --show-form foQtdCopias --script steps.txt
//
// Its main form has a button for each dialog and one that closes it. At exit
// it writes the shared settings to standard output, one "Name=value" line
// each (a NUL character as nothing, the pitch code as its number), so that
// tests can see what the dialogs stored.
#include <cstdio>
#include <string>

#include "platform/ui/application.h"
#include "platform/ui/forms.h"
#include "platform/ui/stdctrls.h"
#include "shared/print_settings.h"
#include "shared/settings.h"
#include "shared/uFoQtdCopias.h"
#include "shared/uFoTipoImpr.h"

namespace {

constexpr const char* kPreviewForm = R"(object foPreview: TfoPreview
  Left = 120
  Top = 100
  Width = 400
  Height = 150
  Caption = 'Diálogos compartilhados'
  Font.Height = -13
  Font.Name = 'MS Sans Serif'
  PixelsPerInch = 120
  object btnCopias: TButton
    Left = 16
    Top = 40
    Width = 110
    Height = 25
    Caption = 'Cópias'
    TabOrder = 0
    OnClick = btnCopiasClick
  end
  object btnImpressao: TButton
    Left = 140
    Top = 40
    Width = 110
    Height = 25
    Caption = 'Impressão'
    TabOrder = 1
    OnClick = btnImpressaoClick
  end
  object btnFechar: TButton
    Left = 264
    Top = 40
    Width = 110
    Height = 25
    Caption = 'Fechar'
    TabOrder = 2
    OnClick = btnFecharClick
  end
end
)";

class TfoPreview : public ui::TForm {
 public:
  explicit TfoPreview(rtl::TComponent* owner) : ui::TForm(owner) {
    PublishMethod("btnCopiasClick", [](rtl::TObject*) { foQtdCopias->ShowModal(); });
    PublishMethod("btnImpressaoClick", [](rtl::TObject*) { foTipoImpr->ShowModal(); });
    PublishMethod("btnFecharClick", [this](rtl::TObject*) { Close(); });
    InitFromDescription(kPreviewForm, "dialog_preview");
  }
  std::string ClassName() const override { return "TfoPreview"; }
};

TfoPreview* foPreview = nullptr;

std::string Character(char c) { return c ? std::string(1, c) : std::string(); }

std::string Codes(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using ui::Application;
  ui::RegisterControlClasses();
  Application->Initialize(argc, argv);
  Application->CreateForm(foPreview);
  Application->CreateForm(foQtdCopias);
  Application->CreateForm(foTipoImpr);
  Application->Run();
  std::printf("NumCopias=%d\n", settings::NumCopias);
  std::printf("NomeImpressora=%s\n", settings::NomeImpressora.c_str());
  std::printf("PortaImpressora=%s\n", settings::PortaImpressora.c_str());
  std::printf("CodigoCompressao=%s\n", Codes(print_settings::CodigoCompressao).c_str());
  std::printf("TipoImpressao=%s\n", Character(print_settings::TipoImpressao).c_str());
  std::printf("DestinoImpressao=%s\n", Character(print_settings::DestinoImpressao).c_str());
  std::printf("Orientacao=%s\n", Character(print_settings::Orientacao).c_str());
  std::printf("LinhasPorPagina=%d\n", print_settings::LinhasPorPagina);
  return Application->ExitCode();
}
