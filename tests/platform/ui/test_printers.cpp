// The printer list: the source that tests put in place, and the CUPS
// destinations as a fake print server on a local socket reports them (its
// own test program, since CUPS keeps its server and home folder once it has
// looked them up).
#include "platform/ui/printers.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using Entries = std::vector<std::string>;

TEST(Printers, ATestsListTakesThePlaceOfThePlatformsAndGuardsNest) {
  // (Nothing here asks CUPS itself: it would keep this process's home
  // folder before the CUPS test below sets its own.)
  {
    ui::ScopedPrinterSource outer(Entries{"um", "dois"});
    EXPECT_EQ(ui::Printer().Printers(), (Entries{"um", "dois"}));
    {
      ui::ScopedPrinterSource inner(Entries{});
      EXPECT_TRUE(ui::Printer().Printers().empty());
    }
    EXPECT_EQ(ui::Printer().Printers(), (Entries{"um", "dois"}));
    ui::ScopedPrinterSource again(Entries{"tres"});
    EXPECT_EQ(ui::Printer().Printers(), (Entries{"tres"}));
  }
}

// A print server that answers the destinations request with `printers` and
// every other request with "not found".
class FakePrintServer {
 public:
  FakePrintServer(const std::string& socketPath, Entries printers) : path_(socketPath), printers_(std::move(printers)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePrintServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int requests = 0;

 private:
  void Serve() {
    while (http_t* http = httpAcceptConnection(fd_, 1)) {
      char uri[1024];
      for (;;) {
        const http_state_t state = httpReadRequest(http, uri, sizeof uri);
        if (state == HTTP_STATE_ERROR || state == HTTP_STATE_WAITING) break;
        while (httpUpdate(http) == HTTP_STATUS_CONTINUE) {
        }
        ipp_t* request = ippNew();
        for (ipp_state_t s = IPP_STATE_IDLE; s != IPP_STATE_DATA && s != IPP_STATE_ERROR;) s = ippRead(http, request);
        ++requests;
        ipp_t* response = ippNewResponse(request);
        if (ippGetOperation(request) == IPP_OP_CUPS_GET_PRINTERS) {
          for (size_t i = 0; i < printers_.size(); ++i) {
            if (i) ippAddSeparator(response);
            ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, printers_[i].c_str());
            const std::string u = "ipp://localhost/printers/" + printers_[i];
            ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", nullptr, u.c_str());
            ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-type", 0);
          }
        } else {
          ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
        }
        httpClearFields(http);
        httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
        httpSetLength(http, ippLength(response));
        httpWriteResponse(http, HTTP_STATUS_OK);
        ippWrite(http, response);
        httpFlushWrite(http);
        ippDelete(request);
        ippDelete(response);
      }
      httpClose(http);
    }
  }
  std::string path_;
  Entries printers_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(CupsPrinters, OneEntryPerDestinationHoldingItsNameAlone) {
  char tmpl[] = "/tmp/velmor-cups-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // A user's instance of one printer, as lpoptions keeps them.
  std::filesystem::create_directories(dir + "/.cups");
  std::ofstream(dir + "/.cups/lpoptions") << "Dest pdf/rascunho\n";
  const std::string socket = dir + "/cups.sock";
  setenv("HOME", dir.c_str(), 1);
  setenv("CUPS_SERVER", socket.c_str(), 1);
  cupsSetServer(nullptr);  // from CUPS_SERVER
  {
    FakePrintServer server(socket, {"laser", "pdf", "Epson_LX-300"});
    EXPECT_EQ(ui::MakeCupsPrinterSource()->Printers(), (Entries{"Epson_LX-300", "laser", "pdf", "pdf/rascunho"}));
    EXPECT_EQ(ui::Printer().Printers(), (Entries{"Epson_LX-300", "laser", "pdf", "pdf/rascunho"}))
        << "the program's printer object reads CUPS unless a test put a list in place";
    EXPECT_GE(server.requests, 2);
    cupsSetServer(nullptr);  // closes the connection CUPS keeps open, so the server can stop
  }
  // No server to ask: no printers, and no failure.
  EXPECT_TRUE(ui::MakeCupsPrinterSource()->Printers().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
