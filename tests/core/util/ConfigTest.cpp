// Configuration tables: the reader's syntax, typed getters, merge, and the
// writer whose text must read back as the same table.
#include "core/util/Config.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/io/IOException.h"
#include "core/lang/Exception.h"
#include "support/Environment.h"

namespace {

using core::lang::String;
using core::util::Config;
using Table = std::map<std::string, std::string>;

// Everything a table holds, read through its own writer.
Table contents(Config& config) {
  // The writer returns an array allocated with new[], so unique_ptr<char[]> frees it with
  // delete[]. The text is split back into pairs, which makes each test check what the writer would
  // actually emit rather than the table's internal form.
  std::unique_ptr<char[]> text(config.getKeyValuePairsList());
  Table out;
  std::string all(text.get());
  size_t start = 0;
  // Every line the writer emits ends in '\n' (see the text expected in
  // WrittenListReadsBackAsTheSameTable), so each pass takes one whole line and start lands on the
  // next one.
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    std::string line = all.substr(start, end - start);
    size_t eq = line.find('=');
    // The split is at the first '=', so only keys are cut short by it: "k y=a=b  c" yields key "k
    // y" and value "a=b  c".
    out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Reads text, returning the IOException's reason in *error when it throws.
std::unique_ptr<Config> parse(const std::string& text, const char* filter, std::string* error) {
  // A null filter is passed on as a null String pointer, meaning no section filter. The unique_ptr
  // keeps the String alive until the constructor has returned.
  std::unique_ptr<String> filterString(filter != nullptr ? new String(filter) : nullptr);
  // The Config constructor reads a NUL-terminated char*, so the text is copied into a writable
  // vector and terminated.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  try {
    // Config reports syntax errors by throwing an IOException pointer. The catch below keeps its
    // reason and frees the exception, since the catcher owns it.
    return std::unique_ptr<Config>(new Config(buffer.data(), filterString.get()));
  } catch (core::io::IOException* e) {
    *error = e->getMessage();
    delete e;
    return nullptr;
  }
}

// A parse case expects either a table (error is null) or the exact reason of the IOException
// (table left empty).
struct ParseCase {
  const char* name;
  std::string text;
  const char* filter;
  Table expected;
  const char* error;  // reason of the IOException, or null
};

// In the SectionFilter case, filter "node" strips the filter plus one more character from matching
// keys: "node.port" becomes "port", "nodes.x" becomes ".x", and "[node]" plus "host" becomes
// "host". "other.port" and "node" are dropped.
TEST(Config, ParsesTheConfigurationFileSyntax) {
  const std::vector<ParseCase> cases = {
      {"CommentInsideValue", "x = 5 # more text\ny=a#b\n", nullptr, {{"x", "5"}, {"y", "a"}}, nullptr},
      {"CommentsAndBlankLines", "# heading\n\n   \n\t a = 1 \t\n  # indented\n", nullptr, {{"a", "1"}}, nullptr},
      {"Sections", "top=0\n[net]\nport = 10\n[db.]\nhost=h\n", nullptr,
       {{"top", "0"}, {"net.port", "10"}, {"db.host", "h"}}, nullptr},
      {"LaterLineWins", "a = 1\nb=x\na=2\n", nullptr, {{"a", "2"}, {"b", "x"}}, nullptr},
      {"SectionKeyRepeatedWins", "[s]\nk=1\n[t]\nk=2\n[s]\nk=3\n", nullptr, {{"s.k", "3"}, {"t.k", "2"}}, nullptr},
      {"EmptyValueAndFurtherEquals", "y =\nz = a=b \n", nullptr, {{"y", ""}, {"z", "a=b"}}, nullptr},
      {"InnerBlanksKept", "k y = v  w\n", nullptr, {{"k y", "v  w"}}, nullptr},
      {"CrLfLineEnds", "a=1\r\nb = 2 \r\n[s]\r\nc=3\r\n", nullptr, {{"a", "1"}, {"b", "2"}, {"s.c", "3"}}, nullptr},
      {"NoFinalLineBreak", "a=1", nullptr, {{"a", "1"}}, nullptr},
      {"EmptyText", "", nullptr, {}, nullptr},
      {"SectionFilter", "node.port=1\nnodes.x=2\nother.port=3\nnode=4\n[node]\nhost=h\n", "node",
       {{"port", "1"}, {".x", "2"}, {"host", "h"}}, nullptr},
      {"LineWithoutEquals", "a=1\nabc\nb=2\n", nullptr, {},
       "the options configuration file contains an invalid line 'abc'"},
      {"CommentCutsSection", "[#net]\na=1\n", nullptr, {},
       "the options configuration file contains an invalid line '['"},
      {"UnclosedSection", "[net\nport=1\n", nullptr, {},
       "the options configuration file contains an invalid line '[net'"},
      // The parser's message template must not be filled with the line
      // again and again (it would never end).
      {"LineHoldingThePlaceholder", "z%invalid_line%\a\aline\n", nullptr, {},
       "the options configuration file contains an invalid line 'z%invalid_line%\a\aline'"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<Config> config = parse(c.text, c.filter, &error);
    // A failing case must yield no table and exactly the expected reason, including the offending
    // line as read.
    if (c.error != nullptr) {
      EXPECT_EQ(config, nullptr);
      EXPECT_EQ(error, c.error);
      continue;
    }
    // ASSERT leaves the whole test, so one unexpected parse failure skips the remaining cases and
    // prints the reason.
    ASSERT_NE(config, nullptr) << error;
    EXPECT_EQ(contents(*config), c.expected);
  }
}

TEST(Config, EmptyKeyIsAnError) {
  // Both the bare "=" and blanks before it leave an empty name after trimming. Only the presence
  // of a reason is checked, not its wording.
  for (const char* text : {"=5\n", " = 5\n"}) {
    std::string error;
    EXPECT_EQ(parse(text, nullptr, &error), nullptr) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Config, ReadsFilesAndReportsMissingOnes) {
  corvtest::TempDir dir("config");
  // The comment after the value and the leading comment line are dropped. The "[x]" section turns
  // "y" into "x.y".
  std::string path = dir.writeFile("node.properties", "# node\nzookeeperHostsList = 127.0.0.1:1 # local\n[x]\ny=z\n");
  String name(path);
  Config config(&name, nullptr);
  EXPECT_EQ(contents(config), (Table{{"zookeeperHostsList", "127.0.0.1:1"}, {"x.y", "z"}}));

  // With filter "x", only the section's key survives, as "y". The top-level key is left out.
  String section("x");
  Config filtered(&name, &section);
  EXPECT_EQ(contents(filtered), (Table{{"y", "z"}}));

  // A directory opens like a file but cannot be read: not an empty table.
  for (std::string unreadable : {dir.path() + "/" + std::string(300, 'm') + "/missing.properties", dir.path()}) {
    String missing(unreadable);
    try {
      Config absent(&missing, nullptr);
      ADD_FAILURE() << "no exception for " << unreadable;
    } catch (core::io::IOException* e) {
      EXPECT_EQ(e->getMessage(), "Could not open config file: " + unreadable);
      delete e;
    }
  }
}

// Each getter converts the whole text with boost::lexical_cast, so "3000000000" fits int64 but not
// int, and trailing "x" or a fraction is refused.
TEST(Config, NumberGettersConvertTheWholeText) {
  Config config;
  config.setValue("i", new String("42"));
  config.setValue("neg", new String("-7"));
  config.setValue("big", new String("3000000000"));
  config.setValue("frac", new String("1.5"));
  config.setValue("trail", new String("12x"));
  config.setValue("empty", new String(""));

  EXPECT_EQ(config.getValueAsInt("i"), 42);
  EXPECT_EQ(config.getValueAsInt("neg"), -7);
  EXPECT_EQ(config.getValueAsInt64("big"), 3000000000LL);
  EXPECT_EQ(config.getValueAsLong("i", 5), 42L);
  EXPECT_DOUBLE_EQ(config.getValueAsDouble("frac"), 1.5);
  EXPECT_THROW(config.getValueAsInt("big"), boost::bad_lexical_cast);
  EXPECT_THROW(config.getValueAsInt("frac"), boost::bad_lexical_cast);
  EXPECT_THROW(config.getValueAsInt64("trail"), boost::bad_lexical_cast);
  // The default applies only to an absent key: a present empty value is still converted, and it
  // fails.
  EXPECT_THROW(config.getValueAsInt("empty", 3), boost::bad_lexical_cast);
  EXPECT_STREQ(config.getValue("empty")->getBytes(), "");

  // A missing key gives the default, or 0 when none is passed, and exists() stays false.
  EXPECT_EQ(config.getValueAsInt("absent"), 0);
  EXPECT_EQ(config.getValueAsInt("absent", 9), 9);
  EXPECT_EQ(config.getValueAsInt64("absent", -1), -1);
  EXPECT_DOUBLE_EQ(config.getValueAsDouble("absent", 0.25), 0.25);
  EXPECT_FALSE(config.exists("absent"));
}

// getSettingAsInt accepts an optional sign and digits within [min, max], both ends inclusive. A
// leading blank, an empty text, a lone sign and an overflow past int are all refused with one
// message format.
TEST(Config, SettingGetterRefusesAnythingButAnIntegerInRange) {
  struct Case {
    const char* text;
    int min;
    int max;
    int expected;  // when accepted
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"1", 1, 1024, 1, true},
      {"65535", 1, 65535, 65535, true},
      {"-5", -10, 10, -5, true},
      {"+7", 0, 10, 7, true},
      {"2147483647", 0, 2147483647, 2147483647, true},
      {"0", 1, 1024, 0, false},
      {"70000", 1, 65535, 0, false},
      {"abc", 0, 10, 0, false},
      {"12x", 0, 100, 0, false},
      {" 3", 0, 10, 0, false},
      {"", 0, 10, 0, false},
      {"-", -10, 10, 0, false},
      {"99999999999", 1, 1024, 0, false},
      {"2147483648", 0, 2147483647, 0, false},
      {"999999999999999999999999999", 0, 2147483647, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    config.setValue("threads", new String(c.text));
    if (c.accepted) {
      EXPECT_EQ(config.getSettingAsInt("threads", 9, c.min, c.max), c.expected);
      continue;
    }
    try {
      config.getSettingAsInt("threads", 9, c.min, c.max);
      ADD_FAILURE() << "accepted";
    } catch (core::lang::Exception* e) {
      EXPECT_EQ(e->getMessage(), "Invalid value \"" + std::string(c.text) + "\" for setting threads: expected an "
                                 "integer from " + std::to_string(c.min) + " to " + std::to_string(c.max));
      delete e;
    }
  }
  // Only an absent setting falls back to the default, 9, without any range check against 1..4.
  Config empty;
  EXPECT_EQ(empty.getSettingAsInt("threads", 9, 1, 4), 9);
}

// "true" and "yes" match in any letter case, and "1" matches only exactly; everything else, "on"
// and "01" included, is false.
TEST(Config, BooleanGetter) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"yes", true}, {"YeS", true}, {"1", true},
      {"on", false},  {"01", false},  {"2", false},   {"", false},   {"truex", false}, {"false", false},
  };
  for (const auto& c : cases) {
    Config config;
    config.setValue("b", new String(c.first));
    EXPECT_EQ(config.getValueAsBool("b"), c.second) << c.first;
    // The opposite default shows that a present key never falls back to the default.
    EXPECT_EQ(config.getValueAsBool("b", !c.second), c.second) << c.first;
  }
  Config config;
  EXPECT_FALSE(config.getValueAsBool("absent"));
  EXPECT_TRUE(config.getValueAsBool("absent", true));
  EXPECT_FALSE(config.exists("absent"));
  // An empty table writes an empty string, not a null pointer.
  std::unique_ptr<char[]> text(config.getKeyValuePairsList());
  EXPECT_STREQ(text.get(), "");
}

