/*
 * Sends the account calls that change something and turns each answer into a WriteResult value.
 * The form calls share _call, which posts the fields and hands the response to a parser built on
 * mapFormAnswer. The diagnostics upload runs its own exchange, because its body is produced in
 * chunks and can be cancelled midway; its chunk source, cancel watcher and calling coroutine share
 * one UploadState. An exception during an exchange becomes WriteUnreachable, and every outcome but
 * success is passed to the log. The client is closed before the result is returned, on success and
 * failure alike.
 */
#include "qb_core/account/account_write_api.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <memory>

#include "qb_core/account/account_answer.hpp"
#include "qb_core/account/json_int.hpp"
#include "qb_core/config/api_origin.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/text_trim.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

// Thrown inside an upload whose cancel signal fired before the next chunk.
struct UploadCancelledSignal : std::exception {
  // Serves only to end the send: diagnosticsUpload catches it like any other exception and
  // recognises a cancel by the shared flag or the token.
  const char* what() const noexcept override { return "SupportUploadCancelled"; }
};

// The body's object, or none for anything else (no JSON, not an object).
std::optional<boost::json::object> answerObject(const std::string& body) {
  // The error code form keeps a body that is not JSON, such as an HTML error page, from throwing.
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// An empty text counts as absent, so callers can fall back to a code of their own. They pass a
// null object when the body held none.
std::optional<std::string> nonEmptyText(const boost::json::object* o, std::string_view key) {
  auto s = json::readString(json::get(o, key));
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// A whole number of seconds: the header when it is one, else the body's
// "retry_after"; a negative one counts as none.
std::optional<std::chrono::seconds> retryAfterOf(const HttpResponse& response,
                                                 const boost::json::object* body) {
  // The body is asked only when the header is missing or no whole number, such as an HTTP date.
  // "-5" is a whole number, so it ends the search with none.
  if (auto header = response.header("retry-after")) {
    std::string_view h = *header;
    bool negative = !h.empty() && h.front() == '-';
    std::string_view digits = negative ? h.substr(1) : h;
    // Fifteen digits always fit a 64-bit number, so stoll cannot throw for overflow; a longer
    // header falls back to the body.
    if (!digits.empty() && digits.size() <= 15 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
      if (negative) return std::nullopt;
      return std::chrono::seconds(std::stoll(std::string(digits)));
    }
  }
  auto n = jsonInt(json::get(body, "retry_after"));
  if (!n || *n < 0) return std::nullopt;
  return std::chrono::seconds(*n);
}

// A reason that is not in code form is dropped without a trace; the refusal itself still stands.
std::optional<std::string> reasonOf(const boost::json::object* o) {
  auto r = json::readString(json::get(o, "reason"));
  if (!r || !HttpAccountWriteApi::isReasonCode(*r)) return std::nullopt;
  return r;
}

// The order of the tests decides the outcome. 407, 5xx, 401 and 429 are settled by the status
// alone, so they need no JSON body; every other status needs a JSON object. `parse` runs only for
// a 200 whose "type" is "success".
template <class T, class Parse>
WriteResult<T> mapFormAnswer(const HttpResponse& response, const Parse& parse) {
  const int status = response.status;
  // 407 is the proxy asking for its own sign-in, so it must not read as a refusal by the service.
  if (status == 407) return WriteUnreachable{httpStatusFailure(407)};
  if (status >= 500) {
    auto o = answerObject(response.body);
    return WriteServerError{status, o ? nonEmptyText(&*o, "error") : std::nullopt};
  }
  // The body is not read here: a 401 gives the same code whatever the service wrote.
  if (status == 401) return WriteRefused{"invalid_credentials", std::nullopt, std::nullopt, std::nullopt};
  if (status == 429) {
    auto o = answerObject(response.body);
    return WriteRateLimited{retryAfterOf(response, o ? &*o : nullptr), std::nullopt};
  }
  // A body that decodeAnswer refuses ends the mapping here, so its failure is reported instead of
  // the status, even for a 404.
  auto decoded = decodeAnswer(response.body);
  if (auto* failure = std::get_if<AccountFailure>(&decoded)) return WriteUnreachable{*failure};
  const auto* answer = json::readObject(&std::get<boost::json::value>(decoded));
  if (!answer) return WriteUnreachable{AccountFailure{FailureKind::format, "Unexpected JSON"}};

  // A 200 of another type passes all the tests below and ends as an HTTP failure with status 200.
  if (status == 200 && json::readString(json::get(answer, "type")) == "success") {
    std::variant<AccountFailure, T> parsed = parse(*answer);
    if (auto* failure = std::get_if<AccountFailure>(&parsed)) return WriteUnreachable{*failure};
    return WriteOk<T>{std::move(std::get<T>(parsed))};
  }
  if (status == 422) {
    const auto* errors = json::readObject(json::get(answer, "errors"));
    // A 422 without field errors is not lost: it goes on to the "error" test below.
    if (errors && !errors->empty()) {
      WriteInvalid invalid;
      for (const auto& member : *errors) {
        const auto& v = member.value();
        // A value that is no text is kept as its JSON form, so a list of messages arrives as one
        // text with brackets and quotes.
        invalid.fieldErrors.emplace_back(std::string(member.key()),
                                         v.is_string() ? std::string(v.get_string()) : json::write(v));
      }
      return invalid;
    }
  }
  if (status >= 400) {
    // A status from 400 up is a refusal only when the service names an error; otherwise only the
    // status is reported, as unreachable.
    if (auto error = nonEmptyText(answer, "error")) {
      WriteRefused refused{std::move(*error), nonEmptyText(answer, "message"), std::nullopt,
                           reasonOf(answer)};
      if (auto at = json::readString(json::get(answer, "available_at")))
        refused.availableAt = parseIsoTime(*at);
      return refused;
    }
  }
  return WriteUnreachable{httpStatusFailure(status)};
}

template <class T>
bool isWriteOk(const WriteResult<T>& r) {
  return std::holds_alternative<WriteOk<T>>(r);
}

// The branch is picked at compile time, so writeFailureDetail is not instantiated for a success.
template <class T>
std::string failureDetailOf(const WriteResult<T>& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, WriteOk<T>>)
          return "";
        else
          return writeFailureDetail(v);
      },
      r);
}

