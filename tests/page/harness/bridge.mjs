// The loopback test bridge: the real command table and the service stand-in in one process,
// serving the page over http://127.0.0.1:PORT. Each start gets a home folder of its own (its name
// may carry any text, markup included) and a bin folder ahead of PATH in which the desktop's
// opener and notifier are small scripts that write down their arguments.
import { spawn } from "node:child_process";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const BRIDGE = process.env.MERIDALE_PAGE_BRIDGE;

const RECORDER = (file) => `#!/bin/sh\nprintf '%s\\n' "$*" >> '${file}'\n`;

export const DEMO = { email: "ann@example.com", password: "river-stone-42", name: "Ann" };

export async function startBridge({ home = "home", accounts = [DEMO] } = {}) {
  if (!BRIDGE) throw new Error("MERIDALE_PAGE_BRIDGE names the test bridge program");
  const root = await mkdtemp(join(tmpdir(), "meridale-page-"));
  const dirs = {
    home: join(root, home),
    data: join(root, "data"),
    bin: join(root, "bin"),
    opened: join(root, "opened.txt"),
  };
  for (const dir of [dirs.home, dirs.data, dirs.bin]) await mkdir(dir, { recursive: true });
  const opener = join(dirs.bin, "xdg-open");
  await writeFile(opener, RECORDER(dirs.opened), { mode: 0o755 });
  await writeFile(join(dirs.bin, "notify-send"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });

  const args = accounts.flatMap((a) => ["--account", `${a.email}:${a.password}:${a.name ?? ""}`]);
  const child = spawn(BRIDGE, args, {
    env: {
      PATH: `${dirs.bin}:/usr/local/bin:/usr/bin:/bin`,
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: join(root, "config"),
      XDG_CACHE_HOME: join(root, "cache"),
      LANG: "C.UTF-8",
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await readOrigin(child);

  async function post(path, body) {
    const reply = await fetch(url + path, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    return reply.json();
  }

  return {
    url,
    page: `${url}/index.html`,
    root,
    home: dirs.home,
    syncDir: join(dirs.home, "Meridale"),
    tokenFile: join(dirs.data, "MERIDALE", "device.token"),
    // A command as the window's page would send it: { ok, value } or { ok, error }.
    invoke: (cmd, args = {}) => post("/invoke", { cmd, args }),
    // The stand-in's test hooks.
    service: (op, params = {}) => post("/service", { op, ...params }),
    async opened() {
      const text = await readFile(dirs.opened, "utf8").catch(() => "");
      return text.split("\n").filter(Boolean);
    },
    // The opener can no longer be started: its script loses its execute permission.
    breakOpener: () => chmod(opener, 0o644),
    async stop() {
      child.kill("SIGTERM");
      await new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
      await rm(root, { recursive: true, force: true });
    },
  };
}

// The bridge prints the address it serves once it listens.
function readOrigin(child) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const found = /page (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (found) resolve(found[1]);
    });
    child.once("exit", (code) => reject(new Error(`the test bridge ended with ${code}`)));
    child.once("error", reject);
  });
}
