// Where operator hosting gets an operator's parameters from and writes them
// back to: the node (fresh reads of the operator's record in the
// coordination service, merges into it). The operator, partitioner and
// routing-table containers and every OperatorConfigImpl reach the node only
// through this, so they can be built and tested apart from it.
//
// Ownership: getOperatorConfigImpl returns a new snapshot that the caller
// deletes. Threads: any thread; each call is one synchronous round trip.
#ifndef CORVALINTHUS_OPERATORCONFIGSOURCE_H_
#define CORVALINTHUS_OPERATORCONFIGSOURCE_H_

#include <string>

namespace core {
namespace util {
class Config;
}  // namespace util
}  // namespace core

namespace corvalinthus {

namespace interface {
class OperatorConfigImpl;
}  // namespace interface

class OperatorConfigSource {
 public:
  // A fresh snapshot of the operator's record (name from the directory).
  // Throws core::lang::RuntimeException* when the record cannot be read.
  virtual interface::OperatorConfigImpl* getOperatorConfigImpl(int operatorId) = 0;
  // Merges config into the operator's record: every key of config replaces
  // the record's value, keys only the record has stay. Throws
  // core::lang::RuntimeException* when the record cannot be written.
  virtual void updateOperatorZookeeper(const std::string& operatorName, core::util::Config* config,
                                       int transactionToken) = 0;
  virtual ~OperatorConfigSource() {}
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATORCONFIGSOURCE_H_
