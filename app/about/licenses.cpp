#include "app/about/licenses.hpp"

#include "qb_core/config/build_settings.hpp"

namespace qb::app {

namespace {

constexpr std::string_view kSoftEtherNotice =
    "SoftEther VPN\n"
    "Copyright (c) all contributors on SoftEther VPN project in GitHub.\n"
    "Copyright (c) Daiyuu Nobori, SoftEther Project at University of Tsukuba,\n"
    "and SoftEther Corporation.\n"
    "\n"
    "Licensed under the Apache License, Version 2.0 (the \"License\");\n"
    "you may not use this file except in compliance with the License.\n"
    "You may obtain a copy of the License at\n"
    "\n"
    "    http://www.apache.org/licenses/LICENSE-2.0\n"
    "\n"
    "Unless required by applicable law or agreed to in writing, software\n"
    "distributed under the License is distributed on an \"AS IS\" BASIS,\n"
    "WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.\n"
    "See the License for the specific language governing permissions and\n"
    "limitations under the License.";

constexpr std::string_view kZlibNotice =
    "zlib version 1.3.1, January 22nd, 2024\n"
    "\n"
    "Copyright (C) 1995-2024 Jean-loup Gailly and Mark Adler\n"
    "\n"
    "This software is provided 'as-is', without any express or implied\n"
    "warranty.  In no event will the authors be held liable for any damages\n"
    "arising from the use of this software.\n"
    "\n"
    "Permission is granted to anyone to use this software for any purpose,\n"
    "including commercial applications, and to alter it and redistribute it\n"
    "freely, subject to the following restrictions:\n"
    "\n"
    "1. The origin of this software must not be misrepresented; you must not\n"
    "   claim that you wrote the original software. If you use this software\n"
    "   in a product, an acknowledgment in the product documentation would be\n"
    "   appreciated but is not required.\n"
    "2. Altered source versions must be plainly marked as such, and must not be\n"
    "   misrepresented as being the original software.\n"
    "3. This notice may not be removed or altered from any source distribution.\n"
    "\n"
    "Jean-loup Gailly        Mark Adler\n"
    "jloup@gzip.org          madler@alumni.caltech.edu";

// The web site's origin: the build's web host over https.
std::string siteOrigin() { return "https://" + buildSettings().webHost; }

std::string sitePage(std::string_view language, std::string_view english, std::string_view romanian) {
  return siteOrigin() + "/" + std::string(language == "ro" ? romanian : english) + "/";
}

}  // namespace

LicenseRegistry& appLicenses() {
  static LicenseRegistry registry;
  return registry;
}

void registerLicenses(LicenseRegistry& registry) {
  registry.add({"SoftEther VPN", std::string(kSoftEtherNotice)});
  registry.add({"zlib", std::string(kZlibNotice)});
}

std::string privacyPolicyUri(std::string_view language) {
  return sitePage(language, "privacy-policy", "politica-de-confidentialitate");
}

std::string termsUri(std::string_view language) {
  return sitePage(language, "terms-and-conditions", "termeni-si-conditii");
}

}  // namespace qb::app
