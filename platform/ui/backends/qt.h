// The Qt 6 Widgets backend: each form a top-level window, each control a
// widget at its place scaled from the design's pixels per inch to the
// screen's; the progress bar painted by us and repainted at once (and only)
// when its filled width in pixels changes, so that it follows a pass that
// never returns to the event loop. Keys, clicks and the close button are
// handed to the components; Qt's own focus chain follows the components'.
// The main form's window has a status line below the form's client area (a
// pass's progress, then how it ended), and the note that ends a run driven
// by a person (a pass's summary) is a dialog over it before it closes.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/backend.h"

namespace ui {

// Starts Qt (QApplication) if this process has not, with the program's name.
std::unique_ptr<Backend> MakeQtBackend(const std::string& programName);

}  // namespace ui
