// korvane-audit as a process: audit and compliance JSON from a project built in a temporary
// HOME, the "no database" documents, and the HTML report rendered in headless Chromium from
// a project whose receipt types and framework label carry markup and quotes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "ledger/ledger.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// What a script in the report would do if it ran: add an element the DOM dump would show.
const char* const kInjected =
    "<script>document.body.appendChild(Object.assign(document.createElement('div'),"
    "{id:'pwned'}))</script>\"'";

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `argv` with `env` prepended (through env(1)), capturing both streams.
Outcome run(const fs::path& dir, const std::vector<std::string>& env,
        const std::vector<std::string>& argv) {
  std::string cmd = "env";
  for (const auto& e : env) cmd += " " + quote(e);
  for (const auto& a : argv) cmd += " " + quote(a);
  const fs::path out = dir / "run.out", err = dir / "run.err";
  cmd += " >" + quote(out.string()) + " 2>" + quote(err.string());
  int rc = std::system(cmd.c_str());
  Outcome r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An 8-bit RGB or RGBA PNG decoded to RGB pixels (empty when it is not one).
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

Image decode_png(const std::string& file) {
  Image img;
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return img;
  std::string idat;
  int color = -1, depth = 0;
  for (size_t at = 8; at + 8 <= file.size();) {
    uint32_t len = be32(file, at);
    std::string type = file.substr(at + 4, 4);
    if (at + 12 + len > file.size()) return {};
    if (type == "IHDR") {
      img.width = be32(file, at + 8);
      img.height = be32(file, at + 12);
      depth = uint8_t(file[at + 16]);
      color = uint8_t(file[at + 17]);
    } else if (type == "IDAT") {
      idat += file.substr(at + 8, len);
    }
    at += 12 + len;
  }
  if (depth != 8 || (color != 2 && color != 6)) return {};
  const size_t bpp = color == 6 ? 4 : 3, stride = img.width * bpp;
  std::vector<uint8_t> raw((stride + 1) * img.height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      raw_len != raw.size()) {
    return {};
  }
  std::vector<uint8_t> px(stride * img.height), prev(stride, 0);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* line = &raw[y * (stride + 1)];
    uint8_t* cur = &px[y * stride];
    for (size_t x = 0; x < stride; ++x) {
      int a = x >= bpp ? cur[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0;
      int pred = 0;
      switch (line[0]) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      cur[x] = uint8_t(line[1 + x] + pred);
    }
    std::copy(cur, cur + stride, prev.begin());
  }
  for (size_t i = 0; i < px.size(); i += bpp) img.rgb.insert(img.rgb.end(), &px[i], &px[i] + 3);
  return img;
}

// The share of pixels within `tolerance` of a colour.
double share(const Image& img, int r, int g, int b, int tolerance) {
  size_t n = img.rgb.size() / 3, hits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::abs(img.rgb[3 * i] - r) <= tolerance && std::abs(img.rgb[3 * i + 1] - g) <= tolerance &&
        std::abs(img.rgb[3 * i + 2] - b) <= tolerance) {
      ++hits;
    }
  }
  return n ? double(hits) / double(n) : 0.0;
}

class AuditProcessTest : public ::testing::Test {
 protected:
  AuditProcessTest() {
    Project& p = t_.default_project();
    create_receipt(p, {.receipt_type = "store", .user_id = "local", .memories_created = {"m1"}});
    create_receipt(p, {.receipt_type = kInjected, .user_id = "local"});
    create_receipt(p, {.receipt_type = "query", .user_id = "local", .memories_accessed = {"m1"}});
    p.db().exec(
        "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, content_hash) "
        "VALUES ('m1', x'00', 'k', 'h')");
    // The command reads the file the way it finds it after the engine has gone.
    t_.engine.reset();
  }

  std::vector<std::string> env(const std::string& workspace = "workspace") const {
    return {"HOME=" + dir().string(), "KORVANE_PROJECT_CWD=" + (dir() / workspace).string(),
            "KORVANE_TELEMETRY_ENABLED=false"};
  }
  const fs::path& dir() const { return t_.tmp.path(); }
  Outcome audit(const std::vector<std::string>& args, const std::string& workspace = "workspace") {
    std::vector<std::string> argv = {KORVANE_AUDIT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(dir(), env(workspace), argv);
  }

  testing::TestEngine t_{testing::test_settings()};
};

TEST_F(AuditProcessTest, AuditAndComplianceJsonFromTheCommand) {
  Outcome a = audit({});
  ASSERT_EQ(a.status, 0) << a.err;
  Json data;
  ASSERT_TRUE(py_loads(a.out, data)) << a.out;
  EXPECT_EQ(data["chain"]["length"], 3);
  EXPECT_EQ(data["chain"]["valid"], true);
  EXPECT_EQ(data["memories"]["total"], 1);
  EXPECT_EQ(data["receipts"][1]["type"], kInjected);

  const fs::path out = dir() / "gdpr.json";
  Outcome c = audit({"--compliance", "gdpr", "--days", "7", "--output", out.string()});
  ASSERT_EQ(c.status, 0) << c.err;
  Json report;
  ASSERT_TRUE(py_loads(c.out, report)) << c.out;
  EXPECT_EQ(report["period_days"], 7);
  EXPECT_EQ(report["summary"]["total_operations"], 3);
  EXPECT_EQ(report["gdpr"]["audit_trail"], "Merkle-chained decision ledger with 3 receipts.");
  EXPECT_EQ(slurp(out) + "\n", c.out);

  // --html wins over --compliance.
  Outcome both = audit({"--compliance", "hipaa", "--html", "hipaa"});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out.rfind("<!DOCTYPE html>", 0), 0u);

