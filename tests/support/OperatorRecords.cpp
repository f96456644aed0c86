/*
 * Keeps each operator's record only as text. Every call parses that text into a fresh Config,
 * reads or changes it, and turns a changed Config back into text with its own key-value listing.
 * So put(), set() and updateOperatorZookeeper() store that listing, not the text they were given.
 * getOperatorConfigImpl() wraps a new parse in a new OperatorConfigImpl on each call.
 */
#include "support/OperatorRecords.h"

#include <memory>
#include <vector>

#include "core/lang/RuntimeException.h"
#include "core/lang/String.h"
#include "core/util/Config.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"

using core::util::Config;

namespace corvtest {

namespace {

// The text is copied into a NUL-terminated buffer because Config takes a char pointer; that buffer
// lives only until the return, and the caller owns the returned Config.
Config* parse(const std::string& text) {
  std::vector<char> bytes(text.begin(), text.end());
  bytes.push_back('\0');
  return new Config(bytes.data(), nullptr);
}

// The listing belongs to the caller, so it is copied into a string and then freed with delete[].
std::string listOf(Config* config) {
  char* list = config->getKeyValuePairsList();
  std::string text(list);
  delete[] list;
  return text;
}

}  // namespace

void OperatorRecords::put(int operatorId, const std::string& name, const std::string& text) {
  std::unique_ptr<Config> config(parse(text));
  records[operatorId] = Record{name, listOf(config.get())};
}

void OperatorRecords::set(int operatorId, const std::string& key, const std::string& value) {
  // An unknown id throws std::out_of_range here and in text(), whereas getOperatorConfigImpl() and
  // updateOperatorZookeeper() throw a RuntimeException allocated with new, which must be caught by
  // pointer.
  Record& record = records.at(operatorId);
  std::unique_ptr<Config> config(parse(record.text));
  config->setValue(key, new core::lang::String(value));
  record.text = listOf(config.get());
}

std::string OperatorRecords::text(int operatorId) { return records.at(operatorId).text; }

corvalinthus::interface::OperatorConfigImpl* OperatorRecords::getOperatorConfigImpl(int operatorId) {
  auto found = records.find(operatorId);
  if (found == records.end()) {
    throw new core::lang::RuntimeException("no record of operator " + std::to_string(operatorId));
  }
  ++readCount;
  std::vector<char> name(found->second.name.begin(), found->second.name.end());
  name.push_back('\0');
  return new corvalinthus::interface::OperatorConfigImpl(name.data(), this, parse(found->second.text));
}

void OperatorRecords::updateOperatorZookeeper(const std::string& operatorName, Config* config, int) {
  // Records are searched in id order and only the first with a matching name is merged; the
  // transaction token is ignored.
  for (auto& entry : records) {
    if (entry.second.name != operatorName) continue;
    std::unique_ptr<Config> merged(parse(entry.second.text));
    merged->merge(config);
    entry.second.text = listOf(merged.get());
    ++writeCount;
    return;
  }
  throw new core::lang::RuntimeException("no record of operator " + operatorName);
}

}  // namespace corvtest
