// What the page tells when something goes wrong, and that it stays usable:
// files the server refuses, a server that has gone away, a request the user
// stops.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import {
  VELATRO, setUp, tearDown, textPdf, startServer, chooseFile, shownText, clickAndWait, idle,
  errorShown, assertReady, shownFindings,
} from "./support.mjs";

const NOT_RESPONDING = "Il servizio locale non risponde. Controlla che Velatro sia ancora in esecuzione e riprova.";
const FILE_CHANGED = "Il file scelto non si può più leggere: forse è stato modificato, spostato o cancellato. Sceglilo di nuovo.";

let ctx;
before(async () => { ctx = await setUp(); });
after(() => tearDown(ctx));

// The message of the command line for `file`, without its "errore: ".
function cliError(file) {
  return new Promise((resolve) => {
    execFile(VELATRO, [file, "--dry-run"], (error, stdout, stderr) => {
      resolve(stderr.trim().replace(/^errore: /, ""));
    });
  });
}

// After a failure: the message is shown, nothing is left running, and the
// same page analyses a good file.
async function assertRecovers(page, message) {
  assert.equal(await errorShown(page), message);
  assert.equal(await shownText(page, "#done"), null);
  await assertReady(page);
  await chooseFile(page, ctx.small);
  await clickAndWait(page, "#analyze");
  assert.equal(await errorShown(page), null);
  assert.equal(await shownText(page, "#status"), "Analisi completata.");
  assert.ok((await shownFindings(page)).length > 0);
}

describe("files the server refuses", () => {
  const cases = [
    ["a file that is not a PDF", async (dir) => {
      const file = path.join(dir, "lettera.txt");
      await fs.writeFile(file, "Gentile cliente,\nin allegato il contratto.\n");
      return file;
    }, () => "Il file non sembra un PDF."],
    ["an empty file", async (dir) => {
      const file = path.join(dir, "vuoto.pdf");
      await fs.writeFile(file, "");
      return file;
    }, () => "File vuoto."],
    ["a damaged PDF", async (dir) => {
      const file = path.join(dir, "danneggiato.pdf");
      const noise = Buffer.alloc(4096);
      for (let i = 0; i < noise.length; i++) noise[i] = (i * 7919 + 13) % 251;
      await fs.writeFile(file, Buffer.concat([Buffer.from("%PDF-1.7\n"), noise]));
      return file;
    }, () => "Il PDF non può essere elaborato: il file è danneggiato o non è supportato."],
    // The page names its own option, not the command line's.
    ["a scanned page without OCR", (dir) => textPdf(dir, "scansione.pdf", []),
      async (file) => (await cliError(file)).replace("'PDF scansionato' / --ocr", "'PDF scansionato'")],
    ["a file over 50 MB", async (dir) => {
      const file = path.join(dir, "enorme.pdf");
      const big = Buffer.alloc(50 * 1024 * 1024 + 1, 0x20);
      big.write("%PDF-1.7\n");
      await fs.writeFile(file, big);
      return file;
    }, () => "File troppo grande (massimo 50 MB)."],
  ];
  for (const [what, make, message] of cases) {
    for (const button of ["#analyze", "#anonymize"]) {
      it(`${what}, with ${button.slice(1)}: the server's message, and the page goes on`, async () => {
        const file = await make(ctx.dir);
        const expected = await message(file);
        assert.ok(expected, "an expected message");
        await ctx.withPage(async (page) => {
          await chooseFile(page, file);
          await clickAndWait(page, button);
          assert.equal(await shownText(page, "#status"), "");
          await assertRecovers(page, expected);
        });
      });
    }
  }

  it("a scanned page reads once \"PDF scansionato\" is ticked", async (t) => {
    if (!ctx.info.ocrAvailable) {
      t.skip("OCR is not installed");
      return;
    }
    const file = await textPdf(ctx.dir, "scansione-ocr.pdf", []);
    await ctx.withPage(async (page) => {
      await chooseFile(page, file);
      await clickAndWait(page, "#analyze");
      assert.match(await errorShown(page), /PDF scansionato/);
      await page.click("#ocr");
      await clickAndWait(page, "#analyze");
      assert.equal(await errorShown(page), null);
      assert.match(await shownText(page, "#summary"), /^Nessun dato personale trovato in 1 pagina\./);
    });
  });

  it("a choice of no file leaves nothing to run", async () => {
    await ctx.withPage(async (page, watch) => {
      const [chooser] = await Promise.all([page.waitForFileChooser(), page.click("label[for=file]")]);
      await chooser.cancel();
      assert.equal(await shownText(page, "#chosen"), "Nessun file scelto.");
      const disabled = await page.evaluate(() => ["analyze", "anonymize"].map((id) => document.getElementById(id).disabled));
      assert.deepEqual(disabled, [true, true]);
      assert.equal(await errorShown(page), null);
      assert.equal(watch.posted.length, 0);
    });
  });
});

