/*
 * Defines the Service's lifetime hooks and the process-wide pointer service_global returns.
 */
#include "core/service.h"

#include "core/desktop_state.h"
#include "platform/input_device.h"
#include "platform/launcher.h"
#include "store/database.h"
#include "store/registry.h"

namespace {

Service *g_service = nullptr;

}  // namespace

Service::Service() = default;

Service::~Service() {
  // Teardown runs before any member's destructor, so it sees every part still alive.
  if (teardown) teardown(this);
}

Service *service_global() { return g_service; }
void service_set_global(Service *service) { g_service = service; }
