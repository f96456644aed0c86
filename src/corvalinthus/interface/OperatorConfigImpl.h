// A snapshot of one operator's parameters, read once from the operator's
// record in the coordination service: the engine reads it through typed
// getters, the manager sets parameters through the published
// OperatorConfig interface, and every set writes the whole snapshot back
// into the record (a merge: the snapshot's keys replace the record's).
//
// Byte-valued parameters ("parameters" for Operator::init,
// "parametersPartitioner" for Partitioner::init) are stored as Base64 text
// without its trailing "=" characters; decodeBytes restores and decodes
// them.
//
// Ownership: the snapshot owns its name copy and its Config; texts returned
// by the getters are the snapshot's and stay valid until it is deleted or
// that parameter is set again. The source (normally the node) is not owned
// and may be null: then sets stay in memory. Whoever asked for the snapshot
// deletes it.
//
// Threads: one thread at a time.
#ifndef CORVALINTHUS_INTERFACE_OPERATORCONFIGIMPL_H_
#define CORVALINTHUS_INTERFACE_OPERATORCONFIGIMPL_H_

#include <cstdint>
#include <string>

#include "core/lang/String.h"
#include "core/util/Config.h"
#include "corvalinthus/OperatorConfig.h"

namespace corvalinthus {

class Buffer;
class OperatorConfigSource;

namespace interface {

class OperatorConfigImpl : public corvalinthus::OperatorConfig {
 public:
  // Copies the name, keeps node, takes config.
  OperatorConfigImpl(char* operatorName, OperatorConfigSource* node, core::util::Config* config);
  ~OperatorConfigImpl() override;

  // The text stored with its terminating NUL (value ends at its first NUL).
  void setParameter(char* key, char* value) override;
  // Stores the value and writes the snapshot back. A value ends at its
  // first NUL byte, except for the byte-valued keys, whose `size` bytes are
  // Base64-encoded. Throws core::lang::RuntimeException* for a key or value
  // that configuration text cannot hold (empty key, key with CR, LF, "=",
  // "#" or "[", value with CR, LF or "#"), or when the record cannot be written.
  void setParameter(char* key, char* value, int size) override;

  // Null / defaultValue when the key is missing.
  char* getParameter(const char* key);
  char* getParameter(const char* key, char* defaultValue);
  // The stored text's length counting its terminating NUL; 0 when missing.
  int getParameterLength(const char* key);
  // Decimal integers; 0 / defaultValue when missing. A text that is not
  // exactly such a number throws core::lang::RuntimeException* naming the
  // operator, the key and the text.
  int getParameterAsInt(const char* key);
  int getParameterAsInt(const char* key, int defaultValue);
  int64_t getParameterAsInt64(const char* key);
  int64_t getParameterAsInt64(const char* key, int64_t defaultValue);
  // True for "true" or "yes" in any case or "1"; defaultValue when missing.
  bool getParameterAsBool(const char* key, bool defaultValue);

  core::util::Config* getConfig() { return config; }
  char* getOperatorName() { return operatorName->getBytes(); }

  // The stored form of `size` bytes: Base64 without the trailing "=".
  static std::string encodeBytes(char* value, int size);
  // The bytes of a stored text (null: none): padding restored, decoded.
  // The caller deletes the Buffer and its data (array delete).
  static corvalinthus::Buffer* decodeBytes(char* storedText);

 private:
  OperatorConfigImpl(const OperatorConfigImpl&) = delete;
  OperatorConfigImpl& operator=(const OperatorConfigImpl&) = delete;

  template <typename T>
  T getNumber(const char* key, T defaultValue);

  core::lang::String* operatorName;
  OperatorConfigSource* node;  // where sets are written; not owned, may be null
  core::util::Config* config;
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_OPERATORCONFIGIMPL_H_
