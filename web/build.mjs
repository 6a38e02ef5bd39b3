// Builds the page into dist/: index.html, assets/app.js and assets/app.css.
// The document names both assets by their "/assets/" paths, so the names only have to agree here.
// The operator's name and address in the document come from config/app.json.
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

// The terms name the service's operator from the built-in configuration, written as text.
const config = JSON.parse(await readFile(join(root, "..", "config", "app.json"), "utf8"));
const escapeText = (text) =>
  String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const html = (await readFile(join(root, "index.html"), "utf8"))
  .replaceAll("__MERIDALE_OPERATOR_NAME__", escapeText(config.legal.operatorName))
  .replaceAll("__MERIDALE_OPERATOR_ADDRESS__", escapeText(config.legal.operatorAddress));
await writeFile(join(dist, "index.html"), html);
