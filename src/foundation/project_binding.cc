/*
 * Keeps the running task's project binding in a per-thread slot; BindingScope swaps it in and
 * restores the old one.
 */
#include "foundation/project_binding.h"

namespace korvane {

namespace {
thread_local ProjectBinding t_binding;
}  // namespace

ProjectBinding current_project_binding() { return t_binding; }

BindingScope::BindingScope(ProjectBinding binding)
    : previous_(std::exchange(t_binding, std::move(binding))) {}

BindingScope::~BindingScope() { t_binding = std::move(previous_); }

}  // namespace korvane
