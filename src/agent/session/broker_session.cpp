#include "session/broker_session.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "build_config.h"
#include "conf.h"
#include "files.h"
#include "json_text.h"
#include "log.h"
#include "server.h"
#include "tasks.h"
#include "unique_resource.h"

namespace ombrix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kReportTopic[] = "equipment/report_status";
constexpr std::chrono::milliseconds kConnectTimeLimit{std::chrono::seconds(30)};
constexpr int kLevel311 = 4;  // the protocol levels of a CONNECT
constexpr int kLevel31 = 3;

thread_local bool tlInHandler = false;

// Marks the thread that runs the message handlers while one of them runs on it.
struct HandlerScope {
  HandlerScope() { tlInHandler = true; }
  ~HandlerScope() { tlInHandler = false; }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

// The refusals of a CONNACK, by return code (MQTT 3.1.1, 3.2.2.3).
const char* connackText(int code) {
  switch (code) {
    case 1:
      return "versão de protocolo inaceitável";
    case 2:
      return "identificador rejeitado";
    case 3:
      return "servidor indisponível";
    case 4:
      return "usuário ou senha incorretos";
    case 5:
      return "não autorizado";
    default:
      return nullptr;
  }
}

// "erro MQTT [code]: text", the form of every failure of the connection in the log.
Error mqttError(int code, const std::string& text) {
  return Error::New(fmt::format("erro MQTT [{}]: {}", code, text));
}

// The host and the port of "tcp://host:port" or "ssl://host:port" (an IPv6 host in brackets).
struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = 0;
};

std::optional<BrokerAddress> parseBrokerURL(const std::string& url) {
  BrokerAddress a;
  std::string_view rest(url);
  if (rest.starts_with("ssl://")) {
    a.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("tcp://")) {
    rest.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string_view port = rest.substr(colon + 1);
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || ec != std::errc() || ptr != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  a.host = std::string(host);
  a.port = static_cast<int>(value);
  return a;
}

// The outcome of one piece of work done on the connection's thread (an attempt, a
// publication), for the task that waits for it.
class Outcome {
 public:
  void Set(Error err, int code = 0) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    code_ = code;
    cv_.notify_all();
  }
  // Waits at most max; nullopt when the outcome did not come in time.
  std::optional<Error> WaitFor(std::chrono::milliseconds max) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, max, [&] { return done_; })) return std::nullopt;
    return err_;
  }
  Error Wait(int& code) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    code = code_;
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  int code_ = 0;
};

void destroyClient(mosquitto* m) {
  mosquitto_destroy(m);
}
using UniqueClient = UniqueResource<mosquitto*, destroyClient, nullptr>;

}  // namespace

// The one connection to the broker, driven by a poll loop on a thread of its own. The thread
// sleeps until the socket has traffic, a task hands it work, or the keep-alive is due, so an
// idle connection costs a few wake-ups a minute. Only this thread touches the MQTT client;
// other tasks hand it jobs. The message handlers run on it too, one at a time in arrival order.
class BrokerSession::Link {
 public:
  Link(BrokerSession& session, const BrokerTimings& timings)
      : session_(session), timings_(timings) {}
  ~Link() { Stop(false); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the thread for the broker at url; false (and logged) when it cannot run.
  Error Start(const std::string& url, const BrokerIdentity& identity, std::string will_topic,
              std::string will_payload) {
    const auto address = parseBrokerURL(url);
    if (!address) return Error::New("endereço do servidor MQTT inválido: " + url);
    address_ = *address;
    user_ = identity.EquipmentID;
    password_ = identity.EquipmentUUID;
    willTopic_ = std::move(will_topic);
    willPayload_ = std::move(will_payload);
    static std::once_flag library;
    std::call_once(library, [] { mosquitto_lib_init(); });
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return ErrnoError("eventfd", errno);
    {
      std::lock_guard lock(jobsMu_);
      running_ = true;
    }
    if (Liveness* liveness = session_.options_.liveness) {
      heartbeat_ = liveness->Join("sessão MQTT", [this] { wakeUp(); });
    }
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      std::lock_guard lock(jobsMu_);
      running_ = false;
      return Error::New(e.what());
    }
    return {};
  }

