// Operator records kept in memory for unit tests of the hosting classes: a
// stand-in for the node's coordination records behind OperatorConfigSource.
// Each read is a fresh snapshot parsed from the record's text; each write
// merges a snapshot into the record, as the coordination client does.
// Not synchronised: one test thread.
#ifndef CORVALINTHUS_TESTS_SUPPORT_OPERATORRECORDS_H_
#define CORVALINTHUS_TESTS_SUPPORT_OPERATORRECORDS_H_

#include <map>
#include <string>

#include "corvalinthus/OperatorConfigSource.h"

namespace corvtest {

class OperatorRecords : public corvalinthus::OperatorConfigSource {
 public:
  // Creates or replaces the record of operatorId: its name and its text in
  // configuration syntax ("key=value" lines).
  void put(int operatorId, const std::string& name, const std::string& text);
  // Sets one key of an existing record.
  void set(int operatorId, const std::string& key, const std::string& value);
  // The record's sorted "key=value\n" text.
  std::string text(int operatorId);

  corvalinthus::interface::OperatorConfigImpl* getOperatorConfigImpl(int operatorId) override;
  void updateOperatorZookeeper(const std::string& operatorName, core::util::Config* config,
                               int transactionToken) override;

  int readCount = 0;   // snapshots handed out
  int writeCount = 0;  // merges made

 private:
  struct Record {
    std::string name;
    std::string text;
  };
  std::map<int, Record> records;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_OPERATORRECORDS_H_
