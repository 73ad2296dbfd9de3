/*
 * Prepares project and global databases and reports what is on disk about projects. init_database
 * writes project.json only when it is absent, applies the schema, then records the stored
 * generation and marks the project initialized, in that order. list_projects and
 * get_current_project_info read project.json and the database file's size without opening a
 * connection.
 */
#include "foundation/database.h"

#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "foundation/events.h"
#include "foundation/project_generation.h"
#include "foundation/project_identity.h"
#include "foundation/schema.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

void write_project_json(Project& project, const std::string& cwd) {
  fs::path meta = project.dir() / "project.json";
  std::error_code ec;
  // An error while checking counts as absent; the exclusive create then decides.
  if (fs::exists(meta, ec)) return;
  Json j;
  j["cwd"] = cwd;
  j["name"] = path_last_component(cwd);
  j["created_at"] = engine_now_iso(project.engine());
  // Two processes opening a new project may both get here: the first file stays, with its
  // created_at; the other's is dropped, never renamed over it.
  create_file_exclusive(meta, py_dumps_indent2(j), 0600);
}

}  // namespace

void init_database(Project& project, const std::string& workspace_path) {
  Db& db = project.db();
  Engine& engine = project.engine();
  // An empty workspace_path means the default project's directory, so project.json names that
  // directory.
  write_project_json(project, workspace_path.empty() ? engine.default_cwd() : workspace_path);
  apply_project_schema(db);
  // What the process loads from here on belongs to the generation stored now.
  engine.ext<SeenGenerations>().first_look(project);
  // Set last, so initialized() is true only when the earlier steps did not throw.
  project.mark_initialized();
  named_logger<"korvane.db.sqlite_init">()->info("SQLite schema initialized");
}

void init_global_database(Engine& engine) {
  apply_global_schema(engine.get_global_db());
  get_logger("korvane.inheritance.global_db")->info("Global semantic DB initialized");
}

Json db_size_kb(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // A missing or unreadable file reports 0; 1536 bytes gives 1.5.
  if (ec) return 0;
  return py_round(static_cast<double>(size) / 1024.0, 1);
}

Json list_projects(Engine& engine) {
  Json out = Json::array();
  fs::path root = engine.home() / "projects";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.is_directory(ec)) dirs.push_back(entry.path());
  }
  // Sorted by path, so the listing does not depend on the order the directory yields.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    fs::path meta = dir / "project.json";
    // A directory without project.json is skipped silently; only an unreadable or non-object file
    // is warned about.
    if (!fs::exists(meta, ec)) continue;
    auto text = read_file(meta);
    Json j;
    if (!text || !py_loads(*text, j) || !j.is_object()) {
      get_logger("korvane.project_manager")
          ->warn("Failed to read project metadata {}: {}", meta.string(),
                    text ? "not a JSON object" : "unreadable");
      continue;
    }
    // The hash comes from the directory name and overrides any hash key in the file.
    j["hash"] = dir.filename().string();
    fs::path db = dir / "korvane.db";
    j["db_exists"] = fs::exists(db, ec);
    j["db_size_kb"] = db_size_kb(db);
    out.push_back(std::move(j));
  }
  return out;
}

Json get_current_project_info(Engine& engine) {
  const std::string& cwd = engine.get_settings().project_cwd;
  Json j;
  j["cwd"] = cwd;
  j["hash"] = engine.default_project_hash();
  j["name"] = path_last_component(cwd);
  fs::path dir = engine.projects_dir() / engine.default_project_hash();
  fs::path db = dir / "korvane.db";
  std::error_code ec;
  j["db_exists"] = fs::exists(db, ec);
  j["db_size_kb"] = db_size_kb(db);
  auto text = read_file(dir / "project.json");
  Json meta;
  if (text && py_loads(*text, meta) && meta.is_object()) {
    // created_at is null when project.json lacks it, and absent when the file cannot be read as an
    // object.
    j["created_at"] = meta.contains("created_at") ? meta["created_at"] : Json(nullptr);
  }
  return j;
}

}  // namespace korvane