TEST(Config, WrittenListReadsBackAsTheSameTable) {
  Config config;
  config.setValue("b", new String("2"));
  config.setValue("a", new String("1"));
  config.setValue("net.port", new String("20000"));
  config.setValue("empty", new String(""));
  config.setValue("k y", new String("a=b  c"));
  config.setValue("managerParameters", new String("AAEC/w+x"));
  // Setting an existing key replaces its value, so "a" appears once with "replaced".
  config.setValue("a", new String("replaced"));

  std::unique_ptr<char[]> text(config.getKeyValuePairsList());
  // The lines come out sorted by key, with the value's '=' and inner blanks kept verbatim.
  EXPECT_STREQ(text.get(), "a=replaced\nb=2\nempty=\nk y=a=b  c\nmanagerParameters=AAEC/w+x\nnet.port=20000\n");

  Config reread(text.get(), nullptr);
  EXPECT_EQ(contents(reread), contents(config));
}

// Merge copies each value: after the block, source and its Strings are gone, yet target still
// holds "9".
TEST(Config, MergeCopiesAndReplaces) {
  Config target;
  target.setValue("a", new String("1"));
  target.setValue("c", new String("3"));
  {
    Config source;
    source.setValue("a", new String("9"));
    target.merge(&source);
    EXPECT_STREQ(source.getValue("a")->getBytes(), "9");
    EXPECT_NE(source.getValue("a"), target.getValue("a"));
  }
  EXPECT_EQ(contents(target), (Table{{"a", "9"}, {"c", "3"}}));
  // Merging a table into itself leaves it unchanged.
  target.merge(&target);
  EXPECT_EQ(contents(target), (Table{{"a", "9"}, {"c", "3"}}));
}

