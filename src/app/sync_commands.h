// The people's commands of cloud sync, shared by the programs that offer them:
//   login --hub URL [--email E] [--code C]   sign in to a hub and set the sync passphrase
//   sync pull [--project HASH]               import what the user's other machines pushed
// Each runs to completion in the calling thread and answers the process's exit status:
// 0 done, 1 failed (the reason on standard error).
#pragma once

#include <string>

namespace korvane::app {

// Signs in at `hub_url` with the account's one-time code. `email` and `code` are asked for
// on standard input when empty; the passphrase comes from KORVANE_SYNC_PASSPHRASE, a prompt
// without echo on a terminal, or the next line of standard input.
int run_login(const std::string& hub_url, std::string email, std::string code);

// Pulls into the project of the working directory (KORVANE_PROJECT_CWD, else the current
// directory) the items pushed for `remote_project` (that project's own hash when empty) and
// prints the outcome as JSON, with "local_project" naming the project written.
int run_sync_pull(const std::string& remote_project);

}  // namespace korvane::app
