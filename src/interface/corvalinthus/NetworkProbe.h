// A read-only view of one network interface's counters in a node's
// performance report (one view per interface of the reporting node).
// Implemented by the engine, read by the manager.
//
// Every counter is the difference over the interval since the node's
// previous report, taken in the column order of the Linux interface
// statistics: eight receive columns (bytes, packets, errs, drop, fifo,
// frame, compressed, multicast), then eight transmit columns (bytes,
// packets, errs, drop, fifo, colls, carrier, compressed). The transmit
// getters keep the receive side's names, so getSentFrame gives the
// collisions, getSentCompressed the carrier errors and getSentMulticast the
// compressed count.
//
// Ownership and threads: the view and its name belong to the engine and live
// only as long as the PerformanceProbe that holds it, that is during the
// Manager::onPerformanceProbe call (see PerformanceProbe.h).
//
// The order of the operations below is the virtual slot order every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_NETWORKPROBE_H_
#define CORVALINTHUS_NETWORKPROBE_H_

#include <cstdint>

namespace corvalinthus {

class NetworkProbe {
 public:
  NetworkProbe();

  // Interface name, e.g. "lo".
  virtual char* getNICName() = 0;
  virtual int64_t getReceivedBytes() = 0;
  virtual int64_t getReceivedPackets() = 0;
  virtual int64_t getReceivedErrors() = 0;
  virtual int64_t getReceivedDrop() = 0;
  virtual int64_t getReceivedFifo() = 0;
  virtual int64_t getReceivedFrame() = 0;
  virtual int64_t getReceivedCompressed() = 0;
  virtual int64_t getReceivedMulticast() = 0;
  virtual int64_t getSentBytes() = 0;
  virtual int64_t getSentPackets() = 0;
  virtual int64_t getSentErrors() = 0;
  virtual int64_t getSentDrop() = 0;
  virtual int64_t getSentFifo() = 0;
  // Transmit "colls".
  virtual int64_t getSentFrame() = 0;
  // Transmit "carrier".
  virtual int64_t getSentCompressed() = 0;
  // Transmit "compressed".
  virtual int64_t getSentMulticast() = 0;

  virtual ~NetworkProbe();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_NETWORKPROBE_H_
