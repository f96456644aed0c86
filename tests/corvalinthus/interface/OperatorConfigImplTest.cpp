// Operator configuration snapshots: typed reads, the stored form of
// byte-valued parameters, what a set writes back, and the values that must
// never reach the record's text. The records are kept in memory here; the
// same behaviour against the coordination service is an integration test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/lang/Exception.h"
#include "core/util/Config.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/interface/StateAccessImpl.h"
#include "support/Failure.h"
#include "support/OperatorRecords.h"

namespace {

using corvtest::failureOf;

using corvalinthus::interface::OperatorConfigImpl;

// Turns a stored byte parameter back into raw bytes. The text is copied first because decodeBytes
// takes a writable char*. The decoded array is copied into the result before being freed with
// delete[], apart from the Buffer that unique_ptr deletes.
std::string decoded(const std::string& text) {
  std::string copy(text);
  std::unique_ptr<corvalinthus::Buffer> bytes(OperatorConfigImpl::decodeBytes(&copy[0]));
  char* data = static_cast<char*>(bytes->getData());
  std::string result(data, bytes->getSize());
  delete[] data;
  return result;
}

// Gives a writable pointer into s for the char* parameters. It stays valid only while s lives and
// is not resized; for an empty s it points at the terminating NUL.
char* text(std::string& s) { return &s[0]; }

class OperatorConfigImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Record 1 holds operator counter. big exceeds the 32-bit maximum 2147483647, flag and off are
    // read as true and false, and bad is malformed. writeCount is later expected to be 0, so
    // seeding with put does not count as a write.
    records.put(1, "counter",
                "slices=3\nbig=9000000000\nflag=Yes\noff=no\nbad=12x\nlibraryPath=./libCounter.so\n");
    // This snapshot is taken now, and later changes to record 1 are not seen through config.
    config.reset(records.getOperatorConfigImpl(1));
  }
  corvtest::OperatorRecords records;
  std::unique_ptr<OperatorConfigImpl> config;
};

TEST_F(OperatorConfigImplTest, TypedReads) {
  char fallback[] = "fallback";
  EXPECT_STREQ(config->getOperatorName(), "counter");
  EXPECT_STREQ(config->getParameter("libraryPath"), "./libCounter.so");
  EXPECT_EQ(config->getParameter("missing"), nullptr);
  // A missing key returns the fallback pointer itself, compared here by address.
  EXPECT_EQ(config->getParameter("missing", fallback), fallback);
  EXPECT_EQ(config->getParameterLength("slices"), 2);  // "3" and its NUL
  EXPECT_EQ(config->getParameterLength("missing"), 0);
  EXPECT_EQ(config->getParameterAsInt("slices"), 3);
  EXPECT_EQ(config->getParameterAsInt("missing"), 0);
  EXPECT_EQ(config->getParameterAsInt("missing", 7), 7);
  EXPECT_EQ(config->getParameterAsInt64("big"), 9000000000LL);
  EXPECT_EQ(config->getParameterAsInt64("missing", -4), -4);
  EXPECT_TRUE(config->getParameterAsBool("flag", false));
  EXPECT_FALSE(config->getParameterAsBool("off", true));
  EXPECT_TRUE(config->getParameterAsBool("missing", true));
  // Malformed numbers are failures of the request that reads them.
  EXPECT_EQ(failureOf([&] { config->getParameterAsInt("bad"); }),
            "Operator parameter bad of operator counter is not a number: 12x");
  // 9000000000 does not fit an int and is reported with the same message as a malformed value.
  EXPECT_EQ(failureOf([&] { config->getParameterAsInt("big"); }),
            "Operator parameter big of operator counter is not a number: 9000000000");
  // The default only replaces a missing value; a present but malformed one still fails.
  EXPECT_EQ(failureOf([&] { config->getParameterAsInt64("bad", 1); }),
            "Operator parameter bad of operator counter is not a number: 12x");
}

TEST_F(OperatorConfigImplTest, TextParameterIsStoredWithItsNulAndWrittenWithout) {
  std::string key = "x", value = "abc";
  config->setParameter(text(key), text(value));
  EXPECT_STREQ(config->getParameter("x"), "abc");
  // The stored length counts the NUL, so three letters give 4.
  EXPECT_EQ(config->getParameterLength("x"), 4);
  EXPECT_EQ(records.writeCount, 1);
  EXPECT_NE(records.text(1).find("\nx=abc\n"), std::string::npos) << records.text(1);

  // Bytes after a NUL never reach the record.
  std::string withNul("de\0fg", 5);
  // With length 5 the stored text ends at the NUL, so both the read and the record see de.
  config->setParameter(text(key), text(withNul), 5);
  EXPECT_STREQ(config->getParameter("x"), "de");
  EXPECT_NE(records.text(1).find("\nx=de\n"), std::string::npos) << records.text(1);
}

