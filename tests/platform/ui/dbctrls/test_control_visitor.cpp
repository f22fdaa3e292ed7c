// The visitor over the control classes: every class a form description may
// name, made as the description reader makes it, calls the Visit of its own
// class (a class that forgot its Accept would be drawn as its base), and a
// program's own classes are visited as the class they derive from.
#include "platform/ui/control_visitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ui/dbctrls/dbctrls.h"
#include "platform/ui/mask.h"
#include "platform/ui/spin.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

// Notes the class of the Visit that ran.
class VisitRecorder : public ui::ControlVisitor {
 public:
  std::string visited;
  void Visit(ui::TForm&) override { visited = "TForm"; }
  void Visit(ui::TWinControl&) override { visited = "TWinControl"; }
  void Visit(ui::TButton&) override { visited = "TButton"; }
  void Visit(ui::TLabel&) override { visited = "TLabel"; }
  void Visit(ui::TGroupBox&) override { visited = "TGroupBox"; }
  void Visit(ui::TRadioButton&) override { visited = "TRadioButton"; }
  void Visit(ui::TEdit&) override { visited = "TEdit"; }
  void Visit(ui::TMaskEdit&) override { visited = "TMaskEdit"; }
  void Visit(ui::TSpinEdit&) override { visited = "TSpinEdit"; }
  void Visit(ui::TComboBox&) override { visited = "TComboBox"; }
  void Visit(ui::TListBox&) override { visited = "TListBox"; }
  void Visit(ui::TProgressBar&) override { visited = "TProgressBar"; }
  void Visit(ui::TDBText&) override { visited = "TDBText"; }
};

TEST(ControlVisitor, EveryControlClassVisitsItsOwnClass) {
  ui_test::ScopedApplication scope;
  ui::RegisterDataControlClasses();
  ui::TForm form(nullptr);
  for (const char* name : {"TButton", "TLabel", "TGroupBox", "TRadioButton", "TEdit", "TMaskEdit", "TSpinEdit",
                           "TComboBox", "TListBox", "TProgressBar", "TDBText", "TForm"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<rtl::TComponent> made(rtl::CreateComponent(name, &form));
    auto* control = dynamic_cast<ui::TControl*>(made.get());
    ASSERT_NE(control, nullptr);
    VisitRecorder recorder;
    control->Accept(recorder);
    EXPECT_EQ(recorder.visited, name);
  }
  // A plain windowed control, and a program's form, which derives from TForm.
  VisitRecorder recorder;
  ui::TWinControl plain(&form);
  plain.Accept(recorder);
  EXPECT_EQ(recorder.visited, "TWinControl");
  ui_test::TTestForm own(nullptr, "object Own: TTestForm\nend\n");
  own.Accept(recorder);
  EXPECT_EQ(recorder.visited, "TForm");
}

}  // namespace