// One line of the log stays one line, whatever the service's codes hold.
std::string oneLine(std::string text) {
  // The cast keeps UTF-8 intact: where char is signed, bytes from 0x80 up would be negative and be
  // blanked as control characters.
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

// The upload's shared state: what the cancel watcher and the chunk loop
// both see.
struct UploadState {
  // Set by the watcher or the chunk source, whichever notices first; it makes a failed send count
  // as cancelled.
  bool cancelled = false;
  // Set by diagnosticsUpload once the exchange is over, so that the watcher leaves instead of
  // closing a client.
  bool finished = false;
  // Borrowed from diagnosticsUpload, which owns the client; null before the client exists and
  // again once the exchange is over.
  HttpClient* client = nullptr;
  // Wakes the watcher when the upload ends without a cancel; otherwise it would go on waiting for
  // the token.
  rt::Notifier ended;
};

// The multipart body as an HTTP body source: 64 KiB at a time into one
// buffer, the cancel signal tested before each chunk, progress after each.
class MultipartBodySource final : public HttpBodySource {
 public:
  MultipartBodySource(SupportMultipart body, std::shared_ptr<UploadState> state,
                      std::optional<rt::CancelToken> cancel, UploadProgress progress)
      : _body(std::move(body)),
        _state(std::move(state)),
        _cancel(std::move(cancel)),
        _progress(std::move(progress)),
        _buffer(HttpAccountWriteApi::kUploadChunk) {}

  std::uint64_t size() const override { return _body.size(); }

  std::string_view next() override {
    // The token is asked directly as well, so a cancel is seen even when the watcher has not run
    // yet.
    if (_cancel && _cancel->isCancelled()) _state->cancelled = true;
    if (_state->cancelled) throw UploadCancelledSignal();
    const std::size_t n = _body.read(_offset, _buffer);
    // Advances by what was really read, so a last chunk shorter than the buffer is counted right.
    _offset += n;
    // The view points into the one buffer and holds only until the next call overwrites it.
    return {_buffer.data(), n};
  }

  void written(std::uint64_t sentSoFar) override {
    if (!_progress) return;
    try {
      _progress(sentSoFar, _body.size());
    } catch (...) {
      // A failing progress display must not fail the upload.
    }
  }

 private:
  SupportMultipart _body;
  std::shared_ptr<UploadState> _state;
  std::optional<rt::CancelToken> _cancel;
  UploadProgress _progress;
  std::vector<char> _buffer;
  std::uint64_t _offset = 0;
};

// Closes the upload's client as soon as the cancel signal fires; ends
// with the upload.
asio::awaitable<void> watchUploadCancel(rt::CancelToken cancel, std::shared_ptr<UploadState> state) {
  using namespace asio::experimental::awaitable_operators;
  while (!state->finished && !cancel.isCancelled()) co_await (cancel.wait() || state->ended.wait());
  // The wait ends on either event, so the flags tell which it was. A finished upload wins, and its
  // client is left alone.
  if (state->finished) co_return;
  // Set before the close, so that the error the close causes in the send is already known to be a
  // cancel.
  state->cancelled = true;
  // A send that waits for the answer asks for no more chunks, so only closing the client can end
  // it.
  if (state->client) state->client->close();
}

}  // namespace

