/*
 * Builds support packages in memory with SupportPackager and reads the zip back to check names,
 * bytes and manifest. A build validates the input, trims and scrubs the logs with a redactor from
 * the given factory, serializes the states, lets a gate look for what scrubbing left, and writes
 * the manifest as the first entry. When the zip exceeds the maximum it tries once more with halved
 * log caps. The pkg helpers supply a valid input that each test changes, and turn a refusal into
 * text that can be compared.
 */
#include "qb_core/support/support_package.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <random>
#include <string>
#include <vector>

#include "qb_core/support/support_zip.hpp"
#include "qb_core/testing/zip_entries.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/sha256.hpp"

namespace qb {
namespace {

namespace bj = boost::json;
using testing::readZipEntries;

// The 4 that opens the third group marks a version 4 UUID; the validation cases below spoil just
// that digit or the letter case.
constexpr std::string_view kUploadId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 64 MiB, well above the uncompressed budget, so the zip limit plays no part unless a test passes
// its own maximum.
constexpr std::int64_t kRoomy = 64 << 20;

// The packager's clock, at 10:00:07.900. The manifest test expects created_at to end in 10:00:07Z,
// so the fraction is cut off and not rounded.
std::chrono::system_clock::time_point packTime() {
  return std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(10) +
         std::chrono::milliseconds(7900);
}

std::vector<std::uint8_t> pkgBytes(std::string_view text) { return {text.begin(), text.end()}; }

// Leaves extension, note and truncated at their defaults; with the default extension the entry is
// named logs/<id>.log.
SupportLogPart pkgLog(std::string id, std::string_view text, std::int64_t cap = 1 << 20) {
  SupportLogPart log;
  log.sourceId = std::move(id);
  log.bytes = pkgBytes(text);
  log.cap = cap;
  return log;
}

// Valid as it stands, the empty device id included, so a refusal in a test comes from the one
// thing that test changed.
SupportPackageInput pkgInput() {
  SupportPackageInput in;
  in.uploadId = kUploadId;
  in.consentVersion = "2026-01";
  // Positional: version, build, os, dist, variant. The last two hold the same text, so swapping
  // them would go unnoticed here.
  in.app = {"6.2.2", "102", "linux", "website", "website"};
  in.device = {"desktop", "ThinkPad X1", "Debian 12", "", "en", 120};
  return in;
}

// Each call makes a new redactor from the same inputs, so the counts of one attempt do not run
// into the next. made counts these calls, which shows how many attempts a build took; the pointer
// must outlive the factory.
SupportPackager::RedactorFactory pkgFactory(SupportRedactorInputs inputs = {}, int* made = nullptr) {
  return [inputs, made] {
    if (made) ++*made;
    return std::make_unique<SupportRedactor>(inputs);
  };
}

SupportPackage pkgBuild(const SupportPackageInput& in, SupportRedactorInputs inputs = {},
                        std::int64_t max = kRoomy) {
  return SupportPackager(packTime).build(in, max, pkgFactory(std::move(inputs)));
}

// The failure of a build, as "<error>: <message>"; "" when it succeeds.
std::string pkgFailure(const SupportPackageInput& in, SupportRedactorInputs inputs = {},
                       std::int64_t max = kRoomy) {
  try {
    // Exceptions of other types are not caught and fail the test, so an empty result does mean
    // that the build succeeded.
    pkgBuild(in, std::move(inputs), max);
  } catch (const SupportPackageException& e) {
    return std::string(supportPackageErrorName(e.error())) + ": " + e.message();
  }
  return "";
}

// The manifest does not list itself, so file i here is zip entry i + 1.
const bj::object& pkgFile(const SupportPackage& p, std::size_t i) {
  return p.manifest.at("files").as_array().at(i).as_object();
}

std::string pkgMissing(const SupportPackage& p) { return json::write(p.manifest.at("missing")); }

// Cases with two faults pin which one is reported: the id before the variant, the variant before
// the os, a negative cap before a bad name. Duplicates are judged by the full entry path, so one
// id may appear as logs/app.log, logs/app.txt and state/app.json.
TEST(SupportPackager, ValidationRefusesInItsOrder) {
  struct Case {
    const char* what;
    std::function<void(SupportPackageInput&)> change;
    std::string want;
  };
  auto states = [](std::initializer_list<const char*> ids) {
    std::vector<SupportStatePart> out;
    for (auto id : ids) out.push_back({id, bj::value(1), std::nullopt});
    return out;
  };
  std::vector<Case> cases = {
      {"upper-case id", [](auto& in) { in.uploadId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       "invalidInput: upload_id is not a uuid4"},
      {"version 1 id", [](auto& in) { in.uploadId = "0f8fad5b-d9cb-169f-a165-70867728950e"; },
       "invalidInput: upload_id is not a uuid4"},
      {"id before variant",
       [](auto& in) {
         in.uploadId = "x";
         in.app.variant = "beta";
       },
       "invalidInput: upload_id is not a uuid4"},
      {"variant before os",
       [](auto& in) {
         in.app.variant = "beta";
         in.app.os = "bsd";
       },
       "invalidInput: unknown variant"},
      {"os", [](auto& in) { in.app.os = "Linux"; }, "invalidInput: unknown os"},
      {"dist", [](auto& in) { in.app.dist = "sideload"; }, "invalidInput: unknown dist"},
      {"form", [](auto& in) { in.device.form = "watch"; }, "invalidInput: unknown device form"},
      {"device id of 39 digits", [](auto& in) { in.device.deviceId = std::string(39, 'a'); },
       "invalidInput: bad device_id"},
      {"device id in upper case", [](auto& in) { in.device.deviceId = std::string(40, 'A'); },
       "invalidInput: bad device_id"},
      {"missing source",
       [](auto& in) {
         in.missing = {{"Helper_Log", SupportMissingReason::error}};
       },
       "invalidInput: bad missing source"},
      {"negative cap before the name", [](auto& in) { in.logs = {pkgLog("Bad Id", "x\n", -1)}; },
       "invalidInput: logs/Bad Id.log: negative cap"},
      {"log extension", [](auto& in) { in.logs = {pkgLog("app", "x\n")}, in.logs[0].extension = "gz"; },
       "invalidInput: bad name logs/app.gz"},
      {"empty source id", [](auto& in) { in.logs = {pkgLog("", "x\n")}; },
       "invalidInput: bad name logs/.log"},
      {"duplicate log",
       [](auto& in) {
         in.logs = {pkgLog("app", "a\n"), pkgLog("app", "b\n")};
       },
       "invalidInput: duplicate logs/app.log"},
      {"state name", [&](auto& in) { in.states = states({"Route"}); },
       "invalidInput: bad name state/Route.json"},
      {"duplicate state",
       [&](auto& in) {
         in.states = states({"route", "route"});
       },
       "invalidInput: duplicate state/route.json"},
      {"log and state of one source",
       [&](auto& in) {
         in.logs = {pkgLog("app", "a\n")};
         in.states = states({"app"});
       },
       ""},
      {"same id, other extension",
       [](auto& in) {
         in.logs = {pkgLog("app", "a\n"), pkgLog("app", "b\n")};
         in.logs[1].extension = "txt";
       },
       ""},
      {"empty device id", [](auto& in) { in.device.deviceId = ""; }, ""},
      {"40 hex digits", [](auto& in) { in.device.deviceId = std::string(40, 'f'); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh input for each case, so that one change cannot leak into the next.
    auto in = pkgInput();
    c.change(in);
    EXPECT_EQ(pkgFailure(in), c.want) << c.what;
  }
}

TEST(SupportPackager, AtMostFortyEntriesWithTheManifest) {
  auto in = pkgInput();
  // 20 logs, 19 states and the manifest make exactly 40; one more state is refused instead of
  // being left out.
  for (int i = 0; i < 20; ++i) in.logs.push_back(pkgLog("log-" + std::to_string(i), "line\n"));
  for (int i = 0; i < 19; ++i)
    in.states.push_back({"state-" + std::to_string(i), bj::value(i), std::nullopt});
  auto package = pkgBuild(in);
  EXPECT_EQ(readZipEntries(package.zip).size(), 40u);
  in.states.push_back({"one-more", bj::value(true), std::nullopt});
  EXPECT_EQ(pkgFailure(in), "invalidInput: more than 40 entries");
}

TEST(SupportPackager, ExceptionTextForm) {
  SupportPackageException e(SupportPackageError::tooLarge, "state files exceed the uncompressed limit");
  EXPECT_STREQ(e.what(), "SupportPackageException(tooLarge: state files exceed the uncompressed limit)");
  EXPECT_EQ(e.toString(), e.what());
}

// What becomes of one log: its entry text (none when it went to "missing")
// and its truncated flag.
TEST(SupportPackager, LogsAreTrimmedScrubbedAndTrimmedAgain) {
  // cap is the log's own limit in bytes, and readerCut is the truncated flag the log arrives with,
  // which stays set even if nothing more is cut.
  struct Case {
    const char* what;
    std::string text;
    std::int64_t cap;
    bool readerCut;
    std::optional<std::string> want;
    bool truncated;
  };
  std::vector<Case> cases = {
      {"fits whole", "one\ntwo\n", 100, false, "one\ntwo\n", false},
      {"fits whole, reader cut it", "one\ntwo\n", 100, true, "one\ntwo\n", true},
      {"cut inside a line keeps the lines after it", "line1\nline2\nline3\n", 8, false, "line3\n", true},
      {"cut right after a line feed keeps the whole tail", "line1\nline2\nline3\n", 12, false,
       "line2\nline3\n", true},
      {"no line feed after the cut", "line1\nline2 has no end", 10, false, std::nullopt, true},
      {"only the last byte is a line feed", "line1\nline2\n", 5, false, std::nullopt, true},
      {"cap 0", "line\n", 0, false, std::nullopt, true},
      // The address mask is longer than the address: the scrubbed text no
      // longer fits and loses its oldest line.
      {"scrubbed text grows past the cap", "at 1.2.3.4\nok\n", 14, false, "ok\n", true},
      {"malformed UTF-8 and NUL become U+FFFD", std::string("a\xff\xc3(b\0c\n", 8), 100, false,
       "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD"
       "c\n",
       false},
  };
  for (const auto& c : cases) {
    auto in = pkgInput();
    in.logs = {pkgLog("app", c.text, c.cap)};
    in.logs[0].truncated = c.readerCut;
    auto package = pkgBuild(in);
    auto entries = readZipEntries(package.zip);
    if (!c.want) {
      // The manifest is then the one entry left.
      EXPECT_EQ(entries.size(), 1u) << c.what;
      EXPECT_EQ(pkgMissing(package), R"([{"source":"app","reason":"empty"}])") << c.what;
      continue;
    }
    ASSERT_EQ(entries.size(), 2u) << c.what;
    EXPECT_EQ(entries[1].name, "logs/app.log");
    EXPECT_EQ(entries[1].bytes, *c.want) << c.what;
    EXPECT_EQ(pkgFile(package, 0).at("truncated").as_bool(), c.truncated) << c.what;
    EXPECT_EQ(pkgMissing(package), "[]") << c.what;
  }
}

// Logs of 8, 6 and 4 MiB in lines of 64 bytes: the 8 MiB log is first cut
// to the size of the 6 MiB one, then the two largest take turns until the
// total is within 16 MiB less 64 KiB.
TEST(SupportPackager, FittingCutsTheLargestLogFirst) {
  // Lines of 64 bytes divide a MiB evenly, so the sizes below come out exact and no partial line
  // is lost at a cut.
  auto logOf = [](std::size_t mib, char c) {
    std::string line(63, c);
    line += '\n';
    std::string text;
    text.reserve(mib << 20);
    while (text.size() < (mib << 20)) text += line;
    return text;
  };
  auto in = pkgInput();
  // Each cap is 8 MiB, so none of them cuts anything and the shared budget alone decides the
  // sizes.
  in.logs = {pkgLog("big", logOf(8, 'a'), 8 << 20), pkgLog("mid", logOf(6, 'b'), 8 << 20),
             pkgLog("small", logOf(4, 'c'), 8 << 20)};
  auto package = pkgBuild(in);
  std::vector<std::int64_t> sizes;
  std::vector<bool> truncated;
  for (std::size_t i = 0; i < 3; ++i) {
    sizes.push_back(pkgFile(package, i).at("bytes").as_int64());
    truncated.push_back(pkgFile(package, i).at("truncated").as_bool());
  }
  // With a budget of 16711680 bytes, taking off the 4194304 of the small log leaves 12517376, or
  // 6258688 for each of the other two. That is 97792 whole lines and less than 6 MiB, so mid is
  // cut as well.
  std::int64_t even = (SupportPackager::kUncompressedBudget - (4 << 20)) / 2;
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{even, even, 4 << 20}));
  EXPECT_EQ(truncated, (std::vector<bool>{true, true, false}));
  auto entries = readZipEntries(package.zip);
  ASSERT_EQ(entries.size(), 4u);
  // All lines of a log are alike, so its beginning equals the newest part that was kept.
  EXPECT_EQ(entries[1].bytes, logOf(8, 'a').substr(0, static_cast<std::size_t>(even)));
}

TEST(SupportPackager, StateDocumentsBeyondTheLimits) {
  // Lists of 7-digit numbers: 8 bytes an element with its comma, and
  // nothing for the redactor to read.
  auto numbers = [](std::size_t n) {
    bj::array list;
    list.resize(n, bj::value(1000000));
    return bj::value(std::move(list));
  };
  auto in = pkgInput();
  // n elements take 7n digits, n - 1 commas and 2 brackets, so 8n + 1 bytes: 1048576 elements are
  // one byte over the limit of 8388608.
  in.states = {{"huge", numbers(1048576), std::nullopt}};  // 8388609 bytes
  EXPECT_EQ(pkgFailure(in), "tooLarge: state/huge.json: over 8388608 bytes");
  // Two documents under the per-document limit that exceed the budget.
  in.states = {{"one", numbers(1048000), std::nullopt}, {"two", numbers(1048000), std::nullopt}};
  // Each document has 8384001 bytes and passes alone, but together they have 16768002, over the
  // budget of 16711680. Logs would be trimmed to fit; states are not cut, so the build is refused.
  EXPECT_EQ(pkgFailure(in), "tooLarge: state files exceed the uncompressed limit");
}

// In the log case the asterisks are read as one NUL, which turns the text into the three-byte
// secret; its length is given because a plain literal would end at the NUL. The manifest is
// checked too: the device model and the app build are refused when they hold a secret, while the
// account name in the app version passes.
TEST(SupportPackager, TheGateRefusesWhatScrubbingLeft) {
  struct Case {
    const char* what;
    SupportRedactorInputs inputs;
    std::function<void(SupportPackageInput&)> change;
    std::string want;
  };
  // The gate reads a mask as a NUL byte, so a secret with one shows where
  // the text holds a mask in its place; a text under a version key is not
  // scrubbed for secrets.
  std::vector<Case> cases = {
      {"log",
       {.secrets = {std::string("x\0y", 3)}},
       [](auto& in) { in.logs = {pkgLog("app", "x********y\n")}; },
       "redactionGate: logs/app.log: secret"},
      {"state",
       {.secrets = {std::string("1.2.3")}},
       [](auto& in) {
         in.states = {{"route", bj::parse(R"({"version":"1.2.3"})"), std::nullopt}};
       },
       "redactionGate: state/route.json: secret"},
      {"device model",
       {.secrets = {std::string("hunter22")}},
       [](auto& in) { in.device.model = "hunter22 box"; },
       "redactionGate: manifest.json: secret"},
      {"app build",
       {.secrets = {std::string("hunter22")}},
       [](auto& in) { in.app.build = "hunter22"; },
       "redactionGate: manifest.json: secret"},
      {"the name in the app version is no hit",
       {.accountName = std::string("alice")},
       [](auto& in) { in.app.version = "alice"; },
       ""},
  };
  for (const auto& c : cases) {
    auto in = pkgInput();
    c.change(in);
    EXPECT_EQ(pkgFailure(in, c.inputs), c.want) << c.what;
  }
}

// Compares the whole manifest as text, so a change in key order, number form or null handling
// fails here. Such a change alters the package format and needs a look at whoever reads it.
TEST(SupportPackager, ManifestInItsKeyOrder) {
  auto in = pkgInput();
  in.device.model = "Alice laptop";
  in.device.deviceId = std::string(40, 'e');
  in.missing = {{"helper", SupportMissingReason::helperTooOld}};
  // The second log is empty, so it gets no entry and is added to missing after the helper that the
  // input had already named.
  in.logs = {pkgLog("app", "2026-03-01T09:00:00.5Z start at 10.0.0.1\n2026-03-01 09:30:00 +02:00 end\n"),
             pkgLog("gone", "", 100)};
  in.logs[0].note = "older session";
  in.logs[0].extension = "txt";
  in.states = {{"route", bj::parse(R"({"gw":"10.0.0.1","mtu":1400})"), std::nullopt}};
  // The account name is given in lower case and still masks "Alice" in the model, which is the 1
  // under account. The 2 under address are one in the log and one in the state.
  auto package = pkgBuild(in, {.accountName = std::string("alice")});

  // Sizes and hashes are those of the scrubbed bytes, as they stand in the zip, and not of the
  // input.
  std::string log = "2026-03-01T09:00:00.5Z start at <address>\n2026-03-01 09:30:00 +02:00 end\n";
  std::string state = R"({"gw":"<address>","mtu":1400})";
  // last_ts closes up the blank before +02:00 while the log line keeps it. The state file has null
  // times and neither stale nor note.
  std::string want =
      R"({"format":"qb-support-diag","format_version":1,"consent_version":"2026-01",)"
      R"("upload_id":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at":"2026-03-01T10:00:07Z",)"
      R"("app":{"version":"6.2.2","build":"102","os":"linux","dist":"website","variant":"website"},)"
      R"("device":{"form":"desktop","model":"******** laptop","os_version":"Debian 12",)"
      R"("device_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","locale":"en","utc_offset_min":120},)"
      R"("redaction":{"rules_version":2,"masked":{"secret":0,"account":1,"email":0,"address":2,"mac":0,)"
      R"("path":0,"peer":0}},)"
      R"("files":[{"path":"logs/app.txt","source":"app","bytes":)" +
      std::to_string(log.size()) + R"(,"sha256":")" + sha256Hex(log) +
      R"(","truncated":false,"first_ts":"2026-03-01T09:00:00.5Z","last_ts":"2026-03-01 09:30:00+02:00",)"
      R"("stale":true,"note":"older session"},)"
      R"({"path":"state/route.json","source":"route","bytes":)" +
      std::to_string(state.size()) + R"(,"sha256":")" + sha256Hex(state) +
      R"(","truncated":false,"first_ts":null,"last_ts":null}],)"
      R"("missing":[{"source":"helper","reason":"helper_too_old"},{"source":"gone","reason":"empty"}]})";
  EXPECT_EQ(json::write(package.manifest), want);

  auto entries = readZipEntries(package.zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "manifest.json");
  // The zip holds the same manifest text that the returned package gives, byte for byte.
  EXPECT_EQ(entries[0].bytes, want);
  EXPECT_EQ(entries[1].name, "logs/app.txt");
  EXPECT_EQ(entries[1].bytes, log);
  EXPECT_EQ(entries[2].name, "state/route.json");
  EXPECT_EQ(entries[2].bytes, state);
  for (const auto& e : entries) EXPECT_TRUE(SupportPackager::entryName(e.name)) << e.name;
}

