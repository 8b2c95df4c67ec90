// The HTTP request queue and its worker thread. The network thread only copies five
// short texts under the queue mutex; the worker performs the GETs one at a time and
// hands answers back through the command queue.
#include <ne_socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/desktop_state.h"
#include "core/log.h"
#include "core/service.h"
#include "web/http.h"

struct HttpWorkerShared {
  std::mutex mutex;                 // guards the fields below and every use of service
  std::condition_variable wake;     // the worker waits here for work
  std::condition_variable changed;  // idle, busy or finished changed
  Service *service = nullptr;       // never used once abandoned is set
  HttpOptions options;
  bool idle = false;       // the worker is waiting, or has taken its snapshot of the queue
  bool wake_set = false;   // an enqueuer asked for a pass over the queue
  bool busy = false;       // a request has left the queue and is being fetched
  bool stop = false;
  bool finished = false;
  bool abandoned = false;  // the service is going away without us
  std::set<std::string> reached;  // hosts that answered at least once
};

namespace {

// Hosts that ran out of time, worker thread only: their requests fail at once
// until the back-off ends, and the failure is logged once until the host answers.
struct HostTrouble {
  std::chrono::steady_clock::time_point until;
};
using TroubleTable = std::unordered_map<std::string, HostTrouble>;

// Fetches one request, or fails it at once while its host is in back-off.
std::optional<std::string> fetch_one(TroubleTable *trouble, const std::string &address,
                                     const HttpOptions &options, bool *answered, std::string *host_out) {
  std::string host = http_address_host(address);
  *host_out = host;
  auto now = std::chrono::steady_clock::now();
  auto known = trouble->find(host);
  if (known != trouble->end() && now < known->second.until) {
    LOG_DEBUG("web: %s skipped: it did not answer in time a moment ago", host.c_str());
    return std::nullopt;
  }
  HttpOutcome outcome;
  std::optional<std::string> body = http_fetch(address, options, &outcome);
  *answered = outcome.failure == HttpFailure::none || outcome.failure == HttpFailure::status;
  if (outcome.failure == HttpFailure::deadline || outcome.failure == HttpFailure::stalled) {
    if (known == trouble->end())
      log_line(LogLevel::Info, "web: request to %s given up: %s; its requests are skipped for %d s",
               host.c_str(), outcome.reason.c_str(), kHttpHostBackoffSeconds);
    if (trouble->size() >= kHttpHostsRemembered)
      std::erase_if(*trouble, [&](const auto &e) { return e.second.until <= now; });
    if (trouble->size() < kHttpHostsRemembered || trouble->count(host))
      (*trouble)[host].until = std::chrono::steady_clock::now() + std::chrono::seconds(kHttpHostBackoffSeconds);
  } else {
    if (*answered && known != trouble->end()) {
      log_line(LogLevel::Info, "web: %s answers again", host.c_str());
      trouble->erase(known);
    }
    if (outcome.failure != HttpFailure::none)
      LOG_DEBUG("web: request to %s failed: %s", host.c_str(), outcome.reason.c_str());
  }
  return body;
}

}  // namespace

namespace {

std::string cut(const std::string &text, size_t max) {
  return text.size() <= max ? text : text.substr(0, max);
}

bool service_stopping(const HttpWorkerShared &shared) {
  return shared.stop || shared.service->shutting_down.load() == 1;
}

void worker_main(std::shared_ptr<HttpWorkerShared> shared) {
  TroubleTable trouble;
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->idle = true;
  shared->wake_set = true;  // one pass at once for anything queued before the thread ran
  while (!shared->abandoned && !service_stopping(*shared)) {
    shared->changed.notify_all();
    shared->wake.wait_for(lock, std::chrono::milliseconds(kHttpWaitMilliseconds),
                          [&] { return shared->wake_set || shared->stop; });
    if (shared->abandoned || service_stopping(*shared)) break;
    if (!shared->wake_set) continue;  // timed out: look at the flag again

    // Snapshot the count; requests queued from here on set wake_set for the next pass.
    DesktopState *state = shared->service->state.get();
    shared->idle = false;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> queue_lock(state->http_mutex);
      n = state->http_queue.size();
    }
    shared->wake_set = false;
    shared->idle = true;

    while (n > 0 && !service_stopping(*shared)) {
      HttpRequest request;
      {
        std::lock_guard<std::mutex> queue_lock(state->http_mutex);
        if (state->http_queue.empty()) break;
        request = std::move(state->http_queue.front());
        state->http_queue.pop_front();
      }
      --n;
      shared->busy = true;
      HttpOptions options = shared->options;
      lock.unlock();

      std::string address = cut(request.url, kHttpAddressMax);
      bool answered = false;
      std::string host;
      std::optional<std::string> body = fetch_one(&trouble, address, options, &answered, &host);

      lock.lock();
      shared->busy = false;
      if (shared->abandoned) break;
      if (answered && shared->reached.size() < kHttpHostsRemembered) shared->reached.insert(host);
      if (body && request.want_reply) {
        command_post(shared->service, cut(request.command, kHttpFieldMax),
                     cut(request.argument, kHttpFieldMax), *body);
      }
      shared->changed.notify_all();
    }
  }
  shared->idle = false;
  shared->finished = true;
  shared->changed.notify_all();
}

}  // namespace

