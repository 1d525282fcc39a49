// Shared pieces of the browser tests: the velatro program and its server, the
// headless browser, fixture PDFs made with mutool, and the page's controls.
import { spawn, execFile } from "node:child_process";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import { existsSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));

export const ROOT = path.resolve(here, "..", "..");
export const BUILD = path.resolve(process.env.VELATRO_BUILD_DIR || path.join(ROOT, "build"));
export const VELATRO = path.resolve(process.env.VELATRO_BIN || path.join(BUILD, "velatro"));

// How long a step may take before the test fails; generous, the machine is shared.
export const STEP_MS = 30000;

export async function tempDir(prefix = "velatro-browser-") {
  return fs.mkdtemp(path.join(os.tmpdir(), prefix));
}

// ---- fixture PDFs -------------------------------------------------------------

// The sample deed, written by the build's own tool into `dir`.
export async function sampleDeed(dir) {
  const file = path.join(dir, "atto_compravendita.pdf");
  await run(path.join(BUILD, "make_sample_deed"), [file]);
  return file;
}

// A one-page PDF whose lines of (ASCII) text are written in Helvetica, or a
// page with a drawing only (no text layer) when `lines` is empty.
export async function textPdf(dir, name, lines) {
  const content = path.join(dir, name + ".page.txt");
  const escape = (s) => s.replace(/[\\()]/g, (c) => "\\" + c);
  const body = lines.length === 0
    ? ["0.2 g 72 600 300 150 re f"]
    : lines.map((line, i) => `BT /F1 12 Tf 72 ${760 - 20 * i} Td (${escape(line)}) Tj ET`);
  await fs.writeFile(content, ["%%MediaBox 0 0 595 842", "%%Font F1 Helvetica", ...body, ""].join("\n"));
  const file = path.join(dir, name);
  await run("mutool", ["create", "-o", file, content]);
  return file;
}

// The text that can still be read in a PDF.
export async function pdfText(file) {
  const { stdout } = await run("mutool", ["draw", "-q", "-F", "txt", file], { maxBuffer: 64 << 20 });
  return stdout;
}

// The findings of `file` as the command line reports them (dry run), as
// [page, type, text] in report order.
export async function cliFindings(dir, file, extraArgs = []) {
  const report = path.join(dir, "cli-report-" + path.basename(file) + ".json");
  await run(VELATRO, [file, "--dry-run", "--report", report, ...extraArgs], { maxBuffer: 16 << 20 });
  const parsed = JSON.parse(await fs.readFile(report, "utf8"));
  return parsed.pagine.flatMap((p) => p.entita.map((f) => [p.pagina, f.tipo, f.testo]));
}

// The anonymised PDF that the command line writes for `file`.
export async function cliAnonymize(dir, file, extraArgs = []) {
  const out = path.join(dir, "cli-" + path.basename(file, ".pdf") + ".anon.pdf");
  await run(VELATRO, [file, "-o", out, ...extraArgs], { maxBuffer: 16 << 20 });
  return out;
}

// ---- the server -----------------------------------------------------------------

// A port on 127.0.0.1 that nobody else will be given for about a minute: it is
// left holding a closed connection in TIME_WAIT, which a server asking for
// address reuse (as velatro serve does) can bind over. A port merely found
// free could be handed to another process before velatro binds it.
export async function reservedPort() {
  const listener = net.createServer();
  await new Promise((resolve, reject) => {
    listener.once("error", reject);
    listener.listen(0, "127.0.0.1", resolve);
  });
  const { port } = listener.address();
  const accepted = new Promise((resolve) => listener.once("connection", resolve));
  const client = net.connect(port, "127.0.0.1");
  const clientClosed = new Promise((resolve) => client.once("close", resolve));
  const server = await accepted;
  // The side that closes first keeps TIME_WAIT: the accepted one, on the
  // listener's port.
  server.end();
  await clientClosed;
  server.destroy();
  await new Promise((resolve) => listener.close(resolve));
  return port;
}

const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once("exit", () => resolve());
  });
}

// Starts `velatro serve` in `cwd` on `port` (a reserved one when not given)
// and waits until it answers. Returns { url, port, child, output(), stop() }.
export async function startServer(cwd, port) {
  const chosen = port || (await reservedPort());
  const child = spawn(VELATRO, ["serve", "--no-browser", "--port", String(chosen)], {
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => { stdout += d; });
  child.stderr.on("data", (d) => { stderr += d; });
  const server = {
    port: chosen,
    url: `http://127.0.0.1:${chosen}`,
    child,
    output: () => `status ${child.exitCode ?? child.signalCode}\nstdout:\n${stdout}\nstderr:\n${stderr}`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited(child);
        clearTimeout(timer);
      }
      running.delete(child);
    },
  };
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      running.delete(child);
      throw new Error("velatro serve ended before answering\n" + server.output());
    }
    try {
      const response = await fetch(server.url + "/api/info");
      if (response.ok) {
        await response.arrayBuffer();
        break;
      }
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await server.stop();
      throw new Error("velatro serve did not answer in time\n" + server.output());
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (!stdout.includes(`Interfaccia aperta su ${server.url}  (Ctrl+C per chiudere)`)) {
    await server.stop();
    throw new Error("velatro serve printed no address line\n" + server.output());
  }
  return server;
}

