// The daemon's local dashboard in headless Chromium: sign-in by one-time link, the memory
// list, search, a memory opened and forgotten after its confirmation, receipts and health,
// with hostile content shown as text and secrets masked until revealed.
// Usage: node dashboard.mjs <korvane-daemon> <chromium> <screenshot.png>
// Exits non-zero on the first failed check.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

const [daemonBinary, chromiumPath, screenshotPath] = process.argv.slice(2);
assert.ok(daemonBinary && chromiumPath && screenshotPath,
          "usage: node dashboard.mjs <korvane-daemon> <chromium> <screenshot.png>");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-dashboard-"));
const workspace = path.join(tmp, "workspace");
fs.mkdirSync(workspace);
const env = { ...process.env, HOME: tmp, KORVANE_PROJECT_CWD: workspace,
              KORVANE_TELEMETRY_ENABLED: "false" };
const home = path.join(tmp, ".korvane");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const SCRIPT_MEMORY =
    "Billing decision: PostgreSQL for invoices <script>alert(1)</script><img src=x onerror=alert(2)>";
const SECRET = "hunter2hunter2";
const SECRET_MEMORY = `The staging deploy uses password=${SECRET} for the billing database`;
const PLAIN_MEMORY = "The team prefers tabs in Makefiles and spaces everywhere else";

