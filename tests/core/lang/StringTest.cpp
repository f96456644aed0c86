// The owned byte string: lengths that count the NUL, embedded NULs, the
// unsigned bytewise order, and the one-byte-length wire form with every
// malformed input refused without touching the string.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>

#include "core/lang/String.h"

namespace {

using core::lang::String;

// Each length is the text's size plus one, so the empty text gives 1, and the embedded NUL in
// "a\0b" counts as a byte of the text (size 3, length 4). The 300-byte text is longer than the
// one-byte wire length can hold, so the constructor itself has no such bound.
TEST(StringTest, LengthCountsTheNul) {
  const std::string texts[] = {"", "a", "abc", std::string("a\0b", 3), std::string(300, 'x')};
  for (const std::string& text : texts) {
    String s(text);
    ASSERT_EQ(static_cast<int>(text.size()) + 1, s.getLength());
    // memcmp over the whole size also checks the bytes after an embedded NUL, which a strcmp-style
    // check would skip.
    EXPECT_EQ(0, memcmp(text.data(), s.getBytes(), text.size()));
    EXPECT_EQ('\0', s.getBytes()[text.size()]);
  }
  String empty;
  EXPECT_EQ(1, empty.getLength());
  EXPECT_EQ('\0', empty.getBytes()[0]);

  // The returned array comes from new[] and is freed here; the NUL it adds follows the embedded
  // one.
  char* array = String::getNullTerminatedArray(std::string("a\0b", 3));
  EXPECT_EQ(0, memcmp("a\0b\0", array, 4));
  delete[] array;
}

// Maps any answer to -1, 0 or 1 (sign(-7) is -1), so the cases check only the sign that compareTo
// returns.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(StringTest, CompareToOrdersBytewiseThenShorterFirst) {
  struct Case {
    std::string a;
    std::string b;
    int expected;
  };
  // "\xff" is 255 unsigned, above 'a' (97), where a signed char would sort it below. "a\0" is
  // longer than "a" because its NUL counts, so it sorts after it.
  const Case cases[] = {
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"abc", "abc", 0},
      {"", "", 0},
      {"", "a", -1},
      {"b", "abc", 1},
      {"\xff", "a", 1},                                      // bytes compare unsigned
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},  // past an embedded NUL
      {std::string("a\0", 2), "a", 1},
  };
  for (const Case& c : cases) {
    String a(c.a), b(c.b);
    EXPECT_EQ(c.expected, sign(a.compareTo(&b))) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

// The char* overload compares up to the text's NUL; "\xe0" (224 unsigned) sorts above "abc".
TEST(StringTest, CompareToTextAsStrcmp) {
  String abc("abc");
  char ab[] = "ab", abcd[] = "abcd", same[] = "abc", high[] = "\xe0";
  EXPECT_GT(abc.compareTo(ab), 0);
  EXPECT_LT(abc.compareTo(abcd), 0);
  EXPECT_EQ(0, abc.compareTo(same));
  EXPECT_LT(abc.compareTo(high), 0);
}

TEST(StringTest, ComparatorKeysAMapByContent) {
  String b("b"), a("a"), ab("ab"), a2("a");
  // The comparator orders the pointed-to strings, so a2, a distinct object equal to a, finds a's
  // entry.
  std::map<String*, int, String::Comparator> m;
  m[&b] = 1;
  m[&ab] = 2;
  m[&a] = 3;
  EXPECT_EQ(3u, m.size());
  EXPECT_EQ(3, m[&a2]);  // found by content, not by pointer
  // "ab" sorts between "a" and "b", so those two are the ends.
  EXPECT_EQ(&a, m.begin()->first);
  EXPECT_EQ(&b, m.rbegin()->first);
}

TEST(StringTest, ToUpperCaseLeavesTheNul) {
  // The upper-casing goes on past the embedded NUL, and the digit stays as it is.
  String s(std::string("ab\0z9", 5));
  s.toUpperCase();
  EXPECT_EQ(0, memcmp("AB\0Z9\0", s.getBytes(), 6));
}

TEST(StringTest, SerializeThenDeserialize) {
  String hello("hello");
  char buffer[8] = {};
  // The wire form is one length byte (5) and then the text without its NUL, so serialize answers 6
  // bytes written and deserialize 6 bytes read.
  ASSERT_EQ(6, hello.serialize(buffer, 0, 6));
  EXPECT_EQ(0, memcmp("\x05hello", buffer, 6));
  String read;
  EXPECT_EQ(6, read.deserialize(buffer, 0, 6));
  EXPECT_EQ(6, read.getLength());
  EXPECT_STREQ("hello", read.getBytes());

  char shifted[10] = {'x', 'x', 'x'};
  // At offset 3 with room 7, the bytes land in shifted[3..8], after the first three bytes.
  ASSERT_EQ(6, hello.serialize(shifted, 3, 7));
  String again;
  EXPECT_EQ(6, again.deserialize(shifted, 3, 7));
  EXPECT_STREQ("hello", again.getBytes());

  String empty;
  // The empty string goes out as a single zero byte, and reading it replaces "keep" with the empty
  // text.
  char one[1] = {'x'};
  EXPECT_EQ(1, empty.serialize(one, 0, 1));
  EXPECT_EQ(0, one[0]);
  String fromEmpty("keep");
  EXPECT_EQ(1, fromEmpty.deserialize(one, 0, 1));
  EXPECT_EQ(1, fromEmpty.getLength());
  EXPECT_STREQ("", fromEmpty.getBytes());
}

// Malformed or truncated input answers -1 and leaves the string as it was.
TEST(StringTest, DeserializeRefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string buffer;
    int offset;
    int length;
  };
  // Each case starves the reader differently: no room at all, negative room, a length byte of 128
  // or more even with bytes enough behind it, fewer text bytes than the length byte promises, or a
  // length byte whose text lies beyond the room from the offset.
  const Case cases[] = {
      {"no bytes",
       "\x03"
       "abc",
       0, 0},
      {"negative room",
       "\x03"
       "abc",
       0, -4},
      {"length byte 128", std::string("\x80") + std::string(200, 'a'), 0, 201},
      {"length byte 255", std::string("\xff") + std::string(200, 'a'), 0, 201},
      {"text cut short",
       "\x05"
       "hell",
       0, 5},
      {"only the length byte", "\x01", 0, 1},
      {"cut short at offset",
       "zz\x03"
       "ab",
       2, 3},
  };
  for (const Case& c : cases) {
    // "keep" has length 5 with its NUL, the state each refusal must leave behind.
    String s("keep");
    std::string copy = c.buffer;
    EXPECT_EQ(-1, s.deserialize(&copy[0], c.offset, c.length)) << c.name;
    EXPECT_EQ(5, s.getLength()) << c.name;
    EXPECT_STREQ("keep", s.getBytes()) << c.name;
  }
}

// The writer refuses what its reader could not read back, and never writes
// past the room it was given.
TEST(StringTest, SerializeRefusesWhatDoesNotFit) {
  // 127 bytes is the longest text: 1 + 127 = 128 bytes on the wire.
  String longest(std::string(127, 'x'));
  std::string room(129, '\0');
  EXPECT_EQ(128, longest.serialize(&room[0], 0, 128));
  String back;
  EXPECT_EQ(128, back.deserialize(&room[0], 0, 128));
  EXPECT_EQ(0, back.compareTo(&longest));

  String tooLong(std::string(128, 'x'));
  std::string guard(200, '#');
  EXPECT_EQ(-1, tooLong.serialize(&guard[0], 0, 200));
  EXPECT_EQ(std::string(200, '#'), guard);

  String hello("hello");
  std::string small(6, '#');
  // Writing "hello" needs 6 bytes and only 5 are given from offset 1, so no byte of the buffer,
  // before or after, may change.
  EXPECT_EQ(-1, hello.serialize(&small[0], 1, 5));
  EXPECT_EQ(std::string(6, '#'), small);
}

}  // namespace
