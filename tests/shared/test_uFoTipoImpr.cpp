// The print-type dialog through the headless backend: how showing it
// presets the controls from the settings and builds the printer lists (from
// "C:\Printers.txt" or the platform's printers), what the user's choices do
// on screen, and what OK stores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/rtl/textfile.h"
#include "shared/uFoTipoImpr.h"
#include "tests/shared/dialog_fixture.h"

namespace {

using Lines = std::vector<std::string>;
const std::string kSI(1, '\x0F'), kDC2(1, '\x12');

struct PrintTypeTest : dialog_test::DialogTest {
  TfoTipoImpr* dialog = nullptr;
  PrintTypeTest() {
    dialog = new TfoTipoImpr(&app());
    foTipoImpr = dialog;
  }
  ~PrintTypeTest() override { foTipoImpr = nullptr; }

  // Shows the dialog modally, runs `during` once it is up, then presses
  // OK (or closes it) and returns the modal result.
  ui::TModalResult Show(const std::function<void()>& during = {}, bool ok = true) {
    if (during) app().ScriptCall(during);
    if (ok) app().ScriptPress("OK");
    else app().ScriptClose();
    return dialog->ShowModal();
  }
  ui::TModalResult ShowAndClose(const std::function<void()>& during = {}) { return Show(during, false); }

