/*
 * Runs the openssl program in a temporary folder to make a CA and a server certificate signed by
 * it. The order is fixed: the extension file, the CA, the server's key and request, and last the
 * signing, which reads all of them. The CA certificate is then held in memory, while the server
 * certificate and key stay files that vanish with the object.
 */
#include "qb_core/testing/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qb::testing {

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test CA: command failed: " + command);
}

}  // namespace

TestCa::TestCa() : TestCa(std::vector<std::string>{}) {}

TestCa::TestCa(const std::vector<std::string>& extraDnsNames) {
  const std::string d = _dir.path();
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& n : extraDnsNames) {
    // A comma or line break in a name would start another entry or setting in ext.cnf, so such
    // names are refused before openssl runs.
    if (n.empty() ||
        n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos)
      throw std::invalid_argument("test CA: unusable name");
    names += ",DNS:" + n;
  }
  std::ofstream(d + "/ext.cnf") << "subjectAltName=" << names
                                << "\n"
                                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                   "extendedKeyUsage=serverAuth\n";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=qb-test-ca"
      " -keyout " +
      d + "/ca.key -out " + d + "/ca.pem");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + d +
      "/server.key -out " + d + "/server.csr");
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial" + " -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  std::ifstream in(d + "/ca.pem");
  std::ostringstream pem;
  pem << in.rdbuf();
  _caPem = pem.str();
  _serverCert = d + "/server.pem";
  _serverKey = d + "/server.key";
}

}  // namespace qb::testing
