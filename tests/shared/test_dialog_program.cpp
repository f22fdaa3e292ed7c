// The dialogs in a program of their own (dialog_preview), as a script runs
// it: --show-form, --script and --press, the settings it writes at exit,
// and its exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <poll.h>

#include "tests/shared/dialog_fixture.h"

namespace {

struct Result {
  int status = -1;
  std::string out, err;
  // The value of one "Name=value" line of standard output.
  std::string Setting(const std::string& name) const {
    const std::string key = name + "=";
    // On tty the settings follow the screen, after the terminal is put back.
    const size_t screenEnd = out.rfind("\033[?1049l");
    for (size_t at = screenEnd == std::string::npos ? 0 : screenEnd + 8; at < out.size();) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return "<missing>";
  }
};

// Runs the program with `args` and the environment changes in `env`, its
// standard input an empty pipe (so it is not a terminal).
Result RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int out[2], err[2], in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) return {};
  const char* bin = std::getenv("VELMOR_BIN");
  const std::string program = std::string(bin ? bin : ".") + "/../tests/dialog_preview";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) close(fd);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  close(in[1]);
  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && poll(fds, 2, 30000) > 0) {
    for (pollfd& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open;
      } else {
        (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct DialogProgram : ::testing::Test {
  dialog_test::DriveC drive;
  std::map<std::string, std::string> env{{"DRIVE_C", drive.path()},
                                         {"CUPS_SERVER", drive.path() + "/no-cups.sock"},
                                         {"DISPLAY", ""},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"QT_QPA_PLATFORM", ""}};
  Result Script(const std::string& form, const std::string& script, std::vector<std::string> more = {},
                const std::string& platform = "headless") {
    const std::string path = drive.Write("steps.txt", script);
    std::vector<std::string> args{"--platform", platform, "--show-form", form, "--script", path};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(args, env);
  }
};

TEST_F(DialogProgram, TheCopiesDialogStoresWhatTheScriptTyped) {
  const Result r = Script("foQtdCopias", "type spnQtdCopias 150\npress OK\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.Setting("NumCopias"), "99");
}

TEST_F(DialogProgram, ThePrintTypeDialogStoresTheChoicesOfTheScript) {
  drive.Write("PRINTERS.TXT", "Laser\r\nJato de tinta\r\n");
  const Result r = Script("foTipoImpr",
                          "# graphic, landscape, normal pitch, the second printer, 40 lines\n"
                          "click rbGrafico\n"
                          "press Paisagem\n"
                          "key rbCompacta Right\n"
                          "choose ComboBox1 1\n"
                          "type MaskEdit1 40\n"
                          "press OK\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Setting("NomeImpressora"), "Jato de tinta");
  EXPECT_EQ(r.Setting("PortaImpressora"), "Jato de tinta");
  EXPECT_EQ(r.Setting("CodigoCompressao"), "18");
  EXPECT_EQ(r.Setting("TipoImpressao"), "G");
  EXPECT_EQ(r.Setting("Orientacao"), "P");
  EXPECT_EQ(r.Setting("LinhasPorPagina"), "40");
  EXPECT_EQ(r.Setting("DestinoImpressao"), "I");
}

TEST_F(DialogProgram, TheMaskChecksMessageIsOnStandardErrorAndTheStatusIs1) {
  const Result r = Script("foTipoImpr", "type MaskEdit1 5\npress OK\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dialog_preview: Invalid input value.  Use escape key to abandon changes.\n");
  EXPECT_EQ(r.Setting("TipoImpressao"), "") << "OK never ran";
  EXPECT_EQ(r.Setting("LinhasPorPagina"), "66") << "as showing set it";
}

// Neither dialog has a Cancel button: Escape is the way out without storing,
// on every window system, as the window's close button is. The press on the
// main form after it shows that Escape closed the dialog (the script's end
// would close it anyway); the same steps with OK show that the script did
// reach the dialog.
TEST_F(DialogProgram, EscapeClosesEitherDialogWithoutStoring) {
  struct Case {
    const char* form;
    const char* steps;
    const char* setting;
    const char* stored;  // after OK in place of the last Escape
  };
  const Case cases[] = {
      {"foQtdCopias", "type spnQtdCopias 7\nkey spnQtdCopias Escape\n", "NumCopias", "7"},
      {"foTipoImpr", "click rbGrafico\nkey rbGrafico Escape\n", "TipoImpressao", "G"},
      // The first Escape abandons the change in the lines field, the second closes.
      {"foTipoImpr", "click rbGrafico\ntype MaskEdit1 4\nkey MaskEdit1 Escape\nkey MaskEdit1 Escape\n",
       "TipoImpressao", "G"},
  };
  for (const char* platform : {"headless", "tty"})
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(platform) + ": " + k.steps);
      const Result escaped = Script(k.form, std::string(k.steps) + "press Fechar\n", {}, platform);
      EXPECT_EQ(escaped.status, 0) << escaped.err;
      EXPECT_EQ(escaped.Setting(k.setting), k.setting == std::string("NumCopias") ? "0" : "");
      EXPECT_EQ(escaped.Setting("DestinoImpressao"), "");
      std::string steps = k.steps;
      steps.replace(steps.rfind("key "), std::string::npos, "press OK\n");
      const Result pressed = Script(k.form, steps, {}, platform);
      EXPECT_EQ(pressed.Setting(k.setting), k.stored);
    }
}

TEST_F(DialogProgram, TheScriptGoesOnToTheMainFormOnceTheDialogReturns) {
  const Result r = Script("foQtdCopias", "type spnQtdCopias 3\npress OK\npress Impressão\nclick rbTexto\npress OK\n"
                                         "press Fechar\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Setting("NumCopias"), "3");
  EXPECT_EQ(r.Setting("TipoImpressao"), "T");
  EXPECT_EQ(r.Setting("DestinoImpressao"), "I");
}

TEST_F(DialogProgram, PressesActOnTheFormShown) {
  const Result r = RunProgram({"--platform", "headless", "--show-form", "foqtdcopias", "--press", "OK"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.Setting("NumCopias"), "1");
}

TEST_F(DialogProgram, UsageErrorsEndWithStatus2AndSayWhatIsWrong) {
  struct Case {
    std::string form, script, message;
  };
  const std::string steps = drive.path() + "/steps.txt";
  const Case cases[] = {
      {"foNada", "close\n", "--show-form foNada: the program has no form of that name (its forms: foPreview, "
                            "foQtdCopias, foTipoImpr)"},
      {"foTipoImpr", "click rbGrafico\nprss OK\n", steps + ", line 2: unknown action 'prss'"},
      {"foTipoImpr", "click rbGrafico\nclick Nada\n", steps + ", line 2: click Nada: foTipoImpr has no control named Nada"},
      {"foTipoImpr", "click rbRetrato\n", steps + ", line 1: click rbRetrato: rbRetrato is not visible on foTipoImpr"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    const Result r = Script(k.form, k.script);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("dialog_preview: " + k.message), std::string::npos) << r.err;
  }
  const Result missing = RunProgram({"--platform", "headless", "--script", drive.path() + "/nada.txt"}, env);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("Cannot open file " + drive.path() + "/nada.txt"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "") << "the program never ran";
}

}  // namespace
