// corvane-desktop: turns phones on the local network into game controllers.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "corvane_version.h"
#include "service/service.h"
#include "input/profile_check.h"
#include "shell/control_client.h"
#include "shell/front_end.h"
#include "shell/instance_lock.h"
#include "shell/options.h"
#include "shell/probes.h"
#include "shell/qt/tray_shell.h"
#include "store/registry.h"

int main(int argc, char **argv) {
  Options options;
  std::string error;
  if (!options_parse(argc, argv, &options, &error)) {
    fprintf(stderr, "corvane-desktop: %s\n%s", error.c_str(), options_help().c_str());
    return 2;
  }
  if (options.help) {
    fputs(options_help().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    printf("corvane-desktop %s\n", kCorvaneVersion);
    return 0;
  }
  if (!options.check_profile.empty()) return check_profile(options.check_profile, std::cout);
  if (options.install) {
    int rc = registry_install_key(options.settings.config_dir);
    if (rc != 0) fprintf(stderr, "corvane-desktop: cannot create the registry key (%d)\n", rc);
    return rc == 0 ? 0 : 1;
  }

  // Commands for the running desktop of this data folder.
  if (!options.control.empty())
    return control_command(options.settings.data_dir, options.control, options.control_device, stdout,
                           stderr);

  // One desktop per session: a second start says so and leaves.
  std::string lock_error;
  std::unique_ptr<InstanceLock> instance = InstanceLock::acquire(InstanceLock::default_path(), &lock_error);
  if (!instance) {
    if (lock_error.empty()) {
      // In a desktop session the running desktop shows itself: its phones window
      // comes to the front. Whether it could is no error of this start.
      if (!options.settings.headless && qt_display_available()) {
        std::string answer, why;
        bool ok = false;
        control_request(options.settings.data_dir, "show", &answer, &ok, &why);
      }
      fprintf(stderr, "corvane-desktop is already running\n");
      return 0;
    }
    fprintf(stderr, "corvane-desktop: cannot take the instance lock: %s\n", lock_error.c_str());
    return 1;
  }

  // Signals are taken by the front end's signal descriptor, in every thread.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The tray front end needs a display; without one the desktop runs headless.
  if (!options.settings.headless && !qt_display_available()) options.settings.headless = true;
  options.settings.user_agent = user_agent_build(os_name_build());
  std::unique_ptr<Service> service = service_start(options.settings);
  if (!service) return 1;
  service_set_global(service.get());
  service->state->set_window_exists(true);

  std::unique_ptr<FrontEnd> front_end;
  if (options.settings.headless) front_end = std::make_unique<HeadlessFrontEnd>(stdout);
  else front_end = std::make_unique<QtFrontEnd>(stdout, shell_data_dir());
  int status = front_end->run(service.get());
  service_stop(std::move(service));
  return status;
}
