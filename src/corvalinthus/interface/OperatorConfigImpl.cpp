/*
 * Stores, checks and reads one operator's parameters. setParameter first turns the value into
 * text: Base64 for the two byte-valued keys, otherwise the text up to its first NUL. It then
 * checks that the record's line-based text form can carry that text, puts it into the Config and
 * hands the whole Config to the source for writing. The getters read the Config and convert the
 * text. encodeBytes and decodeBytes are a pair: the first strips the "=" padding, and the second
 * restores it from the text's length.
 */
#include "corvalinthus/interface/OperatorConfigImpl.h"

#include <cstring>
#include <memory>

#include <boost/lexical_cast.hpp>

#include "core/lang/RuntimeException.h"
#include "core/util/Base64.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/OperatorConfigSource.h"

using core::lang::RuntimeException;
using core::lang::String;

namespace corvalinthus {
namespace interface {

namespace {

// Only these two keys carry raw bytes; every other key is taken as NUL-terminated text.
bool isByteValued(const std::string& key) { return key == "parameters" || key == "parametersPartitioner"; }

// What the record's text form cannot carry; empty when the entry is fine.
std::string textProblem(const std::string& key, const std::string& value) {
  if (key.empty()) return "Operator parameter without a name";
  // The name is checked before the value, so a bad name is reported even when the value is bad
  // too.
  if (key.find_first_of("\r\n=#[") != std::string::npos) {
    return "Operator parameter name cannot be stored: " + key;
  }
  if (value.find_first_of("\r\n") != std::string::npos) {
    return "Operator parameter " + key + " cannot be stored: its value holds a line break";
  }
  // The record's reader takes "#" anywhere as the start of a comment.
  if (value.find('#') != std::string::npos) {
    return "Operator parameter " + key + " cannot be stored: its value holds \"#\"";
  }
  return "";
}

}  // namespace

// A null name is kept as an empty String, so operatorName is never null; the destructor deletes it
// together with the Config.
OperatorConfigImpl::OperatorConfigImpl(char* operatorName, OperatorConfigSource* node, core::util::Config* config)
    : operatorName(new String(operatorName == nullptr ? "" : operatorName)), node(node), config(config) {}

OperatorConfigImpl::~OperatorConfigImpl() {
  delete operatorName;
  delete config;
}

void OperatorConfigImpl::setParameter(char* key, char* value) {
  // The size counts the terminating NUL, so "abc" gives size 4. A null value gives size 0, which
  // the three-argument form accepts as an empty value.
  setParameter(key, value, value == nullptr ? 0 : static_cast<int>(strlen(value)) + 1);
}

void OperatorConfigImpl::setParameter(char* key, char* value, int size) {
  if (key == nullptr) throw new RuntimeException("Operator parameter without a name");
  // A negative size, or a positive size with no bytes, is refused before anything changes; a null
  // value with size 0 stores an empty text.
  if (size < 0 || (value == nullptr && size > 0)) {
    throw new RuntimeException(std::string("Operator parameter ") + key + " has no valid value");
  }
  std::string name(key);
  // strnlen stops at the first NUL or after size bytes, so "abc" with size 3 (no NUL counted)
  // still stores "abc". A byte-valued key encodes all size bytes, NULs included.
  std::string text = isByteValued(name) ? encodeBytes(value, size) : std::string(value, value == nullptr ? 0 : strnlen(value, size));
  std::string problem = textProblem(name, text);
  // The check runs on the text that will be stored, so a byte value is checked in its encoded
  // form.
  if (!problem.empty()) throw new RuntimeException(problem);
  // The Config changes before the write, so when the write throws, the new value stays in this
  // snapshot. Each set writes the whole Config, not just the changed key.
  config->setValue(name, new String(text));
  if (node != nullptr) node->updateOperatorZookeeper(operatorName->getBytes(), config, 0);
}

char* OperatorConfigImpl::getParameter(const char* key) { return getParameter(key, nullptr); }

char* OperatorConfigImpl::getParameter(const char* key, char* defaultValue) {
  String* value = config->getValue(key);
  return value == nullptr ? defaultValue : value->getBytes();
}

int OperatorConfigImpl::getParameterLength(const char* key) {
  String* value = config->getValue(key);
  return value == nullptr ? 0 : value->getLength();
}

template <typename T>
T OperatorConfigImpl::getNumber(const char* key, T defaultValue) {
  String* value = config->getValue(key);
  if (value == nullptr) return defaultValue;
  try {
    // Only the whole text counts as a number: "12abc" throws, and so does a value outside T's
    // range, such as "3000000000" for int.
    return boost::lexical_cast<T>(value->getBytes());
  } catch (const boost::bad_lexical_cast&) {
    throw new RuntimeException(std::string("Operator parameter ") + key + " of operator " +
                               operatorName->getBytes() + " is not a number: " + value->getBytes());
  }
}

int OperatorConfigImpl::getParameterAsInt(const char* key) { return getNumber<int>(key, 0); }

int OperatorConfigImpl::getParameterAsInt(const char* key, int defaultValue) {
  return getNumber<int>(key, defaultValue);
}

int64_t OperatorConfigImpl::getParameterAsInt64(const char* key) { return getNumber<int64_t>(key, 0); }

int64_t OperatorConfigImpl::getParameterAsInt64(const char* key, int64_t defaultValue) {
  return getNumber<int64_t>(key, defaultValue);
}

bool OperatorConfigImpl::getParameterAsBool(const char* key, bool defaultValue) {
  return config->getValueAsBool(key, defaultValue);
}

std::string OperatorConfigImpl::encodeBytes(char* value, int size) {
  corvalinthus::Buffer bytes(value, size);
  std::unique_ptr<corvalinthus::Buffer> encoded(core::util::Base64::encode(&bytes));
  char* data = static_cast<char*>(encoded->getData());
  std::string text(data, encoded->getSize());
  // The Buffer does not free its data, so the array is deleted here and the Buffer itself goes
  // with the unique_ptr.
  delete[] data;
  size_t end = text.find_last_not_of('=');
  // Only trailing "=" characters are cut. For example, 4 bytes encode to 8 characters ending in
  // "==", and 6 of them are stored. A text made only of "=" becomes empty.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

corvalinthus::Buffer* OperatorConfigImpl::decodeBytes(char* storedText) {
  std::string text(storedText == nullptr ? "" : storedText);
  // Two characters short of a group for L mod 4 = 2, one for 3; a text of
  // L mod 4 = 1 is no Base64 and decodes to what the decoder makes of it.
  if (text.size() % 4 == 2) text += "==";
  if (text.size() % 4 == 3) text += "=";
  corvalinthus::Buffer padded(&text[0], static_cast<int>(text.size()));
  return core::util::Base64::decode(&padded);
}

}  // namespace interface
}  // namespace corvalinthus
