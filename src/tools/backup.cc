/*
 * Dispatches the backup tool's create, restore and list actions, with list as the default. Create
 * and restore are awaited and their answers returned as JSON. List reshapes each backup's metadata
 * into a fixed set of six keys.
 */
#include "maintenance/backup.h"

#include "tools/maintenance_tools.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// A listed value, or 0 / false when the metadata lacks it.
Json listed(const Json& meta, const char* key, Json fallback) {
  // A missing or null key gives the fallback, so a null size reads as 0 and a missing filename as
  // null.
  auto it = meta.find(key);
  return it == meta.end() || it->is_null() ? fallback : *it;
}

Json backup_list_answer(Project& project) {
  Json backups = Json::array();
  for (const Json& meta : list_backups(project)) {
    backups.push_back(Json{{"filename", listed(meta, "filename", nullptr)},
                           {"timestamp", listed(meta, "timestamp", nullptr)},
                           {"original_size_kb", listed(meta, "original_size_kb", 0)},
                           {"encrypted_size_kb", listed(meta, "encrypted_size_kb", 0)},
                           {"exists", listed(meta, "exists", false)},
                           {"needs_passphrase", listed(meta, "needs_passphrase", false)}});
  }
  size_t count = backups.size();
  return Json{{"backups", std::move(backups)}, {"count", count}};
}

}  // namespace

asio::awaitable<ToolResult> handle_backup(Engine&, Project& project, const Json& arguments) {
  const std::string action_text = tool_args::text(arguments, "action", "list");
  const std::optional<BackupAction> action = parse<BackupAction>(action_text);
  std::optional<std::string> filename = tool_args::optional_text(arguments, "filename");
  // A passphrase makes a backup that survives the database; a restore needs it for one.
  std::optional<std::string> passphrase = tool_args::optional_text(arguments, "passphrase");
  // Unknown action text is rejected here, after the optional arguments are read and before any
  // backup work starts.
  if (!action) co_return error_result("Unknown action: " + action_text);
  switch (*action) {
    case BackupAction::kCreate: {
      auto call = create_backup(project, passphrase);
      co_return json_result(co_await std::move(call));
    }
    case BackupAction::kRestore: {
      auto call = restore_backup(project, filename, passphrase);
      co_return json_result(co_await std::move(call));
    }
    case BackupAction::kList:
      co_return json_result(backup_list_answer(project));
  }
  // Reached only for a parsed action that the switch has no case for.
  co_return error_result("Unknown action: " + action_text);
}

}  // namespace korvane
