// How far one state bucket's state has advanced along each upstream channel
// (upstream operator, upstream slice and its replica, upstream bucket): the
// interface of the simple and the vector form. Every operation here has the
// behaviour of a timestamp that records nothing; a form overrides the
// operations it supports.
//
// Ownership: the slice container owns one timestamp per state bucket (and a
// slice of the noorderstate type one more for its queue) and deletes it
// through the virtual destructor, which frees every table it holds.
// Threads: none of its own and no lock; every caller holds the lock that
// guards the bucket (or the slice's event queue), and registrations run under
// the node's slice reconfiguration lock, which excludes processing.
#ifndef CORVALINTHUS_LAYERS_STATETIMESTAMP_H_
#define CORVALINTHUS_LAYERS_STATETIMESTAMP_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace corvalinthus {

class Buffer;

class StateTimestamp {
 public:
  // Shape of a registered upstream operator.
  struct OperatorProperties {
    int32_t slicesCount;  // slices of the upstream operator
    int32_t bucketCount;  // state buckets of the upstream operator
  };

  StateTimestamp();

  virtual void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount);
  virtual void unregisterUpstreamOperator(int operatorId);
  virtual void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId);
  virtual void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId);
  // Highest recorded timestamp, never below 0 (checkpoint file names).
  virtual int64_t getMaxTimestamp();
  virtual int64_t getTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId);
  // Over all replicas of the upstream slice.
  virtual int64_t getTimestampMax(int operatorId, int sliceId, int bucketId);
  virtual void setTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId, int64_t timestamp);
  virtual void setTimestampMax(int operatorId, int sliceId, int bucketId, int64_t timestamp);
  virtual void setTimestampOnlyIfNotSetYet(int operatorId, int sliceId, int sliceUId, int bucketId,
                                           int64_t timestamp);
  // Every channel at once (invalidation of a bucket).
  virtual void setTimestamp(int64_t timestamp);
  // True when an event with `timestamp` on the channel is not newer than what
  // the state already holds.
  virtual bool isLower(int operatorId, int sliceId, int sliceUId, int bucketId, int64_t timestamp);
  // A new buffer over a new byte array holding the serialized form (archive
  // and NUL). The caller owns the buffer; the array is freed by the simple
  // form's onReleaseBuffer or by a memory record that takes it over (array
  // delete). Null here.
  virtual Buffer* serialize();
  // Replaces the content with the serialized form in the buffer's bytes; a
  // malformed one is logged and changes nothing. The caller keeps the buffer.
  virtual void deserialize(Buffer* buffer);
  // Frees a byte array that this form's serialization made.
  virtual void onReleaseBuffer(void* buf);
  // 0 when equal over the compared channels, -1 when behind `stateTimestamp`
  // on every compared channel, 1 otherwise.
  virtual int compareTo(StateTimestamp* stateTimestamp);
  virtual ~StateTimestamp();

 protected:
  // A buffer over a new[] copy of the blob, as serialize hands it out.
  static Buffer* newBlobBuffer(const std::string& blob);
  // The bytes that deserialize reads: none for a null buffer or a negative size.
  static void bufferBytes(Buffer* buffer, const void** data, size_t* size);

  // Upstream operator id -> its shape; kept by the simple form, which sizes
  // its tables by it.
  std::map<int32_t, OperatorProperties> operatorIdpropertiesMap;

 private:
  StateTimestamp(const StateTimestamp&) = delete;
  StateTimestamp& operator=(const StateTimestamp&) = delete;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_STATETIMESTAMP_H_
