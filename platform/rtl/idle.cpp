// The registry of idle handlers (see idle.h).
#include "platform/rtl/idle.h"

#include <map>

namespace rtl {

namespace {
std::map<int, std::function<void()>>& Handlers() {
  static std::map<int, std::function<void()>> handlers;
  return handlers;
}
int nextId = 1;
}  // namespace

int AddIdleHandler(std::function<void()> handler) {
  Handlers()[nextId] = std::move(handler);
  return nextId++;
}

void RemoveIdleHandler(int id) { Handlers().erase(id); }

void RunIdleHandlers() {
  // Copy: a handler may add or remove handlers.
  auto copy = Handlers();
  for (auto& [id, h] : copy) h();
}

}  // namespace rtl