// Random letters: DEFLATE saves little of them, and they spell nothing the
// redactor masks.
std::string pkgNoise(std::size_t lines, std::uint32_t seed, std::string_view tail = "") {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The generator's numbers are fixed by the standard, but the distribution's are not, so the text
  // may differ between standard libraries. Tests should rely on its size and poor compression, not
  // on its letters.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    for (int k = 0; k < 100; ++k) text += kLetters[pick(gen)];
    text += tail;
    text += '\n';
  }
  return text;
}

// 52 equally likely letters carry about 5.7 bits each, so a line needs about 71 bytes however it
// is packed. The cap of 2000000 holds some 17200 scrubbed lines, over 1200000 bytes zipped; the
// halved cap holds some 8600, roughly 620000, which fits the first maximum but not the 500000 used
// further down.
TEST(SupportPackager, HalvedCapsWhenTheZipIsTooLarge) {
  auto in = pkgInput();
  std::string text = pkgNoise(20000, 7, " from 10.0.0.1");  // about 2.3 MB, one address a line
  in.logs = {pkgLog("app", text, 2000000)};
  int made = 0;
  SupportPackager packager(packTime);
  auto package = packager.build(in, 1200000, pkgFactory({}, &made));
  // One redactor for each attempt. With a shared one the counts of the first attempt would be
  // added to those checked below.
  EXPECT_EQ(made, 2);
  const auto& file = pkgFile(package, 0);
  EXPECT_LE(file.at("bytes").as_int64(), 1000000);
  EXPECT_TRUE(file.at("truncated").as_bool());
  EXPECT_LE(package.zip.size(), 1200000u);
  // The counts are the second attempt's: one address for each line of the
  // halved cap, the lines that scrubbing then pushed out included.
  auto scrubbed = supportTrimNewest(std::vector<std::uint8_t>(text.begin(), text.end()), 1000000).bytes;
  auto lines = std::count(scrubbed.begin(), scrubbed.end(), '\n');
  EXPECT_EQ(package.manifest.at("redaction").at("masked").at("address").as_int64(), lines);

  // Reset, because the factory adds to the counter and the last check is for this build alone.
  made = 0;
  try {
    packager.build(in, 500000, pkgFactory({}, &made));
    // Records a failure if no exception came; without it a build that succeeded would slip past
    // the checks in the handler.
    ADD_FAILURE() << "built";
  } catch (const SupportPackageException& e) {
    EXPECT_EQ(e.error(), SupportPackageError::tooLarge);
    EXPECT_TRUE(e.message().starts_with("zip ")) << e.message();
    EXPECT_TRUE(e.message().ends_with(" > 500000 with halved caps")) << e.message();
  }
  // The caps are halved once: after the second attempt the build gives up instead of halving
  // again.
  EXPECT_EQ(made, 2);
}

