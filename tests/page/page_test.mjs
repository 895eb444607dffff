// The desktop page alone in headless Chromium, with a stub in place of the shell's bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(join(process.env.CORVALE_NODE_MODULES, "/"));
const puppeteer = require("puppeteer-core");
const pageUrl = pathToFileURL(process.env.CORVALE_PAGE).href;
const errorColour = "rgb(179, 38, 30)";

let browser;
let profile;

before(async () => {
  profile = mkdtempSync(join(tmpdir(), "corvale-chromium-"));
  browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--user-data-dir=${profile}`,
    ],
  });
});

after(async () => {
  await browser?.close();
  rmSync(profile, { recursive: true, force: true });
});

// The stub bridge. `script` is the body of a function receiving `on`: on(name, fn) answers calls
// of that command (fn gets the args and returns a value, a promise, or throws a text to reject);
// "updater.check", "updater.downloadAndInstall" and "process.relaunch" answer the shell's own
// calls. Every call is logged in window.calls. window.later() makes an answer the test settles
// itself: it returns {promise, resolve, reject}, and window.pending lists the ones made.
function stubBridge(script) {
  return `
    window.calls = [];
    window.pending = [];
    window.later = () => {
      const held = {};
      held.promise = new Promise((resolve, reject) => { held.resolve = resolve; held.reject = reject; });
      window.pending.push(held);
      return held.promise;
    };
    const answers = {
      get_accounts: () => [],
      cli_installed: () => false,
      sign_in_addresses: () => [],
      "updater.check": () => null,
    };
    const on = (name, fn) => { answers[name] = fn; };
    (function (on) { ${script} })(on);
    const call = (name, args) => {
      window.calls.push(args === undefined ? [name] : [name, args]);
      const answer = answers[name];
      if (!answer) return Promise.reject("command " + name + " not found");
      try { return Promise.resolve(answer(args)); } catch (e) { return Promise.reject(e); }
    };
    window.__CORVALE__ = {
      invoke: call,
      updater: { check: () => call("updater.check"),
                 downloadAndInstall: () => call("updater.downloadAndInstall") },
      process: { relaunch: () => call("process.relaunch") },
    };
  `;
}

// The moment a button that came under a still pointer takes no press, lengthened so that a test
// on a busy machine makes its presses inside it; a test that needs it over shortens it.
const moment = 5000;
const setMoment = (page, ms) =>
  page.evaluate((ms) => { document.documentElement.dataset.newButtonTime = String(ms); }, ms);

async function openPage(script = "") {
  const page = await browser.newPage();
  page.on("request", (request) => {
    if (!request.url().startsWith("file:")) throw new Error(`page loaded ${request.url()}`);
  });
  await page.evaluateOnNewDocument(stubBridge(script));
  await page.goto(pageUrl);
  await setMoment(page, moment);
  await settle(page);
  return page;
}

// Lets every pending promise of the page run.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const visible = (page, selector) =>
  page.$eval(selector, (e) => !e.hidden && getComputedStyle(e).display !== "none");
const status = (page) =>
  page.$eval("#status", (e) => ({ text: e.textContent, colour: getComputedStyle(e).color }));
const buttonsOf = (page) => page.$$eval("#accounts li button", (b) => b.map((x) => x.textContent));
const calls = (page) => page.evaluate(() => window.calls);
async function clickButton(page, label) {
  const buttons = await page.$$("button");
  for (const button of buttons) {
    if ((await button.evaluate((b) => b.textContent)) === label) {
      await button.click();
      await settle(page);
      return;
    }
  }
  throw new Error(`no button ${label}`);
}

describe("the desktop page", () => {
  test("fixed texts, the empty list and the start-up calls", async () => {
    const page = await openPage();
    assert.equal(await page.title(), "Corvale");
    assert.equal(await text(page, "header h1"), "Corvale");
    assert.deepEqual(await page.$$eval("h2", (h) => h.map((x) => x.textContent)),
      ["Email accounts", "Command-line tool", "Software update"]);
    assert.equal(await text(page, "#accounts"), "No accounts yet — add one below.");
    assert.ok(await visible(page, "#add-gmail"));
    assert.ok(await visible(page, "#add-outlook"));
    assert.equal(await text(page, "#cli-text"), "Use Corvale from the terminal as corvale.");
    assert.equal(await text(page, "#update-text"), "Corvale keeps itself up to date.");
    assert.equal((await text(page, "footer")).trim(),
      "Corvale runs entirely on your computer — no servers, and it never transmits your mail " +
      "anywhere. To use it with an AI assistant or your own scripts, point an MCP client at " +
      "corvale mcp.");
    // The browser may give the new page a focus of its own, which lists the accounts again.
    assert.deepEqual((await calls(page)).slice(0, 3), [["get_accounts"], ["cli_installed"], ["updater.check"]]);
    assert.deepEqual((await calls(page)).slice(3).filter((c) => c[0] !== "get_accounts"), []);
    await page.close();
  });

  test("rows show markup literally, needs_reconnect in red with Reconnect", async () => {
    const page = await openPage(`
      on("get_accounts", () => [
        { id: "acct_gmail_a", provider: "gmail", alias: "<b>ann</b>",
          email: "<img src=x onerror=window.pwned=1>@example.com", enabled: true,
          permissions: {}, status: "needs_reconnect" },
        { id: "acct_microsoft_b", provider: "microsoft", alias: "<script>bob</script>",
          email: "bob@example.com", enabled: true, permissions: {},
          status: "provider_unavailable" },
      ]);`);
    const rows = await page.$$eval("#accounts li .account", (r) => r.map((x) => x.textContent));
    assert.deepEqual(rows, [
      "<b>ann</b> · <img src=x onerror=window.pwned=1>@example.com · gmail · needs reconnect",
      "<script>bob</script> · bob@example.com · microsoft · provider_unavailable",
    ]);
    assert.equal(await page.$$eval("#accounts img, #accounts b, #accounts script", (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.$eval("#accounts .attention", (e) => getComputedStyle(e).color), errorColour);
    assert.deepEqual(await buttonsOf(page), ["Reconnect", "Remove", "Remove"]);
    await page.close();
  });

  test("a failing first listing keeps Loading… and shows the error in red", async () => {
    const page = await openPage(`on("get_accounts", () => { throw "database is locked"; });`);
    assert.equal(await text(page, "#accounts"), "Loading…");
    assert.deepEqual(await status(page), { text: "database is locked", colour: errorColour });
    await page.close();
  });

  test("sign-in texts switch the status line between its two styles", async () => {
    const page = await openPage(`
      let added = false;
      on("get_accounts", () => added ? [{ id: "acct_gmail_c", provider: "gmail", alias: "c",
        email: "c@example.com", enabled: true, permissions: {}, status: "connected" }] : []);
      on("add_account", (args) => {
        if (args.provider === "microsoft") throw "sign-in was cancelled";
        added = true;
        return { id: "acct_gmail_c", email: "c@example.com" };
      });`);
    await page.evaluate(() => {
      window.seen = [];
      new MutationObserver(() => window.seen.push(document.getElementById("status").textContent))
        .observe(document.getElementById("status"), { childList: true, characterData: true, subtree: true });
    });
    await clickButton(page, "Add Gmail");
    const seen = await page.evaluate(() => window.seen);
    assert.equal(seen[0], "Opening your browser to sign in…");
    const normal = await status(page);
    assert.equal(normal.text, "Connected c@example.com.");
    assert.notEqual(normal.colour, errorColour);
    assert.equal(await text(page, "#accounts .account"), "c · c@example.com · gmail · connected");

    await clickButton(page, "Add Outlook");
    assert.deepEqual(await status(page), { text: "sign-in was cancelled", colour: errorColour });
    const adds = (await calls(page)).filter((c) => c[0] === "add_account");
    assert.deepEqual(adds, [["add_account", { provider: "gmail" }], ["add_account", { provider: "microsoft" }]]);
    await page.close();
  });

  test("reconnect and remove name the row's account id", async () => {
    const page = await openPage(`
      let accounts = [{ id: "acct_gmail_d", provider: "gmail", alias: "d", email: "d@example.com",
        enabled: true, permissions: {}, status: "needs_reconnect" }];
      on("get_accounts", () => accounts);
      on("reconnect_account", () => { accounts = [{ ...accounts[0], status: "connected" }]; return accounts[0]; });
      on("remove_account", () => { accounts = []; return null; });`);
    await clickButton(page, "Reconnect");
    assert.equal((await status(page)).text, "Reconnected d@example.com.");
    assert.deepEqual(await buttonsOf(page), ["Remove"]);
    await clickButton(page, "Remove");
    assert.equal(await text(page, "#accounts"), "No accounts yet — add one below.");
    const actions = (await calls(page)).filter((c) => c[0].endsWith("_account") && c[0] !== "get_accounts");
    assert.deepEqual(actions, [["reconnect_account", { account: "acct_gmail_d" }],
      ["remove_account", { account: "acct_gmail_d" }]]);
    assert.equal((await status(page)).text, "Reconnected d@example.com.", "removal writes no status");
    await page.close();
  });

  test("a removal that fails shows why and lists again: an account another program removed goes", async () => {
    const page = await openPage(`
      let accounts = ["e", "f"].map((a) => ({ id: "acct_gmail_" + a, provider: "gmail", alias: a,
        email: a + "@example.com", enabled: true, permissions: {}, status: "connected" }));
      on("get_accounts", () => accounts);
      on("remove_account", (args) => {
        accounts = accounts.filter((a) => a.id !== "acct_gmail_e");
        throw "no account matching '" + args.account + "'";
      });`);
    await page.waitForFunction(() => document.querySelectorAll("#accounts li .account").length === 2);
    await page.click("#accounts li:nth-child(1) button.secondary");
    await page.waitForFunction(() => document.querySelectorAll("#accounts li .account").length === 1);
    assert.equal(await text(page, "#accounts .account"), "f · f@example.com · gmail · connected");
    assert.deepEqual(await status(page), { text: "no account matching 'acct_gmail_e'", colour: errorColour });
    await page.close();
  });

  test("a reconnect that fails shows why and lists again: an account another program removed, or removed and added again, shows as it is now", async () => {
    const cases = [
      { name: "removed", after: "[accounts[1]]", rows: ["f · f@example.com · gmail · connected"],
        buttons: ["Remove"] },
      { name: "removed and added again", after: `[{ ...accounts[0], alias: "annie", status: "connected" }, accounts[1]]`,
        rows: ["annie · e@example.com · gmail · connected", "f · f@example.com · gmail · connected"],
        buttons: ["Remove", "Remove"] },
    ];
    for (const c of cases) {
      const page = await openPage(`
        // Only the failed reconnect may list again here: a focus the browser gives the page is
        // kept from it.
        window.addEventListener("focus", (e) => e.stopImmediatePropagation(), true);
        let accounts = [{ id: "acct_gmail_e", provider: "gmail", alias: "e", email: "e@example.com",
          enabled: true, permissions: {}, status: "needs_reconnect" },
          { id: "acct_gmail_f", provider: "gmail", alias: "f", email: "f@example.com",
          enabled: true, permissions: {}, status: "connected" }];
        on("get_accounts", () => accounts);
        on("reconnect_account", () => {
          accounts = ${c.after};
          throw "e@example.com was removed while it was being reconnected";
        });`);
      await page.waitForFunction(() => document.querySelectorAll("#accounts li .account").length === 2);
      await page.click("#accounts li:nth-child(1) button:not(.secondary)");
      await settle(page);
      assert.deepEqual(await page.$$eval("#accounts .account", (a) => a.map((x) => x.textContent)),
        c.rows, c.name);
      assert.deepEqual(await buttonsOf(page), c.buttons, c.name);
      assert.deepEqual(await status(page),
        { text: "e@example.com was removed while it was being reconnected", colour: errorColour }, c.name);
      await page.close();
    }
  });

  test("the list is fetched again every 30 seconds while nothing else happens", async () => {
    const page = await openPage(`
      // Only the timer may list again here: a focus the browser gives the page is kept from it.
      window.addEventListener("focus", (e) => e.stopImmediatePropagation(), true);
      let listed = 0;
      on("get_accounts", () => ++listed === 1 ? [] : [{ id: "acct_gmail_t", provider: "gmail",
        alias: "t", email: "t@example.com", enabled: true, permissions: {}, status: "connected" }]);`);
    // The browser's own clock, run ahead without waiting: the page's timers fire as they would.
    const cdp = await page.createCDPSession();
    const advance = async (ms) => {
      const expired = new Promise((resolve) => cdp.once("Emulation.virtualTimeBudgetExpired", resolve));
      await cdp.send("Emulation.setVirtualTimePolicy", { policy: "advance", budget: ms });
      await expired;
    };
    await advance(29000);
    assert.equal(await text(page, "#accounts"), "No accounts yet — add one below.");
    await advance(2000);
    assert.equal(await text(page, "#accounts .account"), "t · t@example.com · gmail · connected");
    await advance(30000);
    assert.equal((await calls(page)).filter((c) => c[0] === "get_accounts").length, 3);
    await page.close();
  });

  test("a press acts once, on its own row, and not again while its call runs", async () => {
    const page = await openPage(`
      const row = (n, status) => ({ id: "acct_gmail_" + n, provider: "gmail", alias: n,
        email: n + "@example.com", enabled: true, permissions: {}, status });
      let accounts = [row("a", "needs_reconnect"), row("b", "connected"), row("c", "connected")];
      on("get_accounts", () => accounts);
      on("remove_account", (args) => window.later().then(() => {
        accounts = accounts.filter((a) => a.id !== args.account);
        return null;
      }));
      on("reconnect_account", () => window.later());
      on("add_account", () => window.later());
      on("install_cli", () => window.later());`);
    const removeOf = (n) => `#accounts li:nth-child(${n}) button.secondary`;
    const settleNext = async () => {
      await page.evaluate(() => window.pending.shift().resolve(null));
      await settle(page);
    };

    // A double click on the second row's Remove, then a third press while the removal runs.
    await page.click(removeOf(2), { count: 2 });
    await page.click(removeOf(2));
    await settle(page);
    assert.deepEqual(await page.$$eval("#accounts li:nth-child(2) button", (b) => b.map((x) => x.disabled)), [true]);
    await settleNext();
    assert.deepEqual(await page.$$eval("#accounts strong", (s) => s.map((x) => x.textContent)), ["a", "c"]);

    // The second click of a double click that comes after the list was rebuilt lands on "c",
    // which now stands under the pointer: it is no press, and nor is a click of its own while
    // "c" has only just come there. Once the pointer has been moved onto it, a click is.
    const box = await (await page.$(removeOf(2))).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    assert.equal(await page.evaluate(() => window.pending.length), 0);
    await page.mouse.move(box.x - 40, box.y + box.height / 2);
    await page.click(removeOf(2));
    await settleNext();
    assert.deepEqual(await page.$$eval("#accounts strong", (s) => s.map((x) => x.textContent)), ["a"]);

    // Reconnect pressed twice, and its row's Remove, which a reconnect waiting does not hold.
    await page.click("#accounts li:nth-child(1) button", { count: 2 });
    await page.click(removeOf(1));
    await page.click("#add-gmail", { count: 2 });
    await page.click("#add-gmail");
    await page.click("#install-cli", { count: 2 });
    await page.click("#install-cli");
    await settle(page);
    const actions = (await calls(page)).filter((c) => !["get_accounts", "cli_installed",
      "updater.check", "sign_in_addresses"].includes(c[0]));
    assert.deepEqual(actions, [
      ["remove_account", { account: "acct_gmail_b" }],
      ["remove_account", { account: "acct_gmail_c" }],
      ["reconnect_account", { account: "acct_gmail_a" }],
      ["remove_account", { account: "acct_gmail_a" }],
      ["add_account", { provider: "gmail" }],
      ["install_cli"],
    ]);
    await page.close();
  });

  test("a sign-in's address is on the page, selectable, while it waits", async () => {
    const consent = "https://accounts.example/auth?state=<b>s</b>&x=1";
    const page = await openPage(`
      let waiting = [];
      on("add_account", () => { waiting = [{ provider: "gmail", url: ${JSON.stringify(consent)} }];
        return window.later().then(() => { waiting = []; return { email: "e@example.com" }; }); });
      on("sign_in_addresses", () => waiting);`);
    await clickButton(page, "Add Gmail");
    await page.waitForSelector("#sign-in .address");
    assert.equal(await text(page, "#sign-in .address"), consent);
    assert.equal(await text(page, "#sign-in p"),
      "If your browser did not open, copy this address into it to sign in to Google:");
    assert.equal(await page.$eval("#sign-in .address bdi", (e) => getComputedStyle(e).userSelect), "all");
    // One click, on the address or beside it in its box, selects the address and nothing outside
    // the box, so the highlight stays inside it.
    for (const at of [{}, { offset: { x: 3, y: 3 } }]) {
      await page.evaluate(() => window.getSelection().removeAllRanges());
      await page.click("#sign-in .address", at);
      assert.deepEqual(await page.evaluate(() => {
        const selection = window.getSelection();
        const box = document.querySelector("#sign-in .address");
        const range = selection.getRangeAt(0);
        return [selection.toString(), box.contains(range.startContainer) && box.contains(range.endContainer)];
      }), [consent, true], JSON.stringify(at));
    }
    await page.evaluate(() => window.pending.shift().resolve(null));
    await settle(page);
    assert.equal(await page.$eval("#sign-in", (e) => e.hidden), true);
    assert.equal(await page.$$eval("#sign-in .address", (e) => e.length), 0);
    assert.equal((await status(page)).text, "Connected e@example.com.");
    await page.close();
  });

  test("the status line appears below the section pressed in, only when it says something, and moves no button pressed", async () => {
    const page = await openPage(`
      on("install_cli", () => { throw "command-line tool install was cancelled"; });
      on("add_account", () => { throw "sign-in was cancelled"; });`);
    const order = () => page.$$eval("main > *", (e) => e.map((x) => x.id || x.tagName));
    const top = (selector) => page.$eval(selector, (e) => e.getBoundingClientRect().top);
    assert.deepEqual(await order(), ["accounts-section", "status", "sign-in", "cli", "update"]);
    assert.equal(await page.$eval("#status", (e) => e.getBoundingClientRect().height), 0);
    const installAt = await top("#install-cli");
    await clickButton(page, "Install command-line tool");
    assert.deepEqual(await status(page), { text: "command-line tool install was cancelled", colour: errorColour });
    assert.ok(await page.$eval("#status", (e) => e.getBoundingClientRect().height) > 0);
    assert.deepEqual(await order(), ["accounts-section", "sign-in", "cli", "status", "update"]);
    assert.equal(await top("#install-cli"), installAt);

    // An account's message goes back between the account and command-line sections, which moves
    // no account button; the next install press leaves it there, as taking it away would pull
    // the install button up.
    const gmailAt = await top("#add-gmail");
    await clickButton(page, "Add Gmail");
    assert.deepEqual(await status(page), { text: "sign-in was cancelled", colour: errorColour });
    assert.deepEqual(await order(), ["accounts-section", "status", "sign-in", "cli", "update"]);
    assert.equal(await top("#add-gmail"), gmailAt);
    const movedInstallAt = await top("#install-cli");
    await clickButton(page, "Install command-line tool");
    assert.deepEqual(await order(), ["accounts-section", "status", "sign-in", "cli", "update"]);
    assert.equal(await top("#install-cli"), movedInstallAt);
    await page.close();
  });

  test("focus refreshes the list", async () => {
    const page = await openPage();
    const listings = async () => (await calls(page)).filter((c) => c[0] === "get_accounts").length;
    const before = await listings();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.equal(await listings(), before + 1);
    await page.close();
  });

  test("installing the command-line tool, and a cancelled prompt", async () => {
    const page = await openPage(`
      let installed = false;
      let cancel = true;
      on("cli_installed", () => installed);
      on("install_cli", () => {
        if (cancel) { cancel = false; throw "command-line tool install was cancelled"; }
        installed = true;
        return null;
      });`);
    await clickButton(page, "Install command-line tool");
    assert.deepEqual(await status(page),
      { text: "command-line tool install was cancelled", colour: errorColour });
    assert.ok(await visible(page, "#install-cli"));

    await clickButton(page, "Install command-line tool");
    assert.equal((await status(page)).text, "Installed — run `corvale` in any terminal.");
    assert.equal(await visible(page, "#install-cli"), false);
    assert.equal(await text(page, "#cli-text"),
      "Command-line tool · installed ✓ — run corvale in any terminal.");
    assert.equal(await page.$eval("#cli-text strong", (e) => e.textContent), "installed ✓");
    await page.close();
  });

  test("an installed tool is reported at load", async () => {
    const page = await openPage(`on("cli_installed", () => true);`);
    assert.equal(await visible(page, "#install-cli"), false);
    assert.equal(await text(page, "#cli-text"),
      "Command-line tool · installed ✓ — run corvale in any terminal.");
    await page.close();
  });

  test("silent checks show only a found update", async () => {
    for (const [script, expected] of [
      [`on("updater.check", () => null);`, "Corvale keeps itself up to date."],
      [`on("updater.check", () => { throw "offline"; });`, "Corvale keeps itself up to date."],
      [`on("updater.check", () => ({ version: "0.2.0" }));`, "Version 0.2.0 is available."],
    ]) {
      const page = await openPage(script);
      assert.equal(await text(page, "#update-text"), expected, script);
      await page.close();
    }
    const page = await openPage(`on("updater.check", () => ({ version: "0.2.0" }));`);
    assert.equal(await visible(page, "#check-update"), false);
    assert.deepEqual(await page.$$eval("#update button", (b) => b.filter((x) => !x.hidden).map((x) => x.textContent)),
      ["Update to 0.2.0 & restart"]);
    assert.equal((await status(page)).text, "", "update texts stay out of the status line");
    await page.close();
  });

  test("reported checks say what they found", async () => {
    const page = await openPage(`
      let answer = "none";
      on("updater.check", () => {
        if (answer === "fail") throw "no route to host";
        return answer === "found" ? { version: "1.0.0" } : null;
      });
      window.setAnswer = (a) => { answer = a; };`);
    await clickButton(page, "Check for updates");
    assert.equal(await text(page, "#update-text"), "You're on the latest version.");
    await page.evaluate(() => window.setAnswer("fail"));
    await clickButton(page, "Check for updates");
    assert.equal(await text(page, "#update-text"), "Couldn't check for updates: no route to host");
    await page.evaluate(() => window.setAnswer("found"));
    await clickButton(page, "Check for updates");
    assert.equal(await text(page, "#update-text"), "Version 1.0.0 is available.");
    assert.equal(await page.$$eval("#update button", (b) => b.length), 2);
    await page.close();
  });

  test("one update button, whichever check answers first", async () => {
    for (const order of [[0, 1], [1, 0]]) {
      const page = await openPage(`on("updater.check", () => window.later());`);
      await clickButton(page, "Check for updates");
      await page.evaluate((order) => {
        for (const i of order) window.pending[i].resolve({ version: "0.4.0" });
      }, order);
      await settle(page);
      assert.deepEqual(await page.$$eval("#update button", (b) => b.filter((x) => !x.hidden).map((x) => x.textContent)),
        ["Update to 0.4.0 & restart"], String(order));
      assert.equal(await text(page, "#update-text"), "Version 0.4.0 is available.");
      await page.close();
    }
  });

  test("updating: a failed daemon restart still relaunches; a failed install can be retried", async () => {
    const page = await openPage(`
      let fail = true;
      on("updater.check", () => ({ version: "0.3.0" }));
      on("updater.downloadAndInstall", () => {
        if (fail) { fail = false; throw "signature does not verify"; }
        return null;
      });
      on("restart_serve_daemon", () => { throw "no such job"; });
      on("process.relaunch", () => null);`);
    await clickButton(page, "Update to 0.3.0 & restart");
    assert.equal(await text(page, "#update-text"), "Update failed: signature does not verify");
    const button = "#update button:last-child";
    assert.equal(await page.$eval(button, (b) => b.disabled), false);
    // The start-up calls, and a listing the browser's focus may bring at any time, left out.
    const updating = async () => (await calls(page)).map((c) => c[0])
      .filter((name) => !["get_accounts", "cli_installed", "updater.check"].includes(name));
    assert.deepEqual(await updating(), ["updater.downloadAndInstall"]);

    await clickButton(page, "Update to 0.3.0 & restart");
    assert.deepEqual(await updating(), ["updater.downloadAndInstall",
      "updater.downloadAndInstall", "restart_serve_daemon", "process.relaunch"]);
    assert.equal(await text(page, "#update-text"), "Downloading update…");
    assert.equal(await page.$eval(button, (b) => b.disabled), true);
    await page.close();
  });
  test("a button that comes to stand under a still pointer takes no press for a moment", async () => {
    const page = await openPage(`
      on("updater.check", () => window.later());
      on("updater.downloadAndInstall", () => window.later());`);
    const box = await (await page.$("#check-update")).boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    // The reported check finds an update: its button takes the check's place under the pointer,
    // and a press that comes at once is one the user meant for the check.
    await page.evaluate(() => window.pending[1].resolve({ version: "0.5.0" }));
    await settle(page);
    assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest("button").textContent,
      [x, y]), "Update to 0.5.0 & restart");
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    const installs = async () => (await calls(page)).filter((c) => c[0] === "updater.downloadAndInstall").length;
    assert.equal(await installs(), 0);
    assert.equal(await text(page, "#update-text"), "Version 0.5.0 is available.");
    // Once the moment is over (shortened to end now), the same press is the user's.
    await setMoment(page, 1);
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    assert.equal(await installs(), 1);
    assert.equal(await text(page, "#update-text"), "Downloading update…");
    await page.close();
  });

  test("texts from outside are kept apart from the text around them", async () => {
    const rlo = "\u202e";
    const page = await openPage(`
      on("get_accounts", () => [
        { id: "acct_gmail_r", provider: "gmail", alias: "${rlo}rtl.user", email: "${rlo}rtl.user@example.com",
          enabled: true, permissions: {}, status: "needs_reconnect" },
        { id: "acct_gmail_s", provider: "gmail", alias: "s", email: "${rlo}s@example.com",
          enabled: true, permissions: {}, status: "${rlo}odd_status" },
      ]);
      on("reconnect_account", () => window.later());
      on("updater.check", () => ({ version: "${rlo}0.6.0" }));`);
    await clickButton(page, "Reconnect");
    // Each piece of a line stands to the right of the one before it.
    const inOrder = (selector) => page.$$eval(selector, (containers) => containers.map((container) => {
      const rectOf = (node) => {
        const range = document.createRange();
        range.selectNode(node);
        return range.getBoundingClientRect();
      };
      const pieces = [...container.childNodes].map(rectOf).filter((r) => r.width > 0);
      return pieces.every((r, i) => i === 0 || r.left >= pieces[i - 1].right - 0.5);
    }));
    assert.deepEqual(await inOrder("#accounts .account"), [true, true]);
    assert.deepEqual(await inOrder("#status, #update-text, #update-now"), [true, true, true]);
    assert.deepEqual(await page.$$eval("#accounts .account", (r) => r.map((x) => x.textContent)), [
      `${rlo}rtl.user · ${rlo}rtl.user@example.com · gmail · needs reconnect`,
      `s · ${rlo}s@example.com · gmail · ${rlo}odd_status`,
    ]);
    await page.close();
  });

  test("nothing is wider than the window, whatever the texts from outside", async () => {
    const long = "a".repeat(200);
    const page = await openPage(`
      on("get_accounts", () => [{ id: "acct_gmail_l", provider: "gmail", alias: "${long}",
        email: "${long}@example.com", enabled: true, permissions: {}, status: "${long}" }]);
      on("updater.check", () => ({ version: "0.0.2-rc.${long}" }));
      on("install_cli", () => { throw "${long}"; });`);
    await page.setViewport({ width: 640, height: 480 });
    await clickButton(page, "Install command-line tool");
    assert.equal(await text(page, "#update-buttons button:not(#check-update)"), `Update to 0.0.2-rc.${long} & restart`);
    assert.deepEqual(await page.evaluate(() => {
      const doc = document.documentElement;
      return [doc.scrollWidth <= doc.clientWidth, [...document.querySelectorAll("body *")]
        .filter((e) => e.getBoundingClientRect().right > doc.clientWidth).map((e) => e.id || e.tagName)];
    }), [true, []]);
    await page.close();
  });

  test("what a press brings up is scrolled into sight, at 640×480 with six accounts", async () => {
    const page = await openPage(`
      const row = (n, status) => ({ id: "acct_gmail_" + n, provider: "gmail", alias: n,
        email: n + "@example.com", enabled: true, permissions: {}, status });
      on("get_accounts", () => ["a", "b", "c", "d", "e"].map((n) => row(n, "connected"))
        .concat([row("f", "needs_reconnect")]));
      let waiting = [];
      on("reconnect_account", () => {
        waiting = [{ account: "acct_gmail_f", url: "https://accounts.example/auth?" + "x=1&".repeat(40) }];
        return window.later().finally(() => { waiting = []; });
      });
      on("add_account", () => { throw "sign-in failed: access_denied"; });
      on("sign_in_addresses", () => waiting);`);
    await page.setViewport({ width: 640, height: 480 });
    const inSight = (selector) => page.$eval(selector, (e) => {
      const r = e.getBoundingClientRect();
      return r.height > 0 && r.top >= document.querySelector("header").getBoundingClientRect().bottom &&
        r.bottom <= document.documentElement.clientHeight;
    });
    await page.$eval("#accounts li:nth-child(6) button", (b) => b.scrollIntoView({ block: "nearest" }));
    await clickButton(page, "Reconnect");
    assert.equal((await status(page)).text, "Reconnecting f@example.com…");
    assert.ok(await inSight("#status"), "the reconnect's message");
    await page.waitForSelector("#sign-in .address");
    assert.ok(await inSight("#sign-in .address"), "the sign-in's address");
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.evaluate(() => window.pending.shift().reject("sign-in failed: access_denied"));
    await settle(page);
    assert.deepEqual(await status(page), { text: "sign-in failed: access_denied", colour: errorColour });
    assert.ok(await inSight("#status"), "the reconnect's failure");
    await page.evaluate(() => window.scrollTo(0, 0));
    await clickButton(page, "Add Gmail");
    assert.ok(await inSight("#status"), "the sign-in's failure");
    await page.close();
  });

  // Accounts n0 … n{count-1}, all connected.
  const manyAccounts = (count) => `
    const row = (n, status) => ({ id: "acct_gmail_" + n, provider: "gmail", alias: n,
      email: n + "@example.com", enabled: true, permissions: {}, status });
    let accounts = Array.from({ length: ${count} }, (_, i) => row("u" + i, "connected"));
    on("get_accounts", () => accounts);
    on("remove_account", (args) => { accounts = accounts.filter((a) => a.id !== args.account); return null; });`;
  const removals = async (page) =>
    (await calls(page)).filter((c) => c[0] === "remove_account").map((c) => c[1].account);
  const centre = async (page, selector) => {
    const box = await (await page.$(selector)).boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  // Waits until a smooth scroll has come to rest: the position the same over a few frames.
  const scrollStill = (page) => page.evaluate(() => new Promise((resolve) => {
    let [last, still] = [window.scrollY, 0];
    const frame = () => {
      still = window.scrollY === last ? still + 1 : 0;
      last = window.scrollY;
      if (still >= 5) resolve(); else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }));
  const keyUnder = (page, [x, y]) => page.evaluate(([x, y]) =>
    document.elementFromPoint(x, y)?.closest("button")?.dataset.key ?? null, [x, y]);

  test("a second press where the browser pulled the scroll back into a shorter page removes nothing; the user's wheel and keys bring a button that takes a press at once", async () => {
    // Eight accounts at the window's first size, scrolled to the end: the pointer on the lowest
    // Remove.
    const page = await openPage(manyAccounts(8));
    await page.setViewport({ width: 780, height: 620 });
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await settle(page);
    assert.ok(await page.evaluate(() => window.scrollY > 0), "the page does not scroll");
    const lowest = await page.evaluate(() => [...document.querySelectorAll("#accounts li")]
      .filter((li) => li.getBoundingClientRect().bottom <= document.documentElement.clientHeight).length);
    const at = await centre(page, `#accounts li:nth-child(${lowest}) button.secondary`);
    await page.mouse.move(...at);
    const id = (n) => `acct_gmail_u${n}`;
    assert.equal(await keyUnder(page, at), `remove:${id(lowest - 1)}`);
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    // The page got shorter and the browser pulled the scroll position back: the row above
    // slid under the still pointer.
    assert.equal(await keyUnder(page, at), `remove:${id(lowest - 2)}`);
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    assert.deepEqual(await removals(page), [id(lowest - 1)]);
    // A scroll that no hand made (WebKit pulls the position back in a later frame, as a scroll
    // of its own) likewise brings a button that takes no press.
    await page.evaluate(() => window.scrollBy(0, -document.querySelector("#accounts li").offsetHeight));
    await settle(page);
    assert.equal(await keyUnder(page, at), `remove:${id(lowest - 3)}`);
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    assert.deepEqual(await removals(page), [id(lowest - 1)]);

    // A turn of the wheel or a key, each the user's own, brings another button under the pointer
    // that takes the press that follows at once.
    for (const [name, scroll] of [
      ["wheel", () => page.mouse.wheel({ deltaY: -40 })],
      ["key", () => page.keyboard.press("ArrowUp")],
    ]) {
      const before = await keyUnder(page, at);
      let under = before;
      for (let turns = 0; turns < 20 && (under === before || !under?.startsWith("remove:")); ++turns) {
        await scroll();
        await scrollStill(page);
        under = await keyUnder(page, at);
      }
      assert.ok(under !== before && under?.startsWith("remove:"), `${name}: ${under}`);
      await page.mouse.down();
      await page.mouse.up();
      await settle(page);
      assert.equal((await removals(page)).at(-1), under.slice("remove:".length), name);
    }
    await page.close();
  });

  test("a refresh that changes nothing under a row keeps its elements, its focus, its selection and a press under way; the rows show the latest listing", async () => {
    const page = await openPage(`${manyAccounts(3)}
      window.setAccounts = (list) => { accounts = list; };
      window.row = row;`);
    const refresh = async () => {
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await settle(page);
    };
    await page.evaluate(() => {
      window.kept = document.querySelector("#accounts li:nth-child(2)");
      document.querySelector("#accounts li:nth-child(2) button").focus();
      window.getSelection().selectAllChildren(document.querySelector("#accounts li:nth-child(3) .account"));
    });
    await refresh();
    assert.deepEqual(await page.evaluate(() => [
      document.querySelector("#accounts li:nth-child(2)") === window.kept,
      document.activeElement.dataset.key, window.getSelection().toString()]),
    [true, "remove:acct_gmail_u1", "u2 · u2@example.com · gmail · connected"]);

    // The button goes down, the list is refreshed, and the button comes up: one press.
    const at = await centre(page, "#accounts li:nth-child(2) button");
    await page.mouse.move(...at);
    await page.mouse.down();
    await refresh();
    await page.mouse.up();
    await settle(page);
    assert.deepEqual(await removals(page), ["acct_gmail_u1"]);

    // Added, removed, reordered and changed rows: the list is the listing, and an unchanged row
    // keeps its element.
    await page.evaluate(() => {
      window.kept = document.querySelector("#accounts li:nth-child(1)");
      window.setAccounts([window.row("new", "connected"), window.row("u2", "needs_reconnect"),
        window.row("u0", "connected")]);
    });
    await refresh();
    assert.deepEqual(await page.$$eval("#accounts li .account", (r) => r.map((x) => x.textContent)), [
      "new · new@example.com · gmail · connected",
      "u2 · u2@example.com · gmail · needs reconnect",
      "u0 · u0@example.com · gmail · connected",
    ]);
    assert.deepEqual(await buttonsOf(page), ["Remove", "Reconnect", "Remove", "Remove"]);
    assert.equal(await page.evaluate(() => document.querySelector("#accounts li:nth-child(3)") === window.kept), true);
    await page.evaluate(() => window.setAccounts([]));
    await refresh();
    assert.equal(await text(page, "#accounts"), "No accounts yet — add one below.");
    await page.close();
  });

  test("a waiting sign-in holds its own button for a moment only: a later press starts another beside it, and each answers its own call", async () => {
    const page = await openPage(`
      let accounts = [{ id: "acct_gmail_w", provider: "gmail", alias: "w", email: "w@example.com",
        enabled: true, permissions: {}, status: "needs_reconnect" }];
      window.addresses = [];
      on("get_accounts", () => accounts);
      on("sign_in_addresses", () => window.addresses);
      on("add_account", () => {
        window.addresses.push({ provider: "gmail", url: "https://g.example/" + window.addresses.length });
        return window.later();
      });
      on("reconnect_account", () => window.later());
      on("remove_account", () => { accounts = []; return null; });`);
    await setMoment(page, 3000);
    const actions = async () => (await calls(page)).filter((c) => c[0].endsWith("_account") &&
      c[0] !== "get_accounts").map((c) => [c[0], c[1].provider ?? c[1].account]);
    const enabled = (selector) => page.waitForFunction((s) => !document.querySelector(s).disabled, {}, selector);

    // A double click and a third click start one sign-in; once the moment is over a press starts
    // another beside it, whose address the page shows. The first one still completes.
    await page.click("#add-gmail", { count: 2 });
    await page.click("#add-gmail");
    await settle(page);
    assert.deepEqual(await actions(page), [["add_account", "gmail"]]);
    await enabled("#add-gmail");
    await page.click("#add-gmail");
    await settle(page);
    assert.deepEqual(await actions(page), [["add_account", "gmail"], ["add_account", "gmail"]]);
    const addresses = () => page.$$eval("#sign-in .address", (e) => e.map((x) => x.textContent));
    await page.waitForFunction(() => document.querySelector("#sign-in .address")?.textContent === "https://g.example/1");
    assert.deepEqual(await addresses(page), ["https://g.example/1"]);
    await page.evaluate(() => { window.addresses.shift(); window.pending[0].resolve({ email: "x@example.com" }); });
    await settle(page);
    assert.equal((await status(page)).text, "Connected x@example.com.");
    assert.deepEqual(await addresses(page), ["https://g.example/1"], "the second sign-in still waits");
    await page.evaluate(() => { window.addresses.shift(); window.pending[1].resolve({ email: "y@example.com" }); });
    await settle(page);
    assert.equal((await status(page)).text, "Connected y@example.com.");
    assert.equal(await page.$eval("#sign-in", (e) => e.hidden), true);

    // A reconnect waiting holds not its row's Remove, and ends with the account.
    const reconnect = "#accounts li:nth-child(1) button:not(.secondary)";
    await page.click(reconnect);
    await page.click("#accounts li:nth-child(1) button.secondary");
    await settle(page);
    assert.deepEqual((await actions(page)).slice(2),
      [["reconnect_account", "acct_gmail_w"], ["remove_account", "acct_gmail_w"]]);
    assert.equal(await text(page, "#accounts"), "No accounts yet — add one below.");
    await page.evaluate(() => window.pending[2].reject("sign-in was ended"));
    await settle(page);
    assert.deepEqual(await status(page), { text: "", colour: "rgb(95, 99, 104)" },
      "nothing is being reconnected any more");
    await page.close();
  });

  test("a reconnect whose account another program removed leaves the page at the next listing, and its answer shows nothing", async () => {
    const page = await openPage(`
      window.accounts = [{ id: "acct_gmail_w", provider: "gmail", alias: "w", email: "w@example.com",
        enabled: true, permissions: {}, status: "needs_reconnect" }];
      window.addresses = [];
      on("get_accounts", () => window.accounts);
      on("sign_in_addresses", () => window.addresses);
      on("reconnect_account", () => {
        window.addresses.push({ account: "acct_gmail_w", url: "https://g.example/w" });
        return window.later();
      });`);
    // Two presses a moment apart: two reconnects of the account wait.
    await setMoment(page, 1);
    const reconnect = "#accounts li:nth-child(1) button:not(.secondary)";
    await page.click(reconnect);
    await page.waitForFunction((s) => !document.querySelector(s).disabled, {}, reconnect);
    await page.mouse.move(0, 0);
    await page.click(reconnect);
    await page.waitForSelector("#sign-in .address");
    assert.deepEqual(await status(page), { text: "Reconnecting w@example.com…", colour: "rgb(95, 99, 104)" });
    assert.equal((await calls(page)).filter((c) => c[0] === "reconnect_account").length, 2);

    await page.evaluate(() => { window.accounts = []; window.dispatchEvent(new Event("focus")); });
    await settle(page);
    assert.equal(await text(page, "#accounts"), "No accounts yet — add one below.");
    assert.deepEqual(await status(page), { text: "", colour: "rgb(95, 99, 104)" },
      "nothing is being reconnected any more");
    assert.equal(await page.$eval("#sign-in", (e) => e.hidden), true);
    await page.evaluate(() => {
      window.pending[0].reject("w@example.com was removed while it was being reconnected");
      window.pending[1].resolve({ email: "w@example.com" });
    });
    await settle(page);
    assert.deepEqual(await status(page), { text: "", colour: "rgb(95, 99, 104)" });
    assert.equal(await page.$eval("#sign-in", (e) => e.hidden), true);
    await page.close();
  });

  test("a reconnect ended by its account's removal shows nothing, though its end comes before the removal's answer", async () => {
    const page = await openPage(`
      let accounts = [{ id: "acct_gmail_w", provider: "gmail", alias: "w", email: "w@example.com",
        enabled: true, permissions: {}, status: "needs_reconnect" }];
      on("get_accounts", () => accounts);
      on("reconnect_account", () => window.later());
      on("remove_account", () => window.later().then(() => { accounts = []; return null; }));`);
    await page.click("#accounts li:nth-child(1) button:not(.secondary)");
    await page.click("#accounts li:nth-child(1) button.secondary");
    await settle(page);
    await page.evaluate(() => window.pending[0].reject("sign-in was ended"));
    await settle(page);
    await page.evaluate(() => window.pending[1].resolve(null));
    await settle(page);
    assert.equal(await text(page, "#accounts"), "No accounts yet — add one below.");
    assert.deepEqual(await status(page), { text: "", colour: "rgb(95, 99, 104)" },
      "nothing is being reconnected any more");
    await page.close();
  });

  test("a key acts on the focused button, not on the one that just came under the still pointer", async () => {
    for (const key of ["Enter", "Space"]) {
      const page = await openPage(manyAccounts(3));
      const at = await centre(page, "#accounts li:nth-child(1) button");
      await page.mouse.move(...at);
      // The first row goes away by another hand: the second row's Remove comes under the pointer.
      await page.evaluate(() => { window.__remove = window.__CORVALE__.invoke; });
      await page.evaluate(() => window.__CORVALE__.invoke("remove_account", { account: "acct_gmail_u0" }));
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await settle(page);
      assert.equal(await keyUnder(page, at), "remove:acct_gmail_u1", key);
      await page.focus("#accounts li:nth-child(2) button");
      await page.keyboard.press(key);
      await settle(page);
      assert.deepEqual(await removals(page), ["acct_gmail_u0", "acct_gmail_u2"], key);
      // The removed row took the focus with it; nothing put it on another row's button.
      assert.equal(await page.evaluate(() => document.activeElement.tagName), "BODY", key);
      await page.close();
    }
  });
});

