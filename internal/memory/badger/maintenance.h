// The periodic maintenance of an open store: reclaim value space, then
// flatten the database, once per period, and flatten once more when the
// store's context is cancelled.
//
// What a caller may rely on: the task touches the database only through
// its MaintenanceTarget; it reports failures only to the logger of its
// context and never stops on one; Stop returns once the last flatten has
// finished, and a second Stop does nothing.
#ifndef MIRVANTA_BADGER_MAINTENANCE_H_
#define MIRVANTA_BADGER_MAINTENANCE_H_

#include <chrono>
#include <memory>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace mirvanta::badger {

// What the task asks of the database.
class MaintenanceTarget {
 public:
  virtual ~MaintenanceTarget() = default;
  // One value-space collection pass; an error ends the passes of a tick.
  virtual base::Error RunValueGC(double discard_ratio) = 0;
  virtual base::Error Flatten(int workers) = 0;
};

// One maintenance task running on its own thread.
class Maintenance {
 public:
  // Starts the task. The task ends when `ctx` is cancelled: by the caller's
  // cancel function, or by a parent of `ctx`.
  Maintenance(std::shared_ptr<base::Context> ctx, base::Context::CancelFunc cancel,
              std::chrono::nanoseconds period, std::shared_ptr<MaintenanceTarget> target);
  // Stops the task (see Stop).
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // Cancels the task's context and waits until its last flatten is done.
  // Not to be called from the task itself.
  void Stop();

 private:
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

// The task's body: ticks every `period` until `ctx` is cancelled.
void RunMaintenance(const base::Context& ctx, std::chrono::nanoseconds period,
                    MaintenanceTarget& target);

// The discard ratio of a collection pass and the flatten's worker count.
inline constexpr double kValueGCDiscardRatio = 0.7;
inline constexpr int kFlattenWorkers = 8;

}  // namespace mirvanta::badger

#endif  // MIRVANTA_BADGER_MAINTENANCE_H_
