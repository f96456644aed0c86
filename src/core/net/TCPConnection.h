// One connected TCP stream to a peer node or an external program. Reads are
// asynchronous (one outstanding at a time, re-armed by the owner from its
// callback) and complete on a thread of the socket's event loop; writes are
// synchronous: a send returns once its frame has left (or failed), and
// frames of different senders never interleave.
//
// Writes are coalesced. A frame sent while no write is in flight leaves at
// once on the caller's thread. A frame sent while one is in flight is
// queued, and when that write completes, the queue's first frames (up to 64
// KiB, or one larger frame, and up to IOV_MAX pieces) leave together in one
// gather write, in the order they were queued, made by the thread of the
// oldest of them while the others wait; so a connection that many threads
// send to costs one system call per many frames. A write that fails fails
// every frame it carried (each of their senders raises), and frames queued
// behind it are dropped quietly, as any later send is. A write that cannot
// hand the kernel a byte for the write time-out (setWriteTimeout) fails the
// same way, as a broken connection.
//
// Small frames can also be sent without waiting (stagePacket, the data
// packets of a node): they are copied into the connection's staged bytes,
// which the next write carries in front of its own frames, or a flush on
// the event loop when no write is in flight; so a lone sender of one-event
// packets costs one system call per many of them, and an idle connection's
// frame still leaves at once (on a loop thread).
//
// Frames are a little-endian signed 32-bit length followed by that many body
// bytes. A negative length, or one beyond the connection's frame limit (set
// by the owner, none by default), is a read failure: the refusal is logged
// and reported like a broken connection. The body grows with the bytes
// that actually arrive, so a peer's length field alone never makes us
// allocate. A packet read also takes up to 64 KiB of what follows its frame
// from the socket at once, and every later read, of any kind, is served from
// those bytes first; frames already received are handed over one after the
// other on the loop, without a receive each, up to 16 in a row before the
// loop's other handlers get their turn. Each small frame is copied once out
// of the read-ahead into its own body (a copy of a few hundred bytes costs
// far less than the receive it saves); after a frame of 16 KiB or more the
// read-ahead shrinks to 512 bytes, so large bodies arrive straight in their
// own buffers.
//
// Ownership: the connection takes the socket. The socket and everything the
// reads and writes share live in a state object that every operation in
// progress holds a reference to, so deleting the connection while another
// thread writes or a read is pending frees nothing under them: the
// destructor shuts the stream down, waits for the current write to leave the
// socket, closes it and detaches the owner's callbacks. Callbacks that start
// after the destructor are dropped; the owner must not delete the connection
// while one of its callbacks is running on another thread.
//
// Error reports: a broken connection is reported to `onReadWriteError`
// exactly once, by the last read or write in progress that finishes after a
// failure was seen (a failure seen while another operation is in flight is
// remembered). Reports are always delivered on the event loop, never inside
// a writer, so a handler may take locks that writers hold. The failing write
// still raises TCPConnectionIOException (a staged frame's sender has long
// returned: the report alone tells of it); later writes are dropped quietly.
// Once the owner has called close(), nothing more is reported: the read
// that close aborts is not a network failure.
#ifndef CORE_NET_TCPCONNECTION_H_
#define CORE_NET_TCPCONNECTION_H_

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>
#include <log4cxx/logger.h>

#include "core/net/EventHandler.h"

namespace corvalinthus {
namespace utils {
class BufferGC;
}  // namespace utils
}  // namespace corvalinthus

namespace core {
namespace net {

class TCPConnection {
 public:
  // Takes ownership of a connected socket. `index` is the connection's slot
  // in its owner's pool.
  TCPConnection(boost::asio::ip::tcp::socket* socket, int index);
  virtual ~TCPConnection();

  // Writes one frame: the 4-byte length `totalSize` (the sum of the buffers'
  // sizes) and the bytes of every buffer in list order, in one gather write.
  // The buffers stay the caller's. Raises TCPConnectionIOException* when the
  // write fails; returns normally (dropping the frame) once the connection
  // is known broken.
  void sendPacket(std::list<corvalinthus::utils::BufferGC*>* buffersGC, int totalSize,
                  EventHandler* eventHandler);
  // The same frame with `prefixSize` bytes at `prefix` (the caller's)
  // before the buffers; totalSize counts them.
  void sendPacket(const void* prefix, int prefixSize, std::list<corvalinthus::utils::BufferGC*>* buffersGC,
                  int totalSize, EventHandler* eventHandler);
  // Sends the same frame without waiting for it to leave: a frame of at
  // most 16 KiB whose buffers hold exactly totalSize bytes (prefix
  // included) is copied into the connection's staged bytes and the call
  // returns; any other frame is sent as by sendPacket. Staged frames leave
  // in the order they were staged, in front of every frame sent after
  // them, with the next write in flight, or with a flush this call posts on
  // the event loop when none is. The call waits only while 128 KiB are
  // staged (and writes them itself when no write is in flight). It never
  // raises: a write of staged frames that fails drops them and the frames
  // behind them, and the connection's failure is reported through
  // onReadWriteError as for any write. The buffers stay the caller's and
  // are not referenced after the call.
  void stagePacket(const void* prefix, int prefixSize, std::list<corvalinthus::utils::BufferGC*>* buffersGC,
                   int totalSize, EventHandler* eventHandler);
  // Writes `size` bytes without framing; same error behaviour.
  void sendRaw(void* buf, int size, EventHandler* eventHandler);

