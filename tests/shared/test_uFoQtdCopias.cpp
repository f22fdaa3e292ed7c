// The copies dialog through the headless backend: what the user types, how
// the spin edit turns it into a number of copies when the focus leaves for
// OK, and what OK and the window's close button leave in NumCopias.
#include <gtest/gtest.h>

#include "shared/uFoQtdCopias.h"
#include "tests/shared/dialog_fixture.h"

namespace {

struct CopiesTest : dialog_test::DialogTest {
  TfoQtdCopias* dialog = nullptr;
  CopiesTest() {
    dialog = new TfoQtdCopias(&app());
    foQtdCopias = dialog;
  }
  ~CopiesTest() override { foQtdCopias = nullptr; }
  std::string Field() const { return dialog->spnQtdCopias->Text(); }
};

TEST_F(CopiesTest, IsBuiltAsDesignedAndStaysHidden) {
  EXPECT_FALSE(dialog->Visible());
  EXPECT_EQ(dialog->Caption(), "Quantidade de Copias");
  EXPECT_EQ(dialog->Width(), 337);
  EXPECT_EQ(dialog->Height(), 157);
  EXPECT_EQ(dialog->Position(), ui::TPosition::poScreenCenter);
  EXPECT_EQ(dialog->Font().Height, -13);
  EXPECT_EQ(dialog->Label1->Font().Height, -17);
  EXPECT_TRUE(dialog->spnQtdCopias->Font().Bold);
  EXPECT_EQ(dialog->spnQtdCopias->MinValue(), 1);
  EXPECT_EQ(dialog->spnQtdCopias->MaxValue(), 99);
  EXPECT_EQ(Field(), "1");
  EXPECT_FALSE(dialog->Button1->Default());
  EXPECT_EQ(settings::NumCopias, 0) << "creating it stores nothing";
}

TEST_F(CopiesTest, FirstShowingOkStoresOne) {
  bool focused = false;
  app().ScriptCall([&] { focused = dialog->spnQtdCopias->Focused(); });
  app().ScriptPress("OK");
  EXPECT_EQ(dialog->ShowModal(), ui::mrOk);
  EXPECT_TRUE(focused) << "the spin edit is first in tab order";
  EXPECT_FALSE(dialog->Visible());
  EXPECT_EQ(settings::NumCopias, 1);
}

TEST_F(CopiesTest, WhatIsTypedIsStoredAsACountFrom1To99) {
  struct Case {
    const char* typed;  // "" empties the field
    const char* field;  // after OK
    int32_t stored;
  };
  const Case cases[] = {
      {"150", "99", 99},
      {"0", "1", 1},
      {"-5", "1", 1},
      {"", "", 1},
      {"2.5", "2.5", 1},
      {"99999999999", "99999999999", 1},  // not 99: it is no number at all
      {"+7", "+7", 7},
      {"42", "42", 42},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    settings::NumCopias = -1;
    if (*k.typed) app().ScriptType("spnQtdCopias", k.typed);
    else app().ScriptKey("spnQtdCopias", ui::vk::Delete);
    app().ScriptPress("OK");
    EXPECT_EQ(dialog->ShowModal(), ui::mrOk);
    EXPECT_EQ(Field(), k.field);
    EXPECT_EQ(settings::NumCopias, k.stored);
  }
}

TEST_F(CopiesTest, TabToOkClampsAsAClickDoes) {
  app().ScriptType("spnQtdCopias", "300");
  app().ScriptKey("spnQtdCopias", ui::vk::Tab);
  app().ScriptKey("Button1", ui::vk::Space);
  EXPECT_EQ(dialog->ShowModal(), ui::mrOk);
  EXPECT_EQ(settings::NumCopias, 99);
}

TEST_F(CopiesTest, TheArrowsStopAtTheLimits) {
  std::vector<std::string> seen;
  auto note = [&] { app().ScriptCall([&] { seen.push_back(Field()); }); };
  app().ScriptType("spnQtdCopias", "99");
  app().ScriptKey("spnQtdCopias", ui::vk::Up);
  note();
  app().ScriptKey("spnQtdCopias", ui::vk::Down);
  note();
  app().ScriptType("spnQtdCopias", "1");  // at the caret, after the text
  app().ScriptKey("spnQtdCopias", ui::vk::Home, ui::ssShift);
  app().ScriptType("spnQtdCopias", "1");
  app().ScriptKey("spnQtdCopias", ui::vk::Down);
  note();
  app().ScriptCall([&] { dialog->spnQtdCopias->UserClickUp(); });
  note();
  app().ScriptPress("OK");
  EXPECT_EQ(dialog->ShowModal(), ui::mrOk);
  EXPECT_EQ(seen, (std::vector<std::string>{"99", "98", "1", "2"}));
  EXPECT_EQ(settings::NumCopias, 2);
}

TEST_F(CopiesTest, EnterIsRefusedAndPressesNothing) {
  bool open = false;
  app().ScriptType("spnQtdCopias", "5");
  app().ScriptKey("spnQtdCopias", ui::vk::Return);
  app().ScriptCall([&] { open = dialog->Visible() && dialog->ModalResult() == ui::mrNone; });
  app().ScriptClose();
  EXPECT_EQ(dialog->ShowModal(), ui::mrCancel);
  EXPECT_TRUE(open);
  EXPECT_EQ(scope.headless().Beeps(), 1);
  EXPECT_EQ(settings::NumCopias, 0);
}

TEST_F(CopiesTest, TheCloseButtonStoresNothingAndTheFieldKeepsItsText) {
  settings::NumCopias = 3;
  app().ScriptType("spnQtdCopias", "5");
  app().ScriptClose();
  EXPECT_EQ(dialog->ShowModal(), ui::mrCancel);
  EXPECT_EQ(settings::NumCopias, 3);
  std::string shown;
  app().ScriptCall([&] { shown = Field(); });
  app().ScriptPress("OK");
  EXPECT_EQ(dialog->ShowModal(), ui::mrOk);
  EXPECT_EQ(shown, "5") << "nothing resets the field when it is shown again";
  EXPECT_EQ(settings::NumCopias, 5);
}

}  // namespace
