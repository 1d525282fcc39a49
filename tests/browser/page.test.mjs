// The page that `velatro serve` shows, driven in headless Chromium as a user
// would: choosing a PDF, reading the findings, keeping some, downloading the
// anonymised file, and the options that go with it.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import {
  TYPE_NAMES, setUp, tearDown, textPdf, pdfText, cliFindings, cliAnonymize, postedOptions, nextDownload,
  chooseFile, shownText, clickAndWait, sendAndWait, shownFindings, errorShown, assertReady,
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
          { mode, ner: false, nerPlaces: false, addresses: false, ocr: false, exclude: [] });
        assert.equal(await pdfText(file), reference);
        await fs.rm(file);
      });
    });
  }

  it("names, places, addresses and OCR are sent as ticked, and ask for a new analysis", async () => {
    await withPage(async (page, watch) => {
      await chooseFile(page, small);
      await clickAndWait(page, "#analyze");
      assert.equal(await shownText(page, "#stale"), null);
      const cases = [];
      if (info.nerAvailable) {
        cases.push(["#ner", { ner: true, nerPlaces: false, addresses: false, ocr: false }]);
        cases.push(["#ner-places", { ner: true, nerPlaces: true, addresses: false, ocr: false }]);
      }
      const names = info.nerAvailable;
      cases.push(["#addresses", { ner: names, nerPlaces: names, addresses: true, ocr: false }]);
      if (info.ocrAvailable) cases.push(["#ocr", { ner: names, nerPlaces: names, addresses: true, ocr: true }]);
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

describe("choosing a file", () => {
  it("by keyboard alone: choose, analyse, keep a finding, anonymise", async () => {
    // Moves the focus with Tab (or Shift+Tab) until `wanted` holds of it.
    async function tabTo(page, wanted, shift = false) {
      for (let i = 0; i < 40; i++) {
        if (shift) await page.keyboard.down("Shift");
        await page.keyboard.press("Tab");
        if (shift) await page.keyboard.up("Shift");
        if (await page.evaluate(wanted)) return;
      }
      assert.fail("focus never reached " + wanted);
    }
    await withPage(async (page, watch) => {
      await tabTo(page, () => document.activeElement.id === "file");
      // The hidden input's focus shows on its visible button.
      assert.equal(await page.$eval("label[for=file]", (el) => getComputedStyle(el).outlineStyle), "solid");
      const [chooser] = await Promise.all([page.waitForFileChooser(), page.keyboard.press("Space")]);
      await chooser.accept([small]);
      await page.waitForFunction(() => document.getElementById("chosen").textContent.startsWith("breve.pdf"));

      await tabTo(page, () => document.activeElement.id === "mode-blackbox");
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.$eval("#mode-label", (el) => el.checked), true);

      await tabTo(page, () => document.activeElement.id === "analyze");
      await sendAndWait(page, () => page.keyboard.press("Enter"));
      assert.equal(await shownText(page, "#status"), "Analisi completata.");

      await tabTo(page, () => document.activeElement.matches("#pages input[type=checkbox]"));
      await page.keyboard.press("Space");
      const rows = await shownFindings(page);
      assert.equal(rows[0][3], true);

      await tabTo(page, () => document.activeElement.id === "anonymize", true);
      const download = nextDownload(watch, downloads);
      await sendAndWait(page, () => page.keyboard.press("Enter"));
      const { file } = await download;
      const options = await postedOptions(watch, "/api/anonymize");
      assert.equal(options.mode, "label");
      assert.equal(options.exclude.length, 1);
      assert.ok(squeeze(await pdfText(file)).includes(squeeze(rows[0][2])));
      await fs.rm(file);
    });
  });

  it("by dropping it on the area, which a drop beside it does not replace the page with", async () => {
    const bytes = (await fs.readFile(small)).toString("base64");
    await withPage(async (page) => {
      const outcome = await page.evaluate((b64) => {
        const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const transfer = new DataTransfer();
        transfer.items.add(new File([data], "trascinato.pdf", { type: "application/pdf" }));
        const area = document.getElementById("drop");
        const fire = (target, type) => {
          const event = new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true });
          target.dispatchEvent(event);
          return event.defaultPrevented;
        };
        fire(area, "dragenter");
        const highlighted = area.classList.contains("over");
        const besidePrevented = fire(document.body, "drop");
        const areaPrevented = fire(area, "drop");
        return { highlighted, besidePrevented, areaPrevented, after: area.classList.contains("over") };
      }, bytes);
      assert.deepEqual(outcome, { highlighted: true, besidePrevented: true, areaPrevented: true, after: false });
      assert.match(await shownText(page, "#chosen"), /^trascinato\.pdf \(\d+ (byte|KB)\)$/);
      await clickAndWait(page, "#analyze");
      assert.equal((await shownFindings(page)).length > 0, true);
    });
  });

  const names = [
    ["Atto.pdf", "Atto.anon.pdf"],
    ["Atto.PDF", "Atto.PDF.anon.pdf"],
    ["copia.pdf.pdf", "copia.pdf.anon.pdf"],
    ["Atto è già firmato.pdf", "Atto è già firmato.anon.pdf"],
    // Chromium saves a quotation mark in a file name as "_".
    ["Atto \"bozza\".pdf", "Atto \"bozza\".anon.pdf", "Atto _bozza_.anon.pdf"],
  ];
  it("downloads under the chosen name with .anon.pdf", async () => {
    const folder = path.join(dir, "nomi");
    await fs.mkdir(folder, { recursive: true });
    await withPage(async (page, watch) => {
      for (const [name, expected, saved = expected] of names) {
        const file = path.join(folder, name);
        await fs.copyFile(small, file);
        await chooseFile(page, file);
        const download = nextDownload(watch, downloads);
        await clickAndWait(page, "#anonymize");
        const got = await download;
        assert.equal(got.name, saved, name);
        assert.match(await shownText(page, "#done-text"), new RegExp(`File: ${expected.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\.$`));
        await fs.rm(got.file);
      }
    });
  });

  it("with nothing to remove: says so, and still gives the cleaned PDF", async () => {
    const file = await textPdf(dir, "nulla.pdf", ["Verbale della riunione del condominio."]);
    await withPage(async (page, watch) => {
      await chooseFile(page, file);
      await clickAndWait(page, "#analyze");
      assert.equal(await shownText(page, "#summary"), "Nessun dato personale trovato in 1 pagina.");
      assert.equal(await shownText(page, "#keep-none"), null);
      const download = nextDownload(watch, downloads);
      await clickAndWait(page, "#anonymize");
      const { file: out } = await download;
      assert.equal(await shownText(page, "#done-text"),
        "Nessun dato personale trovato: il PDF è stato comunque ripulito dai metadati. File: nulla.anon.pdf.");
      assert.match(await pdfText(out), /Verbale della riunione del condominio\./);
      await fs.rm(out);
    });
  });
});
