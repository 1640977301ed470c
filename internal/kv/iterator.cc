/*
 * Passes each move on to a Walker and then copies the entry reached into the iterator's own
 * buffers. Seek and Next hold the transaction's mutex throughout, do nothing once walker_ is null,
 * and otherwise finish in Capture, which relies on that lock. Valid and status answer from the
 * captured fields without asking the walker.
 */
#include "internal/kv/iterator.h"

#include "internal/kv/txn_state.h"
#include "internal/kv/walker.h"

namespace mirvanta::kv {

Iterator::Iterator(std::shared_ptr<TxnState> txn, const IteratorOptions& options)
    : txn_(std::move(txn)), prefix_(options.prefix), options_(options) {
  // The caller's prefix is only a view, so it is pointed at the owned copy before the walker
  // receives the options.
  options_.prefix = prefix_;
  walker_ = std::make_unique<Walker>(txn_.get(), options_);
}

Iterator::~Iterator() {
  std::lock_guard<std::recursive_mutex> guard(txn_->mu_);
  // With walker_ already null the transaction's cursor list is left untouched.
  if (walker_) {
    walker_.reset();
    auto& cursors = txn_->cursors_;
    for (auto it = cursors.begin(); it != cursors.end(); ++it) {
      if (*it == this) {
        cursors.erase(it);
        break;
      }
    }
  }
}

void Iterator::Seek(std::string_view key) {
  std::lock_guard<std::recursive_mutex> guard(txn_->mu_);
  if (!walker_) return;
  walker_->Seek(key);
  Capture();
}

bool Iterator::Valid() const {
  std::lock_guard<std::recursive_mutex> guard(txn_->mu_);
  return valid_;
}

base::Error Iterator::status() const {
  std::lock_guard<std::recursive_mutex> guard(txn_->mu_);
  return status_;
}

void Iterator::Next() {
  std::lock_guard<std::recursive_mutex> guard(txn_->mu_);
  if (!walker_ || !valid_) return;
  walker_->Next();
  Capture();
}

void Iterator::Capture() {
  valid_ = walker_->Valid();
  status_ = walker_->status();
  if (!valid_) {
    entry_ = EntryView{};
    return;
  }
  entry_ = walker_->entry();
  key_buf_.assign(entry_.key.data(), entry_.key.size());
  // The views must move to the buffers, as the walker's bytes may not outlast its next step.
  entry_.key = key_buf_;
  if (options_.values) {
    value_buf_.assign(entry_.value.data(), entry_.value.size());
    entry_.value = value_buf_;
  }
}

}  // namespace mirvanta::kv
