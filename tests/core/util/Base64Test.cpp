#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lang/RuntimeException.h"
#include "core/util/Base64.h"

namespace core {
namespace util {
namespace {

// The result of an operation with its array, released together.
struct Result {
  explicit Result(corvalinthus::Buffer* buffer) : buffer(buffer) {}
  ~Result() {
    delete[] static_cast<char*>(buffer->getData());
    delete buffer;
  }
  std::string bytes() { return std::string(static_cast<char*>(buffer->getData()), buffer->getSize()); }
  // The array ends in a NUL right after the counted bytes.
  bool terminated() { return static_cast<char*>(buffer->getData())[buffer->getSize()] == '\0'; }

  corvalinthus::Buffer* buffer;
};

Result* encode(const std::string& bytes) {
  corvalinthus::Buffer in(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()));
  return new Result(Base64::encode(&in));
}

Result* decode(const std::string& text) {
  corvalinthus::Buffer in(const_cast<char*>(text.data()), static_cast<int>(text.size()));
  return new Result(Base64::decode(&in));
}

TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"abc", "YWJj"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<Result> encoded(encode(c.bytes));
    EXPECT_EQ(c.text, encoded->bytes());
    EXPECT_TRUE(encoded->terminated());
    std::unique_ptr<Result> decoded(decode(c.text));
    EXPECT_EQ(c.bytes, decoded->bytes());
    EXPECT_TRUE(decoded->terminated());
  }
}

// Lengths around the padding cases, around the 48-byte line length the
// filter would otherwise break at, and one large block.
TEST(Base64Test, RoundTripsWithoutLineBreaks) {
  std::mt19937 random(20261216);
  for (int length : {0, 1, 2, 3, 47, 48, 49, 1 << 20}) {
    SCOPED_TRACE(length);
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::unique_ptr<Result> encoded(encode(bytes));
    EXPECT_EQ((length + 2) / 3 * 4, encoded->buffer->getSize());
    EXPECT_TRUE(encoded->terminated());
    std::string text = encoded->bytes();
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
    std::unique_ptr<Result> decoded(decode(text));
    EXPECT_EQ(bytes, decoded->bytes());
    EXPECT_TRUE(decoded->terminated());
  }
}

// Text that is not Base64 never fails and never yields more than it reads;
// text without a single valid group yields nothing.
TEST(Base64Test, InvalidTextDecodesWithinBounds) {
  const std::string texts[] = {"!!!!", "YWJj!!!!", "Y", "====", "YW Jj", "YWJjZGVm\nYWJj", "YWJjZA==YWJj",
                               std::string("QUJD\x80\xff", 6), std::string("YW\0j", 4)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::unique_ptr<Result> decoded(decode(text));
    EXPECT_GE(decoded->buffer->getSize(), 0);
    EXPECT_LE(decoded->buffer->getSize(), static_cast<int>(text.size()));
    EXPECT_TRUE(decoded->terminated());
  }
  std::unique_ptr<Result> nothing(decode("!!!!"));
  EXPECT_EQ(0, nothing->buffer->getSize());
}

// A negative byte count is an empty input, not "read up to the first NUL".
TEST(Base64Test, NegativeSizeIsEmpty) {
  char text[] = "YWJj";
  corvalinthus::Buffer in(text, -1);
  std::unique_ptr<Result> decoded(new Result(Base64::decode(&in)));
  EXPECT_EQ(0, decoded->buffer->getSize());
  EXPECT_TRUE(decoded->terminated());
  std::unique_ptr<Result> encoded(new Result(Base64::encode(&in)));
  EXPECT_EQ(0, encoded->buffer->getSize());
  EXPECT_TRUE(encoded->terminated());
}

}  // namespace
}  // namespace util
}  // namespace core
