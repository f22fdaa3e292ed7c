// TProgressBar.
#include "platform/ui/comctrls.h"

#include <algorithm>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/ui/backend.h"
#include "platform/ui/forms.h"

namespace ui {

TProgressBar::TProgressBar(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 150, 16);
  SetTabStop(false);
}

void TProgressBar::SetMin(int32_t v) {
  if (v == min_) return;
  min_ = v;
  if (position_ < min_) position_ = min_;
  PositionChanged();
}

void TProgressBar::SetMax(int32_t v) {
  if (v == max_) return;
  max_ = v;
  if (max_ >= min_ && position_ > max_) position_ = max_;
  PositionChanged();
}

void TProgressBar::SetPosition(int32_t v) {
  if (max_ >= min_) v = std::clamp(v, min_, max_);
  if (v == position_) return;
  position_ = v;
  PositionChanged();
}

void TProgressBar::StepBy(int32_t delta) {
  const int64_t next = static_cast<int64_t>(position_) + delta;
  SetPosition(static_cast<int32_t>(std::clamp<int64_t>(next, INT32_MIN, INT32_MAX)));
}

void TProgressBar::SetSmooth(bool v) {
  if (v == smooth_) return;
  smooth_ = v;
  Invalidate();
}

int64_t TProgressBar::FilledUnits(int64_t units) const {
  if (units <= 0 || max_ <= min_) return 0;
  // 64-bit arithmetic: max - min spans up to 2^32 - 1 and units stay below
  // 2^30, so the product fits.
  units = std::min<int64_t>(units, int64_t{1} << 30);
  const int64_t span = static_cast<int64_t>(max_) - min_;
  const int64_t done = static_cast<int64_t>(position_) - min_;
  if (done <= 0) return 0;
  if (done >= span) return units;
  return done * units / span;
}

void TProgressBar::PositionChanged() {
  // The per-record path of a pass: a pointer test and one virtual call.
  if (WindowHandle())
    if (TForm* form = ParentForm())
      if (Backend* backend = form->WindowBackend()) backend->ProgressChanged(*this);
}

void TProgressBar::SetProperty(const std::string& name, const rtl::PropValue& value) {
  const std::string key = rtl::UpperCase(name);
  if (key == "MIN") SetMin(DescriptionInt(value, name));
  else if (key == "MAX") SetMax(DescriptionInt(value, name));
  else if (key == "POSITION") SetPosition(DescriptionInt(value, name));
  else if (key == "SMOOTH") SetSmooth(DescriptionBool(value, name));
  else if (key == "STEP") SetStep(DescriptionInt(value, name));
  else if (key == "ORIENTATION") {
    const std::string u = rtl::UpperCase(value.AsIdent(name));
    if (u != "PBHORIZONTAL")
      throw rtl::EComponentError("Property " + name + ": only pbHorizontal bars are supported");
  } else TWinControl::SetProperty(name, value);
}

}  // namespace ui
