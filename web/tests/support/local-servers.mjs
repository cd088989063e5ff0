// The maker's servers on loopback for the browser tests of the real app: one HTTPS server
// that is both the download host (the signed update feed and its installers) and the website
// host (the feedback API), with a certificate from a throwaway CA the app is told to trust.
// Feed entries are signed with a fixed test key whose public half the dev and asan builds
// trust; the release build never does.
import { execFileSync } from "node:child_process";
import { createHash, createPrivateKey, createPublicKey, randomBytes, sign } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join, resolve } from "node:path";

// The 32-byte Ed25519 seed of the test update-signing key. Never a release key: anyone can
// sign with it.
export const TEST_UPDATE_KEY_SEED_HEX = "6fb8e1a0b0f14c5ddd5100a821c96aa526382ccec7fb7072b380cf973fa2a4e6";

// An Ed25519 private key in PKCS #8 is this fixed prefix and the seed.
const PKCS8_ED25519_PREFIX = Buffer.from("302e020100300506032b657004220420", "hex");
const signingKey = createPrivateKey({
  key: Buffer.concat([PKCS8_ED25519_PREFIX, Buffer.from(TEST_UPDATE_KEY_SEED_HEX, "hex")]),
  format: "der",
  type: "pkcs8",
});

// The public key as the builds list it: 64 lower-case hexadecimal characters (the last 32
// bytes of its SubjectPublicKeyInfo).
export const TEST_UPDATE_PUBLIC_KEY_HEX = createPublicKey(signingKey)
  .export({ format: "der", type: "spki" })
  .subarray(-32)
  .toString("hex");

export const FEEDBACK_PATH = "/api/feedback/app";
const MANIFEST_PATH = "/update.json";
const SIGNED_TEXT_HEADER = "pivane-update-manifest/v1";
const DEFAULT_PUBLISHED = "2026-09-16T09:00:00Z";

/** Base64 of the Ed25519 signature of `text` (UTF-8) with the test key. */
export function signText(text) {
  return sign(null, Buffer.from(text, "utf8"), signingKey).toString("base64");
}

const sha256Hex = (bytes) => createHash("sha256").update(bytes).digest("hex");
// Only the ASCII letters change, as the app lower-cases a digest.
const lowerDigest = (digest) => digest.replace(/[A-Z]/g, (c) => c.toLowerCase());

const OPENSSL_CONFIG = `[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
`;

/**
 * A CA of its own in `dir` (created if missing) and a server certificate it issued for
 * 127.0.0.1 and localhost: EC P-256 keys, valid for two days. Returns the absolute paths
 * { caFile, certFile, keyFile } (PEM); caFile is what PIVANE_EXTRA_CA_FILE names.
 */
export function makeTestCa(dir) {
  const folder = resolve(dir);
  mkdirSync(folder, { recursive: true });
  const file = (name) => join(folder, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  const config = file("openssl.cnf");
  writeFileSync(config, OPENSSL_CONFIG);
  // Fresh serials, so that no client mistakes one run's certificate for another's.
  const serial = () => `0x${randomBytes(8).toString("hex")}`;
  const key = (name) =>
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file(name));
  key("ca-key.pem");
  openssl(
    "req",
    "-config",
    config,
    "-new",
    "-x509",
    "-key",
    file("ca-key.pem"),
    "-subj",
    "/CN=Pivane Test CA",
    "-extensions",
    "ca_ext",
    "-set_serial",
    serial(),
    "-days",
    "2",
    "-out",
    file("ca.pem"),
  );
  key("server-key.pem");
  openssl(
    "req",
    "-config",
    config,
    "-new",
    "-key",
    file("server-key.pem"),
    "-subj",
    "/CN=127.0.0.1",
    "-out",
    file("server.csr"),
  );
  openssl(
    "x509",
    "-req",
    "-in",
    file("server.csr"),
    "-CA",
    file("ca.pem"),
    "-CAkey",
    file("ca-key.pem"),
    "-set_serial",
    serial(),
    "-days",
    "2",
    "-extfile",
    config,
    "-extensions",
    "server_ext",
    "-out",
    file("server-cert.pem"),
  );
  return { caFile: file("ca.pem"), certFile: file("server-cert.pem"), keyFile: file("server-key.pem") };
}

// The installer bytes when a test gives none: a Windows program image to the sim ("MZ"
// first), which it counts as started and ended with exit code 0 on consent.
const defaultInstaller = (version) => Buffer.from(`MZ test installer of Pivane ${version}\n`);

