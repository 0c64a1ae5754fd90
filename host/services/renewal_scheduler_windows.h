#pragma once
// The daily run of velmo-renew.exe as a scheduled task of the current user, through the Task
// Scheduler's COM interface. Every COM call runs on a thread of the scheduler's own, in the
// multithreaded apartment, whatever thread asks: the window's thread is a single-threaded
// apartment busy with the web view and must never wait on the Task Scheduler service.
#include <filesystem>
#include <memory>
#include <string>

#include "services/renewal_schedule.h"

namespace velmo::host {

class WindowsRenewalScheduler final : public RenewalScheduler {
 public:
  /// `program`: velmo-renew.exe, normally beside velmo.exe (see renewerBesideExecutable).
  explicit WindowsRenewalScheduler(std::filesystem::path program);
  ~WindowsRenewalScheduler() override;
  WindowsRenewalScheduler(const WindowsRenewalScheduler&) = delete;
  WindowsRenewalScheduler& operator=(const WindowsRenewalScheduler&) = delete;

  RenewalScheduleResult state() override;
  RenewalScheduleResult set(bool enabled, TimeOfDay time) override;

  /// The task's name for the current user; empty if the user's SID cannot be read.
  static std::wstring taskName();

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

/// velmo-renew.exe in the folder of the running executable.
std::filesystem::path renewerBesideExecutable();

}  // namespace velmo::host
