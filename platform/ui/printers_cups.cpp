// The printer list of CUPS: the destinations of the default server (or of
// the one CUPS_SERVER and the client configuration name), one entry each.
#include <cups/cups.h>

#include "platform/ui/printers.h"

namespace ui {

namespace {

class CupsPrinters : public PrinterSource {
 public:
  std::vector<std::string> Printers() override {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // Freed on every way out, an exception from push_back included.
    struct Release {
      int count;
      cups_dest_t* dests;
      ~Release() { cupsFreeDests(count, dests); }
    } release{count, dests};
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i) {
      if (!dests[i].name || !*dests[i].name) continue;
      std::string entry = dests[i].name;
      if (dests[i].instance && *dests[i].instance) entry += std::string("/") + dests[i].instance;
      entries.push_back(std::move(entry));
    }
    return entries;
  }
};

}  // namespace

std::unique_ptr<PrinterSource> MakeCupsPrinterSource() { return std::make_unique<CupsPrinters>(); }

}  // namespace ui