  // Ends the thread: with a disconnect first when asked (the broker then keeps the will to
  // itself). Waiting tasks get an error.
  void Stop(bool disconnect) {
    {
      std::lock_guard lock(jobsMu_);
      if (!running_) return;
      stopRequested_ = true;
      disconnectOnStop_ = disconnect;
    }
    wakeUp();
    if (thread_.joinable()) thread_.join();
    heartbeat_ = Heartbeat();
  }

  // A job for the thread: run(true) there, or run(false) at once when the thread no longer
  // runs (or when it ends before the job's turn), so a waiting task always hears back.
  using Job = std::function<void(bool run)>;
  void Post(Job job) {
    {
      std::lock_guard lock(jobsMu_);
      if (running_ && !stopRequested_) {
        jobs_.push_back(std::move(job));
        job = nullptr;
      }
    }
    if (job) {
      job(false);
    } else {
      wakeUp();
    }
  }

  // One connection attempt with the given protocol level; the outcome comes with the broker's
  // answer, a failure, or the end of the connect time limit.
  void Connect(int level, std::chrono::milliseconds limit, std::shared_ptr<Outcome> out) {
    Post([this, level, limit, out](bool run) {
      if (!run) return out->Set(Error::New("a sessão terminou"), -1);
      beginAttempt(level, limit, out);
    });
  }