// The manifest's text and the installer bodies by path, from the test's description.
function buildFeed(description, origin) {
  if (typeof description === "string") return { text: description, installers: new Map() };
  const installers = new Map();
  const serve = (installer, version) => {
    const path = installer?.path ?? `/downloads/pivane-setup-${version}.exe`;
    const body = Buffer.from(installer?.body ?? defaultInstaller(version));
    const earlier = installers.get(path);
    if (earlier && !earlier.equals(body)) throw new Error(`two installers at ${path}`);
    installers.set(path, body);
    return { url: `${origin}${path}`, digest: sha256Hex(body) };
  };
  const entry = (channel, release) => {
    const published = release.published ?? DEFAULT_PUBLISHED;
    const own = serve(release.installer, release.version);
    const sha256 = release.sha256 ?? own.digest;
    const out = { version: release.version, published, installer: own.url, sha256 };
    for (const key of ["notes", "components", "minUpgradeFrom"]) if (key in release) out[key] = release[key];
    out.signature =
      release.signature ??
      signText([SIGNED_TEXT_HEADER, channel, release.version, published, own.url, lowerDigest(sha256)].join("\n"));
    if (release.architectures) {
      out.architectures = {};
      for (const [architecture, other] of Object.entries(release.architectures)) {
        const served = serve(other.installer, `${release.version}-${architecture}`);
        const digest = other.sha256 ?? served.digest;
        out.architectures[architecture] = {
          installer: served.url,
          sha256: digest,
          signature:
            other.signature ??
            signText(
              [
                SIGNED_TEXT_HEADER,
                channel,
                architecture,
                release.version,
                published,
                served.url,
                lowerDigest(digest),
              ].join("\n"),
            ),
        };
      }
    }
    return out;
  };
  const manifest = {};
  if ("schema" in description) manifest.schema = description.schema;
  for (const channel of ["beta", "stable"]) {
    const release = description[channel];
    if (release === null) manifest[channel] = null;
    else if (release !== undefined) manifest[channel] = entry(channel, release);
  }
  return { text: JSON.stringify(manifest, null, 2), installers };
}

function replyBody(body) {
  if (body === undefined || body === null) return { bytes: Buffer.alloc(0), type: null };
  if (typeof body === "string" || Buffer.isBuffer(body)) return { bytes: Buffer.from(body), type: null };
  return { bytes: Buffer.from(JSON.stringify(body)), type: "application/json" };
}

/**
 * Starts the HTTPS server on 127.0.0.1 on a port of the system's choosing. `ca` is the
 * result of makeTestCa; without it one is made in `dir`. `manifest` describes the feed
 * (see setManifest); `feedbackReply` the feedback API's answer (see setFeedbackReply).
 * Resolves to the server's handle.
 */
export async function startLocalServer({ dir, ca = makeTestCa(dir), manifest = {}, feedbackReply = {} } = {}) {
  const log = [];
  let feed = { text: "{}", installers: new Map() };
  let feedback = replyBody(undefined);
  let feedbackStatus = 200;

  const send = (res, status, bytes, type) => {
    const headers = { "Content-Length": String(bytes.length) };
    if (type) headers["Content-Type"] = type;
    res.writeHead(status, headers);
    res.end(bytes);
  };
  const server = createServer({ key: readFileSync(ca.keyFile), cert: readFileSync(ca.certFile) }, (req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        body = undefined;
      }
      const path = req.url.split("?")[0];
      log.push({ method: req.method, path, headers: { ...req.headers }, text, body });
      const readable = req.method === "GET" || req.method === "HEAD";
      if (path === FEEDBACK_PATH) send(res, feedbackStatus, feedback.bytes, feedback.type);
      else if (readable && path === MANIFEST_PATH) send(res, 200, Buffer.from(feed.text), "application/json");
      else if (readable && feed.installers.has(path))
        send(res, 200, feed.installers.get(path), "application/octet-stream");
      else send(res, 404, Buffer.from("not found\n"), "text/plain");
    });
  });
  // A client may hang up once it has the status (the app reads no body of a successful post).
  server.on("clientError", (_error, socket) => socket.destroy());
  server.on("tlsClientError", () => {});
  await new Promise((done, failed) => {
    server.once("error", failed);
    server.listen(0, "127.0.0.1", done);
  });
  const port = server.address().port;
  const host = `127.0.0.1:${port}`;
  const origin = `https://${host}`;

  const handle = {
    port,
    /** "127.0.0.1:<port>", the form PIVANE_DOWNLOAD_HOST and PIVANE_WEBSITE_HOST take. */
    host,
    origin,
    caFile: ca.caFile,
    /** The app's three endpoint variables for this server. */
    environment: { PIVANE_DOWNLOAD_HOST: host, PIVANE_WEBSITE_HOST: host, PIVANE_EXTRA_CA_FILE: ca.caFile },
    url: (path) => `${origin}${path}`,
    /**
     * Replaces the feed: { schema?, beta?, stable? }, each channel a release
     * { version, published?, installer?: { path?, body? }, notes?, components?,
     * minUpgradeFrom?, sha256?, signature?, architectures?: { [name]: { installer?, sha256?,
     * signature? } } }, signed with the test key unless `signature` is given; or a string,
     * served as the body unchanged.
     */
    setManifest(description) {
      feed = buildFeed(description, origin);
    },
    /** The feed's body as it is served now. */
    manifestText: () => feed.text,
    /** The feedback API's answer from now on: { status = 200, body } (an object is sent as JSON). */
    setFeedbackReply({ status = 200, body } = {}) {
      feedbackStatus = status;
      feedback = replyBody(body);
    },
    /** Every request so far, oldest first: { method, path, headers, text, body }. */
    requests: () => log.slice(),
    feedbackRequests: () => log.filter((r) => r.path === FEEDBACK_PATH),
    close() {
      server.closeAllConnections();
      return new Promise((done) => server.close(() => done()));
    },
  };
  handle.setManifest(manifest);
  handle.setFeedbackReply(feedbackReply);
  return handle;
}
