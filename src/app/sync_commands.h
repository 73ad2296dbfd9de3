// The people's commands of cloud sync, shared by the programs that offer them:
//   login --hub URL [--email E] [--code C]   sign in to a hub and set the sync passphrase
//   sync pull [--project HASH]               import what the user's other machines pushed
// Each runs to completion in the calling thread and answers the process's exit status:
// 0 done, 1 failed (the reason on standard error).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/command.h"

namespace korvane::app {

// Signs in at `hub_url` with the account's one-time code. `email` and `code` are asked for
// on standard input when empty; the passphrase comes from KORVANE_SYNC_PASSPHRASE, a prompt
// without echo on a terminal, or the next line of standard input.
int run_login(const std::filesystem::path& home, const std::string& hub_url, std::string email,
              std::string code);

// Pulls into the project of `workspace` the items pushed for `from` (a project hash, or a
// workspace path on the machine that pushed; the local project's own hash when empty) and
// prints the outcome as JSON, with "local_project" naming the project written.
int run_sync_pull(const std::filesystem::path& home, const std::string& workspace,
                  const std::string& from);

// The `korvane login` and `korvane sync pull` rows of the people's command.
std::vector<cli::Command> sync_commands();

}  // namespace korvane::app
