// Work that waits for the program to be idle. The message loop of every
// window-system backend runs the idle handlers each time it is about to wait
// for input, and at exit; other layers register what must happen then (the
// data-access layer commits posts it has grouped into a transaction).
#pragma once

#include <functional>

namespace rtl {

// Adds a handler; handlers run in the order added. Returns an id for removal.
int AddIdleHandler(std::function<void()> handler);
void RemoveIdleHandler(int id);
// Runs every handler once. A handler's exception propagates to the caller
// (the message loop shows it like any other).
void RunIdleHandlers();

}  // namespace rtl
