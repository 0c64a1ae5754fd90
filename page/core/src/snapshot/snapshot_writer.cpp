/*
 * Keeps the JSON text of each slice and joins those texts by hand into either the full object or a
 * set of changes. Slices are added first, then refresh must run before whole or takeChanges, since
 * a slice not yet built has empty text and would leave a key without a value. Reading the whole
 * leaves the unsent marks alone; taking the changes clears them.
 */
#include "snapshot/snapshot_writer.h"

#include <utility>

namespace velmo::core {

namespace {

void appendKey(std::string& out, const std::string& key) {
  out += '"';
  out += key;  // slice names are plain ASCII identifiers, written by us
  out += "\":";
}

}  // namespace

void SnapshotWriter::add(std::string name, Build build) {
  addWatched(std::move(name), nullptr, std::move(build));
}

void SnapshotWriter::addWatched(std::string name, Moved moved, Build build) {
  Slice slice;
  const auto dot = name.find('.');
  if (dot == std::string::npos) {
    slice.member = name;
  } else {
    slice.parent = name.substr(0, dot);
    slice.member = name.substr(dot + 1);
  }
  slice.name = std::move(name);
  slice.moved = std::move(moved);
  slice.build = std::move(build);
  slices_.push_back(std::move(slice));
  wholeStale_ = true;
}

void SnapshotWriter::refresh(Core& core) {
  for (auto& slice : slices_) {
    // moved is asked even before the first build, so that it can take its copy of the source; the
    // empty text then forces the build whatever the answer.
    if (slice.moved && !slice.moved(core) && !slice.text.empty()) continue;
    std::string text = js::dumpJson(slice.build(core));
    if (text == slice.text) continue;
    slice.text = std::move(text);
    // Stays set until taken: a value that goes from 1 to 2 and back between two takes is sent
    // again as 1.
    slice.unsent = true;
    wholeStale_ = true;
  }
}

const std::string& SnapshotWriter::whole() {
  if (!wholeStale_) return whole_;
  std::string out = "{";
  const std::string* openParent = nullptr;
  bool firstMember = true;  // of the whole object
  bool firstChild = true;   // of the open parent
  for (const auto& slice : slices_) {
    if (openParent && *openParent != slice.parent) {
      out += '}';
      openParent = nullptr;
    }
    if (!slice.parent.empty() && !openParent) {
      if (!firstMember) out += ',';
      firstMember = false;
      appendKey(out, slice.parent);
      out += '{';
      openParent = &slice.parent;
      firstChild = true;
    }
    bool& first = openParent ? firstChild : firstMember;
    if (!first) out += ',';
    first = false;
    appendKey(out, slice.member);
    out += slice.text;
  }
  if (openParent) out += '}';
  out += '}';
  whole_ = std::move(out);
  wholeStale_ = false;
  return whole_;
}

std::string SnapshotWriter::takeChanges() {
  std::string out = "{";
  for (auto& slice : slices_) {
    if (!slice.unsent) continue;
    if (out.size() > 1) out += ',';
    appendKey(out, slice.name);
    out += slice.text;
    slice.unsent = false;
  }
  out += '}';
  return out;
}

}  // namespace velmo::core
