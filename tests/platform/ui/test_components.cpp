// Controls: ownership and destruction order, parents, the progress bar's
// range, focus and the keys a form handles.
#include <gtest/gtest.h>

#include <climits>

#include "tests/platform/ui/ui_test_support.h"

namespace {

using ui_test::ScopedApplication;
using ui_test::TTestForm;

// A control that notes when it is destroyed.
class TRecorder : public ui::TWinControl {
 public:
  TRecorder(rtl::TComponent* owner, std::string name, std::vector<std::string>* log)
      : ui::TWinControl(owner), log_(log) {
    SetName(std::move(name));
  }
  ~TRecorder() override { log_->push_back(Name()); }

 private:
  std::vector<std::string>* log_;
};

TEST(Components, OwnerDestroysWhatItOwnsLastCreatedFirst) {
  ScopedApplication scope;
  std::vector<std::string> log;
  auto* form = new ui::TForm(&scope.app());
  auto* box = new TRecorder(form, "box", &log);
  auto* a = new TRecorder(form, "a", &log);
  auto* b = new TRecorder(form, "b", &log);
  a->SetParent(box);
  b->SetParent(box);
  auto* c = new TRecorder(form, "c", &log);
  delete b;  // on its own: it leaves its owner and its parent
  EXPECT_EQ(form->ComponentCount(), 3);
  EXPECT_EQ(box->ControlCount(), 1);
  // The container is destroyed first when it was created last: its
  // children survive it as long as their owner lives.
  c->SetParent(form);
  box->SetParent(c);
  delete form;
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "a", "box"}));
}

TEST(Components, ProgressBarTakesTheFull32BitRange) {
  ScopedApplication scope;
  ui::TForm form(nullptr);
  ui::TProgressBar bar(&form);
  bar.SetMin(INT32_MIN);
  bar.SetMax(INT32_MAX);
  struct Case {
    int32_t position;
    int64_t filledOf1000;
  };
  const Case cases[] = {{INT32_MIN, 0}, {-1, 499}, {0, 500}, {INT32_MAX - 1, 999}, {INT32_MAX, 1000}};
  for (const Case& c : cases) {
    bar.SetPosition(c.position);
    EXPECT_EQ(bar.Position(), c.position);
    EXPECT_EQ(bar.FilledUnits(1000), c.filledOf1000) << c.position;
  }
  // Above 65535 as a record count would be.
  bar.SetMin(0);
  bar.SetMax(100000);
  bar.SetPosition(70000);
  EXPECT_EQ(bar.Position(), 70000);
  EXPECT_EQ(bar.FilledUnits(529), 529 * 70000 / 100000);
  // Kept within the range; an empty range shows nothing.
  bar.SetPosition(200000);
  EXPECT_EQ(bar.Position(), 100000);
  bar.SetMax(0);
  EXPECT_EQ(bar.Position(), 0);
  EXPECT_EQ(bar.FilledUnits(529), 0);
  bar.StepBy(INT32_MAX);
  EXPECT_EQ(bar.Position(), 0);
}

constexpr const char* kThreeButtons = R"(object Form1: TTestForm
  object First: TButton
    Caption = '&First'
    TabOrder = 0
    OnClick = Clicked
  end
  object Hidden: TButton
    Caption = 'Hidden'
    Visible = False
    TabOrder = 1
  end
  object Second: TButton
    Caption = 'Second'
    TabOrder = 2
    OnClick = Clicked
  end
  object Third: TButton
    Caption = 'Third'
    Enabled = False
    TabOrder = 3
  end
end
)";

struct ThreeButtonForm {
  ScopedApplication scope;
  std::vector<std::string> clicks;
  TTestForm* form;
  ui::TButton *first = nullptr, *second = nullptr;
  ThreeButtonForm() {
    form = new TTestForm(&scope.app(), kThreeButtons, [this](TTestForm& f) {
      f.PublishComponent("First", first);
      f.PublishComponent("Second", second);
      f.PublishMethod("Clicked", [this](rtl::TObject* s) {
        clicks.push_back(static_cast<ui::TButton*>(s)->Name());
      });
    });
    form->Show();
  }
};