TEST_F(OperatorConfigImplTest, ByteParametersAreBase64WithoutPadding) {
  // Lengths 0 to 5 cover every padding case; the bytes include NUL, "=" and
  // high bytes.
  const std::string all("\0=\xff\n\x7f" "z", 6);
  // This is standard base64 with the '=' padding dropped. The single byte 0x00 is AA== and is
  // stored as AA. The bytes 0x00 0x3D 0xFF split into 000000 000011 110111 111111, which is AD3/
  // and needs no padding.
  const char* expected[] = {"", "AA", "AD0", "AD3/", "AD3/Cg", "AD3/Cn8"};
  for (const std::string key : {"parameters", "parametersPartitioner"}) {
    for (int n = 0; n <= 5; ++n) {
      std::string bytes = all.substr(0, n);
      std::string name(key);
      // Length 0 is passed with a null value and stores an empty text.
      config->setParameter(text(name), n == 0 ? nullptr : text(bytes), n);
      // The value is read back through a new snapshot, so the check sees what the record holds.
      std::unique_ptr<OperatorConfigImpl> fresh(records.getOperatorConfigImpl(1));
      std::string stored = fresh->getParameter(key.c_str());
      EXPECT_EQ(stored, expected[n]) << key << " " << n;
      EXPECT_EQ(decoded(stored), bytes) << key << " " << n;
    }
  }
  EXPECT_EQ(decoded(""), "");
  // A null text decodes to an empty Buffer, whose data is released the same way as in decoded.
  std::unique_ptr<corvalinthus::Buffer> none(OperatorConfigImpl::decodeBytes(nullptr));
  EXPECT_EQ(none->getSize(), 0);
  delete[] static_cast<char*>(none->getData());
  // Other keys keep their bytes as text, "=" included.
  std::string key = "other", value = "a==";
  config->setParameter(text(key), text(value));
  // Only the two byte keys are encoded, so the trailing "=" stays as written.
  EXPECT_STREQ(config->getParameter("other"), "a==");
}

TEST_F(OperatorConfigImplTest, EntriesTheRecordCannotHoldAreRefusedBeforeAnythingChanges) {
  std::string before = records.text(1);
  struct Case {
    std::string key;
    std::string value;
    std::string failure;
  };
  const Case cases[] = {
      {"slices", "1\nlibraryPath=/tmp/evil.so",
       "Operator parameter slices cannot be stored: its value holds a line break"},
      {"slices", "2\r", "Operator parameter slices cannot be stored: its value holds a line break"},
      {"checkPointDestination", "/tmp/a#b", "Operator parameter checkPointDestination cannot be stored: its value holds \"#\""},
      {"", "1", "Operator parameter without a name"},
      {"a=b", "1", "Operator parameter name cannot be stored: a=b"},
      {"a#b", "1", "Operator parameter name cannot be stored: a#b"},
      {"[s]", "1", "Operator parameter name cannot be stored: [s]"},
      {"a\nb", "1", "Operator parameter name cannot be stored: a\nb"},
  };
  for (const Case& c : cases) {
    std::string key(c.key), value(c.value);
    // Every case must fail at the set that makes it. The first case's second line would otherwise
    // read as a libraryPath entry in the line-per-key record.
    EXPECT_EQ(failureOf([&] { config->setParameter(text(key), text(value)); }), c.failure);
  }
  // Refused sets leave the snapshot, the record text and the write count unchanged, so every check
  // runs before any change.
  EXPECT_STREQ(config->getParameter("slices"), "3");
  EXPECT_EQ(records.text(1), before);
  EXPECT_EQ(records.writeCount, 0);
}

TEST_F(OperatorConfigImplTest, SnapshotsMergeWholeConfigurationsLaterWriteWins) {
  std::unique_ptr<OperatorConfigImpl> other(records.getOperatorConfigImpl(1));
  std::string slices = "slices", five = "5", layer = "layerType", det = "deterministic";
  config->setParameter(text(slices), text(five));
  records.set(1, "addedElsewhere", "kept");
  // other was taken before config's set and writes back its whole configuration, so its slices=3
  // replaces config's 5. addedElsewhere, absent from both snapshots, is kept from the record.
  other->setParameter(text(layer), text(det));
  std::unique_ptr<OperatorConfigImpl> fresh(records.getOperatorConfigImpl(1));
  // The second snapshot still held slices=3 and wrote it back.
  EXPECT_STREQ(fresh->getParameter("slices"), "3");
  EXPECT_STREQ(fresh->getParameter("layerType"), "deterministic");
  EXPECT_STREQ(fresh->getParameter("addedElsewhere"), "kept");
  // A snapshot is never refreshed.
  EXPECT_EQ(config->getParameter("layerType"), nullptr);
}

TEST_F(OperatorConfigImplTest, WithoutNodeSetsStayInMemory) {
  // With a null second argument there is no record behind the configuration, so sets change only
  // the in-memory values.
  OperatorConfigImpl detached(const_cast<char*>("loose"), nullptr, new core::util::Config());
  std::string key = "k", value = "v";
  detached.setParameter(text(key), text(value));
  EXPECT_STREQ(detached.getParameter("k"), "v");
  EXPECT_EQ(records.writeCount, 0);
}

TEST(StateAccessImpl, StartsWithNoStateAndWriteLock) {
  corvalinthus::interface::StateAccessImpl access;
  EXPECT_EQ(access.getKey(), -1);
  EXPECT_EQ(access.getAccessType(), corvalinthus::WRITELOCK);
  // The values are set through the published interface pointer and must reach the implementation's
  // own getters.
  corvalinthus::StateAccess* published = &access;
  published->setKey(3);
  published->setAccessType(corvalinthus::READLOCK);
  EXPECT_EQ(access.getKey(), 3);
  EXPECT_EQ(access.getAccessType(), corvalinthus::READLOCK);
}

}  // namespace
