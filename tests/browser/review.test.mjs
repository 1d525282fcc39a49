// The review step: the pages with their marks, marks left out by a click,
// marks added by hand, and the local server's refusal of other sites.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import fs from "node:fs/promises";
import path from "node:path";
import {
  setUp, tearDown, textPdf, chooseFile, clickAndWait, sendAndWait, shownFindings, shownText,
  nextDownload, pdfText, cliFindings, TYPE_NAMES, STEP_MS, idle,
} from "./support.mjs";

const squeeze = (text) => String(text).replace(/\s+/g, "");

let ctx;
before(async () => { ctx = await setUp(); });
after(() => tearDown(ctx));

// The preview's marks as [page, type, value, excluded], one per distinct mark.
async function shownMarks(page) {
  return page.$$eval(".sheet", (sheets) => sheets.flatMap((sheet) =>
    Array.from(sheet.querySelectorAll(".mark[data-value]")).map((mark) =>
      [Number(sheet.dataset.page), mark.title.replace(/ «.*$/, ""), mark.dataset.value,
        mark.classList.contains("excluded")])));
}

// Drags on the preview of `pageNumber` over the rectangle `rect` in page points.
async function drawArea(page, pageNumber, rect, size) {
  const sheet = await page.$(`.sheet[data-page="${pageNumber}"]`);
  // The page's top half in the middle of the window, clear of the actions
  // that stay at the top.
  await page.evaluate((el) => window.scrollBy(0, el.getBoundingClientRect().top - window.innerHeight / 2), sheet);
  const box = await sheet.boundingBox();
  const at = (x, y) => [box.x + x * box.width / size[0], box.y + y * box.height / size[1]];
  const [x0, y0] = at(rect[0], rect[1]);
  const [x1, y1] = at(rect[2], rect[3]);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move((x0 + x1) / 2, (y0 + y1) / 2, { steps: 4 });
  await page.mouse.move(x1, y1, { steps: 4 });
  await page.mouse.up();
}

describe("the review on the pages", () => {
  it("shows the sample deed's pages with a mark for every value the command line finds", async () => {
    const expected = await cliFindings(ctx.dir, ctx.deed);
    await ctx.withPage(async (page) => {
      await chooseFile(page, ctx.deed);
      await clickAndWait(page, "#analyze");
      assert.equal(await shownText(page, "#status"), "Analisi completata.");
      // The first page is rendered by the server.
      await page.waitForSelector('.sheet[data-page="1"] img', { timeout: STEP_MS });
      const loaded = await page.$eval('.sheet[data-page="1"] img', (img) => img.complete && img.naturalWidth > 0);
      assert.ok(loaded, "first page image");
      const marks = await shownMarks(page);
      for (const [p, type, text] of expected) {
        assert.ok(marks.some(([mp, mt, value]) => mp === p && mt === TYPE_NAMES[type] && squeeze(value) === squeeze(text)),
          `a mark of ${type} «${text}» on page ${p}`);
      }
      assert.ok(marks.every(([, , , excluded]) => !excluded));
      // Each row shows some words around its value.
      const contexts = await page.$$eval("#pages td.context", (cells) => cells.map((c) => c.textContent));
      assert.equal(contexts.length, expected.length);
      assert.ok(contexts.every((c, i) => squeeze(c).includes(squeeze(expected[i][2]))));
    });
  });

  it("a click on a mark leaves that value in the download, and nothing else", async () => {
    const expected = await cliFindings(ctx.dir, ctx.deed);
    // A value found once, so that one click covers it.
    const once = expected.filter(([, , text]) => expected.filter(([, , t]) => t === text).length === 1);
    const [, , kept] = once[0];
    await ctx.withPage(async (page, watch) => {
      await chooseFile(page, ctx.deed);
      await clickAndWait(page, "#analyze");
      const selector = `.mark[data-value="${kept.replace(/\s+/g, " ").trim()}"]`;
      const mark = await page.$(selector);
      await page.evaluate((el) => window.scrollBy(0, el.getBoundingClientRect().top - window.innerHeight / 2), mark);
      await mark.click();
      // The list follows the preview.
      const ticked = (await shownFindings(page)).filter((row) => row[3]).map((row) => row[2]);
      assert.deepEqual(ticked, [kept]);
      assert.equal(await page.$eval(selector, (el) => el.classList.contains("excluded")), true);

      const download = nextDownload(watch, ctx.downloads);
      await clickAndWait(page, "#anonymize");
      const { file } = await download;
      const out = squeeze(await pdfText(file));
      assert.ok(out.includes(squeeze(kept)), `kept value ${kept} is readable`);
      const leaked = expected.map(([, , text]) => text).filter((text) => text !== kept && out.includes(squeeze(text)));
      assert.deepEqual(leaked, []);
      await fs.rm(file);

      // A second click puts the mark back, and the row with it.
      await page.evaluate((el) => window.scrollBy(0, el.getBoundingClientRect().top - window.innerHeight / 2), mark);
      await page.click(selector);
      assert.deepEqual((await shownFindings(page)).filter((row) => row[3]), []);
      assert.equal(await page.$eval(selector, (el) => el.classList.contains("excluded")), false);
      // The row's box does what the mark does.
      const rowIndex = (await shownFindings(page)).findIndex((row) => row[2] === kept);
      const boxes = await page.$$("#pages tbody input[type=checkbox]");
      await boxes[rowIndex].evaluate((el) => el.click());
      assert.equal(await page.$eval(selector, (el) => el.classList.contains("excluded")), true);
    });
  });

  it("a typed term and a drawn area are listed and removed from the download", async () => {
    const file = await textPdf(ctx.dir, "aggiunte.pdf", [
      "Il sig. Mario Rossi abita in Corso Francia n. 112, Torino.",
      "nato a Torino il 14 giugno 1968",
      "per la pratica in corso.",
    ]);
    await ctx.withPage(async (page, watch) => {
      await chooseFile(page, file);
      await clickAndWait(page, "#analyze");
      await page.type("#term", "Corso Francia n. 112");
      await sendAndWait(page, () => page.click("#add-term"));
      const rows = await shownFindings(page);
      assert.ok(rows.some(([p, type, text]) => p === 1 && type === "Manuale" && text === "Corso Francia n. 112"),
        JSON.stringify(rows));
      assert.ok((await shownMarks(page)).some(([, type, value]) => type === "Manuale" && value === "Corso Francia n. 112"));

      // The second line stands on the baseline 842 - 740 = 102 (page points, from the top).
      await drawArea(page, 1, [60, 90, 420, 106], [595, 842]);
      assert.equal(await page.$$eval(".sheet .mark.area", (m) => m.length), 1);
      await clickAndWait(page, "#analyze");
      const listed = await page.$$eval("#areas-list td.value", (cells) => cells.map((c) => c.textContent));
      assert.deepEqual(listed, ["nato a Torino il 14 giugno 1968"]);
      assert.equal(await page.$$eval(".sheet .mark.area", (m) => m.length), 1, "the area is drawn again");

      const download = nextDownload(watch, ctx.downloads);
      await clickAndWait(page, "#anonymize");
      const { file: out } = await download;
      const text = await pdfText(out);
      assert.ok(!text.includes("Francia"), text);
      assert.ok(!text.includes("giugno"), text);
      assert.ok(text.includes("per la pratica in corso."), text);
      await fs.rm(out);
    });
  });
});

