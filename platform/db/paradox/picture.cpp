// The picture language of validity checks (picture.h): a parser into a small
// tree, and a matcher that builds, for each item, the relation between the
// value's positions that it can match, so that alternatives, optional parts
// and repeats never make it search.
#include "platform/db/paradox/picture.h"

#include <bitset>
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

// The matcher works on relations between positions of the value: R[i][j]
// says that an item can match the value's bytes i .. j-1. Each item's
// relation is built from its parts' (a sequence composes them, a choice
// joins them, a repeat closes them), which bounds the work by the size of
// the picture times the cube of the value's length over the word size,
// however the picture nests.
constexpr size_t kMaxValue = 256;
using Row = std::bitset<kMaxValue + 1>;
using Relation = std::vector<Row>;

Relation Identity(size_t n) {
  Relation r(n);
  for (size_t i = 0; i < n; ++i) r[i].set(i);
  return r;
}

Relation Compose(const Relation& a, const Relation& b) {
  Relation r(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = i; j < a.size(); ++j)
      if (a[i][j]) r[i] |= b[j];
  return r;
}

Relation Of(const Node& n, const std::string& v) {
  const size_t size = v.size() + 1;
  switch (n.kind) {
    case Node::kSeq: {
      Relation r = Identity(size);
      for (const Node& item : n.children) r = Compose(r, Of(item, v));
      return r;
    }
    case Node::kAlt: case Node::kOpt: {
      Relation r = n.kind == Node::kOpt ? Identity(size) : Relation(size);
      for (const Node& alt : n.children) {
        const Relation a = Of(alt, v);
        for (size_t i = 0; i < size; ++i) r[i] |= a[i];
      }
      return r;
    }
    case Node::kRep: {
      const Relation once = Of(n.children[0], v);
      if (n.count < 0) {
        // Any number of times: the reflexive, transitive closure (Warshall).
        Relation r = once;
        for (size_t k = 0; k < size; ++k)
          for (size_t i = 0; i < size; ++i)
            if (r[i][k]) r[i] |= r[k];
        for (size_t i = 0; i < size; ++i) r[i].set(i);
        return r;
      }
      // Exactly count times, by squaring.
      Relation r = Identity(size), power = once;
      for (int k = n.count; k > 0; k >>= 1) {
        if (k & 1) r = Compose(r, power);
        if (k > 1) power = Compose(power, power);
      }
      return r;
    }
    default: {
      Relation r(size);
      for (size_t p = 0; p < v.size(); ++p) {
        const auto c = static_cast<unsigned char>(v[p]);
        bool fits = false;
        switch (n.kind) {
          case Node::kDigit: fits = c >= '0' && c <= '9'; break;
          case Node::kLetter: fits = IsLetter(c); break;
          case Node::kAny: fits = true; break;
          default: fits = Lower(static_cast<char>(c)) == Lower(n.lit); break;
        }
        if (fits) r[p].set(p + 1);
      }
      return r;
    }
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
  if (value.size() > kMaxValue) return false;   // longer than any text field
  return Of(*root_, value)[0][value.size()];
}

}  // namespace db::paradox
