#include "qb_secret/secret_service_store.hpp"

#include <dbus/dbus.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qb_core/runtime/completer.hpp"

namespace qb {

namespace {

using Kind = SecureStoreError::Kind;
using Clock = std::chrono::steady_clock;

// Entries are items of this schema, as libsecret stores them: the schema's
// name in "xdg:schema", the entry's key in "key", text/plain content.
constexpr const char* kSchema = "net.quillbarrow.Secret";
constexpr const char* kContentType = "text/plain";

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
// The one transfer the store speaks: the secret never crosses the bus in
// the clear.
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

constexpr std::size_t kDhBytes = 128;  // the 1024-bit group's size
constexpr std::size_t kKeyBytes = 16;  // AES-128
constexpr std::size_t kBlock = 16;
// Bounds on what a reply may hold: more is a service gone wrong.
constexpr std::size_t kMaxItems = 64;
constexpr std::size_t kMaxSecretBytes = 64 * 1024;
constexpr long kMaxMessageBytes = 1024 * 1024;

std::string textOfKind(Kind kind) {
  switch (kind) {
    case Kind::unavailable:
      return "Secret Service unavailable";
    case Kind::locked:
      return "Secret Service collection is locked";
    case Kind::refused:
      return "Secret Service refused access";
    case Kind::timedOut:
      return "Secret Service did not answer in time";
    case Kind::failed:
      break;
  }
  return "Secret Service failed";
}

// What a peer wrote goes into an error text, which is logged: printable
// ASCII only, and not much of it.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 160)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

[[noreturn]] void fail(Kind kind, std::string_view detail = {}) {
  std::string what = textOfKind(kind);
  if (!detail.empty()) what += " (" + printable(detail) + ")";
  throw SecureStoreError(kind, what);
}

[[noreturn]] void junk(std::string_view what) {
  fail(Kind::failed, "unexpected answer: " + std::string(what));
}

[[noreturn]] void failLocked() { fail(Kind::locked, "the unlock prompt was dismissed"); }

Kind kindOfError(std::string_view name) {
  static constexpr std::pair<std::string_view, Kind> kinds[] = {
      {"org.freedesktop.Secret.Error.IsLocked", Kind::locked},
      {"org.freedesktop.DBus.Error.ServiceUnknown", Kind::unavailable},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", Kind::unavailable},
      {"org.freedesktop.DBus.Error.NoServer", Kind::unavailable},
      {"org.freedesktop.DBus.Error.FileNotFound", Kind::unavailable},
      {"org.freedesktop.DBus.Error.Disconnected", Kind::unavailable},
      {"org.freedesktop.DBus.Error.NotSupported", Kind::unavailable},
      {"org.freedesktop.DBus.Error.AccessDenied", Kind::refused},
      {"org.freedesktop.DBus.Error.AuthFailed", Kind::refused},
      {"org.freedesktop.DBus.Error.Timeout", Kind::timedOut},
      {"org.freedesktop.DBus.Error.TimedOut", Kind::timedOut},
      {"org.freedesktop.DBus.Error.NoReply", Kind::timedOut},
  };
  for (const auto& [known, kind] : kinds)
    if (name == known) return kind;
  if (name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) return Kind::unavailable;
  return Kind::failed;
}

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct ConnectionClose {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

Message newCall(const char* destination, const std::string& path, const char* interface, const char* member) {
  Message call(dbus_message_new_method_call(destination, path.c_str(), interface, member));
  if (!call) fail(Kind::failed, "out of memory");
  return call;
}

// Text sent on the bus must be valid UTF-8 without NUL: libdbus aborts the
// process on anything else.
void checkText(std::string_view text) {
  const std::string copy(text);
  DBusError error;
  dbus_error_init(&error);
  const bool valid = copy.size() == std::strlen(copy.c_str()) && dbus_validate_utf8(copy.c_str(), &error);
  dbus_error_free(&error);
  if (!valid) fail(Kind::failed, "a key that is not text");
}

// Appending to a message; libdbus fails only for want of memory.
class Out {
 public:
  explicit Out(DBusMessage* message) { dbus_message_iter_init_append(message, &_it); }
  void string(const std::string& text) { basic(DBUS_TYPE_STRING, text.c_str()); }
  void path(const std::string& path) { basic(DBUS_TYPE_OBJECT_PATH, path.c_str()); }
  void boolean(bool value) {
    const dbus_bool_t b = value ? TRUE : FALSE;
    check(dbus_message_iter_append_basic(&_it, DBUS_TYPE_BOOLEAN, &b));
  }
  void paths(const std::vector<std::string>& paths) {
    Out array = open(DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING);
    for (const auto& path : paths) array.path(path);
    close(array);
  }
  void bytes(const unsigned char* data, std::size_t size) {
    Out array = open(DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING);
    const unsigned char* start = data;
    check(dbus_message_iter_append_fixed_array(&array._it, DBUS_TYPE_BYTE, &start, static_cast<int>(size)));
    close(array);
  }
  void attributes(const std::vector<std::pair<std::string, std::string>>& attributes) {
    Out array = open(DBUS_TYPE_ARRAY, "{ss}");
    for (const auto& [name, value] : attributes) {
      Out entry = array.open(DBUS_TYPE_DICT_ENTRY, nullptr);
      entry.string(name);
      entry.string(value);
      array.close(entry);
    }
    close(array);
  }
  Out open(int type, const char* signature) {
    Out sub;
    check(dbus_message_iter_open_container(&_it, type, signature, &sub._it));
    return sub;
  }
  void close(Out& sub) { check(dbus_message_iter_close_container(&_it, &sub._it)); }

 private:
  Out() = default;
  void basic(int type, const char* value) { check(dbus_message_iter_append_basic(&_it, type, &value)); }
  static void check(dbus_bool_t ok) {
    if (!ok) fail(Kind::failed, "out of memory");
  }
  DBusMessageIter _it{};
};

// Reading a reply: every step checks the type it takes, so that an answer
// of another shape is an error, never a wrong read.
class In {
 public:
  explicit In(DBusMessage* message) {
    if (!dbus_message_iter_init(message, &_it)) _empty = true;
  }
  int type() { return _empty ? DBUS_TYPE_INVALID : dbus_message_iter_get_arg_type(&_it); }
  std::string path() { return basicString(DBUS_TYPE_OBJECT_PATH); }
  std::string string() { return basicString(DBUS_TYPE_STRING); }
  bool boolean() {
    expect(DBUS_TYPE_BOOLEAN);
    dbus_bool_t value = FALSE;
    dbus_message_iter_get_basic(&_it, &value);
    dbus_message_iter_next(&_it);
    return value != FALSE;
  }
  // The signature of the value at hand, such as "a{ss}".
  std::string signature() {
    if (type() == DBUS_TYPE_INVALID) return {};
    char* text = dbus_message_iter_get_signature(&_it);
    if (!text) fail(Kind::failed, "out of memory");
    std::string out(text);
    dbus_free(text);
    return out;
  }
  In enter(int type) {
    expect(type);
    In sub;
    dbus_message_iter_recurse(&_it, &sub._it);
    sub._empty = sub.type() == DBUS_TYPE_INVALID;
    dbus_message_iter_next(&_it);
    return sub;
  }
  // The first `most` paths of an array of paths.
  std::vector<std::string> paths(std::size_t most) {
    In array = enter(DBUS_TYPE_ARRAY);
    std::vector<std::string> out;
    while (array.type() != DBUS_TYPE_INVALID && out.size() < most) out.push_back(array.path());
    return out;
  }
  std::vector<unsigned char> bytes(std::size_t most) {
    expect(DBUS_TYPE_ARRAY);
    if (dbus_message_iter_get_element_type(&_it) != DBUS_TYPE_BYTE) junk("not bytes");
    DBusMessageIter sub;
    dbus_message_iter_recurse(&_it, &sub);
    const unsigned char* data = nullptr;
    int size = 0;
    dbus_message_iter_get_fixed_array(&sub, &data, &size);
    if (size < 0 || static_cast<std::size_t>(size) > most) junk("too many bytes");
    dbus_message_iter_next(&_it);
    return {data, data + size};
  }

 private:
  In() = default;
  void expect(int type) {
    if (this->type() != type) junk("a value of another type");
  }
  std::string basicString(int type) {
    expect(type);
    const char* value = nullptr;
    dbus_message_iter_get_basic(&_it, &value);
    dbus_message_iter_next(&_it);
    return value ? value : "";
  }
  DBusMessageIter _it{};
  bool _empty = false;
};

// The session bus's address; none when there is no session bus to reach.
std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  char* escaped = dbus_address_escape_value(socket.c_str());
  if (!escaped) return {};
  std::string out = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  return out;
}

struct CallTimes {
  Clock::time_point deadline;
  Clock::time_point promptDeadline;
};

// One private connection to the session bus for one store call: its own
// queue, read here and nowhere else, so that no thread of the bus library
// runs and a late answer to a call given up lands on a connection that is
// gone. Every wait ends by the call's deadline, or, once an unlock prompt
// is open, by the prompt's.
class Bus {
 public:
  explicit Bus(const SecretServiceStore::Options& options) {
    const auto now = Clock::now();
    _times = {now + options.limit, now + std::max(options.promptLimit, options.limit)};
    const std::string address = sessionBusAddress();
    if (address.empty()) fail(Kind::unavailable, "no session bus");
    DBusError error;
    dbus_error_init(&error);
    _connection.reset(dbus_connection_open_private(address.c_str(), &error));
    if (!_connection) {
      const std::string why = error.message ? error.message : "cannot connect to the session bus";
      dbus_error_free(&error);
      fail(Kind::unavailable, why);
    }
    dbus_connection_set_exit_on_disconnect(_connection.get(), FALSE);
    dbus_connection_set_max_message_size(_connection.get(), kMaxMessageBytes);
    dbus_connection_set_max_received_size(_connection.get(), 4 * kMaxMessageBytes);
    // The bus's own greeting, within the deadline (libdbus's own waits
    // without one).
    Message hello = newCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
    Message reply = roundTrip(std::move(hello), false);
    In(reply.get()).string();
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A call to the Secret Service; its reply, or the error it answered
  // thrown by kind.
  Message call(const std::string& path, const char* interface, const char* member,
               const std::function<void(Out&)>& arguments = {}) {
    Message call = newCall(kServiceName, path, interface, member);
    if (arguments) {
      Out out(call.get());
      arguments(out);
    }
    return roundTrip(std::move(call), true);
  }

  // Shows the prompt at `path` and waits for its Completed signal: the
  // person in front of the screen is asked, and gets the prompt's time.
  // The signal's result, or none when the prompt was dismissed.
  std::optional<Message> prompt(const std::string& path) {
    // Only the service's own signal for this prompt counts, not another
    // peer's of the same name.
    const std::string rule = "type='signal',sender='" + _service + "',interface='" + kPromptInterface +
                             "',member='Completed',path='" + path + "'";
    addMatch(rule);
    // The service's name changing hands while the person is asked (the
    // daemon died): no Completed will come, the call ends at once.
    addMatch(std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',interface='" +
             DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',path='" + DBUS_PATH_DBUS + "',arg0='" +
             kServiceName + "'");
    _awaited = path;
    _prompting = true;
    call(path, kPromptInterface, "Prompt", [](Out& out) { out.string(""); });
    while (!_completed) step();
    Message completed = std::move(_completed);
    _awaited.clear();
    In in(completed.get());
    if (in.boolean()) return std::nullopt;
    return completed;
  }

  // Sends without waiting, and without failing (closing the session: the
  // service also ends it when the connection goes).
  void tell(const std::string& path, const char* interface, const char* member) noexcept {
    Message call(dbus_message_new_method_call(kServiceName, path.c_str(), interface, member));
    if (!call) return;
    dbus_message_set_no_reply(call.get(), TRUE);
    // One write that does not wait: a bus that reads nothing holds no one.
    dbus_connection_send(_connection.get(), call.get(), nullptr);
    dbus_connection_read_write(_connection.get(), 0);
  }

 private:
  void addMatch(const std::string& rule) {
    Message match = newCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
    Out(match.get()).string(rule);
    roundTrip(std::move(match), false);
  }

  Clock::time_point deadline() const { return _prompting ? _times.promptDeadline : _times.deadline; }

  Message roundTrip(Message call, bool toService) {
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(_connection.get(), call.get(), &serial)) fail(Kind::failed, "out of memory");
    _replyTo = serial;
    while (!_reply) step();
    Message reply = std::move(_reply);
    if (toService) {
      // Every answer of one call comes from one service; one that restarted
      // in between knows none of what the call holds.
      const char* sender = dbus_message_get_sender(reply.get());
      if (!sender) junk("no sender");
      if (_service.empty())
        _service = sender;
      else if (_service != sender)
        fail(Kind::unavailable, "the service restarted");
    }
    if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
      const char* name = dbus_message_get_error_name(reply.get());
      std::string detail = name ? name : "an error";
      In in(reply.get());
      if (in.type() == DBUS_TYPE_STRING) detail += ": " + in.string();
      fail(kindOfError(name ? name : ""), detail);
    }
    return reply;
  }

