// The progress bar (TProgressBar).
#pragma once

#include <cstdint>

#include "platform/ui/controls.h"

namespace ui {

// A bar that shows Position between Min and Max. All three take the full
// signed 32-bit range; Position is kept within [Min, Max]. Each change of
// Position is handed to the window system at once, even inside a handler
// that never lets the message loop run; the backend repaints the bar only
// when what it shows (its visible step) changes, so setting the position
// once per record costs next to nothing.
class TProgressBar : public TWinControl {
 public:
  explicit TProgressBar(rtl::TComponent* owner);
  std::string ClassName() const override { return "TProgressBar"; }
  void Accept(ControlVisitor& visitor) override { visitor.Visit(*this); }

  int32_t Min() const { return min_; }
  int32_t Max() const { return max_; }
  int32_t Position() const { return position_; }
  void SetMin(int32_t v);
  void SetMax(int32_t v);
  void SetPosition(int32_t v);
  // Continuous bar (true) or blocks (false).
  bool Smooth() const { return smooth_; }
  void SetSmooth(bool v);
  int32_t Step() const { return step_; }
  void SetStep(int32_t v) { step_ = v; }
  void StepIt() { StepBy(step_); }
  void StepBy(int32_t delta);

  // The filled part of `units` (pixels, character cells...), 0..units.
  int64_t FilledUnits(int64_t units) const;

  void SetProperty(const std::string& name, const rtl::PropValue& value) override;

 private:
  void PositionChanged();
  int32_t min_ = 0, max_ = 100, position_ = 0, step_ = 10;
  bool smooth_ = false;
};

}  // namespace ui
