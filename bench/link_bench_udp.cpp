// The datagram side of the link benchmark (bench/link_bench.py): many datagram
// phones in one thread. Each pairs with the desktop (--pairing auto), loads a
// binding with a signed PUSH (the desktop fetches it from --srv, the phone's server
// host, which the benchmark serves on loopback), then sends signed "PAD a pressed" / "PAD a released"
// datagrams at --rate for --count messages and times each acknowledgement. With
// --echo the same signed datagrams go to a UDP echo server, whose echo is the answer.
//
//   link_bench_udp --port P --controllers N --rate R --count C [--echo]
//                  [--rtt-file FILE] [--push "ID MODE URL"] [--srv HOST:PORT]
//                  [--pair-wave W]   (phones greeting at a time, 32)
//
// Prints "load: start ..." and "load: done sent=... answered=..." as corvane-phone
// does, and writes every round trip in microseconds to --rtt-file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kPairWaitNs = 20 * kNsPerSecond;
constexpr int64_t kSetUpWaitNs = 10 * kNsPerSecond;
// The desktop takes one fetched binding from its command queue every 0.25 s.
constexpr int64_t kSetUpWaitPerPhoneNs = kNsPerSecond / 2;
constexpr int64_t kProbeIntervalNs = kNsPerSecond / 4;
// A PUSH costs the desktop a web request and a database write: ask again only after
// this long without an answer.
constexpr int64_t kPushRetryNs = 2 * kNsPerSecond;
// The desktop drops a datagram phone that sends no valid message for a few pings
// (5 s each): phones bound early keep talking while the others load.
constexpr int64_t kKeepAliveNs = 2 * kNsPerSecond;
constexpr int64_t kDrainNs = 1 * kNsPerSecond;
constexpr size_t kDatagramMax = 1023;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kNsPerSecond + ts.tv_nsec;
}

uint64_t now_seconds() { return static_cast<uint64_t>(time(nullptr)); }