  // The radio buttons checked, by name.
  Lines Checked() const {
    Lines out;
    for (ui::TRadioButton* r : {dialog->rbGrafico, dialog->rbTexto, dialog->rbCompacta, dialog->rbNormal,
                                dialog->rbRetrato, dialog->rbPaisagem})
      if (r->Checked()) out.push_back(r->Name());
    return out;
  }
  std::string PrintersFile() const { return drive.path() + "/Printers.txt"; }
};

TEST_F(PrintTypeTest, IsBuiltAsDesignedAndCreatingItRunsNothing) {
  EXPECT_FALSE(dialog->Visible());
  EXPECT_EQ(dialog->Caption(), "Tipo de Impressão");
  EXPECT_EQ(dialog->Left(), 209);
  EXPECT_EQ(dialog->Top(), 167);
  EXPECT_EQ(dialog->Width(), 362);
  EXPECT_EQ(dialog->Height(), 260);
  EXPECT_EQ(dialog->Position(), ui::TPosition::poDesigned);
  EXPECT_TRUE(Checked().empty());
  EXPECT_FALSE(dialog->GroupBox3->Visible());
  EXPECT_FALSE(dialog->ComboBox2->Visible());
  EXPECT_FALSE(dialog->ListBox1->Visible());
  EXPECT_EQ(dialog->ComboBox1->ItemIndex(), -1);
  EXPECT_EQ(dialog->ComboBox1->Style(), ui::TComboBoxStyle::csDropDownList);
  EXPECT_EQ(dialog->MaskEdit1->EditMaskText(), "!90;0; ");
  EXPECT_EQ(printers->readings, 0);
  EXPECT_EQ(print_settings::LinhasPorPagina, 0);
  // Tab order within each container.
  EXPECT_EQ(dialog->GroupBox2->TabOrder(), 0);
  EXPECT_EQ(dialog->MaskEdit1->TabOrder(), 2);
  EXPECT_EQ(dialog->ComboBox1->TabOrder(), 4);
  EXPECT_EQ(dialog->Button1->TabOrder(), 5);
  EXPECT_EQ(dialog->ListBox1->TabOrder(), 6);
}

TEST_F(PrintTypeTest, OkRightAfterTheFirstShowingStoresTheDefaults) {
  Lines checked{"x"};
  std::string field, chosen = "x";
  int32_t linesWhileShown = 0;
  const auto result = Show([&] {
    checked = Checked();
    field = dialog->MaskEdit1->EditText();
    chosen = dialog->ComboBox1->Text();
    linesWhileShown = print_settings::LinhasPorPagina;
  });
  EXPECT_EQ(result, ui::mrCancel) << "OK closes the dialog as the close button does";
  EXPECT_TRUE(checked.empty());
  EXPECT_EQ(field, "66");
  EXPECT_EQ(chosen, "");
  EXPECT_EQ(linesWhileShown, 66) << "set when shown";
  EXPECT_EQ(print_settings::CodigoCompressao, kSI);
  EXPECT_EQ(print_settings::TipoImpressao, 'T');
  EXPECT_EQ(print_settings::Orientacao, 'R');
  EXPECT_EQ(print_settings::LinhasPorPagina, 66);
  EXPECT_EQ(settings::NomeImpressora, "");
  EXPECT_EQ(settings::PortaImpressora, "");
  EXPECT_EQ(print_settings::DestinoImpressao, 'I');
  EXPECT_TRUE(Messages().empty());
}

TEST_F(PrintTypeTest, ClosingWithoutOkStoresOnlyWhatShowingStored) {
  EXPECT_EQ(ShowAndClose([&] { dialog->rbNormal->UserClick(); }), ui::mrCancel);
  EXPECT_EQ(print_settings::LinhasPorPagina, 66);
  EXPECT_EQ(print_settings::CodigoCompressao, "");
  EXPECT_EQ(print_settings::TipoImpressao, '\0');
  EXPECT_EQ(print_settings::DestinoImpressao, '\0');
  EXPECT_EQ(print_settings::Orientacao, '\0');
  EXPECT_EQ(Checked(), Lines{"rbNormal"}) << "what the user did stays on screen";
}

TEST_F(PrintTypeTest, TheLinesFieldShowsAndStoresTheLineCount) {
  struct Case {
    int32_t before;
    const char* typed;  // nullptr: nothing typed
    const char* shown;
    int32_t stored;
  };
  const Case cases[] = {
      {0, nullptr, "66", 66},
      {5, nullptr, " 5", 5},   // a blank and 5
      {42, nullptr, "42", 42},
      {66, "12", "66", 12},
      {66, "07", "66", 7},
      {66, "00", "66", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.before);
    print_settings::LinhasPorPagina = k.before;
    std::string shown;
    Show([&] {
      shown = dialog->MaskEdit1->EditText();
      if (k.typed) {
        dialog->MaskEdit1->SetFocus();
        for (const char* c = k.typed; *c; ++c) dialog->UserChar(std::string(1, *c));
      }
    });
    EXPECT_EQ(shown, k.shown);
    EXPECT_EQ(print_settings::LinhasPorPagina, k.stored);
  }
  // 0 stored comes back as 66 at the next showing.
  std::string shown;
  ShowAndClose([&] { shown = dialog->MaskEdit1->EditText(); });
  EXPECT_EQ(shown, "66");
  EXPECT_EQ(print_settings::LinhasPorPagina, 66);
}

TEST_F(PrintTypeTest, OkCannotBePressedWhileTheSecondPositionIsBlank) {
  bool stillOpen = false;
  app().ScriptType("MaskEdit1", "5");  // the field shows "5 "
  app().ScriptPress("OK");             // refused as the focus would leave
  app().ScriptCall([&] { stillOpen = dialog->Visible() && dialog->MaskEdit1->Focused(); });
  app().ScriptKey("MaskEdit1", ui::vk::Escape);  // abandons the change
  EXPECT_EQ(Show(), ui::mrCancel);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(Messages(), Lines{"Invalid input value.  Use escape key to abandon changes."});
  EXPECT_EQ(print_settings::LinhasPorPagina, 66);
  EXPECT_EQ(print_settings::TipoImpressao, 'T');
}

TEST_F(PrintTypeTest, OkWithABlankSecondPositionStoresTheFirstThreeAndStaysOpen) {
  struct Case {
    const char* text;     // put in the field from code, which no mask check sees
    const char* message;
  };
  const Case cases[] = {
      {"", "'' is not a valid integer value."},
      {"5 ", "'5 ' is not a valid integer value."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    dialog_test::ResetSettings();
    settings::NomeImpressora = "antes";
    print_settings::DestinoImpressao = 'X';
    const size_t before = Messages().size();
    bool open = false;
    ShowAndClose([&] {
      dialog->rbGrafico->SetChecked(true);
      dialog->rbNormal->SetChecked(true);
      dialog->rbPaisagem->SetChecked(true);
      dialog->MaskEdit1->SetEditMask("");  // lets code put any text there
      dialog->MaskEdit1->SetText(k.text);
      dialog->MaskEdit1->SetEditMask("!90;0; ");
      app().Dispatch([&] { dialog->Button1->UserClick(); });
      open = dialog->Visible() && dialog->ModalResult() == ui::mrNone;
    });
    EXPECT_TRUE(open);
    ASSERT_EQ(Messages().size(), before + 1);
    EXPECT_EQ(Messages().back(), k.message);
    EXPECT_EQ(print_settings::CodigoCompressao, kDC2);
    EXPECT_EQ(print_settings::TipoImpressao, 'G');
    EXPECT_EQ(print_settings::Orientacao, 'P');
    EXPECT_EQ(print_settings::LinhasPorPagina, 66) << "as showing left it";
    EXPECT_EQ(settings::NomeImpressora, "antes");
    EXPECT_EQ(print_settings::DestinoImpressao, 'X');
  }
}

// ---------------------------------------------------------------------------
// The printer lists

TEST_F(PrintTypeTest, ThePlatformsPrintersAndTheirPorts) {
  printers->entries = {"Epson LX-300 on LPT1:", "HP on ", "laser", "Fax on " + std::string(60, 'P') + ":"};
  Lines shown, ports;
  Show([&] {
    shown = dialog->ComboBox1->Items().Lines();
    ports = dialog->ComboBox2->Items().Lines();
    EXPECT_EQ(dialog->ListBox1->Items().Lines(), printers->entries);
    dialog->ComboBox1->UserChoose(0);
  });
  EXPECT_EQ(shown, (Lines{"Epson LX-300 on LPT1:", "HP on ", "laser", "Fax on " + std::string(60, 'P') + ":",
                          "VISUALIZAR"}));
  EXPECT_EQ(ports, (Lines{"LPT1", "", "laser", std::string(50, 'P')}));
  EXPECT_EQ(settings::NomeImpressora, "Epson LX-300 on LPT1:");
  EXPECT_EQ(settings::PortaImpressora, "LPT1");
  EXPECT_EQ(print_settings::DestinoImpressao, 'I');
  EXPECT_EQ(printers->readings, 1);
}

TEST(TextoDaPorta, CutsThePortOutOfAnEntry) {
  const struct {
    std::string entry, port;
  } cases[] = {
      {"Epson LX-300 on LPT1:", "LPT1"},
      {"HP on ", ""},
      {"HP on", "HP on"},  // no " on ": a name alone
      {"cups-pdf", "cups-pdf"},
      {"A on B on C:", "B on C"},  // the first " on "
      {"X on " + std::string(49, 'p') + "::", std::string(49, 'p')},  // 50 cut, then colons out
      {"X on :a:b:", "ab"},
      // 50 characters, not bytes: 'é' is two bytes in UTF-8 and is never cut in half.
      {"X on " + std::string(49, 'p') + "\xC3\xA9x", std::string(49, 'p') + "\xC3\xA9"},
      {"X on Impressora-\xC3\xA9t\xC3\xA9-" + std::string(40, 'x'),
       "Impressora-\xC3\xA9t\xC3\xA9-" + std::string(35, 'x')},
  };
  for (const auto& k : cases) EXPECT_EQ(TextoDaPorta(k.entry), k.port) << k.entry;
}

TEST_F(PrintTypeTest, ThePrintersFileReplacesThePlatformsList) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
  };
  const Case cases[] = {
      {"Printers.txt", "", {}},
      {"Printers.txt", "Matricial\r\nLaser\n\nJato\rFim", {"Matricial", "Laser", "", "Jato", "Fim"}},
      {"PRINTERS.TXT", "Um\n", {"Um"}},  // names match without regard to case
      {"printers.txt", std::string("Um\0Dois\n", 8), {"Um"}},
  };
  printers->entries = {"nunca"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = drive.Write(k.name, k.bytes);
    Lines shown, ports;
    Show([&] {
      shown = dialog->ComboBox1->Items().Lines();
      ports = dialog->ComboBox2->Items().Lines();
    });
    Lines expected = k.lines;
    expected.push_back("VISUALIZAR");
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(ports, k.lines);
    std::remove(path.c_str());
  }
  EXPECT_EQ(printers->readings, 0) << "the platform's list is not consulted";
}

