/*
 * Fills and reads one interface's counter view. setNicName and setValue fill it while the manager
 * container walks a message, and each getter returns one fixed slot of the value array. No getter
 * computes or checks anything.
 */
#include "corvalinthus/interface/NetworkProbeImpl.h"

namespace corvalinthus {
namespace interface {

NetworkProbeImpl::NetworkProbeImpl() {}

NetworkProbeImpl::~NetworkProbeImpl() {}

void NetworkProbeImpl::setNicName(char* nicName) { NICName = nicName; }

void NetworkProbeImpl::setValue(int pos, int64_t value) {
  // The bounds check keeps extra values out of the array. For example, pos 16, the seventeenth
  // value of a message, returns without writing, and a negative pos does the same.
  if (pos < 0 || pos >= kValues) return;
  this->value[pos] = value;
}

char* NetworkProbeImpl::getNICName() { return NICName; }
int64_t NetworkProbeImpl::getReceivedBytes() { return value[0]; }
int64_t NetworkProbeImpl::getReceivedPackets() { return value[1]; }
int64_t NetworkProbeImpl::getReceivedErrors() { return value[2]; }
int64_t NetworkProbeImpl::getReceivedDrop() { return value[3]; }
int64_t NetworkProbeImpl::getReceivedFifo() { return value[4]; }
int64_t NetworkProbeImpl::getReceivedFrame() { return value[5]; }
int64_t NetworkProbeImpl::getReceivedCompressed() { return value[6]; }
int64_t NetworkProbeImpl::getReceivedMulticast() { return value[7]; }
int64_t NetworkProbeImpl::getSentBytes() { return value[8]; }
int64_t NetworkProbeImpl::getSentPackets() { return value[9]; }
int64_t NetworkProbeImpl::getSentErrors() { return value[10]; }
int64_t NetworkProbeImpl::getSentDrop() { return value[11]; }
int64_t NetworkProbeImpl::getSentFifo() { return value[12]; }
int64_t NetworkProbeImpl::getSentFrame() { return value[13]; }
int64_t NetworkProbeImpl::getSentCompressed() { return value[14]; }
int64_t NetworkProbeImpl::getSentMulticast() { return value[15]; }

}  // namespace interface
}  // namespace corvalinthus
