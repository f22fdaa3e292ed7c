// The platform options: the default window system, the options' values,
// and what --help, --version and usage errors give.
#include "platform/ui/platform_options.h"

#include <gtest/gtest.h>

#include <map>

namespace {

ui::PlatformEnvironment Env(std::map<std::string, std::string> vars, bool terminal, bool qt = true) {
  ui::PlatformEnvironment env;
  auto store = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  env.getenv = [store](const char* name) -> const char* {
    auto it = store->find(name);
    return it == store->end() ? nullptr : it->second.c_str();
  };
  env.stdinIsTerminal = terminal;
  env.haveQt = qt;
  return env;
}

ui::ParsedOptions Parse(std::vector<std::string> args, const ui::PlatformEnvironment& env) {
  args.insert(args.begin(), "quendra");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return ui::ParsePlatformOptions("quendra", "1.2.3", static_cast<int>(argv.size()), argv.data(), env);
}

TEST(PlatformOptions, DefaultPlatform) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool terminal, qt;
    const char* expected;
  };
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, false, true, "qt"},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true, true, "qt"},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, false, true, "qt"},
      {{{"DISPLAY", ""}}, true, true, "tty"},  // empty counts as unset
      {{{"DISPLAY", ":0"}}, true, false, "tty"},
      {{}, false, true, "headless"},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::DefaultPlatform(Env(c.vars, c.terminal, c.qt)), c.expected);
}

TEST(PlatformOptions, PlatformAndPressesInOrder) {
  const auto r = Parse({"--platform", "headless", "--press", "OK", "--press=Cancelar", "--press", "OK"},
                       Env({}, false));
  ASSERT_EQ(r.exitCode, -1) << r.err;
  EXPECT_EQ(r.options.platform, "headless");
  EXPECT_EQ(r.options.presses, (std::vector<std::string>{"OK", "Cancelar", "OK"}));
  EXPECT_EQ(Parse({}, Env({}, true)).options.platform, "tty");
}

TEST(PlatformOptions, HelpAndVersionGoToStandardOutput) {
  const auto help = Parse({"--help"}, Env({}, false));
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.err.empty());
  for (const char* word : {"--platform", "--press", "--version", "headless", "Exit status"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  const auto version = Parse({"--version"}, Env({}, false));
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "quendra 1.2.3\n");
}

TEST(PlatformOptions, UsageErrorsExitWith2) {
  struct Case {
    std::vector<std::string> args;
    ui::PlatformEnvironment env;
    const char* message;
  };
  const Case cases[] = {
      {{"--colour"}, Env({}, false), "--colour"},
      {{"--dryrun"}, Env({}, false), "--dryrun; did you mean '--dry-run'?"},
      {{"--pres", "OK"}, Env({}, false), "did you mean '--press'?"},
      {{"--platform", "gtk"}, Env({}, false), "gtk"},
      {{"--press"}, Env({}, false), "--press"},
      {{"--press", "OK", "Cancelar"}, Env({}, false), "Cancelar"},  // one caption a --press
      {{"extra"}, Env({}, false), "extra"},
      {{"--platform", "qt"}, Env({}, false), "needs a display"},
      {{"--platform", "qt"}, Env({{"DISPLAY", ":0"}}, false, false), "no Qt backend"},
  };
  for (const Case& c : cases) {
    const auto r = Parse(c.args, c.env);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("quendra: ", 0), 0u) << r.err;
  }
}

}  // namespace
