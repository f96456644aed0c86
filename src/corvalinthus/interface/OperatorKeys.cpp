/*
 * Knows the parameter keys the engine reads and helps report the others. names builds the sorted
 * list once, and isEngineKey looks a key up in it. unknownKeys collects a record's keys that are
 * not in the list, and unknownKeyWarning names such a key with the closest known one, which
 * nearest finds.
 */
#include "corvalinthus/interface/OperatorKeys.h"

#include <algorithm>
#include <cctype>

#include "core/util/Config.h"

namespace corvalinthus {
namespace interface {

namespace {

// Folds case byte by byte; the cast to unsigned char keeps tolower defined for bytes above 127.
std::string lowered(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Edit distance with one rolling row: after step i, row[j] is the distance between a's first i and
// b's first j characters, and diagonal holds the previous row's row[j-1]. For example, "slice"
// against "slices" gives 1.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::vector<std::string>& OperatorKeys::names() {
  // A function-local static is built once, on first use, and the language makes that
  // initialisation thread-safe.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> all = {
        "autostartReceiveEvents",
        "autostartSendEvents",
        "autowireStateChannels",
        "bufferBatchDelegatedProcessingSize",
        "bufferBatchDelegatedQueueSize",
        "bufferBatchType",
        "checkPointDestination",
        "checkPointEpochLength",
        "generatorInputChannel",
        "inMemoryEventLogging",
        "layerType",
        "libraryPath",
        "lockType",
        "logging",
        "networkBatchingMode",
        "operatorId",
        "operatorInstanceMethodName",
        "parameters",
        "parametersPartitioner",
        "partitionerInstanceMethodName",
        "partitionerLibrary",
        "processingBatchSize",
        "processingDelegatedProcessingSize",
        "processingDelegatedQueueSize",
        "processingPriority",
        "processingTasksGenerator",
        "processingTasksProcessor",
        "renumberOutputEvents",
        "routingKeyRangeSize",
        "sendingBatchSize",
        "slices",
        "stateAccessBuckets",
        "storageInstanceMethodName",
        "storageLibrary",
        "syncQueueTimestamps",
        "timerInterval",
        "timestampType",
        "unloadLibrary",
        "virtualSynchronyEpochLength",
        "virtualSynchronySafetyMargin",
    };
    // Sorting keeps the binary_search in isEngineKey correct even when a name is added out of
    // order.
    std::sort(all.begin(), all.end());
    return all;
  }();
  return keys;
}

bool OperatorKeys::isEngineKey(const std::string& key) {
  // The match is exact and case-sensitive, so "Slices" is not an engine key.
  return std::binary_search(names().begin(), names().end(), key);
}

std::string OperatorKeys::nearest(const std::string& key) {
  std::string best;
  size_t bestDistance = 0;
  const std::string folded = lowered(key);
  for (const std::string& name : names()) {
    // A difference of case counts less than any other difference.
    size_t distance = 2 * editDistance(folded, lowered(name)) + (editDistance(key, name) != 0 ? 1 : 0);
    // The strict "<" keeps the first of equally close names in sorted order; the list is not
    // empty, so a name is always returned.
    if (best.empty() || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<std::string> OperatorKeys::unknownKeys(core::util::Config* record) {
  std::vector<std::string> unknown;
  // Unknown keys are returned in the order record->keys() yields them.
  for (const std::string& key : record->keys()) {
    if (!isEngineKey(key)) unknown.push_back(key);
  }
  return unknown;
}

std::string OperatorKeys::unknownKeyWarning(const std::string& operatorName, const std::string& key) {
  return "Operator " + operatorName + ": parameter " + key + " is not one the engine reads (nearest: " +
         nearest(key) + ") - kept for the operator to read";
}

}  // namespace interface
}  // namespace corvalinthus
