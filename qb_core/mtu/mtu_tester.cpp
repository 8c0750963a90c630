/*
 * Measures by handing a sender from the factory to the stored MtuProbe, once per check or run, so
 * what one measurement skipped as unsupported does not carry over to the next.
 */
#include "qb_core/mtu/mtu_tester.hpp"

#include "qb_core/config/build_settings.hpp"

namespace qb {

namespace asio = boost::asio;

SenderMtuTester::SenderMtuTester(SenderFactory factory)
    : SenderMtuTester(std::move(factory), MtuProbe{2, buildSettings().publicResolvers}) {}

SenderMtuTester::SenderMtuTester(SenderFactory factory, MtuProbe probe)
    : _factory(std::move(factory)), _probe(std::move(probe)) {}

asio::awaitable<MtuProbeOutcome> SenderMtuTester::check(int size) {
  MtuProbeOutcome outcome = MtuProbeOutcome::unsupported;
  try {
    outcome = co_await _probe.check(_factory(), size);
  } catch (const MtuProbeUnsupported&) {
    outcome = MtuProbeOutcome::unsupported;
  }
  co_return outcome;
}

// Unlike check, nothing is caught here: an MtuProbeUnsupported that leaves the probe's run reaches
// the caller.
asio::awaitable<MtuProbeResult> SenderMtuTester::run(int min, int max) {
  co_return co_await _probe.run(_factory(), min, max);
}

}  // namespace qb