  void Publish(std::string topic, std::string payload, int qos, bool retained,
               std::shared_ptr<Outcome> out) {
    Post([this, topic = std::move(topic), payload = std::move(payload), qos, retained,
          out](bool run) {
      if (!run) return out->Set(Error::New("cliente MQTT não conectado"));
      if (state_ != State::connected) return out->Set(Error::New("cliente MQTT não conectado"));
      int mid = 0;
      const int rc =
          mosquitto_publish(client_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), qos, retained);
      if (rc != MOSQ_ERR_SUCCESS) return out->Set(mqttError(rc, mosquitto_strerror(rc)));
      // QoS 0 is done once written; the others when the broker has acknowledged them.
      if (qos == 0) return out->Set({});
      pending_[mid] = out;
    });
  }

  // Forgets a publication whose waiter gave up.
  void Forget(const std::shared_ptr<Outcome>& out) {
    Post([this, out](bool run) {
      if (!run) return;
      std::erase_if(pending_, [&](const auto& entry) { return entry.second == out; });
    });
  }

  // Runs fn on this thread once delay has passed, unless the thread ends first. fn must return
  // at once (it starts a task): a wait that needs no thread of its own.
  void After(std::chrono::milliseconds delay, std::function<void()> fn) {
    Post([this, due = Clock::now() + delay, fn = std::move(fn)](bool run) mutable {
      if (run) timers_.emplace(due, std::move(fn));
    });
  }

  void Subscribe(std::string topic, int qos) {
    Post([this, topic = std::move(topic), qos](bool run) {
      if (!run || state_ != State::connected) return;
      const int rc = mosquitto_subscribe(client_.get(), nullptr, topic.c_str(), qos);
      if (rc != MOSQ_ERR_SUCCESS) {
        LogEntry{.Level = kDebug,
                 .Msg = "Erro ao assinar os tópicos: ",
                 .DebugData = mosquitto_strerror(rc)}
            .New();
      }
    });
  }

 private:
  enum class State { idle, connecting, connected };

  void wakeUp() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  int socket() const { return client_ ? mosquitto_socket(client_.get()) : -1; }

  // A new client with the session's fixed options.
  Error createClient() {
    client_ = UniqueClient(mosquitto_new(nullptr, true, this));
    mosquitto* m = client_.get();
    if (!m) return ErrnoError("mosquitto_new", errno);
    mosquitto_connect_callback_set(
        m, [](mosquitto*, void* self, int rc) { static_cast<Link*>(self)->onConnack(rc); });
    mosquitto_disconnect_callback_set(
        m, [](mosquitto*, void* self, int rc) { static_cast<Link*>(self)->onDisconnect(rc); });
    mosquitto_publish_callback_set(
        m, [](mosquitto*, void* self, int mid) { static_cast<Link*>(self)->onPublished(mid); });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Link*>(self)->onMessage(msg);
    });
    mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
      // The library's error lines (OpenSSL's among them) explain the next failure.
      if ((level & MOSQ_LOG_ERR) && text) static_cast<Link*>(self)->lastLibraryError_ = text;
    });
    // Small packets (a presence report, an acknowledgement) must not wait for the peer's
    // delayed ACK.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    int rc = mosquitto_username_pw_set(m, user_.c_str(), password_.c_str());
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_will_set(m, willTopic_.c_str(), static_cast<int>(willPayload_.size()),
                              willPayload_.data(), 1, true);
    }
    if (rc == MOSQ_ERR_SUCCESS && address_.tls) {
      // The system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured); the library
      // checks the host name against the certificate unless told it is insecure, which it
      // never is here.
      rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      client_.reset();
      return mqttError(rc, mosquitto_strerror(rc));
    }
    return {};
  }

  void beginAttempt(int level, std::chrono::milliseconds limit, std::shared_ptr<Outcome> out) {
    if (state_ != State::idle)
      return out->Set(Error::New("outra tentativa de conexão em curso"), -1);
    if (!client_) {
      if (Error err = createClient(); !err.ok()) return out->Set(err, -1);
    }
    mosquitto* m = client_.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION,
                         level == kLevel31 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
    lastLibraryError_.clear();
    errno = 0;
    const int rc = mosquitto_connect(m, address_.host.c_str(), address_.port,
                                     static_cast<int>(timings_.keepAlive.count()));
    if (rc != MOSQ_ERR_SUCCESS) {
      std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                         : rc == MOSQ_ERR_TLS ? "falha na conexão TCP/TLS"
                                              : mosquitto_strerror(rc);
      if (!lastLibraryError_.empty()) text += fmt::format(" ({})", Trim(lastLibraryError_));
      client_.reset();  // whatever it holds of the failed attempt goes with it
      return out->Set(mqttError(-1, text), -1);
    }
    // The library opens its socket without close-on-exec: a program started meanwhile as a
    // desktop user would hold the broker connection, and with it the agent's commands.
    if (const int fd = socket(); fd >= 0) {
      if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC)) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    state_ = State::connecting;
    attempt_ = std::move(out);
    attemptLimit_ = limit;
    attemptDeadline_ = Clock::now() + limit;
    lastIn_ = lastOut_ = Clock::now();
  }

  // Ends an attempt that had no answer in time: the client goes (closing its socket without a
  // disconnect) and the next attempt starts with a fresh one.
  void abandonAttempt() {
    const std::string text =
        fmt::format("a tentativa de conexão não terminou em {} ms", attemptLimit_.count());
    LogWarning("Cliente MQTT substituído: " + text);
    client_.reset();
    state_ = State::idle;
    if (auto out = std::exchange(attempt_, nullptr)) out->Set(Error::New(text), -1);
  }

  void onConnack(int rc) {
    if (state_ != State::connecting) return;
    auto out = std::exchange(attempt_, nullptr);
    if (rc == 0) {
      state_ = State::connected;
      pingDeadline_.reset();
      if (out) out->Set({}, 0);
      RunGuarded("conexão MQTT", [&] { session_.connected(); });
      return;
    }
    // The library closes the connection after a refusal; the state follows in onDisconnect.
    std::string text = mosquitto_connack_string(rc);
    if (const char* refusal = connackText(rc))
      text += fmt::format(" (conexão recusada: {})", refusal);
    if (out) out->Set(mqttError(rc, text), rc);
  }

  void onDisconnect(int rc) {
    const State was = std::exchange(state_, State::idle);
    pingDeadline_.reset();
    failPending("conexão perdida");
    if (was == State::connecting) {
      std::string text = rc == MOSQ_ERR_SUCCESS ? "conexão encerrada" : mosquitto_strerror(rc);
      if (!lastLibraryError_.empty()) text += fmt::format(" ({})", Trim(lastLibraryError_));
      if (auto out = std::exchange(attempt_, nullptr)) out->Set(mqttError(-1, text), -1);
      return;
    }
    if (was != State::connected) return;
    std::string cause = std::exchange(lossCause_, "");
    if (cause.empty()) cause = rc == MOSQ_ERR_SUCCESS ? "conexão perdida" : mosquitto_strerror(rc);
    RunGuarded("conexão MQTT perdida", [&] { session_.onConnectionLost(cause); });
  }

  void onPublished(int mid) {
    const auto it = pending_.find(mid);
    if (it == pending_.end()) return;
    it->second->Set({});
    pending_.erase(it);
  }

  void onMessage(const mosquitto_message* m) {
    if (!m || !m->topic || state_ != State::connected) return;
    BrokerMessage message{
        .Topic = m->topic,
        .Payload = std::string(static_cast<const char*>(m->payload),
                               m->payload ? static_cast<size_t>(m->payloadlen) : 0u),
        .QoS = m->qos,
        .Retained = m->retain};
    RunGuarded("mensagem MQTT", [&] { session_.onMessage(message); });
  }

  void failPending(const std::string& why) {
    for (auto& [mid, out] : pending_) out->Set(Error::New(why));
    pending_.clear();
  }

  // Runs the jobs handed over so far; false when the thread is to end.
  bool runJobs() {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(jobsMu_);
      jobs.swap(jobs_);
      if (stopRequested_) {
        running_ = false;
      }
    }
    const bool stopping = !running();
    for (Job& job : jobs) job(!stopping);
    return !stopping;
  }

  bool running() {
    std::lock_guard lock(jobsMu_);
    return running_;
  }

  // Milliseconds since the socket last sent and last received data. The kernel's count sees
  // every packet, those the library writes inside its own calls included.
  std::pair<Clock::duration, Clock::duration> sinceTraffic() const {
    const auto now = Clock::now();
    tcp_info info{};
    socklen_t len = sizeof info;
    if (const int fd = socket();
        fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
      return {std::chrono::milliseconds(info.tcpi_last_data_sent),
              std::chrono::milliseconds(info.tcpi_last_data_recv)};
    }
    return {now - lastOut_, now - lastIn_};
  }

  // When the keep-alive is next due: the library sends a ping once a keep-alive period has
  // passed without a packet in either direction. It counts in whole seconds, so the wake comes
  // a second late rather than a moment early (a broker allows one and a half periods).
  Clock::time_point keepAliveDue() const {
    const auto [sent, received] = sinceTraffic();
    const auto due =
        Clock::now() + timings_.keepAlive + std::chrono::seconds(1) - std::max(sent, received);
    return std::max(due, miscNotBefore_);
  }

  // The next moment the loop must wake without traffic: the end of an attempt, of the wait for
  // a ping's answer, or the keep-alive.
  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> next;
    switch (state_) {
      case State::idle:
        break;
      case State::connecting:
        next = attemptDeadline_;
        break;
      case State::connected:
        next = keepAliveDue();
        if (pingDeadline_) next = std::min(*next, *pingDeadline_);
        break;
    }
    // ... or the first of the session's own timers.
    if (!timers_.empty()) {
      next = next ? std::min(*next, timers_.begin()->first) : timers_.begin()->first;
    }
    return next;
  }

  void runDueTimers() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      fn();
    }
  }

  void handleTimers() {
    runDueTimers();
    const auto now = Clock::now();
    if (state_ == State::connecting && now >= attemptDeadline_) return abandonAttempt();
    if (state_ != State::connected) return;
    if (pingDeadline_ && now >= *pingDeadline_) {
      // No answer to the ping in time: the socket is shut down, so the library sees the
      // connection end as a loss (no disconnect is sent and the broker publishes the will).
      pingDeadline_.reset();
      lossCause_ = "sem resposta ao ping do servidor";
      if (const int fd = socket(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (now < keepAliveDue()) return;
    mosquitto_loop_misc(client_.get());
    // Never twice within a second, whatever the counts say.
    miscNotBefore_ = now + std::chrono::seconds(1);
    if (state_ == State::connected && !pingDeadline_ &&
        sinceTraffic().first < std::chrono::milliseconds(500)) {
      pingDeadline_ = now + timings_.pingAnswer;  // the library has just sent its ping
    }
  }

  void readAll() {
    mosquitto* m = client_.get();
    // TLS may hold whole records in its own buffer, which poll cannot see.
    for (int i = 0; i < 64 && socket() >= 0; ++i) {
      const int rc = mosquitto_loop_read(m, 1);
      if (rc != MOSQ_ERR_SUCCESS) return transportFailed(rc);
      SSL* ssl = address_.tls ? static_cast<SSL*>(mosquitto_ssl_get(m)) : nullptr;
      if (!ssl || SSL_pending(ssl) <= 0) break;
    }
  }

  // A failure the library reports without telling the disconnect handler: one in the TLS
  // handshake of an attempt (a certificate for another host, say). The attempt fails at once
  // and the client goes, rather than failing the same way on every event until the limit.
  void transportFailed(int rc) {
    if (state_ != State::connecting) return;
    std::string text = "falha na conexão TCP/TLS";
    if (!lastLibraryError_.empty()) {
      text += fmt::format(" ({})", Trim(lastLibraryError_));
    } else {
      text += fmt::format(" ({})", mosquitto_strerror(rc));
    }
    client_.reset();
    state_ = State::idle;
    if (auto out = std::exchange(attempt_, nullptr)) out->Set(mqttError(-1, text), -1);
  }

  void loop() {
    pthread_setname_np(pthread_self(), "ombrix-mqtt");
    bool writeStalled = false;
    while (runJobs()) {
      heartbeat_.Beat();
      const int fd = socket();
      const bool wantWrite = fd >= 0 && mosquitto_want_write(client_.get()) && !writeStalled;
      pollfd fds[2] = {{wake_.get(), POLLIN, 0},
                       {fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
      int timeout = -1;
      if (const auto deadline = nextDeadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
      }
      // A write that could not proceed (a TLS handshake that waits for the server) is retried
      // a moment later rather than on every writable event.
      if (writeStalled) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
      writeStalled = false;
      const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) {
        LogError("Conexão MQTT: ", ErrnoError("poll", errno));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
      }
      if (fd >= 0 && fd == socket()) {
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          readAll();
          lastIn_ = Clock::now();
          pingDeadline_.reset();
        }
        if ((fds[1].revents & POLLOUT) && socket() >= 0) {
          const int rc = mosquitto_loop_write(client_.get(), 1);
          lastOut_ = Clock::now();
          if (rc != MOSQ_ERR_SUCCESS) transportFailed(rc);
          writeStalled = socket() >= 0 && mosquitto_want_write(client_.get());
        }
      }
      // An attempt whose socket has gone without word from the library has failed.
      if (state_ == State::connecting && socket() < 0) transportFailed(MOSQ_ERR_CONN_LOST);
      handleTimers();
    }
    finish();
  }

  void finish() {
    if (state_ == State::connected && disconnectOnStop_) {
      mosquitto_disconnect(client_.get());
      for (int i = 0; i < 10 && socket() >= 0 && mosquitto_want_write(client_.get()); ++i) {
        pollfd p{socket(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        mosquitto_loop_write(client_.get(), 1);
      }
    }
    failPending("a sessão terminou");
    if (auto out = std::exchange(attempt_, nullptr)) out->Set(Error::New("a sessão terminou"), -1);
    state_ = State::idle;
    client_.reset();
  }

  BrokerSession& session_;
  const BrokerTimings& timings_;
  BrokerAddress address_;
  std::string user_, password_, willTopic_, willPayload_;
  UniqueFd wake_;
  Heartbeat heartbeat_;  // set before the thread starts, cleared after it ends
  std::thread thread_;

  std::mutex jobsMu_;
  std::deque<Job> jobs_;
  bool running_ = false;
  bool stopRequested_ = false;
  bool disconnectOnStop_ = false;

  // The thread's own state.
  UniqueClient client_;
  State state_ = State::idle;
  std::shared_ptr<Outcome> attempt_;
  std::chrono::milliseconds attemptLimit_{0};
  Clock::time_point attemptDeadline_;
  Clock::time_point lastIn_, lastOut_;  // when the kernel's counts cannot be read
  Clock::time_point miscNotBefore_;
  std::optional<Clock::time_point> pingDeadline_;
  std::map<int, std::shared_ptr<Outcome>> pending_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::string lastLibraryError_;
  std::string lossCause_;
};
// The tasks a session starts: counted, so the destructor can wait for them, and woken early
// from their sleeps when the session ends. Shared with the scheduled jobs, which the scheduler
// may start a moment before it is stopped.
class BrokerSession::TaskGroup {
 public:
  bool Enter() {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++count_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --count_;
    cv_.notify_all();
  }
  // Sleeps unless the group is stopping; false when it is.
  bool SleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int count_ = 0;
};

bool OnBrokerHandlerThread() {
  return tlInHandler;
}

BrokerTimings BrokerTimings::ForBuild() {
  BrokerTimings t;
  if (ParseBool(build::kDev).value_or(false) || ParseBool(build::kBeta).value_or(false)) {
    t.afterConnect = {2, 29, std::chrono::seconds(1)};
    t.reportStatus.max = 59;
  }
  return t;
}

std::string StatusPayload(const std::string& equipment_id, const std::string& uuid, bool online) {
  return EncodeLines(Json{{"id", equipment_id}, {"online", online}, {"uuid_id", uuid}});
}

BrokerSession::BrokerSession(BrokerSessionOptions options)
    : options_(std::move(options)),
      tasks_(std::make_shared<TaskGroup>()),
      link_(std::make_unique<Link>(*this, options_.timings)) {
  if (!options_.random) options_.random = std::make_shared<RandomDelay>();
  if (options_.liveness) scheduler_.Watch(*options_.liveness, "agendador da sessão");
}

BrokerSession::~BrokerSession() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  tasks_->Stop();
  scheduler_.Stop();
  // Closes the connection with a disconnect; tasks that wait for it hear back at once.
  link_->Stop(true);
  tasks_->Wait();
}

void BrokerSession::Disconnect() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  link_->Stop(true);
}

bool BrokerSession::startTask(std::string name, std::function<void()> fn) {
  if (!tasks_->Enter()) return false;
  const bool started = Go(std::move(name), [group = tasks_, fn = std::move(fn)] {
    struct Leave {
      TaskGroup& g;
      ~Leave() { g.Leave(); }
    } leave{*group};
    fn();
  });
  // Go has logged it; the task never ran, so it never leaves by itself.
  if (!started) tasks_->Leave();
  return started;
}

bool BrokerSession::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

void BrokerSession::Run() {
  const ConfData conf = Read();
  identity_ = {std::to_string(conf.ID), conf.UUID, std::to_string(conf.OrgID)};
  statusTopic_ = fmt::format("equipment/{}/status", identity_.EquipmentID);
  commandTopic_ = fmt::format("equipment/{}/command", identity_.EquipmentID);

  for (const SessionJob& job : options_.scheduled) {
    auto run = [group = tasks_, fn = job.run] {
      if (!group->Enter()) return;
      struct Leave {
        TaskGroup& g;
        ~Leave() { g.Leave(); }
      } leave{*group};
      fn();
    };
    if (Error err = scheduler_.AddFunc(job.spec, job.name, run); !err.ok()) {
      LogError("Erro ao agendar tarefa " + job.name + ": ", err);
    }
  }

  // Read once: new broker settings take effect at the next start of the agent.
  Error started =
      link_->Start(GetBrokerURL(), identity_, statusTopic_,
                   StatusPayload(identity_.EquipmentID, identity_.EquipmentUUID, false));

  for (;;) {
    if (Connected()) return;
    Error err = started.ok() ? connectOnce() : started;
    if (err.ok()) return;
    LogEntry{.Level = kError,
             .Error = err,
             .Msg = "Erro ao estabelecer conexão com o servidor: ",
             .STDOut = true}
        .New();
    if (!tasks_->SleepFor(options_.timings.firstConnectRetry)) return;
  }
}

Error BrokerSession::attempt(int mqtt_version, int& code) {
  code = 0;
  auto out = std::make_shared<Outcome>();
  link_->Connect(mqtt_version, std::min(options_.timings.connectWait, kConnectTimeLimit), out);
  return out->Wait(code);
}

Error BrokerSession::connectOnce() {
  int version = 0;
  {
    std::lock_guard lock(mu_);
    version = mqttVersion_;
  }
  int code = 0;
  if (version != 0) return attempt(version, code);

  Error err = attempt(kLevel311, code);
  // A server that answered with another refusal speaks 3.1.1 and meant it; anything else may
  // be an older server that does not know the 3.1.1 protocol name.
  if (!err.ok() && (code == 1 || code <= 0)) {
    Error older = attempt(kLevel31, code);
    if (older.ok()) {
      version = kLevel31;
      err = Error();
    } else if (code == 1) {
      err = older;
    }
  } else if (err.ok()) {
    version = kLevel311;
  }
  if (err.ok()) {
    std::lock_guard lock(mu_);
    mqttVersion_ = version;
  }
  return err;
}

void BrokerSession::connected() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    generation = ++generation_;
    cv_.notify_all();
  }
  // onConnect waits for the presence publication, which this very thread completes.
  startTask("conexão com o servidor", [this, generation] { onConnect(generation); });
}

