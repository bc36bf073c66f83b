// Holds SIGPIPE back on the calling thread while a write that cannot ask for MSG_NOSIGNAL
// runs (sendfile(2), OpenSSL writing a socket itself): a socket whose peer went away then
// fails the write with EPIPE rather than ending the process.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace tarn::core {

// The signal, sent to the calling thread, is blocked for the object's life; a pending one is
// taken back by discard_pending() before the mask is restored.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
  void discard_pending() const {
    const timespec now{};
    while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
  }

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

}  // namespace tarn::core
