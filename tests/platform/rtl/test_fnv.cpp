// The platform's byte hash: its values are stored on disk and shared between
// processes, so they are pinned here to the published FNV-1a vectors.
#include "platform/rtl/fnv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Fnv, PublishedValues) {
  struct Case {
    const char* text;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(rtl::Fnv1a(c.text), c.hash) << '"' << c.text << '"';
}

TEST(Fnv, ChainsAndFoldsCase) {
  // A hash taken in two pieces is the hash of the whole.
  EXPECT_EQ(rtl::Fnv1a("bar", rtl::Fnv1a("foo")), rtl::Fnv1a("foobar"));
  const std::string withNul("a\0b", 3);
  EXPECT_NE(rtl::Fnv1a(withNul), rtl::Fnv1a("ab"));
  EXPECT_EQ(rtl::Fnv1aBytes(withNul.data(), withNul.size()), rtl::Fnv1a(withNul));
  EXPECT_EQ(rtl::Fnv1aBytes("bar", 3, rtl::Fnv1aBytes("foo", 3)), rtl::Fnv1a("foobar"));
  EXPECT_EQ(rtl::Fnv1aNoCase("PrecoCli"), rtl::Fnv1a("precocli"));
  EXPECT_EQ(rtl::Fnv1aNoCase("FooBar"), rtl::Fnv1a("foobar"));
  EXPECT_NE(rtl::Fnv1a("PrecoCli"), rtl::Fnv1a("precocli"));
}

}  // namespace
