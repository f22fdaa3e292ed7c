// The script language of user input (see script.h): parsing only; the
// application runs the actions.
#include "platform/ui/script.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/text.h"
#include "platform/rtl/textfile.h"

namespace ui {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next word of `line` from `at`, skipping blanks before it.
std::string NextWord(const std::string& line, size_t& at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  const size_t start = at;
  while (at < line.size() && !IsBlank(line[at])) ++at;
  return line.substr(start, at - start);
}

std::string Trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

}  // namespace

bool ParseKeyName(const std::string& name, uint16_t& key, TShiftState& shift) {
  static const std::map<std::string, uint16_t> keys = {
      {"enter", vk::Return},   {"return", vk::Return}, {"tab", vk::Tab},         {"escape", vk::Escape},
      {"esc", vk::Escape},     {"space", vk::Space},   {"back", vk::Back},       {"backspace", vk::Back},
      {"delete", vk::Delete},  {"del", vk::Delete},    {"insert", vk::Insert},   {"home", vk::Home},
      {"end", vk::End},        {"pageup", vk::PageUp}, {"pagedown", vk::PageDown}, {"left", vk::Left},
      {"right", vk::Right},    {"up", vk::Up},         {"down", vk::Down},       {"f4", vk::F4},
  };
  std::string rest = rtl::LowerCase(name);
  shift = 0;
  for (;;) {
    const size_t plus = rest.find('+');
    if (plus == std::string::npos || plus + 1 == rest.size()) break;
    const std::string modifier = rest.substr(0, plus);
    if (modifier == "shift") shift |= ssShift;
    else if (modifier == "ctrl" || modifier == "control") shift |= ssCtrl;
    else if (modifier == "alt") shift |= ssAlt;
    else return false;
    rest = rest.substr(plus + 1);
  }
  const auto it = keys.find(rest);
  if (it == keys.end()) return false;
  key = it->second;
  return true;
}

std::vector<ScriptAction> ParseScript(std::string_view text, const std::string& source) {
  std::vector<ScriptAction> actions;
  const std::vector<std::string> lines = rtl::SplitLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string line = Trimmed(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    const std::string at = source + ", line " + std::to_string(n + 1);
    auto fail = [&](const std::string& what) -> void { throw rtl::Exception(at + ": " + what); };
    size_t pos = 0;
    const std::string verb = rtl::LowerCase(NextWord(line, pos));
    ScriptAction a;
    a.where = at + ": " + line;
    auto name = [&](const char* usage) {
      std::string word = NextWord(line, pos);
      if (word.empty()) fail(std::string("expected ") + usage);
      return word;
    };
    auto noMore = [&](const char* usage) {
      if (!NextWord(line, pos).empty()) fail(std::string("too many words; expected ") + usage);
    };
    if (verb == "press") {
      a.kind = ScriptAction::Kind::Press;
      a.target = Trimmed(line.substr(pos));
      if (a.target.empty()) fail("expected press CAPTION");
    } else if (verb == "click") {
      a.kind = ScriptAction::Kind::Click;
      a.target = name("click NAME");
      noMore("click NAME");
    } else if (verb == "type") {
      a.kind = ScriptAction::Kind::Type;
      a.target = name("type NAME TEXT");
      // The text is the rest of the line after one blank, blanks and all.
      if (pos < line.size()) a.text = line.substr(pos + 1);
      if (a.text.empty()) fail("expected type NAME TEXT");
    } else if (verb == "key") {
      a.kind = ScriptAction::Kind::Key;
      a.target = name("key NAME KEY");
      const std::string key = name("key NAME KEY");
      noMore("key NAME KEY");
      if (!ParseKeyName(key, a.key, a.shift))
        fail("unknown key '" + key +
             "'; keys are Enter, Tab, Escape, Space, Back, Delete, Insert, Home, End, PageUp, PageDown, "
             "Left, Right, Up, Down and F4, with Shift+, Ctrl+ or Alt+ before them");
    } else if (verb == "choose") {
      a.kind = ScriptAction::Kind::Choose;
      a.target = name("choose NAME INDEX");
      const std::string index = name("choose NAME INDEX");
      noMore("choose NAME INDEX");
      char* end = nullptr;
      const long v = std::strtol(index.c_str(), &end, 10);
      if (*end != '\0' || v < 0 || v > INT_MAX || !std::isdigit(static_cast<unsigned char>(index[0])))
        fail("the index '" + index + "' is not a position from 0");
      a.index = static_cast<int>(v);
    } else if (verb == "close") {
      a.kind = ScriptAction::Kind::Close;
      noMore("close");
    } else {
      fail("unknown action '" + verb + "'; actions are press, click, type, key, choose and close");
    }
    actions.push_back(std::move(a));
  }
  return actions;
}

std::vector<ScriptAction> LoadScript(const std::string& path) {
  const std::optional<std::string> text = rtl::ReadWholeFile(path);
  if (!text) throw rtl::EFOpenError("Cannot open file " + path);
  return ParseScript(*text, path);
}

}  // namespace ui