void BrokerSession::onConnect(uint64_t generation) {
  LogNotice("Conexão estabelecida com o servidor");
  // With a clean session the broker forgets subscriptions with the connection: both are made
  // again at every connection. Neither is waited for.
  link_->Subscribe(commandTopic_, 1);
  link_->Subscribe(kReportTopic, 1);
  imAlive();
  if (options_.onOnline) startTask("conexão confirmada", options_.onOnline);

  // The wait runs on the connection's own thread, so an idle session holds no sleeping task
  // for the minutes it lasts. Like the work it starts, it outlives a loss of the connection
  // and ends with the session.
  link_->After(options_.random->Draw(options_.timings.afterConnect), [this] {
    for (const ConnectJob& job : options_.afterConnect) startTask(job.name, job.run);
  });

  std::lock_guard lock(mu_);
  if (generation == generation_ && connected_ && !stopping_) scheduler_.Start();
}

void BrokerSession::imAlive() {
  // The outcome is not acted on: the next connection publishes presence again.
  [[maybe_unused]] const Error err = Publish(
      statusTopic_, StatusPayload(identity_.EquipmentID, identity_.EquipmentUUID, true), 1, true);
}

void BrokerSession::reportStatus() {
  // One delayed report at a time: requests that arrive while one waits are answered by it, so
  // a flood of requests never holds more than one task. The handler itself returns at once.
  {
    std::lock_guard lock(mu_);
    if (reportPending_) return;
    reportPending_ = true;
  }
  const bool started = startTask("aviso de presença", [this] {
    const bool due = tasks_->SleepFor(options_.random->Draw(options_.timings.reportStatus));
    {
      // A request from now on asks for a report after this one.
      std::lock_guard lock(mu_);
      reportPending_ = false;
    }
    if (!due) return;
    LogDebug("Avisando ao sistema que estou online");
    imAlive();
  });
  if (!started) {
    std::lock_guard lock(mu_);
    reportPending_ = false;
  }
}

