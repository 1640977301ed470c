#include "internal/memory/badger/maintenance.h"

#include <utility>

namespace mirvanta::badger {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void RunMaintenance(const base::Context& ctx, std::chrono::nanoseconds period,
                    MaintenanceTarget& target) {
  base::Logger* log = base::ExtractLogger(&ctx);
  // A ticker: ticks fall on start + k * period; ticks missed while a pass
  // ran long are dropped rather than run back to back.
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now < next) {
      if (ctx.WaitFor(next - now)) break;
    } else if (ctx.Done()) {
      break;
    }
    // Repeat collection while passes succeed (the kv layer's never do).
    while (target.RunValueGC(kValueGCDiscardRatio).ok()) continue;
    if (base::Error err = target.Flatten(kFlattenWorkers); !err.ok()) {
      log->Error("substrate compaction failure.", {{"error", err.Text()}});
    }
    next += period;
    now = Clock::now();
    if (next <= now) next = now + period;
  }
  if (base::Error err = target.Flatten(kFlattenWorkers); !err.ok()) {
    log->Error("Compact failed...", {{"error", err.Text()}});
  }
}

Maintenance::Maintenance(std::shared_ptr<base::Context> ctx, base::Context::CancelFunc cancel,
                         std::chrono::nanoseconds period,
                         std::shared_ptr<MaintenanceTarget> target)
    : cancel_(std::move(cancel)),
      thread_([ctx = std::move(ctx), period, target = std::move(target)] {
        RunMaintenance(*ctx, period, *target);
      }) {}

Maintenance::~Maintenance() { Stop(); }

void Maintenance::Stop() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mirvanta::badger
