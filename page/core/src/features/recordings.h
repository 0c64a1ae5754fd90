// The recordings already on the recorder, their ticking and their deletion.
#pragma once

#include <vector>

#include "features/feature.h"
#include "velmo/operator/client.h"

namespace velmo::core {

using oqee::MyRecord;

class Recordings : public Feature {
 public:
  using Feature::Feature;

  Task<std::vector<MyRecord>> getOQEERecords();
  Detached getOQEERecordsCommand();
  void toggleSelectedRecord(int index);
  Detached removeRecords();

  std::vector<MyRecord> records;
  bool showRecordings = false;
  std::vector<int> selectedRecordsIndex;
  bool loadingOqeeRecords = false;
};

}  // namespace velmo::core