TEST_F(PrintTypeTest, OkWithALineOfTheFileStoresItAsNameAndPort) {
  drive.Write("Printers.txt", "Matricial LPT1\nLaser on LPT2:\n");
  Show([&] { dialog->ComboBox1->UserChoose(1); });
  EXPECT_EQ(settings::NomeImpressora, "Laser on LPT2:");
  EXPECT_EQ(settings::PortaImpressora, "Laser on LPT2:") << "the line as it stands, not cut";
  EXPECT_EQ(print_settings::DestinoImpressao, 'I');
}

TEST_F(PrintTypeTest, AFolderNamedPrintersTxtDoesNotCount) {
  ASSERT_EQ(mkdir(PrintersFile().c_str(), 0755), 0);
  printers->entries = {"pdf"};
  Lines shown;
  Show([&] { shown = dialog->ComboBox1->Items().Lines(); });
  EXPECT_EQ(shown, (Lines{"pdf", "VISUALIZAR"}));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(PrintTypeTest, AnUnreadablePrintersFileIsReportedAndTheDialogOpensAllTheSame) {
  // A first showing leaves the controls in a known state.
  print_settings::TipoImpressao = 'G';
  print_settings::CodigoCompressao = kDC2;
  print_settings::LinhasPorPagina = 12;
  ShowAndClose();
  const int readings = printers->readings;
  drive.Write("Printers.txt", "Laser\n");
  print_settings::TipoImpressao = 'T';
  print_settings::CodigoCompressao = kSI;
  print_settings::LinhasPorPagina = 0;
  rtl::ScopedFileReader unreadable([](const std::string&) { return std::nullopt; });
  Lines shown, ports, checked;
  std::string field;
  bool visible = false;
  ShowAndClose([&] {
    visible = dialog->Visible();
    shown = dialog->ComboBox1->Items().Lines();
    ports = dialog->ComboBox2->Items().Lines();
    checked = Checked();
    field = dialog->MaskEdit1->EditText();
  });
  EXPECT_TRUE(visible);
  EXPECT_EQ(Messages(), Lines{"Cannot open file " + PrintersFile() + "."});
  EXPECT_TRUE(shown.empty()) << "no VISUALIZAR either";
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(checked, (Lines{"rbGrafico", "rbNormal", "rbRetrato"})) << "as the last showing left them";
  EXPECT_EQ(field, "12");
  EXPECT_EQ(print_settings::LinhasPorPagina, 0) << "the preparation ended before the lines";
  EXPECT_EQ(printers->readings, readings);
  EXPECT_EQ(scope.app().ExitCode(), 1);
}

TEST_F(PrintTypeTest, ChoosingVisualizarChoosesTextModeAndAPreview) {
  printers->entries = {"pdf"};
  print_settings::TipoImpressao = 'G';
  bool boxHidden = false;
  Show([&] {
    ASSERT_TRUE(dialog->GroupBox3->Visible());
    dialog->ComboBox1->UserChoose(1);
    boxHidden = !dialog->GroupBox3->Visible();
  });
  EXPECT_TRUE(boxHidden);
  EXPECT_EQ(print_settings::TipoImpressao, 'T');
  EXPECT_EQ(settings::NomeImpressora, "VISUALIZAR");
  EXPECT_EQ(settings::PortaImpressora, "");
  EXPECT_EQ(print_settings::DestinoImpressao, 'V');
  // Graphic mode can still be chosen afterwards.
  Show([&] {
    dialog->ComboBox1->UserChoose(1);
    dialog->rbGrafico->UserClick();
  });
  EXPECT_EQ(print_settings::TipoImpressao, 'G');
  EXPECT_EQ(print_settings::DestinoImpressao, 'V');
}

TEST_F(PrintTypeTest, OtherEntriesChangeNothingAndCodeChoosingRunsNoHandler) {
  printers->entries = {"pdf"};
  print_settings::TipoImpressao = 'G';
  Lines checked;
  Show([&] {
    dialog->ComboBox1->UserChoose(0);
    dialog->ComboBox1->SetItemIndex(1);  // VISUALIZAR, from code
    checked = Checked();
  });
  EXPECT_EQ(checked, (Lines{"rbGrafico", "rbRetrato"}));
  EXPECT_EQ(print_settings::DestinoImpressao, 'V');
}

// ---------------------------------------------------------------------------
// Mode, orientation and pitch from the settings

TEST_F(PrintTypeTest, ShowingAppliesTheSettingsThatHoldListedValues) {
  struct Case {
    std::string pitch;
    char mode, orientation;
    Lines before;  // checked by the user beforehand (then closed)
    Lines after;
    bool orientationShown;
  };
  const Case cases[] = {
      {"", '\0', '\0', {}, {}, false},
      {kSI, 'T', 'R', {}, {"rbTexto", "rbCompacta"}, false},
      {kDC2, 'G', 'P', {}, {"rbGrafico", "rbNormal", "rbPaisagem"}, true},  // portrait, then landscape
      {kDC2, 'G', 'R', {}, {"rbGrafico", "rbNormal", "rbRetrato"}, true},
      {"x", 'Q', 'Z', {"rbGrafico", "rbNormal"}, {"rbGrafico", "rbNormal", "rbRetrato"}, true},
      {std::string(1, '\x0F') + "\x12", 'T', 'P', {"rbGrafico", "rbCompacta"}, {"rbTexto", "rbCompacta", "rbRetrato"},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(1, k.mode ? k.mode : '0') + k.orientation);
    delete dialog;
    dialog = new TfoTipoImpr(&app());
    dialog_test::ResetSettings();
    if (!k.before.empty())
      ShowAndClose([&] {
        for (const std::string& name : k.before)
          static_cast<ui::TRadioButton*>(dialog->FindComponent(name))->UserClick();
      });
    print_settings::CodigoCompressao = k.pitch;
    print_settings::TipoImpressao = k.mode;
    print_settings::Orientacao = k.orientation;
    Lines checked;
    bool shown = false;
    ShowAndClose([&] {
      checked = Checked();
      shown = dialog->GroupBox3->Visible();
    });
    EXPECT_EQ(checked, k.after);
    EXPECT_EQ(shown, k.orientationShown);
  }
}

TEST_F(PrintTypeTest, GraphicModeBringsBackTheOrientationOfTheLastOk) {
  // OK with portrait.
  Show([&] { dialog->rbGrafico->UserClick(); });
  ASSERT_EQ(print_settings::Orientacao, 'R');
  // Landscape on screen, then text, then graphic again, without OK.
  Lines after;
  ShowAndClose([&] {
    dialog->rbPaisagem->UserClick();
    dialog->rbTexto->UserClick();
    EXPECT_FALSE(dialog->GroupBox3->Visible());
    EXPECT_TRUE(dialog->rbPaisagem->Checked()) << "hiding keeps the state";
    dialog->rbGrafico->UserClick();
    after = Checked();
  });
  EXPECT_EQ(after, (Lines{"rbGrafico", "rbCompacta", "rbRetrato"}));
}

TEST_F(PrintTypeTest, PitchIsCompressedUnlessNormalIsChecked) {
  Lines checked{"x"};
  Show([&] { checked = Checked(); });
  EXPECT_TRUE(checked.empty());
  EXPECT_EQ(print_settings::CodigoCompressao, kSI);
  Show([&] { dialog->rbNormal->UserClick(); });
  EXPECT_EQ(print_settings::CodigoCompressao, kDC2);
  Show([&] { dialog->rbCompacta->UserClick(); });
  EXPECT_EQ(print_settings::CodigoCompressao, kSI);
}

TEST_F(PrintTypeTest, OrientationIsStoredEvenWhileItsBoxIsHidden) {
  Show([&] {
    dialog->rbGrafico->UserClick();
    dialog->rbPaisagem->UserClick();
    dialog->rbTexto->UserClick();
  });
  EXPECT_EQ(print_settings::TipoImpressao, 'T');
  EXPECT_EQ(print_settings::Orientacao, 'P');
}

// ---------------------------------------------------------------------------
// The choice that survives from one showing to the next

TEST_F(PrintTypeTest, TheChosenPositionComesBackWhileTheListHasIt) {
  struct Case {
    int printersFirst, chosen, printersThen;
    int expected;  // -1: no choice
  };
  const Case cases[] = {
      {5, 3, 5, 3},   {5, 3, 2, -1},     // the list became shorter
      {5, 5, 5, 5},   {5, 5, 6, 5},      // VISUALIZAR's position, now a printer
      {200, 127, 200, 127}, {200, 128, 200, -1}, {200, 130, 200, -1}, {300, 255, 300, -1},
      {300, 256, 300, -1},  {300, 257, 300, -1},  // never another printer
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.chosen) + " of " + std::to_string(k.printersFirst));
    auto fill = [&](int n) {
      printers->entries.clear();
      for (int i = 0; i < n; ++i) printers->entries.push_back("p" + std::to_string(i));
    };
    fill(k.printersFirst);
    ShowAndClose([&] { dialog->ComboBox1->UserChoose(k.chosen); });
    fill(k.printersThen);
    int index = -2, portIndex = -2;
    Show([&] {
      index = dialog->ComboBox1->ItemIndex();
      portIndex = dialog->ComboBox2->ItemIndex();
    });
    EXPECT_EQ(index, k.expected);
    const bool isPrinter = k.expected >= 0 && k.expected < k.printersThen;
    EXPECT_EQ(portIndex, isPrinter ? k.expected : -1) << "no port entry for VISUALIZAR";
    EXPECT_EQ(settings::NomeImpressora, k.expected < 0 ? "" : dialog->ComboBox1->Items()[k.expected]);
    EXPECT_EQ(settings::PortaImpressora, isPrinter ? "p" + std::to_string(k.expected) : "");
  }
}

// ---------------------------------------------------------------------------
// Modal and not

TEST_F(PrintTypeTest, TheModalResultIsCancelAfterOkAndAfterTheCloseButton) {
  EXPECT_EQ(Show(), ui::mrCancel);
  EXPECT_EQ(ShowAndClose(), ui::mrCancel);
  app().ScriptKey("", ui::vk::Escape);
  EXPECT_EQ(dialog->ShowModal(), ui::mrCancel);
}

TEST_F(PrintTypeTest, ShownWithoutBeingModalOkStoresAndHides) {
  printers->entries = {"pdf"};
  dialog->Show();
  ASSERT_TRUE(dialog->Visible());
  EXPECT_EQ(printers->readings, 1);
  dialog->ComboBox1->UserChoose(0);
  app().Dispatch([&] { dialog->Button1->UserClick(); });
  EXPECT_FALSE(dialog->Visible());
  EXPECT_FALSE(app().Terminated());
  EXPECT_EQ(settings::NomeImpressora, "pdf");
  EXPECT_EQ(settings::PortaImpressora, "pdf");
}

}  // namespace
