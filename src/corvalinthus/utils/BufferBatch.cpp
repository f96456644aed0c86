/*
 * Holds the parts all batch variants share: the constructor starts with an empty slice-uid map and
 * nothing held, and the clock reading feeds the hold timing. The name helpers serve log lines. The
 * send paths hand a list or local event handles to the node, log one INFO line and drop the data
 * when the connection is broken, and give a list's references back whether or not the send raised.
 */
#include "corvalinthus/utils/BufferBatch.h"

#include <chrono>

#include "core/lang/CaughtException.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"

namespace corvalinthus {
namespace utils {

// The batch starts holding nothing (heldSince 0) with no hold limit (holdLimit 0) until
// setHoldLimit is called; logger stays for the variant's constructor to set.
BufferBatch::BufferBatch(int nodeId, int operatorId, int sliceId, int threshold, DataPacketSender* node)
    : nodeId(nodeId),
      operatorId(operatorId),
      sliceId(sliceId),
      threshold(threshold),
      node(node),
      sliceUIdLocalSliceUIdSetMap(new std::map<int, std::set<int>*>()),
      heldSince(0),
      holdLimit(0),
      addsSinceHoldCheck(0) {}

int64_t BufferBatch::nowMicros() {
  int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  // A reading of 0 becomes 1 because heldSince uses 0 to mean nothing held.
  return now != 0 ? now : 1;
}

BufferBatch::~BufferBatch() { delete sliceUIdLocalSliceUIdSetMap; }

std::string BufferBatch::formatNodeId() {
  Directory* directory = Directory::getInstance();
  return directory != nullptr ? directory->formatNodeId(nodeId) : std::to_string(nodeId);
}

std::string BufferBatch::formatDestination() {
  Directory* directory = Directory::getInstance();
  if (directory != nullptr) return directory->formatTuple(nodeId, operatorId, sliceId);
  // Without a directory, node 3, operator 7 and slice -1 give "(3/7/-1)".
  return "(" + std::to_string(nodeId) + "/" + std::to_string(operatorId) + "/" + std::to_string(sliceId) + ")";
}

void BufferBatch::sendBufferList(BufferList* bufferList) {
  try {
    send(bufferList);
  } catch (...) {
    delete bufferList;
    throw;
  }
  delete bufferList;
}

void BufferBatch::sendAndClearBufferList(BufferList* bufferList) {
  try {
    send(bufferList);
  } catch (...) {
    // The list is cleared on the failing path as well, so the caller can reuse it whatever the
    // send did.
    bufferList->clear();
    throw;
  }
  bufferList->clear();
}

void BufferBatch::deliverLocal(BufferGC* const* handles, int count, int64_t totalSize) {
  try {
    node->deliverLocalEvents(nodeId, operatorId, sliceId, handles, count, static_cast<int>(totalSize));
  } catch (core::net::TCPConnectionIOException*) {
    CORV_LOG_INFO(logger, "Dropping data packet for node " << formatNodeId() << " due to broken connection.");
    core::lang::CaughtException::message();
  }
}

void BufferBatch::send(BufferList* bufferList) {
  try {
    node->dataPacketRPC(nodeId, operatorId, sliceId, bufferList->getBuffers(), bufferList->getSize());
  } catch (core::net::TCPConnectionIOException*) {
    // The connection raises once; later packets to it are dropped there.
    CORV_LOG_INFO(logger, "Dropping data packet for node " << formatNodeId() << " due to broken connection.");
    core::lang::CaughtException::message();
  }
}

}  // namespace utils
}  // namespace corvalinthus
