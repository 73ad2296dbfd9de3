// What admission decides for content an agent asks to keep: drop it ("skip"), append it to
// an existing memory ("merge") or store it as a memory of its own ("store"). The duplicate
// check recommends one and the pipeline settles it. Pure value; any thread.
#pragma once

#include <array>

#include "base/enum_text.h"

namespace korvane::admission {

enum class AdmissionAction { kSkip, kMerge, kStore };

// The texts appear in pipeline traces and answers ("action"): they must not change.
constexpr std::array<EnumText<AdmissionAction>, 3> enum_texts(AdmissionAction) {
  return {{{AdmissionAction::kSkip, "skip"},
           {AdmissionAction::kMerge, "merge"},
           {AdmissionAction::kStore, "store"}}};
}

}  // namespace korvane::admission