// ---- the browser ----------------------------------------------------------------

function chromiumPath() {
  if (process.env.CHROME_PATH) return process.env.CHROME_PATH;
  // The program itself rather than Debian's launcher script, which adds
  // settings for everyday browsing (API keys, extensions) that a test does
  // not want.
  for (const candidate of ["/usr/lib/chromium/chromium", "/usr/bin/chromium"]) {
    if (existsSync(candidate)) return candidate;
  }
  throw new Error("Chromium not found: install Debian's chromium package or set CHROME_PATH");
}

export async function launchBrowser(profileDir) {
  const args = [
    "--disable-dev-shm-usage",      // containers often have a small /dev/shm
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--lang=it-IT",
  ];
  // Chromium's sandbox refuses to start as root (as CI and the set-up
  // machines run); an ordinary user keeps it.
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    userDataDir: profileDir,
    args,
    protocolTimeout: 60000,
  });
}

// Opens the page with every request watched: those to any host other than
// the server's 127.0.0.1 are refused and recorded in `foreign`; `posted`
// collects the multipart bodies sent to the API; `hold(path)` keeps the next
// request to `path` waiting (to stop it from the page).
export async function openPage(browser, server, downloadDir) {
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);
  const watch = { foreign: [], posted: [], held: [], holdNext: null, pageErrors: [] };
  page.on("pageerror", (error) => watch.pageErrors.push(String(error)));
  // Errors the console shows, such as a blocked script or style; an error
  // answer of the API is expected in some tests and logged by the browser.
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      watch.pageErrors.push("console: " + message.text());
    }
  });
  await page.setRequestInterception(true);
  page.on("request", (request) => {
    const url = new URL(request.url());
    const local = url.protocol === "http:" && url.hostname === "127.0.0.1" && url.port === String(server.port);
    if (url.protocol === "blob:" || url.protocol === "data:") {
      request.continue();
      return;
    }
    if (!local) {
      watch.foreign.push(request.url());
      request.abort("blockedbyclient");
      return;
    }
    if (request.method() === "POST") {
      // A body holding a file is not handed over with the request itself.
      const post = { path: url.pathname, body: request.postData() || "" };
      watch.posted.push(post);
      if (!post.body && request.hasPostData()) {
        post.reading = request.fetchPostData().then((body) => { post.body = body || ""; }, () => {});
      }
    }
    if (watch.holdNext === url.pathname) {
      watch.holdNext = null;
      watch.held.push(request);
      return; // never answered: the page has to give up on it
    }
    request.continue();
  });
  if (downloadDir) {
    const session = await page.createCDPSession();
    await session.send("Browser.setDownloadBehavior", {
      behavior: "allow",
      downloadPath: downloadDir,
      eventsEnabled: true,
    });
    watch.downloads = session;
  }
  await page.goto(server.url + "/", { waitUntil: "load" });
  // Ready once the service's info has been applied (or its failure shown).
  await page.waitForFunction(() => document.getElementById("app-version").textContent !== "" ||
    !document.getElementById("error").hidden);
  return { page, watch };
}

// The options object of the last POST to `apiPath`, read from its multipart body.
export async function postedOptions(watch, apiPath) {
  const posts = watch.posted.filter((p) => p.path === apiPath);
  if (posts.length === 0) throw new Error("no POST to " + apiPath);
  const post = posts[posts.length - 1];
  await post.reading;
  const body = post.body;
  const match = /name="options"\r\n\r\n([^\r]*)\r\n/.exec(body);
  if (!match) throw new Error("no options field in the POST to " + apiPath);
  return JSON.parse(match[1]);
}

// Waits for the download that the page starts and returns its final path.
export async function nextDownload(watch, downloadDir) {
  const session = watch.downloads;
  const guid = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no download started")), STEP_MS);
    session.once("Browser.downloadWillBegin", (event) => {
      clearTimeout(timer);
      resolve({ guid: event.guid, name: event.suggestedFilename });
    });
  });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("download did not finish")), STEP_MS);
    const onProgress = (event) => {
      if (event.guid !== guid.guid) return;
      if (event.state === "completed" || event.state === "canceled") {
        clearTimeout(timer);
        session.off("Browser.downloadProgress", onProgress);
        if (event.state === "completed") resolve();
        else reject(new Error("download canceled"));
      }
    };
    session.on("Browser.downloadProgress", onProgress);
  });
  return { name: guid.name, file: path.join(downloadDir, guid.name) };
}

// ---- the page's controls ------------------------------------------------------

export async function chooseFile(page, file) {
  const input = await page.$("#file");
  await input.uploadFile(file);
}

