#pragma once
// A transaction of one unit of work that rolls back unless it was committed.
//
//   storage::Transaction transaction(uow);
//   ... changes, raw statements ...
//   transaction.commit();
//
// If the scope ends before commit() (an exception on the way), the unit of
// work is rolled back: the open transaction is abandoned and every buffered
// change is dropped, so no later commit tries the refused work again.
// A Transaction belongs to the thread that owns its unit of work.

#include "app/storage/unit_of_work.h"

namespace glants::storage {

class [[nodiscard]] Transaction {
 public:
  // Opens nothing by itself: the unit of work starts its transaction at its
  // first write, or when begin() is called.
  explicit Transaction(UnitOfWork& uow) : uow_(uow) {}
  // Rolls back unless committed; a failure of the rollback itself is dropped
  // (its connection is given up by the unit of work).
  ~Transaction() {
    if (committed_) return;
    try {
      uow_.rollback();
    } catch (...) {
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Opens the transaction now, so raw statements that follow run inside it.
  // Throws DatabaseError.
  void begin() { uow_.begin(); }
  // Writes every buffered change and commits (UnitOfWork::commit). Throws
  // DatabaseError; the scope's end then rolls back.
  void commit() {
    uow_.commit();
    committed_ = true;
  }

 private:
  UnitOfWork& uow_;
  bool committed_ = false;
};

}  // namespace glants::storage
