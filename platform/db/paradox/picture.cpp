// The picture language of validity checks (picture.h): a parser into a small
// tree, and a matcher that carries the set of value positions reachable
// after each item, so that alternatives, optional parts and repeats never
// make it search.
#include "platform/db/paradox/picture.h"

#include <vector>

namespace db::paradox {

struct Picture::Node {
  enum Kind { kSeq, kAlt, kOpt, kRep, kDigit, kLetter, kAny, kLit } kind;
  char lit = 0;
  int count = -1;                 // kRep: times, -1 any number
  std::vector<Node> children;     // kSeq: items; kAlt/kOpt: alternatives (kSeq each); kRep: one item
};

namespace {

using Node = Picture::Node;
constexpr int kMaxDepth = 16;

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Parser {
 public:
  explicit Parser(const std::string& t) : t_(t) {}

  // A sequence up to the end, or (inside a group) up to ',' or `close`.
  bool Seq(Node& out, char close, int depth) {
    out.kind = Node::kSeq;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (close && (c == close || c == ',')) return true;
      Node item;
      if (!Item(item, close, depth)) return false;
      out.children.push_back(std::move(item));
    }
    if (close) return Fail(std::string("a group opened is never closed by '") + close + "'");
    return true;
  }
  const std::string& Why() const { return why_; }

 private:
  bool Item(Node& out, char close, int depth) {
    const char c = t_[p_++];
    switch (c) {
      case '#': out.kind = Node::kDigit; return true;
      case '?': case '&': case '~': out.kind = Node::kLetter; return true;
      case '@': case '!': out.kind = Node::kAny; return true;
      case ';':
        if (p_ >= t_.size()) return Fail("';' ends the picture with nothing after it");
        out.kind = Node::kLit;
        out.lit = t_[p_++];
        return true;
      case '*': {
        out.kind = Node::kRep;
        if (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') {
          out.count = 0;
          while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9' && out.count < 1000) out.count = out.count * 10 + (t_[p_++] - '0');
        }
        if (p_ >= t_.size() || (close && (t_[p_] == close || t_[p_] == ','))) return Fail("'*' has nothing after it to repeat");
        Node item;
        if (!Item(item, close, depth)) return false;
        out.children.push_back(std::move(item));
        return true;
      }
      case '[': case '{': {
        if (depth >= kMaxDepth) return Fail("groups are nested too deep");
        out.kind = c == '[' ? Node::kOpt : Node::kAlt;
        const char end = c == '[' ? ']' : '}';
        for (;;) {
          Node alt;
          if (!Seq(alt, end, depth + 1)) return false;
          out.children.push_back(std::move(alt));
          if (t_[p_++] == end) return true;   // else ',': another alternative
        }
      }
      default:
        out.kind = Node::kLit;
        out.lit = c;
        return true;
    }
  }
  bool Fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  const std::string& t_;
  size_t p_ = 0;
  std::string why_;
};

using Positions = std::vector<char>;   // [p]: the value's first p bytes can be matched

bool Any(const Positions& s) {
  for (char c : s)
    if (c) return true;
  return false;
}

Positions Step(const Node& n, const std::string& v, const Positions& in) {
  Positions out(in.size(), 0);
  switch (n.kind) {
    case Node::kSeq: {
      Positions cur = in;
      for (const Node& item : n.children) {
        if (!Any(cur)) break;
        cur = Step(item, v, cur);
      }
      return cur;
    }
    case Node::kAlt: case Node::kOpt: {
      if (n.kind == Node::kOpt) out = in;
      for (const Node& alt : n.children) {
        const Positions r = Step(alt, v, in);
        for (size_t p = 0; p < r.size(); ++p) out[p] |= r[p];
      }
      return out;
    }
    case Node::kRep: {
      if (n.count >= 0) {
        Positions cur = in;
        for (int i = 0; i < n.count && Any(cur); ++i) cur = Step(n.children[0], v, cur);
        return cur;
      }
      // Any number: the positions reachable in 0, 1, 2... repeats, until no new one.
      out = in;
      Positions frontier = in;
      while (Any(frontier)) {
        const Positions next = Step(n.children[0], v, frontier);
        for (size_t p = 0; p < next.size(); ++p) {
          frontier[p] = next[p] && !out[p];
          out[p] |= next[p];
        }
      }
      return out;
    }
    default:
      for (size_t p = 0; p + 1 < in.size(); ++p) {
        if (!in[p]) continue;
        const auto c = static_cast<unsigned char>(v[p]);
        bool fits = false;
        switch (n.kind) {
          case Node::kDigit: fits = c >= '0' && c <= '9'; break;
          case Node::kLetter: fits = IsLetter(c); break;
          case Node::kAny: fits = true; break;
          default: fits = Lower(static_cast<char>(c)) == Lower(n.lit); break;
        }
        if (fits) out[p + 1] = 1;
      }
      return out;
  }
}

}  // namespace

Picture::Picture() = default;
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;
Picture::~Picture() = default;

std::optional<Picture> Picture::Parse(const std::string& text, std::string& why) {
  Parser parser(text);
  auto root = std::make_unique<Node>();
  if (!parser.Seq(*root, 0, 0)) {
    why = parser.Why();
    return std::nullopt;
  }
  Picture p;
  p.text_ = text;
  p.root_ = std::move(root);
  return p;
}

bool Picture::Matches(const std::string& value) const {
  Positions start(value.size() + 1, 0);
  start[0] = 1;
  return Step(*root_, value, start).back() != 0;
}

}  // namespace db::paradox
