// The two kinds of socket the server hands to others: a controller's transport,
// owned by its controller record, and a game connection's sink, owned by the game
// API. Each points at its session while the socket is open; whichever side goes
// first cuts the tie.
#pragma once

#include <string_view>

#include "games/game_api.h"
#include "link/transport.h"

struct BrowserSession;

class BrowserControllerTransport final : public Transport {
 public:
  explicit BrowserControllerTransport(BrowserSession *session);
  ~BrowserControllerTransport() override;
  TransportKind kind() const override { return TransportKind::WebSocket; }
  // One JSON message as one text frame.
  void send(std::string_view message) override;
  void close() override;
  const sockaddr_in &peer() const override { return peer_; }
  size_t buffered() const override;
  // The socket went away first.
  void detach() { session_ = nullptr; }

 private:
  BrowserSession *session_;
  sockaddr_in peer_;
};

class BrowserGameSink final : public ConsumerSink {
 public:
  explicit BrowserGameSink(BrowserSession *session) : session_(session) {}
  ~BrowserGameSink() override;
  bool send(std::string_view message) override;
  void close() override;
  void detach() { session_ = nullptr; }

 private:
  BrowserSession *session_;
};