TEST(Focus, TabSkipsHiddenAndDisabledControlsAndWraps) {
  ThreeButtonForm t;
  EXPECT_EQ(t.form->ActiveControl(), t.first) << "showing focuses the first in tab order";
  t.form->UserKey(ui::vk::Tab, 0);
  EXPECT_EQ(t.form->ActiveControl(), t.second);
  t.form->UserKey(ui::vk::Tab, 0);
  EXPECT_EQ(t.form->ActiveControl(), t.first);
  t.form->UserKey(ui::vk::Tab, ui::ssShift);
  EXPECT_EQ(t.form->ActiveControl(), t.second);
  t.form->UserKey(ui::vk::Left, 0);
  EXPECT_EQ(t.form->ActiveControl(), t.first);
  // Hiding the focused control moves the focus on.
  t.first->SetVisible(false);
  EXPECT_EQ(t.form->ActiveControl(), t.second);
}

TEST(Focus, EnterAndSpacePressTheFocusedButtonEscapeClosesTheForm) {
  ThreeButtonForm t;
  EXPECT_TRUE(t.form->UserKey(ui::vk::Return, 0));
  t.form->UserKey(ui::vk::Tab, 0);
  EXPECT_TRUE(t.form->UserKey(ui::vk::Space, 0));
  EXPECT_EQ(t.clicks, (std::vector<std::string>{"First", "Second"}));
  EXPECT_FALSE(t.form->UserKey('X', 0));
  // Not the main form: closing hides it.
  EXPECT_TRUE(t.form->UserKey(ui::vk::Escape, 0));
  EXPECT_FALSE(t.form->Visible());
}

TEST(Focus, EscapePressesTheCancelButtonAndEnterTheDefaultOne) {
  ThreeButtonForm t;
  t.second->SetCancel(true);
  t.form->UserKey(ui::vk::Escape, 0);
  EXPECT_EQ(t.clicks, (std::vector<std::string>{"Second"}));
  EXPECT_TRUE(t.form->Visible());
  // Enter on a control that does not use it presses the default button.
  auto* label = new ui::TLabel(t.form);
  label->SetParent(t.form);
  auto* plain = new ui::TWinControl(t.form);
  plain->SetParent(t.form);
  t.form->SetActiveControl(plain);
  t.first->SetDefault(true);
  EXPECT_TRUE(t.form->UserKey(ui::vk::Return, 0));
  EXPECT_EQ(t.clicks, (std::vector<std::string>{"Second", "First"}));
}

TEST(Focus, AControlThatRefusesToLoseTheFocusStopsTheClick) {
  ThreeButtonForm t;
  t.first->OnExit = [](rtl::TObject*) { throw rtl::EConvertError("'' is not a valid integer value"); };
  EXPECT_THROW(t.second->UserClick(), rtl::EConvertError);
  EXPECT_EQ(t.form->ActiveControl(), t.first);
  EXPECT_TRUE(t.clicks.empty());
  t.first->OnExit = nullptr;
  t.second->UserClick();
  EXPECT_EQ(t.form->ActiveControl(), t.second);
  EXPECT_EQ(t.clicks, (std::vector<std::string>{"Second"}));
}

TEST(Focus, DisabledButtonIgnoresClicks) {
  ThreeButtonForm t;
  auto* third = dynamic_cast<ui::TButton*>(t.form->FindComponent("Third"));
  third->OnClick = [&](rtl::TObject*) { t.clicks.push_back("Third"); };
  third->UserClick();
  EXPECT_TRUE(t.clicks.empty());
  EXPECT_THROW(third->SetFocus(), ui::EInvalidOperation);
}

}  // namespace
