/*
 * Lets the controller record and the game API hold a browser socket: while tied to a session, a
 * send queues the message as a frame on it, and close() cuts the tie from both ends before the
 * session closes after its queued output.
 */
#include "browser/sockets.h"

#include "browser/server.h"

BrowserControllerTransport::BrowserControllerTransport(BrowserSession *session)
    : session_(session), peer_(session->peer) {}

BrowserControllerTransport::~BrowserControllerTransport() { close(); }

void BrowserControllerTransport::send(std::string_view message) {
  // Over its bound the session closes itself after this call returns.
  if (session_) session_->queue(message);
}

void BrowserControllerTransport::close() {
  if (!session_) return;
  // Cleared first, so a later send() or a second close() finds no session and does nothing.
  BrowserSession *s = session_;
  session_ = nullptr;
  s->transport = nullptr;
  s->device = nullptr;
  s->close_after_output();
}

size_t BrowserControllerTransport::buffered() const {
  return session_ ? session_->reader.held() : 0;
}

BrowserGameSink::~BrowserGameSink() { close(); }

bool BrowserGameSink::send(std::string_view message) {
  if (!session_) return true;
  return session_->queue(message);
}

void BrowserGameSink::close() {
  if (!session_) return;
  BrowserSession *s = session_;
  session_ = nullptr;
  s->sink = nullptr;
  s->consumer = nullptr;
  s->close_after_output();
}
