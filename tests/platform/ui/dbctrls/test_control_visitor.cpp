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
  const ui::TControl* seen = nullptr;
  void Visit(ui::TForm& c) override { Note("TForm", c); }
  void Visit(ui::TWinControl& c) override { Note("TWinControl", c); }
  void Visit(ui::TButton& c) override { Note("TButton", c); }
  void Visit(ui::TLabel& c) override { Note("TLabel", c); }
  void Visit(ui::TGroupBox& c) override { Note("TGroupBox", c); }
  void Visit(ui::TRadioButton& c) override { Note("TRadioButton", c); }
  void Visit(ui::TEdit& c) override { Note("TEdit", c); }
  void Visit(ui::TMaskEdit& c) override { Note("TMaskEdit", c); }
  void Visit(ui::TSpinEdit& c) override { Note("TSpinEdit", c); }
  void Visit(ui::TComboBox& c) override { Note("TComboBox", c); }
  void Visit(ui::TListBox& c) override { Note("TListBox", c); }
  void Visit(ui::TProgressBar& c) override { Note("TProgressBar", c); }
  void Visit(const ui::DataLabel& c) override { Note("TDBText", c.label); }

 private:
  void Note(const char* name, const ui::TControl& control) {
    visited = name;
    seen = &control;
  }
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
    EXPECT_EQ(recorder.seen, control);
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
