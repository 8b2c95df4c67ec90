// corvane-phone: a controller simulator for trying Corvane Desktop without a phone,
// and the load generator of the link benchmark. See --help.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "link.h"
#include "options.h"
#include "udp.h"

namespace {

// Exit codes of a TCP run; they match the exit status list in the --help text, and detail, pair,
// load and run each return one of them.
enum ExitStatus {
  EXIT_DONE = 0,
  EXIT_USAGE = 1,
  EXIT_NO_CONNECTION = 2,
  EXIT_NOT_PAIRED = 3,
  EXIT_CLOSED_EARLY = 4,
  EXIT_UNANSWERED = 5,
};

constexpr int64_t kNsPerSecond = 1'000'000'000;
// After BYE the desktop closes the link; don't wait for that forever.
constexpr int64_t kByeWaitNs = kNsPerSecond;
// Answers still on their way when the last load message left.
constexpr int64_t kMinDrainNs = kNsPerSecond;
// Longest wait, three seconds, for answers to messages sent before a load; the load starts anyway
// once it has passed.
constexpr int64_t kSetUpWaitNs = 3 * kNsPerSecond;

// Set by SIGINT or SIGTERM. run_until returns false on it and the command and load loops break, so
// run still reaches finish and closes the links after an interrupt.
volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

// Drives every TCP link of one process. links owns each PhoneLink in controller order, with index
// 1 first. read_code and code_reader feed a pairing code typed on stdin to the first link.
struct Phone {
  PhoneOptions options;
  PhoneOutput output;
  std::vector<std::unique_ptr<PhoneLink>> links;
  bool read_code = false;  // stdin is polled for the pairing code
  CodeLineReader code_reader;

  // One wait for readiness, at most timeout_ns; handles what is ready.
  void pump(int64_t timeout_ns) {
    // fds and owners run in parallel for the links part. Closed links are left out, so fds[i]
    // matches owners[i] rather than links[i]. The stdin slot, when present, is appended last so
    // fds.back() finds it.
    std::vector<pollfd> fds;
    std::vector<PhoneLink *> owners;
    for (auto &link : links) {
      if (link->closed()) continue;
      short events = POLLIN;
      if (link->wants_write()) events |= POLLOUT;
      fds.push_back({link->fd(), events, 0});
      owners.push_back(link.get());
    }
    // Copied, because the stdin slot exists only if read_code was true when fds was built.
    bool poll_stdin = read_code;
    if (poll_stdin) fds.push_back({STDIN_FILENO, POLLIN, 0});
    // A deadline already past becomes a zero timeout, so ppoll checks readiness without blocking.
    // For example, 1500000000 ns becomes {1 s, 500000000 ns}.
    if (timeout_ns < 0) timeout_ns = 0;
    timespec ts{static_cast<time_t>(timeout_ns / kNsPerSecond), static_cast<long>(timeout_ns % kNsPerSecond)};
    int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
    // A time-out, or a failure such as EINTR from a signal, handles nothing. The caller's loop
    // then rechecks its deadline and g_interrupted.
    if (n <= 0) return;
    for (size_t i = 0; i < owners.size(); ++i) {
      // Hang-up and error also go to on_readable so the link can notice the end of its stream. A
      // link that closed there is not given POLLOUT.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) owners[i]->on_readable();
      if (!owners[i]->closed() && (fds[i].revents & POLLOUT)) owners[i]->on_writable();
    }
    // POLLHUP means the writer of stdin is gone; the reader then reports the end and polling
    // stops.
    if (poll_stdin && (fds.back().revents & (POLLIN | POLLHUP))) take_code_input();
  }

  // The reader may return no code yet when only part of a line has arrived. End of input stops
  // polling with a note. A full line stops polling and goes to the first link, the only one
  // allowed with --code -.
  void take_code_input() {
    bool ended = false;
    std::optional<std::string> code = code_reader.read(STDIN_FILENO, &ended);
    if (ended) {
      read_code = false;
      output.note(1, "phone: no pairing code on standard input");
      return;
    }
    if (!code) return;
    read_code = false;
    links.front()->send_code(*code);
  }