TEST(SupportPackager, EntriesThatShrinkTooMuchAreStored) {
  auto in = pkgInput();
  std::string flat;
  // 1280000 bytes in all, so a ratio of 1/200 would be 6400 bytes.
  for (int i = 0; i < 20000; ++i) flat += std::string(63, 'z') + "\n";  // DEFLATE: far below 1/200
  in.logs = {pkgLog("flat", flat, 8 << 20), pkgLog("noise", pkgNoise(100, 3))};
  auto package = pkgBuild(in);
  auto entries = readZipEntries(package.zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[1].method, ZIP_CM_STORE);
  // Stored data is not packed, so its size in the zip equals that of the text. The choice is made
  // for each entry: the manifest and the noise are still deflated.
  EXPECT_EQ(entries[1].compressed, flat.size());
  EXPECT_EQ(entries[2].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(pkgFile(package, 0).at("bytes").as_int64(), static_cast<std::int64_t>(flat.size()));
}

// The pattern must match the whole name: a trailing blank, a leading folder or a second extension
// is refused. The extension goes with the folder (log or txt under logs, json under state), and
// ids take lower-case letters, digits and hyphens, but no underscore.
TEST(SupportPackager, EntryNamePattern) {
  for (auto good : {"manifest.json", "logs/a.log", "logs/app-1.txt", "state/x-9.json"})
    EXPECT_TRUE(SupportPackager::entryName(good)) << good;
  for (auto bad : {"", "manifest.json ", "logs/.log", "logs/A.log", "logs/a.json", "state/a.log",
                   "logs/a/b.log", "state/a_b.json", "logs/a.log.txt", "x/logs/a.log"})
    EXPECT_FALSE(SupportPackager::entryName(bad)) << bad;
}

}  // namespace
}  // namespace qb
