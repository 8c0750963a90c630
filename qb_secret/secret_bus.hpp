#pragma once

// The bus under the keyring store: one private libdbus-1 connection per
// store call with its deadlines and its watch on an unlock prompt, the
// writers and readers of its messages, and its errors by kind.

#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb_secret/secret_service_store.hpp"

namespace qb::secret_detail {

using Kind = SecureStoreError::Kind;
using Clock = std::chrono::steady_clock;

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
// Bounds on what a reply may hold: more is a service gone wrong.
constexpr long kMaxMessageBytes = 1024 * 1024;

// Failures are thrown as SecureStoreError: the kind's own text, then what
// went wrong, a peer's words made printable.
std::string textOfKind(Kind kind);
[[noreturn]] void fail(Kind kind, std::string_view detail = {});
[[noreturn]] void junk(std::string_view what);
[[noreturn]] void failLocked();
// The kind of a D-Bus error by its name.
Kind kindOfError(std::string_view name);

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

Message newCall(const char* destination, const std::string& path, const char* interface, const char* member);

// Text sent on the bus must be valid UTF-8 without NUL: libdbus aborts the
// process on anything else.
void checkText(std::string_view text);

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
std::string sessionBusAddress();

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

}  // namespace qb::secret_detail
