/*
 * Checks how a CPU usage sample is read from JSON, written back and printed. Reading is strict
 * about the four required fields, where one bad value rejects the record, and lenient about the
 * optional ones, where a bad value is just left unset. Writing and then reading must give back an
 * equal sample with an equal hash.
 */
#include "qb_core/auto/cpu_sample.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::object;

// Holds only the required fields with valid values, so a test can spoil or add one key and know
// what caused the outcome.
object base() {
  return boost::json::parse(
             R"({"version": 1, "sampledAtMonoMs": 5000, "windowMs": 2000, "vpnCpuSeconds": 0.5})")
      .as_object();
}

// Numbers are judged by value, not by spelling: 1.0 passes as version 1, but the string "1" does
// not. A window must be a whole number above 0, while a sample time of 0 is fine. 9007199254740992
// is 2^53, the first value past the largest accepted integer.
TEST(CpuSampleV1, RequiredFieldsDecideTheRecord) {
  struct Case {
    const char* key;
    const char* json;  // nullptr: remove the key
    bool valid;
  } cases[] = {
      {"version", "2", false},           {"version", "1.0", true},
      {"version", "\"1\"", false},       {"version", nullptr, false},
      {"vpnCpuSeconds", nullptr, false}, {"vpnCpuSeconds", "-0.1", false},
      {"vpnCpuSeconds", "3", true},      {"windowMs", "0", false},
      {"windowMs", "1.5", false},        {"sampledAtMonoMs", "0", true},
      {"sampledAtMonoMs", "-1", false},  {"sampledAtMonoMs", "9007199254740992", false},
  };
  for (const auto& c : cases) {
    auto m = base();
    if (c.json)
      m[c.key] = boost::json::parse(c.json);
    else
      m.erase(c.key);
    EXPECT_EQ(CpuSampleV1::fromMap(m).has_value(), c.valid) << c.key << " " << (c.json ? c.json : "(none)");
  }
  // JSON that is not an object gives an empty result, not an exception.
  EXPECT_FALSE(CpuSampleV1::fromMap(boost::json::parse("[1]")));
}

// A fraction may reach 1.0 but not pass it, and enum names must match in case, so
// "HelperAndClient" is left out.
TEST(CpuSampleV1, OptionalFieldsOutOfRangeAreLeftOut) {
  auto m = base();
  m["availableCapacity"] = 0;
  m["systemBusyFraction"] = 1.2;
  m["busiestThreadUtilisation"] = 1.0;
  m["logicalProcessors"] = 65537;
  m["scope"] = "HelperAndClient";
  m["thermalPressure"] = "serious";
  m["powerSave"] = "yes";
  auto s = CpuSampleV1::fromMap(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->availableCapacity, std::nullopt);
  EXPECT_EQ(s->systemBusyFraction, std::nullopt);
  EXPECT_EQ(s->busiestThreadUtilisation, 1.0);
  EXPECT_EQ(s->logicalProcessors, std::nullopt);
  EXPECT_EQ(s->scope, std::nullopt);
  EXPECT_EQ(s->thermalPressure, ThermalPressure::serious);
  EXPECT_EQ(s->powerSave, std::nullopt);
}

TEST(CpuSampleV1, WritesKeysInOrderAndReadsBack) {
  CpuSampleV1 s;
  s.sampledAtMonoMs = 123456;
  s.windowMs = 2000;
  s.vpnCpuSeconds = 1.0;
  s.scope = CpuScope::helperAndClient;
  s.completeness = CpuCompleteness::partial;
  s.availableCapacity = 4.0;
  s.capacityEstimated = true;
  s.logicalProcessors = 4;
  s.systemBusyFraction = 0.25;
  s.thermalPressure = ThermalPressure::fair;
  s.powerSave = false;
  EXPECT_EQ(json::write(s.toMap()),
            R"({"version":1,"sampledAtMonoMs":123456,"windowMs":2000,"vpnCpuSeconds":1.0,)"
            R"("scope":"helperAndClient","completeness":"partial","availableCapacity":4.0,)"
            R"("capacityEstimated":true,"logicalProcessors":4,"systemBusyFraction":0.25,)"
            R"("thermalPressure":"fair","powerSave":false})");
  auto back = CpuSampleV1::fromMap(boost::json::parse(json::write(s.toMap())));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(std::hash<CpuSampleV1>{}(*back), std::hash<CpuSampleV1>{}(s));
  // 1.0 CPU seconds over a window of 2 seconds is 0.50 busy cores.
  EXPECT_EQ(s.toString(), "CpuSampleV1(0.50 busy cores over 2000 ms, scope helperAndClient)");

  // Unset optional fields are not written at all. The default window is 1 and not 0, which the
  // reader would refuse.
  CpuSampleV1 bare;
  EXPECT_EQ(json::write(bare.toMap()),
            R"({"version":1,"sampledAtMonoMs":0,"windowMs":1,"vpnCpuSeconds":0.0})");
  EXPECT_EQ(bare.toString(), "CpuSampleV1(0.00 busy cores over 1 ms, scope unknown)");
}

TEST(ThermalPressure, ComparesByRisingPressure) {
  EXPECT_LT(ThermalPressure::nominal, ThermalPressure::fair);
  EXPECT_LT(ThermalPressure::serious, ThermalPressure::critical);
  // The printed form carries the type name in front, whereas the JSON holds the bare value name.
  EXPECT_EQ(toString(ThermalPressure::critical), "ThermalPressure.critical");
  EXPECT_EQ(toString(CpuScope::pluginHost), "CpuScope.pluginHost");
  EXPECT_EQ(toString(CpuCompleteness::complete), "CpuCompleteness.complete");
}

}  // namespace
}  // namespace qb