  // Runs the loop until done() or the deadline; false on time-out or interrupt.
  bool run_until(int64_t deadline, const std::function<bool()> &done) {
    while (!done()) {
      int64_t now = phone_now_ns();
      if (now >= deadline || g_interrupted) return false;
      pump(deadline - now);
    }
    return true;
  }

  bool any_closed() const {
    return std::any_of(links.begin(), links.end(), [](auto &l) { return l->closed(); });
  }
  bool any_closed_unasked() const {
    return std::any_of(links.begin(), links.end(), [](auto &l) { return l->closed_unasked(); });
  }

  // Waits up to five seconds for the desktop to close the first link. The status depends only on
  // whether an answer arrived, not on the close.
  int detail() {
    PhoneLink &link = *links.front();
    link.send_detail();
    run_until(phone_now_ns() + 5 * kNsPerSecond, [&] { return link.closed(); });
    return link.got_detail() ? EXIT_DONE : EXIT_CLOSED_EARLY;
  }

  // Pairs the links from first on; those before it are paired already.
  int pair(size_t first) {
    if (options.echo) {
      for (auto &link : links) link->assume_paired();
      return EXIT_DONE;
    }
    for (size_t i = first; i < links.size(); ++i) links[i]->send_hello();
    bool asked = false;
    bool ok = run_until(phone_now_ns() + static_cast<int64_t>(options.pair_timeout * kNsPerSecond), [&] {
      // The code is read from stdin at most once, and only after the first link reports that the
      // desktop wants one. The prompt goes to stderr only on a terminal, so piped input gets no
      // prompt.
      if (options.code == "-" && !asked && links.front()->code_wanted()) {
        asked = true;
        read_code = true;
        if (isatty(STDIN_FILENO)) {
          std::fprintf(stderr, "pairing code shown on the desktop: ");
          std::fflush(stderr);
        }
      }
      int64_t now = phone_now_ns();
      return any_closed() || std::all_of(links.begin(), links.end(),
                                          [&](auto &l) { return l->settled(now); });
    });
    // Polling of stdin stops whether pairing worked or not.
    read_code = false;
    for (auto &link : links) {
      if (!link->paired()) {
        output.note(link->index(), link->closed() ? "phone: not paired: the desktop closed the link"
                                   : ok ? "phone: not paired"
                                        : "phone: not paired: gave up waiting");
        return EXIT_NOT_PAIRED;
      }
    }
    return any_closed() ? EXIT_CLOSED_EARLY : EXIT_DONE;
  }

  // Messages the desktop acknowledges with OK (when it acts on them).
  static bool expects_ok(const PhoneCommand &command) {
    if (command.kind != PhoneCommandKind::Message) return false;
    std::string_view op = value_object_text(command.message.get(), "op");
    return op == "PUSH" || op == "PAD" || op == "KEY" || op == "NOTIFY" || op == "INFO";
  }

  // Plain commands carry their raw payload. Message commands pass their signing and sequence flags
  // to send_message.
  void send_to_all(PhoneCommand &command, bool track = false) {
    for (auto &link : links) {
      if (link->closed()) continue;
      if (command.kind == PhoneCommandKind::Plain) {
        link->send_plain(command.payload);
      } else {
        link->send_message(command.message.get(), command.force_unsigned, command.keep_sequence,
                           track);
      }
    }
  }

  // A WAIT line keeps pumping, printing what arrives, until its time passes. Every other line goes
  // to each open link, followed by one pump that does not block. The result is always EXIT_DONE.
  int commands() {
    for (const std::string &line : options.commands) {
      PhoneCommand command;
      std::string error;
      phone_command_parse(line, command, error);  // checked when the options were read
      if (command.kind == PhoneCommandKind::Wait) {
        int64_t until = phone_now_ns() + static_cast<int64_t>(command.seconds * kNsPerSecond);
        run_until(until, [] { return false; });
      } else {
        send_to_all(command, options.count > 0 && expects_ok(command));
        pump(0);
      }
      if (g_interrupted) break;
    }
    return EXIT_DONE;
  }

