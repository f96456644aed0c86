// Operator configuration snapshots over the real coordination service:
// fresh reads of an operator's record, merges of whole snapshots into it,
// the stored form of byte-valued parameters, and a partitioner container
// built from what a snapshot wrote.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/lang/Exception.h"
#include "core/lang/String.h"
#include "core/util/Config.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/ZookeeperClient.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/partitioner/PartitionerContainer.h"
#include "support/Environment.h"
#include "support/PluginLibraries.h"

namespace {

using core::lang::String;
using core::util::Config;
using corvalinthus::Directory;
using corvalinthus::ZookeeperClient;
using corvalinthus::interface::OperatorConfigImpl;

// What the node does for operator hosting: name from the directory, record
// from the coordination client.
class ZookeeperRecords : public corvalinthus::OperatorConfigSource {
 public:
  // Keeps the client without owning it; TearDown resets records before zk, so this pointer is
  // never used after the client is gone.
  explicit ZookeeperRecords(ZookeeperClient* zk) : zk(zk) {}
  // Each call builds a new snapshot from the record as it is right now, with the name taken from
  // the directory. The caller owns the returned object, and snapshot() below wraps it in a
  // unique_ptr.
  OperatorConfigImpl* getOperatorConfigImpl(int operatorId) override {
    std::string name = Directory::getInstance()->getOperatorName(operatorId);
    return new OperatorConfigImpl(&name[0], this, zk->getOperatorConfig(operatorId));
  }
  // Passes the operator name, the whole config and the token unchanged to the client, which
  // decides how they are written to the record.
  void updateOperatorZookeeper(const std::string& operatorName, Config* config, int transactionToken) override {
    zk->updateOperator(operatorName, config, transactionToken);
  }

 private:
  ZookeeperClient* zk;
};

// Gives a writable char pointer into s for APIs that take char*. The pointer stays valid only
// while s lives and is not resized.
char* text(std::string& s) { return &s[0]; }

class OperatorConfigZookeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string address = corvtest::zookeeperAddress();
    // A missing server address fails the test here instead of skipping it.
    ASSERT_FALSE(address.empty()) << "test ZooKeeper server address not available";
    Directory::init();
    Config config;
    config.setValue("zookeeperHostsList", new String(address));
    // A fresh namespace per fixture keeps records from earlier tests or runs from colliding with
    // the "counter" operator.
    config.setValue("zookeeperNamespace", new String(corvtest::uniqueNamespace("opconfig")));
    config.setValue("zookeeperRetryTimeout", new String("1"));
    // The client receives a pointer to nodeName. That member is declared before zk, so it is
    // destroyed after the client.
    zk.reset(new ZookeeperClient(nullptr, &nodeName, &config));
    records.reset(new ZookeeperRecords(zk.get()));
    // The record a manager's createOperator writes.
    Config created;
    created.setValue("libraryPath", new String("./libOperator.so"));
    created.setValue("parameters", new String(""));
    created.setValue("parametersPartitioner", new String(""));
    created.setValue("logging", new String("0"));
    created.setValue("timestampType", new String("simple"));
    // Writes the five keys a manager's record holds, with token 1. The directory then maps
    // "counter" to an id, and a negative id fails setup.
    zk->registerOperator("counter", &created, 1);
    operatorId = Directory::getInstance()->getOperatorId(const_cast<char*>("counter"));
    ASSERT_GE(operatorId, 0);
  }
  void TearDown() override {
    records.reset();
    zk.reset();
    Directory::release();
  }

  // Every call re-reads the record, so a new snapshot shows what earlier writes actually stored.
  std::unique_ptr<OperatorConfigImpl> snapshot() {
    return std::unique_ptr<OperatorConfigImpl>(records->getOperatorConfigImpl(operatorId));
  }

  std::string recordText() {
    // The key=value list comes back as a new[] buffer, which is copied and then released with
    // delete[].
    std::unique_ptr<Config> record(zk->getOperatorConfig("counter"));
    char* list = record->getKeyValuePairsList();
    std::string result(list);
    delete[] list;
    return result;
  }

  String nodeName{"hostingNode"};
  std::unique_ptr<ZookeeperClient> zk;
  std::unique_ptr<ZookeeperRecords> records;
  int operatorId = -1;
};

