#include "dev_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
#include <list>
#include <thread>

#include <httplib.h>

#include "local_guard.h"
#include "text_codec.h"
#include "viewer_bridge.h"
#include "websocket.h"

namespace ombrix::devservice {

namespace {

// One thread per connection instead of httplib's fixed pool: a scripted delay or a slow
// download then never holds up anybody else's request. Finished threads are joined on the next
// connection and all of them at shutdown.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    reapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers_.push_back({std::thread([fn, done] {
                            runGuarded(fn);
                            *done = true;
                          }),
                          done});
    } catch (const std::system_error& e) {
      // Out of threads: serve this connection on the accepting thread rather than drop it.
      std::cerr << "devservice: no thread for a connection (" << e.what() << ")\n";
      runGuarded(fn);
    }
  }

  void shutdown() override {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static void runGuarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::cerr << "devservice: connection ended by " << e.what() << "\n";
    }
  }

  void reapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::list<Worker> workers_;
};

// httplib puts the peer's and our own address among the headers; they were never sent.
bool isAddedByLibrary(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Reads the request into our own form. The target is taken as sent: httplib keeps it apart from
// the decoded path, and neither collapses slashes.
Incoming readIncoming(const httplib::Request& req, const httplib::ContentReader* reader,
                      bool& bodyComplete) {
  Incoming in;
  in.method = req.method;
  in.target = req.target;
  const size_t mark = req.target.find('?');
  in.rawPath = req.target.substr(0, mark);
  in.query = mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
  in.route = CollapseSlashes(req.path);
  for (const auto& [name, value] : req.headers) {
    if (!isAddedByLibrary(name)) in.headers.emplace_back(name, value);
  }
  in.params.assign(req.params.begin(), req.params.end());

  bodyComplete = true;
  // A request without length or chunks has no body; httplib would wait for the peer to close.
  const bool announcesBody =
      req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (!reader || !announcesBody) {
    in.body = req.body;
  } else if (req.is_multipart_form_data()) {
    in.multipart = true;
    bodyComplete = (*reader)(
        [&](const httplib::MultipartFormData& part) {
          in.parts.push_back({part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, size_t length) {
          if (in.parts.empty()) return false;
          in.parts.back().content.append(data, length);
          return true;
        });
  } else {
    bodyComplete = (*reader)([&](const char* data, size_t length) {
      in.body.append(data, length);
      return true;
    });
  }
  return in;
}

std::optional<BrokerSettings> brokerSettings(const Options& options) {
  if (options.brokerHost.empty()) return std::nullopt;
  return BrokerSettings{options.brokerHost, options.brokerPort, options.brokerUser,
                        options.brokerPassword};
}

std::optional<std::string> repeaterHost(const Options& options, const Repeater* repeater) {
  if (!repeater || !options.repeater) return std::nullopt;
  return options.repeater->address;
}

}  // namespace

DevServer::DevServer(Options options, Repeater* repeater)
    : options_(std::move(options)),
      repeater_(repeater),
      files_(options_.files),
      log_(options_.keepRequests),
      routes_(state_, files_),
      control_(log_, scripts_, state_),
      dashboard_(state_, brokerSettings(options_), repeaterHost(options_, repeater_)) {}

DevServer::~DevServer() = default;

std::optional<std::string> DevServer::Bind() {
  if (!options_.accessLog.empty()) {
    if (auto error = access_.Open(options_.accessLog)) return error;
  }
  if (options_.tlsCert.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
  }
  if (!server_->is_valid()) return "cannot load the TLS certificate or key";

  server_->new_task_queue = [] { return new ConnectionThreads; };
  // Short keep-alive: idle connections of the programs must not hold up a shutdown for long.
  server_->set_keep_alive_timeout(1);
  // The packaged httplib listens with a backlog of 5: a burst of connections (many agents
  // registering at once) overflows it and some stacks then reset the late ones. The options
  // hook sees each socket before its bind; the one bound last listens again with a full queue.
  server_->set_socket_options([this](int sock) {
    httplib::default_socket_options(sock);
    listenSocket_ = sock;
  });

  const httplib::Server::Handler plain =
      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
  const httplib::Server::HandlerWithContentReader withBody =
      [this](const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) { handle(req, res, &reader); };
  // Every path, newlines in decoded paths included: the routing is ours.
  const std::string any = R"([\s\S]*)";
  server_->Get(any, plain);
  server_->Options(any, plain);
  server_->Delete(any, plain);
  server_->Delete(any, withBody);
  server_->Post(any, withBody);
  server_->Put(any, withBody);
  server_->Patch(any, withBody);
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        const auto answer = ErrorAnswer(500, "devservice failed: " + what);
        res.status = answer.status;
        res.set_content(answer.body, answer.contentType);
      });

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.listen);
  } else if (server_->bind_to_port(options_.listen, options_.port)) {
    port_ = options_.port;
  }
  if (port_ <= 0)
    return "cannot listen on " + options_.listen + ":" + std::to_string(options_.port);
  if (listenSocket_ >= 0 && ::listen(listenSocket_, SOMAXCONN) != 0)
    return "cannot widen the listen queue on " + options_.listen;
  return dashboard_.Start();
}

