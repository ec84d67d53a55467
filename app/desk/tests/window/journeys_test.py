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
        png = self.driver.request("GET", f"/session/{self.driver.session}/screenshot")
        with open(os.path.join(self.shots, f"{self.step:02d}-{name}.png"), "wb") as f:
            f.write(base64.b64decode(png))

    def element(self, css, timeout=20):
        deadline = time.time() + timeout
        while True:
            try:
                found = self.driver.request("POST", f"/session/{self.driver.session}/element",
                                            {"using": "css selector", "value": css})
                return next(iter(found.values()))
            except AssertionError:
                if time.time() > deadline:
                    raise AssertionError(f"no element {css!r} appeared") from None
                time.sleep(0.1)

    def click(self, css):
        self.driver.request("POST", f"/session/{self.driver.session}/element/{self.element(css)}/click", {})

    def type_into(self, css, text):
        self.driver.request("POST", f"/session/{self.driver.session}/element/{self.element(css)}/value", {"text": text})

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

    def pick_every_account(self):
        self.wait_until("return document.querySelectorAll('.account-row input').length === 4", "four accounts")
        for i in range(4):
            css = f".account-row:nth-of-type({i + 1}) input"
            for group in ("azure", "aws"):
                box = f".account-group[data-provider={group}] {css}"
                if self.driver.script("const b = document.querySelector(arguments[0]); return !!b && !b.checked", box):
                    self.click(box)

    def sync(self):
        """Presses Sync and waits for it to end, however it ends."""
        self.driver.script("window.__syncRan = false; const b = document.querySelector('.sync-btn');"
                           "new MutationObserver(() => { if (b.textContent === 'Syncing') window.__syncRan = true; })"
                           ".observe(b, {subtree: true, characterData: true, childList: true, attributes: true})")
        self.click(".sync-btn")
        self.wait_until("const b = document.querySelector('.sync-btn');"
                        "return window.__syncRan && !b.disabled && b.textContent !== 'Syncing'", "the sync to end", 90)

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
                         ["dev-sso · Parameters · eu-west-1", "dev-sso · Secrets · eu-west-1", "kv-app-prod",
                          "kv-app-stage", "ops-role · Parameters · us-east-1", "ops-role · Secrets · us-east-1"])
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
        self.assertIn("aws sso:GetRoleCredentials", log)
        self.assertIn("aws sts:AssumeRole ASIAFAKESSODEV00001", log)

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
        # The user signs in again in a terminal and presses Retry.
        self.assertEqual(self.clouds.az("login").returncode, 0)
        self.click(".problem .btn.secondary")
        self.wait_until("return !document.querySelector('.sync-btn').disabled && !document.querySelector('.problem')",
                        "the problem card to go")
        self.shot("recovered")
        stores = self.driver.invoke("list_stores")["value"]
        self.assertIn("kv-app-prod", [s["name"] for s in stores])

    def test_secret_values_are_never_on_disk_and_every_file_is_private(self):
        self.start()
        self.pick_every_account()
        self.sync()
        stores = {s["name"]: s for s in self.driver.invoke("list_stores")["value"]}
        reveal = [("dev-sso · Secrets · eu-west-1", "payments/db-password"),
                  ("dev-sso · Parameters · eu-west-1", "/payments/signing-key"),
                  ("ops-role · Secrets · us-east-1", "payments/db-password"),
                  ("kv-app-prod", "db-password"), ("kv-app-stage", "sandbox-token")]
        fetched = []
        for store, name in reveal:
            got = self.driver.invoke("secret_value", {"storeId": stores[store]["id"], "name": name})
            self.assertTrue(got["ok"], (store, name, got))
            fetched.append(got["value"]["value"])
        self.assertEqual(fetched, ["sm-dev-R8vLq3Np", "ssm-dev-Gd5sX0Ba", "sm-ops-J6pZt1Ue", "kv-prod-W9xPz4Qa",
                                   "kv-stage-N1wDu3Zo"])
        self.shot("values-fetched")
        self.assert_no_secret_on_disk()

    def test_logs_trace_cost_and_a_start_action_reach_the_fake_azure(self):
        # Through the page's bridge, as the Logs, Traces, Cost and Resources views call it.
        d = self.start()
        self.pick_every_account()
        self.sync()
        subs = [s["id"] for s in self.clouds.seed["azure"]["subscriptions"]]
        sources = d.invoke("list_log_sources", {"provider": "azure", "accountIds": subs})
        self.assertEqual(sorted(s["name"] for s in sources["value"]), ["appi-checkout-prod", "log-halvion-prod"],
                         sources)
        appi = next(s for s in sources["value"] if s["kind"] == "app-insights")
        rows = d.invoke("query_logs", {"source": appi, "query": "requests", "timespan": "PT1H"})
        self.assertTrue(rows["ok"], rows)
        trace_id = self.clouds.seed["azure"]["trace"]["id"]
        self.assertIn(trace_id, [r[-1] for r in rows["value"]["rows"]])
        tail = d.invoke("tail_logs", {"source": appi, "query": "requests", "since": "2024-05-01T10:00:00Z"})
        self.assertTrue(tail["ok"], tail)
        self.assertEqual(len(tail["value"]["rows"]), 1, tail)

        trace = d.invoke("find_trace", {"provider": "azure", "accountIds": subs, "traceId": trace_id,
                                        "timespan": "P1D"})
        self.assertTrue(trace["ok"], trace)
        self.assertEqual((len(trace["value"]["spans"]), len(trace["value"]["logs"]), trace["value"]["durationMs"]),
                         (3, 1, 420), trace)
        self.assertEqual([(src["name"], src["rows"], src["error"]) for src in trace["value"]["sources"]],
                         [("appi-checkout-prod", 4, None)])

        today = time.strftime("%Y-%m-%d", time.gmtime())
        week_ago = time.strftime("%Y-%m-%d", time.gmtime(time.time() - 6 * 86400))
        before = (time.strftime("%Y-%m-%d", time.gmtime(time.time() - 13 * 86400)),
                  time.strftime("%Y-%m-%d", time.gmtime(time.time() - 7 * 86400)))
        cost = d.invoke("cost_report", {"provider": "azure", "accountIds": subs, "query": {
            "groupBy": {"kind": "tag", "key": "team"}, "current": {"from": week_ago, "to": today},
            "previous": {"from": before[0], "to": before[1]}}})
        self.assertTrue(cost["ok"], cost)
        self.assertEqual(sorted(g["key"] for g in cost["value"]["groups"]), ["(untagged)", "checkout", "platform"])

        vm = next(r for r in d.invoke("search_resources", {"query": {"text": "vm-checkout-prod", "accountIds": [],
                                                                     "categories": [], "limit": 5}})["value"])
        started = d.invoke("run_action", {"request": {"resourceId": vm["id"], "action": "start"}})
        self.assertTrue(started["ok"], started)
        self.assertIn(f"azure POST {vm['id']}/start", self.clouds.requests())
        audit = d.invoke("audit_log", {"resourceId": vm["id"], "limit": 10})
        self.assertEqual([(a["action"], a["ok"]) for a in audit["value"]], [("start", True)], audit)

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
                    if os.path.islink(path) or not stat.S_ISREG(os.lstat(path).st_mode):
                        continue
                    self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600, path)
                    files.append(path)
        self.assertTrue(any(p.endswith("cache.db") for p in files), files)
        self.assertTrue(any("localstorage" in p.lower() for p in files), files)
        for path in files + [self.out, self.err]:
            with open(path, "rb") as f:
                data = f.read()
            for text in forbidden:
                self.assertNotIn(text, data, f"a secret value is in {path}")


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: journeys_test.py /path/to/halvion-desk /path/to/halvion-fake-clouds SCREENSHOT_DIR")
    SHOTS = os.path.abspath(sys.argv.pop(3))
    CLOUDS = os.path.abspath(sys.argv.pop(2))
    w.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
