// Arbitrary log bytes through the package builder. The first byte picks the
// log's cap, the next line is a secret, the rest is the log. Building must
// end in a package or one of the builder's refusals, never anything else;
// the package's zip must read back with the manifest first and every entry
// the manifest lists, and the log's times must be found without failing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qb_core/support/support_package.hpp"
#include "qb_core/support/support_zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::int64_t cap = static_cast<std::int64_t>(static_cast<std::uint8_t>(input[0])) * 64;
  input.remove_prefix(1);
  auto end = input.find('\n');
  std::string secret(input.substr(0, end));
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

  (void)qb::supportFirstTimestamp(input);
  (void)qb::supportLastTimestamp(input);

  qb::SupportPackageInput in;
  in.uploadId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  in.consentVersion = "1";
  in.app = {"6.2.2", "102", "linux", "website", "website"};
  in.device = {"desktop", "box", "Debian 12", "", "en", 0};
  qb::SupportLogPart log;
  log.sourceId = "app";
  log.bytes.assign(input.begin(), input.end());
  log.cap = cap;
  in.logs.push_back(std::move(log));
  qb::SupportRedactorInputs inputs;
  if (secret.size() >= 4) inputs.secrets.push_back(secret);
  try {
    auto package = qb::SupportPackager().build(in, 1 << 20,
                                               [&] { return std::make_unique<qb::SupportRedactor>(inputs); });
    auto listing = qb::supportZipList(package.zip);
    const auto& files = package.manifest.at("files").as_array();
    if (listing.empty() || listing[0].name != "manifest.json" || listing.size() != files.size() + 1)
      std::abort();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (listing[i + 1].name != files[i].at("path").as_string()) std::abort();
      if (static_cast<std::int64_t>(listing[i + 1].size) != files[i].at("bytes").as_int64()) std::abort();
      if (listing[i + 1].size > static_cast<std::uint64_t>(cap)) std::abort();
    }
  } catch (const qb::SupportPackageException& e) {
    if (e.error() == qb::SupportPackageError::invalidInput) std::abort();
  }
  return 0;
}