HttpAccountWriteApi::HttpAccountWriteApi(DeviceInfo device, AccountWriteApiOptions options)
    : _device(std::move(device)), _options(std::move(options)) {
  _base = withSlash(_options.base.empty() ? ApiOrigin::appBase(ApiOrigin::resolve()) : _options.base);
}

std::string HttpAccountWriteApi::withSlash(std::string base) {
  auto parsed = boost::urls::parse_uri(base);
  if (parsed && (parsed->encoded_path().empty() || parsed->encoded_path().back() != '/') &&
      !parsed->has_query() && !parsed->has_fragment())
    base += '/';
  return base;
}

// Digits, capitals and blanks are refused: "too_large" passes, "Too large" does not.
bool HttpAccountWriteApi::isReasonCode(std::string_view text) noexcept {
  if (text.empty() || text.size() > 32) return false;
  return text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
}

// Reads the first ten characters and ignores the rest, with no zone conversion:
// "2026-03-07T23:00:00Z" gives March 7 everywhere. The day is not held to the month, so
// "2026-02-30" rolls over to March 2.
std::optional<std::chrono::year_month_day> HttpAccountWriteApi::leadingDate(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (text.size() < at + n) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4);
  auto month = digits(5, 2);
  auto day = digits(8, 2);
  // The order of the tests matters: a day that was read proves at least ten characters, so
  // positions 4 and 7 exist.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  using namespace std::chrono;
  const auto first =
      sys_days(std::chrono::year(*year) / std::chrono::month(static_cast<unsigned>(*month)) / 1);
  return year_month_day(first + days(*day - 1));
}

// Starts the fields of the delete calls and the upload. Registration does not use it, as its form
// has other names for the two values.
FormFields HttpAccountWriteApi::_auth(const Credentials& credentials) {
  return {{"user", credentials.username}, {"parola", credentials.password}};
}