// The `tesseract` processes that `pid` has started and that still run.
async function tesseractChildren(pid) {
  const found = [];
  for (const entry of await fs.readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await fs.readFile(`/proc/${entry}/stat`, "utf8");
      const [, comm, rest] = /^\d+ \((.*)\) (.*)$/s.exec(stat);
      if (comm === "tesseract" && Number(rest.split(" ")[1]) === pid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

async function until(what, test) {
  const deadline = Date.now() + STEP_MS;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe("stopping a recognition", () => {
  it("\"Interrompi\" ends the run on the server, so that the next analysis gets a worker", async (t) => {
    if (!ctx.info.ocrAvailable) {
      t.skip("OCR is not installed");
      return;
    }
    // Scanned pages (an image of text, no text layer): each one is
    // recognised, page after page.
    const exec = promisify(execFile);
    const image = path.join(ctx.dir, "scansione.png");
    await exec("mutool", ["draw", "-q", "-r", "100", "-o", image, ctx.small, "1"]);
    const content = path.join(ctx.dir, "scansione.txt");
    await fs.writeFile(content, ["%%MediaBox 0 0 595 842", `%%Image Im0 ${image}`, "q 595 0 0 842 0 0 cm /Im0 Do Q", ""].join("\n"));
    const scan = path.join(ctx.dir, "scansione-lunga.pdf");
    await exec("mutool", ["create", "-o", scan, ...Array(40).fill(content)]);
    const pid = ctx.server.child.pid;
    await ctx.withPage(async (page) => {
      await page.click("#ocr");
      await chooseFile(page, scan);
      // As many abandoned recognitions as the server has workers, and more.
      for (let round = 0; round < 3; round++) {
        await page.click("#analyze");
        await until("a recognition", async () => (await tesseractChildren(pid)).length > 0);
        await page.click("#stop");
        await idle(page);
        assert.equal(await shownText(page, "#status"), "Operazione interrotta.");
        // The run stops at its next page: no new recognition starts.
        let quietSince = Date.now();
        await until("the run to stop", async () => {
          if ((await tesseractChildren(pid)).length > 0) quietSince = Date.now();
          return Date.now() - quietSince > 1500;
        });
      }
      await page.click("#ocr");
      await chooseFile(page, ctx.small);
      await clickAndWait(page, "#analyze");
      assert.equal(await shownText(page, "#status"), "Analisi completata.");
    });
  });
});

// One request with the given headers; resolves to [status, body].
function request(url, method, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let data = "";
      res.on("data", (d) => { data += d; });
      res.on("end", () => resolve([res.statusCode, data]));
    });
    req.on("error", reject);
    req.end(body);
  });
}

describe("other sites", () => {
  it("a request for another host name and a cross-site upload are refused with 403", async () => {
    const { port, url } = ctx.server;
    const [rebound] = await request(url + "/", "GET", { Host: `evil.example:${port}` });
    assert.equal(rebound, 403);
    const pdf = await fs.readFile(ctx.small);
    const boundary = "----velatro";
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.pdf"\r\n` +
        "Content-Type: application/pdf\r\n\r\n"),
      pdf, Buffer.from(`\r\n--${boundary}--\r\n`)]);
    const form = { "Content-Type": `multipart/form-data; boundary=${boundary}` };
    for (const headers of [{ Origin: "http://evil.example" }, { "Sec-Fetch-Site": "cross-site" }]) {
      const [status, answer] = await request(url + "/api/analyze", "POST", { ...form, ...headers }, body);
      assert.equal(status, 403, JSON.stringify(headers));
      assert.match(JSON.parse(answer).detail, /^Richiesta rifiutata/);
    }
    // The page's own upload goes through.
    const [own] = await request(url + "/api/analyze", "POST", { ...form, Origin: url }, body);
    assert.equal(own, 200);
  });
});
