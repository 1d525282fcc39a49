// The page that `velatro serve` shows, driven in headless Chromium as a user
// would: choosing a PDF, reading the findings, keeping some, downloading the
// anonymised file, and the options that go with it.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import {
  TYPE_NAMES, setUp, tearDown, pdfText, cliFindings, cliAnonymize, postedOptions, nextDownload,
  chooseFile, shownText, clickAndWait, shownFindings, errorShown, assertReady,
} from "./support.mjs";

const squeeze = (text) => text.replace(/\s+/g, "");

let ctx, dir, downloads, server, info, deed, small;
const withPage = (fn) => ctx.withPage(fn);

before(async () => {
  ctx = await setUp();
  ({ dir, downloads, server, info, deed, small } = ctx);
});
after(() => tearDown(ctx));

describe("opening the page", () => {
  it("shows the service's name, texts and engines, with nothing to run yet", async () => {
    await withPage(async (page) => {
      assert.equal(await page.title(), `${info.name} — ${info.tagline}`);
      const texts = await page.evaluate(() => Object.fromEntries(
        ["app-name", "app-tagline", "app-description", "app-version", "app-powered", "chosen", "analyze",
          "anonymize", "stop"].map((id) => [id, document.getElementById(id).textContent.trim()])));
      assert.deepEqual(texts, {
        "app-name": info.name,
        "app-tagline": info.tagline,
        "app-description": info.description,
        "app-version": `${info.name} ${info.version}`,
        "app-powered": `· Powered by ${info.poweredBy}`,
        chosen: "Nessun file scelto.",
        analyze: "Analizza",
        anonymize: "Anonimizza e scarica",
        stop: "Interrompi",
      });
      assert.match(await page.$eval("label[for=ocr]", (el) => el.textContent), /^PDF scansionato/);
      assert.equal(await errorShown(page), null);
      const disabled = await page.evaluate(() => ["analyze", "anonymize", "stop"]
        .map((id) => document.getElementById(id).disabled));
      assert.deepEqual(disabled, [true, true, true]);

      // Each engine is offered only when the server has it.
      const engines = await page.evaluate(() => ({
        ner: document.getElementById("ner").disabled,
        nerNote: document.getElementById("ner-note").hidden ? null : document.getElementById("ner-note").textContent,
        ocr: document.getElementById("ocr").disabled,
        ocrNote: document.getElementById("ocr-note").hidden ? null : document.getElementById("ocr-note").textContent,
      }));
      assert.equal(engines.ner, !info.nerAvailable);
      if (info.nerAvailable) assert.equal(engines.nerNote, null);
      else assert.ok(engines.nerNote.includes(info.nerModel), engines.nerNote);
      assert.equal(engines.ocr, !info.ocrAvailable);
      assert.equal(engines.ocrNote === null, info.ocrAvailable);
    });
  });
});

