// The visitor over the concrete control classes: one Visit for each class a
// form can hold, each pure, so that a window-system backend that does not
// draw a control (a class added here and not yet drawn) does not compile.
// A control calls the Visit of its own class from Accept; a backend builds,
// draws and hit-tests controls through its visitors, never by asking a
// control's class by cast or by name.
//
// A class derived from one of these (a program's own form, a test's
// control) is visited as the class it derives from.
#pragma once

#include <string>

namespace ui {

class TForm;
class TWinControl;
class TButton;
class TLabel;
class TGroupBox;
class TRadioButton;
class TEdit;
class TMaskEdit;
class TSpinEdit;
class TComboBox;
class TListBox;
class TProgressBar;

// The data-aware label (TDBText) as a backend sees it: the label it is and
// the value of its field that it shows, as it is. The class itself belongs
// to the data-aware controls, a library above this one that the backends
// neither include nor link.
struct DataLabel {
  TLabel& label;
  const std::string& value;
};

class ControlVisitor {
 public:
  virtual ~ControlVisitor() = default;
  virtual void Visit(TForm& form) = 0;
  // A plain windowed control: a container that draws only its frame, or a
  // control of a program's own that draws nothing of itself.
  virtual void Visit(TWinControl& control) = 0;
  virtual void Visit(TButton& button) = 0;
  virtual void Visit(TLabel& label) = 0;
  virtual void Visit(TGroupBox& box) = 0;
  virtual void Visit(TRadioButton& radio) = 0;
  virtual void Visit(TEdit& edit) = 0;
  virtual void Visit(TMaskEdit& edit) = 0;
  virtual void Visit(TSpinEdit& spin) = 0;
  virtual void Visit(TComboBox& combo) = 0;
  virtual void Visit(TListBox& list) = 0;
  virtual void Visit(TProgressBar& bar) = 0;
  virtual void Visit(const DataLabel& text) = 0;
};

}  // namespace ui
