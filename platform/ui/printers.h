// The printer object: the list of installed printers that print dialogs
// offer. Where the list comes from is behind PrinterSource: the program's
// own reads the CUPS destinations; tests put a list of their own in place.
//
// Entries: on CUPS, one entry per destination, holding the destination's
// name alone ("name/instance" for an instance of it), which is what
// addresses the printer there; no entry is built as "%s on %s".
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ui {

class PrinterSource {
 public:
  virtual ~PrinterSource() = default;
  // The entries of the installed printers, in the order the system gives
  // them; empty when there are none or the print system cannot be reached.
  virtual std::vector<std::string> Printers() = 0;
};

// The CUPS destinations (cupsGetDests2 on the default server).
std::unique_ptr<PrinterSource> MakeCupsPrinterSource();

class TPrinter {
 public:
  // The installed printers, asked anew on each call, so that a printer
  // added while the program runs shows up at the next dialog.
  std::vector<std::string> Printers() const;
};

// The one printer object of the program.
TPrinter& Printer();

// Puts `source` in place of the printer list for its lifetime (tests).
// Guards nest; not thread-safe.
class ScopedPrinterSource {
 public:
  explicit ScopedPrinterSource(std::unique_ptr<PrinterSource> source);
  // A fixed list of entries.
  explicit ScopedPrinterSource(std::vector<std::string> entries);
  ~ScopedPrinterSource();
  ScopedPrinterSource(const ScopedPrinterSource&) = delete;
  ScopedPrinterSource& operator=(const ScopedPrinterSource&) = delete;

 private:
  std::unique_ptr<PrinterSource> source_;
  PrinterSource* previous_;
};

}  // namespace ui
