// Starts the built command with the official MCP client, the way an AI client does.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

/** The bundle the build assembled, or the one named by PALLAX_BUNDLE. */
export const bundle = process.env.PALLAX_BUNDLE ?? path.resolve(here, "../../build/Pallax.app");
export const command = path.join(bundle, "Contents/Helpers/pallax-mcp");

/** A connected client; `stderr` collects what the command writes there. */
export async function connect({ name = "pallax-e2e", title = "Pallax end-to-end tests" } = {}) {
  const transport = new StdioClientTransport({ command, args: [], stderr: "pipe" });
  const stderr = [];
  transport.stderr?.on("data", (chunk) => stderr.push(chunk.toString()));
  const client = new Client({ name, title, version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, stderr };
}
