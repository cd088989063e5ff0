// The local download and website server of the browser tests, checked from the client's
// side: its feed verifies by the app's rule (written out again here, not borrowed from the
// signer), its installers and feedback API answer as set, and, given the built test program,
// the app's own verifier accepts the feed it signed.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash, createPublicKey, verify } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { makeTestCa, startLocalServer, TEST_UPDATE_PUBLIC_KEY_HEX } from "./support/local-servers.mjs";

const REPO = new URL("../../", import.meta.url).pathname;
const DEFAULT_KEYS = [
  "e065eab791719da5ffbc24d3d687d363a369a072b7ac2049b3913d821cdcd0de",
  "fe39e77530e3fb3e463a0e5e57fd4b9debe732c21d324e59088d9a8afdb88cf8",
];
const INSTALLER = Buffer.from("MZ\x90\x00 a stand-in for the 1.4.0 installer");
const ARM_INSTALLER = Buffer.from("MZ arm64 build");

let folder;
let ca;
let server;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "pivane-servers-"));
  ca = makeTestCa(join(folder, "ca"));
  server = await startLocalServer({ ca });
});

after(async () => {
  await server?.close();
  rmSync(folder, { recursive: true, force: true });
});

function fetch(path, { method = "GET", headers = {}, body, trust = true, servername } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: "127.0.0.1",
        port: server.port,
        path,
        method,
        headers,
        servername,
        ca: trust ? readFileSync(ca.caFile) : undefined,
        agent: false,
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

// The app's rule: fixed first line, channel, (architecture,) version, published, installer,
// digest with A-Z lowered; joined by line feeds, none at the end.
function appSignedText(channel, entry, architecture, installer) {
  const lower = (d) => d.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
  const lines = architecture
    ? [
        "pivane-update-manifest/v1",
        channel,
        architecture,
        entry.version,
        entry.published,
        installer.installer,
        lower(installer.sha256),
      ]
    : ["pivane-update-manifest/v1", channel, entry.version, entry.published, entry.installer, lower(entry.sha256)];
  return lines.join("\n");
}

const publicKey = createPublicKey({
  key: Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), Buffer.from(TEST_UPDATE_PUBLIC_KEY_HEX, "hex")]),
  format: "der",
  type: "spki",
});

