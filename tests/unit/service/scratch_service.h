// A test service in a scratch folder: private loop, recording backends, no sockets
// and no threads; its data and config folders live under a fresh /tmp directory
// that goes with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/desktop_state.h"
#include "service/service.h"

class ScratchService {
 public:
  ScratchService() {
    char pattern[] = "/tmp/corvane-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir = pattern;
    std::filesystem::create_directories(dir + "/data");
    std::filesystem::create_directories(dir + "/config");
  }
  ScratchService(const ScratchService &) = delete;
  ScratchService &operator=(const ScratchService &) = delete;
  ~ScratchService() { stop(); }

  // Makes the service; settings' folders are set here, the rest as given.
  std::unique_ptr<Service> &start(Settings settings = {}) {
    settings.data_dir = dir + "/data";
    settings.config_dir = dir + "/config";
    service = service_create_for_test(settings);
    return service;
  }

  void stop() {
    if (service) service_stop(std::move(service));
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      dir.clear();
    }
  }

  std::string dir;
  std::unique_ptr<Service> service;
};

// The web requests the service queued, in order; the queue is left empty.
inline std::vector<HttpRequest> take_requests(Service *service) {
  std::lock_guard<std::mutex> lock(service->state->http_mutex);
  std::vector<HttpRequest> out(service->state->http_queue.begin(), service->state->http_queue.end());
  service->state->http_queue.clear();
  return out;
}