HttpWorker::HttpWorker() : shared(std::make_shared<HttpWorkerShared>()) {}

HttpWorker::~HttpWorker() {
  if (!thread.joinable()) return;
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->stop = true;
    shared->wake.notify_all();
    finished = shared->changed.wait_for(lock, std::chrono::milliseconds(kHttpStopMilliseconds),
                                        [&] { return shared->finished; });
    if (!finished) shared->abandoned = true;
  }
  if (finished) {
    thread.join();
  } else {
    thread.detach();
  }
}

namespace {

void enqueue(Service *service, HttpRequest request) {
  if (!service || !service->state) return;
  DesktopState *state = service->state.get();
  {
    std::lock_guard<std::mutex> queue_lock(state->http_mutex);
    if (!http_queue_push(&state->http_queue, std::move(request))) return;
  }
  if (!service->http) return;  // picked up when the worker starts
  HttpWorkerShared &shared = *service->http->shared;
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.idle) {
    shared.wake_set = true;
    shared.wake.notify_all();
  }
}

}  // namespace

bool http_queue_push(std::deque<HttpRequest> *queue, HttpRequest request) {
  if (request.kind == HttpRequestKind::reply) {
    for (const HttpRequest &waiting : *queue) {
      if (waiting.kind == HttpRequestKind::reply && waiting.want_reply == request.want_reply &&
          waiting.command == request.command && waiting.argument == request.argument &&
          waiting.url == request.url)
        return false;  // the same answer is already on its way
    }
  }
  if (queue->size() >= kHttpQueueMax) {
    auto oldest = [&](HttpRequestKind kind) {
      return std::find_if(queue->begin(), queue->end(),
                          [&](const HttpRequest &r) { return r.kind == kind; });
    };
    auto victim = oldest(HttpRequestKind::report);
    if (victim == queue->end() && request.kind != HttpRequestKind::report)
      victim = oldest(HttpRequestKind::save);
    if (victim != queue->end()) {
      queue->erase(victim);
    } else if (request.kind != HttpRequestKind::reply) {
      return false;
    }
    // A request that wants an answer is queued even past the bound: those come
    // only from timers and controllers' game commands, one per distinct answer.
  }
  queue->push_back(std::move(request));
  return true;
}

void http_get_with_reply(Service *service, const std::string &command, const std::string &argument,
                         const std::string &address) {
  enqueue(service, HttpRequest{"GET", true, command, argument, address, HttpRequestKind::reply});
}

void http_get(Service *service, const std::string &address, HttpRequestKind kind) {
  enqueue(service, HttpRequest{"GET", false, "0", "0", address, kind});
}

bool http_worker_start(Service *service) {
  if (!service || !service->state || service->http) return false;
  ne_sock_init();
  auto worker = std::make_unique<HttpWorker>();
  HttpWorkerShared &shared = *worker->shared;
  shared.service = service;
  shared.options.user_agent = service->user_agent;
  shared.options.ca_file = service->settings.ca_file;
  shared.options.insecure_tls = service->settings.insecure_tls;
  try {
    worker->thread = std::thread(worker_main, worker->shared);
  } catch (const std::system_error &) {
    return false;
  }
  service->http = part_own(std::move(worker));
  return true;
}

void http_worker_stop(Service *service) {
  if (!service || !service->http) return;
  Part<HttpWorker> worker = std::move(service->http);
  std::shared_ptr<HttpWorkerShared> shared = worker->shared;
  bool started = worker->thread.joinable();
  worker.reset();  // wakes the thread and waits its bounded time
  bool joined = false;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    joined = started && !shared->abandoned;
  }
  // A cut-loose worker may still be inside neon; leave the socket layer to it.
  if (joined) ne_sock_exit();
}

bool http_host_reached(Service *service, const std::string &host) {
  if (!service || !service->http) return false;
  HttpWorkerShared &shared = *service->http->shared;
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.reached.count(host) > 0;
}

void http_host_note_reached(Service *service, const std::string &host) {
  if (!service || !service->http) return;
  HttpWorkerShared &shared = *service->http->shared;
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.reached.size() < kHttpHostsRemembered) shared.reached.insert(host);
}

bool http_worker_wait_idle(Service *service, int timeout_ms) {
  if (!service || !service->state) return false;
  auto quiet = [&] {
    std::lock_guard<std::mutex> queue_lock(service->state->http_mutex);
    return service->state->http_queue.empty();
  };
  if (!service->http) return quiet();
  HttpWorkerShared &shared = *service->http->shared;
  std::unique_lock<std::mutex> lock(shared.mutex);
  return shared.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return shared.finished || (!shared.busy && !shared.wake_set && quiet());
  });
}
