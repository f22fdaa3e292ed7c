// The pass summary's count of rows changed more than once, in bounded memory
// (see repeat_counter.h): sorted runs spilled to a temporary file, merged
// when the count is asked for.
#include "platform/db/repeat_counter.h"

#include <algorithm>
#include <cstdlib>
#include <queue>
#include <string>

namespace db {

namespace {

rtl::FileDescriptor OpenTemporary() {
  const char* dir = std::getenv("TMPDIR");
  return rtl::FileSystem::Default().OpenTemporary(dir && *dir ? dir : "/tmp");
}

// One sorted run, read back through a small buffer.
class RunReader {
 public:
  RunReader(int fd, int64_t offset, int64_t count) : fd_(fd), next_(offset), left_(count) { Fill(); }
  bool Done() const { return pos_ == buf_.size(); }
  uint64_t Head() const { return buf_[pos_]; }
  void Pop() {
    if (++pos_ == buf_.size()) Fill();
  }

 private:
  void Fill() {
    buf_.clear();
    pos_ = 0;
    const int64_t n = std::min<int64_t>(left_, 1024);
    if (n <= 0) return;
    buf_.resize(static_cast<size_t>(n));
    size_t got = 0;
    rtl::FileSystem::Default().ReadAll(fd_, buf_.data(), buf_.size() * sizeof(uint64_t), static_cast<uint64_t>(next_ * 8), &got);
    buf_.resize(got / sizeof(uint64_t));   // a short read ends the run early rather than invent items
    next_ += n;
    left_ -= n;
  }
  int fd_;
  int64_t next_, left_;
  std::vector<uint64_t> buf_;
  size_t pos_ = 0;
};

// Sorts the hashes by a radix sort of eight byte-wide passes (all counted in
// one read): a run is sorted for every 64 Ki changes of a pass, and this
// takes a fraction of a comparison sort's time on such uniform keys. A pass
// whose byte is the same in every item moves nothing.
void SortItems(std::vector<uint64_t>& items) {
  if (items.size() < 256) {
    std::sort(items.begin(), items.end());
    return;
  }
  size_t counts[8][256] = {};
  for (uint64_t v : items)
    for (int b = 0; b < 8; ++b) ++counts[b][(v >> (8 * b)) & 0xff];
  std::vector<uint64_t> other(items.size());
  for (int b = 0; b < 8; ++b) {
    const unsigned shift = 8 * static_cast<unsigned>(b);
    if (counts[b][(items[0] >> shift) & 0xff] == items.size()) continue;
    size_t at = 0;
    for (size_t& c : counts[b]) {
      const size_t n = c;
      c = at;
      at += n;
    }
    for (uint64_t v : items) other[counts[b][(v >> shift) & 0xff]++] = v;
    items.swap(other);
  }
}

}  // namespace

RepeatCounter::RepeatCounter(size_t bufferItems) : cap_(std::max<size_t>(bufferItems, 2)) { buf_.reserve(cap_); }

RepeatCounter::~RepeatCounter() = default;

void RepeatCounter::Add(uint64_t item) noexcept {
  ++items_;
  if (buf_.size() == cap_ && !spillFailed_) Spill();
  try {
    buf_.push_back(item);
  } catch (...) {
    // Out of memory: one item short in a summary's count.
  }
}

void RepeatCounter::Spill() noexcept {
  if (!fd_.Valid()) fd_ = OpenTemporary();
  if (!fd_.Valid()) {
    spillFailed_ = true;
    return;
  }
  try {
    SortItems(buf_);
  } catch (...) {
    std::sort(buf_.begin(), buf_.end());   // no room for the radix sort's second buffer
  }
  if (rtl::FileSystem::Default().WriteAll(fd_.Get(), buf_.data(), buf_.size() * sizeof(uint64_t),
                                          static_cast<uint64_t>(fileItems_ * 8)) != 0) {
    spillFailed_ = true;
    return;
  }
  try {
    runs_.push_back({fileItems_, static_cast<int64_t>(buf_.size())});
  } catch (...) {
    spillFailed_ = true;
    return;
  }
  fileItems_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
}

int64_t RepeatCounter::Repeated() const {
  std::vector<uint64_t> mem = buf_;
  SortItems(mem);
  std::vector<RunReader> readers;
  readers.reserve(runs_.size());
  for (const Run& r : runs_) readers.emplace_back(fd_.Get(), r.offset, r.count);
  // Sources by their head; source runs_.size() is the sorted buffer.
  size_t memPos = 0;
  const size_t memSource = readers.size();
  auto head = [&](size_t s) { return s == memSource ? mem[memPos] : readers[s].Head(); };
  auto greater = [&](size_t a, size_t b) { return head(a) > head(b); };
  std::priority_queue<size_t, std::vector<size_t>, decltype(greater)> heap(greater);
  for (size_t s = 0; s < readers.size(); ++s)
    if (!readers[s].Done()) heap.push(s);
  if (!mem.empty()) heap.push(memSource);
  int64_t repeated = 0, run = 0;
  uint64_t current = 0;
  while (!heap.empty()) {
    const size_t s = heap.top();
    heap.pop();
    const uint64_t v = head(s);
    if (run > 0 && v == current) {
      if (++run == 2) ++repeated;
    } else {
      current = v;
      run = 1;
    }
    bool more;
    if (s == memSource) more = ++memPos < mem.size();
    else {
      readers[s].Pop();
      more = !readers[s].Done();
    }
    if (more) heap.push(s);
  }
  return repeated;
}

}  // namespace db
