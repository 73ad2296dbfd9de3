/*
 * Turns memories listed by korvane_list into export records written as JSONL lines or Markdown
 * sections, and reads import lines back into korvane_remember arguments, checking each field it
 * keeps. export_record() picks the kept fields, jsonl_line() or markdown_section() renders them,
 * and ExportWriter gathers the text in a buffer of about one mebibyte before writing it to a
 * private file or standard output. Callers must end with finish(), since only it writes the last
 * partial buffer and reports a failed close.
 */
#include "cli/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/pytime.h"

namespace korvane::cli {

namespace {

// Buffered text is written out once it reaches this size (1 MiB).
constexpr size_t kWriteBlock = 1 << 20;

const char* const kRecordKeys[] = {"id",          "content",      "tier",      "created_at",
                                   "topics",      "importance",   "relevance", "classification",
                                   "source_type", "superseded_by"};

// An empty array counts as a list of text.
bool text_list(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& v : value) {
    if (!v.is_string()) return false;
  }
  return true;
}

}  // namespace

Json export_record(const Json& listed) {
  Json record = Json::object();
  for (const char* key : kRecordKeys) {
    auto it = listed.find(key);
    // Absent and null fields are both left out; keys of the listed memory not named in kRecordKeys
    // are dropped.
    if (it == listed.end() || it->is_null()) continue;
    record[key] = *it;
  }
  return record;
}

std::string jsonl_line(const Json& record) {
  std::string line = py_dumps(record, {.ensure_ascii = false, .compact = true});
  line.push_back('\n');
  return line;
}

std::string markdown_header(const std::string& workspace) {
  return "# Korvane memories of " + workspace + "\n\n";
}

// For example {"id": "m1", "topics": ["a", "b"], "content": "x"} gives "## m1", a blank line, "-
// topics: a, b", a blank line, "x" and a blank line; a record without an id is headed "## ?".
std::string markdown_section(const Json& record) {
  std::string out = "## " + record.value("id", std::string("?")) + "\n\n";
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() == "id" || it.key() == "content") continue;
    std::string value;
    if (it->is_string()) {
      value = it->get<std::string>();
    } else if (it->is_array()) {
      for (const Json& v : *it) {
        if (!value.empty()) value += ", ";
        value += v.is_string() ? v.get<std::string>() : py_dumps(v);
      }
    } else {
      value = py_dumps(*it);
    }
    out += "- " + it.key() + ": " + value + "\n";
  }
  out += "\n" + record.value("content", std::string()) + "\n\n";
  return out;
}

ImportLine parse_import_line(std::string_view line) {
  Json record;
  if (!py_loads(line, record)) return {std::nullopt, "not JSON"};
  if (!record.is_object()) return {std::nullopt, "not a JSON object"};
  auto content = record.find("content");
  if (content == record.end() || !content->is_string() || content->get<std::string>().empty()) {
    return {std::nullopt, "no content"};
  }
  Json args{{"content", *content}};
  // When a `topics` key exists it is used even if null, so {"topics": null, "topic_tags": ["a"]}
  // imports no tags.
  const char* topics_key = record.contains("topics") ? "topics" : "topic_tags";
  if (auto it = record.find(topics_key); it != record.end() && !it->is_null()) {
    if (!text_list(*it)) return {std::nullopt, std::string(topics_key) + " is not a list of text"};
    args["topic_tags"] = *it;
  }
  if (auto it = record.find("importance"); it != record.end() && !it->is_null()) {
    // Both ends count: 0 and 1 are accepted, 1.5 is refused.
    if (!it->is_number() || it->get<double>() < 0.0 || it->get<double>() > 1.0) {
      return {std::nullopt, "importance is not a number from 0 to 1"};
    }
    args["importance"] = *it;
  }
  if (auto it = record.find("tier"); it != record.end() && !it->is_null()) {
    if (!it->is_string() || (*it != "episodic" && *it != "working")) {
      return {std::nullopt, "tier is neither \"episodic\" nor \"working\""};
    }
    args["tier"] = *it;
  }
  if (auto it = record.find("created_at"); it != record.end() && !it->is_null()) {
    if (!it->is_string() || !parse_iso(it->get<std::string>())) {
      return {std::nullopt, "created_at is not an ISO 8601 time"};
    }
    args["created_at"] = *it;
  }
  return {std::move(args), ""};
}

ExportWriter::ExportWriter() = default;

ExportWriter::ExportWriter(const std::string& path) : owns_(true) {
  // O_NOFOLLOW refuses a link at the last path component, and O_TRUNC empties an existing file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw Error("cannot write " + path + ": " + std::strerror(errno));
  // An existing file keeps its mode through O_CREAT: the clear copy is the user's alone.
  if (::fchmod(fd_, 0600) != 0) {
    // errno is saved before close() can change it.
    const int err = errno;
    ::close(fd_);
    throw Error("cannot make " + path + " private: " + std::strerror(err));
  }
  buffer_.reserve(kWriteBlock);
}

ExportWriter::~ExportWriter() {
  // Closes without flushing: text still buffered is not written unless finish() ran first.
  if (owns_ && fd_ >= 0) ::close(fd_);
}

void ExportWriter::write(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kWriteBlock) flush();
}

void ExportWriter::flush() {
  size_t done = 0;
  // Loops over short writes and retries an interrupted one; a write of zero bytes is treated as a
  // failure.
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(std::string("cannot write the export: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
}

void ExportWriter::finish() {
  flush();
  if (owns_ && fd_ >= 0) {
    const int fd = fd_;
    // fd_ is cleared before close so the destructor never closes it again, even when close fails.
    fd_ = -1;
    if (::close(fd) != 0)
      throw Error(std::string("cannot write the export: ") + std::strerror(errno));
  }
}

}  // namespace korvane::cli
