// The print-type dialog's handlers. They run in the order the settings and
// the lists need: the chosen printer is noted before the lists are rebuilt,
// the radio buttons are checked from the settings (checking runs their
// click handlers only when they change), and the chosen position is put
// back last.
#include "shared/uFoTipoImpr.h"

#include <cstdint>
#include <string_view>

#include "platform/rtl/drive_path.h"
#include "platform/rtl/format.h"
#include "platform/rtl/textfile.h"
#include "platform/ui/printers.h"
#include "platform/ui/utf8.h"
#include "shared/helpers.h"
#include "shared/print_settings.h"
#include "shared/settings.h"

extern const std::string_view kFoTipoImprForm;

TfoTipoImpr* foTipoImpr = nullptr;

namespace {

const char* const kArquivoImpressoras = "C:\\Printers.txt";
const char* const kVisualizar = "VISUALIZAR";
const std::string kCompactado(1, '\x0F');  // SI: compressed pitch
const std::string kNormal(1, '\x12');      // DC2: normal pitch

// The orientation for graphic mode: portrait while none is chosen, else
// the one the last OK stored.
void AplicaOrientacao(TfoTipoImpr& f) {
  if (!f.rbRetrato->Checked() && !f.rbPaisagem->Checked()) {
    f.rbRetrato->SetChecked(true);
    return;
  }
  if (print_settings::Orientacao == 'R') f.rbRetrato->SetChecked(true);
  if (print_settings::Orientacao == 'P') f.rbPaisagem->SetChecked(true);
}

}  // namespace

std::string TextoDaPorta(const std::string& entrada) {
  const int32_t p = PosicaoTexto(entrada, " on ");
  if (p == 0) return entrada;
  // Position p + 4, counted from 1, is index p + 3.
  const size_t inicio = static_cast<size_t>(p) + 3;
  // 50 characters, not bytes: a cut inside a UTF-8 character would leave
  // half of it in the port text.
  const std::string resto = inicio < entrada.size() ? entrada.substr(inicio) : std::string();
  const std::string pedaco = resto.substr(0, ui::utf8::Offset(resto, 50));
  return RetiraCaracter(pedaco, ':');
}

TfoTipoImpr::TfoTipoImpr(rtl::TComponent* owner) : ui::TForm(owner) {
  PublishComponent("GroupBox2", GroupBox2);
  PublishComponent("rbGrafico", rbGrafico);
  PublishComponent("rbTexto", rbTexto);
  PublishComponent("Label1", Label1);
  PublishComponent("MaskEdit1", MaskEdit1);
  PublishComponent("GroupBox1", GroupBox1);
  PublishComponent("rbCompacta", rbCompacta);
  PublishComponent("rbNormal", rbNormal);
  PublishComponent("ComboBox2", ComboBox2);
  PublishComponent("GroupBox3", GroupBox3);
  PublishComponent("rbRetrato", rbRetrato);
  PublishComponent("rbPaisagem", rbPaisagem);
  PublishComponent("ComboBox1", ComboBox1);
  PublishComponent("Label2", Label2);
  PublishComponent("Button1", Button1);
  PublishComponent("ListBox1", ListBox1);
  PublishMethod("FormShow", [this](rtl::TObject* s) { FormShow(s); });
  PublishMethod("Button1Click", [this](rtl::TObject* s) { Button1Click(s); });
  PublishMethod("rbGraficoClick", [this](rtl::TObject* s) { rbGraficoClick(s); });
  PublishMethod("rbTextoClick", [this](rtl::TObject* s) { rbTextoClick(s); });
  PublishMethod("ComboBox1Change", [this](rtl::TObject* s) { ComboBox1Change(s); });
  InitFromDescription(kFoTipoImprForm, "uFoTipoImpr.form");
}

void TfoTipoImpr::FormShow(rtl::TObject* /*Sender*/) {
  // 1. The chosen printer, noted in a signed byte: positions past 127 come
  // back as no choice. Past 255 the byte would wrap round to another
  // printer, so those come back as no choice as well.
  const int escolhida = ComboBox1->ItemIndex();
  const int8_t posicao = escolhida > INT8_MAX ? int8_t{-1} : static_cast<int8_t>(escolhida);

  // 2.
  ComboBox1->Items().Clear();
  ComboBox2->Items().Clear();

  // 3. The printers file, when there is one, in place of the platform's
  // printers; its lines are the entries and their ports alike.
  bool usouArquivo = false;
  const std::string arquivo = rtl::MapDrivePath(kArquivoImpressoras);
  if (rtl::FileExists(arquivo)) {
    const std::vector<std::string> linhas = rtl::LoadLines(arquivo);
    ComboBox1->Items() = linhas;
    ComboBox2->Items() = linhas;
    usouArquivo = true;
  }

  // 4. Pitch.
  if (print_settings::CodigoCompressao == kCompactado) rbCompacta->SetChecked(true);
  if (print_settings::CodigoCompressao == kNormal) rbNormal->SetChecked(true);

  // 5. Mode.
  if (print_settings::TipoImpressao == 'T') rbTexto->SetChecked(true);
  if (print_settings::TipoImpressao == 'G') {
    rbGrafico->SetChecked(true);
    GroupBox3->SetVisible(true);
  }

  // 6. Orientation, while graphic mode shows it.
  if (GroupBox3->Visible()) AplicaOrientacao(*this);

  // 7. Lines per page.
  if (print_settings::LinhasPorPagina == 0) print_settings::LinhasPorPagina = 66;
  MaskEdit1->SetText(std::to_string(print_settings::LinhasPorPagina));

  // 8. The platform's printers.
  if (!usouArquivo) {
    ListBox1->Items() = ui::Printer().Printers();
    for (const std::string& entrada : ListBox1->Items()) {
      ComboBox1->Items().Add(entrada);
      ComboBox2->Items().Add(TextoDaPorta(entrada));
    }
  }

  // 9.
  ComboBox1->Items().Add(kVisualizar);

  // 10.
  ComboBox1->SetItemIndex(posicao);
  ComboBox2->SetItemIndex(posicao);
}

void TfoTipoImpr::Button1Click(rtl::TObject* /*Sender*/) {
  print_settings::CodigoCompressao = kCompactado;
  if (rbNormal->Checked()) print_settings::CodigoCompressao = kNormal;

  print_settings::TipoImpressao = 'T';
  if (rbGrafico->Checked()) print_settings::TipoImpressao = 'G';

  print_settings::Orientacao = 'P';
  if (!rbPaisagem->Checked()) print_settings::Orientacao = 'R';

  // Throws "'%s' is not a valid integer value" while the second position is
  // blank; what is stored above stays, the rest keeps its value.
  print_settings::LinhasPorPagina = rtl::StrToInt(MaskEdit1->Text());

  settings::NomeImpressora = ComboBox1->Text();
  ComboBox2->SetItemIndex(ComboBox1->ItemIndex());
  settings::PortaImpressora = ComboBox2->Text();

  print_settings::DestinoImpressao = 'I';
  if (ComboBox1->Text() == kVisualizar) print_settings::DestinoImpressao = 'V';

  Close();
}

void TfoTipoImpr::rbGraficoClick(rtl::TObject* /*Sender*/) {
  GroupBox3->SetVisible(true);
  AplicaOrientacao(*this);
}

void TfoTipoImpr::rbTextoClick(rtl::TObject* /*Sender*/) { GroupBox3->SetVisible(false); }

void TfoTipoImpr::ComboBox1Change(rtl::TObject* /*Sender*/) {
  if (ComboBox1->Text() == kVisualizar) rbTexto->SetChecked(true);
}