bool DevServer::Serve() {
  return server_ && server_->listen_after_bind();
}

void DevServer::Stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  dashboard_.Stop();
  if (server_) server_->stop();
}

bool DevServer::pause(int ms) {
  std::unique_lock lock(stopMutex_);
  return !stopSignal_.wait_for(lock, std::chrono::milliseconds(ms),
                               [this] { return stopping_.load(); });
}

void DevServer::handle(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) {
  const double arrived = WallSeconds();
  bool bodyComplete = true;
  const Incoming in = readIncoming(req, reader, bodyComplete);
  const bool dashboard = Dashboard::Owns(in);
  if (dashboard || ControlApi::Owns(in.route)) {
    const LocalSite site{options_.tlsCert.empty() ? "http" : "https", port_, options_.controlKey};
    if (auto refused = RefuseForeign(in, site)) {
      write(*refused, res);
      return;
    }
  }
  if (dashboard) {
    if (Dashboard::IsViewerBridge(in)) {
      bridgeViewer(req, in, res);
    } else if (Dashboard::IsEventStream(in)) {
      streamEvents(res);
    } else {
      write(dashboard_.Respond(in), res);
    }
    return;
  }
  if (ControlApi::Owns(in.route)) {
    write(control_.Respond(in), res);
    return;
  }
  log_.Record(in);
  const Answer out =
      bodyComplete ? answer(in) : ErrorAnswer(400, "the request body could not be read");
  write(out, res);
  access_.Write(arrived, in, out);
  if (bodyComplete) dashboard_.Observe(in);
}

void DevServer::streamEvents(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  // The first call reports the current version, so the page loads at once; a comment line every
  // 15 seconds finds out when the page has gone.
  auto seen = std::make_shared<uint64_t>(0);
  res.set_chunked_content_provider(
      "text/event-stream", [this, seen](size_t, httplib::DataSink& sink) {
        const auto version = dashboard_.WaitForChange(*seen, std::chrono::seconds(15));
        if (!version) return false;
        std::string event = ": keep-alive\n\n";
        if (*version != *seen) event = "event: change\ndata: " + std::to_string(*version) + "\n\n";
        *seen = *version;
        return sink.write(event.data(), event.size());
      });
}

void DevServer::bridgeViewer(const httplib::Request& req, const Incoming& in,
                             httplib::Response& res) {
  // Under TLS the socket carries the library's encrypted stream, which is not ours to take.
  if (!options_.tlsCert.empty()) {
    write(ErrorAnswer(501, "the viewer bridge is served over plain HTTP only"), res);
    return;
  }
  if (!repeater_) {
    write(ErrorAnswer(503, "the service runs without a repeater (--repeater)"), res);
    return;
  }
  const std::string id = in.Param("id");
  if (!dashboard_.RemoteStarted(id)) {
    write(ErrorAnswer(404, "no remote-access session with this id was started here"), res);
    return;
  }
  Handshake handshake = AnswerHandshake(in, "binary");
  if (handshake.refusal) {
    write(*handshake.refusal, res);
    return;
  }
  const int socket =
      FindConnectionSocket(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
  if (socket < 0) {
    write(ErrorAnswer(500, "cannot find this connection's socket"), res);
    return;
  }
  AttachedViewer viewer = repeater_->AttachViewer(id);
  if (!viewer.socket) {
    RefuseViewer(socket, std::move(handshake.response), ws_close::kTryAgainLater, viewer.error);
  } else {
    const BridgeEnd end =
        RunViewerBridge(socket, viewer.socket->Fd(), std::move(handshake.response), stopping_);
    std::cerr << "devservice: remote-access viewer " << id << " ended: " << end.reason << "\n";
  }
  // The connection speaks WebSocket now: whatever the library writes after this handler must
  // fail instead of reaching the browser.
  ::shutdown(socket, SHUT_RDWR);
  res.status = 101;
}

Answer DevServer::answer(const Incoming& request) {
  const auto script = scripts_.Take(request.method, request.route);
  if (!script) return routes_.Respond(request);
  if (script->delayMs > 0 && !pause(script->delayMs)) {
    return ErrorAnswer(503, "the development service is stopping");
  }
  if (script->status) return ScriptedAnswer(*script);
  Answer normal = routes_.Respond(request);
  normal.headers.insert(normal.headers.end(), script->headers.begin(), script->headers.end());
  return normal;
}

void DevServer::write(const Answer& answer, httplib::Response& res) const {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (!answer.file || answer.fileSize == 0) {
    res.set_content(answer.body, answer.contentType);
    return;
  }
  // Streamed in chunks straight from the open file: large downloads never sit in memory.
  auto file = answer.file;
  res.set_content_provider(answer.fileSize, answer.contentType,
                           [file, this](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (stopping_) return false;
                             std::array<char, size_t{64} * 1024> chunk;
                             const ssize_t n =
                                 ::pread(file->Fd(), chunk.data(), std::min(length, chunk.size()),
                                         static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(chunk.data(), static_cast<size_t>(n));
                           });
}

}  // namespace ombrix::devservice