FormFields HttpAccountWriteApi::registrationFields(const RegistrationForm& form) const {
  FormFields f{
      {"mail", form.email},     {"username", form.username},
      {"pass1", form.password}, {"terms", form.termsAccepted ? "1" : "0"},
      {"lang", form.language},
  };
  // A referrer of blanks only counts as none and its field is left out, as "newsletter" is when
  // not wanted; "terms" is sent either way, as "1" or "0".
  const std::string referrer(trimWhitespace(form.referrer));
  if (!referrer.empty()) f.emplace_back("recommended", referrer);
  if (form.newsletter) f.emplace_back("newsletter", "1");
  const auto device = _device.toQuery();
  // The program's own fields go only together with the device's: with an empty device query none
  // of them is sent.
  if (!device.empty()) {
    f.emplace_back("os", std::string(kOs));
    f.emplace_back("dist", _options.distribution);
    f.emplace_back("version", std::string(kProgramVersion));
    f.emplace_back("build", std::string(kBuild));
    f.insert(f.end(), device.begin(), device.end());
  }
  return f;
}

WriteResult<Registration> HttpAccountWriteApi::registerResultOf(const HttpResponse& response,
                                                                std::string_view sentUser) {
  return mapFormAnswer<Registration>(
      response, [&](const boost::json::object& answer) -> std::variant<AccountFailure, Registration> {
        auto user = nonEmptyText(&answer, "user");
        // A success that names no user falls back to the name that was sent.
        return Registration{user ? std::move(*user) : std::string(sentUser)};
      });
}

WriteResult<WriteNothing> HttpAccountWriteApi::plainResultOf(const HttpResponse& response) {
  return mapFormAnswer<WriteNothing>(
      response, [](const boost::json::object&) -> std::variant<AccountFailure, WriteNothing> {
        return WriteNothing{};
      });
}

WriteResult<DeleteRequestResult> HttpAccountWriteApi::deleteRequestResultOf(const HttpResponse& response) {
  return mapFormAnswer<DeleteRequestResult>(
      response, [](const boost::json::object& answer) -> std::variant<AccountFailure, DeleteRequestResult> {
        DeleteRequestResult r;
        // A missing or unreadable date still counts as success and leaves the date unset.
        if (auto at = json::readString(json::get(answer, "scheduled_for"))) r.scheduledFor = leadingDate(*at);
        if (const auto* mailed = json::get(answer, "mailed"); mailed && mailed->is_bool())
          r.mailed = mailed->get_bool();
        return r;
      });
}

// Kept apart from mapFormAnswer because its rules differ: success is a 200 or 201 with the type
// "ok", and a refusal is told by the status even when the body is no JSON. `answer` is null in
// that case.
WriteResult<SupportUploadReceipt> HttpAccountWriteApi::uploadResultOf(const HttpResponse& response) {
  const int status = response.status;
  const auto parsed = answerObject(response.body);
  const boost::json::object* answer = parsed ? &*parsed : nullptr;
  auto refused = [](std::string code, std::optional<std::string> reason = std::nullopt) {
    return WriteRefused{std::move(code), std::nullopt, std::nullopt, std::move(reason)};
  };
  switch (status) {
    case 200:
    case 201: {
      if (!answer || json::readString(json::get(answer, "type")) != "ok")
        return WriteUnreachable{httpStatusFailure(status)};
      auto receipt = SupportUploadReceipt::fromApi(*answer);
      // A success status does not suffice: without a readable receipt the upload is reported as a
      // format failure.
      if (!receipt)
        return WriteUnreachable{
            AccountFailure{FailureKind::format, std::string(SupportUploadReceipt::kNoReference)}};
      return WriteOk<SupportUploadReceipt>{std::move(*receipt)};
    }
    case 407:
      return WriteUnreachable{httpStatusFailure(407)};
    case 400:
      // Of the refusals here only a 400 passes on the service's reason.
      return refused(nonEmptyText(answer, "error").value_or("bad_request"), reasonOf(answer));
    case 401:
      return refused("invalid_credentials");
    case 403:
      return refused(nonEmptyText(answer, "error").value_or("forbidden"));
    case 404:
      return refused("not_found");
    case 411:
      return refused("length_required");
    case 413:
      return refused("payload_too_large");
    case 415:
      return refused("unsupported_media_type");
    case 429: {
      std::optional<std::string> limit;
      // Another limit name is dropped, and the answer still counts as rate-limited.
      if (auto l = json::readString(json::get(answer, "limit")); l == "day" || l == "month") limit = l;
      return WriteRateLimited{retryAfterOf(response, answer), std::move(limit)};
    }
    default:
      break;
  }
  if (status >= 500) return WriteServerError{status, nonEmptyText(answer, "error")};
  // Takes in the statuses without a case of their own: a 409 with the error "busy" becomes a
  // refusal with the code "busy".
  if (auto error = nonEmptyText(answer, "error")) return refused(std::move(*error));
  return WriteUnreachable{httpStatusFailure(status)};
}

