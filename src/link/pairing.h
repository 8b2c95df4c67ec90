// Pairing: HELLO, AUTH, the pairing timer, CONNECT with the code proof, CONFIRM.
//
// Policy: a device the desktop already knows (a clients row for its identifier)
// pairs by the 1.5 s timer as it always did. A new device is shown its code on the
// desktop and must prove it with CONNECT; wrong proofs are counted across all
// controllers and too many lock pairing by code for a while. A browser that keeps a
// secret proves that instead, under a count of its own that code guessing never
// touches. `--pairing auto` lets every device pair by the timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <string_view>

#include "value/value.h"

struct Service;
struct DeviceConnection;

// Wrong code proofs: five from one address within ten minutes lock that address for
// ten minutes; twenty from all addresses pause pairing by code for everyone.
inline constexpr int kPairingFailureLimit = 5;
inline constexpr int kPairingGlobalFailureLimit = 20;
inline constexpr std::chrono::seconds kPairingFailureWindow{600};
inline constexpr std::chrono::seconds kPairingLockout{600};
// Wrong secret proofs (browsers coming back) are counted apart from code guesses, so
// guessing codes never locks a paired browser out. Five from one address within the
// failure window lock secret proofs from that address for kPairingLockout: a page
// forgets a refused secret at once, so an honest address seldom fails twice, and
// five leave room for a few browsers behind one address. Counted per address only:
// a count per device identifier (sent in clear) would let anyone lock a browser out
// from elsewhere, and a 64-character secret cannot be guessed in a few tries anyway.
inline constexpr int kSecretFailureLimit = 5;
// Addresses tracked at once; past it, stale ones are forgotten first.
inline constexpr size_t kPairingSourceLimit = 4096;
inline constexpr double kPairingDelay = 1.5;
// Letters and digits of a nonce and of a session key.
inline constexpr size_t kNonceLength = 64;
inline constexpr size_t kSessionKeyLength = 64;
inline constexpr double kInfoRequestDelay = 0.2;

// Failed code proofs, counted per source address and for the whole desktop.
struct PairingGuard {
  using Clock = std::chrono::steady_clock;
  struct Source {
    std::deque<Clock::time_point> failures;
    Clock::time_point locked_until{};
  };
  std::unordered_map<std::string, Source> sources;
  std::deque<Clock::time_point> failures;  // every source's, for the ceiling
  Clock::time_point paused_until{};

  // Whether a proof from source is refused now: its own lock or the global pause.
  bool locked(const std::string &source, Clock::time_point now) const;
  bool paused(Clock::time_point now) const { return now < paused_until; }
  // Records one failure from source. True when it starts a global pause (the user is
  // told once).
  bool record_failure(const std::string &source, Clock::time_point now);

  // Wrong secret proofs, per source address; code guesses never count here, nor these
  // towards the code limits above.
  std::unordered_map<std::string, Source> secret_sources;
  // Whether secret proofs from source are refused now (its own wrong secrets only).
  bool secret_locked(const std::string &source, Clock::time_point now) const;
  void record_secret_failure(const std::string &source, Clock::time_point now);
};

// What a HELLO says, whichever transport carried it. The views need only live for
// the call.
struct Greeting {
  int32_t protocol = 0;
  // The first number the desktop gives its own messages: stream phones' HELLO
  // number, zero for datagram phones.
  int32_t sequence = 0;
  std::string_view device_id;
  std::string_view device_name;
  std::string_view app_name;  // empty: the default name
  std::string_view software_version;
  std::string_view server_host;
};

// The one greeting of every transport: a new record gets its identity, nonce, code
// and number and is listed; a greeted one is sent AUTH (again) and, unless it must
// prove the code, the pairing timer runs; a paired one is confirmed again.
void link_greet(DeviceConnection *device, const Greeting &greeting);
// The one code proof of every transport (CONNECT). auth is null when the message
// carried none or had the wrong shape: refused without counting as a guess.
void link_prove(DeviceConnection *device, const char *auth);
// Why the desktop says BYE, as the JSON transports name it in "reason" (phones
// ignore members they do not know; the datagram BYE has no room for it).
inline constexpr const char *kByeWrongCode = "wrong-code";  // a wrong pairing code
inline constexpr const char *kByeDenied = "denied";         // the user denied the request
inline constexpr const char *kByeSecret = "secret";         // a browser's secret proof failed
inline constexpr const char *kByeTimeout = "timeout";       // the pairing request ran out
// Proofs from this address are not checked for a while (too many wrong codes or
// secrets, or pairing by code paused for everyone): the browser keeps its secret and
// tries again later.
inline constexpr const char *kByeLocked = "locked";
// BYE in the controller's protocol, with the reason when given, then the link state
// becomes new_state.
void link_refuse(DeviceConnection *device, int32_t new_state, const char *reason = nullptr);

// Where peers that can keep a long-term secret (browsers) keep it: such a peer pairs
// by its code once, is given a secret in CONFIRM ("secret"), and comes back by
// proving the secret against a fresh nonce in place of the code, so a copied device
// identifier alone is worth nothing. Each pairing gives a new secret in place of the
// old one. Set in Link::pairing_secrets by the owner
// of such a transport.
class PairingSecrets {
 public:
  virtual ~PairingSecrets() = default;
  // Whether peers on this record's transport use secrets at all.
  virtual bool applies(const DeviceConnection *device) const = 0;
  // The secret kept for the record's device identifier; "" when none.
  virtual std::string kept(const DeviceConnection *device) = 0;
  // A new secret, kept before it is handed over; "" when none can be kept.
  virtual std::string issue(DeviceConnection *device) = 0;
};

void pairing_complete(DeviceConnection *device);
void send_confirm(DeviceConnection *device);
void send_confirm_with_info(DeviceConnection *device);

// The proof a controller sends with CONNECT: digest of nonce, code and hello time,
// white space stripped.
std::string pairing_proof(const std::string &nonce, const std::string &code,
                          const std::string &hello_time);
// Whether a device must prove the pairing code: a new one always; a known one when it
// comes from another address than it last paired from (its identifier travels in
// clear, so it proves nothing by itself).
bool pairing_needs_code(Service *service, const DeviceConnection *device);
// What came of a proof of the code shown or of a browser's kept secret.
enum class ProofCheck {
  Proven,
  Wrong,   // counted against the address
  Locked,  // the address (or, for codes, everyone) is locked out lately: not even checked
};
// Checks a code proof under the code-guessing limits.
ProofCheck pairing_check_proof(Service *service, DeviceConnection *device, const char *auth);
// Checks a proof of the device's kept secret under the secret limit alone: code
// guessing, from anywhere, never refuses it.
ProofCheck pairing_check_secret(Service *service, DeviceConnection *device, const char *auth);

// What a CONNECT proof leads to, the same on both transports.
enum class ProofOutcome {
  Refused,  // wrong or missing: the caller refuses the controller
  Locked,   // pairing by code or by secret is locked for this address: not checked
  Paired,   // a new device proved the code shown to the user: paired now
  Confirm,  // a known device proved it early: the caller confirms now and the
            // pairing timer still completes
};
ProofOutcome pairing_accept_proof(Service *service, DeviceConnection *device, const char *auth);