void BrokerSession::onMessage(const BrokerMessage& message) {
  HandlerScope scope;
  if (message.Topic == commandTopic_) {
    if (options_.onCommand) {
      RunGuarded("comando", [&] { options_.onCommand(*this, message); });
    } else {
      LogEntry{
          .Level = kDebug, .Msg = "Comando recebido e descartado: ", .DebugData = message.Payload}
          .New();
    }
  } else if (message.Topic == kReportTopic) {
    reportStatus();
  }
  // Nothing else is subscribed; any other topic is dropped.
}

void BrokerSession::onConnectionLost(const std::string& cause) {
  LogNotice(fmt::format("Desconectado do servidor: {}", cause.empty() ? "conexão perdida" : cause));
  bool start_reconnect = false;
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    ++generation_;
    // A job that is already running goes on.
    scheduler_.Stop();
    if (!reconnecting_ && !stopping_) reconnecting_ = start_reconnect = true;
  }
  if (start_reconnect) startTask("reconexão", [this] { reconnectLoop(); });
}

void BrokerSession::reconnectLoop() {
  auto delay = options_.timings.reconnectMin;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Woken early when a connection is reported; after a successful attempt that happens
    // within moments, and a loss right after it finds this loop still running.
    cv_.wait_for(lock, delay, [&] { return stopping_ || connected_; });
    if (stopping_ || connected_) break;
    lock.unlock();
    const bool ok = connectOnce().ok();
    lock.lock();
    delay = ok ? options_.timings.reconnectMin : std::min(delay * 2, options_.timings.reconnectMax);
  }
  reconnecting_ = false;
}

Error BrokerSession::Publish(const std::string& topic, std::string_view payload, int qos,
                             bool retained) {
  if (OnBrokerHandlerThread()) {
    return Error::New("publicação no tratador de mensagens do cliente MQTT: use uma tarefa");
  }
  auto out = std::make_shared<Outcome>();
  link_->Publish(topic, std::string(payload), qos, retained, out);
  // A lost connection fails the publication at once; the limit covers a broker that never
  // acknowledges it, so no task waits for ever.
  if (auto err = out->WaitFor(options_.timings.publishWait)) return *err;
  link_->Forget(out);
  return Error::New(
      fmt::format("a publicação não terminou em {} ms", options_.timings.publishWait.count()));
}

}  // namespace ombrix
