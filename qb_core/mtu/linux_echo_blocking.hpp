#pragma once

// One blocking don't-fragment ICMP echo. Runs on a worker thread, never on
// the event loop.

#include <cstdint>
#include <span>

#include "qb_core/mtu/df_echo_link.hpp"

namespace qb {

// One report of a socket's error queue: what the kernel learnt of the echo
// on its way, an ICMP error from a router above all.
struct QueuedEchoError {
  int error = 0;  // the errno the report stands for
  bool icmp = false;
  int type = 0;
  int code = 0;
  std::uint32_t info = 0;  // the next hop's MTU of a "fragmentation needed"
};

// The C library calls of one echo; every failure is the negated errno.
class EchoSyscalls {
 public:
  enum class Kind { ping, raw };

  virtual ~EchoSyscalls() = default;
  // An ICMP socket (close-on-exec) of the kind: a descriptor or -errno.
  virtual int openSocket(Kind kind) = 0;
  // IP_MTU_DISCOVER = IP_PMTUDISC_DO: 0 or -errno.
  virtual int setDontFragment(int fd) = 0;
  // Bytes sent or -errno.
  virtual long sendTo(int fd, std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
  // IP_RECVERR on, so a router's report reaches the socket's error queue:
  // 0 or -errno. Without it an echo that a router refused waits out its time.
  virtual int setReceiveErrors(int) { return 0; }
  // poll for input (an error report makes the socket ready too): the answer
  // of poll or -errno.
  virtual int waitReadable(int fd, int milliseconds) = 0;
  // Takes one report off the error queue without waiting: 1 with `report`
  // filled, 0 when there is none, or -errno.
  virtual int readError(int, QueuedEchoError&) { return 0; }
  // A non-blocking receive: bytes received or -errno.
  virtual long recv(int fd, std::span<std::uint8_t> buffer) = 0;
  virtual void close(int fd) = 0;
};

// The calls on this process's own C library.
class LibcEchoSyscalls : public EchoSyscalls {
 public:
  int openSocket(Kind kind) override;
  int setDontFragment(int fd) override;
  long sendTo(int fd, std::uint32_t address, std::span<const std::uint8_t> bytes) override;
  int setReceiveErrors(int fd) override;
  int waitReadable(int fd, int milliseconds) override;
  int readError(int fd, QueuedEchoError& report) override;
  long recv(int fd, std::span<std::uint8_t> buffer) override;
  void close(int fd) override;
};

// Tries a ping socket, then a raw one; the first that opens does the echo.
EchoResult linuxEchoBlocking(EchoSyscalls& sys, std::uint32_t address, int payloadSize, int timeoutMs,
                             std::uint16_t sequence);

}  // namespace qb