// Each case pairs a good key with one that would read back differently, and the whole list must be
// refused. A newline, CR or NUL would cut the line, '=' would move the split, '#' or '[' would
// start a comment or a section, and edge blanks would be trimmed.
TEST(Config, WriterRefusesTextThatWouldReadBackDifferently) {
  struct Case {
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"a\nb", "1"},         {"a\rb", "1"}, {"a=b", "1"},       {"a#b", "1"},
      {"[a]", "1"},          {"", "1"},     {std::string("a\0b", 3), "1"},
      {"k", "x\nevil=1"},    {"k", "x\r"},  {"k", std::string("x\0y", 3)},
      // "#" starts a comment: the value would read back as "x".
      {"k", "x#y"},          {"k", "#"},
      // The reader trims blanks at both ends of names and values.
      {" a", "1"},           {"a\t", "1"}, {"k", " x"},        {"k", "x\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.key) + " -> " + testing::PrintToString(c.value));
    Config config;
    config.setValue("fine", new String("1"));
    config.setValue(c.key, new String(c.value));
    try {
      // If the writer does not throw, the returned array is freed here before the failure is
      // recorded.
      delete[] config.getKeyValuePairsList();
      ADD_FAILURE() << "written";
    } catch (core::io::IOException* e) {
      std::string reason = e->getMessage();
      EXPECT_NE(reason.find("cannot be written"), std::string::npos) << reason;
      // The reason must hold no line break, even when the key or value does.
      EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
      delete e;
    }
  }
}

// A section name keeps the blanks inside its brackets, so the key it
// prefixes begins with one; written out, that line would read back under
// another key.
TEST(Config, TableWithBlankInSectionNameIsNotWritten) {
  std::string error;
  // The reader keeps the blank inside "[ s]", giving key " s.k". Written as " s.k=v", that line
  // would read back as "s.k", so the writer must refuse it.
  std::unique_ptr<Config> config = parse("a = 1\n[ s]\nk = v\n", nullptr, &error);
  ASSERT_NE(config, nullptr) << error;
  ASSERT_NE(config->getValue(" s.k"), nullptr);
  EXPECT_STREQ(config->getValue(" s.k")->getBytes(), "v");
  try {
    char* text = config->getKeyValuePairsList();
    std::string written(text);
    delete[] text;
    ADD_FAILURE() << "written as " << written;
  } catch (core::io::IOException* e) {
    EXPECT_NE(e->getMessage().find("cannot be written"), std::string::npos) << e->getMessage();
    delete e;
  }
}

}  // namespace