  int load() {
    // Set-up messages (a PUSH that loads a binding, say) are answered before the
    // load starts, so that their work does not delay the first measured messages.
    run_until(phone_now_ns() + kSetUpWaitNs, [&] {
      return std::all_of(links.begin(), links.end(),
                         [](auto &l) { return l->closed() || l->in_flight() == 0; });
    });
    // Round trips of the set-up messages are dropped, so the summary covers load messages only.
    for (auto &link : links) link->forget_round_trips();
    std::vector<PhoneCommand> cycle(options.load_commands.size());
    for (size_t i = 0; i < cycle.size(); ++i) {
      std::string error;
      phone_command_parse(options.load_commands[i], cycle[i], error);
    }
    const size_t k = links.size();
    // For example, --rate 200 gives a period of 5000000 ns. The start leaves 10 ms before the
    // first send.
    const int64_t period = static_cast<int64_t>(kNsPerSecond / options.rate);
    const int64_t start = phone_now_ns() + 10'000'000;
    // Spread the controllers over one period so their messages do not leave in bursts.
    std::vector<int64_t> due(k);
    std::vector<int> sent(k, 0);
    // Multiplying before dividing keeps the spacing exact in integer nanoseconds. With k=4 and a 5
    // ms period, controllers are due at start +0, +1.25, +2.5 and +3.75 ms.
    for (size_t i = 0; i < k; ++i) due[i] = start + period * static_cast<int64_t>(i) / static_cast<int64_t>(k);

    char start_line[128];
    std::snprintf(start_line, sizeof start_line, "load: start controllers=%zu rate=%g count=%d", k,
                  options.rate, options.count);
    output.note(0, start_line);
    output.load_running = true;
    int64_t began = phone_now_ns();
    // Each pass sends at most one message per due link. Because due advances by period rather than
    // from now, a late link catches up one message per pass. next is the earliest due time still
    // pending, and closed links are left out of it.
    for (;;) {
      int64_t now = phone_now_ns();
      int64_t next = INT64_MAX;
      for (size_t i = 0; i < k; ++i) {
        PhoneLink &link = *links[i];
        if (link.closed() || sent[i] >= options.count) continue;
        if (due[i] <= now) {
          // The cycle rotates per controller. With the default two commands, sends 0, 2, 4… use
          // PAD +a and sends 1, 3, 5… use PAD -a.
          PhoneCommand &c = cycle[static_cast<size_t>(sent[i]) % cycle.size()];
          link.send_message(c.message.get(), c.force_unsigned, c.keep_sequence, true);
          ++sent[i];
          due[i] += period;
        }
        if (sent[i] < options.count) next = std::min(next, due[i]);
      }
      // The loop ends when no open link has messages left, or on an interrupt. The gap passed to
      // pump may be negative, which pump treats as zero.
      if (next == INT64_MAX || g_interrupted) break;
      pump(next - phone_now_ns());
    }
    // The seconds in the summary cover only the sending phase, not the drain.
    int64_t sending = phone_now_ns() - began;
    // Waits at least one second, or --wait if that is longer, and stops early once nothing is in
    // flight.
    int64_t drain = std::max(kMinDrainNs, static_cast<int64_t>(options.linger * kNsPerSecond));
    run_until(phone_now_ns() + drain, [&] {
      return std::all_of(links.begin(), links.end(),
                         [](auto &l) { return l->closed() || l->in_flight() == 0; });
    });
    output.load_running = false;

    std::vector<int64_t> all;
    for (auto &link : links)
      all.insert(all.end(), link->round_trips_ns().begin(), link->round_trips_ns().end());
    size_t total_sent = 0;
    for (int s : sent) total_sent += static_cast<size_t>(s);
    std::sort(all.begin(), all.end());
    // Nearest-rank percentile in microseconds: rank = ceil(q·n), clamped to 1..n. For n=200 and
    // q=0.99 the rank is 198, the 198th smallest value. An empty list gives 0.
    auto pick = [&](double q) -> double {
      if (all.empty()) return 0;
      size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(all.size())));
      return static_cast<double>(all[std::clamp<size_t>(rank, 1, all.size()) - 1]) / 1000.0;
    };
    double mean = 0;
    for (int64_t v : all) mean += static_cast<double>(v) / 1000.0;
    if (!all.empty()) mean /= static_cast<double>(all.size());
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "load: done sent=%zu answered=%zu unanswered=%zu seconds=%.3f "
                  "median_us=%.1f p99_us=%.1f max_us=%.1f mean_us=%.1f",
                  total_sent, all.size(), total_sent - all.size(),
                  static_cast<double>(sending) / kNsPerSecond, pick(0.5), pick(0.99),
                  all.empty() ? 0.0 : static_cast<double>(all.back()) / 1000.0, mean);
    output.note(0, summary);
    // Values are written link by link in arrival order, not sorted. A file that cannot be written
    // gives a note but leaves the exit status unchanged.
    if (!options.rtt_file.empty()) {
      std::ofstream file(options.rtt_file);
      for (auto &link : links)
        for (int64_t v : link->round_trips_ns()) file << static_cast<double>(v) / 1000.0 << '\n';
      if (!file) output.note(0, "phone: cannot write " + options.rtt_file);
    }
    // Success requires a measured round trip for every load message sent.
    return all.size() == total_sent ? EXIT_DONE : EXIT_UNANSWERED;
  }

  // BYE is skipped in echo mode and with --no-bye. Every link is closed afterwards in either case.
  int finish() {
    if (!options.echo && options.bye) {
      ValueRef bye(phone_message_new("BYE", 0));
      for (auto &link : links)
        if (!link->closed()) link->send_message(bye.get(), false, false);
      // The desktop closes a link that said BYE; waiting for that also lets the
      // last answers be printed.
      run_until(phone_now_ns() + kByeWaitNs, [&] {
        return std::all_of(links.begin(), links.end(), [](auto &l) { return l->closed(); });
      });
    }
    for (auto &link : links) link->close();
    return EXIT_DONE;
  }

  int run() {
    output.quiet = options.quiet;
    output.verbose = options.verbose;
    output.numbered = options.controllers > 1;
    // A wave size of 0 means all controllers connect and pair at once.
    int wave = options.pair_wave > 0 ? options.pair_wave : options.controllers;
    int status = EXIT_DONE;
    // Each wave connects its links and then calls pair(paired), which greets only the new ones. A
    // failed connect or pairing ends the run before any command is sent.
    for (int first = 1; first <= options.controllers; first += wave) {
      size_t paired = links.size();
      for (int i = first; i < first + wave && i <= options.controllers; ++i) {
        std::string error;
        auto link = PhoneLink::create(options, i, output, error);
        if (!link) {
          std::fprintf(stderr, "corvane-phone: cannot connect: %s\n", error.c_str());
          return EXIT_NO_CONNECTION;
        }
        links.push_back(std::move(link));
      }
      // Checked inside the loop, so only the first wave exists; detail talks to its first link.
      if (options.detail) return detail();
      status = pair(paired);
      if (status != EXIT_DONE) return status;
    }
    commands();
    if (options.count > 0) status = load();
    // The linger wait ends early only if the desktop closes a link on its own. That is checked
    // before finish, which closes every link itself.
    if (status == EXIT_DONE && !options.echo) {
      run_until(phone_now_ns() + static_cast<int64_t>(options.linger * kNsPerSecond),
                [&] { return any_closed_unasked(); });
    }
    bool closed_early = any_closed_unasked();
    finish();
    if (closed_early) return EXIT_CLOSED_EARLY;
    return status;
  }
};

}  // namespace

int main(int argc, char **argv) {
  Phone phone;
  std::string message;
  int status = 0;
  // Help and version go to stdout with exit 0, errors to stderr with exit 1. A newline is added
  // when the text lacks one.
  if (!phone_options_parse(argc, argv, phone.options, message, status)) {
    (status == 0 ? std::cout : std::cerr) << message << (message.empty() || message.back() == '\n' ? "" : "\n");
    return status == 0 ? EXIT_DONE : EXIT_USAGE;
  }
  // A write to a link the peer has closed then fails with an error instead of ending the process.
  // The SIGINT and SIGTERM handlers below serve only TCP; udp_phone_run installs its own.
  signal(SIGPIPE, SIG_IGN);
  if (phone.options.udp) {
    std::string why;
    if (!udp_options_check(phone.options, why)) {
      std::cerr << "corvane-phone: " << why << "\n";
      return EXIT_USAGE;
    }
    return udp_phone_run(phone.options);
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return phone.run();
}