TEST_F(OperatorConfigZookeeperTest, ByteParametersSurviveTheRecordForEveryPadding) {
  std::unique_ptr<OperatorConfigImpl> created = snapshot();
  EXPECT_STREQ(created->getParameter("parameters"), "");
  // The six bytes include a zero byte, '=', a carriage return and a line break, all of which could
  // break a line-based key=value record. Prefix lengths 0 to 5 cover each remainder of length mod
  // 3 twice. Length 0 is passed as nullptr.
  const std::string all("\x01\x00\xfe=\r\n", 6);
  for (int n = 0; n <= 5; ++n) {
    std::string bytes = all.substr(0, n);
    std::string key = "parameters";
    created->setParameter(text(key), n == 0 ? nullptr : text(bytes), n);
    std::unique_ptr<OperatorConfigImpl> fresh = snapshot();
    std::string stored = fresh->getParameter("parameters");
    EXPECT_EQ(stored.find('='), std::string::npos) << stored;
    // decodeBytes returns a Buffer whose data array is freed separately with delete[] below.
    std::unique_ptr<corvalinthus::Buffer> decoded(OperatorConfigImpl::decodeBytes(&stored[0]));
    char* data = static_cast<char*>(decoded->getData());
    EXPECT_EQ(std::string(data, decoded->getSize()), bytes) << n;
    delete[] data;
  }
}

TEST_F(OperatorConfigZookeeperTest, SetsMergeTheWholeSnapshotIntoTheRecord) {
  std::unique_ptr<OperatorConfigImpl> first = snapshot();
  // Both snapshots are taken before any write, so the second never sees "slices".
  std::unique_ptr<OperatorConfigImpl> second = snapshot();
  std::string slices = "slices", four = "4", layer = "layerType", det = "deterministic";
  first->setParameter(text(slices), text(four));
  EXPECT_EQ(snapshot()->getParameterAsInt("slices", 1), 4);
  EXPECT_EQ(second->getParameter("slices"), nullptr);  // snapshots are never refreshed

  // A key only the record has stays; for shared keys the later write wins.
  std::string key = "libraryPath", path = "./libOther.so";
  // Writing through the stale second snapshot still leaves slices=4 in place. This shows a set
  // merges into the current record rather than replacing it with the snapshot's older view.
  second->setParameter(text(layer), text(det));
  std::unique_ptr<OperatorConfigImpl> after = snapshot();
  EXPECT_EQ(after->getParameterAsInt("slices", 1), 4);
  EXPECT_STREQ(after->getParameter("layerType"), "deterministic");
  first->setParameter(text(key), text(path));
  after = snapshot();
  EXPECT_STREQ(after->getParameter("libraryPath"), "./libOther.so");
  EXPECT_STREQ(after->getParameter("layerType"), "deterministic");
  // Keys come back sorted, registration has added operatorId, and empty values still appear, as in
  // "parameters=".
  EXPECT_EQ(recordText(),
            "layerType=deterministic\nlibraryPath=./libOther.so\nlogging=0\noperatorId=" + std::to_string(operatorId) +
                "\nparameters=\nparametersPartitioner=\nslices=4\ntimestampType=simple\n");
}

TEST_F(OperatorConfigZookeeperTest, LineBreaksCannotInjectKeysIntoTheRecord) {
  std::string before = recordText();
  std::unique_ptr<OperatorConfigImpl> config = snapshot();
  // The embedded line break would otherwise start a second line that sets libraryPath.
  std::string key = "timestampType", value = "vector\nlibraryPath=/tmp/evil.so";
  try {
    config->setParameter(text(key), text(value));
    ADD_FAILURE() << "line break accepted";
  } catch (core::lang::Exception* e) {
    EXPECT_EQ(e->getMessage(), "Operator parameter timestampType cannot be stored: its value holds a line break");
    delete e;
  }
  EXPECT_EQ(recordText(), before);
}

TEST_F(OperatorConfigZookeeperTest, PartitionerContainerReadsWhatASnapshotWrote) {
  if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
  std::unique_ptr<OperatorConfigImpl> config = snapshot();
  std::string library = "partitionerLibrary", path = corvtest::exampleLibrary("OffsetPartitioner");
  std::string key = "parametersPartitioner", offset = "20";
  std::string slices = "slices", count = "3";
  config->setParameter(text(library), text(path));
  config->setParameter(text(slices), text(count));
  // The length argument 2 stores "20" as a byte-valued parameter, the same way the byte test above
  // stores its values.
  config->setParameter(text(key), text(offset), 2);
  corvalinthus::partitioner::PartitionerContainer container(records.get(), operatorId);
  // With the stored value of 20, key 1 is expected to map to 21, and -1 is expected to come back
  // unchanged.
  EXPECT_EQ(container.getPartition(1, nullptr, 0), 21);
  EXPECT_EQ(container.getPartition(-1, nullptr, 0), -1);
}

}  // namespace