  // Another workspace has no database: the error documents, no file, nothing created.
  const auto projects = std::distance(fs::directory_iterator(dir() / ".korvane/projects"),
                                      fs::directory_iterator());
  const fs::path none = dir() / "none.json";
  Outcome m = audit({"--compliance", "gdpr", "--output", none.string()}, "elsewhere");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.out, "{\n  \"error\": \"No KORVANE database found.\"\n}\n");
  EXPECT_FALSE(fs::exists(none));
  EXPECT_EQ(audit({}, "elsewhere").out,
            "{\n  \"error\": \"No KORVANE database found for this project.\"\n}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir() / ".korvane/projects"),
                          fs::directory_iterator()),
            projects);

  EXPECT_EQ(audit({"--days", "many"}).status, 2);
}

// --output follows the rule for exported files: never into the Korvane home (the project's
// database, the daemon's token through a linked folder), never over a file that is not an
// earlier report unless --overwrite; what is written is 0600. Reading leaves nothing
// beside the database.
TEST_F(AuditProcessTest, OutputIsRefusedWhereAnExportMayNotGo) {
  fs::path db;
  for (const auto& e : fs::directory_iterator(dir() / ".korvane/projects"))
    db = e.path() / "korvane.db";
  ASSERT_TRUE(fs::exists(db));
  const fs::path token = dir() / ".korvane/daemon_token";
  std::ofstream(token) << "secret-token";
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory_symlink(dir() / ".korvane", dir() / "linked");
  const fs::path notes = dir() / "notes.txt";
  std::ofstream(notes) << "my notes";

  struct Case {
    const char* name;
    fs::path output;
    fs::path guarded;  // must be byte-identical afterwards
    const char* why;
  };
  const Case refused[] = {
      {"project database", db, db, "it lies inside the Korvane home"},
      {"token through a linked folder", dir() / "linked/daemon_token", token,
       "it lies inside the Korvane home"},
      {"a file that is not a report", notes, notes,
       "it would replace a file that is not an earlier report"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string before = slurp(c.guarded);
    for (const char* mode : {"--html", "--compliance"}) {
      Outcome r = audit({mode, "gdpr", "--output", c.output.string()});
      EXPECT_EQ(r.status, 1) << mode;
      EXPECT_EQ(r.out, "") << mode;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << mode << ": " << r.err;
      EXPECT_EQ(slurp(c.guarded), before) << mode;
    }
  }
  EXPECT_EQ(fs::status(token).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  // --overwrite replaces the foreign file; an earlier report is replaced without it.
  Outcome forced = audit({"--html", "gdpr", "--output", notes.string(), "--overwrite"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(slurp(notes) + (slurp(notes).ends_with("\n") ? "" : "\n"), forced.out);
  EXPECT_EQ(mode_of(notes), private_file);
  fs::permissions(notes, fs::perms::others_read, fs::perm_options::add);
  Outcome again = audit({"--compliance", "hipaa", "--output", notes.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(slurp(notes) + "\n", again.out);
  EXPECT_EQ(mode_of(notes), private_file);

  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
}

// The report as a browser shows it: rendered (the dark page with its gold and light text),
// the markup in the data shown as text, and no injected script run.
TEST_F(AuditProcessTest, HtmlReportRendersInChromiumWithoutRunningInjectedMarkup) {
  const fs::path html = dir() / "report.html";
  Outcome r = audit({"--html", std::string("gdpr") + kInjected, "--output", html.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(slurp(html) + (slurp(html).back() == '\n' ? "" : "\n"), r.out);

  const char* browser = std::getenv("KORVANE_CHROMIUM");
  const std::string chromium = browser && *browser ? browser : "chromium";
  const std::vector<std::string> common = {
      chromium,         "--headless",          "--no-sandbox",        "--disable-gpu",
      "--no-first-run", "--hide-scrollbars",   "--disable-dev-shm-usage",
      "--disable-extensions", "--user-data-dir=" + (dir() / "browser").string()};
  const fs::path shot = dir() / "shot.png";
  std::vector<std::string> cmd = common;
  cmd.insert(cmd.end(), {"--window-size=1200,1400", "--screenshot=" + shot.string(),
                         "file://" + html.string()});
  Outcome s = run(dir(), {}, cmd);
  ASSERT_EQ(s.status, 0) << "chromium (scripts/install-deps installs it): " << s.err;
  Image img = decode_png(slurp(shot));
  ASSERT_EQ(img.width, 1200u);
  ASSERT_EQ(img.height, 1400u);
  EXPECT_GT(share(img, 0x0B, 0x11, 0x20, 6), 0.3);   // the navy page
  EXPECT_GT(share(img, 0xD4, 0xA8, 0x53, 40), 0.001);  // gold headings and brand
  EXPECT_GT(share(img, 0xF0, 0xF2, 0xF5, 30), 0.0005);  // light text

  cmd = common;
  cmd.insert(cmd.end(), {"--dump-dom", "file://" + html.string()});
  Outcome d = run(dir(), {}, cmd);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("Decision Receipt Audit Trail"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("&lt;script&gt;document.body.appendChild"), std::string::npos);
  EXPECT_EQ(lower(d.out).find("<script"), std::string::npos);
  EXPECT_EQ(d.out.find("pwned\""), std::string::npos);
  EXPECT_EQ(d.out.find("id=\"pwned"), std::string::npos);
}

}  // namespace
}  // namespace korvane
