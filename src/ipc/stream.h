// A byte stream that frames are read from and written to.
#ifndef WAYFERN_IPC_STREAM_H_
#define WAYFERN_IPC_STREAM_H_

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace wayfern::ipc {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most `n` bytes into `buf`: the count read (at least 1), 0 at end
  // of stream, or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all `n` bytes, or returns an error; a short write is an error.
  virtual Error Write(const char* buf, size_t n) = 0;
  // Writes the parts, in order, as one write of their bytes, so that a large
  // part need not be copied next to the others first. By default the parts
  // are joined and written with Write.
  virtual Error WriteParts(std::span<const std::string_view> parts);
  // Told by ReadFrame once a whole frame has been read: a stream with an
  // idle time counts it again from here.
  virtual void FrameRead() {}
};

// "idle": a stream with an idle time got no byte within it. Only a read
// that has nothing yet gives it up for this; once a byte of what was asked
// for has come, the rest is waited for without end.
const Error& ErrIdle();

// Reads exactly `n` bytes. End of stream before the first byte gives
// ErrEOF(), after some bytes ErrUnexpectedEOF(); an idle stream gives
// ErrIdle() before the first byte and is waited on again after it; other
// failures pass through. Every exact read of frames, the tools' and tests'
// among them, goes through this one.
Error ReadFull(Stream& r, char* buf, size_t n);

// A stream over a connected socket (or pipe) descriptor, which it does not
// own. Writes never raise SIGPIPE: a vanished peer is an error.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  // The same with an idle time: the socket gets the receive time-out `idle`
  // (SO_RCVTIMEO), and a read that waits that long for its first byte fails
  // with ErrIdle(). A read after that one waits without the time-out (a frame
  // begun is waited for without waking each `idle`), until the frame has been
  // read. Where the system refuses the time-out, reads wait without end.
  static FdStream WithIdleTime(int fd, std::chrono::milliseconds idle);
  Result<size_t> Read(char* buf, size_t n) override;
  Error Write(const char* buf, size_t n) override;
  // One gathering system call (sendmsg, or writev where the descriptor is no
  // socket), repeated only for what a partial write left; Write is the same
  // with one part.
  Error WriteParts(std::span<const std::string_view> parts) override;
  // Puts the socket's time-out back if a read of the frame waited without it.
  void FrameRead() override;

 private:
  int fd_;
  std::chrono::milliseconds idle_{0};  // 0: reads wait without end
  bool reported_ = false;              // the last read gave ErrIdle()
  bool paused_ = false;                // the socket's time-out is off until the frame is read
};

}  // namespace wayfern::ipc

#endif  // WAYFERN_IPC_STREAM_H_