async function startDaemon() {
  const port = 20000 + Math.floor(Math.random() * 30000);
  const daemon = spawn(daemonBinary, ["--port", String(port), "--no-tray"],
                       { env, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  daemon.stderr.on("data", (c) => { log += c.toString(); });
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    try {
      const p = fs.readFileSync(path.join(home, "daemon_port"), "utf8").trim();
      const r = await fetch(`http://127.0.0.1:${p}/health`);
      if (r.status === 200) return { daemon, base: `http://127.0.0.1:${p}`, log: () => log };
    } catch { /* not yet */ }
    await sleep(50);
  }
  daemon.kill("SIGKILL");
  throw new Error("daemon did not start:\n" + log);
}

// Waits for `check` (async, truthy when done) until a deadline.
async function until(what, check, ms = 15000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}: ${last}`);
}

const d = await startDaemon();
let browser;
try {
  const token = fs.readFileSync(path.join(home, "daemon_token"), "utf8").trim();
  const auth = { Authorization: `Bearer ${token}`, "Content-Type": "application/json" };
  const tool = async (route, body) => {
    const r = await fetch(`${d.base}/tools/${route}`,
                          body === undefined ? { headers: auth }
                                             : { method: "POST", headers: auth, body: JSON.stringify(body) });
    assert.equal(r.status, 200);
    return (await r.json()).data;
  };
  for (const content of [SCRIPT_MEMORY, SECRET_MEMORY, PLAIN_MEMORY]) {
    assert.equal((await tool("remember", { content })).status, "stored", content);
  }
  // A second project, with one memory of its own.
  const otherWorkspace = path.join(tmp, "other-project");
  fs.mkdirSync(otherWorkspace);
  const OTHER_MEMORY = "The other project deploys with a blue-green switch on Fridays";
  const otherStore = await fetch(`${d.base}/tools/remember`, {
    method: "POST", headers: { ...auth, "X-Workspace-Path": otherWorkspace },
    body: JSON.stringify({ content: OTHER_MEMORY }),
  });
  assert.equal(otherStore.status, 200);
  const otherHash = otherStore.headers.get("x-active-project-hash");
  assert.match(otherHash, /^[0-9a-f]{16}$/);

  // The link needs the master token.
  assert.equal((await fetch(`${d.base}/dashboard/link`, { method: "POST" })).status, 401);
  const link = await fetch(`${d.base}/dashboard/link`, { method: "POST", headers: auth });
  assert.equal(link.status, 200);
  const { url } = await link.json();
  assert.match(url, new RegExp(`^${d.base}/dashboard/login\\?code=[0-9a-f]{64}$`));

  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const dialogs = [];
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });

  // Sign in: the code leaves the address bar, the cookie is HttpOnly and SameSite=Strict.
  const signIn = await page.goto(url);
  assert.equal(signIn.status(), 200);
  assert.equal(page.url(), `${d.base}/dashboard`);
  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].name, "korvane_dashboard");
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, "Strict");
  assert.equal(cookies[0].path, "/dashboard");
  const csp = signIn.headers()["content-security-policy"];
  assert.match(csp, /default-src 'none'; script-src 'self'/);

  // The code works once: a second browser gets the page that says how to sign in.
  const other = await browser.newContext();
  const replay = await (await other.newPage()).goto(url);
  assert.equal(replay.status(), 403);
  assert.equal((await other.cookies()).length, 0);
  await other.close();

  // The list: three memories, the hostile one as text, the secret masked.
  await page.waitForFunction(() => document.querySelectorAll("#memory-list li.memory").length === 3);
  const contents = await page.$$eval("#memory-list .content", (ps) => ps.map((p) => p.textContent));
  assert.ok(contents.includes(SCRIPT_MEMORY), contents.join("\n"));
  assert.ok(contents.some((c) => c.includes("\u2026[secret]")), contents.join("\n"));
  assert.ok(!(await page.content()).includes(SECRET));
  assert.equal(await page.$$eval("script", (s) => s.length), 1);
  assert.equal(await page.$$eval("#memory-list img", (s) => s.length), 0);

  // Reveal asks again with reveal_secrets; hiding masks it again.
  const secretId = await page.locator("#memory-list li.memory", { hasText: "[secret]" }).getAttribute("data-id");
  const secretItem = page.locator(`#memory-list li.memory[data-id="${secretId}"]`);
  await secretItem.locator("button.reveal").click();
  await until("the revealed secret", async () => (await secretItem.locator(".content").textContent()).includes(SECRET));
  await secretItem.locator("button.reveal").click();
  await until("the secret masked again", async () => !(await secretItem.locator(".content").textContent()).includes(SECRET));

  // Search, then open a result.
  await page.fill("#search-input", "PostgreSQL invoices");
  await page.click("#search-form button[type=submit]");
  await until("search results", async () => (await page.textContent("#memory-summary")).includes("for \u201cPostgreSQL invoices\u201d"));
  const hit = page.locator("#memory-list li.memory", { hasText: "PostgreSQL for invoices" }).first();
  const hitId = await hit.getAttribute("data-id");
  await hit.locator("button.open").click();
  await page.waitForSelector("#memory-detail:not([hidden])");
  assert.ok((await page.textContent("#memory-detail")).includes(hitId));
  assert.ok((await page.textContent("#memory-detail")).includes("<script>alert(1)</script>"));
  await page.screenshot({ path: screenshotPath, fullPage: true });
  assert.ok(fs.statSync(screenshotPath).size > 10000, "the screenshot is empty");

  // Forget it: nothing happens until the confirmation is given.
  await hit.locator("button.forget").click();
  await page.waitForSelector("#forget-dialog[open]");
  await page.click("#forget-cancel");
  assert.equal((await tool("list")).count, 3);
  await hit.locator("button.forget").click();
  await page.waitForSelector("#forget-dialog[open]");
  await page.click("#forget-confirm");
  await until("the memory forgotten", async () => (await tool("list")).count === 2);
  await until("the list without it", async () =>
      !(await page.$$eval("#memory-list li.memory", (li) => li.map((l) => l.dataset.id))).includes(hitId));
  assert.match(await page.textContent("#notice"), /forgotten/);

  // Receipts and the chain; health and settings.
  await page.click(".tabs button[data-tab=receipts]");
  await page.waitForFunction(() => document.querySelectorAll("#receipt-rows tr").length > 0);
  assert.match(await page.textContent("#chain-state"), /Chain valid/);
  await page.click(".tabs button[data-tab=system]");
  await until("health and settings", async () =>
      (await page.textContent("#health")).includes("healthy") &&
      (await page.textContent("#settings")).includes("decay rate"));

  await page.click(".tabs button[data-tab=memories]");
  await page.click("#search-clear");
  await page.waitForFunction(() => document.querySelectorAll("#memory-list li.memory").length === 2);

  // Memories by project: the other project's list holds only its own memory.
  assert.equal(await page.$$eval("#project-select option", (o) => o.length), 2);
  await page.selectOption("#project-select", otherHash);
  await until("the other project's memories", async () => {
    const texts = await page.$$eval("#memory-list .content", (ps) => ps.map((p) => p.textContent));
    return texts.length === 1 && texts[0].includes(OTHER_MEMORY);
  });

  // No script of the stored content ever ran, and the policy blocked nothing of the page's own.
  assert.deepEqual(dialogs, []);
  assert.deepEqual(consoleErrors, []);

  // Signing out ends the session: the API refuses the old cookie.
  const oldCookie = (await context.cookies())[0].value;
  await page.click("#sign-out");
  await page.waitForSelector("body.signed-out");
  const after = await fetch(`${d.base}/dashboard/api/tools/status`, {
    headers: { Cookie: `korvane_dashboard=${oldCookie}`, "X-Korvane-Dashboard": "1" },
  });
  assert.equal(after.status, 401);
  console.log("dashboard: all checks passed");
} catch (e) {
  console.error(d.log());
  throw e;
} finally {
  if (browser) await browser.close();
  const exited = new Promise((r) => d.daemon.once("exit", r));
  d.daemon.kill("SIGTERM");
  await exited;
  fs.rmSync(tmp, { recursive: true, force: true });
}
