// A Unix datagram socket standing in for the service manager's notification socket:
// bound in a temporary directory (or under an abstract name), with NOTIFY_SOCKET pointing
// at it for the life of the object.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarn::test {

struct NotifyDatagram {
  std::string text;
  std::vector<int> fds;  // descriptors passed along (SCM_RIGHTS), owned by the receiver
  pid_t sender = 0;      // the sending process, from the credentials the kernel attaches
};

class NotifyReceiver {
 public:
  explicit NotifyReceiver(bool abstract = false);
  ~NotifyReceiver();  // unsets NOTIFY_SOCKET
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  // The next datagram within `timeout_ms`; nothing when none came.
  std::optional<NotifyDatagram> receive(int timeout_ms = 2000);
  // The NOTIFY_SOCKET value: a path, or "@" and the abstract name.
  const std::string& value() const { return value_; }

 private:
  TempDir dir_;
  std::string value_;
  int fd_ = -1;
};

}  // namespace tarn::test
