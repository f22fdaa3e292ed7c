// The reader of form descriptions: a small tokenizer and recursive-descent
// parser for the object ... end syntax, and the building of a component
// tree from what it parsed (see form_reader.h).
#include "platform/ui/form_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/text.h"

namespace ui {

namespace {

void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct Token {
  enum class Kind { End, Ident, Integer, Float, String, Symbol } kind = Kind::End;
  std::string text;   // identifier, string value or symbol
  long long integer = 0;
  double number = 0;
  int line = 0;
};

class Parser {
 public:
  Parser(std::string_view text, const std::string& source) : text_(text), source_(source) {
    Advance();
  }

  DescribedObject ParseRoot() {
    DescribedObject root = ParseObject();
    if (tok_.kind != Token::Kind::End) Fail("text after the final end");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what, int line = -1) const {
    throw rtl::EComponentError(source_ + ", line " + std::to_string(line < 0 ? tok_.line : line) +
                               ": " + what);
  }

  std::string Describe(const Token& t) const {
    switch (t.kind) {
      case Token::Kind::End: return "the end of the text";
      case Token::Kind::Ident: return "'" + t.text + "'";
      case Token::Kind::Integer:
      case Token::Kind::Float: return "a number";
      case Token::Kind::String: return "a text";
      case Token::Kind::Symbol: return "'" + t.text + "'";
    }
    return "something";
  }

  bool IsSymbol(const char* s) const { return tok_.kind == Token::Kind::Symbol && tok_.text == s; }
  bool IsKeyword(const char* upper) const {
    return tok_.kind == Token::Kind::Ident && rtl::UpperCase(tok_.text) == upper;
  }
  void Expect(const char* symbol) {
    if (!IsSymbol(symbol)) Fail(std::string("expected '") + symbol + "', found " + Describe(tok_));
    Advance();
  }
  std::string ExpectIdent(const char* what) {
    if (tok_.kind != Token::Kind::Ident) Fail(std::string("expected ") + what + ", found " + Describe(tok_));
    std::string s = tok_.text;
    Advance();
    return s;
  }

  DescribedObject ParseObject() {
    DescribedObject obj;
    obj.line = tok_.line;
    if (IsKeyword("INHERITED") || IsKeyword("INLINE"))
      Fail("'" + tok_.text + "' objects are not supported; declare every component with 'object'");
    if (!IsKeyword("OBJECT")) Fail("expected 'object', found " + Describe(tok_));
    Advance();
    obj.name = ExpectIdent("a component name");
    Expect(":");
    obj.className = ExpectIdent("a class name");
    for (;;) {
      if (tok_.kind == Token::Kind::End) Fail("'end' missing for object " + obj.name);
      if (IsKeyword("END")) {
        Advance();
        return obj;
      }
      if (IsKeyword("OBJECT") || IsKeyword("INHERITED") || IsKeyword("INLINE")) {
        obj.children.push_back(ParseObject());
        continue;
      }
      DescribedProperty prop;
      prop.line = tok_.line;
      prop.name = ExpectIdent("a property name or 'end'");
      Expect("=");
      prop.value = ParseValue();
      obj.properties.push_back(std::move(prop));
    }
  }

