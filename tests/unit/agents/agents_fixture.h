// Shared pieces of the agents tests: a process id that is certainly dead
// (support/processes.h), and a second engine on the home (and loop) of a TestEngine,
// standing for another instance.
#pragma once

#include <memory>
#include <string>

#include "foundation/engine.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace korvane::testing {

// Another engine on `t`'s home and loop, for the workspace `workspace` (a directory under
// the temp dir; the default workspace of `t` when empty).
inline std::unique_ptr<Engine> sibling_engine(TestEngine& t, const std::string& workspace = "") {
  EngineOptions opts;
  opts.home = t.tmp.path() / ".korvane";
  opts.default_cwd = (t.tmp.path() / (workspace.empty() ? "workspace" : workspace)).string();
  opts.settings = test_settings();
  opts.settings.project_cwd = opts.default_cwd;
  return std::make_unique<Engine>(std::move(opts), t.io.get_executor());
}

}  // namespace korvane::testing
