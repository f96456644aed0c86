#include "core/util/Base64.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <cstring>

#include "core/lang/RuntimeException.h"

namespace core {
namespace util {

namespace {

// A base64 filter without line breaks in front of the given memory BIO.
BIO* base64Over(BIO* memory) {
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  return BIO_push(b64, memory);
}

// A negative size never reaches the filter (a memory BIO would read it as
// "up to the first NUL").
int byteCount(corvalinthus::Buffer* buffer) { return buffer->getSize() > 0 ? buffer->getSize() : 0; }

}  // namespace

corvalinthus::Buffer* Base64::encode(corvalinthus::Buffer* buffer) {
  int size = byteCount(buffer);
  BIO* bio = base64Over(BIO_new(BIO_s_mem()));
  if (size > 0 && BIO_write(bio, buffer->getData(), size) != size) {
    BIO_free_all(bio);
    throw new core::lang::RuntimeException("Base64 encoding failed (BIO_write)!");
  }
  if (BIO_flush(bio) != 1) {
    BIO_free_all(bio);
    throw new core::lang::RuntimeException("Base64 encoding failed (BIO_flush)!");
  }
  BUF_MEM* encoded = nullptr;
  BIO_get_mem_ptr(bio, &encoded);
  int length = static_cast<int>(encoded->length);
  char* text = new char[length + 1];
  if (length > 0) memcpy(text, encoded->data, length);
  text[length] = '\0';
  BIO_free_all(bio);
  return new corvalinthus::Buffer(text, length);
}

corvalinthus::Buffer* Base64::decode(corvalinthus::Buffer* buffer) {
  int size = byteCount(buffer);
  // Decoding never yields more bytes than it reads.
  char* bytes = new char[size + 1];
  int length = 0;
  if (size > 0) {
    BIO* bio = base64Over(BIO_new_mem_buf(buffer->getData(), size));
    for (;;) {
      int n = BIO_read(bio, bytes + length, size - length);
      if (n < 0) {
        length = 0;
        break;
      }
      if (n == 0) break;
      length += n;
      if (length == size) break;
    }
    BIO_free_all(bio);
  }
  bytes[length] = '\0';
  return new corvalinthus::Buffer(bytes, length);
}

}  // namespace util
}  // namespace core