  rtl::PropValue ParseValue() {
    rtl::PropValue v;
    if (tok_.kind == Token::Kind::String) {
      v.kind = rtl::PropValue::Kind::String;
      v.text = ParseStringExpr();
      return v;
    }
    if (IsSymbol("-") || IsSymbol("+") || tok_.kind == Token::Kind::Integer ||
        tok_.kind == Token::Kind::Float) {
      bool negative = false;
      if (IsSymbol("-") || IsSymbol("+")) {
        negative = tok_.text == "-";
        Advance();
      }
      if (tok_.kind == Token::Kind::Integer) {
        v.kind = rtl::PropValue::Kind::Integer;
        v.integer = negative ? -tok_.integer : tok_.integer;
      } else if (tok_.kind == Token::Kind::Float) {
        v.kind = rtl::PropValue::Kind::Float;
        v.number = negative ? -tok_.number : tok_.number;
      } else {
        Fail("expected a number after the sign, found " + Describe(tok_));
      }
      Advance();
      return v;
    }
    if (tok_.kind == Token::Kind::Ident) {
      const std::string u = rtl::UpperCase(tok_.text);
      if (u == "TRUE" || u == "FALSE") {
        v.kind = rtl::PropValue::Kind::Boolean;
        v.integer = u == "TRUE";
      } else {
        v.kind = rtl::PropValue::Kind::Ident;
        v.text = tok_.text;
      }
      Advance();
      return v;
    }
    if (IsSymbol("[")) {
      Advance();
      v.kind = rtl::PropValue::Kind::Set;
      if (!IsSymbol("]")) {
        for (;;) {
          v.items.push_back(ExpectIdent("a set element"));
          if (IsSymbol("]")) break;
          Expect(",");
        }
      }
      Advance();
      return v;
    }
    if (IsSymbol("(")) {
      Advance();
      v.kind = rtl::PropValue::Kind::Strings;
      while (!IsSymbol(")")) {
        if (tok_.kind == Token::Kind::String) {
          v.items.push_back(ParseStringExpr());
        } else if (tok_.kind == Token::Kind::Integer) {
          v.items.push_back(std::to_string(tok_.integer));
          Advance();
        } else {
          Fail("expected a text in the list, found " + Describe(tok_));
        }
      }
      Advance();
      return v;
    }
    if (IsSymbol("{")) Fail("binary property values are not supported");
    if (IsSymbol("<")) Fail("collection property values are not supported");
    Fail("expected a value, found " + Describe(tok_));
  }

  std::string ParseStringExpr() {
    std::string s = tok_.text;
    Advance();
    while (IsSymbol("+")) {
      Advance();
      if (tok_.kind != Token::Kind::String) Fail("expected a text after '+', found " + Describe(tok_));
      s += tok_.text;
      Advance();
    }
    return s;
  }

  // Tokenizer ---------------------------------------------------------------

