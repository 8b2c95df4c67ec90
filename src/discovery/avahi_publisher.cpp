#include "discovery/avahi_publisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>

#include "discovery/mdns_zone.h"

struct AvahiPublisher {
  AvahiServiceEntry entry;
  std::string name;  // the instance name in use
  AvahiThreadedPoll *poll = nullptr;
  AvahiClient *client = nullptr;
  AvahiEntryGroup *group = nullptr;
  int renames = 1;   // the rename number of the name in use (1: the name itself)
  bool connected_at_start = false;  // set before the poll thread runs
};

namespace {

constexpr const char *kAvahiServiceType = "_corvane._tcp";
constexpr int kCollisionRenamesMax = 32;  // a daemon that always collides is given up on

void publish(AvahiPublisher *p, AvahiClient *client);

void next_name(AvahiPublisher *p) {
  std::string alternative = mdns_renamed_instance(p->entry.instance, ++p->renames);
  fprintf(stderr, "mdns: the name \"%s\" is taken; publishing as \"%s\" for this run\n", p->name.c_str(),
          alternative.c_str());
  p->name = alternative;
}

void group_cb(AvahiEntryGroup *group, AvahiEntryGroupState state, void *data) {
  auto *p = static_cast<AvahiPublisher *>(data);
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    fprintf(stderr, "mdns: \"%s\" is in use through avahi-daemon\n", p->name.c_str());
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    if (p->renames > kCollisionRenamesMax) return;
    next_name(p);
    avahi_entry_group_reset(group);
    publish(p, avahi_entry_group_get_client(group));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    fprintf(stderr, "mdns: avahi-daemon refused the service: %s\n",
            avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
}

void publish(AvahiPublisher *p, AvahiClient *client) {
  if (!p->group) {
    p->group = avahi_entry_group_new(client, group_cb, p);
    if (!p->group) {
      fprintf(stderr, "mdns: avahi entry group: %s\n", avahi_strerror(avahi_client_errno(client)));
      return;
    }
  }
  if (!avahi_entry_group_is_empty(p->group)) return;
  std::vector<const char *> texts;
  for (const std::string &t : p->entry.txt) texts.push_back(t.c_str());
  AvahiStringList *list = avahi_string_list_new_from_array(texts.data(), static_cast<int>(texts.size()));
  for (;;) {
    int rc = avahi_entry_group_add_service_strlst(
        p->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0), p->name.c_str(),
        kAvahiServiceType, nullptr, nullptr, p->entry.port, list);
    if (rc == AVAHI_ERR_COLLISION && p->renames <= kCollisionRenamesMax) {
      next_name(p);
      continue;
    }
    if (rc < 0) fprintf(stderr, "mdns: avahi add service: %s\n", avahi_strerror(rc));
    else if ((rc = avahi_entry_group_commit(p->group)) < 0)
      fprintf(stderr, "mdns: avahi commit: %s\n", avahi_strerror(rc));
    break;
  }
  avahi_string_list_free(list);
}

void forget_group(AvahiPublisher *p) {
  if (!p->group) return;
  avahi_entry_group_free(p->group);
  p->group = nullptr;
}

void client_cb(AvahiClient *client, AvahiClientState state, void *data) {
  auto *p = static_cast<AvahiPublisher *>(data);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // At start, and again whenever the daemon comes back after a restart.
      publish(p, client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon's host name changes: publish again once it runs.
      if (p->group) avahi_entry_group_reset(p->group);
      break;
    case AVAHI_CLIENT_CONNECTING:
      // The daemon went away (or is not there yet): the client reconnects by itself,
      // and the service is published anew once the daemon runs.
      forget_group(p);
      break;
    case AVAHI_CLIENT_FAILURE: {
      int error = avahi_client_errno(client);
      if (error != AVAHI_ERR_DISCONNECTED) {
        fprintf(stderr, "mdns: avahi-daemon connection lost: %s\n", avahi_strerror(error));
        forget_group(p);
        break;
      }
      // The daemon restarted: a new client waits for it (the old one and its group
      // are gone with it), and the service is published again once it runs.
      fprintf(stderr, "mdns: avahi-daemon went away; publishing again when it is back\n");
      p->group = nullptr;  // freed with the client
      avahi_client_free(client);
      int rc = 0;
      p->client = avahi_client_new(avahi_threaded_poll_get(p->poll), AVAHI_CLIENT_NO_FAIL, client_cb, p, &rc);
      if (!p->client) fprintf(stderr, "mdns: avahi client: %s\n", avahi_strerror(rc));
      break;
    }
    default:
      break;
  }
}

void publisher_free(AvahiPublisher *p) {
  if (!p) return;
  if (p->poll) avahi_threaded_poll_stop(p->poll);
  // Freeing the client withdraws the service: the daemon sends its goodbyes.
  if (p->client) avahi_client_free(p->client);
  if (p->poll) avahi_threaded_poll_free(p->poll);
  delete p;
}

}  // namespace

std::unique_ptr<AvahiPublisher, void (*)(AvahiPublisher *)> avahi_publish(const AvahiServiceEntry &entry,
                                                                          bool wait_for_daemon,
                                                                          std::string *error) {
  std::unique_ptr<AvahiPublisher, void (*)(AvahiPublisher *)> p(new AvahiPublisher, publisher_free);
  p->entry = entry;
  p->name = entry.instance;
  p->poll = avahi_threaded_poll_new();
  if (!p->poll) {
    *error = "no avahi poll";
    return {nullptr, publisher_free};
  }
  int rc = 0;
  // NO_FAIL: a daemon that restarts is reconnected to instead of ending the client.
  p->client = avahi_client_new(avahi_threaded_poll_get(p->poll), AVAHI_CLIENT_NO_FAIL, client_cb, p.get(), &rc);
  if (!p->client) {
    *error = avahi_strerror(rc);
    return {nullptr, publisher_free};
  }
  p->connected_at_start = avahi_client_get_state(p->client) != AVAHI_CLIENT_CONNECTING;
  if (!wait_for_daemon && !p->connected_at_start) {
    *error = "avahi-daemon is not running";
    return {nullptr, publisher_free};
  }
  if (avahi_threaded_poll_start(p->poll) < 0) {
    *error = "cannot start the avahi thread";
    return {nullptr, publisher_free};
  }
  return p;
}

bool avahi_publisher_connected(const AvahiPublisher *publisher) {
  return publisher && publisher->connected_at_start;
}
