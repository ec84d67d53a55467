#!/usr/bin/python3
"""Journeys through the real halvion-desk window against the fake clouds of tests/cloud.

    journeys_test.py /path/to/halvion-desk /path/to/halvion-fake-clouds SCREENSHOT_DIR

Each journey gets its own fake clouds and temporary HOME, drives the window through
WebKitWebDriver like a user (clicks and keys), and saves a screenshot after every step into
SCREENSHOT_DIR/<journey>/.
"""

import base64
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "cloud"))
import fake_clouds  # noqa: E402
import window_test as w  # noqa: E402

CLOUDS = None
SHOTS = None


def setUpModule():
    w.setUpModule()


def tearDownModule():
    w.tearDownModule()


class LoggedWebDriver(w.WebDriver):
    """The window tests' driver, with the program's standard output and error kept in files
    (WebKitWebDriver starts the program with its own)."""

    def __init__(self, env, out, err):
        self.out, self.err = open(out, "wb"), open(err, "wb")
        original = w.subprocess.Popen

        def popen(args, **kw):
            kw.update(stdout=self.out, stderr=self.err)
            return original(args, **kw)

        w.subprocess.Popen = popen
        try:
            super().__init__(env)
        finally:
            w.subprocess.Popen = original

    def close(self):
        super().close()
        self.out.close()
        self.err.close()


