// The cluster secret: a key that every node of a cluster reads from a file
// of its own (the node setting clusterSecretFile), so that a peer proves it
// belongs to the cluster by more than what the coordination service shows.
// With it, each side of a new peer connection sends a fresh random challenge
// in its first registration and answers the other side's with a proof: an
// HMAC-SHA-256 under the key over the role of the prover (the side that
// opened the connection or the one that accepted it), both challenges and
// the prover's name and id. The side that opened the connection proves
// first; the accepting side answers only a proof it has verified, so a
// stranger learns no proof it could replay or relay elsewhere.
//
// The key never leaves this object: it is not logged, copied or stored
// anywhere else, and it is wiped when the object goes.
//
// Ownership: the node owns the one object it loads at start. Threads:
// immutable after load; proof() and verify() from any thread at once.
#ifndef CORVALINTHUS_CLUSTERSECRET_H_
#define CORVALINTHUS_CLUSTERSECRET_H_

#include <string>

namespace corvalinthus {

class ClusterSecret {
 public:
  // Bytes of a challenge; a registration whose challenge has another size
  // proves nothing.
  static const int kChallengeSize = 32;
  // The largest key file read.
  static const int kMaxFileSize = 65536;

  // Which side of the connection proves: the one that opened it, or the
  // one that accepted it.
  enum Role { OPENED, ACCEPTED };

  // Reads the key from the file at path: its whole content, without one
  // trailing line break ("\n" or "\r\n"), so that a file written by an
  // editor and one written without a line break hold the same key. Throws
  // core::lang::RuntimeException* naming `setting` when the file cannot be
  // read, is not a regular file, is empty, is larger than kMaxFileSize, or
  // can be read by group or others. The caller owns the result.
  static ClusterSecret* load(const std::string& setting, const std::string& path);
  ~ClusterSecret();

  // kChallengeSize random bytes from the system's generator. Throws
  // core::lang::RuntimeException* when it has none to give.
  static std::string newChallenge();

  // The proof of the side `prover` (named proverName, with id proverId) for
  // the connection whose sides sent these challenges.
  std::string proof(Role prover, const std::string& verifierChallenge, const std::string& proverChallenge,
                    const std::string& proverName, int proverId) const;
  // True when `proof` is that proof; compared in constant time.
  bool verify(const std::string& proof, Role prover, const std::string& verifierChallenge,
              const std::string& proverChallenge, const std::string& proverName, int proverId) const;

 private:
  explicit ClusterSecret(std::string key);
  ClusterSecret(const ClusterSecret&) = delete;
  ClusterSecret& operator=(const ClusterSecret&) = delete;

  std::string key;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_CLUSTERSECRET_H_
