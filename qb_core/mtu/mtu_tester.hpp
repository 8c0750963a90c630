#pragma once

// How the MTU ladder and the connection controller measure: one size, or
// the largest passing size between two bounds. SenderMtuTester measures with
// MTU senders; PathMtuTester (path_mtu_discovery.hpp) asks the engine.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "qb_core/mtu/mtu_probe.hpp"

namespace qb {

class MtuTester {
 public:
  static constexpr int kDefaultMin = 1280;
  static constexpr int kDefaultMax = 1500;

  virtual ~MtuTester() = default;
  virtual boost::asio::awaitable<MtuProbeOutcome> check(int size) = 0;
  virtual boost::asio::awaitable<MtuProbeResult> run(int min, int max) = 0;
  boost::asio::awaitable<MtuProbeResult> run() { return run(kDefaultMin, kDefaultMax); }
};

class SenderMtuTester : public MtuTester {
 public:
  // Called at the start of every check and run, so each starts with a fresh
  // sender chain.
  using SenderFactory = std::function<MtuSender()>;

  // Two rounds a size over the two public resolvers.
  explicit SenderMtuTester(SenderFactory factory);
  SenderMtuTester(SenderFactory factory, MtuProbe probe);

  // unsupported when no sender can probe.
  boost::asio::awaitable<MtuProbeOutcome> check(int size) override;
  boost::asio::awaitable<MtuProbeResult> run(int min, int max) override;
  using MtuTester::run;

  const MtuProbe& probe() const noexcept { return _probe; }

 private:
  SenderFactory _factory;
  MtuProbe _probe;
};

}  // namespace qb
