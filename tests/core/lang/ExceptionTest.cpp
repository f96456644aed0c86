// The exception family: thrown as heap pointers, caught by pointer, every
// class reporting "core::lang::Exception thrown: <reason>\nStacktrace:\n"
// followed by the frames of the thread that created it, which are resolved
// to source lines only when the report is asked for.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/io/IOException.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Exception.h"
#include "core/lang/RuntimeException.h"
#include "support/Environment.h"

// External linkage, so the frames carry the function's name.
template <typename T>
void corvtestThrow(const std::string& reason) {
  throw new T(reason);
}

namespace {

using core::lang::Throwable;

struct ExceptionCase {
  const char* className;
  std::function<void(const std::string&)> raise;
  // Whether the subclass constructor's frame sits between the trace builder
  // and the throwing function: then the skipped frames end just above the
  // throw site, which is the first frame.
  bool throwSiteFirst;
};

std::vector<ExceptionCase> cases() {
  return {
      {"core::lang::Exception", &corvtestThrow<core::lang::Exception>, false},
      {"core::lang::RuntimeException", &corvtestThrow<core::lang::RuntimeException>, true},
      {"core::io::IOException", &corvtestThrow<core::io::IOException>, true},
  };
}

TEST(ExceptionTest, ReportNamesTheBaseTypeForEveryClass) {
  for (const ExceptionCase& c : cases()) {
    Throwable* caught = nullptr;
    try {
      c.raise("boom");
    } catch (Throwable* t) {
      caught = t;
    }
    ASSERT_NE(nullptr, caught) << c.className;
    EXPECT_EQ("boom", caught->getMessage()) << c.className;
    std::string report = caught->getStacktrace();
    const std::string head = "core::lang::Exception thrown: boom\nStacktrace:\n";
    ASSERT_EQ(head, report.substr(0, head.size())) << c.className << "\n" << report;
    std::string frames = report.substr(head.size());
    EXPECT_EQ(0u, frames.find("\tat ")) << c.className << "\n" << report;
    // The trace builder and the constructors are not in the report.
    EXPECT_EQ(std::string::npos, frames.find("core::System::backtrace")) << report;
    EXPECT_EQ(std::string::npos, frames.find("Exception::Exception")) << report;
    if (c.throwSiteFirst) {
      std::string first = frames.substr(0, frames.find('\n'));
      EXPECT_EQ(0u, first.find("\tat void corvtestThrow<")) << c.className << "\n" << report;
      EXPECT_NE(std::string::npos, first.find(" (ExceptionTest.cpp:")) << c.className << "\n" << report;
    }
    delete caught;
  }
}

TEST(ExceptionTest, CaughtByTheMostSpecificClass) {
  try {
    corvtestThrow<core::io::IOException>("disk");
    FAIL();
  } catch (core::lang::RuntimeException* e) {
    delete e;
    FAIL() << "an IOException is no RuntimeException";
  } catch (core::io::IOException* e) {
    EXPECT_EQ("disk", e->getMessage());
    delete e;
  }
}

TEST(ExceptionTest, WithoutReasonEverythingIsEmpty) {
  std::vector<Throwable*> all = {new core::lang::Exception(), new core::lang::RuntimeException(),
                                 new core::io::IOException()};
  for (Throwable* t : all) {
    EXPECT_EQ("", t->getMessage());
    EXPECT_EQ("", t->getStacktrace());
    delete t;
  }
}

TEST(ExceptionTest, ReasonIsKeptByteForByte) {
  std::string reason("line one\nline\0two", 17);
  core::lang::Exception e(reason);
  EXPECT_EQ(reason, e.getMessage());
  EXPECT_EQ("core::lang::Exception thrown: " + reason + "\nStacktrace:\n",
            e.getStacktrace().substr(0, 30 + reason.size() + 13));
}

// A handler that looks at the reason and rethrows leaves the exception to
// the next handler, which gets it whole and frees it (ASan's leak check).
TEST(ExceptionTest, APeekLeavesTheExceptionToTheHandlerItIsRethrownTo) {
  for (const ExceptionCase& c : cases()) {
    try {
      try {
        c.raise("looked at");
      } catch (...) {
        EXPECT_EQ("looked at", core::lang::CaughtException::peek()) << c.className;
        throw;
      }
    } catch (...) {
      EXPECT_EQ("looked at", core::lang::CaughtException::message()) << c.className;
    }
  }
}

// An exception that is only caught and logged by its reason (a refused
// connection, say) never starts addr2line; the report starts it once, however
// often it is read. A stand-in addr2line first in PATH counts its runs.
TEST(ExceptionTest, FramesAreResolvedOnlyWhenTheReportIsRead) {
  corvtest::TempDir dir("lazytrace");
  const std::string runs = dir.path() + "/runs";
  std::string script = dir.writeFile("addr2line", "#!/bin/sh\necho run >> " + runs + "\necho '??:0'\n");
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  const char* path = getenv("PATH");
  const std::string saved = path != nullptr ? path : "/usr/bin:/bin";
  setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
  auto runCount = [&runs] {
    std::ifstream in(runs);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t count = 0;
    for (size_t at = text.find("run"); at != std::string::npos; at = text.find("run", at + 1)) ++count;
    return count;
  };

  for (const ExceptionCase& c : cases()) {
    try {
      c.raise("refused");
    } catch (...) {
      EXPECT_EQ("refused", core::lang::CaughtException::message()) << c.className;
    }
  }
  EXPECT_EQ(0u, runCount());

  Throwable* caught = nullptr;
  try {
    corvtestThrow<core::io::IOException>("ends a request");
  } catch (Throwable* t) {
    caught = t;
  }
  ASSERT_NE(nullptr, caught);
  std::string report = caught->getStacktrace();
  size_t afterFirst = runCount();
  EXPECT_GT(afterFirst, 0u) << report;
  EXPECT_EQ(report, caught->getStacktrace());
  EXPECT_EQ(afterFirst, runCount());
  delete caught;
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
