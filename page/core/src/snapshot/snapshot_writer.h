// The snapshot as named slices, each kept as the JSON text last written for it.
//
// A keystroke changes one or two small values while the line-up and the guide window stay put;
// rewriting those lists on every event is what made each event cost milliseconds. So each slice
// is rebuilt only when its source may have moved, re-written as text, and marked changed only
// when that text differs. The views then receive only the changed slices (`takeChanges`), and
// the whole snapshot is assembled from the kept texts when someone asks for it (`whole`).
//
// A slice named "parent.child" is the member `child` of the object `parent` in the whole
// snapshot; the slices of one parent are declared next to each other.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmo/js/json.h"

namespace velmo::core {

class Core;

class SnapshotWriter {
 public:
  using Build = std::function<js::Json(Core&)>;
  // Tells whether the slice's source moved since the last call (true the first time).
  using Moved = std::function<bool(Core&)>;

  // A slice rebuilt at every refresh; cheap values only.
  void add(std::string name, Build build);
  // A slice rebuilt only when `moved` says so: the long lists.
  void addWatched(std::string name, Moved moved, Build build);

  // Brings every slice up to date with the core.
  void refresh(Core& core);
  // The whole snapshot, one JSON object.
  const std::string& whole();
  // The slices changed since the last call, as one flat JSON object keyed by slice name; "{}"
  // when nothing changed. The first call gives every slice.
  std::string takeChanges();

 private:
  struct Slice {
    std::string name;
    std::string parent;  // empty for a top-level member
    std::string member;
    Moved moved;  // empty: rebuilt at every refresh
    Build build;
    std::string text;
    bool unsent = true;
  };

  std::vector<Slice> slices_;
  std::string whole_;
  bool wholeStale_ = true;
};

// A `Moved` that compares the value `read` gives with a copy kept from the last call.
template <class T, class Read>
SnapshotWriter::Moved movedWhenChanged(Read read) {
  return [read, seen = std::optional<T>()](Core& core) mutable {
    const T& now = read(core);
    if (seen && *seen == now) return false;
    seen = now;
    return true;
  };
}

// Declares every slice of the page's snapshot.
void describeSnapshot(SnapshotWriter& writer);

}  // namespace velmo::core
