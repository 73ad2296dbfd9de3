// The settings record: built-in defaults, each overridable by the environment variable
// KORVANE_<NAME> (prefix and name matched in any letter case). Built once per process by
// the Engine's owner; read-only afterwards and safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/version.h"

namespace korvane {

struct Settings {
  std::string project_cwd;  // the working directory when the record is built
  std::string app_version = korvane_version();  // the build's version
  int64_t working_memory_default_ttl = 1800;
  double decay_threshold = 0.15;
  int64_t promotion_min_count = 5;
  int64_t decay_cycle_interval = 300;
  std::string encryption_mode = "simulated";
  std::string embedding_model = "all-MiniLM-L6-v2";
  // Directory of the sentence-embedding model (config.json, vocab.txt, model.safetensors of
  // a BERT encoder such as all-MiniLM-L6-v2). Empty: no model; recall and duplicate checks
  // match by words only.
  std::string embedding_model_path;
  bool pmp_enabled = true;
  int64_t pmp_cache_ttl = 300;
  double pmp_relevance_threshold = 0.3;
  int64_t pmp_prediction_depth = 5;
  int64_t pmp_max_episodic = 30;
  bool pmp_auto_prime_on_recall = true;
  bool pmp_background_prime = true;
  bool inheritance_enabled = true;
  double inheritance_confidence_threshold = 0.7;
  double inheritance_confidence_tax = 0.1;
  double inheritance_recall_weight = 0.7;
  int64_t inheritance_max_global_results = 5;
  bool telemetry_enabled = true;
  // Episodic recall also searches the encrypted keyword index over the whole history; off
  // gives the plain recent-window-and-topic recall.
  bool recall_index = true;
  // Project database connections: bytes of the file mapped into memory (0: none; mapped
  // pages count in the resident size) and the page cache, as PRAGMA cache_size takes it
  // (pages when positive, KiB when negative). Chosen by measurement (docs/performance.md,
  // "Resident memory of many projects"): with the file mapped, every page a scan touches
  // stays resident (25 MiB per project of 10,000 memories); unmapped with 10,000 pages of
  // cache, the cache holds the file instead (18 MiB); unmapped with 2 MiB of cache, a
  // project holds 2 MiB and a recall reads the rest from the system's file cache.
  int64_t db_mmap_size = 0;
  int64_t db_cache_size = -2048;
  // Base URL of the cloud backend (telemetry, sync, updates), no trailing slash.
  std::string telemetry_endpoint = "https://api.korvane.dev";
  // Self-update: where the daily check asks (https only), the Ed25519 public key (base64
  // of its 32 bytes) every update must be signed with (empty: updates are off), and an
  // optional PEM bundle of certificate authorities for that server instead of the system's.
  std::string update_base_url = "https://api.korvane.dev";
  std::string update_public_key;
  std::string update_ca_file;
  // Base URL of the team pattern sync server. It is only reported (team status and pull
  // answers), never contacted: no pattern leaves the machine yet.
  std::string team_sync_url = "https://api.korvane.dev/team";
  // Base URL of the cloud backend's sign-in refresh and sync push: https, or plain http to
  // a loopback address only (how tests reach a local fake backend).
  std::string cloud_sync_url = "https://api.korvane.dev";

  // Base URLs of the language-model providers; an override may use plain http only for a
  // loopback address (how tests reach a local fake provider).
  std::string anthropic_base_url = "https://api.anthropic.com";
  std::string openai_base_url = "https://api.openai.com";
  std::string gemini_base_url = "https://generativelanguage.googleapis.com";
  std::string grok_base_url = "https://api.x.ai";
  std::string deepseek_base_url = "https://api.deepseek.com";
};

// Builds the record from defaults and the given environment (NAME=value pairs, as in
// environ). `cwd` is the default of project_cwd. Throws ConfigError naming the variable and
// the problem when a value cannot be converted (booleans: true/false/1/0/yes/no/on/off in
// any case; integers: optional sign and digits; reals: what Python's float() reads).
Settings load_settings(const std::vector<std::pair<std::string, std::string>>& env,
                       const std::string& cwd);

// The process environment as NAME=value pairs.
std::vector<std::pair<std::string, std::string>> process_environment();

}  // namespace korvane
