// The print-type dialog: the printer (or a preview instead), the pitch,
// text or graphic mode, the orientation for graphic mode and the lines per
// page of a print job. Showing it presets its controls from the print
// settings; OK stores them back (settings and print_settings) and closes
// it. A caller shows it modally and reads the settings when it returns:
// OK and the window's close button both give mrCancel.
//
// The printers offered are the lines of "C:\Printers.txt" when that file
// exists (see rtl::MapDrivePath for where it is), else the platform's
// installed printers (ui::Printer()); "VISUALIZAR", for a preview, always
// comes last. The hidden ComboBox2 holds, at the same position, the port
// that goes with each printer entry.
#pragma once

#include <string>

#include "platform/ui/forms.h"
#include "platform/ui/mask.h"
#include "platform/ui/stdctrls.h"

class TfoTipoImpr : public ui::TForm {
 public:
  explicit TfoTipoImpr(rtl::TComponent* owner);
  std::string ClassName() const override { return "TfoTipoImpr"; }

  ui::TGroupBox* GroupBox2 = nullptr;
  ui::TRadioButton* rbGrafico = nullptr;
  ui::TRadioButton* rbTexto = nullptr;
  ui::TLabel* Label1 = nullptr;
  ui::TMaskEdit* MaskEdit1 = nullptr;
  ui::TGroupBox* GroupBox1 = nullptr;
  ui::TRadioButton* rbCompacta = nullptr;
  ui::TRadioButton* rbNormal = nullptr;
  ui::TComboBox* ComboBox2 = nullptr;
  ui::TGroupBox* GroupBox3 = nullptr;
  ui::TRadioButton* rbRetrato = nullptr;
  ui::TRadioButton* rbPaisagem = nullptr;
  ui::TComboBox* ComboBox1 = nullptr;
  ui::TLabel* Label2 = nullptr;
  ui::TButton* Button1 = nullptr;
  ui::TListBox* ListBox1 = nullptr;

  // Prepares the controls from the settings and builds the printer lists.
  void FormShow(rtl::TObject* Sender);
  // OK: stores the settings and closes the dialog.
  void Button1Click(rtl::TObject* Sender);
  void rbGraficoClick(rtl::TObject* Sender);
  void rbTextoClick(rtl::TObject* Sender);
  void ComboBox1Change(rtl::TObject* Sender);
};

extern TfoTipoImpr* foTipoImpr;

// The port that goes with a printer entry. An entry built as "%s on %s"
// gives the text after " on ", at most 50 characters (not bytes) of it, less every
// ":" ('Epson LX-300 on LPT1:' gives 'LPT1'). An entry without " on " is a
// printer's name alone, which is what addresses it (a CUPS destination):
// the port is the entry itself.
std::string TextoDaPorta(const std::string& entrada);
