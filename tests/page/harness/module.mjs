// Loads one of the page's TypeScript modules into node through the page's own bundler, for
// functions that need no document.
import { build } from "../../../web/node_modules/esbuild/lib/main.js";
import { fileURLToPath } from "node:url";

const src = fileURLToPath(new URL("../../../web/src/", import.meta.url));

export async function loadPageModule(name) {
  const out = await build({
    entryPoints: [src + name],
    bundle: true,
    format: "esm",
    platform: "neutral",
    write: false,
    logLevel: "silent",
  });
  const code = out.outputFiles[0].text;
  return import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
}

// One of the page's modules bundled as a classic script that puts its exports in the global
// `name`, for running it inside a page (page.addScriptTag) where it reads what the page reads.
export async function pageModuleScript(module, name) {
  const out = await build({
    entryPoints: [src + module],
    bundle: true,
    format: "iife",
    globalName: name,
    platform: "browser",
    write: false,
    logLevel: "silent",
  });
  return out.outputFiles[0].text;
}
