/*
 * Answers whether URL schemes have handlers from a bounded cache that one worker thread fills, so
 * callers never wait on the slow query. ask queues a scheme, and defer also parks an address that
 * take_ready hands back once its scheme is found handled. The worker pops a question and drops the
 * mutex while query_ runs. It then stores the answer or discards the addresses waiting for it.
 * mutex_ guards all shared state, wake_ rouses the worker and idle_ wakes wait_idle.
 */
#include "platform/scheme_table.h"

#include <algorithm>
#include <chrono>

SchemeTable::SchemeTable(Query query) : query_(query) {}

SchemeTable::~SchemeTable() {
  // The thread is moved out under the lock and joined only after the lock is released. The worker
  // must retake mutex_ to see stop_, so joining while holding the lock would never return.
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    worker = std::move(worker_);
  }
  wake_.notify_all();
  if (worker.joinable()) worker.join();
}

std::optional<bool> SchemeTable::lookup(const std::string &scheme) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(scheme);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

void SchemeTable::ask(const std::string &scheme) {
  {
    std::lock_guard lock(mutex_);
    if (stop_ || answers_.count(scheme) ||
        std::find(questions_.begin(), questions_.end(), scheme) != questions_.end())
      return;
    // Bounded like the table: a flood of schemes never grows the queue past it.
    if (questions_.size() >= kSchemeTableMax) return;
    questions_.push_back(scheme);
    // The worker starts with the first queued question, so a table that is never asked runs no
    // thread.
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

bool SchemeTable::defer(const std::string &scheme, const std::string &address) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= kSchemeWaitingMax) return false;
    waiting_.emplace_back(scheme, address);
  }
  // ask is called after the lock is released because it takes the same non-recursive mutex.
  ask(scheme);
  return true;
}

std::vector<std::string> SchemeTable::take_ready() {
  std::vector<std::string> ready;
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) return ready;
  auto answered = [&](const std::pair<std::string, std::string> &w) {
    auto it = answers_.find(w.first);
    if (it == answers_.end()) return false;
    if (it->second) ready.push_back(w.second);
    return true;
  };
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), answered), waiting_.end());
  return ready;
}

bool SchemeTable::wait_idle(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return questions_.empty() && !asking_; });
}

void SchemeTable::remember(const std::string &scheme, bool handled) {
  // emplace keeps an existing answer, so a scheme enters answer_order_ only once. With 64 answers
  // stored, a 65th new scheme evicts the oldest one.
  if (answers_.emplace(scheme, handled).second) answer_order_.push_back(scheme);
  while (answers_.size() > kSchemeTableMax) {
    answers_.erase(answer_order_.front());
    answer_order_.pop_front();
  }
}

void SchemeTable::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !questions_.empty(); });
    if (stop_) return;
    std::string scheme = std::move(questions_.front());
    questions_.pop_front();
    // asking_ keeps wait_idle from reporting idle while the popped question is still being
    // answered, even though questions_ may already be empty.
    asking_ = true;
    lock.unlock();
    std::optional<bool> handled = query_(scheme);
    lock.lock();
    asking_ = false;
    if (handled) {
      remember(scheme, *handled);
    } else {
      // No answer in time: nothing is stored, and the addresses that waited for it
      // are dropped rather than asked about again and again.
      std::erase_if(waiting_, [&](const auto &w) { return w.first == scheme; });
    }
    // An address whose scheme fell out of the table again would wait for ever.
    for (auto &w : waiting_) {
      if (w.first != scheme && !answers_.count(w.first) &&
          std::find(questions_.begin(), questions_.end(), w.first) == questions_.end())
        questions_.push_back(w.first);
    }
    if (questions_.empty()) idle_.notify_all();
  }
}
