// The version rule that decides whether a plug-in may be used, with the
// texts that reach the manager in a FAILED answer or the log.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/lang/Exception.h"
#include "ext/PluginVersion.h"
#include "support/CapturedLog.h"

namespace {

using corvalinthus::PluginVersion;

// The failure text, or "" when the version is accepted.
std::string failureOf(const std::string& kind, const char* version) {
  // check throws a core::lang::Exception by pointer; the catch copies the message and then deletes
  // the object, which the catcher owns.
  try {
    PluginVersion::check(kind, version, log4cxx::Logger::getLogger("corvtest.version"));
  } catch (core::lang::Exception* e) {
    std::string message = e->getMessage();
    delete e;
    return message;
  }
  return "";
}

// Every format failure is this prefix, then the version as given, then a closing '!'.
const char kFormat[] =
    "Unproper Operator/Corvalinthus version format - must be in the following format: x.x.x - instead we got: ";

TEST(PluginVersion, Rule) {
  struct Case {
    const char* version;
    std::string failure;
  };
  // The reference version is 1.7.3. Major and minor are compared as text, so 1.07.3 and 01.7.3
  // fail. A major mismatch is reported before a minor one, as with 2.8.3, and a null version
  // prints as (null).
  const Case cases[] = {
      {"1.7.3", ""},
      {"1.7.9", ""},
      {"1.7.03", ""},  // a different patch text is only logged
      {"1.8.3", "Operator/Corvalinthus version (minor) mismatch: 1.7.3 vs. 1.8.3!"},
      {"1.07.3", "Operator/Corvalinthus version (minor) mismatch: 1.7.3 vs. 1.07.3!"},
      {"2.7.3", "Operator/Corvalinthus version (major) mismatch: 1.7.3 vs. 2.7.3!"},
      {"01.7.3", "Operator/Corvalinthus version (major) mismatch: 1.7.3 vs. 01.7.3!"},
      {"2.8.3", "Operator/Corvalinthus version (major) mismatch: 1.7.3 vs. 2.8.3!"},
      {"1.7", std::string(kFormat) + "1.7!"},
      {"1.7.3.1", std::string(kFormat) + "1.7.3.1!"},
      {"1..3", std::string(kFormat) + "1..3!"},
      {".7.3", std::string(kFormat) + ".7.3!"},
      {"1.7.", std::string(kFormat) + "1.7.!"},
      {"", std::string(kFormat) + "!"},
      {"173", std::string(kFormat) + "173!"},
      {nullptr, std::string(kFormat) + "(null)!"},
  };
  for (const Case& c : cases) {
    // The streamed version names the failing case; a null version is printed as the word null.
    EXPECT_EQ(failureOf("Operator", c.version), c.failure) << (c.version ? c.version : "null");
  }
}

TEST(PluginVersion, PatchDifferenceIsLoggedOnceAtInfoWithTheKindWord) {
  for (const char* kind : {"Operator", "Partitioner", "Manager", "Storage"}) {
    // A fresh capture per kind, so each iteration sees only its own lines.
    corvtest::CapturedLog log("corvtest.version");
    EXPECT_EQ(failureOf(kind, "1.7.9"), "");
    // An exact match logs nothing, so the single expected line comes from 1.7.9.
    EXPECT_EQ(failureOf(kind, "1.7.3"), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("INFO corvtest.version - ") + kind +
                                                    "/Corvalinthus version (patch) mismatch: 1.7.3 vs. 1.7.9 "
                                                    "(non critical)."});
    // The kind word also leads the failure text.
    EXPECT_EQ(failureOf(kind, "1.6.3"),
              std::string(kind) + "/Corvalinthus version (minor) mismatch: 1.7.3 vs. 1.6.3!");
  }
}

// A plug-in object that reports its own deletion; a null text makes its
// version() throw, as a faulty plug-in's may.
struct Plugin {
  const char* text;
  bool* deleted;
  char* version() {
    if (text == nullptr) throw std::logic_error("no version");
    return const_cast<char*>(text);
  }
  ~Plugin() { *deleted = true; }
};

// Same pattern as failureOf, with accept given the object itself.
std::string acceptFailure(Plugin* plugin, const std::string& kind) {
  try {
    PluginVersion::accept(plugin, kind, log4cxx::Logger::getLogger("corvtest.version"));
  } catch (core::lang::Exception* e) {
    std::string message = e->getMessage();
    delete e;
    return message;
  }
  return "";
}

TEST(PluginVersion, AcceptRefusesNullObjectsAndDeletesRefusedOnes) {
  // A null object fails with the kind word in lower case, since there is no version to check.
  EXPECT_EQ(acceptFailure(nullptr, "Storage"), "Error while instantiating storage");
  EXPECT_EQ(acceptFailure(nullptr, "Manager"), "Error while instantiating manager");

  bool deleted = false;
  // Allocated with new, because accept deletes a refused object.
  Plugin* refused = new Plugin{"1.8.3", &deleted};
  EXPECT_EQ(acceptFailure(refused, "Partitioner"), "Partitioner/Corvalinthus version (minor) mismatch: 1.7.3 vs. 1.8.3!");
  EXPECT_TRUE(deleted);

  // Whatever version() throws goes on to the caller, after the object.
  deleted = false;
  Plugin* throwing = new Plugin{nullptr, &deleted};
  // acceptFailure catches only core::lang::Exception*, so the logic_error reaches EXPECT_THROW.
  EXPECT_THROW(acceptFailure(throwing, "Operator"), std::logic_error);
  EXPECT_TRUE(deleted);

  deleted = false;
  // On the stack: an accepted object stays with the caller, so accept must not delete it.
  Plugin accepted{"1.7.3", &deleted};
  EXPECT_EQ(acceptFailure(&accepted, "Partitioner"), "");
  EXPECT_FALSE(deleted);
}

}  // namespace
