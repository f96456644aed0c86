// The cluster secret: which key files are refused (and that the refusal
// names the setting), that one trailing line break is not part of the key,
// and that a proof holds only for exactly the key, role, challenges, name
// and id it was made for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/lang/CaughtException.h"
#include "core/lang/Throwable.h"
#include "corvalinthus/ClusterSecret.h"
#include "support/Environment.h"

namespace {

using corvalinthus::ClusterSecret;

// The setting name that every refusal text carries after "Setting ".
const char kSetting[] = "clusterSecretFile";

// The key file's refusal text, empty when it loads.
std::string refusalOf(const std::string& path, std::unique_ptr<ClusterSecret>* loaded = nullptr) {
  // A load that throws yields its message; one that succeeds returns the empty string and hands
  // the key to the caller when asked, so an empty result means the file was accepted.
  try {
    std::unique_ptr<ClusterSecret> secret(ClusterSecret::load(kSetting, path));
    if (loaded != nullptr) *loaded = std::move(secret);
    return "";
  } catch (core::lang::Throwable*) {
    return core::lang::CaughtException::message();
  }
}

TEST(ClusterSecretTest, KeyFilesThatGroupOrOthersCanReadAndUnusableFilesAreRefused) {
  corvtest::TempDir dir("secret");
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string refusal;  // the end of the text after "Setting clusterSecretFile: <path>"; empty: loads
  };
  // Only the group and others read bits matter: 0620 loads although the group may write, while
  // 0640 and 0604 are refused with the mode in octal. "\r\n" counts as the single trailing line
  // break, which leaves no secret.
  const std::vector<Case> cases = {
      {"OwnerOnly", "s3cret\n", 0600, ""},
      {"OwnerReadOnly", "s3cret", 0400, ""},
      {"GroupMayWriteButNotRead", "s3cret", 0620, ""},
      {"GroupReads", "s3cret", 0640,
       " can be read by group or others (mode 0640) - it must be readable by its owner only"},
      {"OthersRead", "s3cret", 0604,
       " can be read by group or others (mode 0604) - it must be readable by its owner only"},
      {"Empty", "", 0600, " holds no secret"},
      {"OnlyALineBreak", "\r\n", 0600, " holds no secret"},
      {"TooLarge", std::string(ClusterSecret::kMaxFileSize + 1, 'k'), 0600, " is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.writeFile(c.name, c.content);
    // The mode is set after writing, so the case's mode holds whatever mode the file was created
    // with.
    ASSERT_EQ(0, chmod(path.c_str(), c.mode));
    std::string refusal = refusalOf(path);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(refusal, "Setting clusterSecretFile: " + path + c.refusal);
    }
  }
  // The directory itself is refused as not a regular file; a missing path reports the system's
  // error text.
  EXPECT_EQ(refusalOf(dir.path()), "Setting clusterSecretFile: " + dir.path() + " is not a regular file");
  const std::string missing = dir.path() + "/missing";
  EXPECT_EQ(refusalOf(missing), "Setting clusterSecretFile: " + missing + " cannot be read: No such file or directory");
}

TEST(ClusterSecretTest, AProofHoldsOnlyForWhatItWasMadeFor) {
  corvtest::TempDir dir("secret");
  auto keyFile = [&dir](const std::string& name, const std::string& content) {
    std::string path = dir.writeFile(name, content);
    chmod(path.c_str(), 0600);
    return path;
  };
  std::unique_ptr<ClusterSecret> key, sameKeyWithLineBreak, otherKey;
  ASSERT_EQ(refusalOf(keyFile("key", "s3cret"), &key), "");
  // The CRLF is dropped, so this must load as the same key as "s3cret", which the second verify
  // below checks.
  ASSERT_EQ(refusalOf(keyFile("keyLF", "s3cret\r\n"), &sameKeyWithLineBreak), "");
  // Differs from the key in its last byte only.
  ASSERT_EQ(refusalOf(keyFile("other", "s3cres"), &otherKey), "");

  const std::string verifier = ClusterSecret::newChallenge();
  const std::string prover = ClusterSecret::newChallenge();
  // Two fresh challenges of the fixed size must differ, or the swapped-challenges case would prove
  // nothing.
  ASSERT_EQ(verifier.size(), static_cast<size_t>(ClusterSecret::kChallengeSize));
  ASSERT_NE(verifier, prover);
  const std::string proof = key->proof(ClusterSecret::OPENED, verifier, prover, "nodeB", 7);
  // For these inputs the proof is a 32-byte string.
  EXPECT_EQ(proof.size(), 32u);
  EXPECT_TRUE(key->verify(proof, ClusterSecret::OPENED, verifier, prover, "nodeB", 7));
  EXPECT_TRUE(sameKeyWithLineBreak->verify(proof, ClusterSecret::OPENED, verifier, prover, "nodeB", 7));

  struct Case {
    const char* name;
    const ClusterSecret* checker;
    ClusterSecret::Role role;
    std::string verifierChallenge;
    std::string proverChallenge;
    // Named with an underscore because name already labels the case.
    std::string name_;
    int id;
  };
  const std::vector<Case> cases = {
      {"OtherKey", otherKey.get(), ClusterSecret::OPENED, verifier, prover, "nodeB", 7},
      {"OtherRole", key.get(), ClusterSecret::ACCEPTED, verifier, prover, "nodeB", 7},
      {"ChallengesSwapped", key.get(), ClusterSecret::OPENED, prover, verifier, "nodeB", 7},
      {"OtherVerifierChallenge", key.get(), ClusterSecret::OPENED, ClusterSecret::newChallenge(), prover, "nodeB", 7},
      {"OtherName", key.get(), ClusterSecret::OPENED, verifier, prover, "nodeC", 7},
      {"OtherId", key.get(), ClusterSecret::OPENED, verifier, prover, "nodeB", 8},
      // The id's bytes and the name's cannot be traded for each other.
      {"IdBytesIntoName", key.get(), ClusterSecret::OPENED, verifier, prover, std::string("\x07\0\0\0", 4) + "nodeB",
       0},
  };
  // Each case changes one input of the proof, or the key that checks it; every one must fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.checker->verify(proof, c.role, c.verifierChallenge, c.proverChallenge, c.name_, c.id));
  }
  // A proof one byte short of its 32, and an empty proof, are both refused.
  EXPECT_FALSE(key->verify(proof.substr(0, 31), ClusterSecret::OPENED, verifier, prover, "nodeB", 7));
  EXPECT_FALSE(key->verify("", ClusterSecret::OPENED, verifier, prover, "nodeB", 7));
}

}  // namespace
