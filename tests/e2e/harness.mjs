// Starts the built command with the official MCP clients, the way an AI client does: the v1
// client opens with the initialize handshake, the v2 client speaks 2026-07-28 per request.
import { Client as ModernClient } from "@modelcontextprotocol/client";
import { StdioClientTransport as ModernStdioClientTransport } from "@modelcontextprotocol/client/stdio";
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

/** Connects `client` over `transport`; `stderr` collects what the command writes there. */
async function connected(client, transport) {
  const stderr = [];
  transport.stderr?.on("data", (chunk) => stderr.push(chunk.toString()));
  await client.connect(transport);
  return { client, transport, stderr };
}

const me = { name: "pallax-e2e", title: "Pallax end-to-end tests", version: "1.0.0" };

/** A client of the handshake era, connected by initialize. */
export async function connect({ commandPath = command, name = me.name, title = me.title } = {}) {
  return connected(
    new Client({ ...me, name, title }),
    new StdioClientTransport({ command: commandPath, args: [], stderr: "pipe" }),
  );
}

/** The revision that the command serves without a handshake. */
export const revision = "2026-07-28";

/**
 * A client of the current revision, connected with the version negotiation `mode`: pinned to
 * the revision, or "auto" (probe with server/discover, fall back to the handshake unless the
 * answer shows a server of the revision). The client probes on a short-lived sibling process
 * of the command, then starts the one it keeps.
 */
export async function connectModern({
  commandPath = command,
  mode = { pin: revision },
  name = me.name,
  title = me.title,
} = {}) {
  return connected(
    new ModernClient({ ...me, name, title }, { versionNegotiation: { mode } }),
    new ModernStdioClientTransport({ command: commandPath, args: [], stderr: "pipe" }),
  );
}

/**
 * The structured result of a tool call that must succeed, by a client of either era; its text
 * item must hold the same value. `options` go to a v2 client's call (an `onprogress`, say).
 */
export async function answer(client, name, args, options) {
  const result = await client.callTool({ name, arguments: args }, options);
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}
