// Builds the page into dist/: index.html, assets/app.js and assets/app.css.
// The document names both assets by their "/assets/" paths, so the names only have to agree here.
import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, "dist");

await rm(dist, { recursive: true, force: true });
await mkdir(join(dist, "assets"), { recursive: true });

await build({
  entryPoints: { app: join(root, "src", "main.ts"), style: join(root, "src", "app.css") },
  outdir: join(dist, "assets"),
  entryNames: "app",
  bundle: true,
  format: "esm",
  target: "es2020",
  minify: true,
  legalComments: "none",
  logLevel: "warning",
});

const html = await readFile(join(root, "index.html"), "utf8");
await writeFile(join(dist, "index.html"), html);
