// The platform options, parsed with CLI11; its errors become exit status 2.
#include "platform/ui/platform_options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/rtl/text.h"
#include "platform/ui/backend.h"

namespace ui {

namespace {

bool IsSet(const PlatformEnvironment& env, const char* name) {
  const char* v = env.getenv ? env.getenv(name) : std::getenv(name);
  return v && *v;
}

bool DisplayAvailable(const PlatformEnvironment& env) {
  return IsSet(env, "DISPLAY") || IsSet(env, "WAYLAND_DISPLAY") || IsSet(env, "QT_QPA_PLATFORM");
}

}  // namespace

PlatformEnvironment CurrentPlatformEnvironment() {
  PlatformEnvironment env;
  env.stdinIsTerminal = isatty(STDIN_FILENO) == 1;
  env.haveQt = HaveQtBackend();
  return env;
}

std::string DefaultPlatform(const PlatformEnvironment& env) {
  if (env.haveQt && DisplayAvailable(env)) return "qt";
  if (env.stdinIsTerminal) return "tty";
  return "headless";
}

namespace {

// The lines of --help's environment section: each name, then its text
// beside it (or below it, when the name is long).
std::string EnvironmentSection(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out = "Environment:\n";
  for (const auto& [name, text] : vars) {
    out += "  " + name;
    if (name.size() < 18) out += std::string(18 - name.size(), ' ');
    else out += "\n" + std::string(20, ' ');
    out += text + "\n";
  }
  return out;
}

}  // namespace

ParsedOptions ParsePlatformOptions(const std::string& program, const std::string& version,
                                   int argc, const char* const* argv,
                                   const PlatformEnvironment& env, const ProgramHelp& help) {
  ParsedOptions result;
  const std::string fallback = DefaultPlatform(env);
  const std::string windowing =
      "shows its window on the window system chosen with --platform; buttons can also be "
      "pressed from the command line, for scripts.";
  CLI::App app{help.description.empty() ? program + ": " + windowing
                                        : help.description + "\n\nIt " + windowing + "\n",
               program};
  std::vector<std::pair<std::string, std::string>> vars = help.environment;
  vars.insert(vars.end(), {
      {"DISPLAY", "an X display: the default window system is then qt (so is it with"},
      {"", "WAYLAND_DISPLAY or QT_QPA_PLATFORM set)"},
      {"NO_COLOR", "when set and not empty, tty draws without colour"},
      {"COLUMNS, LINES", "the terminal's size for tty when the terminal does not tell it"},
  });
  app.footer((help.details.empty() ? std::string() : help.details + "\n") + EnvironmentSection(vars) +
             "\nExit status: 0 when the program ended without showing a message, 1 when it showed one\n"
             "(its text also goes to standard error, after the program's name), 2 for a usage error.");
  app.set_version_flag("--version", program + " " + version, "Print the version and exit");
  std::string platform;
  app.add_option("--platform", platform,
                 "Window system: headless, tty or qt (default here: " + fallback +
                     "; qt when a display is available, else tty when standard input is a "
                     "terminal, else headless)")
      ->type_name("NAME")
      ->check(CLI::IsMember({"headless", "tty", "qt"}));
  std::vector<std::string> presses;
  app.add_option("--press", presses,
                 "Once the main form is shown, press the button with this caption or name; "
                 "repeat for more presses, in order. When they are used up, the form is "
                 "closed as by its close button")
      ->type_name("CAPTION")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string script;
  app.add_option("--script", script,
                 "Run the user actions in this file on the form in front, one a line: press "
                 "CAPTION, click NAME, type NAME TEXT, key NAME KEY, choose NAME INDEX, close "
                 "(after the --press ones); when they are used up, the form in front is closed "
                 "as by its close button")
      ->type_name("FILE");
  std::string showForm;
  app.add_option("--show-form", showForm,
                 "Once the program has created its forms, show the form of this name modally "
                 "before the main form (for a preview, a screenshot or a script)")
      ->type_name("NAME");
  std::string windowState;
  app.add_option("--window-state", windowState,
                 "Show the main form normal, minimized or maximized (as the desktop starts a "
                 "program; default: as designed)")
      ->type_name("STATE")
      ->check(CLI::IsMember({"normal", "minimized", "maximized"}));
  bool dryRun = false;
  app.add_flag("--dry-run", dryRun,
               "Preview: run the pass in full and print its summary, but change nothing in the database");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    result.out = app.help();
    result.exitCode = 0;
    return result;
  } catch (const CLI::CallForVersion&) {
    result.out = program + " " + version + "\n";
    result.exitCode = 0;
    return result;
  } catch (const CLI::ParseError& e) {
    // An option that is nearly one of ours gets the one it nearly is.
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options())
      if (o->nonpositional()) names.push_back(o->get_name());
    std::string hint;
    for (const auto& word : app.remaining())
      if (hint.empty() && word.rfind("--", 0) == 0)
        if (const std::string n = rtl::Nearest(word.substr(0, word.find('=')), names); !n.empty())
          hint = "; did you mean '" + n + "'?";
    result.err = program + ": " + e.what() + hint + "\nRun with --help for more information.\n";
    result.exitCode = 2;
    return result;
  }
  if (platform.empty()) platform = fallback;
  if (platform == "qt" && !env.haveQt) {
    result.err = program + ": --platform qt: this build has no Qt backend\n";
    result.exitCode = 2;
    return result;
  }
  if (platform == "qt" && !DisplayAvailable(env)) {
    result.err = program +
                 ": --platform qt needs a display: set DISPLAY or WAYLAND_DISPLAY (or "
                 "QT_QPA_PLATFORM=offscreen), or choose --platform tty or headless\n";
    result.exitCode = 2;
    return result;
  }
  result.options.platform = platform;
  result.options.presses = std::move(presses);
  result.options.script = std::move(script);
  result.options.showForm = std::move(showForm);
  // A terminal has no window to minimise or maximise: say so rather than
  // take the option without a word.
  if (platform == "tty" && !windowState.empty())
    result.notes = program + ": --window-state " + windowState +
                   " has no effect on the tty window system; the form is drawn as designed\n";
  result.options.windowState = std::move(windowState);
  result.options.dryRun = dryRun;
  return result;
}

}  // namespace ui
