// The host tests' page: it reports what it saw through the bridge and answers commands.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.effectiveDirective));
window.lifecycle = [];
document.addEventListener("visibilitychange", () => window.lifecycle.push(document.visibilityState));
document.addEventListener("freeze", () => window.lifecycle.push("freeze"));
document.addEventListener("resume", () => window.lifecycle.push("resume"));

let pings = 0;
let received = 0;
const channels = [];
const hex = (bytes) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, "0")).join("");
const fetchResult = fetch("https://example.com/data.json").then(
  () => "loaded",
  () => "blocked",
);
const script = (src) =>
  new Promise((resolve) => {
    const s = document.createElement("script");
    s.src = src;
    s.onload = () => resolve("loaded");
    s.onerror = () => resolve("failed");
    document.head.append(s);
  });

window.pivane.onMessage((message) => {
  received += 1;
  if (message.channel !== undefined) {
    channels.push(`${message.channel}:${message.payload.v}`);
  } else if (message.channels) {
    window.pivane.send("channels", channels);
  } else if (message.digest !== undefined) {
    // What a long text arrived as: its length and a hash of its UTF-8, and where it came.
    const order = received;
    crypto.subtle
      .digest("SHA-256", new TextEncoder().encode(message.digest))
      .then((hash) => window.pivane.send("digest", { order, length: message.digest.length, sha256: hex(hash) }));
  } else if (message.mark) {
    window.pivane.send("mark", { order: received });
  } else if (message.ping) {
    pings += 1;
    window.pivane.send("pong", {
      pings,
      lifecycle: window.lifecycle,
      width: window.innerWidth,
      height: window.innerHeight,
    });
  } else if (message.navigate) {
    location.href = message.navigate;
    setTimeout(() => window.pivane.send("stayed", location.href), 300);
  } else if (message.open) {
    window.lastOpened = window.open(message.open);
    window.pivane.send("opening", window.lastOpened !== null);
  } else if (message.checkOpened) {
    window.pivane.send("openedClosed", window.lastOpened ? window.lastOpened.closed : null);
  } else if (message.postObject) {
    window.chrome.webview.postMessage({ not: "a string" });
    window.pivane.send("afterObject", null);
  } else if (message.echo !== undefined) {
    window.pivane.send("echo", message.echo);
  }
});

window.addEventListener("load", async () => {
  window.pivane.send("loaded", {
    path: location.pathname,
    origin: location.origin,
    inlineRan: window.inlineRan === true,
    colour: getComputedStyle(document.body).color,
    fetch: await fetchResult,
    missingScript: await script("/assets/missing.js"),
    presentScript: await script("/assets/extra.js"),
    violations: window.violations,
  });
});