  // Reads one frame and hands its body to onReadDataPacket. Started from
  // inside a handler of this connection, the read waits until that handler
  // returns, unless `alongside`: the handler goes on working after this
  // call, and the next frame may be handed over on another thread of the
  // loop meanwhile.
  void readPacket(EventHandler* eventHandler, bool alongside = false);
  // From inside this connection's onReadDataPacket, before the handler
  // starts the next read: the body of the next frame when the bytes
  // already received hold all of it, within the frame limit (its length in
  // *size), valid until the next call on the connection; null otherwise
  // (a read then gets the frame, or refuses it).
  const char* receivedFrame(int32_t* size);
  // Under the same conditions, takes that frame as a packet read would hand
  // it over (a buffer from array new that the caller owns, its length in
  // *size); null when receivedFrame would give none.
  char* takeReceivedFrame(int32_t* size);
  // Reads exactly `size` bytes into `buf` (from array new) and hands it to
  // onReadDataAdapter; on failure `buf` is released with array delete.
  // With `callerKeepsBuffer` (a plug-in's own buffer, which may not come
  // from array new) nothing ever frees `buf`: it stays the caller's.
  void readRaw(void* buf, int size, EventHandler* eventHandler, bool callerKeepsBuffer = false);
  // As readRaw, but completes with the first 1 to `size` bytes that arrive.
  void readRawSome(void* buf, int size, EventHandler* eventHandler);

  // Closes the socket, after handing it what staged frames it takes
  // without waiting; a pending read then fails (its buffer is released)
  // without a report, and later writes raise as on a broken connection.
  // The read-ahead is given back now (or when the pending read has failed),
  // whenever the owner deletes the connection. Raises
  // boost::system::system_error when the close fails.
  void close();
  // As close(), and settles who frees the connection when its failure
  // report may be under way on another thread: true when no report was or
  // will be delivered (the caller frees the connection), false when the
  // handler has been or is being told of the failure (the handler's side
  // frees it, as after any report). Never raises; a failed close is logged.
  bool closeUnreported();

  // The largest frame body a later packet read accepts; any thread, takes
  // effect with the next frame header read.
  void setFrameLimit(int32_t limit);

  // How long a write may wait for the peer to take any byte before it fails
  // as a broken connection (kDefaultWriteTimeoutMs until set); any thread,
  // takes effect with the next wait.
  void setWriteTimeout(int timeoutMs);
  static const int kDefaultWriteTimeoutMs = 30000;

  // The peer's address as text (an IPv4 address mapped into IPv6 as IPv4
  // text); empty once closed or when the socket has none. Any thread.
  std::string remoteAddress();

  void markForClosing() { markedForClosing.store(true); }
  bool isMarkedForClosing() { return markedForClosing.load(); }
  int getIndex() { return index; }

  // The socket state shared with the operations in progress (defined with
  // the implementation).
  struct State;

  // While one lives on a thread, the flushes of staged frames that this
  // thread would post on the event loop are held by it and made when it
  // ends: the frames a handler stages leave together at its end, and no
  // second handler is queued for them (which would wake another thread of
  // the loop). For handlers of bounded length only (a generator call, a
  // processing visit): the frames wait for the scope's end. Scopes nest;
  // a connection's flush is held by the innermost scope at the time its
  // first frame was staged. One thread.
  class FlushScope {
   public:
    FlushScope();
    ~FlushScope();
    // The innermost scope of the calling thread, or null.
    static FlushScope* current();
    void hold(std::shared_ptr<State> state);

   private:
    FlushScope(const FlushScope&) = delete;
    FlushScope& operator=(const FlushScope&) = delete;
    FlushScope* outer;
    size_t first;  // this scope's first entry in the thread's held flushes
  };

 private:
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;

  // Writes the iovecs (queued behind a write in flight, coalesced with the
  // frames queued beside them) and applies the error rules.
  void write(struct iovec* iov, int count, EventHandler* eventHandler);
  // Hands the socket what it takes at once of the staged frames, unless a
  // write is in flight (which carries them); used by close().
  void flushStagedNow();

  log4cxx::LoggerPtr logger;
  // Shared with every read and write in progress; see the ownership note.
  std::shared_ptr<State> state;
  const int index;
  // Set by the owner when it closes the connection itself, so that the
  // error that close provokes is not mistaken for a peer failure.
  std::atomic<bool> markedForClosing;
};

}  // namespace net
}  // namespace core

#endif  // CORE_NET_TCPCONNECTION_H_
