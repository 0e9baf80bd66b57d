// Starts the built command with the official MCP client, the way an AI client does.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

/** The bundle the build assembled, or the one named by PALLAX_BUNDLE. */
export const bundle = process.env.PALLAX_BUNDLE ?? path.resolve(here, "../../build/Pallax.app");
export const commandIn = (bundlePath) => path.join(bundlePath, "Contents/Helpers/pallax-mcp");
export const command = commandIn(bundle);

/**
 * A private copy of the bundle, so that its application (opened by the command on the first
 * call) has a socket, a window and a life of its own. `remove()` ends that application.
 */
export function copyBundle() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "pallax-e2e-"));
  const copy = path.join(root, "Pallax.app");
  fs.cpSync(bundle, copy, { recursive: true });
  return {
    path: copy,
    command: commandIn(copy),
    remove() {
      const application = path.join(copy, "Contents/MacOS/Pallax");
      try {
        execFileSync("pkill", ["-KILL", "-x", "-f", application]);
      } catch {
        // No application was running.
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

/** A connected client; `stderr` collects what the command writes there. */
export async function connect({
  commandPath = command,
  name = "pallax-e2e",
  title = "Pallax end-to-end tests",
} = {}) {
  const transport = new StdioClientTransport({ command: commandPath, args: [], stderr: "pipe" });
  const stderr = [];
  transport.stderr?.on("data", (chunk) => stderr.push(chunk.toString()));
  const client = new Client({ name, title, version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, stderr };
}

/**
 * The structured result of a tool call that must succeed; its text item must hold the same
 * value.
 */
export async function answer(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}