  char Peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void Advance() {
    // Skip blanks and comments ("//" to the end of the line, "{ }" is a
    // binary value in descriptions, so not a comment here).
    for (;;) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (Peek() == '/' && Peek(1) == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      break;
    }
    tok_ = Token();
    tok_.line = line_;
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
              text_[pos_] == '.'))
        ++pos_;
      tok_.kind = Token::Kind::Ident;
      tok_.text = std::string(text_.substr(start, pos_ - start));
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '$') {
      ReadNumber();
      return;
    }
    if (c == '\'' || c == '#') {
      ReadString();
      return;
    }
    static const std::string symbols = "=:[](),+-<>{}";
    if (symbols.find(c) != std::string::npos) {
      tok_.kind = Token::Kind::Symbol;
      tok_.text = std::string(1, c);
      ++pos_;
      return;
    }
    Fail(std::string("unexpected character '") + c + "'", line_);
  }

  void ReadNumber() {
    size_t start = pos_;
    if (text_[pos_] == '$') {
      ++pos_;
      while (pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      std::string digits(text_.substr(start + 1, pos_ - start - 1));
      if (digits.empty() || digits.size() > 16) Fail("bad hexadecimal number", line_);
      tok_.kind = Token::Kind::Integer;
      tok_.integer = static_cast<long long>(std::strtoull(digits.c_str(), nullptr, 16));
      return;
    }
    bool isFloat = false;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (Peek() == '.' && std::isdigit(static_cast<unsigned char>(Peek(1)))) {
      isFloat = true;
      ++pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      size_t save = pos_;
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (std::isdigit(static_cast<unsigned char>(Peek()))) {
        isFloat = true;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      } else {
        pos_ = save;
      }
    }
    std::string digits(text_.substr(start, pos_ - start));
    if (isFloat) {
      tok_.kind = Token::Kind::Float;
      tok_.number = std::strtod(digits.c_str(), nullptr);
    } else {
      errno = 0;
      char* end = nullptr;
      tok_.integer = std::strtoll(digits.c_str(), &end, 10);
      if (errno == ERANGE) Fail("number " + digits + " is too large", line_);
      tok_.kind = Token::Kind::Integer;
    }
  }

  // A text: quoted pieces ('it''s') and character codes (#13, #$0D, #231)
  // written next to each other.
  void ReadString() {
    tok_.kind = Token::Kind::String;
    for (;;) {
      if (Peek() == '\'') {
        ++pos_;
        for (;;) {
          if (pos_ >= text_.size() || text_[pos_] == '\n') Fail("text not closed before the end of the line", line_);
          if (text_[pos_] == '\'') {
            if (Peek(1) == '\'') {
              tok_.text += '\'';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          tok_.text += text_[pos_++];
        }
      } else if (Peek() == '#') {
        ++pos_;
        unsigned long code = 0;
        size_t start = pos_;
        if (Peek() == '$') {
          ++pos_;
          while (pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
          code = std::strtoul(std::string(text_.substr(start + 1, pos_ - start - 1)).c_str(), nullptr, 16);
          if (pos_ == start + 1) Fail("bad character code", line_);
        } else {
          while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
          if (pos_ == start) Fail("bad character code", line_);
          code = std::strtoul(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr, 10);
        }
        if (code > 0x10FFFF) Fail("character code out of range", line_);
        AppendUtf8(tok_.text, code);
      } else {
        break;
      }
    }
  }

  std::string_view text_;
  const std::string& source_;
  size_t pos_ = 0;
  int line_ = 1;
  Token tok_;
};

// Runs `step`; a platform failure gets the source and line in front.
void AtLine(const std::string& source, int line, const std::function<void()>& step) {
  try {
    step();
  } catch (const rtl::Exception& e) {
    throw rtl::EComponentError(source + ", line " + std::to_string(line) + ": " + e.Message());
  }
}

}  // namespace

DescribedObject ParseDescription(std::string_view text, const std::string& source) {
  Parser parser(text, source);
  return parser.ParseRoot();
}

void ReadDescription(rtl::TComponent& root, std::string_view text, const std::string& source) {
  const DescribedObject desc = ParseDescription(text, source);
  if (rtl::UpperCase(desc.className) != rtl::UpperCase(root.ClassName()))
    throw rtl::EComponentError(source + ", line " + std::to_string(desc.line) +
                               ": the description is of class " + desc.className + ", not " +
                               root.ClassName());
  root.SetName(desc.name);

  // Create every component first, so that properties may refer to any.
  std::vector<std::pair<rtl::TComponent*, const DescribedObject*>> created;
  std::function<void(const DescribedObject&, rtl::TComponent*)> create =
      [&](const DescribedObject& parentDesc, rtl::TComponent* parent) {
        for (const DescribedObject& child : parentDesc.children) {
          rtl::TComponent* c = nullptr;
          AtLine(source, child.line, [&] {
            if (rtl::UpperCase(child.name) == rtl::UpperCase(root.Name()) || root.FindComponent(child.name))
              throw rtl::EComponentError("a component named " + child.name + " already exists");
            c = rtl::CreateComponent(child.className, &root);
            c->SetName(child.name);
            c->SetParentComponent(parent);
          });
          created.emplace_back(c, &child);
          create(child, c);
        }
      };
  create(desc, &root);

  for (const DescribedProperty& p : desc.properties)
    AtLine(source, p.line, [&] { root.SetProperty(p.name, p.value); });
  for (auto& [component, d] : created)
    for (const DescribedProperty& p : d->properties)
      AtLine(source, p.line, [&] { component->SetProperty(p.name, p.value); });

  AtLine(source, desc.line, [&] { root.Loaded(); });
  for (auto& [component, d] : created) AtLine(source, d->line, [&] { component->Loaded(); });
  AtLine(source, desc.line, [&] { root.BindPublished(); });
}

}  // namespace ui
