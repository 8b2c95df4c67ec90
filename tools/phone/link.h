// One simulated controller: its TCP connection to the desktop, the greeting and
// pairing exchange, signing, and the printing of what the desktop sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "options.h"
#include "value/value.h"

// A socket of type (SOCK_STREAM or SOCK_DGRAM) connected to the desktop of options;
// -1 with a reason in error. *local_port is the port it was given here.
int phone_socket_connect(const PhoneOptions &options, int type, int *local_port, std::string &error);

int64_t phone_now_ns();

// Where the phone's lines go: standard output, one line each, flushed.
struct PhoneOutput {
  bool quiet = false;
  bool verbose = false;
  bool numbered = false;  // several controllers: lines start with "[N] "
  bool load_running = false;

  // Received and sent messages (suppressed by --quiet, and during a load unless
  // --verbose).
  void traffic(int index, const std::string &text) const;
  // The phone's own notes ("phone: ..."), always printed.
  void note(int index, const std::string &text) const;
};

class PhoneLink {
 public:
  // Connects to the desktop; nullptr with a reason in error when that fails.
  static std::unique_ptr<PhoneLink> create(const PhoneOptions &options, int index,
                                           const PhoneOutput &output, std::string &error);
  ~PhoneLink();
  PhoneLink(const PhoneLink &) = delete;
  PhoneLink &operator=(const PhoneLink &) = delete;

  int fd() const { return fd_; }
  int index() const { return index_; }
  bool wants_write() const { return !outgoing_.empty(); }

  // Socket readiness handlers.
  void on_readable();
  void on_writable();

  void send_detail();
  void send_hello();
  // CONNECT with the proof of code (nonce + code + hello time, SHA-1).
  void send_code(const std::string &code);
  // Sequences message (see phone_message_sequence), signs it once paired unless
  // force_unsigned, frames and sends it. Returns the "seq" used. With track, the
  // moment it leaves is kept so that its answer gives a round trip.
  int32_t send_message(Value *message, bool force_unsigned, bool keep_sequence,
                       bool track = false);
  // payload as one frame, as it is.
  void send_plain(std::string_view payload);
  // Echo peers need no greeting: sign with a fixed key from the start.
  void assume_paired();

  // Load bookkeeping: messages sent with track and not yet answered, and the round
  // trips of those answered.
  size_t in_flight() const { return in_flight_.size(); }
  const std::vector<int64_t> &round_trips_ns() const { return round_trips_; }
  void forget_round_trips() {
    in_flight_.clear();
    round_trips_.clear();
  }

  bool closed() const { return closed_; }
  bool got_bye() const { return got_bye_; }
  bool got_auth() const { return got_auth_; }
  bool code_wanted() const { return got_auth_ && auto_pairing_ == 0 && !code_sent_; }
  bool code_sent() const { return code_sent_; }
  bool paired() const { return !cookie_.empty(); }
  // Paired and past the INFO exchange of protocols 5 and 6.
  bool settled(int64_t now) const;
  bool got_detail() const { return got_detail_; }
  // Closed, and not because this phone said BYE.
  bool closed_unasked() const { return closed_ && !said_bye_; }
  void close();

 private:
  PhoneLink(const PhoneOptions &options, int index, const PhoneOutput &output, int fd);
  void handle_frame(std::string_view payload, int64_t received_at);
  void handle_message(const Value *message, int64_t received_at);
  void write_frame(const std::string &payload);
  void flush();

  const PhoneOptions &options_;
  int index_;
  const PhoneOutput &output_;
  int fd_ = -1;
  std::string did_, device_;
  std::string incoming_, outgoing_;
  int32_t next_seq_ = 1;
  bool closed_ = false, got_bye_ = false, got_auth_ = false, code_sent_ = false;
  bool got_detail_ = false, info_answered_ = false, said_bye_ = false;
  int auto_pairing_ = -1;
  std::string nonce_, hello_time_, cookie_;
  int64_t paired_at_ = 0;
  std::unordered_map<int32_t, int64_t> in_flight_;
  std::vector<int64_t> round_trips_;
};
