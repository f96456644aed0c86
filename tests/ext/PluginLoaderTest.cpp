// The operator and partitioner loaders against real plug-in libraries:
// failure texts, the factory, and when a library is really closed (observed
// with RTLD_NOLOAD).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/lang/Exception.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/Partitioner.h"
#include "ext/OperatorLoaderImpl.h"
#include "ext/PartitionerLoaderImpl.h"
#include "support/CapturedLog.h"
#include "support/Environment.h"
#include "support/Failure.h"
#include "support/PluginLibraries.h"

namespace {

using corvtest::failureOf;

using corvtest::exampleLibrary;
using corvtest::isLoaded;

using corvalinthus::OperatorLoaderImpl;
using corvalinthus::PartitionerLoaderImpl;

// The loaders take char* rather than const char*, so this hands them the string's own buffer; the
// pointer is valid only while s lives and is not resized.
char* text(std::string& s) { return &s[0]; }

TEST(OperatorLoader, LoadsCreatesAndClosesOnUnload) {
  std::string path = exampleLibrary("TracedOperator");
  std::string symbol = "operatorInstance";
  // The closing checks below mean something only if nothing has this library open already.
  ASSERT_FALSE(isLoaded(path));
  // The capture starts before the loader exists, so the load's log line is the first and only one
  // recorded.
  corvtest::CapturedLog log("corvalinthus.OperatorContainer");
  OperatorLoaderImpl loader;
  EXPECT_EQ(loader.instantiateOperator(), nullptr);  // nothing loaded yet
  // The last argument true lets unloadOperator close the library, as the later isLoaded check
  // shows.
  loader.loadOperator(text(path), text(symbol), true);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO corvalinthus.OperatorContainer - Successfully loaded library: " + path});
  EXPECT_TRUE(isLoaded(path));
  std::unique_ptr<corvalinthus::Operator> first(loader.instantiateOperator());
  std::unique_ptr<corvalinthus::Operator> second(loader.instantiateOperator());
  ASSERT_NE(first, nullptr);
  // Each instantiateOperator call yields a separate object.
  EXPECT_NE(first.get(), second.get());
  EXPECT_STREQ(first->version(), "1.7.3");
  // Both objects are deleted before unloading, because their code lives in the library that
  // unloadOperator closes.
  first.reset();
  second.reset();
  loader.unloadOperator();
  EXPECT_FALSE(isLoaded(path));
  // After unloading, the loader is back to its empty state and returns null again.
  EXPECT_EQ(loader.instantiateOperator(), nullptr);
}

// With the flag false the library stays open even after the loader is destroyed, so it uses a
// library no other test here opens.
TEST(OperatorLoader, KeepsTheLibraryWhenUnloadIsOff) {
  std::string path = exampleLibrary("TracedOperatorPatch");
  std::string symbol = "operatorInstance";
  {
    OperatorLoaderImpl loader;
    loader.loadOperator(text(path), text(symbol), false);
    loader.unloadOperator();
  }
  EXPECT_TRUE(isLoaded(path));
}

TEST(OperatorLoader, FailureTexts) {
  std::string missing = corvtest::examplesDir() + "/libNoSuchOperator.so";
  std::string noFactory = exampleLibrary("TracedOperatorNoFactory");
  std::string symbol = "operatorInstance";
  OperatorLoaderImpl loader;

  // The text is the loader's prefix followed by the dynamic linker's own error for the missing
  // path.
  EXPECT_EQ(failureOf([&] { loader.loadOperator(text(missing), text(symbol), true); }),
            "Error while loading operator: " + missing + ": cannot open shared object file: No such file or directory");

  std::string failure = failureOf([&] { loader.loadOperator(text(noFactory), text(symbol), true); });
  // rfind starting at 0 can only match at position 0, so this checks the prefix.
  EXPECT_EQ(failure.rfind("Error while locating classLoader: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("undefined symbol: operatorInstance"), std::string::npos) << failure;
  // The library whose factory is missing is not kept open.
  EXPECT_FALSE(isLoaded(noFactory));
  // A failed load leaves nothing to instantiate.
  EXPECT_EQ(loader.instantiateOperator(), nullptr);

  // Another symbol name finds that library's factory.
  std::string otherSymbol = "someOtherInstance";
  // The same loader is reused after the failure; the symbol name decides which factory is looked
  // up.
  loader.loadOperator(text(noFactory), text(otherSymbol), true);
  std::unique_ptr<corvalinthus::Operator> op(loader.instantiateOperator());
  EXPECT_NE(op, nullptr);
  op.reset();
  loader.unloadOperator();
  EXPECT_FALSE(isLoaded(noFactory));
}

TEST(OperatorLoader, NullFactoryResultIsPassedOn) {
  std::string path = exampleLibrary("TracedOperatorNullFactory");
  std::string symbol = "operatorInstance";
  OperatorLoaderImpl loader;
  loader.loadOperator(text(path), text(symbol), true);
  // A null from the factory reaches the caller unchanged, not as an error.
  EXPECT_EQ(loader.instantiateOperator(), nullptr);
  loader.unloadOperator();
}

TEST(OperatorLoader, ObjectsKeepTheirLibraryBeyondUnload) {
  std::string path = exampleLibrary("TracedOperatorMinor");
  std::string symbol = "operatorInstance";
  OperatorLoaderImpl loader;
  loader.loadOperator(text(path), text(symbol), true);
  // The loader and this shared_ptr each hold the library; unloadOperator drops only the loader's
  // share, and the library closes once the last holder lets go.
  std::shared_ptr<corvalinthus::PluginLibrary> share = loader.getLibrary();
  loader.unloadOperator();
  EXPECT_TRUE(isLoaded(path));
  share.reset();
  EXPECT_FALSE(isLoaded(path));
}

TEST(PartitionerLoader, LoadsUnderItsOwnLoggerWithItsOwnTexts) {
  std::string path = exampleLibrary("OffsetPartitioner");
  std::string missing = corvtest::examplesDir() + "/libNoSuchPartitioner.so";
  std::string symbol = "partitionerInstance";
  corvtest::CapturedLog log("corvalinthus.PartitionerContainer");
  PartitionerLoaderImpl loader;
  // The partitioner loader puts its own word into the failure text.
  EXPECT_EQ(failureOf([&] { loader.loadPartitioner(text(missing), text(symbol), true); }),
            "Error while loading partitioner: " + missing +
                ": cannot open shared object file: No such file or directory");
  loader.loadPartitioner(text(path), text(symbol), true);
  // The success line goes to the partitioner logger, captured from before the load.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO corvalinthus.PartitionerContainer - Successfully loaded library: " + path});
  std::unique_ptr<corvalinthus::Partitioner> partitioner(loader.instantiatePartitioner());
  ASSERT_NE(partitioner, nullptr);
  partitioner->init(4, nullptr, 0);
  EXPECT_EQ(partitioner->getPartition(2, nullptr, 0), 2);
  partitioner.reset();
  loader.unloadPartitioner();
  EXPECT_FALSE(isLoaded(path));
}

}  // namespace
