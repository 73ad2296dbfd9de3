// Record stamps for tests that build memory records without an engine at hand: what a
// record made at this moment by an engine with the real clock and randomness would get.
// Tests that need predictable records use new_record_stamp(engine) with a fake clock and
// Random installed instead.
#pragma once

#include <chrono>

#include "base/ids.h"
#include "memory/memory_records.h"

namespace korvane::testing {

inline RecordStamp fresh_stamp() {
  DateTime now = DateTime::from_system(std::chrono::system_clock::now());
  now.has_zone = false;
  return RecordStamp{uuid4(), now};
}

}  // namespace korvane::testing