std::string HttpAccountWriteApi::_pathOf(std::string_view call) const {
  auto parsed = boost::urls::parse_uri(_base);
  std::string path = parsed ? std::string(parsed->encoded_path()) : std::string();
  return path + std::string(call);
}

void HttpAccountWriteApi::_logFailure(std::string_view path, std::optional<int> status,
                                      const std::string& detail) const {
  if (!_options.log) return;
  std::string line = "account write " + std::string(path) + " failed: ";
  // No status is known when the exchange failed before a response began.
  if (status) line += "HTTP " + std::to_string(*status) + " ";
  line += detail;
  try {
    _options.log->write(oneLine(std::move(line)));
  } catch (...) {
    // The log line is not worth failing the call for.
  }
}

// The arguments are taken by value because the coroutine's frame must own them while it is
// suspended. `parse` runs inside the try, so an exception from it also ends as a result.
template <class T, class Parse>
asio::awaitable<WriteResult<T>> HttpAccountWriteApi::_call(std::string path, FormFields fields, Parse parse,
                                                           std::optional<ProxyConfig> proxy,
                                                           std::chrono::seconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<int> status;
  std::optional<WriteResult<T>> result;
  std::exception_ptr error;
  std::unique_ptr<HttpClient> client;
  try {
    client = proxiedHttpClient(ex, proxy, _options.clientFactory);
    HttpRequest request;
    request.method = "POST";
    request.url = _base + path;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    request.body = formUrlEncode(fields);
    // Records the status as soon as it is known, so the log can name it even when reading the body
    // then fails. The reference stays valid, as `status` lives in this coroutine's frame.
    request.onStatus = [&status](int s) { status = s; };
    auto response = co_await client->send(std::move(request), timeout);
    status = response.status;
    result = parse(response);
  } catch (...) {
    error = std::current_exception();
  }
  // Null when making the client was itself what threw.
  if (client) client->close();
  // No result means an exception was caught, so `error` is set here.
  if (!result) result = WriteUnreachable{exchangeFailure(error)};
  if (!isWriteOk(*result)) _logFailure(_pathOf(path), status, failureDetailOf(*result));
  co_return std::move(*result);
}

// Every argument of a co_await below is a named value: g++ 12 destroys the
// temporaries of a full expression holding co_await twice.
asio::awaitable<WriteResult<Registration>> HttpAccountWriteApi::registerAccount(
    RegistrationForm form, std::optional<ProxyConfig> proxy) {
  auto fields = registrationFields(form);
  std::string path = "register";
  auto parse = [sentUser = form.username](const HttpResponse& r) { return registerResultOf(r, sentUser); };
  co_return co_await _call<Registration>(std::move(path), std::move(fields), std::move(parse),
                                         std::move(proxy));
}

asio::awaitable<WriteResult<WriteNothing>> HttpAccountWriteApi::recover(std::string identifier,
                                                                        std::optional<ProxyConfig> proxy) {
  FormFields fields;
  // No credentials go along: the identifier alone names the account.
  fields.emplace_back("ident", std::move(identifier));
  std::string path = "recover";
  co_return co_await _call<WriteNothing>(std::move(path), std::move(fields), &plainResultOf,
                                         std::move(proxy));
}

