// The masked edit (TMaskEdit) and its edit masks (EditMask).
//
// An edit mask is written as the class library writes it: the positions,
// then ";" and whether literal characters are kept in Text ("1") or left
// out ("0"), then ";" and the blank character that shows an empty position.
// "!90;0; " is two positions, an optional digit and a required digit, with
// literals left out and blanks shown as spaces.
//
// Mask characters: 0 digit, 9 optional digit, # optional digit or sign;
// L letter, l optional letter; A letter or digit, a optional; C any
// character, c optional; > turns what follows to upper case, < to lower
// case, <> stops turning; \ takes the next character as a literal; "_" is a
// literal blank; ! fills text set from code from the right (so optional
// positions come first as leading blanks) and leaves leading blanks out of
// Text, where without it trailing blanks are left out. Any other character
// is a literal, shown in its place and never typed over.
#pragma once

#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "platform/ui/stdctrls.h"

namespace ui {

// What the mask check raises when the focus would leave a field whose
// required positions are not filled. Named as the class library names it.
class EDBEditError : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
};

// The message of that check.
extern const char* const kInvalidMaskInput;

class EditMask {
 public:
  EditMask() = default;
  // Parses `mask`; an empty mask masks nothing.
  explicit EditMask(const std::string& mask);

  bool Empty() const { return positions_.empty(); }
  int Length() const { return static_cast<int>(positions_.size()); }
  bool IsLiteral(int pos) const;
  bool IsRequired(int pos) const;
  // Whether `character` may stand at `pos`, and as what (case turned).
  bool Accepts(int pos, const std::string& character) const;
  std::string Converted(int pos, const std::string& character) const;
  const std::string& Blank() const { return blank_; }
  bool SaveLiterals() const { return saveLiterals_; }
  bool FillFromRight() const { return fromRight_; }

  // The positions showing `text` set from code: one string per position.
  std::vector<std::string> Format(const std::string& text) const;
  // An empty field: literals in place, blanks elsewhere.
  std::vector<std::string> EmptyCells() const;
  // The text that code reads from the positions (see the file comment).
  std::string TextOf(const std::vector<std::string>& cells) const;
  // The first required position that holds a blank, or -1 when none does.
  int FirstMissing(const std::vector<std::string>& cells) const;

 private:
  struct Position {
    bool literal = false;
    std::string text;   // the literal
    char kind = 0;      // 0 9 # L l A a C c
    int caseTurn = 0;   // 1 upper, -1 lower
  };
  std::vector<Position> positions_;
  bool saveLiterals_ = true;
  bool fromRight_ = false;
  std::string blank_ = "_";
};

// An edit whose text follows an edit mask. With an empty EditMask it is a
// plain edit. With a mask, the field always holds one character for each
// position: typing puts a character the position takes over the one at the
// caret and moves on (what the position refuses is refused with a beep),
// Backspace and Delete blank positions, and text set from code is laid out
// by the mask. Text reads as the mask says; EditText is what is drawn.
//
// When the focus leaves after the user changed the field (since the focus
// arrived), a required position left blank is refused: a beep, the caret on
// that position, and EDBEditError with the message kInvalidMaskInput, so the
// focus stays. Escape abandons the changes made since the focus arrived.
class TMaskEdit : public TCustomEdit {
 public:
  explicit TMaskEdit(rtl::TComponent* owner);
  std::string ClassName() const override { return "TMaskEdit"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

  const std::string& EditMaskText() const { return maskText_; }
  void SetEditMask(const std::string& mask);
  const EditMask& Mask() const { return mask_; }
  bool IsMasked() const { return !mask_.Empty(); }

  std::string Text() const override;
  void SetText(const std::string& text) override;
  std::string EditText() const override;

  // The mask check: a beep and EDBEditError when a required position is
  // blank, with the caret put on it.
  void ValidateEdit();

  bool KeyDown(uint16_t key, TShiftState shift) override;
  void DoEnter() override;
  void DoExit() override;
  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 protected:
  bool TypeCharacter(const std::string& character) override;
  void DeleteBackward() override;
  void DeleteForward() override;

 private:
  bool BlankSelection();
  // Backspace and Delete on a selection: its cells blanked, the caret at its
  // start. False when nothing is selected.
  bool DeleteSelection();
  void UserChanged();
  std::string maskText_;
  EditMask mask_;
  std::vector<std::string> cells_;
  std::vector<std::string> entered_;  // the field as the focus found it
  bool changedSinceEnter_ = false;
};

}  // namespace ui