describe("the account rows", () => {
  // Accounts by alias, all connected; window.setAliases(list) changes the listing.
  const listing = (aliases) => `
    const row = (n) => ({ id: "acct_gmail_" + n, provider: "gmail", alias: n,
      email: n + "@example.com", enabled: true, permissions: {}, status: "connected" });
    let accounts = ${JSON.stringify(aliases)}.map(row);
    on("get_accounts", () => accounts);
    on("remove_account", (args) => { accounts = accounts.filter((a) => a.id !== args.account); return null; });
    window.setAliases = (list) => { accounts = list.map(row); };`;
  const refresh = async (page) => {
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
  };
  const aliasesShown = (page) =>
    page.$$eval("#accounts li .account strong", (s) => s.map((x) => x.textContent));

  test("a listing in another order moves only the rows out of order", async () => {
    const cases = [
      { name: "the first comes last", to: ["b", "c", "d", "e", "f", "a"], moved: ["a"] },
      { name: "the last comes first", to: ["f", "a", "b", "c", "d", "e"], moved: ["f"] },
      { name: "one moves down", to: ["a", "b", "d", "e", "c", "f"], moved: ["c"] },
      { name: "one moves up", to: ["a", "e", "b", "c", "d", "f"], moved: ["e"] },
      { name: "removed, added and one re-added last", to: ["a", "c", "d", "new", "b"], moved: ["b"] },
      { name: "turned around", to: ["f", "e", "d", "c", "b", "a"], moved: 5 },
      { name: "pairs swapped", to: ["b", "a", "d", "c", "f", "e"], moved: 3 },
    ];
    for (const c of cases) {
      const page = await openPage(listing(["a", "b", "c", "d", "e", "f"]));
      // Every row taken out of the list, if only to be put back at once.
      await page.evaluate(() => {
        window.movedRows = [];
        new MutationObserver((changes) => {
          for (const change of changes) {
            for (const node of change.removedNodes) {
              window.movedRows.push(node.querySelector(".account strong").textContent);
            }
          }
        }).observe(document.getElementById("accounts"), { childList: true });
      });
      await page.evaluate((to) => window.setAliases(to), c.to);
      await refresh(page);
      assert.deepEqual(await aliasesShown(page), c.to, c.name);
      const moved = (await page.evaluate(() => window.movedRows))
        .filter((alias) => c.to.includes(alias));
      if (typeof c.moved === "number") {
        assert.equal(moved.length, c.moved, `${c.name}: ${moved}`);
      } else {
        assert.deepEqual(moved, c.moved, c.name);
      }
      await page.close();
    }
  });

  test("the focus and a selection stay in rows that kept their order", async () => {
    const page = await openPage(listing(["a", "b", "c", "d", "e", "f"]));
    await page.evaluate(() => {
      document.querySelector("#accounts li:nth-child(3) button").focus();
      window.getSelection().selectAllChildren(document.querySelector("#accounts li:nth-child(5) .account"));
      window.setAliases(["a", "c", "d", "e", "f", "b"]);
    });
    await refresh(page);
    assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.key,
      window.getSelection().toString()]),
    ["remove:acct_gmail_c", "e · e@example.com · gmail · connected"]);
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "remove:acct_gmail_d");
    await page.close();
  });

  test("a small move over a button that came under a still pointer is the user's arrival at it; the browser's own move at the same place is not", async () => {
    const page = await openPage(listing(["a", "b", "c", "d"]));
    const keyUnder = ([x, y]) => page.evaluate(([x, y]) =>
      document.elementFromPoint(x, y)?.closest("button")?.dataset.key ?? null, [x, y]);
    const removals = async () =>
      (await calls(page)).filter((c) => c[0] === "remove_account").map((c) => c[1].account);
    const press = async () => {
      await page.mouse.down();
      await page.mouse.up();
      await settle(page);
    };
    await page.evaluate(() => document.addEventListener("mousemove", (e) => {
      if (e.isTrusted) window.lastMove = { screenX: e.screenX, screenY: e.screenY };
    }, true));
    const box = await (await page.$("#accounts li:nth-child(1) button")).boundingBox();
    const at = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(...at);
    await press();
    assert.equal(await keyUnder(at), "remove:acct_gmail_b");
    // What WebKit sends after the page changed: a move to where the pointer already was.
    await page.evaluate(([x, y]) => {
      document.elementFromPoint(x, y).dispatchEvent(new MouseEvent("mousemove",
        { bubbles: true, clientX: x, clientY: y, ...window.lastMove }));
    }, at);
    await press();
    assert.deepEqual(await removals(), ["acct_gmail_a"]);
    await page.mouse.move(at[0] + 6, at[1]);
    assert.equal(await keyUnder([at[0] + 6, at[1]]), "remove:acct_gmail_b");
    await press();
    assert.deepEqual(await removals(), ["acct_gmail_a", "acct_gmail_b"]);
    await page.close();
  });
});