asio::awaitable<WriteResult<DeleteRequestResult>> HttpAccountWriteApi::deleteRequest(
    Credentials credentials, bool acknowledged, std::string typedPassword, std::optional<ProxyConfig> proxy) {
  auto fields = _auth(credentials);
  // The password typed for the confirmation travels beside the one in the credentials, each in its
  // own field.
  fields.emplace_back("delete_password", std::move(typedPassword));
  fields.emplace_back("delete_ack", acknowledged ? "1" : "0");
  std::string path = "delete-request";
  co_return co_await _call<DeleteRequestResult>(std::move(path), std::move(fields), &deleteRequestResultOf,
                                                std::move(proxy));
}

asio::awaitable<WriteResult<WriteNothing>> HttpAccountWriteApi::deleteCancel(
    Credentials credentials, std::optional<ProxyConfig> proxy) {
  auto fields = _auth(credentials);
  std::string path = "delete-cancel";
  co_return co_await _call<WriteNothing>(std::move(path), std::move(fields), &plainResultOf,
                                         std::move(proxy));
}

asio::awaitable<WriteResult<SupportUploadReceipt>> HttpAccountWriteApi::diagnosticsUpload(
    Credentials credentials, SupportUploadRequest request, std::optional<rt::CancelToken> cancel,
    UploadProgress progress, std::optional<ProxyConfig> proxy) {
  static constexpr std::string_view kPath = "diagnostics/upload";
  auto ex = co_await asio::this_coro::executor;
  // Shared ownership, since the watcher runs on its own and may still hold the state after this
  // call has returned.
  auto state = std::make_shared<UploadState>();
  std::optional<int> status;
  std::optional<WriteResult<SupportUploadReceipt>> result;
  std::exception_ptr error;
  std::unique_ptr<HttpClient> client;
  try {
    auto fields = _auth(credentials);
    auto own = request.fields();
    fields.insert(fields.end(), own.begin(), own.end());
    SupportFilePart file{request.zip, "application/zip", "package", "diag.zip"};
    auto body = buildSupportMultipart(fields, file, _options.random ? *_options.random : secureRandom());
    // Read now, because the body is moved into its source below.
    const std::string contentType = body.contentType();

    client = proxiedHttpClient(ex, proxy, _options.clientFactory);
    // Set before the watcher starts, so that a cancel finds a client to close.
    state->client = client.get();
    if (cancel) {
      // A signal that fired before the start ends the call before anything is sent.
      if (cancel->isCancelled()) throw UploadCancelledSignal();
      rt::spawn(ex, watchUploadCancel(*cancel, state));
    }
    HttpRequest post;
    post.method = "POST";
    post.url = _base + std::string(kPath);
    post.headers = {{"Content-Type", contentType}};
    post.bodySource =
        std::make_shared<MultipartBodySource>(std::move(body), state, cancel, std::move(progress));
    post.onStatus = [&status](int s) { status = s; };
    auto response = co_await client->send(std::move(post), kUploadTimeout);
    status = response.status;
    result = uploadResultOf(response);
  } catch (...) {
    error = std::current_exception();
  }
  // The flag is set and the pointer cleared before the watcher is woken, so it cannot reach a
  // client that is about to be destroyed.
  state->finished = true;
  state->client = nullptr;
  state->ended.notifyAll();
  if (client) client->close();
  if (!result) {
    // A cancel counts only when there is no result: an answer that was already read stands, even
    // if the signal fired late. The token is asked too, in case neither watcher nor source has set
    // the flag.
    if (state->cancelled || (cancel && cancel->isCancelled()))
      result = WriteUnreachable{SupportUploadCancelled{}};
    else
      result = WriteUnreachable{exchangeFailure(error)};
  }
  if (!isWriteOk(*result)) _logFailure(_pathOf(kPath), status, failureDetailOf(*result));
  co_return std::move(*result);
}

}  // namespace qb