describe("analysing and anonymising the sample deed", () => {
  it("lists the findings that the command line reports for the same file", async () => {
    const expected = await cliFindings(dir, deed);
    assert.ok(expected.length > 5, "the sample deed has findings");
    await withPage(async (page) => {
      await chooseFile(page, deed);
      assert.match(await shownText(page, "#chosen"), /^atto_compravendita\.pdf \(\d+ KB\)$/);
      await assertReady(page);
      await clickAndWait(page, "#analyze");
      assert.equal(await shownText(page, "#status"), "Analisi completata.");
      assert.equal(await errorShown(page), null);

      const shown = await shownFindings(page);
      assert.deepEqual(shown, expected.map(([p, type, text]) => [p, TYPE_NAMES[type], text, false]));

      const pagesWith = new Set(expected.map(([p]) => p)).size;
      assert.equal(await shownText(page, "#summary"),
        `${expected.length} elementi da oscurare in ${pagesWith} ${pagesWith === 1 ? "pagina" : "pagine"} su 3.`);
      const perType = {};
      for (const [, type] of expected) perType[type] = (perType[type] || 0) + 1;
      const counts = await page.$$eval("#counts li", (items) => items.map((li) => li.textContent).sort());
      assert.deepEqual(counts, Object.entries(perType).map(([t, n]) => `${TYPE_NAMES[t]}: ${n}`).sort());
    });
  });

  it("keeps a finding the user ticks and removes every other one from the download", async () => {
    const findings = await cliFindings(dir, deed);
    const source = squeeze(await pdfText(deed));
    const occurrences = (value) => source.split(squeeze(value)).length - 1;
    // A value found once: keeping it leaves it in the document.
    const index = findings.findIndex(([, type, text]) => type === "IBAN" && occurrences(text) === 1);
    const chosen = index >= 0 ? index : findings.findIndex(([, , text]) => occurrences(text) === 1);
    assert.ok(chosen >= 0, "the deed has a value that occurs once");
    const kept = findings[chosen][2];

    await withPage(async (page, watch) => {
      await chooseFile(page, deed);
      await clickAndWait(page, "#analyze");
      const boxes = await page.$$("#pages tbody input[type=checkbox]");
      assert.equal(boxes.length, findings.length);
      // "Oscura tutto" undoes a choice.
      await boxes[(chosen + 1) % boxes.length].click();
      await page.click("#keep-none");
      await boxes[chosen].click();
      const ticked = (await shownFindings(page)).filter((row) => row[3]).map((row) => row[2]);
      assert.deepEqual(ticked, [kept]);

      const downloadStarted = nextDownload(watch, downloads);
      await clickAndWait(page, "#anonymize");
      const { name, file } = await downloadStarted;
      assert.equal(name, "atto_compravendita.anon.pdf");
      assert.equal(await errorShown(page), null);
      assert.equal(await shownText(page, "#done-text"),
        `${findings.length - 1} elementi oscurati e verificati nel PDF prodotto. File: atto_compravendita.anon.pdf.`);

      const options = await postedOptions(watch, "/api/anonymize");
      assert.equal(options.exclude.length, 1);

      const out = squeeze(await pdfText(file));
      assert.ok(out.includes(squeeze(kept)), `kept value ${kept} is readable`);
      const leaked = findings.map(([, , text]) => text)
        .filter((text) => squeeze(text) !== squeeze(kept) && out.includes(squeeze(text)));
      assert.deepEqual(leaked, []);
      await fs.rm(file);

      // The same file again from the link, without a new request.
      const before = watch.posted.length;
      const again = nextDownload(watch, downloads);
      await page.click("#done-link");
      const second = await again;
      assert.equal(second.name, "atto_compravendita.anon.pdf");
      assert.ok(squeeze(await pdfText(second.file)).includes(squeeze(kept)));
      assert.equal(watch.posted.length, before);
      await fs.rm(second.file);
    });
  });
});

describe("options", () => {
  for (const mode of ["blackbox", "label", "pseudo"]) {
    it(`mode ${mode}: sent to the server, and the download reads as the command line's output`, async () => {
      const reference = await pdfText(await cliAnonymize(dir, deed, ["--mode", mode]));
      await withPage(async (page, watch) => {
        await chooseFile(page, deed);
        await page.click(`#mode-${mode}`);
        const download = nextDownload(watch, downloads);
        await clickAndWait(page, "#anonymize");
        const { file } = await download;
        assert.deepEqual(await postedOptions(watch, "/api/anonymize"),
          { mode, ner: false, nerPlaces: false, ocr: false, exclude: [] });
        assert.equal(await pdfText(file), reference);
        await fs.rm(file);
      });
    });
  }

  it("names, places and OCR are sent as ticked, and ask for a new analysis", async () => {
    await withPage(async (page, watch) => {
      await chooseFile(page, small);
      await clickAndWait(page, "#analyze");
      assert.equal(await shownText(page, "#stale"), null);
      const cases = [];
      if (info.nerAvailable) {
        cases.push(["#ner", { ner: true, nerPlaces: false, ocr: false }]);
        cases.push(["#ner-places", { ner: true, nerPlaces: true, ocr: false }]);
      }
      if (info.ocrAvailable) cases.push(["#ocr", { ner: info.nerAvailable, nerPlaces: info.nerAvailable, ocr: true }]);
      for (const [box, expected] of cases) {
        await page.click(box);
        assert.match(await shownText(page, "#stale"), /^Le opzioni sono cambiate dopo l'analisi/);
        await clickAndWait(page, "#analyze");
        assert.equal(await shownText(page, "#stale"), null);
        const { mode, exclude, ...flags } = await postedOptions(watch, "/api/analyze");
        assert.deepEqual(flags, expected, box);
      }
      // Places go only with names.
      if (info.nerAvailable) {
        await page.click("#ner");
        assert.equal(await page.$eval("#ner-places", (el) => el.disabled && !el.checked), true);
      }
    });
  });

  it("names: the findings are those of the command line with --ner", async (t) => {
    if (!info.nerAvailable) {
      t.skip("the language model is not installed");
      return;
    }
    const expected = await cliFindings(dir, small, ["--ner"]);
    await withPage(async (page) => {
      await chooseFile(page, small);
      await page.click("#ner");
      await clickAndWait(page, "#analyze");
      assert.deepEqual(await shownFindings(page),
        expected.map(([p, type, text]) => [p, TYPE_NAMES[type], text, false]));
    });
  });
});