describe("a chosen file that changes on disk", () => {
  it("is told as such, not as a server gone away, and choosing it again reads the new content", async () => {
    const file = await textPdf(ctx.dir, "bozza.pdf", ["Scrivere a mario.rossi@example.it"]);
    await ctx.withPage(async (page) => {
      await chooseFile(page, file);
      await clickAndWait(page, "#analyze");
      assert.deepEqual((await shownFindings(page)).map((row) => row[2]), ["mario.rossi@example.it"]);

      // Saved again from the editor, while the page still holds the old choice.
      await textPdf(ctx.dir, "bozza.pdf", ["Scrivere a mario.rossi@example.it", "codice fiscale RSSMRA85T10A562S"]);
      // Chromium takes a file as changed when its time moved by over a second.
      const later = new Date(Date.now() + 10000);
      await fs.utimes(file, later, later);
      for (const button of ["#analyze", "#anonymize"]) {
        await clickAndWait(page, button);
        assert.equal(await errorShown(page), FILE_CHANGED, button);
        await assertReady(page);
      }

      await chooseFile(page, file);
      await clickAndWait(page, "#analyze");
      assert.equal(await errorShown(page), null);
      assert.deepEqual((await shownFindings(page)).map((row) => row[2]).sort(),
        ["RSSMRA85T10A562S", "mario.rossi@example.it"]);
    });
  });
});

describe("a server that has gone away", () => {
  it("is told on either button, and the page works again once the server is back", async () => {
    let own = await startServer(ctx.dir);
    try {
      await ctx.withPage(async (page) => {
        await chooseFile(page, ctx.small);
        await own.stop();
        for (const button of ["#analyze", "#anonymize"]) {
          await clickAndWait(page, button);
          assert.equal(await errorShown(page), NOT_RESPONDING, button);
          assert.equal(await shownText(page, "#status"), "");
          await assertReady(page);
        }
        own = await startServer(ctx.dir, own.port);
        await clickAndWait(page, "#analyze");
        assert.equal(await errorShown(page), null);
        assert.equal(await shownText(page, "#status"), "Analisi completata.");
      }, own);
    } finally {
      await own.stop();
    }
  });
});

describe("stopping a request", () => {
  for (const [button, running] of [["#analyze", "Analisi in corso"], ["#anonymize", "Anonimizzazione in corso"]]) {
    it(`"Interrompi" gives up ${button.slice(1)} and leaves the page ready`, async () => {
      await ctx.withPage(async (page, watch) => {
        await chooseFile(page, ctx.small);
        watch.holdNext = "/api/" + button.slice(1);
        await page.click(button);
        await page.waitForSelector("#stop:not([disabled])");
        assert.ok((await shownText(page, "#status")).startsWith(running + "…"));
        const busy = await page.evaluate(() => ["analyze", "anonymize", "file"].map((id) => document.getElementById(id).disabled)
          .concat(document.getElementById("options").disabled));
        assert.deepEqual(busy, [true, true, true, true]);
        await page.click("#stop");
        await idle(page);
        assert.equal(await shownText(page, "#status"), "Operazione interrotta.");
        assert.equal(await errorShown(page), null);
        await assertReady(page);
        assert.equal(watch.held.length, 1);
        await watch.held[0].abort().catch(() => {});
      });
    });
  }
});
