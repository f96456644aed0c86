/*
 * Loads the cluster key from a file after checking the file's kind, permissions and size, then
 * computes and checks HMAC-SHA-256 proofs over a fixed layout of role, challenges, id and name.
 * load opens the path without following links, reads the whole file in a loop, strips one trailing
 * line break and hands the key to the private constructor. proof builds its input with proofInput
 * and runs OpenSSL's HMAC; verify recomputes that proof and compares the two in constant time. The
 * key bytes are wiped with OPENSSL_cleanse on a read failure and in the destructor.
 */
#include "corvalinthus/ClusterSecret.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/lang/RuntimeException.h"
#include "core/lang/ScopeGuard.h"

namespace corvalinthus {

namespace {

// Masks off the file-type bits so the message shows only the permissions, e.g. st_mode 0100644
// prints as "0644".
std::string octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The bytes a proof is made over: the role, both challenges (of fixed
// size), the prover's id (4 bytes, little-endian) and, last, its name.
std::string proofInput(ClusterSecret::Role prover, const std::string& verifierChallenge,
                       const std::string& proverChallenge, const std::string& proverName, int proverId) {
  std::string input;
  input.reserve(1 + verifierChallenge.size() + proverChallenge.size() + 4 + proverName.size());
  // The role byte makes the two sides' proofs be computed over different bytes even when every
  // other field is the same.
  input.push_back(prover == ClusterSecret::OPENED ? 'O' : 'A');
  input += verifierChallenge;
  input += proverChallenge;
  uint32_t id = static_cast<uint32_t>(proverId);
  // Little-endian through the unsigned cast: id 258 (0x102) gives the bytes 02 01 00 00, and a
  // negative id gives its 32-bit two's-complement pattern.
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  input += proverName;
  return input;
}

}  // namespace

ClusterSecret* ClusterSecret::load(const std::string& setting, const std::string& path) {
  const std::string head = "Setting " + setting + ": " + path;
  // O_NOFOLLOW makes open fail when the path is a symbolic link; O_CLOEXEC keeps the descriptor
  // out of any child process.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw new core::lang::RuntimeException(head + " cannot be read: " + strerror(errno));
  // Closes the descriptor on every way out of load, each throw included.
  auto closeFile = core::lang::makeScopeGuard([fd] { close(fd); });
  struct stat info;
  // fstat on the opened descriptor, so the checks below apply to the file actually read and not to
  // whatever the path names later.
  if (fstat(fd, &info) != 0) throw new core::lang::RuntimeException(head + " cannot be read: " + strerror(errno));
  if (!S_ISREG(info.st_mode)) throw new core::lang::RuntimeException(head + " is not a regular file");
  // Any group or other read bit rejects the file: mode 0640 fails here, 0600 passes.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    throw new core::lang::RuntimeException(head + " can be read by group or others (mode " + octal(info.st_mode) +
                                           ") - it must be readable by its owner only");
  }
  if (info.st_size > kMaxFileSize) {
    throw new core::lang::RuntimeException(head + " is larger than " + std::to_string(kMaxFileSize) + " bytes");
  }
  // The buffer is sized from st_size; reading stops early at end of file, and the resize below
  // keeps only what was read.
  std::string key(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < key.size()) {
    ssize_t n = read(fd, &key[done], key.size() - done);
    // A read interrupted by a signal is retried without counting anything.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Wipes the partly read key before the string is freed by the throw.
      OPENSSL_cleanse(&key[0], key.size());
      throw new core::lang::RuntimeException(head + " cannot be read: " + strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  key.resize(done);
  // Strips "\n" and then "\r": "key\r\n" and "key\n" both become "key", and so does a lone
  // trailing "\r".
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  // A file holding only a line break also ends empty here.
  if (key.empty()) throw new core::lang::RuntimeException(head + " holds no secret");
  return new ClusterSecret(std::move(key));
}

ClusterSecret::ClusterSecret(std::string key) : key(std::move(key)) {}

ClusterSecret::~ClusterSecret() {
  if (!key.empty()) OPENSSL_cleanse(&key[0], key.size());
}

std::string ClusterSecret::newChallenge() {
  std::string challenge(kChallengeSize, '\0');
  // RAND_bytes returns 1 only when it filled the whole buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&challenge[0]), kChallengeSize) != 1) {
    throw new core::lang::RuntimeException("No random bytes for a registration challenge");
  }
  return challenge;
}

std::string ClusterSecret::proof(Role prover, const std::string& verifierChallenge,
                                 const std::string& proverChallenge, const std::string& proverName,
                                 int proverId) const {
  std::string input = proofInput(prover, verifierChallenge, proverChallenge, proverName, proverId);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // mac is sized for the largest digest; with SHA-256 size comes back as 32.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), mac, &size) == nullptr) {
    throw new core::lang::RuntimeException("The proof of the cluster secret could not be computed");
  }
  return std::string(reinterpret_cast<const char*>(mac), size);
}

bool ClusterSecret::verify(const std::string& proof, Role prover, const std::string& verifierChallenge,
                           const std::string& proverChallenge, const std::string& proverName, int proverId) const {
  std::string expected = this->proof(prover, verifierChallenge, proverChallenge, proverName, proverId);
  // The size test comes first so CRYPTO_memcmp reads only equal lengths; its time does not depend
  // on where the bytes differ.
  return proof.size() == expected.size() && CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
}

}  // namespace corvalinthus