// Text of an element, or null when it is hidden.
export async function shownText(page, selector) {
  return page.$eval(selector, (el) => (el.closest("[hidden]") ? null : el.textContent.trim()));
}

// Waits until no request is running (the stop button is off again).
export async function idle(page) {
  await page.waitForFunction(() => document.getElementById("stop").disabled &&
    !document.getElementById("status").classList.contains("busy"));
}

// Runs `action` (a click or a key press) that sends a request to the API
// and waits until the page has dealt with its answer (or its failure).
export async function sendAndWait(page, action) {
  const ended = new Promise((resolve, reject) => {
    const done = (request) => {
      if (request.method() !== "POST" || !new URL(request.url()).pathname.startsWith("/api/")) return;
      page.off("requestfinished", done);
      page.off("requestfailed", done);
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(() => {
      page.off("requestfinished", done);
      page.off("requestfailed", done);
      reject(new Error("the page sent no request, or it did not end"));
    }, STEP_MS);
    page.on("requestfinished", done);
    page.on("requestfailed", done);
  });
  await action();
  await ended;
  await idle(page);
}

export async function clickAndWait(page, selector) {
  await page.waitForSelector(selector + ":not([disabled])");
  await sendAndWait(page, () => page.click(selector));
}

// The rows of the findings tables as [page, type shown, text, kept].
export async function shownFindings(page) {
  return page.$$eval("#pages table", (tables) => tables.flatMap((table) => {
    const pageNumber = Number(table.querySelector("caption").textContent.replace(/\D+/g, ""));
    return Array.from(table.querySelectorAll("tbody tr")).map((row) => {
      const cells = row.querySelectorAll("td");
      return [pageNumber, cells[1].textContent, cells[2].textContent, row.querySelector("input").checked];
    });
  }));
}

// Closes a page and browser and stops the servers, whatever failed before.
export async function closeAll(...things) {
  for (const thing of things) {
    if (!thing) continue;
    try {
      if (typeof thing.stop === "function") await thing.stop();
      else await thing.close();
    } catch {
      // keep closing the rest
    }
  }
}

// ---- one suite's server and browser ------------------------------------------------

// How the page names each entity type.
export const TYPE_NAMES = {
  CODICE_FISCALE: "Codice fiscale", PARTITA_IVA: "Partita IVA", EMAIL: "E-mail",
  TELEFONO: "Telefono", IBAN: "IBAN", CARTA_PAGAMENTO: "Carta di pagamento", TARGA: "Targa",
  IP: "Indirizzo IP", PERSONA: "Persona", LUOGO: "Luogo", ORGANIZZAZIONE: "Organizzazione",
  INDIRIZZO: "Indirizzo", DATA_NASCITA: "Data di nascita",
  DOCUMENTO_IDENTITA: "Documento d'identità", MANUALE: "Manuale",
};

export async function errorShown(page) {
  return shownText(page, "#error");
}

// Buttons as they are with a file chosen and nothing running.
export async function assertReady(page) {
  const state = await page.evaluate(() => ["analyze", "anonymize", "stop", "file"]
    .map((id) => document.getElementById(id).disabled));
  assert.deepEqual(state, [false, false, true, false], "disabled: analyze, anonymize, stop, file");
}

// A temporary folder with the sample deed and a short text PDF, a server
// started in it, its info payload, and a browser. `withPage(fn, server)`
// runs `fn(page, watch)` on a fresh page and then fails if the page asked any
// host other than the server or threw a script error.
export async function setUp() {
  const ctx = {};
  try {
    ctx.dir = await tempDir();
    ctx.downloads = path.join(ctx.dir, "downloads");
    await fs.mkdir(ctx.downloads);
    ctx.deed = await sampleDeed(ctx.dir);
    ctx.small = await textPdf(ctx.dir, "breve.pdf", [
      "Il sig. Mario Rossi, codice fiscale RSSMRA85T10A562S,",
      "scrive a mario.rossi@example.it per la pratica.",
    ]);
    ctx.server = await startServer(ctx.dir);
    ctx.info = await (await fetch(ctx.server.url + "/api/info")).json();
    ctx.browser = await launchBrowser(path.join(ctx.dir, "profile"));
  } catch (error) {
    await tearDown(ctx);
    throw error;
  }
  ctx.withPage = async (fn, onServer = ctx.server) => {
    const { page, watch } = await openPage(ctx.browser, onServer, ctx.downloads);
    try {
      await fn(page, watch);
      assert.deepEqual(watch.foreign, [], "requests to other hosts");
      assert.deepEqual(watch.pageErrors, [], "script or console errors on the page");
    } finally {
      await page.close().catch(() => {});
    }
  };
  return ctx;
}

export async function tearDown(ctx) {
  if (!ctx) return;
  await closeAll(ctx.browser, ctx.server);
  if (ctx.dir) await fs.rm(ctx.dir, { recursive: true, force: true });
}
