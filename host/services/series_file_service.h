#pragma once
// The page's operations on the series list it shares with velmo-renew. The file work runs on a
// worker thread of its own, one operation after another, and each answer is handed back to the
// main thread: a write may wait up to a second for the renewer's lock and flush megabytes.
//   "series_file_read"  {}                 → {text: string|null, revision}
//   "series_file_write" {text, revision}   → {written: true, revision}
//                                          | {written: false, text, revision} when the file
//                                            changed since `revision` (the renewer wrote it)
//   "series_file_watch" {revision}         → {text: string|null, revision}, answered once the
//                                            file is at another revision than `revision`
// The page names no path.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/bridge.h"
#include "services/serial_worker.h"
#include "services/series_file.h"

namespace velmo::host {

class SeriesFileService {
 public:
  using ToMainThread = std::function<void(std::function<void()>)>;
  SeriesFileService(SeriesFile file, ToMainThread toMainThread);
  ~SeriesFileService();
  SeriesFileService(const SeriesFileService&) = delete;
  SeriesFileService& operator=(const SeriesFileService&) = delete;

  void registerOperations(Bridge& bridge);

  /// The file may have changed on disk (main thread): the watches whose revision it no longer is
  /// are answered.
  void fileChanged();

  const SeriesFile& file() const { return state_->file; }

 private:
  struct Watch {
    std::string revision;
    Responder responder;
  };
  // Shared with the tasks in flight, which may come back after the service is gone.
  struct State {
    explicit State(SeriesFile f) : file(std::move(f)) {}
    SeriesFile file;
    std::vector<Watch> watches;  // main thread only
    bool alive = true;           // main thread only
  };

  void answerWatches(const SeriesFile::Contents& contents);

  std::shared_ptr<State> state_;
  ToMainThread toMainThread_;
  SerialWorker worker_;  // last: joined first, while everything it uses still exists
};

}  // namespace velmo::host
