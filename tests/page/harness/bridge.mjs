// The loopback test bridge: the real command table and embedded page with the service stand-in
// in one process, serving the page over http://127.0.0.1:PORT. Each start gets a home folder of
// its own, whose name may carry any text, markup included. The bridge puts a recording xdg-open
// first on PATH, so "Open folder" opens nothing on this desktop.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const BRIDGE = process.env.MERIDALE_PAGE_BRIDGE;

export const DEMO = { email: "ann@example.com", password: "river-stone-42", name: "Ann" };

// `env` adds variables to the bridge's environment (settings such as MERIDALE_SITE_NAME).
export async function startBridge({ home = "home", accounts = [DEMO], env = {} } = {}) {
  if (!BRIDGE) throw new Error("MERIDALE_PAGE_BRIDGE names the test bridge program");
  const root = await mkdtemp(join(tmpdir(), "meridale-page-"));
  const homeDir = join(root, home);
  const args = ["--home", homeDir];
  for (const a of accounts) args.push("--account", `${a.email}:${a.password}:${a.name ?? ""}`);
  const child = spawn(BRIDGE, args, {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  const { url, site } = await readGreeting(child);

  async function call(method, path, body) {
    const reply = await fetch(url + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await reply.json();
    if (path.startsWith("/control") && !reply.ok) throw new Error(`${path}: ${answer.error}`);
    return answer;
  }

  return {
    url,
    // What the window hands its page with the bridge: the service's origin and the site name.
    site,
    page: `${url}/index.html`,
    home: homeDir,
    syncDir: join(homeDir, "Meridale"),
    tokenFile: join(homeDir, ".local", "share", "MERIDALE", "device.token"),
    // A command as the window's page would send it: { ok, value } or { ok, error }.
    invoke: (cmd, args = {}) => call("POST", "/invoke", { cmd, args }),
    // The stand-in's hooks and the bridge's views of the program: POST /control/NAME.
    control: (name, body = {}) => call("POST", `/control/${name}`, body),
    // What the recording xdg-open was asked to open: one argument list per call.
    opened: () => call("GET", "/control/opened").then((answer) => answer.calls),
    // The exit statuses that commands asked for (quit_app, uninstall); the bridge goes on.
    exits: () => call("GET", "/control/exits").then((answer) => answer.exits),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((done) => child.once("exit", done));
        child.kill("SIGTERM");
        await ended;
      }
      await rm(root, { recursive: true, force: true });
    },
  };
}

// Once it listens the bridge prints one line of JSON: {"url", "port", "service", "home"}.
function readGreeting(child) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`the test bridge ended with ${code}`)));
    child.once("error", reject);
  });
}
