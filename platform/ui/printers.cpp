// The printer object and the source of its list (see printers.h).
#include "platform/ui/printers.h"

namespace ui {

namespace {

class FixedPrinters : public PrinterSource {
 public:
  explicit FixedPrinters(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  std::vector<std::string> Printers() override { return entries_; }

 private:
  std::vector<std::string> entries_;
};

PrinterSource*& CurrentSource() {
  static std::unique_ptr<PrinterSource> cups = MakeCupsPrinterSource();
  static PrinterSource* current = cups.get();
  return current;
}

}  // namespace

std::vector<std::string> TPrinter::Printers() const { return CurrentSource()->Printers(); }

TPrinter& Printer() {
  static TPrinter printer;
  return printer;
}

ScopedPrinterSource::ScopedPrinterSource(std::unique_ptr<PrinterSource> source)
    : source_(std::move(source)), previous_(CurrentSource()) {
  CurrentSource() = source_.get();
}

ScopedPrinterSource::ScopedPrinterSource(std::vector<std::string> entries)
    : ScopedPrinterSource(std::make_unique<FixedPrinters>(std::move(entries))) {}

ScopedPrinterSource::~ScopedPrinterSource() { CurrentSource() = previous_; }

}  // namespace ui