std::string digest_hex(std::string_view text, std::string_view key) {
  std::string input = std::string(text).append(key);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(input.data()), input.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while ((i = text.find_first_not_of(" \t\r\n", i)) != std::string_view::npos) {
    size_t end = text.find_first_of(" \t\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

struct Options {
  int port = 30001;
  size_t controllers = 1;
  double rate = 120;
  int count = 600;
  bool echo = false;
  std::string rtt_file;
  std::string push = "linkbench none http://linkbench.invalid/";
  std::string srv = "linkbench.invalid";
  size_t pair_wave = 32;
};

struct Phone {
  int fd = -1;
  size_t index = 0;
  uint32_t next_seq = 2;
  std::string key;  // the session key once paired
  // Sequence numbers sent and waiting for their answer, with their send time.
  std::unordered_map<uint32_t, int64_t> in_flight;
  std::vector<int64_t> round_trips;
  bool refused = false;

  void send_line(std::string_view line) {
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void send_signed(std::string_view text, bool track) {
    uint32_t seq = next_seq++;
    char header[64];
    std::snprintf(header, sizeof header, "%" PRIu64 " %u ", now_seconds(), seq);
    std::string body = std::string(header).append(text);
    std::string line = digest_hex(body, key) + " " + body;
    if (track) in_flight[seq] = now_ns();
    send_line(line);
  }

  void acknowledge(std::string_view sequence) {
    char line[96];
    std::snprintf(line, sizeof line, "%" PRIu64 " %u OK %.*s", now_seconds(), next_seq++,
                  static_cast<int>(sequence.size()), sequence.data());
    send_line(line);
  }

  void answered(uint32_t seq, int64_t at) {
    auto it = in_flight.find(seq);
    if (it == in_flight.end()) return;
    round_trips.push_back(at - it->second);
    in_flight.erase(it);
  }

  // One datagram from the desktop (or the echo server).
  void handle(std::string_view datagram, bool echo, int64_t at) {
    std::vector<std::string_view> w = words_of(datagram);
    if (echo) {
      // The echo of our own signed line: digest time seq ...
      if (w.size() >= 3) answered(static_cast<uint32_t>(std::strtoul(std::string(w[2]).c_str(), nullptr, 10)), at);
      return;
    }
    if (w.size() == 4 && w[2] == "OK") {
      answered(static_cast<uint32_t>(std::strtoul(std::string(w[3]).c_str(), nullptr, 10)), at);
      return;
    }
    if (w.size() < 3) return;
    bool is_signed = w.size() >= 4 && w[0].size() == 40;
    std::string_view command = is_signed ? w[3] : w[0];
    if (command == "BYE") {
      refused = true;
      return;
    }
    acknowledge(w[2]);
    // Plain "CONFIRM time seq key number" hands over the session key.
    if (!is_signed && command == "CONFIRM" && w.size() == 5 && key.empty()) key = std::string(w[3]);
  }

  void read_all(bool echo) {
    char buffer[kDatagramMax + 1];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
      if (n < 0) return;
      handle(std::string_view(buffer, static_cast<size_t>(n)), echo, now_ns());
    }
  }
};

struct Bench {
  Options options;
  std::vector<Phone> phones;
  std::vector<pollfd> fds;

  void pump(int64_t timeout_ns) {
    if (timeout_ns < 0) timeout_ns = 0;
    timespec ts{static_cast<time_t>(timeout_ns / kNsPerSecond),
                static_cast<long>(timeout_ns % kNsPerSecond)};
    for (auto &p : fds) p.revents = 0;
    if (ppoll(fds.data(), fds.size(), &ts, nullptr) <= 0) return;
    for (size_t i = 0; i < phones.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLERR)) phones[i].read_all(options.echo);
  }

  template <class Done>
  bool run_until(int64_t deadline, Done done) {
    while (!done()) {
      int64_t now = now_ns();
      if (now >= deadline) return false;
      pump(std::min<int64_t>(deadline - now, kNsPerSecond / 20));
    }
    return true;
  }

  bool open() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    phones.resize(options.controllers);
    for (size_t i = 0; i < phones.size(); ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("link_bench_udp: socket");
        return false;
      }
      phones[i].fd = fd;
      phones[i].index = i + 1;
      fds.push_back({fd, POLLIN, 0});
    }
    return true;
  }

  // Greets in waves: the desktop keeps only so many unpaired phones waiting.
  bool pair() {
    bool paired = true;
    for (size_t first = 0; first < phones.size() && paired; first += options.pair_wave) {
      size_t end = std::min(phones.size(), first + options.pair_wave);
      for (size_t i = first; i < end; ++i) {
        char line[kDatagramMax + 1];
        std::snprintf(line, sizeof line, "HELLO V3 1 udpbench-%zu unused 1.0 %s bench%%20%zu",
                      phones[i].index, options.srv.c_str(), phones[i].index);
        phones[i].send_line(line);
      }
      paired = run_until(now_ns() + kPairWaitNs, [&] {
        return std::all_of(phones.begin(), phones.begin() + static_cast<long>(end),
                           [](const Phone &p) { return !p.key.empty(); });
      });
    }
    size_t count = static_cast<size_t>(std::count_if(phones.begin(), phones.end(),
                                                     [](const Phone &p) { return !p.key.empty(); }));
    if (!paired) std::fprintf(stderr, "link_bench_udp: %zu of %zu phones paired\n", count, phones.size());
    return paired;
  }

  // Loads the binding, then probes with a release until every phone's PAD is
  // acknowledged: only a bound control is. Datagrams may be lost, so a PUSH not
  // acknowledged yet is sent again.
  bool set_up() {
    std::string push = "PUSH " + options.push;
    int64_t deadline = now_ns() + kSetUpWaitNs + kSetUpWaitPerPhoneNs * static_cast<int64_t>(phones.size());
    enum class Step { Push, Probe, Bound };
    std::vector<Step> step(phones.size(), Step::Push);
    std::vector<int64_t> pushed(phones.size(), 0);
    std::vector<int64_t> kept(phones.size(), 0);
    while (now_ns() < deadline) {
      for (size_t i = 0; i < phones.size(); ++i) {
        Phone &p = phones[i];
        bool answered = !p.round_trips.empty();
        if (step[i] == Step::Push && answered) step[i] = Step::Probe;
        else if (step[i] == Step::Probe && answered) step[i] = Step::Bound;
        if (step[i] == Step::Push) {
          if (now_ns() - pushed[i] < kPushRetryNs) continue;
          pushed[i] = now_ns();
          p.in_flight.clear();
          p.send_signed(push, true);
        } else if (step[i] == Step::Probe) {
          p.in_flight.clear();
          p.round_trips.clear();
          p.send_signed("PAD a released", true);
        } else if (now_ns() - kept[i] >= kKeepAliveNs) {
          kept[i] = now_ns();
          p.send_signed("PAD a released", false);
        }
      }
      if (std::all_of(step.begin(), step.end(), [](Step s) { return s == Step::Bound; })) break;
      run_until(now_ns() + kProbeIntervalNs, [] { return false; });
    }
    // The last answers of the set-up are not part of the load.
    run_until(now_ns() + kProbeIntervalNs, [] { return false; });
    for (Phone &p : phones) {
      p.in_flight.clear();
      p.round_trips.clear();
    }
    std::vector<bool> bound(phones.size());
    for (size_t i = 0; i < phones.size(); ++i) bound[i] = step[i] == Step::Bound;
    size_t count = static_cast<size_t>(std::count(bound.begin(), bound.end(), true));
    if (count < phones.size())
      std::fprintf(stderr, "link_bench_udp: %zu of %zu phones got their binding\n", count, phones.size());
    return count == phones.size();
  }

  int load() {
    static const char *kCycle[] = {"PAD a pressed", "PAD a released"};
    const size_t k = phones.size();
    const int64_t period = static_cast<int64_t>(kNsPerSecond / options.rate);
    const int64_t start = now_ns() + 10'000'000;
    std::vector<int64_t> due(k);
    std::vector<int> sent(k, 0);
    for (size_t i = 0; i < k; ++i) due[i] = start + period * static_cast<int64_t>(i) / static_cast<int64_t>(k);
    std::printf("load: start controllers=%zu rate=%g count=%d\n", k, options.rate, options.count);
    std::fflush(stdout);
    int64_t began = now_ns();
    for (;;) {
      int64_t now = now_ns();
      int64_t next = INT64_MAX;
      for (size_t i = 0; i < k; ++i) {
        if (sent[i] >= options.count) continue;
        if (due[i] <= now) {
          phones[i].send_signed(kCycle[sent[i] % 2], true);
          ++sent[i];
          due[i] += period;
        }
        if (sent[i] < options.count) next = std::min(next, due[i]);
      }
      if (next == INT64_MAX) break;
      pump(next - now_ns());
    }
    int64_t sending = now_ns() - began;
    run_until(now_ns() + kDrainNs, [&] {
      return std::all_of(phones.begin(), phones.end(), [](const Phone &p) { return p.in_flight.empty(); });
    });
    std::vector<int64_t> all;
    for (const Phone &p : phones) all.insert(all.end(), p.round_trips.begin(), p.round_trips.end());
    size_t total = 0;
    for (int s : sent) total += static_cast<size_t>(s);
    std::sort(all.begin(), all.end());
    auto pick = [&](double q) -> double {
      if (all.empty()) return 0;
      size_t rank = static_cast<size_t>(q * static_cast<double>(all.size()) + 0.999999);
      return static_cast<double>(all[std::clamp<size_t>(rank, 1, all.size()) - 1]) / 1000.0;
    };
    std::printf("load: done sent=%zu answered=%zu unanswered=%zu seconds=%.3f median_us=%.1f p99_us=%.1f\n",
                total, all.size(), total - all.size(), static_cast<double>(sending) / kNsPerSecond,
                pick(0.5), pick(0.99));
    std::fflush(stdout);
    if (!options.rtt_file.empty()) {
      std::ofstream file(options.rtt_file);
      for (const Phone &p : phones)
        for (int64_t v : p.round_trips) file << static_cast<double>(v) / 1000.0 << '\n';
    }
    return all.size() == total ? 0 : 5;
  }

  void finish() {
    if (options.echo) return;
    for (Phone &p : phones) p.send_signed("BYE", false);
  }
};

bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--echo") {
      o.echo = true;
    } else if (a == "--port" && (v = value())) {
      o.port = std::atoi(v);
    } else if (a == "--controllers" && (v = value())) {
      o.controllers = static_cast<size_t>(std::atol(v));
    } else if (a == "--rate" && (v = value())) {
      o.rate = std::atof(v);
    } else if (a == "--count" && (v = value())) {
      o.count = std::atoi(v);
    } else if (a == "--rtt-file" && (v = value())) {
      o.rtt_file = v;
    } else if (a == "--pair-wave" && (v = value())) {
      o.pair_wave = static_cast<size_t>(std::atol(v));
    } else if (a == "--srv" && (v = value())) {
      o.srv = v;
    } else if (a == "--push" && (v = value())) {
      o.push = v;
    } else {
      return false;
    }
  }
  return o.controllers > 0 && o.rate > 0 && o.count > 0 && o.pair_wave > 0;
}

}  // namespace

int main(int argc, char **argv) {
  Bench bench;
  if (!parse(argc, argv, bench.options)) {
    std::fprintf(stderr,
                 "usage: link_bench_udp --port P --controllers N --rate R --count C [--echo] "
                 "[--rtt-file FILE] [--push \"ID MODE URL\"]\n");
    return 1;
  }
  if (!bench.open()) return 2;
  if (bench.options.echo) {
    // Any key will do: the echo server checks nothing, but the lines are the same size.
    for (Phone &p : bench.phones) p.key = "echo";
  } else {
    if (!bench.pair()) return 3;
    if (!bench.set_up()) return 4;
  }
  int status = bench.load();
  bench.finish();
  for (Phone &p : bench.phones) ::close(p.fd);
  return status;
}
