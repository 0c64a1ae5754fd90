// Helper of bench.sh (a benchmark, not a test). Reads the same settings file as the service.
//   velmo_service_bench prepare               empty tables, one address with code, 5 reminders
//   velmo_service_bench select SECONDS THREADS  the get_reminders statements from bare clients
//   velmo_service_bench dispatch N signed|unsigned   N due reminders through the dispatch
// Prints one line of figures per measure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "velmo/mail/mailer.h"
#include "velmo/service/backends.h"
#include "velmo/service/dispatch.h"
#include "velmo/service/settings.h"
#include "velmo/service/storage.h"
#include "velmo/service/wire.h"

using namespace velmo::service;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kEmail = "bench@velmo.test";
constexpr const char* kCode = "BNCH";
const std::string kPayload =
    R"({"startDate":"2026-12-20","channel":"France 2","profile":7,"program":{"title":"Zoé & co","before":"21","after":"20"}})";

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

std::unique_ptr<Store> open(const Settings& settings) {
  Connection c = openStore(settings.database);
  if (!c.store) {
    std::cerr << "cannot open the store: " << c.error << '\n';
    std::exit(1);
  }
  return std::move(c.store);
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = std::getenv("VELMO_SERVICE_SETTINGS");
  if (argc < 2 || file == nullptr) {
    std::cerr
        << "usage: VELMO_SERVICE_SETTINGS=FILE velmo_service_bench prepare|select|dispatch ...\n";
    return 2;
  }
  auto loaded = loadSettings(file, processEnvironment());
  if (!loaded.settings) {
    std::cerr << loaded.error << '\n';
    return 2;
  }
  const Settings& settings = *loaded.settings;
  const std::string command = argv[1];

  if (command == "prepare") {
    auto store = open(settings);
    // Every run starts from empty tables: counters, codes and mails left by an earlier run
    // would make it measure another service (the previous build has no outbox: that DELETE
    // then fails, and nothing else depends on it).
    for (const char* table : {"reminders", "emails", "limits", "outbox"}) {
      store->sqlExec(std::string("DELETE FROM ") + table);
    }
    saveCode(*store, kEmail, kCode);
    for (int i = 0; i < 5; ++i)
      addReminder(*store, kEmail, "2030-01-0" + std::to_string(i + 1), kPayload);
    return 0;
  }

  if (command == "select" && argc == 4) {
    const int seconds = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        auto store = open(settings);
        auto& mine = latencies[static_cast<std::size_t>(t)];
        while (!stop) {
          const auto start = Clock::now();
          if (checkCode(*store, kEmail, kCode) != CodeCheck::matches ||
              remindersOf(*store, kEmail).value_or(std::vector<StoredReminder>{}).size() != 5) {
            std::cerr << "unexpected answer\n";
            std::exit(1);
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& w : workers) w.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::printf("rate=%.0f p50_ms=%.3f p99_ms=%.3f\n", static_cast<double>(all.size()) / seconds,
                percentile(all, 0.50), percentile(all, 0.99));
    return 0;
  }

  if (command == "dispatch" && argc == 4) {
    const int n = std::atoi(argv[2]);
    const bool sign = std::string(argv[3]) == "signed";
    auto store = open(settings);
    store->sqlExec("DELETE FROM reminders");
    for (int i = 0; i < n; ++i) {
      addReminder(*store, "r" + std::to_string(i) + "@velmo.test", "2020-01-01", kPayload);
    }
    // Both through the service's own transport; the unsigned one only skips the signature.
    std::unique_ptr<velmo::mail::Mailer> mailer =
        sign ? velmo::mail::makeMailer(settings.mail)
             : velmo::mail::makeUnsignedMailerForMeasurement(settings.mail);
    std::ostringstream out;
    const auto start = Clock::now();
    DispatchReport report = sendReminders(*store, *mailer, settings.site, "2030-01-01", out);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (report.sent != n) {
      std::cerr << "sent " << report.sent << " of " << n << ": " << out.str() << '\n';
      return 1;
    }
    std::printf("messages=%d seconds=%.2f rate=%.0f\n", n, seconds, n / seconds);
    return 0;
  }
  std::cerr << "unknown command\n";
  return 2;
}
