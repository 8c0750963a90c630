// The stored experiment ledger is a file a user can edit. Arbitrary text
// through the strict reader: it either reads or gives the damaged
// replacement, never throws; and whatever the ledger becomes after the
// operations the rest of the input asks for must write a stored form that
// reads back to an equal ledger.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qb_core/optimizer/experiment_ledger.hpp"
#include "qb_core/testing/experiment_ledger_test_view.hpp"
#include "qb_core/util/json_write.hpp"

namespace {

constexpr std::int64_t kLedgerFuzzNow = 1'780'272'000'000;  // 2026-06-01T00:00:00Z

void ledgerFuzzReadsBack(const qb::ExperimentLedger& ledger, const qb::LedgerClock& clock) {
  const qb::LedgerRead back = qb::ExperimentLedger::fromJson(qb::json::write(ledger.toJson()), clock);
  if (back.damaged || !(back.ledger == ledger)) std::abort();
  if (ledger.spentBytes(clock) < 0 || ledger.spentBytes(clock, true) < 0) std::abort();
  const auto [down, up] = ledger.userBytesLeft(false, clock);
  if (down < 0 || up < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the stored ledger; each later byte is one operation.
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto newline = all.find('\n');
  const std::string stored(all.substr(0, newline));
  std::string_view ops = newline == std::string_view::npos ? std::string_view{} : all.substr(newline + 1);

  qb::LedgerClock clock{kLedgerFuzzNow};
  const qb::LedgerRead read = qb::ExperimentLedger::fromJson(stored, clock);
  if (read.damaged && !(read.ledger == qb::testing::ExperimentLedgerTestView::damagedReplacement(clock)))
    std::abort();
  qb::ExperimentLedger ledger = read.ledger;
  ledgerFuzzReadsBack(ledger, clock);

  const std::string scopes[] = {std::string(32, 'a'), std::string(32, 'b')};
  int n = 0;
  for (unsigned char op : ops.substr(0, 24)) {
    const std::string id = "r" + std::to_string(n % 7);
    const std::string& scope = scopes[op & 1];
    const std::int64_t size64 = std::int64_t{1} << ((op >> 3) % 54);
    switch ((op >> 1) % 8) {
      case 0: {
        qb::LedgerReserveOptions o;
        o.downloadBps = size64;
        o.uploadBps = size64 / 2 + 1;
        if (op & 0x80) o.downloadLimitBps = o.uploadLimitBps = 1'000'000;
        o.rolling = (op & 0x40) != 0;
        ledger = ledger
                     .reserve(scope, "ctx" + std::to_string(op % 3), id, qb::ExperimentKind::challenger,
                              (op & 0x20) != 0, clock, "e1:" + std::to_string(n % 5), o)
                     .ledger;
        break;
      }
      case 1:
        ledger = ledger.reserve(scope, "ctx", id, qb::ExperimentKind::discovery, false, clock, "e1:9").ledger;
        break;
      case 2: {
        qb::LedgerReserveOptions o;
        o.downloadBytes = size64;
        o.uploadBytes = size64;
        ledger =
            ledger.reserve(scope, "ctx", id, qb::ExperimentKind::userTest, (op & 0x20) != 0, clock, "e1:8", o)
                .ledger;
        break;
      }
      case 3:
        ledger = ledger.commit(id, size64, op);
        break;
      case 4:
        ledger = ledger.cancel(id, (op & 0x80) ? 0 : size64, 0);
        break;
      case 5:
        ledger = ledger.clearAccount(scope);
        break;
      case 6:
        clock.wallMs += static_cast<std::int64_t>(op) * 3'600'000;
        break;
      default:
        clock.wallMs -= static_cast<std::int64_t>(op) * 3'600'000;
        break;
    }
    ledgerFuzzReadsBack(ledger, clock);
    ++n;
  }
  return 0;
}
