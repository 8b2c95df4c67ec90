// Fuzz target for game API input: the message splitter and the command handler.
//
// The first input byte chooses how the rest is cut into reads. Whatever the cuts, the
// splitter must hand out exactly the NUL-separated pieces of the whole stream, in
// order, keep only the unterminated tail, and never hold more than the buffer
// capacity, unless the whole buffer was the policy request or a message overflowed,
// after which the connection is over. Every message is also handed to the command
// handler of a game on an in-process service with controllers of every protocol, with
// the link calls replaced by no-ops, so no input reaches a socket. The first bytes
// also go to the HTTP-request check, and the whole text through the UTF-8 repair that
// guards what is shown to the user.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/service.h"
#include "core/utf8.h"
#include "games/game_api.h"
#include "games/games.h"
#include "games/outlet.h"
#include "link/datagram.h"
#include "link/device.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "game_api_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char *what) {
  if (!ok) fail(what);
}

// Phones are told nothing and nothing is reported: the run stays in memory.
class SilentGameOutlet final : public QuietGameOutlet {
 public:
  void report_consumer_connect(ConsumerState &) override {}
  void report_consumer_pad(ConsumerState &, std::string_view) override {}
  void save_score(ConsumerState &, Controller &, double) override {}
  void save_achievement(ConsumerState &, Controller &, std::string_view) override {}
};

// Kept for the whole run and never freed, so the leak check at exit sees it reachable.
Service *test_service() {
  static Service *service = [] {
    char pattern[] = "/tmp/corvane-gameapi-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
    std::string dir = pattern;
    std::filesystem::create_directories(dir + "/data");
    std::filesystem::create_directories(dir + "/config");
    Settings settings;
    settings.headless = true;
    settings.data_dir = dir + "/data";
    settings.config_dir = dir + "/config";
    settings.input = "none";
    settings.launch = "record:" + dir + "/launches";
    settings.game_api_port = 0;
    auto s = service_create_for_test(settings);
    if (!s) fail("service");
    // The server record without a listener: commands need its tables, not a port.
    s->games->api = make_part<GameApiServer>();
    s->games->api->service = s.get();
    s->games->api->loop = s->loop;
    s->games->outlet = part_own<GameOutlet>(std::make_unique<SilentGameOutlet>());
    const int32_t protocols[] = {3, 4, 5, 6, 6};
    const uint32_t flags[] = {DEVICE_PAD_SHOWN, DEVICE_PAD_SHOWN, DEVICE_PAD_SHOWN,
                              DEVICE_PAD_SHOWN, DEVICE_WAITING_INFO};
    for (int i = 0; i < 5; ++i) {
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      peer.sin_port = htons(static_cast<uint16_t>(41000 + i));
      DeviceConnection *d = datagram_record_create(s.get(), peer);
      d->protocol = protocols[i];
      d->abilities = protocol_abilities(protocols[i]);
      d->flags = flags[i];
      d->app_name = i == 2 ? "hoverdeck" : "corvane";
      d->link_state = LINK_PAIRED;
      device_assign_number(s.get(), d);
      device_insert(s.get(), d);
    }
    return s.release();
  }();
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = 1 + data[0] % 64;  // read length; 64 means "all at once"
  std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);

  ConsumerOpening opening = consumer_opening(input.substr(0, 16));
  if (opening == ConsumerOpening::undecided) check(input.size() < 8, "undecided on many bytes");
  if (opening == ConsumerOpening::http)
    check(input.find(' ') < 8 || input.starts_with("Host:"), "HTTP without a request line");
  std::string repaired = utf8_repair(input);
  check(utf8_valid(repaired), "repair left invalid UTF-8");
  check(utf8_valid(input) == (repaired == input), "repair changed valid text");
  check(utf8_valid(utf8_cut(repaired, cut)), "cut inside a character");

  Service *service = test_service();
  ConsumerState state;
  state.owner = service;
  state.name = "127.0.0.1:1";

  std::vector<std::string> messages;
  bool over = false;
  for (size_t at = 0; at < input.size() && !over;) {
    size_t length = cut == 64 ? input.size() : cut;
    std::string_view read = input.substr(at, length);
    at += read.size();
    ConsumerSplitter splitter(state.buffer, read);
    for (;;) {
      ConsumerFrame frame = splitter.next();
      if (frame.kind == ConsumerFrameKind::end) break;
      if (frame.kind != ConsumerFrameKind::message) {
        check(state.buffer.empty(), "buffer kept after policy or overflow");
        check(splitter.next().kind == ConsumerFrameKind::end, "splitter went on");
        over = true;
        break;
      }
      check(frame.message.find('\0') == std::string_view::npos, "NUL inside a message");
      check(frame.message.size() < kConsumerBufferCapacity, "message over capacity");
      messages.emplace_back(frame.message);
      consumer_handle_message(&state, frame.message);
    }
    check(state.buffer.size() <= kConsumerBufferCapacity, "buffer over capacity");
  }
  check(state.status == CONSUMER_NEW || state.status == CONSUMER_IDENTIFIED, "bad status");
  if (over) return 0;

  // Without policy or overflow the messages are exactly the NUL-separated pieces.
  std::vector<std::string> expected;
  size_t start = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\0') {
      expected.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  check(messages == expected, "messages differ from the NUL-separated pieces");
  check(state.buffer == input.substr(start), "tail differs");
  return 0;
}
