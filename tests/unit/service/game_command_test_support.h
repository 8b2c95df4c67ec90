// Game command tests: controllers over socket pairs (the link fixture), a recording
// launcher with fake browsers, the HTTP queue read directly and the history table
// read from the database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/service.h"
#include "games/directory.h"
#include "games/game_command.h"
#include "link_fixture.h"
#include "link/pairing.h"
#include "platform/launcher.h"
#include "store/database.h"

struct HistoryRow {
  std::string device, location, serverurl, mapping, commandtype, command;
  std::optional<std::string> options;
};

class GameCommandTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (HasFatalFailure()) return;
    bin_ = std::filesystem::path(service->settings.data_dir).parent_path() / "bin";
    std::filesystem::create_directories(bin_);
    auto recorder = std::make_unique<RecordingLauncher>();
    recorder->use_fixed_schemes = true;
    recorder->handled_schemes = {"steam", "http", "https"};
    recorder->browsers.chrome = make_program("chromium");
    recorder->browsers.firefox = make_program("firefox");
    launcher = recorder.get();
    service->launcher = std::move(recorder);
  }

  void TearDown() override {
    // The full teardown, so the service's private loop goes with it.
    if (service) service_stop(std::move(service));
    LinkTest::TearDown();
  }

  // An executable file under the test's bin folder; returns its path.
  std::string make_program(const std::string &name, const std::filesystem::path &folder = {}) {
    std::filesystem::path dir = folder.empty() ? bin_ : folder;
    std::filesystem::create_directories(dir);
    std::filesystem::path path = dir / name;
    std::ofstream(path) << "#!/bin/true\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }

  // A greeted and paired controller of the given protocol on its own port.
  DeviceConnection *phone(const std::string &did, int protocol = 6, uint16_t port = 50000) {
    PhoneEnd &end = connect("10.0.0.5", port);
    send_json(end, hello(did, protocol));
    DeviceConnection *d = device_find(service.get(), end.key);
    EXPECT_NE(d, nullptr);
    if (!d) return nullptr;
    pairing_complete(d);
    receive(end);
    ends_[d] = &end;
    return d;
  }

  // Frames the desktop sent to the controller since the last call, unwrapped.
  std::vector<ValueRef> sent_to(DeviceConnection *d) {
    std::vector<ValueRef> out;
    for (ValueRef &frame : receive(*ends_[d])) {
      if (value_object_get(frame.get(), "packet")) out.push_back(unwrap(frame, d->session_key));
      else out.push_back(std::move(frame));
    }
    return out;
  }
  // The DLG messages among them.
  std::vector<ValueRef> dialogs_to(DeviceConnection *d) {
    std::vector<ValueRef> out;
    for (ValueRef &m : sent_to(d))
      if (op_of(m) == "DLG") out.push_back(std::move(m));
    return out;
  }

  int push(DeviceConnection *d, const char *id, const char *mode, const char *url,
           const char *browser = nullptr) {
    return game_command(service.get(), d, id, mode, url, browser);
  }

  std::vector<HttpRequest> queued() {
    std::lock_guard<std::mutex> lock(service->state->http_mutex);
    return {service->state->http_queue.begin(), service->state->http_queue.end()};
  }
  // Binding requests only (analytics from pairing are left out).
  std::vector<HttpRequest> binding_requests() {
    std::vector<HttpRequest> out;
    for (HttpRequest &r : queued())
      if (r.want_reply) out.push_back(r);
    return out;
  }

  std::vector<HistoryRow> history() {
    std::vector<HistoryRow> rows;
    sqlite3 *db = nullptr;
    std::string file = service->settings.data_dir + "/info";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT device, location, serverurl, mapping, commandtype, command, options "
                           "FROM history ORDER BY rowid",
                           -1, &st, nullptr) == SQLITE_OK) {
      auto text = [&](int i) {
        const unsigned char *t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
      };
      while (sqlite3_step(st) == SQLITE_ROW) {
        HistoryRow r{text(0), text(1), text(2), text(3), text(4), text(5), std::nullopt};
        if (sqlite3_column_type(st, 6) != SQLITE_NULL) r.options = text(6);
        rows.push_back(r);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  std::vector<std::string> notifications_text() {
    Notification n = service->state->notification();
    return n.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{n.text};
  }

  void load_directory(const std::string &json) {
    directory_load(service.get(), json);
    // The Directory event of a first load is not what these tests look at.
    std::lock_guard<std::mutex> lock(service->state->http_mutex);
    service->state->http_queue.clear();
  }

  RecordingLauncher *launcher = nullptr;
  std::filesystem::path bin_;

 private:
  std::map<DeviceConnection *, PhoneEnd *> ends_;
};