function verifies(text, signature) {
  // Canonical padded Base64 of 64 bytes, as the app insists.
  const bytes = Buffer.from(signature, "base64");
  if (bytes.length !== 64 || bytes.toString("base64") !== signature) return false;
  return verify(null, Buffer.from(text, "utf8"), publicKey, bytes);
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

const FEED = {
  schema: 1,
  stable: {
    version: "1.4.0",
    published: "2026-09-16T09:00:00+02:00",
    installer: { path: "/downloads/pivane-setup-1.4.0.exe", body: INSTALLER },
    // Written in upper case, signed over lower case.
    sha256: sha256(INSTALLER).toUpperCase(),
    notes: { summary: "Faster start", changes: ["One", "Two – with an en dash"] },
    components: { service: "1.4.0", driver: "1.2.0" },
    minUpgradeFrom: "1.0.0",
  },
  beta: {
    version: "1.5.0-beta.1",
    architectures: { arm64: { installer: { path: "/downloads/arm64.exe", body: ARM_INSTALLER } } },
  },
};

test("every entry of the feed verifies with the test key over the app's signed text", async () => {
  server.setManifest(FEED);
  const reply = await fetch("/update.json");
  assert.equal(reply.status, 200);
  assert.equal(reply.headers["content-type"], "application/json");
  const feed = JSON.parse(reply.body.toString("utf8"));
  assert.equal(reply.body.toString("utf8"), server.manifestText());
  assert.equal(feed.schema, 1);
  const { stable, beta } = feed;
  assert.deepEqual(Object.keys(stable), [
    "version",
    "published",
    "installer",
    "sha256",
    "notes",
    "components",
    "minUpgradeFrom",
    "signature",
  ]);
  assert.equal(stable.installer, `https://${server.host}/downloads/pivane-setup-1.4.0.exe`);
  assert.equal(stable.sha256, sha256(INSTALLER).toUpperCase());
  assert.deepEqual(stable.notes, FEED.stable.notes);
  assert.deepEqual(stable.components, FEED.stable.components);
  assert.equal(stable.minUpgradeFrom, "1.0.0");
  assert.ok(verifies(appSignedText("stable", stable), stable.signature));
  // The same check refuses what the app refuses: another channel, a digest left in upper case.
  assert.ok(!verifies(appSignedText("beta", stable), stable.signature));
  assert.ok(!verifies(appSignedText("stable", stable).replace(sha256(INSTALLER), stable.sha256), stable.signature));

  assert.equal(beta.published, "2026-09-16T09:00:00Z");
  assert.equal(beta.installer, `https://${server.host}/downloads/pivane-setup-1.5.0-beta.1.exe`);
  assert.ok(verifies(appSignedText("beta", beta), beta.signature));
  const arm = beta.architectures.arm64;
  assert.deepEqual(Object.keys(arm), ["installer", "sha256", "signature"]);
  assert.equal(arm.installer, `https://${server.host}/downloads/arm64.exe`);
  assert.equal(arm.sha256, sha256(ARM_INSTALLER));
  assert.ok(verifies(appSignedText("beta", beta, "arm64", arm), arm.signature));
  assert.ok(!verifies(appSignedText("beta", beta), arm.signature));
});

test("installers are served at the feed's addresses, with their size to a HEAD", async () => {
  server.setManifest(FEED);
  const get = await fetch("/downloads/pivane-setup-1.4.0.exe");
  assert.equal(get.status, 200);
  assert.deepEqual(get.body, INSTALLER);
  const head = await fetch("/downloads/pivane-setup-1.4.0.exe", { method: "HEAD" });
  assert.equal(head.status, 200);
  assert.equal(head.headers["content-length"], String(INSTALLER.length));
  assert.equal(head.body.length, 0);
  // Without a body of its own a release gets a Windows image ("MZ" first) of its version.
  const beta = await fetch("/downloads/pivane-setup-1.5.0-beta.1.exe");
  assert.equal(beta.body.toString("latin1").slice(0, 2), "MZ");
  assert.equal(sha256(beta.body), JSON.parse(server.manifestText()).beta.sha256);
  assert.equal((await fetch("/downloads/other.exe")).status, 404);
  assert.equal((await fetch("/update.json", { method: "POST", body: "{}" })).status, 404);
});

test("a new feed replaces the old one and its installers between fetches", async () => {
  server.setManifest(FEED);
  server.setManifest({ stable: { version: "1.3.1", signature: "AAAA" } });
  const feed = JSON.parse((await fetch("/update.json")).body.toString("utf8"));
  assert.deepEqual(Object.keys(feed), ["stable"]);
  assert.equal(feed.stable.version, "1.3.1");
  assert.equal(feed.stable.signature, "AAAA");
  assert.equal((await fetch("/downloads/pivane-setup-1.4.0.exe")).status, 404);
  assert.equal((await fetch("/downloads/pivane-setup-1.3.1.exe")).status, 200);
  // A text is served as it is; null channels stay null.
  server.setManifest('{"stable": ');
  assert.equal((await fetch("/update.json")).body.toString("utf8"), '{"stable": ');
  server.setManifest({ schema: 2, beta: null });
  assert.deepEqual(JSON.parse((await fetch("/update.json")).body.toString("utf8")), { schema: 2, beta: null });
});

test("feedback posts are recorded and answered as the test sets", async () => {
  const before = server.feedbackRequests().length;
  const body = { attachment: null, message: "Hello – “quoted”", topic: "bug" };
  const ok = await fetch("/api/feedback/app", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(ok.status, 200);
  assert.equal(ok.body.length, 0);

  server.setFeedbackReply({ status: 422, body: { error: "Too many reports today.", reason: "rate" } });
  const refused = await fetch("/api/feedback/app?x=1", { method: "POST", body: "not json" });
  assert.equal(refused.status, 422);
  assert.equal(refused.headers["content-type"], "application/json");
  assert.deepEqual(JSON.parse(refused.body.toString("utf8")), { error: "Too many reports today.", reason: "rate" });
  server.setFeedbackReply({ status: 503, body: "" });
  assert.equal((await fetch("/api/feedback/app", { method: "POST", body: "{}" })).status, 503);
  server.setFeedbackReply();

  const recorded = server.feedbackRequests().slice(before);
  assert.equal(recorded.length, 3);
  assert.equal(recorded[0].method, "POST");
  assert.equal(recorded[0].path, "/api/feedback/app");
  assert.equal(recorded[0].headers["content-type"], "application/json");
  assert.deepEqual(recorded[0].body, body);
  assert.equal(recorded[1].path, "/api/feedback/app");
  assert.equal(recorded[1].text, "not json");
  assert.equal(recorded[1].body, undefined);
  assert.ok(server.requests().some((r) => r.path === "/update.json"));
  assert.ok(
    !server
      .requests()
      .slice(-3)
      .some((r) => r.path !== "/api/feedback/app"),
  );
});

test("only a client given the CA trusts the server, by address and by name", async () => {
  await assert.rejects(fetch("/update.json", { trust: false }), (e) => e.code === "UNABLE_TO_VERIFY_LEAF_SIGNATURE");
  assert.equal((await fetch("/update.json", { servername: "localhost" })).status, 200);
  assert.deepEqual(server.environment, {
    PIVANE_DOWNLOAD_HOST: server.host,
    PIVANE_WEBSITE_HOST: server.host,
    PIVANE_EXTRA_CA_FILE: ca.caFile,
  });
  assert.match(server.host, /^127\.0\.0\.1:\d+$/);
});

test("the dev and asan builds trust the test key after the two default keys; release does not", () => {
  const presets = JSON.parse(readFileSync(join(REPO, "CMakePresets.json"), "utf8")).configurePresets;
  const keysOf = (name) => presets.find((p) => p.name === name).cacheVariables.PIVANE_TRUSTED_UPDATE_KEYS;
  for (const name of ["dev", "asan"])
    assert.equal(keysOf(name), [...DEFAULT_KEYS, TEST_UPDATE_PUBLIC_KEY_HEX].join(";"));
  assert.equal(keysOf("release"), undefined);
  const cmake = readFileSync(join(REPO, "app/CMakeLists.txt"), "utf8");
  assert.match(cmake, new RegExp(`set\\(PIVANE_TRUSTED_UPDATE_KEYS\\s+"${DEFAULT_KEYS.join(";")}"`));
});

const verifier = process.env.PIVANE_APP_UPDATES_TEST;

// Exit status of the app's own reader and verifier run on `text` with the build's keys.
function appVerifier(text) {
  const file = join(folder, `feed-${Math.random().toString(16).slice(2)}.json`);
  writeFileSync(file, text);
  return new Promise((resolve) => {
    execFile(
      verifier,
      ["--gtest_also_run_disabled_tests", "--gtest_filter=SignedManifestFile.*"],
      { env: { ...process.env, PIVANE_SIGNED_MANIFEST_FILE: file } },
      (error, stdout) => resolve({ code: error ? error.code : 0, stdout }),
    );
  });
}

test(
  "the app's own verifier accepts the feed and refuses it once a signed field changes",
  { skip: !verifier && "PIVANE_APP_UPDATES_TEST names no built test program" },
  async () => {
    server.setManifest(FEED);
    const good = await appVerifier(server.manifestText());
    assert.equal(good.code, 0, good.stdout);
    assert.match(good.stdout, /\[ {2}PASSED {2}\] 1 test/);
    const tampered = JSON.parse(server.manifestText());
    tampered.beta.architectures.arm64.installer += "?";
    const bad = await appVerifier(JSON.stringify(tampered));
    assert.notEqual(bad.code, 0);
    assert.match(bad.stdout, /update entry failed signature verification/);
  },
);