class Journey(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="halvion-journey-", ignore_cleanup_errors=True)
        self.root = self.tmp.name
        self.clouds = fake_clouds.FakeClouds(CLOUDS, os.path.join(self.root, "cloud"))
        self.addCleanup(self.clouds.close)
        home = self.clouds.env["HOME"]
        self.env = dict(self.clouds.env, DISPLAY=w.DISPLAY, XDG_RUNTIME_DIR=os.path.join(self.root, "run"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.folders = [os.path.join(home, ".local", "share"), os.path.join(home, ".cache"),
                        os.path.join(home, ".config")]
        self.out, self.err = os.path.join(self.root, "stdout.txt"), os.path.join(self.root, "stderr.txt")
        self.shots = os.path.join(SHOTS, self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.shots, ignore_errors=True)
        os.makedirs(self.shots)
        self.step = 0
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        self.tmp.cleanup()

    # -- driving the window --

    def start(self):
        self.driver = LoggedWebDriver(self.env, self.out, self.err)
        self.assertTrue(self.driver.wait_for(
            "const r = document.getElementById('root'); return !!r && r.childElementCount > 0"),
            "the page did not render")
        return self.driver

    def shot(self, name):
        """Saves what the window shows now as the journey's next step."""
        self.step += 1
        # Once the page has painted what it holds now: two frames on.
        self.driver.async_script("const done = arguments[arguments.length - 1];"
                                 "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        png = self.driver.request("GET", f"/session/{self.driver.session}/screenshot")
        with open(os.path.join(self.shots, f"{self.step:02d}-{name}.png"), "wb") as f:
            f.write(base64.b64decode(png))

    def element(self, css, text=None, timeout=20):
        """The first element that matches css (and whose text holds text), once there is one."""
        deadline = time.time() + timeout
        while True:
            found = self.driver.script(
                "return [...document.querySelectorAll(arguments[0])]"
                ".find((e) => arguments[1] === null || e.textContent.includes(arguments[1])) ?? null", css, text)
            if found:
                return next(iter(found.values()))
            if time.time() > deadline:
                self.shot("failed-no-element")
                self.fail(f"no element {css!r}" + (f" with {text!r}" if text else "") + " appeared")
            time.sleep(0.1)

    def click(self, css, text=None):
        self.driver.request("POST", f"/session/{self.driver.session}/element/{self.element(css, text)}/click", {})

    def type_into(self, css, text, clear=False):
        element = self.element(css)
        if clear:
            self.driver.request("POST", f"/session/{self.driver.session}/element/{element}/clear", {})
        self.driver.request("POST", f"/session/{self.driver.session}/element/{element}/value", {"text": text})

    def texts(self, css):
        return self.driver.script("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", css)

    def wait_until(self, body, what, timeout=30, *args):
        deadline = time.time() + timeout
        while True:
            value = self.driver.script(body, *args)
            if value:
                return value
            if time.time() > deadline:
                self.shot("failed-" + what.replace(" ", "-"))
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.1)

    def wait_texts(self, css, expected, what, timeout=30):
        """Waits until the elements matching css show exactly these texts, in this order."""
        deadline = time.time() + timeout
        while (got := self.texts(css)) != expected:
            if time.time() > deadline:
                self.shot("failed-" + what.replace(" ", "-"))
                self.assertEqual(got, expected, what)
            time.sleep(0.1)

    def open_view(self, label):
        self.click(".nav-row", label)
        self.wait_until("return document.querySelector('.nav-row.on')?.textContent === arguments[0]",
                        f"the {label} view", 30, label)

    def search_box(self, text, pick, meta=None):
        """Finds text from the top bar's search and opens the row titled pick (in the store or
        account meta names, when several rows have that title)."""
        self.click(".topbar-search")
        self.type_into(".palette input", text)
        row = self.wait_until(
            "return [...document.querySelectorAll('.palette li')].find((li) =>"
            " li.querySelector('.ellipsis').textContent === arguments[0]"
            " && (arguments[1] === null || li.querySelector('.meta').textContent === arguments[1])) ?? null",
            f"{pick} in the search", 30, pick, meta)
        self.shot("search-" + text.replace(" ", "-"))
        self.driver.request("POST", f"/session/{self.driver.session}/element/{next(iter(row.values()))}/click", {})

    def pick_every_account(self):
        self.wait_until("return document.querySelectorAll('.account-row input').length === 4", "four accounts")
        for i in range(4):
            css = f".account-row:nth-of-type({i + 1}) input"
            for group in ("azure", "aws"):
                box = f".account-group[data-provider={group}] {css}"
                if self.driver.script("const b = document.querySelector(arguments[0]); return !!b && !b.checked", box):
                    self.click(box)

    def press_until_done(self, css, busy, what, timeout=90):
        """Presses the button and waits until it has shown its busy text and then lost it."""
        self.driver.script("window.__ran = false; const b = document.querySelector(arguments[0]);"
                           "new MutationObserver(() => { if (b.textContent.startsWith(arguments[1])) window.__ran = true; })"
                           ".observe(b, {subtree: true, characterData: true, childList: true, attributes: true})",
                           css, busy)
        self.click(css)
        self.wait_until("const b = document.querySelector(arguments[0]);"
                        "return window.__ran && !b.disabled && !b.textContent.startsWith(arguments[1])",
                        what, timeout, css, busy)

    def sync(self):
        """Presses Sync and waits for it to end, however it ends."""
        self.press_until_done(".sync-btn", "Syncing", "the sync to end")

    def sync_all_stores(self):
        self.open_view("Secrets")
        self.press_until_done(".vaults > .btn", "Syncing", "the stores' sync to end")
        # Of the seeded stores only the vault whose access policy leaves the user out fails.
        self.assertEqual([line.split(":")[0] for line in self.texts(".view-main .error-line")], ["kv-legacy-stage"])

    def keys(self, *chords):
        w.press_keys(self.driver, *chords)

    def real_keys(self, *keys):
        """Presses each key (xdotool's names, "shift+Tab") through the X server's XTest, as a
        keyboard does, into the program's window; WebDriver's keys skip the X server."""
        x = {"DISPLAY": w.DISPLAY, "PATH": "/usr/bin:/bin"}
        wid = str(int(w.window_id(), 16))
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=x, check=True, capture_output=True, timeout=10)
        for key in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], env=x, check=True, capture_output=True,
                           timeout=10)
            # Once the page has taken the key: a frame on.
            self.driver.async_script("const done = arguments[arguments.length - 1];"
                                     "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")

    def focus_ring(self, css):
        """Where the focus is in the overlay css, as an index into its focusable elements (-1 when
        outside it), and how many there are."""
        return self.driver.script(
            "const box = document.querySelector(arguments[0]);"
            "const items = [...box.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]),"
            " select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex=\"-1\"])')];"
            "return [items.indexOf(document.activeElement), items.length]", css)

    def focused(self):
        """What has the focus: its tag, class and text, or None for the page itself."""
        return self.driver.script("const e = document.activeElement;"
                                  "return e && e !== document.body ? [e.tagName, e.className, e.textContent] : null")

    def clipboard(self):
        """What a paste in another program would get now."""
        got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env={"DISPLAY": w.DISPLAY},
                             capture_output=True, timeout=10)
        return got.stdout.decode()

    # -- journeys --

    def test_sync_everything_and_find_what_was_synced(self):
        self.start()
        self.pick_every_account()
        names = self.texts(".account-row .ellipsis")
        self.assertEqual(sorted(names), ["Halvion Prod", "Halvion Stage", "dev-sso", "ops-role"])
        self.shot("accounts-picked")
        self.sync()
        self.shot("synced")
        self.assertEqual(self.texts(".problem"), [])
        stores = self.driver.invoke("list_stores")["value"]
        self.assertEqual(sorted(s["name"] for s in stores),
                         ["dev-sso · Parameters · ap-southeast-2", "dev-sso · Parameters · eu-west-1",
                          "dev-sso · Parameters · us-east-1", "dev-sso · Secrets · eu-west-1", "kv-app-prod",
                          "kv-app-stage", "kv-legacy-stage", "ops-role · Parameters · us-east-1",
                          "ops-role · Secrets · us-east-1"])
        def found(text):
            got = self.driver.invoke("search_resources", {"query": {"text": text, "accountIds": [], "categories": [],
                                                                    "limit": 50}})
            self.assertTrue(got["ok"], got)
            return {(r["provider"], r["accountId"], r["name"]) for r in got["value"]}
        subs = [s["id"] for s in self.clouds.seed["azure"]["subscriptions"]]
        self.assertLessEqual({("azure", subs[0], "vm-checkout-prod"), ("azure", subs[1], "vm-checkout-stage"),
                              ("azure", subs[0], "appi-checkout-prod")}, found("checkout"))
        # The SSO profile's inventory comes from Resource Explorer, the role profile's from AWS Config.
        self.assertEqual(found("payments-api"), {("aws", "dev-sso", "payments-api-1")})
        self.assertEqual(found("ledger"), {("aws", "ops-role", "ops-ledger")})
        # Both sign-ins of the AWS profiles were used: the SSO portal, then the role on top of it.
        log = self.clouds.requests()
        # The first Resource Graph query broke off in a 503 and was simply asked again.
        self.assertIn("azure POST /providers/Microsoft.ResourceGraph/resources (503 cut short)", log)
        self.assertIn("aws sso:GetRoleCredentials", log)
        self.assertIn("aws sts:AssumeRole ASIAFAKESSODEV00001", log)

        self.search_box("checkout", "vm-checkout-stage")
        self.wait_until("return document.querySelector('.detail-head')?.textContent === 'vm-checkout-stage'",
                        "the resource's detail")
        self.assertEqual(self.texts(".nav-row.on"), ["Resources"])
        self.shot("resource-found")

        self.sync_all_stores()
        self.shot("stores-synced")
        self.search_box("signing", "/payments/signing-key", "dev-sso · Parameters · eu-west-1")
        self.wait_until("return document.querySelector('.detail-head')?.textContent === '/payments/signing-key'",
                        "the secret's detail")
        self.assertEqual(self.texts(".nav-row.on"), ["Secrets"])
        self.shot("secret-found")

    def test_signed_out_provider_shows_a_problem_card_then_recovers(self):
        # The Azure sign-in has lapsed since the last start: az still lists the subscriptions.
        self.clouds.expire_azure_sign_in()
        self.start()
        self.pick_every_account()
        self.sync()
        azure_card = ("[...document.querySelectorAll('.problem')].map((c) => c.textContent)"
                      ".find((t) => t.includes('Azure')) ?? null")
        card = self.wait_until("return " + azure_card, "the Azure problem card")
        self.assertIn("az login", card)
        self.assertTrue(any("Azure" in t for t in self.texts(".chip")), self.texts(".chip"))
        self.shot("signed-out")
        self.click(".problem-toggle")
        self.shot("details")
        # Copy puts the card's details on the clipboard, and only then says so.
        detail = self.texts(".problem-detail")[0]
        self.click(".problem .btn.ghost", "Copy")
        self.wait_until("return document.querySelector('.problem .btn.ghost').textContent === 'Copied'", "Copied")
        self.assertEqual(self.clipboard(), detail)
        self.shot("details-copied")
        # The user signs in again in a terminal and presses Retry.
        self.assertEqual(self.clouds.az("login").returncode, 0)
        self.click(".problem .btn.secondary")
        self.wait_until("return !document.querySelector('.sync-btn').disabled && !document.querySelector('.problem')",
                        "the problem card to go")
        self.shot("recovered")
        stores = self.driver.invoke("list_stores")["value"]
        self.assertIn("kv-app-prod", [s["name"] for s in stores])

    def test_reveal_copy_and_compare_leave_no_secret_on_disk(self):
        self.start()
        self.pick_every_account()
        self.sync()
        self.sync_all_stores()
        self.wait_texts(".view-main .view-head .meta", ["326 of 326 secrets"], "every store's secrets")
        self.shot("stores-synced")

        self.search_box("db-password", "db-password", "kv-app-prod")
        mask = "\u2022" * 16
        self.wait_texts(".secret-box pre", [mask], "the masked value")
        self.click(".secret-box button", "Reveal")
        self.wait_texts(".secret-box pre", ["kv-prod-W9xPz4Qa"], "the revealed value")
        self.shot("revealed")
        self.click(".secret-box button", "Copy")
        self.wait_until("return document.querySelector('.secret-box').textContent.includes('Copied')", "Copied")
        self.assertEqual(self.clipboard(), "kv-prod-W9xPz4Qa")
        self.shot("copied")
        self.click(".secret-box button", "Hide")
        self.wait_texts(".secret-box pre", [mask], "the value hidden again")

        self.open_view("Compare stores")
        left, right = self.driver.script("return [...document.querySelectorAll('.compare-bar select')]"
                                         ".map((s) => [...s.options].map((o) => o.textContent))")
        self.assertIn("kv-app-prod", left)
        self.assertEqual(left, right)
        self.click(".compare-bar .field:nth-of-type(1) option", "kv-app-prod")
        self.click(".compare-bar .field:nth-of-type(2) option", "kv-app-stage")
        self.click(".compare-bar .btn.primary")
        self.wait_until("return !!document.querySelector('.diff')", "the comparison")
        columns = self.driver.script(
            "return [...document.querySelectorAll('.diff-col')].map((c) => [c.querySelector('.diff-head .ellipsis')"
            ".textContent, [...c.querySelectorAll('li, .note')].map((e) => e.textContent)])")
        self.assertEqual(columns, [["Only in kv-app-prod", ["stripe-key"]], ["Only in kv-app-stage", ["legacy-api-key", "sandbox-token"]],
                                   ["Different status, type or expiry", ["None"]]])
        self.assertEqual(self.texts(".diff + .note"), ["1 identical by metadata"])
        self.shot("compared")

        # One value of every other kind of store, as the Secrets view fetches it.
        stores = {s["name"]: s for s in self.driver.invoke("list_stores")["value"]}
        reveal = [("dev-sso · Secrets · eu-west-1", "payments/db-password"),
                  ("dev-sso · Parameters · eu-west-1", "/payments/signing-key"),
                  ("ops-role · Secrets · us-east-1", "payments/db-password"),
                  ("kv-app-stage", "sandbox-token")]
        fetched = []
        for store, name in reveal:
            got = self.driver.invoke("secret_value", {"storeId": stores[store]["id"], "name": name})
            self.assertTrue(got["ok"], (store, name, got))
            fetched.append(got["value"]["value"])
        self.assertEqual(fetched, ["sm-dev-R8vLq3Np", "ssm-dev-Gd5sX0Ba", "sm-ops-J6pZt1Ue", "kv-stage-N1wDu3Zo"])
        self.assert_no_secret_on_disk()

    def test_revealing_a_disabled_secret_says_so_without_a_role_hint(self):
        self.start()
        self.pick_every_account()
        self.sync()
        self.sync_all_stores()
        self.search_box("legacy", "legacy-api-key", "kv-app-stage")
        self.wait_until("return document.querySelector('.detail-head')?.textContent === 'legacy-api-key'",
                        "the secret's detail")
        props = self.driver.script("const dd = [...document.querySelectorAll('.detail .props dd')];"
                                   "return dd.map((d) => d.textContent)")
        self.assertEqual(props[:2], ["kv-app-stage", "Disabled"])
        self.click(".secret-box button", "Reveal")
        message = "permission denied: Forbidden: Operation get is not allowed on a disabled secret."
        self.wait_texts(".detail .error-line", [message], "the vault's refusal")
        self.assertEqual(self.texts(".secret-box pre"), ["\u2022" * 16])
        self.shot("disabled-secret-refused")

    def test_start_action_live_tail_trace_from_a_log_row_and_cost_by_tag(self):
        d = self.start()
        self.pick_every_account()
        self.sync()

        # A start action from the resource's panel, and its audit row.
        self.type_into(".search input", "vm-checkout-prod")
        self.wait_texts("tbody tr:not(.spacer) td:first-child", ["vm-checkout-prod"], "the one resource found")
        self.click("tbody tr:not(.spacer) td", "vm-checkout-prod")
        self.wait_until("return document.querySelector('.detail-head')?.textContent === 'vm-checkout-prod'",
                        "the resource's detail")
        self.click(".detail .action-list button", "Start")
        self.element(".dialog .run-btn")
        self.shot("start-dialog")
        self.click(".dialog .run-btn")
        self.element(".dialog .outcome")
        self.shot("started")
        vm = next(r for r in d.invoke("search_resources", {"query": {"text": "vm-checkout-prod", "accountIds": [],
                                                                     "categories": [], "limit": 5}})["value"])
        self.assertIn(f"azure POST {vm['id']}/start", self.clouds.requests())
        self.click(".dialog-foot button", "Close")
        self.wait_until("return document.querySelectorAll('.runs li').length === 1", "the run in the panel")
        self.open_view("Activity")
        rows = self.wait_until("const rows = [...document.querySelectorAll('tbody tr')];"
                               "return rows.length ? rows.map((r) => [...r.cells].slice(1).map((c) => c.textContent))"
                               " : null", "the audit row")
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual(rows[0][:3], ["Start", "vm-checkout-prod compute/virtualmachines", "Halvion Prod"])
        self.shot("audited")

        # A live tail of the Application Insights component.
        self.open_view("Logs")
        self.click(".source-row", "appi-checkout-prod")
        self.wait_until("return document.querySelector('.source-row.on .name')?.textContent === 'appi-checkout-prod'",
                        "the component picked")
        self.type_into("textarea.kql-input", "requests", clear=True)
        self.click(".kql-bar .btn.primary")
        names = "tbody tr td:nth-child(3)"
        self.wait_texts(names, ["GET /cart", "POST /checkout", "GET /products"], "the query's rows")
        self.click("button.live")
        self.wait_texts(names, ["GET /health/1", "GET /cart", "POST /checkout", "GET /products"], "the tail's row")
        self.element(".live-status")
        self.shot("live-tail")
        self.click("button.live")
        self.wait_until("return !document.querySelector('button.live.on')", "live off")

        # The failed request's operation id opens its trace.
        trace_id = self.clouds.seed["azure"]["trace"]["id"]
        self.click("tbody tr .link-cell", trace_id)
        self.wait_until("return document.querySelector('.nav-row.on')?.textContent === 'Traces'", "the Traces view")
        self.wait_texts(".wf-span .wf-label", ["POST /checkout", "SQL: orders", "POST /charge"], "the waterfall")
        self.assertEqual(self.driver.script("return document.querySelector('.trace-input').value"), trace_id)
        self.shot("trace")

        # This month's cost by the values of the team tag.
        self.open_view("Cost")
        self.element(".cost-total")
        self.click(".cost-main [role=tab]", "Tag")
        self.type_into("input[aria-label='Tag key']", "team")
        self.wait_until("return document.querySelector('.cost-main thead th')?.textContent === 'Tag: team'",
                        "the tag column")
        groups = self.wait_until("const g = [...document.querySelectorAll('.cost-main tbody tr td:first-child')]"
                                 ".map((td) => td.textContent); return g.length === 3 ? g : null", "three groups")
        self.assertEqual(sorted(groups[:2]), ["checkout", "platform"], groups)
        self.shot("cost-by-team")

    def test_window_frame_dialogs_and_keys_under_overlays(self):
        wm = w.WindowManager(self.root)
        self.addCleanup(wm.close)
        d = self.start()
        self.pick_every_account()
        self.sync()

        # The top bar's bare part maximises the window on a double-click, and a second one restores it.
        # The bare spot is looked up before each double-click: the search button widens with the
        # window, over where the spot was.
        width = d.script("return window.innerWidth")
        bare = lambda: d.script("const s = document.querySelector('.topbar-search').getBoundingClientRect();"
                                "return [Math.round(s.right) + 6, Math.round(s.top + s.height / 2)]")
        w.double_click(d, *bare())
        self.wait_until("return window.innerWidth > arguments[0]", "the maximised window", 10, width)
        self.shot("maximised")
        w.double_click(d, *bare())
        self.wait_until("return window.innerWidth === arguments[0]", "the window back to its size", 10, width)

        # An action without fields, by keyboard: the dialog has the focus on its run button, Tab
        # goes round inside it, Enter runs, Escape closes and the focus is back on the action.
        self.type_into(".search input", "vm-checkout-stage")
        self.wait_texts("tbody tr:not(.spacer) td:first-child", ["vm-checkout-stage"], "the one resource found")
        self.click("tbody tr:not(.spacer) td", "vm-checkout-stage")
        self.click(".detail .action-list button", "Start")
        self.element(".dialog .run-btn")
        self.assertEqual(self.focused(), ["BUTTON", "btn primary run-btn", "StartEnter"])
        self.shot("start-dialog-focused")
        for _ in range(6):
            self.keys("\ue004")
            self.assertTrue(d.script("return document.querySelector('.dialog').contains(document.activeElement)"))
        self.keys("\ue008\ue004")
        self.assertTrue(d.script("return document.querySelector('.dialog').contains(document.activeElement)"))
        d.script("document.querySelector('.dialog .run-btn').focus()")
        self.keys("\ue007")
        self.element(".dialog .outcome")
        self.assertEqual(self.focused()[2], "Close")
        self.shot("started-by-enter")
        self.keys("\ue00c")
        self.wait_until("return !document.querySelector('.dialog')", "the dialog closed")
        self.assertEqual(self.focused()[2], "Start")
        self.assertEqual(sum("/start" in line for line in self.clouds.requests()), 1)

        # Over the waterfall, the shortcuts overlay has the keys: j and Escape leave the trace alone.
        trace_id = self.clouds.seed["azure"]["trace"]["id"]
        self.open_view("Traces")
        self.type_into(".trace-input", trace_id + "\ue007")
        self.wait_texts(".wf-span .wf-label", ["POST /checkout", "SQL: orders", "POST /charge"], "the waterfall")
        selected = lambda: self.texts(".wf-span.on .wf-label")
        toggles = lambda: self.texts(".toggle.on")
        before, toggled = selected(), toggles()
        d.script("document.activeElement.blur()")
        self.keys("?")
        self.element(".shortcuts")
        self.assertEqual(self.focused()[0], "BUTTON")
        self.keys("k", "k", "c")
        self.shot("shortcuts-over-the-waterfall")
        self.keys("\ue00c")
        self.wait_until("return !document.querySelector('.shortcuts')", "the overlay closed")
        self.assertEqual((selected(), toggles()), (before, toggled))
        # Without it the keys are the waterfall's again: k goes up from the failed call.
        self.keys("k")
        self.assertEqual(selected(), ["SQL: orders"])

        # The palette says nothing matched only once both searches have answered, and keeps Tab inside.
        self.keys("\ue009k")
        self.type_into(".palette input", "zzqx")
        self.element(".palette-empty", "No matches in synced data")
        self.keys("\ue004", "\ue004")
        self.assertTrue(d.script("return document.querySelector('.palette').contains(document.activeElement)"))
        self.shot("palette-no-matches")
        self.keys("\ue00c")
        self.wait_until("return !document.querySelector('.palette')", "the palette closed")
        self.assertEqual(self.texts(".wf-span .wf-label"), ["POST /checkout", "SQL: orders", "POST /charge"])

        # Opened from the top bar's buttons, each overlay hands the focus back to its button on closing.
        for button, overlay in ((".topbar-search", ".palette"), (".topbar [aria-label='Keyboard shortcuts']", ".shortcuts")):
            self.click(button)
            self.element(overlay)
            self.assertTrue(d.script("return document.querySelector(arguments[0]).contains(document.activeElement)",
                                     overlay), overlay)
            self.keys("\ue00c")
            self.wait_until("return !document.querySelector(arguments[0])", "the overlay closed", 10, overlay)
            self.assertTrue(d.script("return document.activeElement === document.querySelector(arguments[0])", button),
                            (button, self.focused()))

    def test_real_shift_tab_goes_round_inside_the_dialog_and_the_overlays(self):
        d = self.start()
        self.pick_every_account()
        self.sync()
        # Under X, Shift+Tab reaches the page as the key ISO_Left_Tab, which WebKitGTK does not name.
        d.script("window.__keys = []; window.addEventListener('keydown', (e) => window.__keys.push("
                 "[e.key, e.code, e.keyCode, e.shiftKey]), true)")

        def goes_round(css, presses):
            """Shift+Tab from the first element lands on the last, each further one goes back by
            one, and Tab from the last lands on the first."""
            at, count = self.focus_ring(css)
            self.assertGreater(count, 0, css)
            d.script("const box = document.querySelector(arguments[0]);"
                     "box.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]),"
                     " select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex=\"-1\"])')[0].focus()",
                     css)
            seen = []
            for _ in range(presses):
                self.real_keys("shift+Tab")
                seen.append(self.focus_ring(css)[0])
            self.assertEqual(seen, [(count - 1 - i) % count for i in range(presses)], css)
            d.script("const box = document.querySelector(arguments[0]);"
                     "const items = box.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]),"
                     " select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex=\"-1\"])');"
                     "items[items.length - 1].focus()", css)
            self.real_keys("Tab")
            self.assertEqual(self.focus_ring(css)[0], 0, css)

        # The action dialog, in front of the panel's Start, Stop and Restart buttons.
        self.type_into(".search input", "vm-checkout-stage")
        self.wait_texts("tbody tr:not(.spacer) td:first-child", ["vm-checkout-stage"], "the one resource found")
        self.click("tbody tr:not(.spacer) td", "vm-checkout-stage")
        self.click(".detail .action-list button", "Start")
        self.element(".dialog .run-btn")
        goes_round(".dialog", 4)
        self.shot("action-dialog-after-shift-tab")
        pressed = d.script("return window.__keys.filter((k) => k[1] === 'Tab' && k[3])")
        self.assertTrue(pressed, "no Shift+Tab reached the page")
        print("Shift+Tab as the page sees it (key, code, keyCode, shiftKey):", pressed[0], file=sys.stderr)
        self.keys("\ue00c")
        self.wait_until("return !document.querySelector('.dialog')", "the dialog closed")

        # The shortcuts overlay: its one button keeps the focus.
        d.script("document.activeElement.blur()")
        self.keys("?")
        self.element(".shortcuts")
        goes_round(".shortcuts", 2)
        self.shot("shortcuts-after-shift-tab")
        self.keys("\ue00c")
        self.wait_until("return !document.querySelector('.shortcuts')", "the overlay closed")

        # The palette, with rows found for a query.
        self.keys("\ue009k")
        self.type_into(".palette input", "checkout")
        self.element(".palette li", "vm-checkout-stage")
        goes_round(".palette", 3)
        self.shot("palette-after-shift-tab")
        self.keys("\ue00c")
        self.wait_until("return !document.querySelector('.palette')", "the palette closed")

    def test_a_query_the_service_cannot_parse_says_why(self):
        self.start()
        self.pick_every_account()
        self.sync()
        self.open_view("Logs")
        self.click(".source-row", "appi-checkout-prod")
        self.wait_until("return document.querySelector('.source-row.on .name')?.textContent === 'appi-checkout-prod'",
                        "the component picked")
        self.type_into("textarea.kql-input", "requests | where bogus(", clear=True)
        self.click(".kql-bar .btn.primary")
        line = self.wait_until("return document.querySelector('.logs-main .error-line')?.textContent ?? null",
                               "the query's error")
        self.assertEqual(line, "request failed: 400 Bad Request: BadArgumentError: The request had some invalid "
                               "properties: Query could not be parsed at 'bogus(' on line [1,17]")
        self.shot("bad-query")
        # The next good query clears it.
        self.type_into("textarea.kql-input", "requests", clear=True)
        self.click(".kql-bar .btn.primary")
        self.wait_texts("tbody tr td:nth-child(3)", ["GET /cart", "POST /checkout", "GET /products"], "the query's rows")
        self.assertEqual(self.texts(".logs-main .error-line"), [])

    def test_a_refusing_store_keeps_its_error_and_compare_follows_the_pickers(self):
        self.start()
        self.pick_every_account()
        self.sync()
        self.sync_all_stores()
        line = self.texts(".view-main .error-line")[0]
        self.assertIn("kv-legacy-stage: permission denied: ", line)
        self.assertIn("does not have secrets list permission on key vault 'kv-legacy-stage", line)
        # Long after the search that follows the sync, the line is still there, and the row of
        # the store says it never synced.
        time.sleep(1.5)
        self.assertEqual(self.texts(".view-main .error-line"), [line])
        title = self.driver.script("return document.querySelector('[aria-label=\"Sync kv-legacy-stage\"]').title")
        self.assertEqual(title, "Not synced")
        self.shot("refused-store")
        # Its own sync button tries again and fails again; the line is the new one.
        self.driver.script("window.__ran = false; const b = document.querySelector(arguments[0]);"
                           "new MutationObserver(() => { if (b.disabled) window.__ran = true; })"
                           ".observe(b, {attributes: true})", "[aria-label='Sync kv-legacy-stage']")
        self.click("[aria-label='Sync kv-legacy-stage']")
        self.wait_until("return window.__ran && !document.querySelector(\"[aria-label='Sync kv-legacy-stage']\").disabled",
                        "the store's sync to end")
        time.sleep(0.5)
        self.assertEqual(self.texts(".view-main .error-line"), [line])
        # A new search is a fresh start.
        self.type_into(".view-main .search input", "db")
        self.wait_until("return !document.querySelector('.view-main .error-line')", "the line gone with a new search")
        self.shot("searched-anew")

        # Compare: a swap drops the result, and the next comparison shows the mirrored lists.
        self.open_view("Compare stores")
        left, right = self.driver.script("return [...document.querySelectorAll('.compare-bar select')]"
                                         ".map((s) => [...s.options].map((o) => o.textContent))")
        self.assertNotIn("kv-legacy-stage", left)
        self.click(".compare-bar .field:nth-of-type(1) option", "kv-app-prod")
        self.click(".compare-bar .field:nth-of-type(2) option", "kv-app-stage")
        self.click(".compare-bar .btn.primary")
        self.wait_until("return !!document.querySelector('.diff')", "the comparison")
        self.click(".compare-bar .swap-btn")
        self.wait_until("return !document.querySelector('.diff')", "the result dropped by the swap")
        self.click(".compare-bar .btn.primary")
        self.wait_until("return !!document.querySelector('.diff')", "the mirrored comparison")
        heads = self.texts(".diff-col .diff-head .ellipsis")
        self.assertEqual(heads, ["Only in kv-app-stage", "Only in kv-app-prod", "Different status, type or expiry"])
        self.shot("compared-swapped")

    # -- the checks after a journey --

    def assert_no_secret_on_disk(self):
        # The page's storage is written lazily: close the window first, so that it is all there.
        self.driver.close()
        self.driver = None
        forbidden = fake_clouds.forbidden_texts(fake_clouds.secret_values(self.clouds.seed))
        files = []
        for top in self.folders:
            for folder, dirs, names in os.walk(top):
                for d in dirs:
                    path = os.path.join(folder, d)
                    if not os.path.islink(path):
                        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o700, path)
                for n in names:
                    path = os.path.join(folder, n)
                    try:
                        mode = os.lstat(path).st_mode
                    except FileNotFoundError:
                        continue  # removed since the walk listed it (see below)
                    if not stat.S_ISREG(mode):
                        continue
                    self.assertEqual(stat.S_IMODE(mode), 0o600, path)
                    files.append(path)
        self.assertTrue(any(p.endswith("cache.db") for p in files), files)
        self.assertTrue(any("localstorage" in p.lower() for p in files), files)
        for path in files + [self.out, self.err]:
            # WebKit's processes may still be closing their storage as the window goes, and remove its
            # shared-memory files; one gone by now holds nothing that is left on disk.
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            for text in forbidden:
                self.assertNotIn(text, data, f"a secret value is in {path}")


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: journeys_test.py /path/to/halvion-desk /path/to/halvion-fake-clouds SCREENSHOT_DIR")
    SHOTS = os.path.abspath(sys.argv.pop(3))
    shutil.rmtree(SHOTS, ignore_errors=True)  # only this run's steps
    CLOUDS = os.path.abspath(sys.argv.pop(2))
    w.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
