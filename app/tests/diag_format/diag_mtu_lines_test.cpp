/*
 * Checks the three MTU lines that diagMtuLines writes for a recorded connection: the path to the
 * server, the tunnel, and the accelerated or R-UDP path. The small builders make an entry with
 * sound defaults, a test then changes the few fields it is about, and expectMtuCases compares the
 * result in English and, where given, in Romanian. The tests go from entries without negotiated
 * sizes, through negotiated carrier rows, to the tunnel value alone and to entries with nothing
 * usable. Many entries are copies of an earlier one, so changing a base entry changes the cases
 * made from it.
 */
#include <gtest/gtest.h>

#include "app/ui/diagnostics/diag_format.hpp"

namespace qb::app {
namespace {

const AppLocalizations& mtuEn() { return lookupAppLocalizations("en"); }
const AppLocalizations& mtuRo() { return lookupAppLocalizations("ro"); }

// The server id and the requested MTU of 1400 are set because the tests rely on both: the id is
// part of what makes an entry worth showing, and 1400 is the value that the "(requested 1400)"
// bracket is measured against.
DiagnosticsEntry mtuEntry(std::optional<std::string> transport, bool automatic = true) {
  DiagnosticsEntry e;
  e.automatic = automatic;
  e.serverId = "buc-1";
  e.transport = std::move(transport);
  e.profile.mtu = 1400;
  return e;
}

EntrySizes mtuSizes(SizesState state) {
  EntrySizes s;
  s.state = state;
  return s;
}

// An absent up or down size is a direction without a value, shown as a dash when the other one is
// there. fragReport comes last with a default because it matters to a single case, where it
// cancels the warning that df = false would bring.
EntryCarrierSizes mtuRow(std::optional<int> up, std::optional<int> down, std::optional<bool> df,
                         std::optional<std::string> state,
                         std::optional<std::string> fragReport = std::nullopt) {
  EntryCarrierSizes row;
  row.pUp = up;
  row.pDown = down;
  row.df = df;
  row.state = std::move(state);
  row.fragReport = std::move(fragReport);
  return row;
}

EffectiveTunnelProfile mtuEffective(std::optional<EffectiveDataPath> path,
                                    std::optional<std::int64_t> applied) {
  EffectiveTunnelProfile effective;
  effective.dataPath = path;
  effective.mtuApplied = applied;
  return effective;
}

// The two expectations are not treated alike. An empty ro means that Romanian is not checked for
// this case, while an empty en would be compared as it stands and so would demand that no lines
// are produced.
struct MtuCase {
  const char* name;
  DiagnosticsEntry entry;
  std::optional<DiagMtuLines> en;
  std::optional<DiagMtuLines> ro;
};

void expectMtuCases(const std::vector<MtuCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(diagMtuLines(mtuEn(), c.entry), c.en) << c.name;
    if (c.ro) {
      EXPECT_EQ(diagMtuLines(mtuRo(), c.entry), c.ro) << c.name;
    }
  }
}

TEST(DiagMtuLines, CeilingsWhenNothingWasNegotiated) {
  DiagnosticsEntry noSizes = mtuEntry("udp");
  // A recorded path MTU does not help while sizes is missing altogether: the server and R-UDP
  // lines still read "not recorded". The cases below get their numbers only once sizes has a
  // state.
  noSizes.pathToServerMtu = 1500;
  DiagnosticsEntry udp = noSizes;
  // Without negotiated sizes an automatic entry shows a number worked out from pathToServerMtu,
  // and the deduction depends on the lane kind. From 1500 the expected values are 1391 for udp
  // (109 less), 1349 for dns (151 less) and 1371 for icmp (129 less).
  udp.sizes = mtuSizes(SizesState::legacy);
  DiagnosticsEntry dns = udp;
  dns.transport = "dns";
  DiagnosticsEntry icmp = udp;
  icmp.transport = "icmp";
  // With tcp the third line is about UDP acceleration and has a deduction of its own: 1400 gives
  // 1307, which is 93 less. A refused negotiation is worded like a legacy one.
  DiagnosticsEntry tcp = mtuEntry("tcp");
  tcp.udpActiveSeen = true;
  tcp.sizes = mtuSizes(SizesState::refused);
  tcp.pathToServerMtu = 1400;
  DiagnosticsEntry floor = tcp;
  // Taking the same 93 from 1300 would give 1207, so the expected 1280 shows that the result has a
  // lower bound.
  floor.pathToServerMtu = 1300;
  DiagnosticsEntry manualUdp = udp;
  // Turning automatic off removes the worked-out number, although pathToServerMtu is still set;
  // the line then says only "not negotiated".
  manualUdp.automatic = false;
  DiagnosticsEntry manualTcp = tcp;
  manualTcp.automatic = false;
  // The effective data path names the lane kind when the transport does not.
  DiagnosticsEntry pathDns = mtuEntry(std::nullopt);
  pathDns.sizes = mtuSizes(SizesState::notAsked);
  pathDns.pathToServerMtu = 1500;
  pathDns.effective = mtuEffective(EffectiveDataPath::dns, std::nullopt);

  expectMtuCases({
      {"no sizes", noSizes,
       DiagMtuLines{"MTU to the server: not recorded", "Tunnel MTU: 1400", "MTU over R-UDP: not recorded"},
       DiagMtuLines{"MTU cu serverul: neînregistrat", "MTU prin tunel: 1400",
                    "MTU prin R-UDP: neînregistrat"}},
      {"udp", udp,
       DiagMtuLines{"MTU to the server: not negotiated", "Tunnel MTU: 1400",
                    "MTU over R-UDP: 1391 (not negotiated)"},
       DiagMtuLines{"MTU cu serverul: nenegociat", "MTU prin tunel: 1400",
                    "MTU prin R-UDP: 1391 (nenegociat)"}},
      {"dns", dns,
       DiagMtuLines{"MTU to the server: not negotiated", "Tunnel MTU: 1400",
                    "MTU over R-UDP: 1349 (not negotiated)"},
       std::nullopt},
      {"icmp", icmp,
       DiagMtuLines{"MTU to the server: not negotiated", "Tunnel MTU: 1400",
                    "MTU over R-UDP: 1371 (not negotiated)"},
       std::nullopt},
      {"seed", tcp,
       DiagMtuLines{"MTU to the server: not negotiated", "Tunnel MTU: 1400",
                    "MTU over UDP acceleration: 1307 (not negotiated)"},
       DiagMtuLines{"MTU cu serverul: nenegociat", "MTU prin tunel: 1400",
                    "MTU prin accelerarea UDP: 1307 (nenegociat)"}},
      {"seed floor", floor,
       DiagMtuLines{"MTU to the server: not negotiated", "Tunnel MTU: 1400",
                    "MTU over UDP acceleration: 1280 (not negotiated)"},
       std::nullopt},
      {"manual udp", manualUdp,
       DiagMtuLines{"MTU to the server: not negotiated", "Tunnel MTU: 1400",
                    "MTU over R-UDP: not negotiated"},
       std::nullopt},
      {"manual tcp", manualTcp,
       DiagMtuLines{"MTU to the server: not negotiated", "Tunnel MTU: 1400",
                    "MTU over UDP acceleration: not negotiated"},
       std::nullopt},
      {"data path dns", pathDns,
       DiagMtuLines{"MTU to the server: not negotiated", "Tunnel MTU: 1400",
                    "MTU over R-UDP: 1349 (not negotiated)"},
       std::nullopt},
  });
}

TEST(DiagMtuLines, NegotiatedCarrierRowsAndTheirMarks) {
  // Puts one carrier row into an otherwise fixed negotiated entry. tun equals the requested 1400,
  // so the tunnel line carries no bracket, and eUp = 1380 is the number expected for UDP
  // acceleration. What differs between the cases is therefore mainly the server line.
  auto withRow = [](EntryCarrierSizes row, const char* family = "udp") {
    DiagnosticsEntry e = mtuEntry("tcp");
    e.udpActiveSeen = true;
    e.sizes = mtuSizes(SizesState::negotiated);
    e.sizes->tun = 1400;
    e.sizes->eUp = 1380;
    e.sizes->carriers[family] = std::move(row);
    return e;
  };
  // df is false here as in the next row, but the "trusted" fragReport keeps the fragmentation
  // warning out of the text.
  const auto searching = withRow(mtuRow(1360, std::nullopt, false, "searching", "trusted"));
  // Both marks appear together and in a fixed order: first the one for the "blackhole" state, then
  // the one for df = false without a fragReport.
  const auto lowered = withRow(mtuRow(1300, 1280, false, "blackhole"));
  const auto plain = withRow(mtuRow(1452, 1452, true, "confirmed"));
  // The row is found under "rudp" although the entry's transport is tcp. "start" counts as in
  // progress, just like "searching".
  const auto otherFamily = withRow(mtuRow(std::nullopt, 1400, std::nullopt, "start"), "rudp");
  // A "confirmed" state does not make a measurement: with neither size present the row reads the
  // same as no row.
  const auto emptyRow = withRow(mtuRow(std::nullopt, std::nullopt, std::nullopt, "confirmed"));
  // A state longer than any the helper sends still only marks what it names.
  const auto longState = withRow(mtuRow(1400, std::nullopt, std::nullopt, std::string(49, 's')));
  // The helper has already inserted a row, so the map is emptied afterwards. eUp is still 1380,
  // yet the third line reads "off" because udpActiveSeen is false.
  auto noRow = withRow(EntryCarrierSizes{});
  noRow.sizes->carriers.clear();
  noRow.udpActiveSeen = false;

  expectMtuCases({
      {"searching", searching,
       DiagMtuLines{"MTU to the server: 1360 ↑ / – ↓ (in progress)", "Tunnel MTU: 1400",
                    "MTU over UDP acceleration: 1380"},
       DiagMtuLines{"MTU cu serverul: 1360 ↑ / – ↓ (în curs)", "MTU prin tunel: 1400",
                    "MTU prin accelerarea UDP: 1380"}},
      {"lowered, unchecked", lowered,
       DiagMtuLines{
           "MTU to the server: 1300 ↑ / 1280 ↓ (lowered after a black hole) (no fragmentation protection)",
           "Tunnel MTU: 1400", "MTU over UDP acceleration: 1380"},
       DiagMtuLines{"MTU cu serverul: 1300 ↑ / 1280 ↓ (coborât după blocaj) (fără protecție la fragmentare)",
                    "MTU prin tunel: 1400", "MTU prin accelerarea UDP: 1380"}},
      {"plain", plain,
       DiagMtuLines{"MTU to the server: 1452 ↑ / 1452 ↓", "Tunnel MTU: 1400",
                    "MTU over UDP acceleration: 1380"},
       std::nullopt},
      {"the other family", otherFamily,
       DiagMtuLines{"MTU to the server: – ↑ / 1400 ↓ (in progress)", "Tunnel MTU: 1400",
                    "MTU over UDP acceleration: 1380"},
       std::nullopt},
      {"row without sizes", emptyRow,
       DiagMtuLines{"MTU to the server: not measured (no UDP in this session)", "Tunnel MTU: 1400",
                    "MTU over UDP acceleration: 1380"},
       DiagMtuLines{"MTU cu serverul: nemăsurat (sesiune fără UDP)", "MTU prin tunel: 1400",
                    "MTU prin accelerarea UDP: 1380"}},
      {"49-character state", longState,
       DiagMtuLines{"MTU to the server: 1400 ↑ / – ↓", "Tunnel MTU: 1400", "MTU over UDP acceleration: 1380"},
       std::nullopt},
      {"no row, accel off", noRow,
       DiagMtuLines{"MTU to the server: not measured (no UDP in this session)", "Tunnel MTU: 1400",
                    "MTU over UDP acceleration: off"},
       DiagMtuLines{"MTU cu serverul: nemăsurat (sesiune fără UDP)", "MTU prin tunel: 1400",
                    "MTU prin accelerarea UDP: inactivă"}},
  });
}

TEST(DiagMtuLines, TunnelValueAppliedAgainstRequested) {
  DiagnosticsEntry negotiated = mtuEntry("tcp");
  negotiated.sizes = mtuSizes(SizesState::negotiated);
  // Two different sizes show which one wins: when negotiated, tun (1360) is taken and mtuApplied
  // (1300) is left aside.
  negotiated.sizes->tun = 1360;
  negotiated.sizes->mtuApplied = 1300;
  // Not negotiated: the tun size is not taken, the applied one is.
  DiagnosticsEntry legacy = negotiated;
  legacy.sizes->state = SizesState::legacy;
  DiagnosticsEntry effectiveOnly = mtuEntry("tcp");
  // With no sizes at all the applied value comes from the effective profile, here 1280.
  effectiveOnly.effective = mtuEffective(std::nullopt, 1280);
  DiagnosticsEntry same = mtuEntry("tcp");
  // An applied 1400 equals the requested 1400, so the bracket is dropped.
  same.effective = mtuEffective(std::nullopt, 1400);
  struct Case {
    DiagnosticsEntry entry;
    const char* en;
    const char* ro;
  };
  const Case cases[] = {
      {negotiated, "Tunnel MTU: 1360 (requested 1400)", "MTU prin tunel: 1360 (cerut 1400)"},
      {legacy, "Tunnel MTU: 1300 (requested 1400)", "MTU prin tunel: 1300 (cerut 1400)"},
      {effectiveOnly, "Tunnel MTU: 1280 (requested 1400)", "MTU prin tunel: 1280 (cerut 1400)"},
      {same, "Tunnel MTU: 1400", "MTU prin tunel: 1400"},
  };
  for (const auto& c : cases) {
    // The arrow reads the optional without a check. That holds because each entry here has a
    // server id and is not marked as failed; a case without lines belongs in a table that compares
    // whole optionals.
    EXPECT_EQ(diagMtuLines(mtuEn(), c.entry)->tunnel, c.en);
    EXPECT_EQ(diagMtuLines(mtuRo(), c.entry)->tunnel, c.ro);
  }
}

TEST(DiagMtuLines, NothingToShowAndBadValues) {
  DiagnosticsEntry failed = mtuEntry("tcp");
  failed.failed = true;
  DiagnosticsEntry bare;
  bare.serverId.reset();
  EXPECT_EQ(diagMtuLines(mtuEn(), failed), std::nullopt);
  EXPECT_EQ(diagMtuLines(mtuEn(), bare), std::nullopt);
  // A failed entry that recorded sizes still shows them.
  failed.sizes = mtuSizes(SizesState::notAsked);
  EXPECT_TRUE(diagMtuLines(mtuEn(), failed));

  // Sizes that make no sense read as missing rather than as numbers.
  DiagnosticsEntry hostile = mtuEntry("udp");
  hostile.profile.mtu = -20;
  // The shift starts from a 64-bit one because shifting a 32-bit int by 40 is undefined.
  hostile.pathToServerMtu = std::int64_t{1} << 40;
  hostile.sizes = mtuSizes(SizesState::negotiated);
  hostile.sizes->eUp = -1;
  // Both directions are out of range, so the row counts as empty and the server line says "not
  // measured" instead of showing -5 or 99999.
  hostile.sizes->carriers["rudp"] = mtuRow(-5, 99999, std::nullopt, std::nullopt);
  hostile.effective = mtuEffective(std::nullopt, -7);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(diagMtuLines(mtuEn(), hostile),
            (DiagMtuLines{"MTU to the server: not measured (no UDP in this session)", "Tunnel MTU: \u2014",
                          "MTU over R-UDP: not negotiated"}));
}

}  // namespace
}  // namespace qb::app
