// The engine's view of one network interface's counters in a received
// performance report, handed to the manager inside a PerformanceProbeImpl.
// The manager container builds one per NetworkProbeMessage: setNicName with
// the message's nicName text, then setValue(i, value i) for each of the
// message's values in order.
//
// Getter slot k (1 to 16) returns value[k - 1], the k-th column of the
// kernel's interface statistics: value[0..7] are the receive columns bytes,
// packets, errs, drop, fifo, frame, compressed, multicast; value[8..15] the
// transmit columns bytes, packets, errs, drop, fifo, colls, carrier,
// compressed. The transmit getters keep the receive side's names, so
// getSentFrame returns colls (value[13]), getSentCompressed carrier
// (value[14]) and getSentMulticast compressed (value[15]).
//
// Counters never set read 0 (a message with fewer than 16 values); a
// position outside 0..15 is ignored by setValue (values beyond the 16th are
// dropped), so no index ever reaches past the array.
//
// Ownership: the view owns nothing. NICName points into the received
// message (until set, at an empty text of the view's own), so the message
// must outlive the view. The manager container creates the view, puts it
// into the report's network vector and deletes it once
// Manager::onPerformanceProbe has returned.
//
// Threads: built, read and deleted on the thread that delivers the report.
#ifndef CORVALINTHUS_INTERFACE_NETWORKPROBEIMPL_H_
#define CORVALINTHUS_INTERFACE_NETWORKPROBEIMPL_H_

#include <cstdint>

#include "corvalinthus/NetworkProbe.h"

namespace corvalinthus {
namespace interface {

class NetworkProbeImpl : public corvalinthus::NetworkProbe {
 public:
  // Counters a view holds, one per column of the interface statistics.
  static constexpr int kValues = 16;

  NetworkProbeImpl();
  ~NetworkProbeImpl() override;

  // Keeps the pointer, not a copy.
  void setNicName(char* nicName);
  // value[pos] = value for pos 0 to 15; any other position is ignored.
  void setValue(int pos, int64_t value);

  char* getNICName() override;
  int64_t getReceivedBytes() override;
  int64_t getReceivedPackets() override;
  int64_t getReceivedErrors() override;
  int64_t getReceivedDrop() override;
  int64_t getReceivedFifo() override;
  int64_t getReceivedFrame() override;
  int64_t getReceivedCompressed() override;
  int64_t getReceivedMulticast() override;
  int64_t getSentBytes() override;
  int64_t getSentPackets() override;
  int64_t getSentErrors() override;
  int64_t getSentDrop() override;
  int64_t getSentFifo() override;
  int64_t getSentFrame() override;
  int64_t getSentCompressed() override;
  int64_t getSentMulticast() override;

 private:
  NetworkProbeImpl(const NetworkProbeImpl&) = delete;
  NetworkProbeImpl& operator=(const NetworkProbeImpl&) = delete;

  // What getNICName returns before setNicName: never a null name.
  char noName[1] = {'\0'};
  char* NICName = noName;
  int64_t value[kValues] = {};
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_NETWORKPROBEIMPL_H_
