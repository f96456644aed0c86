// The exception family: thrown as heap pointers, caught by pointer, every
// class reporting "core::lang::Exception thrown: <reason>\nStacktrace:\n"
// followed by the frames of the thread that created it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/io/IOException.h"
#include "core/lang/Exception.h"
#include "core/lang/RuntimeException.h"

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

}  // namespace
