// The package read by other programs: Info-ZIP's unzip and zipinfo, Python's
// zipfile and sha256sum, on a package built from awkward logs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qb_core/support/support_package.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

struct ZipToolRun {
  int status = -1;
  std::string out;
};

// Runs a shell command of the test (fixed text and the test's own paths).
ZipToolRun zipToolRun(const std::string& command) {
  ZipToolRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  run.status = ::pclose(pipe);
  return run;
}

bool zipToolPresent(const char* tool) { return zipToolRun(std::string("command -v ") + tool).status == 0; }

// Reads a file that another thread keeps appending to, up to EOF or `limit`
// bytes, the way a log reader meets a live log.
std::vector<std::uint8_t> zipToolReadGrowing(const std::string& path, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::uint8_t buf[4093];  // odd size: reads end inside lines and characters
  while (bytes.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

SupportLogPart zipToolLog(std::string id, std::vector<std::uint8_t> bytes, std::int64_t cap) {
  SupportLogPart log;
  log.sourceId = std::move(id);
  log.bytes = std::move(bytes);
  log.cap = cap;
  return log;
}

std::vector<std::uint8_t> zipToolBytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(SupportPackageZip, OtherProgramsReadWhatTheManifestSays) {
  for (auto tool : {"unzip", "zipinfo", "python3", "sha256sum"})
    if (!zipToolPresent(tool)) GTEST_SKIP() << tool << " is not installed";
  testing::TempDir dir("qb-support-zip");

  // A log that grows while it is read, in lines of two-byte characters.
  std::string livePath = dir.path() + "/live.log";
  std::ofstream(livePath).close();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(livePath, std::ios::app);
    for (int i = 0; !stop && i < 200000; ++i)
      out << "2026-03-01T10:00:00Z pas " << i << " ȘȚșț\n" << std::flush;
  });
  // Read while the writer is under way: on a loaded machine the thread may
  // not have written anything yet after a fixed pause, so wait for its first
  // lines (bounded).
  for (int i = 0; i < 1000 && std::filesystem::file_size(livePath) < 8192; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto live = zipToolReadGrowing(livePath, 512 << 10);
  stop = true;
  writer.join();
  ASSERT_FALSE(live.empty());

  std::string broken("bad \xff\xfe utf-8 \xe2\x82 and \0 nul\n", 26);
  std::string oneLine(8388607, 'y');
  oneLine += '\n';
  std::string flat;
  for (int i = 0; i < 4000; ++i) flat += std::string(99, '-') + "\n";

  SupportPackageInput in;
  in.uploadId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  in.consentVersion = "2026-01";
  in.app = {"6.2.2", "102", "linux", "website", "website"};
  in.device = {"desktop", "box", "Debian 12", "", "ro", -210};
  in.logs = {zipToolLog("broken", zipToolBytes(broken), 1 << 20), zipToolLog("live", live, 1 << 20),
             zipToolLog("one-line", zipToolBytes(oneLine), 8388608),
             zipToolLog("flat", zipToolBytes(flat), 1 << 20)};
  in.logs[3].extension = "txt";
  in.states = {{"route", bj::parse(R"({"mtu":1400,"list":[1,2.5,"x"]})"), std::nullopt}};
  auto package = SupportPackager().build(in, 64 << 20, [] { return std::make_unique<SupportRedactor>(); });

  std::string zipPath = dir.path() + "/diag.zip";
  {
    std::ofstream out(zipPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(package.zip.data()),
              static_cast<std::streamsize>(package.zip.size()));
  }
  std::vector<std::string> names = {"manifest.json",     "logs/broken.log", "logs/live.log",
                                    "logs/one-line.log", "logs/flat.txt",   "state/route.json"};
  std::vector<std::string> methods = {"deflated",      "deflated",      "deflated",
                                      "none (stored)", "none (stored)", "deflated"};

  auto tested = zipToolRun("unzip -t '" + zipPath + "'");
  EXPECT_EQ(tested.status, 0) << tested.out;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

  auto listed = zipToolRun("zipinfo -1 '" + zipPath + "'");
  std::string wantList;
  for (const auto& n : names) wantList += n + "\n";
  EXPECT_EQ(listed.out, wantList);

  // zipinfo -v: one block per entry, in zip order.
  auto verbose = zipToolRun("zipinfo -v '" + zipPath + "'");
  ASSERT_EQ(verbose.status, 0) << verbose.out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    at = verbose.out.find("Central directory entry #" + std::to_string(i + 1) + ":", at);
    ASSERT_NE(at, std::string::npos) << names[i];
    std::size_t end = verbose.out.find("Central directory entry #", at + 1);
    std::string block = verbose.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(block.find("  " + names[i] + "\n"), std::string::npos) << block;
    EXPECT_NE(block.find("compression method:                             " + methods[i]), std::string::npos)
        << block;
    EXPECT_NE(block.find("file system or operating system of origin:      Unix"), std::string::npos) << block;
    EXPECT_NE(block.find("Unix file attributes (100644 octal):            -rw-r--r--"), std::string::npos)
        << block;
    EXPECT_NE(block.find("(UT extra field modtime)"), std::string::npos) << block;
    at = end;
  }

  // Python's zipfile: order, methods, modes, the time, strict UTF-8 of every
  // text, and the manifest's sizes and digests against the extracted files.
  std::string outDir = dir.path() + "/out";
  auto extracted = zipToolRun("unzip -q '" + zipPath + "' -d '" + outDir + "'");
  ASSERT_EQ(extracted.status, 0) << extracted.out;
  std::string script = R"PY(
import hashlib, json, subprocess, sys, zipfile
path, out = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(path)
assert z.testzip() is None
infos = z.infolist()
manifest = json.loads(z.read("manifest.json").decode("utf-8"))
rows = []
for i in infos:
    text = z.read(i.filename).decode("utf-8")
    rows.append([i.filename, i.compress_type, oct(i.external_attr >> 16), i.create_system])
print(json.dumps(rows))
for f in manifest["files"]:
    digest = subprocess.run(["sha256sum", out + "/" + f["path"]], capture_output=True, text=True, check=True)
    assert digest.stdout.split()[0] == f["sha256"], f["path"]
    assert z.getinfo(f["path"]).file_size == f["bytes"], f["path"]
print("digests ok")
)PY";
  std::string scriptPath = dir.path() + "/check.py";
  std::ofstream(scriptPath) << script;
  auto py = zipToolRun("python3 '" + scriptPath + "' '" + zipPath + "' '" + outDir + "'");
  EXPECT_EQ(py.status, 0) << py.out;
  std::string rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    rows += std::string(rows.empty() ? "[" : ", ") + "[\"" + names[i] + "\", " +
            (methods[i] == "deflated" ? "8" : "0") + ", \"0o100644\", 3]";
  }
  EXPECT_EQ(py.out, rows + "]\ndigests ok\n");

  // The awkward logs all made it in.
  const auto& files = package.manifest.at("files").as_array();
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[2].at("bytes").as_int64(), 8388608);
  EXPECT_EQ(package.manifest.at("missing").as_array().size(), 0u);
}

}  // namespace
}  // namespace qb
