// Test support for the two dialogs: a fresh application on the headless
// backend, the shared settings put back to their start values, drive C
// mapped to a temporary folder (so "C:\Printers.txt" is the test's own), and
// a platform printer list that the test fills and that counts its readings.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/printers.h"
#include "shared/print_settings.h"
#include "shared/settings.h"
#include "tests/platform/ui/ui_test_support.h"

namespace dialog_test {

inline void ResetSettings() {
  settings::NomeImpressora.clear();
  settings::PortaImpressora.clear();
  settings::MetodoArredonda.clear();
  settings::NumCopias = 0;
  print_settings::CodigoCompressao.clear();
  print_settings::TipoImpressao = '\0';
  print_settings::DestinoImpressao = '\0';
  print_settings::Orientacao = '\0';
  print_settings::LinhasPorPagina = 0;
}

// The installed printers, as the test sets them.
class TestPrinters : public ui::PrinterSource {
 public:
  std::vector<std::string> entries;
  int readings = 0;
  std::vector<std::string> Printers() override {
    ++readings;
    return entries;
  }
};

// A folder that stands for drive C while it lives.
class DriveC {
 public:
  DriveC() {
    char tmpl[] = "/tmp/velmor-drive-c-XXXXXX";
    path_ = mkdtemp(tmpl);
    const char* old = getenv("DRIVE_C");
    if (old) saved_ = old;
    hadOld_ = old != nullptr;
    setenv("DRIVE_C", path_.c_str(), 1);
  }
  ~DriveC() {
    if (hadOld_) setenv("DRIVE_C", saved_.c_str(), 1);
    else unsetenv("DRIVE_C");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Writes `bytes` to the file `name` in the folder; returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_, saved_;
  bool hadOld_ = false;
};

struct DialogTest : ::testing::Test {
  DriveC drive;
  ui_test::ScopedApplication scope;
  TestPrinters* printers = nullptr;
  std::unique_ptr<ui::ScopedPrinterSource> printerGuard;

  DialogTest() {
    ResetSettings();
    auto source = std::make_unique<TestPrinters>();
    printers = source.get();
    printerGuard = std::make_unique<ui::ScopedPrinterSource>(std::move(source));
  }
  ~DialogTest() override { ResetSettings(); }
  ui::TApplication& app() { return scope.app(); }
  const std::vector<std::string>& Messages() { return scope.headless().Messages(); }
};

}  // namespace dialog_test