  // Reads what has come and sorts it: the awaited reply, the awaited
  // prompt's end, the connection's end; the rest is dropped.
  void step() {
    while (DBusMessage* raw = dbus_connection_pop_message(_connection.get())) {
      Message message(raw);
      const int type = dbus_message_get_type(raw);
      if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
          dbus_message_get_reply_serial(raw) == _replyTo) {
        _reply = std::move(message);
        _replyTo = 0;
        return;
      }
      if (type != DBUS_MESSAGE_TYPE_SIGNAL) continue;
      if (dbus_message_is_signal(raw, DBUS_INTERFACE_LOCAL, "Disconnected"))
        fail(Kind::unavailable, "the session bus closed the connection");
      const char* sender = dbus_message_get_sender(raw);
      if (_prompting && sender && std::strcmp(sender, DBUS_SERVICE_DBUS) == 0 &&
          dbus_message_is_signal(raw, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (dbus_message_get_args(raw, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                                  DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID) &&
            std::strcmp(name, kServiceName) == 0 && _service != after)
          fail(Kind::unavailable, "the service went away");
        continue;
      }
      if (!_awaited.empty() && dbus_message_is_signal(raw, kPromptInterface, "Completed") &&
          dbus_message_has_path(raw, _awaited.c_str()) && sender && _service == sender) {
        _completed = std::move(message);
        return;
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline() - Clock::now());
    if (left.count() <= 0) fail(Kind::timedOut);
    if (!dbus_connection_read_write(_connection.get(),
                                    static_cast<int>(std::min<long long>(left.count(), 60'000))))
      fail(Kind::unavailable, "the session bus closed the connection");
  }

  Connection _connection;
  CallTimes _times{};
  bool _prompting = false;
  std::string _service;  // the service's unique name, from its first answer
  dbus_uint32_t _replyTo = 0;
  Message _reply;
  std::string _awaited;
  Message _completed;
};

// ---- the transfer's keys ----------------------------------------------------

struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn newBn() {
  Bn n(BN_secure_new());
  if (!n) fail(Kind::failed, "out of memory");
  return n;
}

void check(int ok, const char* what) {
  if (ok != 1) fail(Kind::failed, what);
}

// An open session with the service: its path and the AES key both sides
// derived. The key is wiped when the session goes.
struct Session {
  std::string path;
  std::array<unsigned char, kKeyBytes> key{};
  Bus* bus = nullptr;
  ~Session() {
    OPENSSL_cleanse(key.data(), key.size());
    if (bus && !path.empty() && path != "/") bus->tell(path, kSessionInterface, "Close");
  }
};

// Diffie-Hellman over the 1024-bit MODP group of RFC 2409 with the
// service's half, the shared secret padded to the group's size, HKDF-SHA256
// (no salt, no info) to the AES-128 key.
void openSession(Bus& bus, Session& session) {
  Bn prime = newBn();
  Bn generator = newBn();
  Bn own = newBn();
  Bn ownPublic = newBn();
  if (!BN_get_rfc2409_prime_1024(prime.get())) fail(Kind::failed, "out of memory");
  check(BN_set_word(generator.get(), 2), "out of memory");
  // A private value in [2, p-2].
  Bn range = newBn();
  check(BN_copy(range.get(), prime.get()) ? 1 : 0, "out of memory");
  check(BN_sub_word(range.get(), 3), "out of memory");
  check(BN_priv_rand_range(own.get(), range.get()), "no random numbers");
  check(BN_add_word(own.get(), 2), "out of memory");
  BN_set_flags(own.get(), BN_FLG_CONSTTIME);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_secure_new(), &BN_CTX_free);
  if (!context) fail(Kind::failed, "out of memory");
  check(BN_mod_exp(ownPublic.get(), generator.get(), own.get(), prime.get(), context.get()), "key exchange");
  std::array<unsigned char, kDhBytes> ownBytes{};
  if (BN_bn2binpad(ownPublic.get(), ownBytes.data(), kDhBytes) != static_cast<int>(kDhBytes))
    fail(Kind::failed, "key exchange");

  Message reply = bus.call(kServicePath, kServiceInterface, "OpenSession", [&](Out& out) {
    out.string(kAlgorithm);
    Out variant = out.open(DBUS_TYPE_VARIANT, "ay");
    variant.bytes(ownBytes.data(), ownBytes.size());
    out.close(variant);
  });
  In in(reply.get());
  In output = in.enter(DBUS_TYPE_VARIANT);
  const std::vector<unsigned char> theirBytes = output.bytes(kDhBytes);
  session.path = in.path();
  session.bus = &bus;
  if (session.path == "/") junk("no session");

  Bn theirs = newBn();
  if (theirBytes.empty() || !BN_bin2bn(theirBytes.data(), static_cast<int>(theirBytes.size()), theirs.get()))
    junk("no public key");
  // 1 < theirs < p-1: anything else would fix the shared secret.
  Bn top = newBn();
  check(BN_copy(top.get(), prime.get()) ? 1 : 0, "out of memory");
  check(BN_sub_word(top.get(), 1), "out of memory");
  if (BN_cmp(theirs.get(), BN_value_one()) <= 0 || BN_cmp(theirs.get(), top.get()) >= 0)
    junk("a public key out of range");
  Bn shared = newBn();
  check(BN_mod_exp(shared.get(), theirs.get(), own.get(), prime.get(), context.get()), "key exchange");
  std::array<unsigned char, kDhBytes> sharedBytes{};
  struct Wipe {
    std::array<unsigned char, kDhBytes>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{sharedBytes};
  if (BN_bn2binpad(shared.get(), sharedBytes.data(), kDhBytes) != static_cast<int>(kDhBytes))
    fail(Kind::failed, "key exchange");

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::size_t length = session.key.size();
  if (!kdf || EVP_PKEY_derive_init(kdf.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), sharedBytes.data(), static_cast<int>(sharedBytes.size())) != 1 ||
      EVP_PKEY_derive(kdf.get(), session.key.data(), &length) != 1 || length != session.key.size())
    fail(Kind::failed, "key derivation");
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS#7 padding under a fresh IV.
void encrypt(const Session& session, std::string_view plain, std::array<unsigned char, kBlock>& iv,
             std::vector<unsigned char>& sealed) {
  if (plain.size() > kMaxSecretBytes) fail(Kind::failed, "a value too long");
  check(RAND_bytes(iv.data(), static_cast<int>(iv.size())), "no random numbers");
  Cipher cipher(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  sealed.assign(plain.size() + kBlock, 0);
  int written = 0;
  int last = 0;
  if (!cipher ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, session.key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(cipher.get(), sealed.data(), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), sealed.data() + written, &last) != 1)
    fail(Kind::failed, "encryption");
  sealed.resize(static_cast<std::size_t>(written + last));
}

std::string decrypt(const Session& session, const std::vector<unsigned char>& iv,
                    const std::vector<unsigned char>& sealed) {
  if (iv.size() != kBlock || sealed.empty() || sealed.size() % kBlock != 0)
    junk("a secret of the wrong size");
  Cipher cipher(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(sealed.size() + kBlock, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int last = 0;
  const bool ok =
      cipher &&
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, session.key.data(), iv.data()) == 1 &&
      EVP_DecryptUpdate(cipher.get(), out, &written, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
      EVP_DecryptFinal_ex(cipher.get(), out + written, &last) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    junk("a secret that does not decrypt");
  }
  // Wipe the tail past the text before the string lets it go.
  OPENSSL_cleanse(out + written + last, plain.size() - static_cast<std::size_t>(written + last));
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

// ---- the store's calls ------------------------------------------------------

std::vector<std::pair<std::string, std::string>> attributesOf(const std::string& key) {
  checkText(key);
  return {{"key", key}, {"xdg:schema", kSchema}};
}

struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

Found search(Bus& bus, const std::string& key) {
  const auto attributes = attributesOf(key);
  Message reply =
      bus.call(kServicePath, kServiceInterface, "SearchItems", [&](Out& out) { out.attributes(attributes); });
  In in(reply.get());
  Found found;
  found.unlocked = in.paths(kMaxItems);
  found.locked = in.paths(kMaxItems);
  return found;
}

bool contains(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Unlocks `objects`, through the service's prompt when it shows one. Fails
// as locked when they stay locked: a dismissed prompt, or a service that
// leaves them locked without asking anyone. After a prompt that unlocked,
// the call goes on: the service answers a still locked object as locked.
void unlock(Bus& bus, const std::vector<std::string>& objects) {
  Message reply = bus.call(kServicePath, kServiceInterface, "Unlock", [&](Out& out) { out.paths(objects); });
  In in(reply.get());
  const std::vector<std::string> unlocked = in.paths(kMaxItems);
  const std::string prompt = in.path();
  if (prompt == "/") {
    for (const auto& object : objects)
      if (!contains(unlocked, object)) fail(Kind::locked);
    return;
  }
  std::optional<Message> completed = bus.prompt(prompt);
  if (!completed) failLocked();
  In result(completed->get());
  result.boolean();
  result.enter(DBUS_TYPE_VARIANT).paths(kMaxItems);
}

std::optional<std::string> readEntry(const SecretServiceStore::Options& options, const std::string& key) {
  Bus bus(options);
  const Found found = search(bus, key);
  std::string item;
  if (!found.unlocked.empty()) {
    item = found.unlocked.front();
  } else if (!found.locked.empty()) {
    // Locked: whether it holds the entry is known only once unlocked.
    item = found.locked.front();
    unlock(bus, {item});
  } else {
    return std::nullopt;
  }
  Session session;
  openSession(bus, session);
  Message reply = bus.call(kServicePath, kServiceInterface, "GetSecrets", [&](Out& out) {
    out.paths({item});
    out.path(session.path);
  });
  In in(reply.get());
  if (in.signature() != "a{o(oayays)}") junk("secrets of another shape");
  In secrets = in.enter(DBUS_TYPE_ARRAY);
  for (std::size_t n = 0; n < kMaxItems && secrets.type() == DBUS_TYPE_DICT_ENTRY; ++n) {
    In entry = secrets.enter(DBUS_TYPE_DICT_ENTRY);
    if (entry.path() != item) continue;
    In secret = entry.enter(DBUS_TYPE_STRUCT);
    if (secret.path() != session.path) junk("a secret of another session");
    const std::vector<unsigned char> iv = secret.bytes(kBlock);
    std::vector<unsigned char> sealed = secret.bytes(kMaxSecretBytes + kBlock);
    secret.string();  // its content type: libsecret reads any as text too
    return decrypt(session, iv, sealed);
  }
  // Not even an empty secret: whether the entry exists is not known, and
  // "no such entry" would sign the person out.
  junk("no secret for the item");
}

// The default collection, made when there is none (as libsecret does).
std::string defaultCollection(Bus& bus) {
  Message reply =
      bus.call(kServicePath, kServiceInterface, "ReadAlias", [](Out& out) { out.string("default"); });
  std::string collection = In(reply.get()).path();
  if (collection != "/") return collection;
  Message made = bus.call(kServicePath, kServiceInterface, "CreateCollection", [](Out& out) {
    Out properties = out.open(DBUS_TYPE_ARRAY, "{sv}");
    Out entry = properties.open(DBUS_TYPE_DICT_ENTRY, nullptr);
    entry.string("org.freedesktop.Secret.Collection.Label");
    Out variant = entry.open(DBUS_TYPE_VARIANT, "s");
    variant.string("Default keyring");
    entry.close(variant);
    properties.close(entry);
    out.close(properties);
    out.string("default");
  });
  In in(made.get());
  collection = in.path();
  const std::string prompt = in.path();
  if (collection == "/" && prompt != "/") {
    std::optional<Message> completed = bus.prompt(prompt);
    if (!completed) failLocked();
    In result(completed->get());
    result.boolean();
    collection = result.enter(DBUS_TYPE_VARIANT).path();
  }
  if (collection == "/") fail(Kind::failed, "no default collection");
  return collection;
}

void writeEntry(const SecretServiceStore::Options& options, const std::string& key, std::string value) {
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{value};
  const std::string label = "Quillbarrow " + key;
  const auto attributes = attributesOf(key);
  Bus bus(options);
  const std::string collection = defaultCollection(bus);
  unlock(bus, {collection});
  Session session;
  openSession(bus, session);
  std::array<unsigned char, kBlock> iv{};
  std::vector<unsigned char> sealed;
  encrypt(session, value, iv, sealed);
  Message reply = bus.call(collection, kCollectionInterface, "CreateItem", [&](Out& out) {
    Out properties = out.open(DBUS_TYPE_ARRAY, "{sv}");
    {
      Out entry = properties.open(DBUS_TYPE_DICT_ENTRY, nullptr);
      entry.string("org.freedesktop.Secret.Item.Label");
      Out variant = entry.open(DBUS_TYPE_VARIANT, "s");
      variant.string(label);
      entry.close(variant);
      properties.close(entry);
    }
    {
      Out entry = properties.open(DBUS_TYPE_DICT_ENTRY, nullptr);
      entry.string("org.freedesktop.Secret.Item.Attributes");
      Out variant = entry.open(DBUS_TYPE_VARIANT, "a{ss}");
      variant.attributes(attributes);
      entry.close(variant);
      properties.close(entry);
    }
    out.close(properties);
    Out secret = out.open(DBUS_TYPE_STRUCT, nullptr);
    secret.path(session.path);
    secret.bytes(iv.data(), iv.size());
    secret.bytes(sealed.data(), sealed.size());
    secret.string(kContentType);
    out.close(secret);
    out.boolean(true);  // replace the item of the same attributes
  });
  In in(reply.get());
  const std::string item = in.path();
  const std::string prompt = in.path();
  if (item != "/") return;
  // Neither an item nor a prompt: nothing was stored.
  if (prompt == "/") junk("no item made");
  std::optional<Message> completed = bus.prompt(prompt);
  if (!completed) failLocked();
  In result(completed->get());
  result.boolean();
  if (result.enter(DBUS_TYPE_VARIANT).path() == "/") junk("no item made");
}

void removeEntry(const SecretServiceStore::Options& options, const std::string& key) {
  Bus bus(options);
  const Found found = search(bus, key);
  std::vector<std::string> items = found.unlocked;
  if (!found.locked.empty()) {
    unlock(bus, found.locked);
    items.insert(items.end(), found.locked.begin(), found.locked.end());
  }
  for (const auto& item : items) {
    Message reply = bus.call(item, kItemInterface, "Delete");
    const std::string prompt = In(reply.get()).path();
    if (prompt != "/" && !bus.prompt(prompt)) failLocked();
  }
}

// Runs a job's call and hands its outcome to the loop that waits for it,
// unless that waiter is gone. Only the loop's thread touches `done`.
template <class T>
struct OffLoop {
  std::mutex mutex;
  bool waiting = true;
  boost::asio::any_io_executor executor;
  rt::Completer<T> done;

  void deliver(std::function<void(rt::Completer<T>&)> finish, const std::shared_ptr<OffLoop>& self) {
    std::lock_guard lock(mutex);
    if (!waiting) return;
    boost::asio::post(executor, [self, finish = std::move(finish)] { finish(self->done); });
  }
};

}  // namespace

// The store's one worker thread: runs the jobs in order, at most kMaxQueued
// waiting. Started with the first job; it ends once the store is gone and
// the job it runs has returned (a hung call is given up by its limit).
struct SecretServiceStore::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void(bool stopped)>> jobs;
  bool running = false;
  bool stopping = false;

  // False when the queue is full or the thread cannot start.
  static bool submit(const std::shared_ptr<Worker>& self, std::function<void(bool)> job) {
    std::lock_guard lock(self->mutex);
    if (self->stopping || self->jobs.size() >= kMaxQueued) return false;
    if (!self->running) {
      try {
        std::thread([self] { self->loop(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      self->running = true;
    }
    self->jobs.push_back(std::move(job));
    self->wake.notify_one();
    return true;
  }

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      const bool stopped = stopping;
      lock.unlock();
      job(stopped);
      // The key exchange's random numbers leave per-thread state in the
      // crypto library (its generators, its error queue), freed only when
      // the thread ends. This thread is detached and may still be ending
      // when the program exits: nothing of it stays past its job.
      OPENSSL_thread_stop();
      lock.lock();
    }
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    wake.notify_all();
  }
};

namespace {

// Runs `call` on the worker and waits for it without holding the loop.
template <class T>
boost::asio::awaitable<T> onWorker(std::shared_ptr<SecretServiceStore::Worker> worker,
                                   std::function<T()> call) {
  auto shared = std::make_shared<OffLoop<T>>();
  shared->executor = co_await boost::asio::this_coro::executor;
  struct StopWaiting {
    std::shared_ptr<OffLoop<T>> s;
    ~StopWaiting() {
      std::lock_guard lock(s->mutex);
      s->waiting = false;
    }
  } stopWaiting{shared};
  const bool queued =
      SecretServiceStore::Worker::submit(worker, [shared, call = std::move(call)](bool stopped) {
        std::exception_ptr error;
        std::optional<T> value;
        if (stopped) {
          error = std::make_exception_ptr(SecureStoreError(Kind::unavailable, textOfKind(Kind::unavailable)));
        } else {
          try {
            value.emplace(call());
          } catch (...) {
            error = std::current_exception();
          }
        }
        shared->deliver(
            [error, value = std::move(value)](rt::Completer<T>& done) mutable {
              if (error)
                done.fail(error);
              else
                done.complete(std::move(*value));
            },
            shared);
      });
  if (!queued) throw SecureStoreError(Kind::failed, "Secret Service busy: too many calls waiting");
  co_return co_await shared->done.wait();
}

}  // namespace

SecretServiceStore::SecretServiceStore() : SecretServiceStore(Options{}) {}

SecretServiceStore::SecretServiceStore(Options options)
    : _options(options), _worker(std::make_shared<Worker>()) {}

SecretServiceStore::~SecretServiceStore() { _worker->stop(); }

std::optional<std::string> SecretServiceStore::read(std::string_view key) {
  return readEntry(_options, std::string(key));
}

void SecretServiceStore::write(std::string_view key, std::string_view value) {
  writeEntry(_options, std::string(key), std::string(value));
}

void SecretServiceStore::remove(std::string_view key) { removeEntry(_options, std::string(key)); }

// Each job is named before the co_await: GCC 12 miscompiles a capturing
// lambda temporary in an expression that awaits.
boost::asio::awaitable<std::optional<std::string>> SecretServiceStore::readAsync(std::string key) {
  std::function<std::optional<std::string>()> job = [options = _options, key = std::move(key)] {
    return readEntry(options, key);
  };
  co_return co_await onWorker<std::optional<std::string>>(_worker, std::move(job));
}

boost::asio::awaitable<void> SecretServiceStore::writeAsync(std::string key, std::string value) {
  // The job's copy of the value is wiped when the last holder lets it go.
  std::shared_ptr<std::string> held(new std::string(std::move(value)), [](std::string* text) {
    std::fill(text->begin(), text->end(), '\0');
    delete text;
  });
  std::function<bool()> job = [options = _options, key = std::move(key), held] {
    writeEntry(options, key, *held);
    return true;
  };
  co_await onWorker<bool>(_worker, std::move(job));
}

boost::asio::awaitable<void> SecretServiceStore::removeAsync(std::string key) {
  std::function<bool()> job = [options = _options, key = std::move(key)] {
    removeEntry(options, key);
    return true;
  };
  co_await onWorker<bool>(_worker, std::move(job));
}

}  // namespace qb
